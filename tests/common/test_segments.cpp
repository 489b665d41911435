// IP and port segments: export from the database, load from the flat files,
// lookups and their tie-breaks, and a request's trees from named segments.
#include <sys/stat.h>

#include <memory>
#include <set>
#include <sstream>

#include "test_segments_fixture.hpp"

using namespace loaders_test;
using vk::test::read_file;
using vk::test::write_file;

namespace {

const char* kIpSeg = "/home/syslog/config/ip_seg.cfg";
const char* kPortSeg = "/home/syslog/config/port_seg.cfg";
const char* kBlack = "/home/syslog/config/ip_blacklist.cfg";

int seg(DOMAIN_CONFIG_T* p, const char* ip, u32 group, int global = 0) {
    auto a = addr(ip);
    return get_seg_id(p, strchr(ip, ':') ? 1 : 0, a.data(), group, global);
}

// Every entry of a tree, in walk order.
struct Entry {
    std::string first, last;
    PROFILE_DATA_T d;
};
std::vector<Entry> entries(aait_t* tree, int size) {
    struct Ctx {
        std::vector<Entry> out;
        int size;
    } ctx{{}, size};
    aait_walk_all(
        tree, size,
        [](void** ud, void* arg) -> int {
            auto* c = static_cast<Ctx*>(arg);
            auto* node =
                reinterpret_cast<aait_t*>(reinterpret_cast<char*>(ud) - offsetof(aait_t, userData));
            char a[64], b[64];
            inet_ntop(c->size == 4 ? AF_INET : AF_INET6, aait_first(node), a, sizeof a);
            inet_ntop(c->size == 4 ? AF_INET : AF_INET6, aait_last(node), b, sizeof b);
            auto* head = static_cast<list_head_t*>(*ud);
            for (list_head_t* p = head->next; p != head; p = p->next)
                c->out.push_back({a, b, *list_entry(p, PROFILE_DATA_T, list)});
            return 1;
        },
        &ctx);
    return ctx.out;
}

class SegmentsTest : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        sql("TRUNCATE conf_group, conf_ip_segment, conf_port_segment, conf_group_receiver, "
            "conf_machine_rep;");
    }
    void fill_segments() {
        sql("INSERT INTO conf_group (group_id, status, dev_list) VALUES "
            "(1,1,'d1'),(2,1,''),(3,0,'');"
            "INSERT INTO conf_ip_segment (id, group_id, flag, priority, ip_segment, ipv6_segment, "
            "home_id, disabled) VALUES"
            " (10,1,3,5,'10.0.0.0/8','2001:db8::/32',0,0),"
            " (11,1,0,2,'10.1.0.0/16',NULL,12,0),"
            " (12,2,0,1,'192.168.0.0/16',NULL,0,0),"
            " (13,2,0,1,'172.16.0.0/12',NULL,0,1),"
            " (14,3,0,1,'172.17.0.0/16',NULL,0,0),"
            " (15,2,0,1,'','',0,0),"
            " (16,2,0,1,'10.2.0.0/16, 10.3.0.0/16',NULL,0,0);"
            "INSERT INTO conf_port_segment (id, group_id, port_segment) VALUES"
            " (7,0,'udp:53'),(8,0,'*:1-1024'),(9,4,'tcp:8080');");
    }
};

