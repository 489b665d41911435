/*
 * Shows that the sandbox gives the other tests what they build on: empty tmpfs directories, a
 * network namespace of its own and a PostgreSQL server that can be started and stopped. State is
 * read back through outside tools such as stat, ip and psql, so the helpers are not checked only
 * against themselves.
 */
#include <gtest/gtest.h>

#include "common_util.h"
#include "sandbox.hpp"

using namespace vk::test;

TEST(Sandbox, FixedDirectoriesAreEmptyTmpfs) {
    EXPECT_TRUE(in_sandbox());
    for (const char* d : {"/home/syslog", "/var/log/tmp", "/var/log/debug", "/var/lib/download"}) {
        std::string fstype = sh_out(std::string("stat -f -c %T ") + d);
        EXPECT_EQ(fstype, "tmpfs\n") << d;
    }
    EXPECT_FALSE(exists("/kernel.version"));
    write_file("/kernel.version", "6.12.0\n");
    EXPECT_EQ(read_file("/kernel.version"), "6.12.0\n");
}

TEST(Sandbox, NetworkNamespaceHasOnlyOurInterfaces) {
    ASSERT_TRUE(make_iface("eth0", "veth", "02:00:00:00:00:01", "127.10.0.1/24"));
    std::string links =
        sh_out("ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | sort | tr '\\n' ' '");
    // The second name, eth0-p, is the other end of the veth pair; cut removes the "@peer" suffix
    // that ip prints.
    EXPECT_EQ(links, "eth0 eth0-p lo ");
    EXPECT_NE(sh_out("ip -o addr show eth0").find("127.10.0.1/24"), std::string::npos);
    EXPECT_NE(sh_out("cat /sys/class/net/eth0/address").find("02:00:00:00:00:01"),
              std::string::npos);
}

TEST(Sandbox, PostgresStartsWithRoleDatabaseAndPasswordSetting) {
    auto& pg = Postgres::instance();
    ASSERT_TRUE(pg.start());
    EXPECT_EQ(pg.password().size(), 6u);
    struct stat st;
    ASSERT_EQ(stat("/home/syslog/config/db_password", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(pg.load_schema());
    // The application's role reaches the server over TCP with its password.
    auto r = run({"psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", "5432", "-U", "syslog", "-d",
                  "velkor", "-c", "select current_user"},
                 {}, {"PGPASSWORD=" + pg.password()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "syslog\n");
    auto bad =
        run({"psql", "-X", "-h", "127.0.0.1", "-U", "syslog", "-d", "velkor", "-c", "select 1"}, {},
            {"PGPASSWORD=wrong!"});
    // A wrong password has to fail, or the successful login above would not prove that the server
    // checks passwords at all.
    EXPECT_NE(bad.status, 0);
    pg.stop();
    EXPECT_FALSE(pg.running());
}
