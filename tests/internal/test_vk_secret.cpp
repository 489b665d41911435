// Secret settings: the file rules, and errors that name the file, never its value.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox.hpp"
#include "vk_secret.hpp"

using namespace vk::test;

namespace {

TEST(Secret, FileRulesAndErrorsThatNeverShowTheValue) {
    const std::string p = "/home/syslog/config/test_secret";
    std::string out, err;
    struct Case {
        const char* content;
        mode_t mode;
        int rc;
        const char* value;
    };
    const Case cases[] = {
        {"s3cr3t\r\nsecond line\n", 0600, 0, "s3cr3t"},
        {"only", 0400, 0, "only"},
        {"s3cr3t\n", 0640, -1, ""},
        {"s3cr3t\n", 0604, -1, ""},
        {"s3cr3t\n", 0620, -1, ""}, // writable, not readable, by group or others
        {"s3cr3t\n", 0602, -1, ""},
        {"\n", 0600, -1, ""},
    };
    for (const auto& c : cases) {
        write_file(p, c.content, c.mode);
        ::chmod(p.c_str(), c.mode);
        EXPECT_EQ(vk::read_secret("test password", p.c_str(), nullptr, out, err), c.rc) << c.mode;
        EXPECT_EQ(out, c.value);
        if (c.rc != 0) {
            EXPECT_NE(err.find(p), std::string::npos) << err;
            EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
        }
    }
    ::unlink(p.c_str());
    EXPECT_EQ(vk::read_secret("test password", p.c_str(), nullptr, out, err), -1);
    EXPECT_NE(err.find("missing"), std::string::npos) << err;
    // A variable may name another file.
    write_file("/var/log/tmp/other_secret", "from-env\n", 0600);
    ::setenv("VK_TEST_SECRET_FILE", "/var/log/tmp/other_secret", 1);
    EXPECT_EQ(vk::read_secret("test password", p.c_str(), "VK_TEST_SECRET_FILE", out, err), 0);
    EXPECT_EQ(out, "from-env");
    ::unsetenv("VK_TEST_SECRET_FILE");
    // Not a regular file (a FIFO must not hang the reader).
    ::mkfifo(p.c_str(), 0600);
    EXPECT_EQ(vk::read_secret("test password", p.c_str(), nullptr, out, err), -1);
    ::unlink(p.c_str());
}

} // namespace
