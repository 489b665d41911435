// The device registry: hash chains and group primitives, and the registry
// loaded from fixture rows in the sandbox's PostgreSQL server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common_inline.h"
#include "config_helpers.h"
#include "db_api.h"
#include "db_helpers.hpp"
#include "devices.h"
#include "hashtable.h"
#include "ranges.h"
#include "sandbox.hpp"

using vk::test::Postgres;
using vk::test::write_file;

namespace {

DEVICE_T key_of(const char* text, uint32_t group, uint8_t facility = 255) {
    DEVICE_T k{};
    if (std::strchr(text, ':')) {
        EXPECT_EQ(inet_pton(AF_INET6, text, k.dev_ip), 1) << text;
        k.ip_flag = 1;
    } else {
        k.dev_ip[10] = k.dev_ip[11] = 0xFF;
        EXPECT_EQ(inet_pton(AF_INET, text, k.dev_ip + 12), 1) << text;
    }
    k.group_id = group;
    k.facility = facility;
    return k;
}

// The registry's memory comes in two pieces: mstack is released with free, the struct itself with
// delete. mstack has to go first, since its pointer lives in the struct. A registry whose mstack
// was not set holds null there, which free accepts.
struct CfgDeleter {
    void operator()(DEVICE_CONFIG_T* c) const {
        if (c) free(c->mstack);
        delete c;
    }
};
using Cfg = std::unique_ptr<DEVICE_CONFIG_T, CfgDeleter>;

// An empty registry: nothing to load without a connection.
Cfg empty_registry() {
    // The braces zero the whole struct, so the deleter finds a null mstack unless init_device sets
    // one.
    Cfg c(new DEVICE_CONFIG_T{});
    init_device(nullptr, c.get());
    return c;
}

// The lists are circular with the head as a sentinel that carries no entry, so the walk ends on
// returning to head and an empty list gives an empty vector. Ids come out in list order, which the
// callers compare exactly.
std::vector<uint32_t> ids_of(list_head_t* head) {
    std::vector<uint32_t> v;
    for (list_head_t* p = head->next; p != head; p = p->next)
        v.push_back(list_entry(p, ID_LIST, list)->id);
    return v;
}

// Finds the group's chain by hashing the id again, so the hash and its zero seed must match the
// ones group_add_device uses for cfg->group_list. The mask stands in for a modulo, which holds
// because MAX_GROUP_NUM is a power of two (2048). Different ids can share a chain, hence the
// comparison of group_id. The result points into the registry and is not the caller's to free.
GROUP_LIST_T* group_of(DEVICE_CONFIG_T* cfg, uint32_t group_id) {
    list_head_t* chain = &cfg->group_list[jhash_1word(group_id, 0) & (MAX_GROUP_NUM - 1)];
    for (list_head_t* p = chain->next; p != chain; p = p->next) {
        GROUP_LIST_T* g = list_entry(p, GROUP_LIST_T, list);
        if (g->group_id == group_id) return g;
    }
    return nullptr;
}

// Returns the group's receivers as dotted text in list order. A group that does not exist and a
// group without receivers both give an empty vector, so a test that needs to tell them apart has
// to use group_of.
std::vector<std::string> receivers_of(DEVICE_CONFIG_T* cfg, uint32_t group_id) {
    std::vector<std::string> v;
    GROUP_LIST_T* g = group_of(cfg, group_id);
    if (!g) return v;
    for (list_head_t* p = g->recv_list.next; p != &g->recv_list; p = p->next) {
        in_addr a{list_entry(p, RECEIVER_LIST, list)->ipv4};
        // inet_ntoa writes to one static buffer that its next call overwrites, so the text is
        // copied into a string at once.
        v.emplace_back(inet_ntoa(a));
    }
    return v;
}

// ---- primitives ----

TEST(DevicePrimitives, AddressKeyAndOrder) {
    DEVICE_T a = key_of("10.1.2.3", 3), b = key_of("10.1.2.3", 3);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(a.dev_ip, mapped, 16), 0);
    EXPECT_EQ(compare_device(&a, &b, 255), 0);
    // With equal addresses the group id settles the order: 3 against 4 gives -1, and swapping the
    // arguments gives 1.
    b.group_id = 4;
    EXPECT_EQ(compare_device(&a, &b, 255), -1);
    EXPECT_EQ(compare_device(&b, &a, 255), 1);
    // Facilities: 255 on either side is any; two bound facilities must agree.
    b = a;
    // b keeps facility 255 through the rest of the test. What varies is the third argument, the
    // facility being looked for, which is compared with a's own: 4 against 4 matches, 255 matches
    // whatever a holds, 7 against 4 gives 1.
    a.facility = 4;
    EXPECT_EQ(compare_device(&a, &b, 4), 0);
    EXPECT_EQ(compare_device(&a, &b, 255), 0);
    EXPECT_EQ(compare_device(&a, &b, 7), 1);
    a.facility = 255;
    EXPECT_EQ(compare_device(&a, &b, 7), 0);
}

TEST(DevicePrimitives, SearchPrefersTheBoundFacility) {
    Cfg cfg = empty_registry();
    DEVICE_T k = key_of("10.1.2.3", 3);
    DEVICE_T* bound = add_device(DEVICE_KIND_DEVICE, cfg.get(), &k);
    ASSERT_NE(bound, nullptr);
    // add_device leaves the facility at 0 and does not take it from the key, so it is set on the
    // returned entry before the searches below.
    bound->facility = 4;
    DEVICE_T* any = add_device(DEVICE_KIND_DEVICE, cfg.get(), &k);
    ASSERT_NE(any, nullptr);
    any->facility = 255;
    // Both entries match facility 4, and the one bound to 4 wins although the 255 entry was added
    // later. For 7 the bound entry is ruled out and the 255 entry answers. A search for 255
    // accepts both and still returns the bound one.
    EXPECT_EQ(search_device(DEVICE_KIND_DEVICE, &k, cfg.get(), 4), bound);
    EXPECT_EQ(search_device(DEVICE_KIND_DEVICE, &k, cfg.get(), 7), any);
    EXPECT_EQ(search_device(DEVICE_KIND_DEVICE, &k, cfg.get(), 255), bound);
    // The same facility twice: the newest entry.
    DEVICE_T* newer = add_device(DEVICE_KIND_DEVICE, cfg.get(), &k);
    newer->facility = 4;
    EXPECT_EQ(search_device(DEVICE_KIND_DEVICE, &k, cfg.get(), 4), newer);
    // Other group, other table, unknown kind.
    DEVICE_T other = key_of("10.1.2.3", 0);
    EXPECT_EQ(search_device(DEVICE_KIND_DEVICE, &other, cfg.get(), 255), nullptr);
    EXPECT_EQ(search_device(DEVICE_KIND_ROUTER, &k, cfg.get(), 255), nullptr);
    // The kind selects the table, and 3 names none: a search finds nothing and an add returns
    // null.
    EXPECT_EQ(search_device(3, &k, cfg.get(), 255), nullptr);
    EXPECT_EQ(add_device(3, cfg.get(), &k), nullptr);
    // Only address and group are copied from the key.
    k.status = 1;
    k.dev_id = 99;
    DEVICE_T* fresh = add_device(DEVICE_KIND_ROUTER, cfg.get(), &k);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->status, 0);
    EXPECT_EQ(fresh->dev_id, 0u);
    EXPECT_EQ(fresh->facility, 0);
    EXPECT_EQ(std::memcmp(fresh->dev_ip, k.dev_ip, 16), 0);
}

