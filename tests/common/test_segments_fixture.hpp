// Shared set-up of the loader tests: the sandbox's database with the schema,
// a connection as the appliance opens one, and clean configuration files.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common_util.h"
#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"

namespace loaders_test {

using vk::test::Postgres;

// The shared database fixture; here its connection is opened as the
// appliance opens one, to the loopback address.
class DbFixture : public vk::test::DbFixture {
protected:
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        ASSERT_EQ(db_init(&db_, "127.0.0.1", 1), 0);
    }
};

inline std::vector<uint8_t> v4(const char* a) {
    std::vector<uint8_t> b(4);
    EXPECT_EQ(inet_pton(AF_INET, a, b.data()), 1) << a;
    return b;
}

inline std::vector<uint8_t> v6(const char* a) {
    std::vector<uint8_t> b(16);
    EXPECT_EQ(inet_pton(AF_INET6, a, b.data()), 1) << a;
    return b;
}

// A domain configuration on the heap (the record is large), its memory
// stack freed with it.
struct DomainDeleter {
    void operator()(DOMAIN_CONFIG_T* p) const {
        free(p->mstack);
        delete p;
    }
};
using Domain = std::unique_ptr<DOMAIN_CONFIG_T, DomainDeleter>;
inline Domain new_domain() {
    return Domain(new DOMAIN_CONFIG_T());
}

// An address of either family by its text.
inline std::vector<uint8_t> addr(const char* a) {
    return strchr(a, ':') ? v6(a) : v4(a);
}

// While it lives, every descriptor the process may have is taken: an open
// fails with EMFILE, as in a busy program at its limit.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        struct rlimit low = saved_;
        if (low.rlim_cur > 256) low.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        fds_.reserve(256);
        for (int fd; (fd = dup(2)) >= 0;) fds_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~DescriptorsExhausted() {
        for (int fd : fds_) close(fd);
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    bool full() const { return full_; }

private:
    struct rlimit saved_ {};
    bool lowered_ = false, full_ = false;
    std::vector<int> fds_;
};

} // namespace loaders_test
