// A change of the system's time zone is seen by a running process: the event
// table chosen, the file-log and debug-log stamps and the period check follow
// /etc/localtime as it is now. The clock is held at 20:00 UTC on 31 March 2024,
// which is already 1 April in Tokyo.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "common_util.h"
#include "config_helpers.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"
#include "system_log.h"

using vk::test::Postgres;
using vk::test::read_file;

namespace {
std::atomic<time_t> g_fixed_now{0};
}

// The program's clock: the real one, or the fixed time while a test holds it.
extern "C" time_t time(time_t* out) {
    time_t t = g_fixed_now.load();
    if (t == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        t = ts.tv_sec;
    }
    if (out != nullptr) *out = t;
    return t;
}

namespace {

constexpr time_t k20hUtc31March2024 = 1711915200;

class LocalZone : public vk::test::DbFixture {
protected:
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        ASSERT_EQ(unsetenv("TZ"), 0);
        ASSERT_TRUE(vk::test::exists("/usr/share/zoneinfo/Asia/Tokyo")) << "tzdata is missing";
        zone("ln -sfn /usr/share/zoneinfo/UTC /etc/localtime");
        for (const char* t : {"xf_20240399_system_log", "xf_20240499_system_log"})
            Postgres::instance().psql(
                std::string("SET client_min_messages = warning; DROP TABLE IF EXISTS ") + t);
        g_fixed_now = k20hUtc31March2024;
    }
    void TearDown() override {
        g_fixed_now = 0;
        zone("ln -sfn /usr/share/zoneinfo/UTC /etc/localtime");
        vk::test::DbFixture::TearDown();
    }
    static void zone(const std::string& how) { ASSERT_EQ(vk::test::sh(how), 0) << how; }
    static std::string events(const char* table) {
        return Postgres::instance().psql(
            std::string("SELECT coalesce(string_agg(msg, ',' ORDER BY seq_id), '') FROM ") + table);
    }
    // Writes through every local-date user and checks what each chose.
    void expect_local(const std::string& date, const std::string& time, const char* table,
                      const std::string& msg) {
        SCOPED_TRACE(date + " " + time);
        velkor_write_system_log(1, 2, 3, NOTICE, const_cast<char*>(msg.c_str()));
        EXPECT_NE(events(table).find(msg), std::string::npos) << table << ": " << events(table);
        std::string file = "/var/log/debug/zone.log";
        std::string dfile = "/var/log/debug/zone-debug.log";
        vk::test::remove_tree(file);
        vk::test::remove_tree(dfile);
        char text[] = "x";
        ASSERT_EQ(velkor_log2file_newline(file.data(), text), 0);
        EXPECT_EQ(read_file(file), date + " " + time + ": x\n");
        ASSERT_EQ(debug_log(dfile.data(), text), 0);
        EXPECT_EQ(read_file(dfile), "[" + date + " " + time + "] x\n");
    }
};

TEST_F(LocalZone, AZoneChangeIsSeenByTheRunningProcess) {
    expect_local("2024-03-31", "20:00:00", "xf_20240399_system_log", "in UTC");
    // Every four hours on the hour: 20:00 in UTC is one, 05:00 in Tokyo is not.
    EXPECT_EQ(check_period(4 * 3600, k20hUtc31March2024), 0);

    // The link pointed elsewhere, as the system's tools change the zone.
    zone("ln -sfn /usr/share/zoneinfo/Asia/Tokyo /etc/localtime");
    expect_local("2024-04-01", "05:00:00", "xf_20240499_system_log", "in Tokyo");
    EXPECT_EQ(check_period(4 * 3600, k20hUtc31March2024), 1);
    EXPECT_EQ(events("xf_20240399_system_log"), "in UTC");

    // A plain file put in place by a rename, back to UTC.
    zone(
        "cp /usr/share/zoneinfo/UTC /etc/localtime.new && mv -f /etc/localtime.new /etc/localtime");
    expect_local("2024-03-31", "20:00:00", "xf_20240399_system_log", "UTC again");
    EXPECT_EQ(check_period(4 * 3600, k20hUtc31March2024), 0);
    EXPECT_EQ(events("xf_20240399_system_log"), "in UTC,UTC again");
    EXPECT_EQ(events("xf_20240499_system_log"), "in Tokyo");
}

} // namespace