TEST(DevicePrimitives, UnknownTablesHold1024EachAndNoDuplicates) {
    Cfg cfg = empty_registry();
    for (int i = 0; i < MAX_UNKNOWN_DEVICE_NUM; ++i) {
        std::string ip = "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        DEVICE_T k = key_of(ip.c_str(), 5);
        ASSERT_NE(add_device(DEVICE_KIND_UNKNOWN_DEVICE, cfg.get(), &k), nullptr) << i;
    }
    EXPECT_EQ(cfg->num_unknown_device, MAX_UNKNOWN_DEVICE_NUM);
    DEVICE_T more = key_of("10.9.0.1", 5);
    // The table is full, so the new address is refused with null, cannot be found afterwards and
    // leaves the count as it was.
    EXPECT_EQ(add_device(DEVICE_KIND_UNKNOWN_DEVICE, cfg.get(), &more), nullptr);
    EXPECT_EQ(search_device(DEVICE_KIND_UNKNOWN_DEVICE, &more, cfg.get(), 255), nullptr);
    EXPECT_EQ(cfg->num_unknown_device, MAX_UNKNOWN_DEVICE_NUM);
    // The router table counts on its own; a second report changes nothing.
    DEVICE_T r = key_of("10.8.0.1", 5);
    EXPECT_NE(add_device(DEVICE_KIND_UNKNOWN_ROUTER, cfg.get(), &r), nullptr);
    EXPECT_EQ(add_device(DEVICE_KIND_UNKNOWN_ROUTER, cfg.get(), &r), nullptr);
    EXPECT_EQ(cfg->num_unknown_router, 1);
    EXPECT_NE(search_device(DEVICE_KIND_UNKNOWN_ROUTER, &r, cfg.get(), 255), nullptr);
}

TEST(DevicePrimitives, GroupsMembersAndReceivers) {
    Cfg cfg = empty_registry();
    uint32_t row = 6, id = 41;
    // The fourth argument says what the pointer refers to: 0 is the group's row index, 1 a device
    // id, 2 a router id, each a uint32_t, and 3 a RECEIVER_LIST. Passing a pointer that does not
    // fit the number would make the call read the wrong type.
    group_add_device(cfg.get(), 12, &row, 0, cfg->group_list);
    row = 9; // a later row of the same group changes nothing
    group_add_device(cfg.get(), 12, &row, 0, cfg->group_list);
    EXPECT_EQ(group_get_index(cfg.get(), 12), 6);
    EXPECT_EQ(group_get_index(cfg.get(), 13), -1);

    // Id 41 is added twice but listed once. Id 42 goes into the device list and the router list,
    // which do not exclude each other.
    group_add_device(cfg.get(), 12, &id, 1, cfg->group_list);
    group_add_device(cfg.get(), 12, &id, 1, cfg->group_list);
    id = 42;
    group_add_device(cfg.get(), 12, &id, 1, cfg->group_list);
    group_add_device(cfg.get(), 12, &id, 2, cfg->group_list);
    GROUP_LIST_T* g = group_of(cfg.get(), 12);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ids_of(&g->dev_list), (std::vector<uint32_t>{41, 42}));
    EXPECT_EQ(ids_of(&g->router_list), (std::vector<uint32_t>{42}));

    EXPECT_EQ(group_get_receiver(cfg.get(), 12), nullptr);
    RECEIVER_LIST rec{};
    rec.ipv4 = inet_addr("10.10.0.1");
    rec.idx = 3;
    group_add_device(cfg.get(), 12, &rec, 3, cfg->group_list);
    rec.idx = 4; // same ipv4: not added again
    group_add_device(cfg.get(), 12, &rec, 3, cfg->group_list);
    rec.ipv4 = inet_addr("10.10.0.2");
    group_add_device(cfg.get(), 12, &rec, 3, cfg->group_list);
    EXPECT_EQ(receivers_of(cfg.get(), 12), (std::vector<std::string>{"10.10.0.1", "10.10.0.2"}));
    RECEIVER_LIST* first = group_get_receiver(cfg.get(), 12);
    ASSERT_NE(first, nullptr);
    // An index of 3 shows that the second add with the same address did not overwrite the first.
    // The entry is also a copy, not rec itself, which is why rec can be changed and reused between
    // the calls.
    EXPECT_EQ(first->idx, 3u);
    EXPECT_NE(first, &rec);

    // A group met first through a member has no row: its index stays unknown
    // for every later member too.
    id = 7;
    // Id 7 is recorded before group 30 exists and id 8 after a member has created the group. Both
    // orders must leave the index unknown.
    device_add_hash(cfg.get(), 7, 30);
    group_add_device(cfg.get(), 30, &id, 1, cfg->group_list);
    device_add_hash(cfg.get(), 8, 30);
    EXPECT_EQ(group_get_index(cfg.get(), 30), -1);
    ASSERT_NE(get_device_group(cfg.get(), 8), nullptr);
    // The unknown index, -1 from group_get_index, reads as UINT32_MAX in this unsigned field.
    EXPECT_EQ(get_device_group(cfg.get(), 8)->group_idx, UINT32_MAX);
    EXPECT_EQ(get_device_group(cfg.get(), 7)->group_idx, UINT32_MAX);

    // The newest record of an id is the one found.
    device_add_hash(cfg.get(), 7, 12);
    // Id 7 was first recorded under group 30. The later record under group 12 hides it and carries
    // that group's row, 6.
    EXPECT_EQ(get_device_group(cfg.get(), 7)->group_id, 12u);
    EXPECT_EQ(get_device_group(cfg.get(), 7)->group_idx, 6u);
    EXPECT_EQ(get_device_group(cfg.get(), 999), nullptr);
}

// ---- loaded from the database ----