TEST_F(SegmentsTest, HubExportWritesBothFilesAndLoadBuildsTheTrees) {
    write_file("/home/syslog/config/qx_model.dat", "4001\n");
    fill_segments();
    write_file(kIpSeg, "stale\n");
    auto p = new_domain();
    init_domain(&db_, p.get(), 1);
    EXPECT_EQ(read_file(kIpSeg), "0 10 1 11 5 10.0.0.0/8, 2001:db8::/32,\n"
                                 "1 11 1 8 2 10.1.0.0/16,192.168.0.0/16 -\n"
                                 "2 12 2 0 1 192.168.0.0/16, -\n"
                                 "3 15 2 0 1 - -\n"
                                 "4 16 2 0 1 10.2.0.0/16,10.3.0.0/16, -\n");
    EXPECT_EQ(read_file(kPortSeg), "0 7 0 udp:53\n1 8 0 *:1-1024\n2 9 4 tcp:8080\n");
    EXPECT_FALSE(vk::test::exists(std::string(kIpSeg) + ".tmp"));
    // Export leaves the record alone.
    EXPECT_EQ(p->mstack, nullptr);
    EXPECT_EQ(p->num_domain, 0u);

    std::vector<IDX_MAP_T> seg_list(8);
    p->seg_list = seg_list.data();
    init_domain(&db_, p.get(), 0);
    EXPECT_EQ(p->num_domain, 5u);
    EXPECT_EQ(p->num_port, 3u);
    EXPECT_EQ(p->flow_count, 1u);
    EXPECT_EQ(std::vector<uint32_t>(p->seg_id, p->seg_id + 5),
              (std::vector<uint32_t>{10, 11, 12, 15, 16}));
    EXPECT_EQ(seg_list[1].key, 1u);
    EXPECT_EQ(seg_list[1].idx, 11);
    EXPECT_EQ(seg_list[4].key, 2u);
    EXPECT_EQ(seg_list[4].idx, 16);

    struct Case {
        const char* ip;
        u32 group;
        int want;
    };
    for (Case c : {Case{"10.1.2.3", 1, 11}, Case{"10.5.0.1", 1, 10}, Case{"192.168.1.1", 1, 11},
                   Case{"192.168.1.1", 2, 12}, Case{"10.3.0.9", 2, 16}, Case{"2001:db8::1", 1, 10},
                   Case{"10.5.0.1", 2, 0}, Case{"172.17.0.1", 3, 0}, Case{"172.16.0.1", 2, 0},
                   Case{"255.255.255.255", 1, 0}}) {
        SCOPED_TRACE(std::string(c.ip) + " group " + std::to_string(c.group));
        EXPECT_EQ(seg(p.get(), c.ip, c.group), c.want);
    }
    // Flag 3: the segment's ranges are home networks too.
    auto h = v4("10.5.0.1");
    EXPECT_EQ(check_range_match(p->home_ipv4, p->home_ipv6, 0, h.data(), 1), 1);
    auto h6 = v6("2001:db8::7");
    EXPECT_EQ(check_range_match(p->home_ipv4, p->home_ipv6, 1, h6.data(), 1), 1);
    EXPECT_EQ(entries(p->home_ipv4, 4).size(), 1u);
    EXPECT_EQ(get_port_id(p.get(), 17, 53, 3), 7);
    EXPECT_EQ(get_port_id(p.get(), 6, 8080, 4), 9);

    // A second load replaces everything from the same stack.
    mstack_t* stack = p->mstack;
    write_file(kIpSeg, "0 40 1 0 1 10.7.0.0/16 -\n");
    write_file(kPortSeg, "");
    init_domain(&db_, p.get(), 0);
    EXPECT_EQ(p->mstack, stack);
    EXPECT_EQ(p->num_domain, 1u);
    EXPECT_EQ(p->num_port, 0u);
    EXPECT_EQ(p->flow_count, 0u);
    EXPECT_EQ(p->home_ipv4, nullptr);
    EXPECT_EQ(seg(p.get(), "10.7.1.1", 1), 40);
    EXPECT_EQ(seg(p.get(), "10.1.2.3", 1), 0);
    EXPECT_EQ(get_port_id(p.get(), 17, 53, 3), 0);
}

TEST_F(SegmentsTest, ReceiverRoleExportsTheGroupsOfThisMachineOrItsPrimary) {
    write_file("/home/syslog/config/qx_model.dat", "3001\n");
    write_file("/home/syslog/config/machine_id.dat", "7 node-a\n");
    fill_segments();
    sql("INSERT INTO conf_group_receiver (group_id, receiver_id) VALUES (1,7),(2,8),(3,7);");
    struct Case {
        const char* rep;
        std::set<std::string> ids;
    };
    for (const Case& c : {Case{"", {"10", "11"}},
                          Case{"INSERT INTO conf_machine_rep VALUES (8,7);", {"12", "15", "16"}}}) {
        SCOPED_TRACE(c.rep);
        sql(std::string("TRUNCATE conf_machine_rep;") + c.rep);
        auto p = new_domain();
        init_domain(&db_, p.get(), 1);
        std::set<std::string> ids;
        std::istringstream in(read_file(kIpSeg));
        std::string idx, id;
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            f >> idx >> id;
            ids.insert(id);
        }
        EXPECT_EQ(ids, c.ids);
    }
}

