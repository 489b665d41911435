// Admission of senders by a registry loaded from the sandbox's PostgreSQL
// server, with the rows admission writes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "admission.h"
#include "db_api.h"
#include "db_helpers.hpp"
#include "devices.h"
#include "sandbox.hpp"

using vk::test::Postgres;
using vk::test::write_file;

namespace {

void set_addr(uint8_t out[16], uint8_t* ip_flag, const char* text) {
    std::memset(out, 0, 16);
    if (std::strchr(text, ':')) {
        ASSERT_EQ(inet_pton(AF_INET6, text, out), 1) << text;
        *ip_flag = 1;
    } else {
        out[10] = out[11] = 0xFF;
        ASSERT_EQ(inet_pton(AF_INET, text, out + 12), 1) << text;
        *ip_flag = 0;
    }
}

struct CfgDeleter {
    // The configuration comes from new but its mstack is released with free, which a plain delete
    // would not do.
    void operator()(DEVICE_CONFIG_T* c) const {
        if (c) free(c->mstack);
        delete c;
    }
};

class Admission : public vk::test::DbFixture {
protected:
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        Postgres::instance().write_password_file();
        write_file(MACHINE_ID_FILE, "7 collector-a\n");
        sql("TRUNCATE conf_group, conf_ip_segment, conf_group_receiver, conf_snmp_device, "
            "conf_device, "
            "conf_device_unknown, conf_router_unknown, conf_machine, conf_machine_rep;"
            "INSERT INTO conf_group (group_id, home_id, status) VALUES (3, 103, 1), (4, 104, 1), "
            "(6, 0, 1);"
            "INSERT INTO conf_ip_segment (id, group_id, ip_segment, ipv6_segment, flag) VALUES "
            "(103, 3, '10.3.0.0/16', '2001:db8:3::/48', 0), (104, 4, '192.0.2.0/24', "
            "'2001:db8:4::/48', 0);"
            "INSERT INTO conf_group_receiver (group_id, receiver_id) VALUES (3, 7), (4, 7);"
            "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, facility, "
            "device_category) VALUES "
            "(1, '10.3.0.5', 1, 3, 1, 255, 4), (2, '10.3.0.6', 2, 3, 1, 255, 4),"
            "(3, '10.3.0.7', 0, 3, 1, 255, 4), (4, '10.3.0.8', 1, 3, 1, 4, 4),"
            "(20, '10.3.1.1', 2, 3, 1, 255, 2),"
            // Configured, but for no group this machine serves: never recorded as unknown.
            "(40, '192.0.2.40', 1, 4, 1, 255, 0), (41, '192.0.2.41', 1, 4, 1, 255, 0);"
            "INSERT INTO conf_device (dev_id, status) VALUES (2, 2), (20, 2);");
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
        // Value-initialised, so the counters start at zero before init_device fills the registry
        // from the rows above.
        cfg_.reset(new DEVICE_CONFIG_T{});
        init_device(&db_, cfg_.get());
        // Ids 1 to 4 (category 4) load as devices and id 20 (category 2) as a router; 40 and 41
        // are in neither count. If this fails, the expectations in the tests below have no ground.
        ASSERT_EQ(cfg_->num_device, 4u);
        ASSERT_EQ(cfg_->num_router, 1u);
    }
    // Runs s through psql and strips the closing newlines, so a single value compares as "1" and a
    // result without rows as "".
    std::string query(const std::string& s) {
        bool ok = false;
        std::string out = Postgres::instance().psql(s, &ok);
        EXPECT_TRUE(ok) << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // A packet as the collector hands it over.
    std::unique_ptr<PKT_T> packet(const char* addr, uint32_t group, uint8_t distributed = 0,
                                  const std::string& content = "<13>test message") {
        auto p = std::make_unique<PKT_T>();
        // Fields not set below are zero. The content has to fit pkt_data; it is copied without a
        // closing zero, and pkt_len alone gives its length.
        std::memset(p.get(), 0, sizeof(PKT_T));
        set_addr(p->src_addr, &p->ip_flag, addr);
        p->group_id = group;
        p->distributed = distributed;
        p->pkt_len = static_cast<int>(content.size());
        std::memcpy(p->pkt_data, content.data(), content.size());
        return p;
    }
    // type 1 asks for a device, 2 for a router. The packet is passed as a DEVICE_T, so the sender
    // fields must lie at the same places in both types. A group changed by check_device shows up
    // in p->group_id.
    DEVICE_T* check(int type, PKT_T* p, uint8_t facility = 255) {
        return check_device(type, reinterpret_cast<DEVICE_T*>(p), cfg_.get(), facility);
    }
    // Looks in the registry in memory, not in the database. The group is part of the key: the same
    // address under another group is another entry.
    DEVICE_T* unknown(int kind, const char* addr, uint32_t group) {
        DEVICE_T k{};
        set_addr(k.dev_ip, &k.ip_flag, addr);
        k.group_id = group;
        return search_device(kind, &k, cfg_.get(), 255);
    }
    std::unique_ptr<DEVICE_CONFIG_T, CfgDeleter> cfg_;
};

TEST_F(Admission, ConfiguredSendersByStatusAndFacility) {
    auto p = packet("10.3.0.5", 3);
    DEVICE_T* e = check(1, p.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dev_id, 1u);
    // Bound to facility 4: accepted for 4 and for any, not for 7 (then unknown).
    auto p4 = packet("10.3.0.8", 3);
    EXPECT_NE(check(1, p4.get(), 4), nullptr);
    EXPECT_NE(check(1, p4.get(), 255), nullptr);
    EXPECT_EQ(check(1, p4.get(), 7), nullptr);
    EXPECT_NE(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "10.3.0.8", 3), nullptr);