class Registry : public vk::test::DbFixture {
protected:
    // The base fixture has to be set up first, as sql and the connection made here need the
    // sandbox's server. Each test then starts from empty configuration tables and a zeroed
    // registry, and loads its rows itself.
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        Postgres::instance().write_password_file();
        // The leading number makes this process machine 7, the receiver_id that decides which
        // groups the load serves.
        write_file("/home/syslog/config/machine_id.dat", "7 collector-a\n");
        sql("TRUNCATE conf_group, conf_ip_segment, conf_group_receiver, conf_snmp_device, "
            "conf_device, "
            "conf_device_unknown, conf_router_unknown, conf_machine, conf_machine_rep;");
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
        cfg_.reset(new DEVICE_CONFIG_T{});
    }
    // cfg_ outlives this call and is released when the fixture object is destroyed.
    void TearDown() override {
        vk::test::DbFixture::TearDown();
        // Tests that build id maps free the arena holding them before they return, so these
        // globals would point at released memory in the next test. The counters go back to 0 with
        // them, or numbering would carry on from the previous test's ids.
        device_hash = router_hash = nullptr;
        g_device_num = g_router_num = 0;
    }
    // Machine 7 is assigned groups 0, 3, 4 and 5, while 7 and 9 belong to machines 8 and 9 and
    // serve as the groups it must not load devices from. Group 7 also has status 0, and group 5
    // has no home segment. Machine 11 is the standby of 7. The expected lists in the tests follow
    // from these rows, so a changed row usually means changing several tests.
    void load_fixture() {
        // Device categories decide where a row goes: 4 loads as a device, 2 as a router, 6 as
        // both, and 16 is left to solr_init_device. A row with parent 0 in a group other than 0
        // also gets a twin entry under group 0; rows 2 and 21 have a parent and so get none. Row 6
        // has no valid address, and row 8 sits in group 9. The unknown senders include a repeated
        // row and a text that is no address.
        sql("INSERT INTO conf_group (group_id, home_id, status) VALUES "
            "(0, 0, 1), (3, 103, 1), (4, 104, 1), (5, 0, 1), (7, 107, 0), (9, 0, 1);"
            "INSERT INTO conf_ip_segment (id, group_id, ip_segment, ipv6_segment, flag) VALUES "
            "(103, 3, '10.3.0.0/16', '2001:db8:3::/48', 0), (104, 4, '192.0.2.0/24', '', 0),"
            "(107, 7, '10.7.0.0/16', '', 0), (200, 0, '10.0.0.0/8', '', 2), (201, 0, "
            "'172.16.0.0/12', '', 3),"
            "(202, 0, '10.200.0.0/16', '', 1);"
            "INSERT INTO conf_group_receiver (group_id, receiver_id, type) VALUES "
            "(0, 7, 0), (3, 7, 0), (4, 7, 0), (5, 7, 0), (7, 8, 0), (7, 9, 0), (9, 8, 0);"
            "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, format_id, parent, "
            "share_flag, "
            "charset, facility, rawdata_flag, user_parser_id, device_category, sampling_rate) "
            "VALUES "
            "(1, '10.3.0.5', 1, 3, 12, 0, 0, 2, 255, 3, 9, 4, 0),"
            "(2, '10.3.0.6', 1, 3, 0, 12, 0, 0, 255, 0, 0, 4, 0),"
            "(3, '10.0.0.9', 1, 0, 0, 0, 3, 0, 255, 0, 0, 4, 0),"
            "(4, '2001:db8:3::10', 2, 3, 0, 0, 0, 0, 255, 0, 0, 4, 0),"
            "(5, '10.3.0.7', 0, 3, 0, 0, 0, 0, 4, 1, 0, 4, 0),"
            "(6, 'not-an-address', 1, 3, 0, 0, 0, 0, 255, 0, 0, 4, 0),"
            "(7, '10.5.0.1', 1, 5, 0, 0, 0, 0, 255, 0, 0, 4, 0),"
            "(8, '10.9.0.1', 1, 9, 0, 0, 0, 0, 255, 0, 0, 4, 0),"
            "(20, '10.3.1.1', 1, 3, 0, 0, 0, 0, 255, 0, 0, 2, 100),"
            "(21, '10.4.1.1', 2, 4, 0, 5, 0, 0, 255, 0, 0, 2, 200),"
            "(22, '10.3.2.2', 1, 3, 0, 0, 0, 0, 255, 0, 0, 6, 300),"
            "(30, '10.3.3.3', 1, 3, 0, 0, 0, 0, 255, 0, 0, 16, 0);"
            "INSERT INTO conf_device_unknown VALUES ('10.3.9.9', 1, 3, 'YWJj', null),"
            "('10.3.9.9', 1, 3, 'YWJj', null), ('bogus', 1, 3, null, null), ('10.4.9.8', 1, 0, "
            "null, null);"
            "INSERT INTO conf_router_unknown VALUES ('10.4.9.9', 4);"
            "INSERT INTO conf_machine (machine_id, type, group_id, ip, eth0_ipv6, eth0_mac) VALUES "
            "(7, 3001, 3, '10.10.0.7', '2001:db8::7', '00:11:22:33:44:55'),"
            "(8, 3002, 4, '10.10.0.8', '', '0:1:2:3:4:5:6:7'),"
            "(9, 5001, 4, '10.10.0.9', 'bad', ''),"
            "(10, 1000, 4, '10.10.0.10', '', ''),"
            "(11, 2000, 3, '10.10.0.11', '2001:db8::11', 'aa:bb:cc:dd:ee:ff');"
            "INSERT INTO conf_machine_rep (primary_id, slave_id) VALUES (7, 11);");
        write_file(GROUP_RECEIVER_CFG_FILE, "5 10.10.0.7,10.10.0.8 10.10.0.9\n"
                                            "3 10.10.0.9,10.10.0.99\n"
                                            "5 10.10.0.7\n"
                                            "42 10.10.0.8\n"
                                            "x 10.10.0.7\n");
        // This file is what makes the load set external_receiver; once it is removed the flag
        // comes out as 0.
        write_file(COLLECTOR_IP_FILE, "10.10.0.100\n");
    }
    // The default facility of 255 matches an entry whatever facility it is bound to. The group is
    // matched exactly, so a device and its twin under group 0 are looked up separately.
    DEVICE_T* find(int kind, const char* ip, uint32_t group, uint8_t facility = 255) {
        DEVICE_T k = key_of(ip, group);
        return search_device(kind, &k, cfg_.get(), facility);
    }
    // Reads dev_p, the array in load order. Twins and refused entries can be found by search but
    // are not in this array, so they do not appear here.
    std::vector<uint32_t> dev_ids() const {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < cfg_->num_device; ++i) v.push_back(cfg_->dev_p[i]->dev_id);
        return v;
    }
    Cfg cfg_;
};

