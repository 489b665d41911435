// Connections that outlive a change around them: a peer that vanishes, a password that changes.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"

using vk::test::now_s;
using vk::test::Postgres;
using vk::test::query1;
using vk::test::sh;
using vk::test::write_file;

namespace {

class RecoveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Postgres::instance().start()); }
    void SetUp() override {
        if (!Postgres::instance().running()) { ASSERT_TRUE(Postgres::instance().start()); }
        vk::test::reset_fixed_dirs();
    }
};

// Packets to one loopback address vanish without an answer, as to a host that died:
// the local routes are looked up after a rule that drops that address.
class DeadPeer {
public:
    explicit DeadPeer(const std::string& addr) : addr_(addr) {}
    bool kill() {
        dead_ = sh("ip rule add pref 100 lookup local && ip rule del pref 0 && "
                   "ip rule add pref 10 to " +
                   addr_ + " blackhole") == 0;
        return dead_;
    }
    void revive() {
        if (!dead_) return;
        sh("ip rule del pref 10; ip rule add pref 0 lookup local; ip rule del pref 100");
        dead_ = false;
    }
    ~DeadPeer() { revive(); }

private:
    std::string addr_;
    bool dead_ = false;
};

TEST_F(RecoveryTest, StatementToADeadPeerFailsWithinAboutThirtySeconds) {
    const char* host = "127.0.0.3";
    ASSERT_TRUE(Postgres::instance().add_listen_address(host));
    struct Case {
        const char* name;
        double die_after; // seconds into the statement; 0: before it is sent
        const char* sql;
    };
    const Case cases[] = {
        // The request is never acknowledged.
        {"peer dead before the statement", 0, "INSERT INTO t_never (id) VALUES (1)"},
        // The request was taken; the answer never comes.
        {"peer dies while the statement runs", 1.0, "DO $$ BEGIN PERFORM pg_sleep(100); END $$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DB_CONNECT db{};
        ASSERT_EQ(db_init(&db, host, 1), 0);
        ASSERT_EQ(query1(&db, "SELECT 1"), "1");
        DeadPeer peer(host);
        if (c.die_after == 0) { ASSERT_TRUE(peer.kill()); }
        std::atomic<bool> done{false};
        std::thread killer([&] {
            if (c.die_after > 0) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(static_cast<int>(c.die_after * 1000)));
                peer.kill();
            }
            // Without a time bound the statement would wait for ever: give up after 90 s.
            for (int i = 0; i < 900 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done) peer.revive();
        });
        double t0 = now_s();
        int rc = db_exec_update(&db, c.sql, nullptr, 0, nullptr);
        double took = now_s() - t0;
        done = true;
        killer.join();
        peer.revive();
        printf("%s: statement ended after %.1f s with %d\n", c.name, took, rc);
        // The broken connection could not be re-established while the peer stayed dead.
        EXPECT_EQ(rc, -2);
        EXPECT_GT(took, 20.0);
        EXPECT_LT(took, 45.0);
        // Once the peer is back, the connection is re-established.
        EXPECT_EQ(db_reset(&db), 0);
        EXPECT_EQ(query1(&db, "SELECT 1"), "1");
        db_close(&db);
    }
}

TEST_F(RecoveryTest, ReconnectionReadsThePasswordSettingAgain) {
    const std::string old_pw = Postgres::instance().password();
    const std::string new_pw = old_pw == "n3wPas" ? "n3wPat" : "n3wPas";
    DB_CONNECT by_socket{}, by_tcp{}, by_cluster{}, by_statement{}, by_user{}, unchanged{};
    ASSERT_EQ(db_init(&by_socket, nullptr, 1), 0);
    ASSERT_EQ(db_init(&by_tcp, "127.0.0.1", 1), 0);
    write_file(DB_CLUSTER_CFG_FILE, "127.0.0.1 read-write\n");
    ASSERT_EQ(db_cluster_init(&by_cluster, nullptr, 0), 0);
    ASSERT_EQ(db_init(&by_statement, nullptr, 1), 0);
    ASSERT_EQ(db_init_by_user(&by_user, nullptr, 1, "velkor", "syslog", old_pw.c_str()), 0);

    // A restart without a change keeps the very same connection object.
    ASSERT_EQ(db_init(&unchanged, nullptr, 1), 0);
    PGconn* before = unchanged.db_conn;
    ASSERT_TRUE(Postgres::instance().restart());
    EXPECT_EQ(db_reset(&unchanged), 0);
    EXPECT_EQ(unchanged.db_conn, before);

    // The password changes: in the role and in the setting file, then the server restarts.
    bool ok = false;
    Postgres::instance().psql("ALTER ROLE syslog PASSWORD '" + new_pw + "'", &ok);
    ASSERT_TRUE(ok);
    write_file(DB_PASSWORD_FILE, new_pw + "\n", 0600);
    ASSERT_TRUE(Postgres::instance().restart());

    for (DB_CONNECT* db : {&by_socket, &by_tcp, &by_cluster}) {
        EXPECT_EQ(db_reset(db), 0);
        EXPECT_EQ(query1(db, "SELECT current_user"), "syslog");
    }
    EXPECT_STREQ(by_cluster.db_ipv4, "127.0.0.1");
    EXPECT_EQ(by_cluster.max_retry, 1);
    // A statement's own reconnection reads it too.
    EXPECT_EQ(db_exec_update(&by_statement, "SET search_path = public", nullptr, 0, nullptr), 0);
    // A connection with a password of its caller keeps to that password.
    testing::internal::CaptureStderr();
    EXPECT_EQ(db_reset(&by_user), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Neither password is left in a message.
    EXPECT_EQ(std::string(PQerrorMessage(by_user.db_conn)).find(old_pw), std::string::npos);

    Postgres::instance().psql("ALTER ROLE syslog PASSWORD '" + old_pw + "'", &ok);
    Postgres::instance().write_password_file();
    for (DB_CONNECT* db : {&by_socket, &by_tcp, &by_cluster, &by_statement, &by_user, &unchanged})
        db_close(db);
}

} // namespace