    // Status 0: refused and not recorded as unknown.
    auto p3 = packet("10.3.0.7", 3);
    uint16_t before = cfg_->num_unknown_device;
    EXPECT_EQ(check(1, p3.get()), nullptr);
    EXPECT_EQ(cfg_->num_unknown_device, before);
    EXPECT_EQ(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "10.3.0.7", 3), nullptr);
    EXPECT_EQ(query("SELECT count(*) FROM conf_device_unknown WHERE dev_ip = '10.3.0.7'"), "0");
    // A device's address is not a router's.
    EXPECT_EQ(check(2, p.get()), nullptr);
    EXPECT_NE(unknown(DEVICE_KIND_UNKNOWN_ROUTER, "10.3.0.5", 3), nullptr);
}

TEST_F(Admission, StatusTwoIsAcceptedAndStoredOnce) {
    auto p = packet("10.3.0.6", 3);
    DEVICE_T* e = check(1, p.get());
    ASSERT_NE(e, nullptr);
    // The first packet turns status 2 into 1, both in memory and in the conf_device row.
    EXPECT_EQ(e->status, 1);
    EXPECT_EQ(query("SELECT status FROM conf_device WHERE dev_id = 2"), "1");
    // Later packets leave the database alone.
    sql("UPDATE conf_device SET status = 2 WHERE dev_id = 2;");
    EXPECT_EQ(check(1, p.get()), e);
    EXPECT_EQ(query("SELECT status FROM conf_device WHERE dev_id = 2"), "2");

    // A router's change stays in memory.
    auto r = packet("10.3.1.1", 3);
    DEVICE_T* router = check(2, r.get());
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router->status, 1);
    // The fixture stored 2 for this router, and accepting it has not touched the row.
    EXPECT_EQ(query("SELECT status FROM conf_device WHERE dev_id = 20"), "2");
}

