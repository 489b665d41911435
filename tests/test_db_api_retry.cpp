// Statements on a connection whose server goes away: retry counts, pauses, codes.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "db_api.h"
#include "sandbox.hpp"
#include "sleep_shim.h"
#include "waits.hpp"

using vk::test::Postgres;

namespace {

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class RetryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Postgres::instance().start());
        ASSERT_TRUE(Postgres::instance().load_schema());
    }
    void SetUp() override {
        if (!Postgres::instance().running()) {
            ASSERT_TRUE(Postgres::instance().start());
        }
        vk::test::reset_fixed_dirs();
        ASSERT_TRUE(make_tables());
        // As the appliance's programs open their connections.
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
        ASSERT_EQ(db_.max_retry, 1);
        // Pauses shortened, unless a case needs them whole.
        vk_sleep_shim_set_divisor(1000);
        vk::test::take_waits();
    }
    void TearDown() override { db_close(&db_); }
    // A server started after a stop is a fresh one: the tables are made again.
    static bool make_tables() {
        bool ok = false;
        Postgres::instance().psql(
            "SET client_min_messages = warning;"
            "DROP TABLE IF EXISTS exec_log, t_two;"
            "CREATE TABLE exec_log (at timestamptz);"
            "CREATE TABLE t_two (id int4, name text);"
            "CREATE SEQUENCE IF NOT EXISTS t_seq;"
            "GRANT ALL ON exec_log, t_two, t_seq TO syslog;",
            &ok);
        return ok;
    }
    DB_CONNECT db_{};
};

// The pauses of the calling thread recorded since the last call.
std::vector<double> pauses() { return vk::test::take_waits(vk::test::kWaitLog, true); }
const std::vector<double> kNoPause, kOnePause{5.0}, kTwoPauses{5.0, 5.0};

// Each execution leaves a committed row before it waits, so the rows count the executions.
constexpr const char* kLoggedSleep =
    "BEGIN; INSERT INTO exec_log VALUES (clock_timestamp()); COMMIT; SELECT pg_sleep(3)";

TEST_F(RetryTest, ServerRestartDuringStatementRunsItAgainAfterFiveSeconds) {
    vk_sleep_shim_set_divisor(1);  // the server comes back during the pause
    std::thread restarter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Postgres::instance().restart();
    });
    double t0 = now_s();
    int rc = db_exec_sql(&db_, kLoggedSleep, nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr);
    double took = now_s() - t0;
    restarter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db_.error_code, 1);
    // The first run broke after ~1 s, then 5 s pause, then a full 3 s run.
    EXPECT_GE(took, 9.0);
    EXPECT_LT(took, 15.0);
    std::string out = Postgres::instance().psql(
        "SELECT count(*), extract(epoch FROM max(at) - min(at)) >= 5 FROM exec_log");
    EXPECT_EQ(out, "2|t");
    EXPECT_EQ(pauses(), kOnePause);
    // The connection works again for later statements.
    EXPECT_EQ(db_exec_update(&db_, "INSERT INTO t_two VALUES (1, 'a')", nullptr, 0, nullptr), 0);
}

TEST_F(RetryTest, ServerRestartDuringQueryReturnsTheRetriedResult) {
    vk_sleep_shim_set_divisor(1);
    std::thread restarter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Postgres::instance().restart();
    });
    PGresult* r = db_exec_query(&db_, kLoggedSleep, 0, nullptr);
    restarter.join();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
    EXPECT_EQ(Postgres::instance().psql("SELECT count(*) FROM exec_log"), "2");
    EXPECT_EQ(pauses(), kOnePause);
}