TEST_F(Registry, GroupsRowsFlagsAndHomeRanges) {
    load_fixture();
    init_device(&db_, cfg_.get());
    // Rows: group 0 twice (two flagged segments), 3, 4, 5, 7, 9.
    ASSERT_EQ(cfg_->num_group, 7);
    EXPECT_EQ(std::vector<uint32_t>(cfg_->group_id, cfg_->group_id + 7),
              (std::vector<uint32_t>{0, 0, 3, 4, 5, 7, 9}));
    // Row 0 for group 0, and the first row of group 7 served by two receivers.
    EXPECT_EQ(std::vector<int>(cfg_->group_multiple, cfg_->group_multiple + 7),
              (std::vector<int>{1, 0, 0, 0, 0, 1, 0}));
    // A group's index is its first row. Group 0 takes rows 0 and 1, which pushes group 3 to row 2.
    EXPECT_EQ(group_get_index(cfg_.get(), 0), 0);
    EXPECT_EQ(group_get_index(cfg_.get(), 3), 2);
    EXPECT_EQ(group_get_index(cfg_.get(), 9), 6);

    struct Case {
        int group;
        const char* ranges;
        int result;
    };
    const Case cases[] = {
        {3, "10.3.1.0/24,10.3.2.1", 1},
        {3, "10.3.255.0-10.4.0.5", 0}, // the last address lies outside
        {3, "", 1},
        {0, "10.1.0.0/16", 1},
        {0, "172.16.5.0/24", 1},
        {3, "10.1.0.0/16", 0},
        {0, "10.3.0.1", 0},   // group 3's own range wins over group 0's
        {0, "10.200.0.1", 1}, // 10.200/16 is not flagged as home, 10/8 holds it
        {4, "192.0.2.7", 1},
        {7, "10.7.0.1", 0}, // status 0: no ranges of its own
        {0, "10.7.0.1", 1},
        {5, "10.5.0.1", 0}, // no home segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + " " + c.ranges);
        // The call gets a writable copy, so nothing it does to the text can reach the string
        // literal in the table.
        std::string text = c.ranges;
        EXPECT_EQ(check_ip_group(cfg_.get(), c.group, 0, text.data()), c.result);
    }
    // Group 3's 2001:db8:3::/48 is the fixture's one IPv6 segment, and it is enough for the IPv6
    // table to be built.
    ASSERT_NE(cfg_->group_ipv6, nullptr);
}

TEST_F(Registry, DevicesTwinsAndRefusedRows) {
    load_fixture();
    // Output of this load is captured to keep it out of the test log and is then dropped; its
    // wording is not checked here.
    testing::internal::CaptureStderr();
    init_device(&db_, cfg_.get());
    testing::internal::GetCapturedStderr();
    // 6 has no address, 8 belongs to a group this machine does not serve.
    EXPECT_EQ(dev_ids(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 7, 22}));

    DEVICE_T* d1 = find(DEVICE_KIND_DEVICE, "10.3.0.5", 3);
    ASSERT_NE(d1, nullptr);
    // Row 1 is the first loaded, so the entry found through the hash chain and the first element
    // of dev_p must be the same object, not two copies.
    EXPECT_EQ(d1, cfg_->dev_p[0]);
    EXPECT_EQ(d1->status, 1);
    EXPECT_EQ(d1->dev_type, 12u);
    EXPECT_EQ(d1->charset, 2);
    EXPECT_EQ(d1->user_parser_id, 9u);
    EXPECT_EQ(d1->rawdata_flag, 2); // 3 & 2
    EXPECT_EQ(d1->facility, 255);
    EXPECT_EQ(d1->distributed, 0);
    EXPECT_EQ(d1->dev_idx, 0);
    // The twin under group 0 is a separate entry, outside dev_p.
    DEVICE_T* twin = find(DEVICE_KIND_DEVICE, "10.3.0.5", 0);
    ASSERT_NE(twin, nullptr);
    EXPECT_NE(twin, d1);
    EXPECT_EQ(twin->dev_id, 1u);
    EXPECT_EQ(twin->status, 1);
    for (uint32_t i = 0; i < cfg_->num_device; ++i) EXPECT_NE(cfg_->dev_p[i], twin);

    DEVICE_T* d2 = find(DEVICE_KIND_DEVICE, "10.3.0.6", 3);
    ASSERT_NE(d2, nullptr);
    // Row 2 has parent 12, which sets distributed and suppresses the twin under group 0.
    EXPECT_EQ(d2->distributed, 1);
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.3.0.6", 0), nullptr);

    DEVICE_T* d3 = find(DEVICE_KIND_DEVICE, "10.0.0.9", 0);
    ASSERT_NE(d3, nullptr);
    EXPECT_EQ(d3->dist_flag, 1); // share flag 3 & 1

    DEVICE_T* d4 = find(DEVICE_KIND_DEVICE, "2001:db8:3::10", 3);
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(d4->ip_flag, 1);
    EXPECT_EQ(d4->status, 2);
    EXPECT_NE(find(DEVICE_KIND_DEVICE, "2001:db8:3::10", 0), nullptr);

    // Bound to facility 4: not found for facility 7.
    DEVICE_T* d5 = find(DEVICE_KIND_DEVICE, "10.3.0.7", 3, 4);
    ASSERT_NE(d5, nullptr);
    EXPECT_EQ(d5->status, 0);
    EXPECT_EQ(d5->rawdata_flag, 0); // 1 & 2
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.3.0.7", 3, 7), nullptr);
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.9.0.1", 9), nullptr);

    GROUP_LIST_T* g3 = group_of(cfg_.get(), 3);
    ASSERT_NE(g3, nullptr);
    // Id 22 is in category 6 and so appears in both lists of group 3. Router 21 is missing because
    // it belongs to group 4.
    EXPECT_EQ(ids_of(&g3->dev_list), (std::vector<uint32_t>{1, 2, 4, 5, 22}));
    EXPECT_EQ(ids_of(&g3->router_list), (std::vector<uint32_t>{20, 22}));
    // Twins under group 0 are not entered in that group's list; it holds just device 3, whose own
    // group is 0.
    EXPECT_EQ(ids_of(&group_of(cfg_.get(), 0)->dev_list), std::vector<uint32_t>{3});
    ASSERT_NE(get_device_group(cfg_.get(), 4), nullptr);
    EXPECT_EQ(get_device_group(cfg_.get(), 4)->group_id, 3u);
    // Row 2, because the two rows of group 0 come before group 3.
    EXPECT_EQ(get_device_group(cfg_.get(), 4)->group_idx, 2u);

    // Routers: positions as indexes without a map; a twin carries its router's.
    ASSERT_EQ(cfg_->num_router, 3u);
    EXPECT_EQ(cfg_->router_p[0]->dev_id, 20u);
    EXPECT_EQ(cfg_->router_p[1]->dev_id, 21u);
    EXPECT_EQ(cfg_->router_p[2]->dev_id, 22u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cfg_->router_p[i]->dev_idx, i);
    DEVICE_T* r20 = find(DEVICE_KIND_ROUTER, "10.3.1.1", 0);
    ASSERT_NE(r20, nullptr);
    EXPECT_EQ(r20->dev_idx, 0);
    EXPECT_EQ(r20->sampling_rate, 100);
    // The row says 255, but a router entry keeps facility 0.
    EXPECT_EQ(r20->facility, 0);
    EXPECT_EQ(find(DEVICE_KIND_ROUTER, "10.3.2.2", 0)->dev_idx, 2);
    EXPECT_EQ(find(DEVICE_KIND_ROUTER, "10.4.1.1", 4)->distributed, 1);
    EXPECT_EQ(find(DEVICE_KIND_ROUTER, "10.4.1.1", 0), nullptr);
    // Devices get index 0 without a map.
    EXPECT_EQ(cfg_->dev_p[3]->dev_idx, 0);

    // Unknown senders recorded earlier; a text that is no address is skipped.
    EXPECT_EQ(cfg_->num_unknown_device, 2);
    EXPECT_NE(find(DEVICE_KIND_UNKNOWN_DEVICE, "10.3.9.9", 3), nullptr);
    EXPECT_NE(find(DEVICE_KIND_UNKNOWN_DEVICE, "10.4.9.8", 0), nullptr);
    EXPECT_EQ(cfg_->num_unknown_router, 1);
    EXPECT_NE(find(DEVICE_KIND_UNKNOWN_ROUTER, "10.4.9.9", 4), nullptr);
}