// An export whose query fails keeps the flat file it would have replaced;
// a query that succeeds without rows still empties it.
TEST_F(SegmentsTest, FailedQueriesKeepTheFiles) {
    write_file("/home/syslog/config/qx_model.dat", "4001\n");
    const std::pair<const char*, std::string> files[] = {
        {kIpSeg, "0 1 1 0 1 10.0.0.0/8 -\n"},
        {kPortSeg, "0 7 0 udp:53\n"},
        {kBlack, "1 10.7.0.1\n"},
        {REPUTATION_IP_CFG_FILE, "10.0.0.0/8,Cat,50,Feed\n"},
        {REPUTATION_FQDN_CFG_FILE, "bad.example,Phishing,70,FeedC\n"},
    };
    for (const auto& f : files) write_file(f.first, f.second);
    const char* tables[] = {"conf_port_segment", "conf_ip_segment", "conf_ip_black",
                            "conf_reputation"};
    for (const char* t : tables) sql(std::string("ALTER TABLE ") + t + " RENAME TO " + t + "_x;");
    auto p = new_domain();
    testing::internal::CaptureStderr();
    init_domain(&db_, p.get(), 1);
    BLACK_CONFIG_T b{};
    init_blacklist(&db_, &b, 1);
    init_reputation(&db_, 1);
    testing::internal::GetCapturedStderr();
    for (const char* t : tables) sql(std::string("ALTER TABLE ") + t + "_x RENAME TO " + t + ";");
    for (const auto& f : files) EXPECT_EQ(read_file(f.first), f.second) << f.first;
    for (const char* tmp : {IP_SEG_CFG_TMP_FILE, PORT_SEG_CFG_TMP_FILE, IP_BLACKLIST_CFG_TMP_FILE,
                            REPUTATION_IP_CFG_TMP_FILE, REPUTATION_FQDN_CFG_TMP_FILE})
        EXPECT_FALSE(vk::test::exists(tmp)) << tmp;

    sql("TRUNCATE conf_port_segment, conf_ip_segment, conf_ip_black, conf_reputation;");
    init_domain(&db_, p.get(), 1);
    init_blacklist(&db_, &b, 1);
    init_reputation(&db_, 1);
    free(b.mstack);
    for (const auto& f : files) EXPECT_EQ(read_file(f.first), "") << f.first;
}

// The server is down during a reputation export: the queries fail after
// their retries and the 200-line file stays whole.
TEST_F(SegmentsTest, ExportDuringAnOutageKeepsTheFile) {
    std::string rep;
    for (int i = 0; i < 200; ++i) rep += "10.0." + std::to_string(i) + ".0/24,Cat,50,Feed\n";
    write_file(REPUTATION_IP_CFG_FILE, rep);
    Postgres::instance().stop();
    testing::internal::CaptureStderr();
    init_reputation(&db_, 1);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(Postgres::instance().start());
    ASSERT_TRUE(Postgres::instance().load_schema());
    EXPECT_EQ(read_file(REPUTATION_IP_CFG_FILE), rep);
    EXPECT_FALSE(vk::test::exists(REPUTATION_IP_CFG_TMP_FILE));
}