TEST_F(Admission, UnknownDeviceIsPlacedByHomeRangeAndRecordedOnce) {
    auto p = packet("192.0.2.7", 3);
    EXPECT_EQ(check(1, p.get()), nullptr);
    EXPECT_EQ(p->group_id, 4u);
    // The entry keeps the group the packet came with.
    DEVICE_T* u = unknown(DEVICE_KIND_UNKNOWN_DEVICE, "192.0.2.7", 3);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->dev_desc, "192.0.2.7");
    EXPECT_EQ(u->dev_type, 1u);
    EXPECT_EQ(u->ip_flag, 0);
    EXPECT_EQ(cfg_->num_unknown_device, 1);
    // raw_data is the packet content in base64: the 16 bytes of the default message make 24
    // characters. The description stays null in the row although the entry in memory carries the
    // address as its dev_desc.
    EXPECT_EQ(query("SELECT dev_ip, dev_type, group_id, raw_data, description IS NULL FROM "
                    "conf_device_unknown"),
              "192.0.2.7|1|4|PDEzPnRlc3QgbWVzc2FnZQ==|t");

    // A fresh packet is needed: p now carries group 4 and would not match the entry kept under
    // group 3.
    auto again = packet("192.0.2.7", 3);
    EXPECT_EQ(check(1, again.get()), nullptr);
    EXPECT_EQ(cfg_->num_unknown_device, 1);
    EXPECT_EQ(query("SELECT count(*) FROM conf_device_unknown"), "1");

    // After a reload the stored sender (group 4) is known under group 4.
    init_device(&db_, cfg_.get());
    EXPECT_NE(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "192.0.2.7", 4), nullptr);
    // Mark 2 keeps the packet's own group, so this sender matches the reloaded entry and adds no
    // second row.
    auto marked = packet("192.0.2.7", 4, 2);
    EXPECT_EQ(check(1, marked.get()), nullptr);
    EXPECT_EQ(query("SELECT count(*) FROM conf_device_unknown"), "1");
}

