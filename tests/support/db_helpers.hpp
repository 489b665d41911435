// Small helpers of the database tests.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "db_api.h"
#include "sandbox.hpp"

namespace vk::test {

// Monotonic seconds.
inline double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The first field of a query run on the connection under test, or "error".
inline std::string query1(DB_CONNECT* db, const char* sql) {
    PGresult* r = PQexec(db->db_conn, sql);
    std::string v =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "error";
    PQclear(r);
    return v;
}

// This month's event table.
inline std::string month_table() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, "xf_%Y%m99_system_log", &t);
    return buf;
}

// A test against the sandbox's throwaway server: the server started and the
// schema loaded once per suite, the fixed directories emptied before each
// test, the connection db_ closed after it.
class DbFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Postgres::instance().start());
        ASSERT_TRUE(Postgres::instance().load_schema());
    }
    void SetUp() override { reset_fixed_dirs(); }
    void TearDown() override { db_close(&db_); }

    // Runs SQL as the superuser; fails the test on an error. psql's output.
    std::string sql(const std::string& text) {
        bool ok = false;
        std::string out = Postgres::instance().psql(text, &ok);
        EXPECT_TRUE(ok) << out;
        return out;
    }

    DB_CONNECT db_{};
};

} // namespace vk::test