// A segment's lists longer than the reader takes: the export writes the
// ranges the loader keeps (4096 IPv4, 64 IPv6), and the line loads back
// instead of vanishing.
TEST_F(SegmentsTest, ExportedListsAreCutToWhatTheLoaderKeeps) {
    write_file("/home/syslog/config/qx_model.dat", "4001\n");
    std::string v4, v6;
    for (int i = 0; i < 17000; ++i)
        v4 += (i ? "," : "") + std::string("100.") + std::to_string(i >> 8) + "." +
              std::to_string(i & 255) + ".1";
    for (int i = 0; i < 100; ++i)
        v6 += (i ? ",bad," : "") + std::string("2001:db8::") + std::to_string(i + 1);
    ASSERT_GT(v4.size(), 199999u);
    sql("INSERT INTO conf_group (group_id, status, dev_list) VALUES (1,1,'');"
        "INSERT INTO conf_ip_segment (id, group_id, flag, priority, ip_segment, ipv6_segment, "
        "home_id, disabled)"
        " VALUES (20,1,0,1,'" +
        v4 + "','" + v6 +
        "',0,0);"
        "INSERT INTO conf_port_segment (id, group_id, port_segment) VALUES (7,0,'udp:53');");
    auto p = new_domain();
    init_domain(&db_, p.get(), 1);
    testing::internal::CaptureStderr();
    init_domain(&db_, p.get(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(p->num_domain, 1u);
    EXPECT_EQ(seg(p.get(), "100.0.0.1", 1), 20);
    EXPECT_EQ(seg(p.get(), "100.15.255.1", 1), 20); // element 4096
    EXPECT_EQ(seg(p.get(), "100.16.0.1", 1), 0);    // element 4097: never kept
    EXPECT_EQ(seg(p.get(), "2001:db8::64", 1), 20); // the 64th that converts
    std::string line = read_file(kIpSeg);
    EXPECT_EQ(line.find("100.16.0.1"), std::string::npos);
    EXPECT_EQ(line.find("2001:db8::65"), std::string::npos);
}

TEST_F(SegmentsTest, MissingFilesLoadNothing) {
    auto p = new_domain();
    init_domain(&db_, p.get(), 0);
    EXPECT_NE(p->mstack, nullptr);
    EXPECT_EQ(p->num_domain, 0u);
    EXPECT_EQ(p->num_port, 0u);
    EXPECT_EQ(p->ipv4_tree, nullptr);
    EXPECT_EQ(seg(p.get(), "10.0.0.1", 0), 0);
    EXPECT_EQ(get_port_id(p.get(), 6, 80, 0), 0);
}

// A reload at the descriptor limit cannot open the files, which are there:
// both kinds keep what they held, and the failure is said.
TEST_F(SegmentsTest, ReloadThatCannotOpenTheFilesKeepsTheSegments) {
    write_file(kIpSeg, "0 33 1 0 1 10.9.0.0/16 2001:db8::/32\n");
    write_file(kPortSeg, "0 7 0 udp:53\n");
    auto p = new_domain();
    init_domain(&db_, p.get(), 0);
    ASSERT_EQ(seg(p.get(), "10.9.1.1", 1), 33);
    write_file(kIpSeg, "0 44 1 0 1 10.8.0.0/16 -\n");
    write_file(kPortSeg, "0 8 0 tcp:80\n");
    testing::internal::CaptureStderr();
    {
        DescriptorsExhausted full;
        ASSERT_TRUE(full.full());
        init_domain(&db_, p.get(), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kIpSeg) +
                  ": cannot be opened (Too many open files): the segments loaded before stay in "
                  "use\n");
    EXPECT_EQ(p->num_domain, 1u);
    EXPECT_EQ(seg(p.get(), "10.9.1.1", 1), 33);
    EXPECT_EQ(seg(p.get(), "2001:db8::1", 1), 33);
    EXPECT_EQ(seg(p.get(), "10.8.1.1", 1), 0);
    EXPECT_EQ(get_port_id(p.get(), 17, 53, 0), 7);
    init_domain(&db_, p.get(), 0);
    EXPECT_EQ(seg(p.get(), "10.9.1.1", 1), 0);
    EXPECT_EQ(seg(p.get(), "10.8.1.1", 1), 44);
    EXPECT_EQ(get_port_id(p.get(), 6, 80, 0), 8);
}

TEST_F(SegmentsTest, ExportWithoutATemporaryFileLoadsIntoAResetRecord) {
    write_file("/home/syslog/config/qx_model.dat", "4001\n");
    fill_segments();
    write_file(kIpSeg, "0 33 1 0 1 10.9.0.0/16 -\n");
    // A directory in the temporary's place: it cannot be created as a file.
    vk::test::make_dirs(std::string(kIpSeg) + ".tmp");
    auto p = new_domain();
    init_domain(&db_, p.get(), 1);
    ASSERT_NE(p->mstack, nullptr);
    EXPECT_EQ(p->num_domain, 1u);
    EXPECT_EQ(seg(p.get(), "10.9.1.1", 1), 33);
    // The port export went ahead and its fresh file was loaded.
    EXPECT_EQ(read_file(kPortSeg), "0 7 0 udp:53\n1 8 0 *:1-1024\n2 9 4 tcp:8080\n");
    EXPECT_EQ(p->num_port, 3u);
    EXPECT_EQ(get_port_id(p.get(), 17, 53, 0), 7);
}

// Lookups over hand-written files: priority, then fewer addresses, then
// the interval met first; groups and global segments.
TEST_F(SegmentsTest, SegmentLookupCombinationRules) {
    write_file(kIpSeg,
               "0 1 5 0 5 10.0.0.0/8 -\n"
               "1 2 5 0 2 10.0.0.0/8 -\n" // same range, better priority
               "2 3 6 0 3 10.1.0.0/16 -\n"
               "3 4 6 0 3 10.1.2.0/24 -\n"   // equal priority, fewer addresses
               "4 5 0 4 1 172.16.0.0/12 -\n" // global (group 0, flag 4)
               "5 6 0 0 1 172.40.0.0/16 -\n" // group 0 without the global bit
               "6 7 7 0 1 192.168.0.0/16 -\n"
               "7 8 7 0 1 !192.168.5.0/24 -\n" // an exclusion that wins
               "8 9 8 0 4 10.50.0.0/16 -\n"
               "9 10 8 0 4 10.50.0.0/16 -\n" // exact tie: the one inserted first
               // IPv6 ties are broken by each segment's own IPv6 count.
               "10 11 9 0 1 1.1.1.1 2001:db8::/64\n"
               "11 12 9 0 1 1.0.0.0/8 2001:db8::1\n");
    auto p = new_domain();
    init_domain(&db_, p.get(), 0);
    struct Case {
        const char* ip;
        u32 group;
        int global;
        int want;
    };
    const Case cases[] = {
        {"10.9.9.9", 5, 0, 2},   {"10.1.2.3", 6, 0, 4},     {"10.1.3.3", 6, 0, 3},
        {"172.16.0.1", 9, 1, 5}, {"172.16.0.1", 9, 0, 0},   {"172.16.0.1", 0, 0, 5},
        {"172.40.0.1", 9, 1, 0}, {"192.168.1.1", 7, 0, 7},  {"192.168.5.1", 7, 0, 0},
        {"10.50.0.1", 8, 0, 9},  {"2001:db8::1", 9, 0, 12}, {"2001:db8::2", 9, 0, 11},
        {"11.0.0.1", 5, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " group " + std::to_string(c.group) + " global " +
                     std::to_string(c.global));
        EXPECT_EQ(seg(p.get(), c.ip, c.group, c.global), c.want);
    }
    auto six = entries(p->ipv6_tree, 16);
    for (const Entry& e : six) {
        if (e.d.id == 11) {
            EXPECT_EQ(e.d.num_ip, 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(e.d.num_ip, 1u);
        }
    }
}

// IPv6 counts of a /96 or wider saturate at 0xFFFFFFFF: between such
// segments of equal priority the narrower range still wins, and a lone
// segment is found whatever its priority.
TEST_F(SegmentsTest, WideIpv6SegmentsKeepTheFewerAddressesRule) {
    write_file(kIpSeg,
               "0 1 3 0 5 - 2001:db8::/48\n"
               "1 2 3 0 5 - 2001:db8:0:7::/64\n"  // inside the /48, equal priority
               "2 3 3 0 5 - 2001:db8:0:7::/96\n"  // narrower still, also saturated
               "3 4 3 0 5 - 2001:db8:0:7::/120\n" // a count that does not saturate
               "4 5 4 0 -1 - 2001:db9::/64\n"     // priority 255, alone
               "5 6 4 0 -1 1.2.3.0/24 -\n"        // its IPv4 counterpart
               "6 7 5 0 5 - 2001:dba::/32\n"
               "7 8 5 0 5 - 2001:dba::/32\n" // exact tie: the one inserted first
               "8 9 6 0 2 - 2001:dbb::/32\n"
               "9 10 6 0 5 - 2001:dbb:1::/64\n"); // narrower but worse priority
    auto p = new_domain();
    init_domain(&db_, p.get(), 0);
    struct Case {
        const char* ip;
        u32 group;
        int want;
    };
    const Case cases[] = {
        {"2001:db8::1", 3, 1},     {"2001:db8:0:7::1:0:1", 3, 2}, {"2001:db8:0:7::1:1", 3, 3},
        {"2001:db8:0:7::1", 3, 4}, {"2001:db9::1", 4, 5},         {"1.2.3.4", 4, 6},
        {"2001:dba::1", 5, 7},     {"2001:dbb:1::1", 6, 9},       {"2001:db9::1", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " group " + std::to_string(c.group));
        EXPECT_EQ(seg(p.get(), c.ip, c.group), c.want);
    }
    // The stored counts are left as they are.
    for (const Entry& e : entries(p->ipv6_tree, 16))
        EXPECT_EQ(e.d.num_ip, e.d.id == 4 ? 256u : 0xFFFFFFFFu) << e.d.id;
}

// Empty list elements (a stray comma anywhere) add no address, neither the
// broadcast address nor one to the count.
TEST_F(SegmentsTest, EmptyListElementsAddNothing) {
    write_file(kIpSeg, "0 1 1 0 1 ,,10.8.0.0/16,,10.9.0.0/16,, -\n"
                       "1 2 1 0 1 ,,, ,,\n");
    auto p = new_domain();
    init_domain(&db_, p.get(), 0);
    EXPECT_EQ(p->num_domain, 2u);
    EXPECT_EQ(p->seg_id[1], 2u);
    EXPECT_EQ(seg(p.get(), "10.8.1.1", 1), 1);
    EXPECT_EQ(seg(p.get(), "10.9.1.1", 1), 1);
    EXPECT_EQ(seg(p.get(), "255.255.255.255", 1), 0);
    auto e = entries(p->ipv4_tree, 4);
    ASSERT_EQ(e.size(), 2u);
    for (const Entry& x : e) EXPECT_EQ(x.d.num_ip, 2u * 65536u);
    EXPECT_EQ(p->ipv6_tree, nullptr);
}

TEST_F(SegmentsTest, LinesThatCannotBeRecordedAreSkipped) {
    std::string pad(200000, ' ');
    write_file(kIpSeg,
               "0 1 1 0 1 10.1.0.0/16 -\n"
               "65536 2 1 0 1 10.2.0.0/16 -\n" // no seg_id room
               "-1 3 1 0 1 10.3.0.0/16 -\n"
               // Longer than the reader's buffer: its tail must not turn into a line.
               "5 4 1 0 1 10.4.0.0/16 -" +
                   pad +
                   "6 5 1 0 1 10.5.0.0/16 -\n"
                   "x\n"
                   "65535 6 1 1 1 10.6.0.0/16 -"); // the last line has no newline
    auto p = new_domain();
    testing::internal::CaptureStderr();
    init_domain(&db_, p.get(), 0);
    // The one line too long for the reader is reported once, by its number.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kIpSeg) +
                  ": 1 line longer than 199999 characters skipped, the first at line 4\n");
    EXPECT_EQ(p->num_domain, 2u);
    EXPECT_EQ(p->flow_count, 1u);
    EXPECT_EQ(p->seg_id[65535], 6u);
    for (const char* ip : {"10.2.0.1", "10.3.0.1", "10.4.0.1", "10.5.0.1"}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(seg(p.get(), ip, 1), 0);
    }
    EXPECT_EQ(seg(p.get(), "10.1.0.1", 1), 1);
    EXPECT_EQ(seg(p.get(), "10.6.0.1", 1), 6);
}

TEST_F(SegmentsTest, PortSegmentLookups) {
    write_file(kPortSeg,
               "0 7 0 udp:53\n"
               "1 8 0 *:1-1024\n"
               "2 9 3 tcp:80\n"
               "3 10 4\n" // no list: counted, no ranges
               "4 11\n"   // fewer than three numbers: the same
               "x y z\n"  // no numbers at all: the same
               "\n");     // short: not counted
    auto p = new_domain();
    init_domain(&db_, p.get(), 0);
    EXPECT_EQ(p->num_port, 6u);
    struct Case {
        u8 prot;
        u16 port;
        u32 group;
        int want;
    };
    for (Case c : {Case{17, 53, 3, 7}, Case{6, 80, 3, 9}, Case{6, 80, 5, 8}, Case{6, 53, 3, 8},
                   Case{1, 0, 3, 0}, Case{6, 2000, 3, 0}, Case{17, 1024, 0, 8}}) {
        SCOPED_TRACE(std::to_string(c.prot) + ":" + std::to_string(c.port) + " group " +
                     std::to_string(c.group));
        EXPECT_EQ(get_port_id(p.get(), c.prot, c.port, c.group), c.want);
    }
}

TEST_F(SegmentsTest, RequestTreesFromNamedSegmentsAndTheBlacklist) {
    write_file(kIpSeg, "0 12 4 0 3 10.0.0.0/8,!10.1.0.0/16 2001:db8::/32\n"
                       "1 13 4 0 3 11.0.0.0/8 -\n");
    write_file(kBlack, "3 192.168.0.0/16\n0 2001:db8:1::/48\nbad\n");
    mstack_t* m = mstack_create(1 << 20);
    aait_t *t4 = nullptr, *t6 = nullptr;
    ID_T ids[2] = {};
    ids[0].id = 12;
    ids[0].permit = 2; // named as !12
    ids[0].dir = 1;
    ids[1].id = BLACKLIST_SEG_ID;
    ids[1].permit = 1;
    ids[1].dir = 2;
    insert_ip_seg(&t4, &t6, m, 99, 2, ids);
    auto e4 = entries(t4, 4);
    ASSERT_EQ(e4.size(), 3u);
    EXPECT_EQ(e4[0].first, "10.0.0.0");
    EXPECT_EQ(e4[0].d.permit, 2); // the segment's inclusion, excluded by the "!"
    EXPECT_EQ(e4[0].d.dir, 1);
    EXPECT_EQ(e4[0].d.id, 99u);
    EXPECT_EQ(e4[0].d.idx, 99u);
    EXPECT_EQ(e4[0].d.group_id, 4u);
    EXPECT_EQ(e4[0].d.priority, 3);
    EXPECT_EQ(e4[1].first, "10.1.0.0");
    EXPECT_EQ(e4[1].d.permit, 2);
    EXPECT_EQ(e4[2].first, "192.168.0.0"); // the blacklist line, whatever its group
    EXPECT_EQ(e4[2].d.permit, 1);
    EXPECT_EQ(e4[2].d.dir, 2);
    EXPECT_EQ(e4[2].d.group_id, 0u);
    EXPECT_EQ(e4[2].d.flag, 4);
    EXPECT_EQ(e4[2].d.priority, 1);
    auto e6 = entries(t6, 16);
    ASSERT_EQ(e6.size(), 2u);
    EXPECT_EQ(e6[0].first, "2001:db8::");
    EXPECT_EQ(e6[0].d.permit, 2);
    EXPECT_EQ(e6[1].first, "2001:db8:1::");
    EXPECT_EQ(e6[1].d.flag, 4);

    // Nothing named: nothing built.
    aait_t *n4 = nullptr, *n6 = nullptr;
    insert_ip_seg(&n4, &n6, m, 1, 0, ids);
    EXPECT_EQ(n4, nullptr);
    free(m);
}

TEST_F(SegmentsTest, RequestPortsFromNamedPortSegments) {
    write_file(kPortSeg, "0 7 0 tcp:80,*:53\n1 8 0 udp:1-100\n");
    PORT_T ports[PORT_MAX_ENTRIES] = {};
    uint8_t num = 1; // one criterion there already
    ID_T ids[1] = {};
    ids[0].id = 7;
    ids[0].permit = 2;
    ids[0].dir = 1;
    get_port_seg(&num, ports, 1, ids);
    ASSERT_EQ(num, 3);
    EXPECT_EQ(ports[1].protocol, 6);
    EXPECT_EQ(ports[1].port, 80);
    EXPECT_EQ(ports[1].permit, 2);
    EXPECT_EQ(ports[1].dir, 1);
    EXPECT_EQ(ports[2].protocol, 0);
    EXPECT_EQ(ports[2].port, 53);
    EXPECT_EQ(ports[2].permit, 2);
    // The room is 32 entries in all.
    num = PORT_MAX_ENTRIES - 1;
    get_port_seg(&num, ports, 1, ids);
    EXPECT_EQ(num, PORT_MAX_ENTRIES);
}

} // namespace
