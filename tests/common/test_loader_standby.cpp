// Loaders on a connection that prefers a standby: the standby replays 3 s behind the
// primary, and a change announced by its stamp must still be what the reload reads.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "sleep_shim.h"
#include "test_segments_fixture.hpp"

using loaders_test::addr;
using vk::test::now_s;
using vk::test::PgStandby;
using vk::test::Postgres;
using vk::test::read_file;
using vk::test::write_file;

namespace {

const char* kStandby = "127.0.0.2";

class StandbyLoaderTest : public vk::test::DbFixture {
protected:
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        vk_sleep_shim_set_divisor(1000);
        ASSERT_TRUE(PgStandby::instance().start(kStandby));
        // The standby applies each commit 3 s after it was made.
        sh_append("/var/lib/vk-postgres/standby/postgresql.auto.conf",
                  "recovery_min_apply_delay = '3s'");
        bool ok = false;
        PgStandby::instance().psql("SELECT pg_reload_conf()", &ok);
        ASSERT_TRUE(ok);
        write_file(DB_CLUSTER_CFG_FILE, "127.0.0.2,127.0.0.1 prefer-standby\n");
        ASSERT_EQ(db_cluster_init(&db_, nullptr, 0), 0);
        ASSERT_STREQ(db_.db_ipv4, kStandby);
    }
    void TearDown() override {
        vk::test::DbFixture::TearDown();
        PgStandby::instance().stop();
    }
    static void sh_append(const std::string& path, const std::string& line) {
        write_file(path, read_file(path) + "\n" + line + "\n", 0600);
        vk::test::sh("chown postgres:postgres " + path);
    }
    // Inserts on the primary and writes the kind's stamp: the time of the change, in seconds.
    void change(const std::string& insert, const char* stamp_file) {
        std::string at = sql(insert + " RETURNING floor(extract(epoch from now()))::int8");
        write_file(stamp_file, at + "\n");
    }
};

TEST_F(StandbyLoaderTest, ReloadReadsWhatTheStampAnnounced) {
    sql("TRUNCATE conf_reputation, conf_country_cidr");
    change("INSERT INTO conf_reputation (type, cidr, category, score, source) VALUES "
           "(1, '10.9.0.0/16', 'Botnet', 50, 'FeedA')",
           "/home/syslog/config/reputation_time");
    double t0 = now_s();
    init_reputation(&db_, 1);
    const double waited = now_s() - t0;
    EXPECT_EQ(read_file(REPUTATION_IP_CFG_FILE), "10.9.0.0/16,Botnet,50,FeedA\n");
    printf("the reputation export waited %.2f s for the standby\n", waited);
    EXPECT_GT(waited, 1.0);
    EXPECT_LT(waited, 6.0);

    change("INSERT INTO conf_country_cidr (code2, cidr, ip_version) VALUES ('JP', '10.20.0.0/16', "
           "4)",
           "/home/syslog/config/country_time");
    init_country(&db_);
    auto a = addr("10.20.1.1");
    OPTION_DATA_T o;
    get_opt_data(&o, 0, a.data(), a.data());
    EXPECT_STREQ(o.src_loc, "JP");

    // A stamp the standby has long replayed costs no wait.
    write_file("/home/syslog/config/reputation_time", std::to_string(time(nullptr) - 3600));
    t0 = now_s();
    init_reputation(&db_, 1);
    EXPECT_LT(now_s() - t0, 1.0);

    // One it does not reach (its replay paused) is waited for a bounded time; the reads
    // then go to the primary, and the connection is the standby's again afterwards.
    bool ok = false;
    PgStandby::instance().psql("SELECT pg_wal_replay_pause()", &ok);
    ASSERT_TRUE(ok);
    change("INSERT INTO conf_reputation (type, cidr, category, score, source) VALUES "
           "(1, '10.10.0.0/16', 'Spam', 80, 'FeedB')",
           "/home/syslog/config/reputation_time");
    testing::internal::CaptureStderr();
    t0 = now_s();
    init_reputation(&db_, 1);
    const double bounded = now_s() - t0;
    std::string err = testing::internal::GetCapturedStderr();
    printf("the reputation export waited %.2f s for a paused standby\n", bounded);
    EXPECT_GT(bounded, 14.0);
    EXPECT_LT(bounded, 20.0);
    EXPECT_NE(err.find("standby 127.0.0.2 has not replayed up to the configuration stamp"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("; reading from the primary 127.0.0.1\n"), std::string::npos) << err;
    std::string file = read_file(REPUTATION_IP_CFG_FILE);
    EXPECT_NE(file.find("10.9.0.0/16,Botnet,50,FeedA\n"), std::string::npos) << file;
    EXPECT_NE(file.find("10.10.0.0/16,Spam,80,FeedB\n"), std::string::npos) << file;
    EXPECT_STREQ(db_.db_ipv4, kStandby);
    EXPECT_EQ(vk::test::query1(&db_, "SELECT pg_is_in_recovery()"), "t");
}

} // namespace
