// The installed schema (share/schema.sql) is all a library user's database
// needs: loaded alone, twice, into the sandbox's empty database, it takes an
// event write (the month's table made over the sequence) and every loader's
// queries without an error, and the loaders find the rows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "common_util.h"
#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"
#include "system_log.h"

namespace {

using vk::test::Postgres;
using vk::test::read_file;
using vk::test::write_file;

// Owns a loader's record together with the stack it hangs from mstack. The stack goes first
// because its pointer is read out of the record; a record no loader filled holds a null mstack,
// which free ignores.
template <class T> struct StackDeleter {
    void operator()(T* p) const {
        if (p) free(p->mstack);
        delete p;
    }
};
template <class T> using Owned = std::unique_ptr<T, StackDeleter<T>>;

std::vector<uint8_t> v4(const char* a) {
    std::vector<uint8_t> b(4);
    EXPECT_EQ(inet_pton(AF_INET, a, b.data()), 1) << a;
    return b;
}

class SchemaFile : public ::testing::Test {
protected:
    // Runs once for the suite, so rows and sequence values stay in the database from one test to
    // the next. A failed ASSERT returns at once, leaving the second load untried.
    static void SetUpTestSuite() {
        ASSERT_TRUE(Postgres::instance().start());
        std::string schema = read_file(vk::test::source_dir() + "/share/schema.sql");
        ASSERT_FALSE(schema.empty());
        // Loaded again over itself: an existing database keeps what it has.
        for (int i = 0; i < 2; ++i) {
            bool ok = false;
            std::string out = Postgres::instance().psql("SET ROLE syslog;\n" + schema, &ok);
            ASSERT_TRUE(ok) << "load " << i << ": " << out;
        }
    }
    void SetUp() override {
        vk::test::reset_fixed_dirs();
        Postgres::instance().write_password_file();
    }
    // Also runs after the test that never opens db_, so db_close is then handed the zeroed record.
    void TearDown() override { db_close(&db_); }
    // Runs the text under the role the schema was loaded with. An SQL error is recorded without
    // stopping the test, and the caller gets psql's output either way.
    std::string sql(const std::string& text) {
        bool ok = false;
        std::string out = Postgres::instance().psql("SET ROLE syslog;\n" + text, &ok);
        EXPECT_TRUE(ok) << out;
        return out;
    }
    DB_CONNECT db_{};
};

TEST_F(SchemaFile, AnEventMakesTheMonthsTableOverTheSequence) {
    std::string table = vk::test::month_table();
    testing::internal::CaptureStderr();
    velkor_write_system_log(7, 3, 100, EVENT_SEVERITY_NOTICE, (char*)"first event");
    // The second write meets the table the first one made, so both the creating and the plain
    // insert path are run.
    velkor_write_system_log(7, 3, 100, EVENT_SEVERITY_NOTICE, (char*)"second event");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    // Ids 1 and 2 hold only while nothing else in this suite writes an event first, as the
    // sequence is not reset between tests.
    EXPECT_EQ(sql("SELECT seq_id, machine_id, group_id, apply_type, severity, msg FROM " + table +
                  " ORDER BY seq_id"),
              "1|7|3|100|5|first event\n2|7|3|100|5|second event");
    // The ids in the month's table were drawn from this shared sequence: two inserts leave it at
    // 2.
    EXPECT_EQ(sql("SELECT last_value FROM xseq_system_log_seq"), "2");
}

TEST_F(SchemaFile, EveryLoaderReadsItsTables) {
    // These files give the sandbox its model and machine id 7. The rows below tie group 3, with
    // status 1, to receiver 7, so the segment export picks that group's rows.
    write_file("/home/syslog/config/qx_model.dat", "3001\n");
    write_file("/home/syslog/config/machine_id.dat", "7 collector-a\n");
    sql("INSERT INTO conf_group (group_id, home_id, status, dev_list) VALUES (3, 0, 1, '');"
        "INSERT INTO conf_group_receiver (group_id, receiver_id, type) VALUES (3, 7, 0);"
        "INSERT INTO conf_machine (machine_id, seqno, type, group_id, ip) VALUES "
        "(7, 7, 3001, 3, '10.10.0.7');"
        "INSERT INTO conf_ip_segment (id, group_id, ip_segment, ipv6_segment, flag, priority) "
        "VALUES (10, 3, '10.3.0.0/16', '', 0, 1);"
        "INSERT INTO conf_port_segment (id, group_id, port_segment) VALUES (7, 3, 'tcp:8080');"
        "INSERT INTO conf_ip_black (group_id, type, hostname) VALUES (3, 1, '203.0.113.0/24');"
        "INSERT INTO conf_white_list (group_id, type, src_ip) VALUES (3, 9, '198.51.100.7');"
        "INSERT INTO conf_reputation (type, cidr, hostname, category, score, source) VALUES "
        "(1, '192.0.2.0/24', NULL, 'botnet', 80, 'feed-a'),"
        "(2, NULL, 'bad.example.net', 'phishing', 60, 'feed-b');"
        "INSERT INTO conf_country_cidr (code2, cidr, ip_version) VALUES ('DE', '10.0.0.0/8', 4);"
        "INSERT INTO conf_as_cidr (id, cidr, ip_version) VALUES (64500, '10.0.0.0/8', 4);"
        "INSERT INTO conf_code_text (code, name, value) VALUES ('DB', 'AS', '1');"
        "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, device_category) "
        "VALUES (1, '10.3.0.5', 1, 3, 4);"
        "INSERT INTO conf_device_unknown VALUES ('10.3.9.9', 1, 3, NULL, NULL);"
        "INSERT INTO conf_router_unknown VALUES ('10.3.9.8', 3);");
    // Fatal on failure, because every loader below goes through this connection.
    ASSERT_EQ(db_init(&db_, "127.0.0.1", 1), 0);

    testing::internal::CaptureStderr();
    Owned<DOMAIN_CONFIG_T> dom(new DOMAIN_CONFIG_T());
    // The export (1) writes the flat files and leaves the record alone; the load (0) then fills
    // the record from those files, so the order matters.
    init_domain(&db_, dom.get(), 1);
    init_domain(&db_, dom.get(), 0);
    Owned<BLACK_CONFIG_T> black(new BLACK_CONFIG_T());
    init_blacklist(&db_, black.get(), 1);
    Owned<WHITE_CONFIG_T> white(new WHITE_CONFIG_T());
    init_white_ip(&db_, white.get());
    init_reputation(&db_, 1);
    init_country(&db_);
    int as_on = init_as_number(&db_);
    Owned<DEVICE_CONFIG_T> dev(new DEVICE_CONFIG_T());
    init_device(&db_, dev.get());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << "a loader's query failed against the schema";

    // Index 0, segment 10, group 3, flag 0, priority 1, then the IPv4 list with its closing comma
    // and a dash for the empty IPv6 list.
    EXPECT_EQ(read_file("/home/syslog/config/ip_seg.cfg"), "0 10 3 0 1 10.3.0.0/16, -\n");
    EXPECT_EQ(read_file("/home/syslog/config/port_seg.cfg"), "0 7 3 tcp:8080\n");
    EXPECT_EQ(get_seg_id(dom.get(), 0, v4("10.3.1.1").data(), 3, 1), 10);
    EXPECT_EQ(get_port_id(dom.get(), 6, 8080, 3), 7);
    EXPECT_EQ(read_file("/home/syslog/config/ip_blacklist.cfg"), "3 203.0.113.0/24\n");
    EXPECT_EQ(check_white_ip(white.get(), 3, 0, v4("198.51.100.7").data()), 1);
    // The row with a cidr lands in this file and the one with a hostname in the FQDN file, each
    // without the other's entry.
    EXPECT_EQ(read_file("/home/syslog/config/reputation_IP.cfg"),
              "192.0.2.0/24,botnet,80,feed-a\n");
    EXPECT_EQ(read_file("/home/syslog/config/reputation_FQDN.cfg"),
              "bad.example.net,phishing,60,feed-b\n");

    OPTION_DATA_T opt{};
    get_opt_data(&opt, 0, v4("10.1.1.1").data(), v4("8.8.8.8").data());
    EXPECT_STREQ(opt.src_loc, "DE");
    EXPECT_EQ(as_on, 1);
    FLOW_BODY_T flow{};
    auto src = v4("10.1.1.1");
    // The address is copied byte for byte, so srcaddr keeps network order whatever the host's own
    // order.
    memcpy(&flow.srcaddr, src.data(), 4);
    get_as_number(&flow);
    EXPECT_EQ(flow.src_as, 64500u);

    EXPECT_EQ(dev->num_device, 1u);
    EXPECT_EQ(dev->num_unknown_device, 1);
    EXPECT_EQ(dev->num_unknown_router, 1);
    EXPECT_EQ(dev->num_receiver, 1);
}

} // namespace
