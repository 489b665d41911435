// Readers of the fixed configuration paths meet a FIFO or a link to
// /dev/zero in a file's place: each reads it as a missing file and returns at
// once, and an export whose temporary name is taken so keeps the old file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "oem.h"
#include "qx_util.h"
#include "test_segments_fixture.hpp"

using namespace loaders_test;
using vk::test::read_file;
using vk::test::write_file;

namespace {

struct DeviceDeleter {
    void operator()(DEVICE_CONFIG_T* c) const {
        free(c->mstack);
        delete c;
    }
};

// What a reader answers for its path; the same text is expected with the
// file missing, with a FIFO in its place and with a link to /dev/zero.
using Probe = std::function<std::string()>;

struct Reader {
    const char* path;
    Probe probe;
};

std::string num(long v) {
    return std::to_string(v);
}

std::string seg_counts() {
    Domain p = new_domain();
    init_domain(nullptr, p.get(), 0);
    return num(p->num_domain) + "/" + num(p->num_port);
}

std::string black_trees() {
    BLACK_CONFIG_T b{};
    init_blacklist(nullptr, &b, 0);
    std::string r = b.ipv4_tree || b.ipv6_tree ? "trees" : "none";
    free(b.mstack);
    return r;
}

std::string reputation_of(const char* ip, const char* host) {
    init_reputation(nullptr, 0);
    auto a = v4(ip);
    OPTION_DATA_T o;
    return num(get_reputation(&o, 0, a.data(), nullptr, const_cast<char*>(host), nullptr));
}

const Reader kReaders[] = {
    {IP_SEG_CFG_FILE, seg_counts},
    {PORT_SEG_CFG_FILE, seg_counts},
    {IP_BLACKLIST_CFG_FILE, black_trees},
    {REPUTATION_IP_CFG_FILE, [] { return reputation_of("10.0.0.1", nullptr); }},
    {REPUTATION_FQDN_CFG_FILE, [] { return reputation_of("10.0.0.1", "bad.example"); }},
    {GROUP_RECEIVER_CFG_FILE,
     [] {
         VELKOR_TCP_T recv[4];
         return num(get_group_receiver(5, recv));
     }},
    {"/home/syslog/config/machine_id.dat",
     [] {
         int id = 7;
         return num(qx_get_machine_id(&id, nullptr, 0)) + " " + num(get_machine_id());
     }},
    {"/home/syslog/signature",
     [] {
         char v[64];
         testing::internal::CaptureStderr();
         int r = qx_get_version(v, sizeof v);
         time_t t = qx_get_image_buildtime();
         testing::internal::GetCapturedStderr();
         return num(r) + " " + num(static_cast<long>(t));
     }},
    {"/home/syslog/config/serial_no.dat",
     [] {
         char s[32];
         return num(qx_get_host_seqno(s, sizeof s));
     }},
    {"/home/syslog/config/qx_model.dat", [] { return num(qx_get_model()); }},
    {"/home/syslog/config/db.cfg",
     [] {
         char ip[32];
         qx_get_db_ip(ip, sizeof ip);
         return std::string(ip);
     }},
    {"/home/syslog/cli/config/cli_autoboot_config",
     [] {
         char nic[] = "eth0", ip[32];
         return num(qx_get_cli_ip(nic, ip, sizeof ip)) + " " + ip;
     }},
    {"/home/syslog/www/defines.inc", [] { return num(qx_get_module()); }},
    {"/home/syslog/config/device_time",
     [] {
         time_t last = 0;
         return num(check_config_time(8, &last)) + " " + num(static_cast<long>(last));
     }},
    {"/home/syslog/cli/config/oem/oem_flag", [] { return num(get_product_name(nullptr, 0)); }},
    {"/kernel.changelog", [] { return num(static_cast<long>(qx_get_kernel_version())); }},
};

class FixedPaths : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        // A reader that blocks fails the test instead of hanging it.
        alarm(60);
    }
    void TearDown() override {
        alarm(0);
        DbFixture::TearDown();
    }
    static void make_fifo(const std::string& path) {
        vk::test::make_dirs(path.substr(0, path.rfind('/')));
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
    }
    static void make_zero_link(const std::string& path) {
        vk::test::make_dirs(path.substr(0, path.rfind('/')));
        unlink(path.c_str());
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path;
    }
};

TEST_F(FixedPaths, FifoOrDeviceReadsAsMissing) {
    for (const Reader& r : kReaders) {
        SCOPED_TRACE(r.path);
        unlink(r.path);
        // The oem directory marks branding by itself: it stays for all three.
        if (strstr(r.path, "/oem/")) vk::test::make_dirs("/home/syslog/cli/config/oem");
        std::string missing = r.probe();
        make_fifo(r.path);
        EXPECT_EQ(r.probe(), missing) << "FIFO";
        make_zero_link(r.path);
        EXPECT_EQ(r.probe(), missing) << "link to /dev/zero";
        unlink(r.path);
    }
}

// An export whose temporary name holds a FIFO or a link to a device does not
// wait on it, and the flat file it would have replaced stays as it was.
TEST_F(FixedPaths, ExportWithItsTemporaryTakenKeepsTheFile) {
    sql("TRUNCATE conf_reputation, conf_ip_black, conf_ip_segment, conf_port_segment;");
    sql("INSERT INTO conf_reputation (type, cidr, category, score, source) VALUES (1, "
        "'10.9.0.0/16', 'New', 9, 'F');");
    struct Export {
        const char* file;
        const char* tmp;
        std::function<void()> run;
    };
    DB_CONNECT* db = &db_;
    const Export exports[] = {
        {REPUTATION_IP_CFG_FILE, REPUTATION_IP_CFG_TMP_FILE, [db] { init_reputation(db, 1); }},
        {REPUTATION_FQDN_CFG_FILE, REPUTATION_FQDN_CFG_TMP_FILE, [db] { init_reputation(db, 1); }},
        {IP_BLACKLIST_CFG_FILE, IP_BLACKLIST_CFG_TMP_FILE,
         [db] {
             BLACK_CONFIG_T b{};
             init_blacklist(db, &b, 1);
             free(b.mstack);
         }},
        {IP_SEG_CFG_FILE, IP_SEG_CFG_TMP_FILE,
         [db] {
             Domain p = new_domain();
             init_domain(db, p.get(), 1);
         }},
        {PORT_SEG_CFG_FILE, PORT_SEG_CFG_TMP_FILE,
         [db] {
             Domain p = new_domain();
             init_domain(db, p.get(), 1);
         }},
    };
    for (const Export& e : exports) {
        SCOPED_TRACE(e.tmp);
        for (int kind = 0; kind < 2; ++kind) {
            write_file(e.file, "old content\n");
            if (kind == 0)
                make_fifo(e.tmp);
            else
                make_zero_link(e.tmp);
            e.run();
            EXPECT_EQ(read_file(e.file), "old content\n") << (kind ? "link" : "FIFO");
            unlink(e.tmp);
        }
    }
}

// The device loader reads group_receiver.cfg too.
TEST_F(FixedPaths, DeviceLoadWithAFifoAsReceiverFile) {
    make_fifo(GROUP_RECEIVER_CFG_FILE);
    std::unique_ptr<DEVICE_CONFIG_T, DeviceDeleter> c(new DEVICE_CONFIG_T{});
    init_device(&db_, c.get());
    EXPECT_NE(c->mstack, nullptr);
    make_zero_link(GROUP_RECEIVER_CFG_FILE);
    init_device(&db_, c.get());
    EXPECT_NE(c->mstack, nullptr);
}

} // namespace
