// Connections to a replicated pair: a primary on 127.0.0.1 and a hot standby on 127.0.0.2,
// fed by streaming replication, both with the sandbox's password setting.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"

using vk::test::count_of;
using vk::test::now_s;
using vk::test::PgStandby;
using vk::test::Postgres;
using vk::test::query1;
using vk::test::write_file;

namespace {

const char* kPrimary = "127.0.0.1";
const char* kStandby = "127.0.0.2";
const char* kInsert = "INSERT INTO t_pair (who) VALUES ('writer')";

class PairTest : public ::testing::Test {
protected:
    // A fail-over leaves no pair behind: each test gets a fresh primary and standby.
    void SetUp() override {
        PgStandby::instance().stop();
        Postgres::instance().stop();
        ASSERT_TRUE(Postgres::instance().start());
        vk::test::reset_fixed_dirs();
        bool ok = false;
        Postgres::instance().psql("CREATE TABLE t_pair (id serial, who text); GRANT ALL ON t_pair, "
                                  "t_pair_id_seq TO syslog;",
                                  &ok);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(PgStandby::instance().start(kStandby));
    }
    void TearDown() override {
        db_close(&db_);
        PgStandby::instance().stop();
    }
    // db_cluster_init with db_cluster.cfg holding content; stderr in err.
    int cluster(const std::string& content, std::string& err, DB_CONNECT* db = nullptr) {
        write_file(DB_CLUSTER_CFG_FILE, content);
        testing::internal::CaptureStderr();
        int rc = db_cluster_init(db ? db : &db_, nullptr, 0);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    DB_CONNECT db_{};
};

TEST_F(PairTest, RequirementChoosesTheHostThatMeetsIt) {
    struct Case {
        const char* cfg;
        const char* used;
        const char* passed_over; // host whose error line is printed, or null
        const char* why;         // libpq's reason for passing it over
        int write_rc;
    };
    const Case cases[] = {
        // Without a requirement the order decides, and a standby cannot take writes.
        {"127.0.0.2,127.0.0.1", kStandby, nullptr, nullptr, -4},
        {"127.0.0.2,127.0.0.1 any", kStandby, nullptr, nullptr, -4},
        {"127.0.0.2,127.0.0.1 read-write", kPrimary, kStandby, "session is read-only", 0},
        {"127.0.0.2,127.0.0.1\tprimary\n", kPrimary, kStandby, "server is in hot standby mode", 0},
        {"127.0.0.1,127.0.0.2 standby", kStandby, kPrimary, "server is not in hot standby mode",
         -4},
        {"127.0.0.1,127.0.0.2 read-only", kStandby, kPrimary, "session is not read-only", -4},
        {"127.0.0.1,127.0.0.2 prefer-standby", kStandby, kPrimary,
         "server is not in hot standby mode", -4},
        {"127.0.0.3,127.0.0.1 read-write", kPrimary, "127.0.0.3", "Connection refused", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        std::string err;
        ASSERT_EQ(cluster(c.cfg, err), 0) << err;
        EXPECT_STREQ(db_.db_ipv4, c.used);
        EXPECT_EQ(db_.max_retry, 2);
        EXPECT_EQ(query1(&db_, "SELECT host(inet_server_addr())"), c.used);
        EXPECT_EQ(db_.error_code, c.passed_over ? 1 : 0);
        if (c.passed_over) {
            EXPECT_EQ(count_of(err, "connection to server"), 1) << err;
            EXPECT_NE(err.find("\"" + std::string(c.passed_over) + "\""), std::string::npos) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(db_exec_update(&db_, kInsert, nullptr, 0, nullptr), c.write_rc);
        db_close(&db_);
    }
    // Only the primary stored rows, one per write that succeeded.
    EXPECT_EQ(Postgres::instance().psql("SELECT count(*) FROM t_pair"), "3");
    // A standby that is the only one left serves a reader that prefers one, and a
    // prefer-standby reader falls back to the primary when no standby answers.
    PgStandby::instance().stop();
    std::string err;
    ASSERT_EQ(cluster("127.0.0.2,127.0.0.1 prefer-standby", err), 0) << err;
    EXPECT_STREQ(db_.db_ipv4, kPrimary);
    db_close(&db_);
}

TEST_F(PairTest, UnknownRequirementIsRefusedBeforeAnyAttempt) {
    for (const char* word : {"readwrite", "ANY", "read-only-", "x"}) {
        SCOPED_TRACE(word);
        std::string err;
        EXPECT_EQ(cluster(std::string("127.0.0.2,127.0.0.1 ") + word, err), -1);
        EXPECT_EQ(db_.db_conn, nullptr);
        EXPECT_NE(err.find(DB_CLUSTER_CFG_FILE), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("\"") + word + "\""), std::string::npos) << err;
        EXPECT_EQ(err.find("connection to server"), std::string::npos) << err;
    }
    // An argument is the only host, and the file is not read.
    write_file(DB_CLUSTER_CFG_FILE, "127.0.0.1 bogus");
    ASSERT_EQ(db_cluster_init(&db_, kStandby, 0), 0);
    EXPECT_STREQ(db_.db_ipv4, kStandby);
}

TEST_F(PairTest, TextAfterTheHostListIsIgnoredWithOneWarning) {
    struct Case {
        const char* cfg;
        const char* ignored; // the word the warning names
        int max_retry;
    };
    const Case cases[] = {
        {"127.0.0.2, 127.0.0.1", "127.0.0.1", 1},
        // One address per line: the first line's word is the host list.
        {"127.0.0.2\n127.0.0.1\n", "127.0.0.1", 1},
        {"127.0.0.2,127.0.0.1 # main server\n", "#", 2},
        {"127.0.0.2 #standby", "#standby", 1},
        {"127.0.0.2,127.0.0.1 read-write,standby", "read-write,standby", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        std::string err;
        ASSERT_EQ(cluster(c.cfg, err), 0) << err;
        EXPECT_STREQ(db_.db_ipv4, kStandby);
        EXPECT_EQ(db_.max_retry, c.max_retry);
        EXPECT_EQ(query1(&db_, "SELECT host(inet_server_addr())"), kStandby);
        EXPECT_EQ(count_of(err, "\n"), 1) << err;
        EXPECT_EQ(err.rfind(std::string(DB_CLUSTER_CFG_FILE) + ": \"" + c.ignored + "\" ", 0), 0u)
            << err;
        db_close(&db_);
    }
    // A requirement is still read after the list, and words after it are not looked at.
    std::string err;
    ASSERT_EQ(cluster("127.0.0.2,127.0.0.1 read-write # writers", err), 0) << err;
    EXPECT_STREQ(db_.db_ipv4, kPrimary);
    EXPECT_EQ(count_of(err, DB_CLUSTER_CFG_FILE), 0) << err;
}

TEST_F(PairTest, AllHostsDownFailsAfterOneAttemptEach) {
    PgStandby::instance().stop();
    Postgres::instance().stop();
    for (const char* req : {"read-write", "standby", "prefer-standby"}) {
        SCOPED_TRACE(req);
        std::string err;
        double t0 = now_s();
        EXPECT_EQ(cluster(std::string("127.0.0.2,127.0.0.1,127.0.0.3 ") + req, err), -1);
        EXPECT_LT(now_s() - t0, 5.0);
        EXPECT_EQ(db_.db_conn, nullptr);
        EXPECT_EQ(db_.error_code, 1);
        EXPECT_EQ(db_.max_retry, 3);
        EXPECT_EQ(count_of(err, "connection to server"), 3) << err;
        size_t a = err.find("\"127.0.0.2\""), b = err.find("\"127.0.0.1\""),
               c = err.find("\"127.0.0.3\"");
        EXPECT_TRUE(a < b && b < c && c != std::string::npos) << "in order: " << err;
    }
}

TEST_F(PairTest, WriterFollowsTheFailOverToThePromotedStandby) {
    // The primary shut down, and the primary crashed.
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "primary crashed" : "primary shut down");
        if (crash) {
            TearDown();
            SetUp();
        }
        std::string err;
        // Writers opened before the fail-over: through db_exec_update's reset, through
        // db_exec_sql's reconnect, and one without a requirement for comparison.
        DB_CONNECT by_sql{}, plain{}, reader{}, first{};
        ASSERT_EQ(cluster("127.0.0.2,127.0.0.1 read-write", err), 0) << err;
        ASSERT_EQ(cluster("127.0.0.2,127.0.0.1 read-write", err, &by_sql), 0) << err;
        ASSERT_EQ(cluster("127.0.0.2,127.0.0.1 standby", err, &reader), 0) << err;
        ASSERT_EQ(cluster("127.0.0.1,127.0.0.2", err, &plain), 0) << err;
        ASSERT_EQ(cluster("127.0.0.3,127.0.0.1,127.0.0.2", err, &first), 0) << err;
        ASSERT_STREQ(first.db_ipv4, kPrimary);
        ASSERT_STREQ(db_.db_ipv4, kPrimary);
        ASSERT_STREQ(reader.db_ipv4, kStandby);
        ASSERT_EQ(db_exec_update(&db_, kInsert, nullptr, 0, nullptr), 0);
        // Replicated before the primary goes, so the row counts below hold after a crash.
        ASSERT_TRUE(PgStandby::instance().caught_up());

        // The writer keeps writing from the moment the primary is down while the standby is
        // promoted.
        const double t_stop = now_s();
        if (crash)
            Postgres::instance().kill_hard();
        else
            Postgres::instance().stop();
        std::thread failover([] { PgStandby::instance().promote(); });
        int rc = -1;
        int tries = 0;
        double t_ok = 0;
        while (now_s() - t_stop < 60) {
            ++tries;
            rc = db_exec_update(&db_, kInsert, nullptr, 0, nullptr);
            if (rc == 0) {
                t_ok = now_s();
                break;
            }
            usleep(50000);
        }
        failover.join();
        ASSERT_EQ(rc, 0) << "after " << tries << " writes";
        const double figure = t_ok - t_stop;
        printf("fail-over (%s): %.2f s from the primary's stop to the first write stored (%d "
               "writes tried)\n",
               crash ? "crash" : "shutdown", figure, tries);
        RecordProperty(crash ? "failover_crash_seconds" : "failover_seconds",
                       std::to_string(figure));
        EXPECT_LT(figure, 30.0);
        EXPECT_STREQ(db_.db_ipv4, kStandby);
        EXPECT_EQ(query1(&db_, "SELECT pg_is_in_recovery()"), "f");

        // db_exec_sql pauses 5 s, reconnects to the new primary and runs the statement again.
        EXPECT_EQ(db_exec_sql(&by_sql, kInsert, nullptr, PGRES_COMMAND_OK, nullptr, 0, nullptr), 0);
        EXPECT_STREQ(by_sql.db_ipv4, kStandby);
        // The reader's host is still up and was never disturbed.
        EXPECT_EQ(query1(&reader, "SELECT 1"), "1");
        // Without a requirement the reset tries every host in order too: the first that
        // accepts, here the promoted standby.
        EXPECT_EQ(db_exec_update(&plain, kInsert, nullptr, 0, nullptr), 0);
        EXPECT_STREQ(plain.db_ipv4, kStandby);
        EXPECT_EQ(db_reset(&first), 0);
        EXPECT_STREQ(first.db_ipv4, kStandby);

        // A new connection in the configured order finds the new primary at once.
        DB_CONNECT fresh{};
        ASSERT_EQ(cluster("127.0.0.2,127.0.0.1 read-write", err, &fresh), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_STREQ(fresh.db_ipv4, kStandby);
        EXPECT_EQ(db_exec_update(&fresh, kInsert, nullptr, 0, nullptr), 0);
        EXPECT_EQ(PgStandby::instance().psql("SELECT count(*) FROM t_pair"), "5");
        for (DB_CONNECT* d : {&by_sql, &plain, &reader, &fresh, &first}) db_close(d);
    }
}

} // namespace