TEST_F(Registry, ReceiversFromMachinesAndGroupFile) {
    load_fixture();
    init_device(&db_, cfg_.get());
    // Machines 7, 8 and 9 count as receivers by their types 3001, 3002 and 5001. Machines 10 and
    // 11, with types 1000 and 2000, do not.
    EXPECT_EQ(cfg_->num_receiver, 3);
    EXPECT_EQ(cfg_->external_receiver, 1);
    // Each machine once, first list before second, only known machines.
    EXPECT_EQ(receivers_of(cfg_.get(), 5),
              (std::vector<std::string>{"10.10.0.7", "10.10.0.8", "10.10.0.9"}));
    EXPECT_EQ(receivers_of(cfg_.get(), 3), std::vector<std::string>{"10.10.0.9"});
    // Group 42 is named in the file but has no conf_group row. It still gets a receiver list,
    // while its index stays -1.
    EXPECT_EQ(receivers_of(cfg_.get(), 42), std::vector<std::string>{"10.10.0.8"});
    // Group 4 is assigned to machine 7 in conf_group_receiver, yet it has no line in the file, and
    // the receiver list is built from the file.
    EXPECT_EQ(group_get_receiver(cfg_.get(), 4), nullptr);
    EXPECT_EQ(group_get_index(cfg_.get(), 42), -1);

    RECEIVER_LIST* r7 = group_get_receiver(cfg_.get(), 5);
    ASSERT_NE(r7, nullptr);
    // conf_machine_rep pairs primary 7 with standby 11, so the entry for 7 also carries the
    // addresses and MAC of 11.
    EXPECT_EQ(r7->ipv4_rep, inet_addr("10.10.0.11"));
    uint8_t v6[16], v6rep[16];
    inet_pton(AF_INET6, "2001:db8::7", v6);
    inet_pton(AF_INET6, "2001:db8::11", v6rep);
    EXPECT_EQ(std::memcmp(r7->ipv6, v6, 16), 0);
    EXPECT_EQ(std::memcmp(r7->ipv6_rep, v6rep, 16), 0);
    EXPECT_EQ(std::vector<int>(r7->mac, r7->mac + 6),
              (std::vector<int>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(std::vector<int>(r7->mac_rep, r7->mac_rep + 6),
              (std::vector<int>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    GROUP_LIST_T* g5 = group_of(cfg_.get(), 5);
    // Steps to the next receiver through the embedded list node. The check that follows must come
    // before r8 is read: at the end of the list the next node is the group's own head, which is
    // not part of a RECEIVER_LIST.
    RECEIVER_LIST* r8 = list_entry(r7->list.next, RECEIVER_LIST, list);
    ASSERT_NE(&r8->list, &g5->recv_list);
    // Eight parts: the first six are kept; no standby: the invalid-text value.
    EXPECT_EQ(std::vector<int>(r8->mac, r8->mac + 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(r8->ipv4_rep, INADDR_NONE);
    RECEIVER_LIST* r9 = list_entry(r8->list.next, RECEIVER_LIST, list);
    const uint8_t zero[16] = {};
    // Machine 9's IPv6 text is 'bad', and a text that does not parse leaves the address all zero.
    EXPECT_EQ(std::memcmp(r9->ipv6, zero, 16), 0);

    // A standby loads its primary's assignments.
    write_file("/home/syslog/config/machine_id.dat", "11 standby\n");
    unlink(COLLECTOR_IP_FILE);
    // A second registry, so that the one loaded as machine 7 stays available for comparison.
    Cfg other(new DEVICE_CONFIG_T{});
    init_device(&db_, other.get());
    EXPECT_EQ(other->num_device, cfg_->num_device);
    EXPECT_EQ(other->external_receiver, 0);
    int id = 11;
    // The id is replaced in place: standby 11 becomes 7, and an id that is no standby stays as it
    // is.
    get_primary_machine_id(&db_, &id);
    EXPECT_EQ(id, 7);
    id = 7;
    get_primary_machine_id(&db_, &id);
    EXPECT_EQ(id, 7);
}

// A reload at the descriptor limit cannot open group_receiver.cfg, which is
// there: the registry loaded before stays whole, and the failure is said.
TEST_F(Registry, ReloadThatCannotOpenTheReceiverFileKeepsTheRegistry) {
    load_fixture();
    init_device(&db_, cfg_.get());
    const std::vector<uint32_t> ids = dev_ids();
    ASSERT_FALSE(ids.empty());
    // Emptying the table makes the two outcomes differ: a reload that went through would leave no
    // devices, so finding the old ids afterwards proves that the old registry was kept.
    sql("DELETE FROM conf_snmp_device;");
    // Capturing has to start before the descriptors run out, since gtest opens a temporary file
    // for it.
    testing::internal::CaptureStderr();
    {
        struct rlimit saved {
        }, low{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        low = saved;
        // Lowers the soft limit so that the loop below needs at most 256 descriptors. The hard
        // limit is left alone, which lets the saved value be restored without privileges.
        low.rlim_cur = 256;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> fds;
        // Duplicates stderr until the process has no descriptor left. The database connection is
        // already open and keeps working, so the load fails at opening the file and not at its
        // queries.
        for (int fd; (fd = dup(2)) >= 0;) fds.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
        init_device(&db_, cfg_.get());
        // The descriptors and the limit must be given back before the captured text is fetched,
        // because gtest opens its file again to read it.
        for (int fd : fds) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(GROUP_RECEIVER_CFG_FILE) +
                  ": cannot be opened (Too many open files): the devices loaded before stay in "
                  "use\n");
    EXPECT_EQ(dev_ids(), ids);
    EXPECT_EQ(receivers_of(cfg_.get(), 5),
              (std::vector<std::string>{"10.10.0.7", "10.10.0.8", "10.10.0.9"}));
    // With descriptors available the same call completes, and the emptied table now shows.
    init_device(&db_, cfg_.get());
    EXPECT_TRUE(dev_ids().empty());
}

// The loader and get_group_receiver read one line alike, whatever blanks
// separate its fields: tabs, runs of blanks, a blank at the end, a third
// list (ignored), a number glued to its first list.
TEST_F(Registry, BothReadersOfTheReceiverFileAgree) {
    load_fixture();
    write_file(GROUP_RECEIVER_CFG_FILE, "5\t10.10.0.7,10.10.0.8\t10.10.0.9\n"
                                        "3  10.10.0.9 \n"
                                        "\t4 10.10.0.8 \t 10.10.0.7 10.10.0.9\n"
                                        "9\t10.10.0.7\r\n"
                                        "0 10.10.0.8\f10.10.0.9\n"
                                        "42\n");
    init_device(&db_, cfg_.get());
    using V = std::vector<std::string>;
    const std::vector<std::pair<int, V>> want = {
        {5, {"10.10.0.7", "10.10.0.8", "10.10.0.9"}},
        {3, {"10.10.0.9"}},
        {4, {"10.10.0.8", "10.10.0.7"}},
        {9, {"10.10.0.7"}},
        {0, {"10.10.0.8", "10.10.0.9"}},
        {42, {}},
    };
    for (const auto& [group, ips] : want) {
        SCOPED_TRACE(group);
        EXPECT_EQ(receivers_of(cfg_.get(), static_cast<uint32_t>(group)), ips);
        // get_group_receiver fills an array supplied by the caller and returns how many entries it
        // wrote, so the array is sized for the maximum of GROUP_RECEIVER_MAX.
        std::vector<VELKOR_TCP_T> recv(GROUP_RECEIVER_MAX);
        int n = get_group_receiver(group, recv.data());
        V got;
        for (int i = 0; i < n; ++i) got.emplace_back(recv[static_cast<size_t>(i)].ip);
        // Both readers are held to the same expected list, order included. Group 42 has a number
        // but no list and must come out empty from both.
        EXPECT_EQ(got, ips);
    }
}

// A line longer than the 1023 bytes read at a time: its tail, here one that
// reads like a line of group 42, belongs to the long line and is skipped.
TEST_F(Registry, TailOfAnOverLongGroupLineIsNotALine) {
    load_fixture();
    write_file(GROUP_RECEIVER_CFG_FILE,
               "44 " + std::string(1020, 'x') + "42 10.10.0.9\n42 10.10.0.8\n");
    init_device(&db_, cfg_.get());
    EXPECT_EQ(receivers_of(cfg_.get(), 42), std::vector<std::string>{"10.10.0.8"});
}

// A receiver line longer than the reader takes is cut, and the load says so
// once, with the number of the first such line.
TEST_F(Registry, OverlongReceiverLineIsReported) {
    load_fixture();
    write_file(GROUP_RECEIVER_CFG_FILE, "3 10.10.0.9\n5 10.10.0.7," + std::string(1100, '9') +
                                            "\n5 " + std::string(1100, '8') + "\n");
    testing::internal::CaptureStderr();
    init_device(&db_, cfg_.get());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string(GROUP_RECEIVER_CFG_FILE) +
                       ": 2 lines longer than 1023 characters cut, the first at line 2\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(receivers_of(cfg_.get(), 3), (std::vector<std::string>{"10.10.0.9"}));
}

TEST_F(Registry, ReloadReplacesEverything) {
    load_fixture();
    init_device(&db_, cfg_.get());
    DEVICE_T k = key_of("10.77.0.1", 3);
    // This entry exists in memory and not in the database, so a reload that kept old entries would
    // still find it.
    ASSERT_NE(add_device(DEVICE_KIND_UNKNOWN_DEVICE, cfg_.get(), &k), nullptr);
    sql("DELETE FROM conf_snmp_device WHERE id IN (1, 20); DELETE FROM conf_device_unknown;");
    // A receiver file that does not exist does not stop the reload: it goes ahead and the groups
    // end up without receivers. That differs from a file that is there but cannot be opened, which
    // keeps the old registry.
    unlink(GROUP_RECEIVER_CFG_FILE);
    init_device(&db_, cfg_.get());
    EXPECT_EQ(dev_ids(), (std::vector<uint32_t>{2, 3, 4, 5, 7, 22}));
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.3.0.5", 3), nullptr);
    // The twin under group 0 has to go together with its device.
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.3.0.5", 0), nullptr);
    EXPECT_EQ(find(DEVICE_KIND_UNKNOWN_DEVICE, "10.77.0.1", 3), nullptr);
    EXPECT_EQ(cfg_->num_unknown_device, 0);
    EXPECT_EQ(cfg_->num_router, 2u);
    EXPECT_EQ(group_get_receiver(cfg_.get(), 5), nullptr);
    EXPECT_EQ(ids_of(&group_of(cfg_.get(), 3)->dev_list), (std::vector<uint32_t>{2, 4, 5, 22}));
}

TEST_F(Registry, SearchIndexCollectorLoadsItsOwnGroup) {
    load_fixture();
    solr_init_device(&db_, cfg_.get());
    // Category 16 devices of machine 7's own group (3), and category 16
    // routers of the groups assigned to machine 7.
    EXPECT_EQ(dev_ids(), std::vector<uint32_t>{30});
    // Device 30 has no parent, so this loader also adds a twin under group 0.
    EXPECT_NE(find(DEVICE_KIND_DEVICE, "10.3.3.3", 0), nullptr);
    ASSERT_EQ(cfg_->num_router, 1u);
    EXPECT_EQ(cfg_->router_p[0]->dev_id, 30u);
    // Moves the machine's own group but not its assignments. Group 4 has no category 16 device, so
    // the devices drop to 0, while router 30 stays because group 3 is still assigned to machine 7.
    sql("UPDATE conf_machine SET group_id = 4 WHERE machine_id = 7;");
    solr_init_device(&db_, cfg_.get());
    EXPECT_EQ(cfg_->num_device, 0u);
    EXPECT_EQ(cfg_->num_router, 1u);
}

TEST_F(Registry, IdMapsKeepIndexesAcrossReloads) {
    load_fixture();
    // A 4 MiB arena from which both id maps are allocated. It is separate from the registry's own
    // memory, so the maps outlast the reloads that replace the registry.
    mstack_t* ms = mstack_create(4 << 20);
    ASSERT_NE(ms, nullptr);
    // The maps are keyed by the configured id alone. The hash must stay below total, as it picks a
    // slot in the table.
    auto hash = [](const void* n, const uint32_t total) -> uint32_t {
        return jhash_1word(static_cast<const IDX_MAP_T*>(n)->key, 0) % total;
    };
    auto equal = [](const void* a, const void* b) -> BOOLEAN {
        return static_cast<const IDX_MAP_T*>(a)->key == static_cast<const IDX_MAP_T*>(b)->key;
    };
    // The globals must be set before init_device, which takes its indexes from these maps. Without
    // them devices get index 0 and routers their position.
    device_hash =
        hashtable_create(ms, MAX_DEVICE_NUM, sizeof(IDX_MAP_T), hash, equal, nullptr, nullptr);
    router_hash =
        hashtable_create(ms, MAX_DEVICE_NUM, sizeof(IDX_MAP_T), hash, equal, nullptr, nullptr);
    ASSERT_NE(device_hash, nullptr);
    ASSERT_NE(router_hash, nullptr);
    init_device(&db_, cfg_.get());
    // In load order: ids 1, 2, 3, 4, 5, 7, 22; a twin shares its device's index.
    for (uint32_t i = 0; i < cfg_->num_device; ++i) EXPECT_EQ(cfg_->dev_p[i]->dev_idx, i);
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.3.0.5", 0)->dev_idx, 0);
    // Seven device ids and three router ids have been numbered. Twins use up no number, and id 22
    // has one in each map: 6 as a device and 2 as a router.
    EXPECT_EQ(g_device_num, 7);
    EXPECT_EQ(g_router_num, 3);

    sql("DELETE FROM conf_snmp_device WHERE id IN (1, 2, 20);"
        "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, device_category) VALUES "
        "(11, '10.3.0.11', 1, 3, 4), (25, '10.3.1.25', 1, 3, 2);");
    init_device(&db_, cfg_.get());
    EXPECT_EQ(dev_ids(), (std::vector<uint32_t>{3, 4, 5, 7, 11, 22}));
    std::vector<int> idx;
    for (uint32_t i = 0; i < cfg_->num_device; ++i) idx.push_back(cfg_->dev_p[i]->dev_idx);
    // Ids 3, 4, 5 and 7 keep 2 to 5 and id 22 keeps 6. The new id 11 gets 7, the next number not
    // yet given out, and not 0 or 1, which belonged to the deleted ids 1 and 2. So an index is no
    // longer the position in dev_p.
    EXPECT_EQ(idx, (std::vector<int>{2, 3, 4, 5, 7, 6}));
    // Router 25 likewise takes 3 and leaves the 0 of the deleted router 20 unused.
    EXPECT_EQ(find(DEVICE_KIND_ROUTER, "10.3.1.25", 3)->dev_idx, 3);
    EXPECT_EQ(find(DEVICE_KIND_ROUTER, "10.3.2.2", 3)->dev_idx, 2);
    // The maps go with the arena. The globals still point into it until TearDown clears them, so
    // no load may follow this line.
    free(ms);
}

TEST_F(Registry, IdMapFullRefusesNewIds) {
    sql("INSERT INTO conf_group (group_id, status) VALUES (3, 1);"
        "INSERT INTO conf_group_receiver (group_id, receiver_id) VALUES (3, 7);"
        "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
        "device_category) "
        "SELECT i, '10.20.' || (i / 256) || '.' || (i % 256), 1, 3, 1, 4 FROM generate_series(1, "
        "8192) i;");
    mstack_t* ms = mstack_create(4 << 20);
    auto hash = [](const void* n, const uint32_t total) -> uint32_t {
        // The ids used here stay below the table size, so each falls into its own slot.
        return static_cast<const IDX_MAP_T*>(n)->key % total;
    };
    auto equal = [](const void* a, const void* b) -> BOOLEAN {
        return static_cast<const IDX_MAP_T*>(a)->key == static_cast<const IDX_MAP_T*>(b)->key;
    };
    // Just the device map is made: the rows are in category 4, so no routers are loaded.
    device_hash =
        hashtable_create(ms, 2 * MAX_DEVICE_NUM, sizeof(IDX_MAP_T), hash, equal, nullptr, nullptr);
    ASSERT_NE(device_hash, nullptr);
    init_device(&db_, cfg_.get());
    EXPECT_EQ(cfg_->num_device, 8192u);
    EXPECT_EQ(g_device_num, 8192);
    EXPECT_EQ(cfg_->dev_p[8191]->dev_idx, 8191);

    // The 8193rd distinct id: in its chain with nothing but its key and id.
    sql("DELETE FROM conf_snmp_device WHERE id = 1;"
        "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
        "device_category) VALUES "
        "(9000, '10.30.0.1', 1, 3, 1, 4);");
    // The map remembers id 1 although its row is gone, so 8192 ids are still taken and id 9000
    // finds no room. The load therefore lists ids 2 to 8192, which is 8191 devices.
    init_device(&db_, cfg_.get());
    EXPECT_EQ(cfg_->num_device, 8191u);
    DEVICE_T* refused = find(DEVICE_KIND_DEVICE, "10.30.0.1", 3);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->dev_id, 9000u);
    // The row has receive_flag 1, so a status of 0 shows that the entry was not filled in beyond
    // its key and id.
    EXPECT_EQ(refused->status, 0);
    EXPECT_EQ(cfg_->dev_p[8190]->dev_id, 8192u);
    free(ms);
}

TEST_F(Registry, FullIdMapRefusesTheExtraRowsOfOneLoad) {
    // 8193 distinct ids in one load: the map bounds the load, so the last row
    // is a refused entry (key and id only), not a row left out.
    sql("INSERT INTO conf_group (group_id, status) VALUES (3, 1);"
        "INSERT INTO conf_group_receiver (group_id, receiver_id) VALUES (3, 7);"
        "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
        "device_category) "
        "SELECT i, '10.20.' || (i / 256) || '.' || (i % 256), 1, 3, 1, 6 FROM generate_series(1, "
        "8193) i;");
    mstack_t* ms = mstack_create(4 << 20);
    ASSERT_NE(ms, nullptr);
    auto hash = [](const void* n, const uint32_t total) -> uint32_t {
        return static_cast<const IDX_MAP_T*>(n)->key % total;
    };
    auto equal = [](const void* a, const void* b) -> BOOLEAN {
        return static_cast<const IDX_MAP_T*>(a)->key == static_cast<const IDX_MAP_T*>(b)->key;
    };
    // Category 6 loads each row as a device and as a router, so both maps are needed and both run
    // full on the same row.
    device_hash =
        hashtable_create(ms, 2 * MAX_DEVICE_NUM, sizeof(IDX_MAP_T), hash, equal, nullptr, nullptr);
    router_hash =
        hashtable_create(ms, 2 * MAX_DEVICE_NUM, sizeof(IDX_MAP_T), hash, equal, nullptr, nullptr);
    ASSERT_NE(device_hash, nullptr);
    ASSERT_NE(router_hash, nullptr);
    testing::internal::CaptureStderr();
    init_device(&db_, cfg_.get());
    std::string err = testing::internal::GetCapturedStderr();
    // "left out" is the wording for rows beyond the tables. It must be absent here, since the map
    // refuses the last row before the table limit is reached.
    EXPECT_EQ(err.find("left out"), std::string::npos) << err;
    for (int kind : {DEVICE_KIND_DEVICE, DEVICE_KIND_ROUTER}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(kind == DEVICE_KIND_DEVICE ? cfg_->num_device : cfg_->num_router, 8192u);
        EXPECT_EQ(kind == DEVICE_KIND_DEVICE ? g_device_num : g_router_num, 8192);
        // The address follows from the id as in the query: 8193 / 256 is 32 and 8193 % 256 is 1.
        DEVICE_T* refused = find(kind, "10.20.32.1", 3); // id 8193
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->dev_id, 8193u);
        EXPECT_EQ(refused->status, 0);
        EXPECT_EQ(refused->facility, 0);
    }
    EXPECT_EQ(cfg_->dev_p[8191]->dev_id, 8192u);
    EXPECT_EQ(cfg_->router_p[8191]->dev_id, 8192u);
    // The refused id is not entered in the group's device list either.
    EXPECT_EQ(ids_of(&group_of(cfg_.get(), 3)->dev_list).size(), 8192u);
    free(ms);
}

TEST_F(Registry, RowsBeyondTheTablesAreLeftOut) {
    sql("INSERT INTO conf_group (group_id, status) SELECT i, 1 FROM generate_series(1, 2100) i;"
        "INSERT INTO conf_group_receiver (group_id, receiver_id) VALUES (3, 7), (4, 7);"
        "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
        "device_category) "
        "SELECT i, '10.20.' || (i / 256) || '.' || (i % 256), 1, 3, 0, 6 FROM generate_series(1, "
        "8200) i;"
        "INSERT INTO conf_machine (machine_id, type, ip) "
        "SELECT i, 3001, '10.40.' || (i / 256) || '.' || (i % 256) FROM generate_series(1, 300) "
        "i;");
    // No id maps exist in this test, so the table sizes limit the load, and extra rows are dropped
    // with a message instead of staying as refused entries.
    testing::internal::CaptureStderr();
    init_device(&db_, cfg_.get());
    std::string err = testing::internal::GetCapturedStderr();
    // 8200 rows less 8192 gives 8. Category 6 puts each row in both tables, so devices and routers
    // report the same number.
    EXPECT_NE(err.find("8 configured devices beyond 8192 left out"), std::string::npos) << err;
    EXPECT_NE(err.find("8 configured routers beyond 8192 left out"), std::string::npos) << err;
    EXPECT_EQ(cfg_->num_group, MAX_GROUP_NUM);
    // The groups are numbered from 1, so the last of the 2048 rows kept holds id 2048; groups 2049
    // to 2100 are dropped.
    EXPECT_EQ(cfg_->group_id[MAX_GROUP_NUM - 1], 2048u);
    EXPECT_EQ(cfg_->num_device, 8192u);
    EXPECT_EQ(cfg_->num_router, 8192u);
    // Of the 300 machines of a receiver type, 255 are kept.
    EXPECT_EQ(cfg_->num_receiver, 255);
    EXPECT_EQ(cfg_->dev_p[8191]->dev_id, 8192u);
    // Left out whole: neither the entry nor its twin.
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.20.32.1", 3), nullptr); // id 8193
    EXPECT_EQ(find(DEVICE_KIND_DEVICE, "10.20.32.1", 0), nullptr);
    // The last row kept still has its twin, so twins do not count towards the 8192.
    EXPECT_NE(find(DEVICE_KIND_DEVICE, "10.20.32.0", 0), nullptr); // id 8192
    EXPECT_EQ(ids_of(&group_of(cfg_.get(), 3)->dev_list).size(), 8192u);
}

TEST_F(Registry, DumpOfDeviceGroups) {
    load_fixture();
    init_device(&db_, cfg_.get());
    _dump_list(cfg_->dev_group, MAX_DEVICE_NUM, print_dev_group);
    std::string dump = vk::test::read_file(DEVICE_DUMP_FILE);
    char line[80];
    // idx is the chain the record hangs in, computed here with the same hash and mask as the
    // table. The field widths must match those of print_dev_group, as the line is searched for as
    // exact text.
    snprintf(line, sizeof line, "idx=%4u, dev_id=%6u, group_id=%u\n",
             jhash_1word(22, 0) & (MAX_DEVICE_NUM - 1), 22u, 3u);
    EXPECT_NE(dump.find(line), std::string::npos) << dump;
    size_t lines = 0;
    for (char c : dump) lines += c == '\n';
    // One record per configured device and router.
    EXPECT_EQ(lines, cfg_->num_device + cfg_->num_router);
}

// The callback passed to _dump_list has no argument for a caller's own data, so the count is kept
// in a global that the test resets.
int g_printed = 0;
// Counts the nodes visited and writes nothing to the file it is handed.
void count_node(int, list_head_t*, FILE*) {
    ++g_printed;
}

TEST_F(Registry, DumpThatCannotBeOpenedWritesNothing) {
    load_fixture();
    init_device(&db_, cfg_.get());
    // A directory where the dump belongs cannot be opened for writing.
    unlink(DEVICE_DUMP_FILE);
    // The path must be free before mkdir, hence the unlink above. A directory blocks the open for
    // root too, which file permissions would not.
    ASSERT_EQ(mkdir(DEVICE_DUMP_FILE, 0755), 0);
    g_printed = 0;
    testing::internal::CaptureStderr();
    _dump_list(cfg_->dev_group, MAX_DEVICE_NUM, count_node);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fail to open device.log\n");
    EXPECT_EQ(g_printed, 0);
    // The directory has to go before a file can be written under the same name.
    rmdir(DEVICE_DUMP_FILE);

    // A dump replaces what was there before.
    write_file(DEVICE_DUMP_FILE, "stale line\n");
    _dump_list(cfg_->dev_group, MAX_DEVICE_NUM, count_node);
    // The counter was not reset after the failed dump, which left it at 0, so this is the count of
    // one full walk.
    EXPECT_EQ(static_cast<uint32_t>(g_printed), cfg_->num_device + cfg_->num_router);
    _dump_list(cfg_->dev_group, MAX_DEVICE_NUM, print_dev_group);
    EXPECT_EQ(vk::test::read_file(DEVICE_DUMP_FILE).find("stale"), std::string::npos);
}

} // namespace