TEST_F(RetryTest, ServerGoneForGood) {
    Postgres::instance().stop();
    // db_exec_sql: each failed execution is followed by a 5 s pause and a reconnect, so
    // two executions and two pauses, then -1.
    EXPECT_EQ(db_exec_sql(&db_, "SELECT 1", nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr), -1);
    EXPECT_EQ(pauses(), kTwoPauses);
    EXPECT_EQ(db_.error_code, 1);

    db_.error_code = 0;
    PGresult* r = db_exec_query(&db_, "SELECT 1", 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
    EXPECT_EQ(pauses(), kTwoPauses);
    EXPECT_EQ(db_.error_code, 1);

    // The others re-establish without a pause and report the broken connection.
    double t0 = now_s();
    EXPECT_EQ(db_exec_update(&db_, "INSERT INTO t_two VALUES (1, 'a')", "CREATE TABLE t_two ()", 0, nullptr), -2);
    EXPECT_EQ(db_exec_copy(&db_, "1\fa\n", "t_two", nullptr), -2);
    EXPECT_EQ(db_exec_seq(&db_, "t_seq"), 0u);
    EXPECT_EQ(db_reset(&db_), -2);
    EXPECT_LT(now_s() - t0, 4.0);
    EXPECT_EQ(pauses(), kNoPause);

    // Once the server is back, the same connection recovers on its own.
    ASSERT_TRUE(Postgres::instance().start());
    ASSERT_TRUE(make_tables());
    EXPECT_EQ(db_exec_update(&db_, "INSERT INTO t_two VALUES (1, 'a')", nullptr, 0, nullptr), 0);
    EXPECT_EQ(db_exec_copy(&db_, "2\fb\n", "t_two", nullptr), 0);
    EXPECT_EQ(Postgres::instance().psql("SELECT count(*) FROM t_two"), "2");
}

TEST_F(RetryTest, ServerBackDuringTheLastPauseLeavesTheConnectionSound) {
    // Down for both executions (at 0 s and 5 s), started after the second one and up before
    // the reconnect that follows the last pause (10 s): the statement fails, the
    // connection is restored.
    struct Case {
        const char* name;
        bool (*run)(DB_CONNECT*);
    };
    vk_sleep_shim_set_divisor(1);  // the server is started while the pauses run
    const Case cases[] = {
        {"sql", [](DB_CONNECT* db) {
             return db_exec_sql(db, "SELECT 1", nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr) == -1;
         }},
        {"query", [](DB_CONNECT* db) {
             PGresult* r = db_exec_query(db, "SELECT 1", 0, nullptr);
             bool failed = PQresultStatus(r) != PGRES_TUPLES_OK;
             PQclear(r);
             return failed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Postgres::instance().stop();
        std::thread starter([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5500));
            Postgres::instance().start();
        });
        double t0 = now_s();
        EXPECT_TRUE(c.run(&db_));
        double took = now_s() - t0;
        starter.join();
        EXPECT_GE(took, 10.0);
        EXPECT_EQ(pauses(), kTwoPauses);
        EXPECT_EQ(PQstatus(db_.db_conn), CONNECTION_OK);
        // Usable at once: no pause, no further reconnect needed.
        t0 = now_s();
        EXPECT_EQ(db_exec_sql(&db_, "SELECT 1", nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr), 0);
        EXPECT_LT(now_s() - t0, 2.0);
        EXPECT_EQ(pauses(), kNoPause);
    }
}

TEST_F(RetryTest, BrokenConnectionIsReestablishedByEachWriter) {
    // Restarted between statements: each function finds its connection broken first.
    struct Step {
        const char* name;
        int (*run)(DB_CONNECT*);
    };
    const Step steps[] = {
        {"update", [](DB_CONNECT* db) {
             return db_exec_update(db, "INSERT INTO t_two VALUES (1, 'a')", nullptr, 0, nullptr);
         }},
        {"copy", [](DB_CONNECT* db) { return db_exec_copy(db, "2\fb\n", "t_two", nullptr); }},
        {"seq", [](DB_CONNECT* db) { return db_exec_seq(db, "t_seq") > 0 ? 0 : -1; }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(Postgres::instance().restart());
        double t0 = now_s();
        EXPECT_EQ(s.run(&db_), 0);
        EXPECT_LT(now_s() - t0, 4.0) << "no pause for these";
        EXPECT_EQ(pauses(), kNoPause);
    }
    EXPECT_EQ(Postgres::instance().psql("SELECT count(*) FROM t_two"), "2");
}

}  // namespace
