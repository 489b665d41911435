// Statements on a connection whose server goes away: retry counts, pauses, codes.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"
#include "sleep_shim.h"
#include "waits.hpp"

using vk::test::now_s;
using vk::test::Postgres;

namespace {

class RetryTest : public vk::test::DbFixture {
protected:
    void SetUp() override {
        if (!Postgres::instance().running()) { ASSERT_TRUE(Postgres::instance().start()); }
        vk::test::DbFixture::SetUp();
        ASSERT_TRUE(make_tables());
        // As the appliance's programs open their connections.
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
        ASSERT_EQ(db_.max_retry, 1);
        // Pauses shortened, unless a case needs them whole.
        vk_sleep_shim_set_divisor(1000);
        vk::test::take_waits();
    }
    void TearDown() override {
        during_pauses(nullptr);
        vk::test::DbFixture::TearDown();
    }
    // The calling thread's pauses run f instead of waiting (they are still recorded).
    static void during_pauses(std::function<void()> f) {
        static std::function<void()> hook;
        hook = std::move(f);
        if (hook)
            vk_sleep_shim_on_wait([](double, void*) { hook(); }, nullptr);
        else
            vk_sleep_shim_on_wait(nullptr, nullptr);
    }
    // A server started after a stop is a fresh one: the tables are made again.
    static bool make_tables() {
        bool ok = false;
        Postgres::instance().psql("SET client_min_messages = warning;"
                                  "DROP TABLE IF EXISTS exec_log, t_two;"
                                  "CREATE TABLE exec_log (at timestamptz);"
                                  "CREATE TABLE t_two (id int4, name text);"
                                  "CREATE SEQUENCE IF NOT EXISTS t_seq;"
                                  "GRANT ALL ON exec_log, t_two, t_seq TO syslog;",
                                  &ok);
        return ok;
    }
};

// The pauses of the calling thread recorded since the last call.
std::vector<double> pauses() {
    return vk::test::take_waits(vk::test::kWaitLog, true);
}
const std::vector<double> kNoPause, kOnePause{5.0}, kTwoPauses{5.0, 5.0};

// Each execution leaves a committed row before it waits, so the rows count the executions.
constexpr const char* kLoggedSleep =
    "BEGIN; INSERT INTO exec_log VALUES (clock_timestamp()); COMMIT; SELECT pg_sleep(3)";

TEST_F(RetryTest, ServerRestartDuringStatementRunsItAgainAfterFiveSeconds) {
    // The restart comes one real second into the statement; the pause after the
    // broken run lasts until the server is back.
    vk_sleep_shim_set_divisor(1);
    std::thread restarter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Postgres::instance().restart();
    });
    during_pauses([&restarter] { restarter.join(); });
    int rc = db_exec_sql(&db_, kLoggedSleep, nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr);
    if (restarter.joinable()) restarter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db_.error_code, 1);
    // The first run broke, then one 5 s pause and a reconnect, then a full run.
    EXPECT_EQ(pauses(), kOnePause);
    EXPECT_EQ(Postgres::instance().psql("SELECT count(*) FROM exec_log"), "2");
    // The connection works again for later statements.
    EXPECT_EQ(db_exec_update(&db_, "INSERT INTO t_two VALUES (1, 'a')", nullptr, 0, nullptr), 0);
}

TEST_F(RetryTest, ServerRestartDuringQueryReturnsTheRetriedResult) {
    vk_sleep_shim_set_divisor(1);
    std::thread restarter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        Postgres::instance().restart();
    });
    during_pauses([&restarter] { restarter.join(); });
    PGresult* r = db_exec_query(&db_, kLoggedSleep, 0, nullptr);
    if (restarter.joinable()) restarter.join();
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
    EXPECT_EQ(db_exec_update(&db_, "INSERT INTO t_two VALUES (1, 'a')", "CREATE TABLE t_two ()", 0,
                             nullptr),
              -2);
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
    // Down for both executions, started during the second pause and so up for
    // the reconnect that follows it: the statement fails, the connection is
    // restored.
    struct Case {
        const char* name;
        bool (*run)(DB_CONNECT*);
    };
    const Case cases[] = {
        {"sql",
         [](DB_CONNECT* db) {
             return db_exec_sql(db, "SELECT 1", nullptr, PGRES_TUPLES_OK, nullptr, 0, nullptr) ==
                    -1;
         }},
        {"query",
         [](DB_CONNECT* db) {
             PGresult* r = db_exec_query(db, "SELECT 1", 0, nullptr);
             bool failed = PQresultStatus(r) != PGRES_TUPLES_OK;
             PQclear(r);
             return failed;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Postgres::instance().stop();
        int n = 0;
        during_pauses([&n] {
            if (++n == 2) Postgres::instance().start();
        });
        EXPECT_TRUE(c.run(&db_));
        during_pauses(nullptr);
        EXPECT_EQ(pauses(), kTwoPauses);
        EXPECT_TRUE(Postgres::instance().running());
        EXPECT_EQ(PQstatus(db_.db_conn), CONNECTION_OK);
        // Usable at once: no pause, no further reconnect needed.
        double t0 = now_s();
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
        {"update",
         [](DB_CONNECT* db) {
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

} // namespace