TEST_F(Admission, DistributionMarkAndEmptyAddresses) {
    struct Case {
        const char* name;
        const char* addr;
        uint32_t group;
        uint8_t distributed;
        bool recorded;
        const char* row_group; // group of the written row
    };
    const Case cases[] = {
        {"distributed 1 is never recorded", "192.0.2.8", 3, 1, false, nullptr},
        {"all-zero address", "::", 3, 0, false, nullptr},
        {"IPv4 0.0.0.0 in mapped form", "::ffff:0.0.0.0", 3, 0, true, "0"},
        {"loopback ::1 counts as empty", "::1", 3, 0, false, nullptr},
        {"mark 2: recorded, group kept", "192.0.2.9", 6, 2, true, "6"},
        {"mark 0, no home range holds it: group 0", "198.51.100.1", 6, 0, true, "0"},
        {"IPv6 by the IPv6 home ranges", "2001:db8:4::9", 3, 0, true, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the table is emptied between cases. The registry keeps its entries, hence the
        // different addresses and the count compared with before.
        sql("TRUNCATE conf_device_unknown;");
        auto p = packet(c.addr, c.group, c.distributed);
        uint16_t before = cfg_->num_unknown_device;
        EXPECT_EQ(check(1, p.get()), nullptr);
        EXPECT_EQ(cfg_->num_unknown_device, before + (c.recorded ? 1 : 0));
        EXPECT_EQ(unknown(DEVICE_KIND_UNKNOWN_DEVICE, c.addr, c.group) != nullptr, c.recorded);
        // When nothing is recorded the table is empty and query gives "", so the null row_group is
        // not used.
        EXPECT_EQ(query("SELECT group_id FROM conf_device_unknown"), c.recorded ? c.row_group : "");
    }
    // The entry of the last case is still in memory after the loop.
    DEVICE_T* v6 = unknown(DEVICE_KIND_UNKNOWN_DEVICE, "2001:db8:4::9", 3);
    ASSERT_NE(v6, nullptr);
    EXPECT_STREQ(v6->dev_desc, "2001:db8:4::9");
    EXPECT_EQ(v6->ip_flag, 1);
}

TEST_F(Admission, ConfiguredElsewhereIsNotInserted) {
    // 192.0.2.40 is configured for group 4, just not loaded by this machine.
    auto p = packet("192.0.2.40", 3);
    EXPECT_EQ(check(1, p.get()), nullptr);
    // The registry does not know the configured address, so the sender becomes unknown in memory;
    // only the insert into the table is held back.
    EXPECT_NE(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "192.0.2.40", 3), nullptr);
    auto r = packet("192.0.2.41", 3);
    EXPECT_EQ(check(2, r.get()), nullptr);
    EXPECT_EQ(query("SELECT count(*) FROM conf_device_unknown"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM conf_router_unknown"), "0");
}

TEST_F(Admission, UnknownRouterRow) {
    DEVICE_T key{};
    set_addr(key.dev_ip, &key.ip_flag, "10.3.200.1");
    key.group_id = 4;
    key.distributed = 0;
    EXPECT_EQ(check_device(2, &key, cfg_.get(), 255), nullptr);
    EXPECT_EQ(key.group_id, 3u);
    EXPECT_EQ(query("SELECT router_ip, group_id FROM conf_router_unknown"), "10.3.200.1|3");
    EXPECT_EQ(cfg_->num_unknown_router, 1);
    EXPECT_EQ(cfg_->num_unknown_device, 0);
}

TEST_F(Admission, SampleIsTheFirst6141Bytes) {
    std::string content;
    // Fills the packet's whole data area. The changing letters would reveal a sample cut from the
    // wrong place, and they can stand in the SQL text below without escaping.
    for (int i = 0; i < PKT_DATA_SIZE; ++i) content += static_cast<char>('a' + i % 26);
    auto p = packet("192.0.2.77", 4, 2, content);
    EXPECT_EQ(check(1, p.get()), nullptr);
    // Base64 turns 3 bytes into 4 characters: 6141 is 3 times 2047, so the stored text is 4 times
    // 2047, or 8188 characters, with no padding.
    EXPECT_EQ(
        query("SELECT length(raw_data), convert_from(decode(raw_data, 'base64'), 'UTF8') = '" +
              content.substr(0, UNKNOWN_SAMPLE_MAX) + "' FROM conf_device_unknown"),
        "8188|t");
    // A quote in the content travels as a value.
    auto q = packet("192.0.2.78", 4, 2, "it's ');drop table conf_device;--");
    EXPECT_EQ(check(1, q.get()), nullptr);
    EXPECT_EQ(
        query("SELECT convert_from(decode(raw_data, 'base64'), 'UTF8') FROM conf_device_unknown "
              "WHERE dev_ip = '192.0.2.78'"),
        "it's ');drop table conf_device;--");
}

TEST_F(Admission, The1025thUnknownSenderIsNotRecorded) {
    for (int i = 0; i < MAX_UNKNOWN_DEVICE_NUM; ++i) {
        DEVICE_T k{};
        std::string ip = "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        set_addr(k.dev_ip, &k.ip_flag, ip.c_str());
        k.group_id = 3;
        // add_device fills the table in memory only, which is why the row count below can be
        // expected to be 0.
        ASSERT_NE(add_device(DEVICE_KIND_UNKNOWN_DEVICE, cfg_.get(), &k), nullptr);
    }
    auto p = packet("192.0.2.99", 4, 2);
    EXPECT_EQ(check(1, p.get()), nullptr);
    EXPECT_EQ(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "192.0.2.99", 4), nullptr);
    EXPECT_EQ(cfg_->num_unknown_device, MAX_UNKNOWN_DEVICE_NUM);
    // A sender that finds no room in memory is not written to the database either.
    EXPECT_EQ(query("SELECT count(*) FROM conf_device_unknown"), "0");
    // Routers have a table of their own.
    auto r = packet("192.0.2.99", 4, 2);
    EXPECT_EQ(check(2, r.get()), nullptr);
    EXPECT_EQ(query("SELECT count(*) FROM conf_router_unknown"), "1");
}

TEST_F(Admission, SearchIndexVariantWritesNoSample) {
    DEVICE_T key{};
    set_addr(key.dev_ip, &key.ip_flag, "192.0.2.50");
    key.group_id = 3;
    // The key carries no packet content, so raw_data stays null. Placing works as in check_device:
    // group 3 becomes 4 by the home range.
    EXPECT_EQ(solr_check_device(1, &key, cfg_.get(), 255), nullptr);
    EXPECT_EQ(query("SELECT dev_ip, dev_type, group_id, raw_data IS NULL, description IS NULL "
                    "FROM conf_device_unknown"),
              "192.0.2.50|1|4|t|t");
    auto p = packet("10.3.0.5", 3);
    EXPECT_NE(solr_check_device(1, reinterpret_cast<DEVICE_T*>(p.get()), cfg_.get(), 255), nullptr);
}

TEST_F(Admission, WithoutDatabaseChangesStayInMemory) {
    // This row shows later whether a clear without a server left the table alone.
    sql("TRUNCATE conf_device_unknown; INSERT INTO conf_device_unknown VALUES ('10.3.9.9', 1, 3, "
        "null, null);");
    // The default server is now one where nothing listens.
    write_file(DB_CFG_FILE, "127.0.0.9\n");
    // Results are kept in variables and judged after the capture ends, since an ASSERT failing in
    // between would return with standard error still captured.
    testing::internal::CaptureStderr();
    auto p = packet("10.3.0.6", 3);
    DEVICE_T* e = check(1, p.get());
    auto u = packet("192.0.2.60", 3);
    DEVICE_T* none = check(1, u.get());
    int cleared = clear_unknown_device();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 1);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "192.0.2.60", 3), nullptr);
    // 0 reports that the tables could not be cleared; the same call gives 1 once the server can be
    // reached again.
    EXPECT_EQ(cleared, 0);
    // Has to go before the next clear_unknown_device, which would otherwise still be sent to the
    // dead address.
    unlink(DB_CFG_FILE);
    // The row still says 2 although the entry in memory went to 1, so the two differ after a
    // failed write.
    EXPECT_EQ(query("SELECT status FROM conf_device WHERE dev_id = 2"), "2");
    EXPECT_EQ(query("SELECT count(*) FROM conf_device_unknown"), "1");

    // Clearing empties both tables but not the registry.
    sql("INSERT INTO conf_router_unknown VALUES ('10.4.9.9', 4);");
    EXPECT_EQ(clear_unknown_device(), 1);
    EXPECT_EQ(query("SELECT (SELECT count(*) FROM conf_device_unknown) + (SELECT count(*) FROM "
                    "conf_router_unknown)"),
              "0");
    // The sender stays known in memory even though its table is now empty.
    EXPECT_NE(unknown(DEVICE_KIND_UNKNOWN_DEVICE, "192.0.2.60", 3), nullptr);
}

// Needs no database, so it is a plain test that resets the fixed directories itself.
TEST(MachineId, LeadingNumberOfTheIdentityFile) {
    vk::test::reset_fixed_dirs();
    struct Case {
        const char* content; // null: no file
        int id;
    };
    // Leading blanks are skipped, as in "  42". Text before the number, an empty file and no file
    // at all give 0.
    const Case cases[] = {
        {"12 node-a\n", 12}, {"  42\n", 42}, {"node-a 12\n", 0}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        // Removes the file of the previous case; without this the null case would still read the
        // old content.
        unlink(MACHINE_ID_FILE);
        if (c.content) write_file(MACHINE_ID_FILE, c.content);
        EXPECT_EQ(get_machine_id(), c.id);
    }
}

} // namespace
