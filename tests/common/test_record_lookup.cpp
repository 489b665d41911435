// Whole records a batch at a time: on a large generated set of records over
// generated tables (country, AS, segments, reputation, blacklist, a device
// registry; both families, nested and overlapping ranges, groups, senders
// configured, refused and unknown), every answer of lookup_records equals,
// field by field, what the per-record calls give; also for every lookup
// alone, with tables missing or changed by hand, and while the country, AS
// and reputation tables are reloaded on another thread.
#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record_hooks.hpp"
#include "record_lookup.h"
#include "test_segments_fixture.hpp"
#include "vk_readers.hpp"

using namespace loaders_test;
using vk::test::write_file;

namespace {

using u128 = unsigned __int128;

struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    uint32_t v4() {
        const uint32_t hot[] = {0x0A000000u, 0xC0A80000u, 0x64400000u};
        return rng() % 2 ? hot[rng() % 3] | static_cast<uint32_t>(rng() % 0x40000)
                         : static_cast<uint32_t>(rng());
    }
    u128 v6() {
        return (u128{0x2001} << 112) | (u128{rng() % 64} << 96) | (u128{rng()} << 32) |
               (rng() % 0x10000);
    }
    static std::string text4(uint32_t a) {
        char t[INET_ADDRSTRLEN];
        uint32_t n = htonl(a);
        inet_ntop(AF_INET, &n, t, sizeof t);
        return t;
    }
    static std::string text6(u128 a) {
        uint8_t b[16];
        for (int i = 15; i >= 0; i--, a >>= 8) b[i] = static_cast<uint8_t>(a);
        char t[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, b, t, sizeof t);
        return t;
    }
    std::string cidr4(int min_len) {
        const int len = min_len + static_cast<int>(rng() % static_cast<uint64_t>(33 - min_len));
        const uint32_t m = len >= 32 ? ~0u : ~(~0u >> len);
        return text4(v4() & m) + "/" + std::to_string(len);
    }
    std::string cidr6(int min_len) {
        const int len = min_len + static_cast<int>(rng() % static_cast<uint64_t>(129 - min_len));
        const u128 m = len == 128 ? ~u128{0} : ~(~u128{0} >> len);
        return text6(v6() & m) + "/" + std::to_string(len);
    }
    std::string range4() {
        switch (rng() % 3) {
        case 0:
            return cidr4(8);
        case 1: {
            const uint32_t a = v4();
            uint32_t b = a + static_cast<uint32_t>(rng() % 5000);
            if (b < a) b = ~0u;
            return text4(a) + "-" + text4(b);
        }
        default:
            return text4(v4());
        }
    }
    std::string range6() {
        if (rng() % 2) return cidr6(16);
        const u128 a = v6();
        return text6(a) + "-" + text6(a + rng() % 100000);
    }
};

struct BlackDeleter {
    void operator()(BLACK_CONFIG_T* p) const {
        free(p->mstack);
        delete p;
    }
};
struct DeviceDeleter {
    void operator()(DEVICE_CONFIG_T* p) const {
        if (p) free(p->mstack);
        delete p;
    }
};

constexpr int kGroups = 8;
constexpr int kSenders = 256;

class RecordLookupTest : public DbFixture {
protected:
    Gen g{2028};
    Domain domain = new_domain();
    std::unique_ptr<BLACK_CONFIG_T, BlackDeleter> black{new BLACK_CONFIG_T()};
    std::unique_ptr<DEVICE_CONFIG_T, DeviceDeleter> registry;
    DEVICE_CONFIG_T* devices = nullptr;
    std::vector<PKT_T> senders = std::vector<PKT_T>(kSenders);

    // Every table, generated; the country, AS and reputation ones are left
    // in place for reloads.
    void load_all() {
        // Each block once: the order of equal blocks in a reload is the
        // server's, and the last one loaded wins.
        std::string rows, as_rows;
        std::set<std::string> seen, as_seen;
        auto once = [](std::set<std::string>& set, const std::string& b) {
            return set.insert(b).second;
        };
        for (int i = 0; i < 20000; i++) {
            const std::string c = std::string{static_cast<char>('A' + g.rng() % 26),
                                              static_cast<char>('A' + g.rng() % 26)};
            if (std::string b = g.cidr4(8); once(seen, b)) rows += c + "\t" + b + "\t4\n";
            if (std::string b = g.cidr4(8); once(as_seen, b))
                as_rows += std::to_string(64500 + g.rng() % 3000) + "\t" + b + "\t4\n";
            if (i % 4 == 0) {
                if (std::string b = g.cidr6(16); once(seen, b)) rows += c + "\t" + b + "\t6\n";
                if (std::string b = g.cidr6(16); once(as_seen, b))
                    as_rows += std::to_string(1 + g.rng() % 4000000000u) + "\t" + b + "\t6\n";
            }
        }
        sql("TRUNCATE conf_country_cidr, conf_as_cidr;\nCOPY conf_country_cidr (code2, cidr, "
            "ip_version) FROM STDIN;\n" +
            rows + "\\.\nCOPY conf_as_cidr (id, cidr, ip_version) FROM STDIN;\n" + as_rows +
            "\\.\nDELETE FROM conf_code_text WHERE code='DB' AND name='AS';"
            "INSERT INTO conf_code_text (code, name, value) VALUES ('DB','AS','1');");
        init_country(&db_);
        ASSERT_EQ(init_as_number(&db_), 1);

        std::string rep;
        for (int i = 0; i < 6000; i++)
            rep += (i % 3 ? g.range4() : g.range6()) + ",Cat" + std::to_string(g.rng() % 40) + "," +
                   std::to_string(1 + g.rng() % 99) + ",Feed" + std::to_string(g.rng() % 12) + "\n";
        write_file(REPUTATION_IP_CFG_FILE, rep);
        write_file(REPUTATION_FQDN_CFG_FILE, "");
        init_reputation(&db_, 0);

        std::string seg;
        for (int i = 0; i < 3000; i++) {
            std::string l4, l6;
            for (int k = 0, n = 1 + static_cast<int>(g.rng() % 3); k < n; k++)
                l4 += (k ? "," : "") + g.range4();
            for (int k = 0, n = static_cast<int>(g.rng() % 3); k < n; k++)
                l6 += (k ? "," : "") + g.range6();
            seg += std::to_string(i) + " " + std::to_string(500 + g.rng() % 300) + " " +
                   std::to_string(g.rng() % kGroups) + " " + (g.rng() % 4 ? "0" : "4") + " " +
                   std::to_string(g.rng() % 4) + " " + (g.rng() % 5 ? "" : "!") + l4 + " " +
                   (l6.empty() ? "-" : l6) + "\n";
        }
        write_file(IP_SEG_CFG_FILE, seg);
        write_file(PORT_SEG_CFG_FILE, "0 1 0 *:1-1024\n");
        init_domain(&db_, domain.get(), 0);

        std::string blk;
        for (int i = 0; i < 3000; i++)
            blk +=
                std::to_string(g.rng() % kGroups) + " " + (i % 3 ? g.range4() : g.range6()) + "\n";
        write_file(IP_BLACKLIST_CFG_FILE, blk);
        init_blacklist(&db_, black.get(), 0);

        // Senders 10.g.0.i: configured with status 1, 2 (accepted from the
        // first packet on) or 0, and a few never configured.
        sql("TRUNCATE conf_group, conf_group_receiver, conf_snmp_device, conf_machine;"
            "INSERT INTO conf_group (group_id, home_id, status) SELECT g, 100 + g, 1 FROM "
            "generate_series(0, 7) g;"
            "INSERT INTO conf_group_receiver (group_id, receiver_id) SELECT g, 7 FROM "
            "generate_series(0, 7) g;"
            "INSERT INTO conf_snmp_device (id, dev_ip, receive_flag, group_id, parent, "
            "device_category, facility) SELECT i, '10.' || (i % 8) || '.0.' || i, i % 3, i % 8, "
            "0, 4, 255 FROM generate_series(0, 239) i;"
            "INSERT INTO conf_machine (machine_id, type, ip) VALUES (7, 3001, '10.250.0.7');");
        write_file("/home/syslog/config/machine_id.dat", "7 test\n");
        registry.reset(new DEVICE_CONFIG_T());
        devices = registry.get();
        init_device(&db_, devices);
        for (int i = 0; i < kSenders; i++) {
            PKT_T& p = senders[static_cast<size_t>(i)];
            memset(&p, 0, sizeof p);
            p.src_addr[10] = p.src_addr[11] = 0xFF;
            const std::string ip = "10." + std::to_string(i % 8) + ".0." + std::to_string(i);
            ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), p.src_addr + 12), 1);
            p.group_id = static_cast<uint32_t>(i % 8);
            p.distributed = i >= 250 ? 0 : 1; // a few unknown senders are recorded
            p.pkt_len = 4;
            memcpy(p.pkt_data, "test", 4);
        }
    }

    RECORD_SOURCES_T sources(unsigned stages) {
        RECORD_SOURCES_T s{};
        s.stages = stages;
        s.domain = domain.get();
        s.black = black.get();
        s.devices = devices;
        s.seg_flag = 1;
        s.device_type = DEVICE_KIND_DEVICE;
        s.facility = 4;
        return s;
    }

    // Records of random addresses of both families (many inside the tables'
    // hot areas, some at block starts), groups and senders; answers poisoned.
    std::vector<FLOW_RECORD_T> records(size_t n) {
        std::vector<FLOW_RECORD_T> v(n);
        for (FLOW_RECORD_T& r : v) {
            memset(&r, 0x5A, sizeof r);
            r.ip_flag = static_cast<uint8_t>(g.rng() % 2);
            for (nf_ip_t* a : {&r.srcaddr, &r.dstaddr}) {
                memset(a, 0, sizeof *a);
                if (r.ip_flag) {
                    u128 x = g.v6();
                    if (g.rng() % 2) x &= ~((u128{1} << (g.rng() % 64)) - 1);
                    for (int i = 15; i >= 0; i--, x >>= 8) a->v6[i] = static_cast<uint8_t>(x);
                } else {
                    uint32_t x = g.v4();
                    if (g.rng() % 2) x &= ~((1u << (g.rng() % 16)) - 1);
                    a->v4 = htonl(x);
                }
            }
            r.group_id = static_cast<uint32_t>(g.rng() % (kGroups + 1));
            r.sender =
                g.rng() % 16 ? reinterpret_cast<DEVICE_T*>(&senders[g.rng() % kSenders]) : nullptr;
            r.src_as = static_cast<uint32_t>(g.rng());
            r.dst_as = static_cast<uint32_t>(g.rng());
        }
        return v;
    }

    // The answers of the per-record calls, as the batched call gives them.
    FLOW_RECORD_T expected(const FLOW_RECORD_T& in, const RECORD_SOURCES_T& s) {
        FLOW_RECORD_T r = in;
        uint8_t* src = r.srcaddr.v6;
        uint8_t* dst = r.dstaddr.v6;
        if (s.stages & RECORD_REPUTATION)
            get_reputation(&r.opt, r.ip_flag, src, dst, nullptr, nullptr);
        if (s.stages & RECORD_COUNTRY) get_opt_data(&r.opt, r.ip_flag, src, dst);
        if (s.stages & RECORD_AS) {
            FLOW_BODY_T b{};
            b.ip_flag = r.ip_flag;
            b.srcaddr = r.srcaddr;
            b.dstaddr = r.dstaddr;
            b.src_as = r.src_as;
            b.dst_as = r.dst_as;
            get_as_number(&b);
            r.src_as = b.src_as;
            r.dst_as = b.dst_as;
        }
        if (s.stages & RECORD_SEGMENT) {
            r.src_seg = get_seg_id(s.domain, r.ip_flag, src, r.group_id, s.seg_flag);
            r.dst_seg = get_seg_id(s.domain, r.ip_flag, dst, r.group_id, s.seg_flag);
        }
        if (s.stages & RECORD_BLACKLIST)
            r.blacklist =
                match_blacklist(s.black, static_cast<int>(r.group_id), r.ip_flag, src, dst);
        if (s.stages & RECORD_DEVICE)
            r.device =
                r.sender ? check_device(s.device_type, r.sender, s.devices, s.facility) : nullptr;
        return r;
    }
};

// Field by field; the whole record, padding of the answers included.
::testing::AssertionResult same(const FLOW_RECORD_T& want, const FLOW_RECORD_T& got, size_t i) {
    auto fail = [&](const char* what) {
        return ::testing::AssertionFailure() << "record " << i << ": " << what;
    };
    if (memcmp(want.opt.src_loc, got.opt.src_loc, 4) ||
        memcmp(want.opt.dst_loc, got.opt.dst_loc, 4))
        return fail("country");
    if (memcmp(&want.opt, &got.opt, sizeof want.opt)) return fail("reputation");
    if (want.src_as != got.src_as || want.dst_as != got.dst_as) return fail("AS");
    if (want.src_seg != got.src_seg || want.dst_seg != got.dst_seg) return fail("segment");
    if (want.blacklist != got.blacklist) return fail("blacklist");
    if (want.device != got.device) return fail("device");
    if (memcmp(&want, &got, sizeof want)) return fail("other bytes");
    return ::testing::AssertionSuccess();
}

TEST_F(RecordLookupTest, BatchedAnswersEqualThePerRecordCalls) {
    load_all();
    std::vector<FLOW_RECORD_T> in = records(100000);
    // Every lookup alone and all together; odd batch sizes end chunks early.
    // Segments also without the global segments (flag 0) and with a flag
    // whose other bits are set.
    const struct {
        unsigned stages;
        int seg_flag;
    } runs[] = {{RECORD_ALL, 1},        {RECORD_COUNTRY, 1},
                {RECORD_AS, 1},         {RECORD_SEGMENT, 1},
                {RECORD_SEGMENT, 0},    {RECORD_SEGMENT, 6},
                {RECORD_REPUTATION, 1}, {RECORD_BLACKLIST, 1},
                {RECORD_DEVICE, 1},     {RECORD_REPUTATION | RECORD_BLACKLIST, 1},
                {RECORD_ALL, 3}};
    for (const auto& run : runs) {
        SCOPED_TRACE(::testing::Message() << run.stages << " flag " << run.seg_flag);
        RECORD_SOURCES_T s = sources(run.stages);
        s.seg_flag = run.seg_flag;
        std::vector<FLOW_RECORD_T> want(in.size());
        for (size_t i = 0; i < in.size(); i++) want[i] = expected(in[i], s);
        std::vector<FLOW_RECORD_T> got = in;
        for (size_t i = 0, step = 1; i < got.size(); i += step, step = step * 3 % 997)
            lookup_records(&s, &got[i], std::min(step, got.size() - i));
        for (size_t i = 0; i < in.size(); i++) ASSERT_TRUE(same(want[i], got[i], i));
    }
    // Answers that are found must be there: a set that finds nothing would
    // make the comparison above hollow.
    const RECORD_SOURCES_T s = sources(RECORD_ALL);
    std::vector<FLOW_RECORD_T> got = in;
    lookup_records(&s, got.data(), got.size());
    size_t loc = 0, as = 0, seg = 0, rep = 0, blk = 0, dev = 0;
    for (const FLOW_RECORD_T& r : got) {
        loc += r.opt.src_loc[0] != ' ';
        as += r.src_as != 0x5A5A5A5Au;
        seg += r.src_seg != 0;
        rep += r.opt.reputation_flag != 0;
        blk += r.blacklist != 0;
        dev += r.device != nullptr;
    }
    for (size_t c : {loc, as, seg, rep, blk, dev}) EXPECT_GT(c, got.size() / 200);
}

// Which families' combined country and AS indexes the batch uses now (bit 0
// IPv4, bit 1 IPv6): those built from the country and AS indexes published.
int pairs_in_use() {
    namespace hooks = vk::record_hooks;
    vk::readers::Section section;
    const hooks::AddressPairs p =
        hooks::address_pairs(hooks::address_indexes(false), hooks::address_indexes(true));
    return (p.v4 ? 1 : 0) | (p.v6 ? 2 : 0);
}

// The batch answers country and AS from one combined index per family, which
// follows every reload of either table and stays over a failed one: after
// each, the combined indexes are those of the tables published and the
// answers are the per-record calls'. A combined index that does not stand
// for the indexes read is not used.
TEST_F(RecordLookupTest, CombinedCountryAsIndexFollowsEachReload) {
    load_all();
    std::vector<FLOW_RECORD_T> in = records(30000);
    const unsigned runs[] = {RECORD_COUNTRY | RECORD_AS, RECORD_ALL & ~RECORD_DEVICE};
    auto batched = [&](unsigned stages) {
        const RECORD_SOURCES_T s = sources(stages);
        std::vector<FLOW_RECORD_T> got = in;
        for (size_t i = 0, step = 1; i < got.size(); i += step, step = step * 5 % 611)
            lookup_records(&s, &got[i], std::min(step, got.size() - i));
        return got;
    };
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(pairs_in_use(), 3);
        for (unsigned stages : runs) {
            const RECORD_SOURCES_T s = sources(stages);
            std::vector<FLOW_RECORD_T> got = batched(stages);
            for (size_t i = 0; i < in.size(); i++) ASSERT_TRUE(same(expected(in[i], s), got[i], i));
        }
    };
    check("first load");
    const std::vector<FLOW_RECORD_T> first = batched(runs[0]);
    // New codes over the same blocks, then new numbers: each reload alone.
    sql("UPDATE conf_country_cidr SET code2 = lower(code2);");
    init_country(&db_);
    check("country reload");
    sql("UPDATE conf_as_cidr SET id = id + 7;");
    ASSERT_EQ(init_as_number(&db_), 1);
    check("AS reload");
    const std::vector<FLOW_RECORD_T> second = batched(runs[0]);
    // A failed load keeps the tables, their indexes and the combined ones.
    const vk::lpm4::Index* kept[2] = {vk::record_hooks::address_indexes(false).v4,
                                      vk::record_hooks::address_indexes(true).v4};
    sql("ALTER TABLE conf_country_cidr RENAME TO conf_country_cidr_x;");
    init_country(&db_);
    sql("ALTER TABLE conf_country_cidr_x RENAME TO conf_country_cidr;");
    check("country load failed");
    sql("ALTER TABLE conf_as_cidr RENAME TO conf_as_cidr_x;");
    EXPECT_EQ(init_as_number(&db_), 1);
    sql("ALTER TABLE conf_as_cidr_x RENAME TO conf_as_cidr;");
    check("AS load failed");
    EXPECT_EQ(vk::record_hooks::address_indexes(false).v4, kept[0]);
    EXPECT_EQ(vk::record_hooks::address_indexes(true).v4, kept[1]);
    size_t loc[2] = {0, 0}, as[2] = {0, 0}; // changed answers, by family
    for (size_t i = 0; i < in.size(); i++) {
        loc[in[i].ip_flag] += memcmp(first[i].opt.src_loc, second[i].opt.src_loc, 2) != 0;
        as[in[i].ip_flag] += first[i].src_as != second[i].src_as;
    }
    for (size_t c : {loc[0], loc[1], as[0], as[1]}) EXPECT_GT(c, in.size() / 400);
    // Read against other indexes than those it was built from, a combined
    // index is not handed out.
    namespace hooks = vk::record_hooks;
    vk::readers::Section section;
    const hooks::AddressIndexes cc = hooks::address_indexes(false);
    const hooks::AddressIndexes an = hooks::address_indexes(true);
    const hooks::AddressPairs p = hooks::address_pairs(cc, an);
    ASSERT_TRUE(p.v4 && p.v6);
    for (const auto& [c, a] : {std::pair{an, cc}, std::pair{cc, cc}, std::pair{an, an}}) {
        const hooks::AddressPairs q = hooks::address_pairs(c, a);
        EXPECT_EQ(q.v4, nullptr);
        EXPECT_EQ(q.v6, nullptr);
    }
    const hooks::AddressPairs half = hooks::address_pairs({cc.v4, an.v6}, an);
    EXPECT_EQ(half.v4, p.v4);
    EXPECT_EQ(half.v6, nullptr);
}

// Tables the batch cannot take its index of: none loaded, or a tree changed
// by hand after its load. The records then go through the per-record calls.
TEST_F(RecordLookupTest, TablesWithoutAnIndexAnswerAsThePerRecordCalls) {
    load_all();
    std::vector<FLOW_RECORD_T> in = records(20000);
    for (size_t i = 0; i < 500; i++) {
        in[i].ip_flag = 0;
        in[i].group_id = 3;
        in[i].srcaddr.v4 = htonl(0xC6120000u | static_cast<uint32_t>(g.rng() % 0x20000));
    }
    RANGE_V4_T r[1];
    int n = 0;
    char text[] = "198.18.0.0/15";
    get_range_v4(text, r, &n, 4, 1);
    ASSERT_EQ(n, 1);
    PROFILE_DATA_T t{};
    t.permit = 1;
    t.id = 4242;
    t.group_id = 3;
    t.num_ip = 1u << 17;
    insert_range_tree(&domain->ipv4_tree, domain->mstack, 0, n, r, &t);
    insert_range_tree(&black->ipv4_tree, black->mstack, 0, n, r, &t);
    for (int round = 0; round < 2; round++) {
        RECORD_SOURCES_T s = sources(RECORD_ALL & ~RECORD_DEVICE);
        if (round == 1) {
            s.domain = nullptr;
            s.black = nullptr;
        }
        std::vector<FLOW_RECORD_T> got = in;
        lookup_records(&s, got.data(), got.size());
        size_t changed = 0;
        for (size_t i = 0; i < in.size(); i++) {
            const FLOW_RECORD_T want = expected(in[i], s);
            ASSERT_TRUE(same(want, got[i], i)) << "round " << round;
            changed += round == 0 && got[i].src_seg == 4242;
        }
        if (round == 0) { EXPECT_GT(changed, 0u); }
    }
    lookup_records(nullptr, in.data(), in.size());
    const RECORD_SOURCES_T s = sources(RECORD_ALL);
    lookup_records(&s, nullptr, 5);
}

// Admission made by the batch first, on a registry just loaded: a sender
// accepted from the first packet on is admitted by it (its status moves to
// accepted, as check_device moves it), settled senders are answered as
// check_device answers them, and unknown senders are recorded.
TEST_F(RecordLookupTest, BatchAdmitsSendersAsCheckDevice) {
    load_all();
    init_device(&db_, devices);
    std::vector<FLOW_RECORD_T> in = records(5000);
    const RECORD_SOURCES_T s = sources(RECORD_DEVICE);
    std::vector<int> first(in.size(), -1); // status before the batch, -1: not found
    for (size_t i = 0; i < in.size(); i++)
        if (const DEVICE_T* e =
                in[i].sender ? search_device(s.device_type, in[i].sender, devices, s.facility)
                             : nullptr)
            first[i] = e->status;
    std::vector<FLOW_RECORD_T> got = in;
    for (size_t i = 0; i < got.size(); i += 7)
        lookup_records(&s, &got[i], std::min<size_t>(7, got.size() - i));
    size_t admitted = 0, settled = 0, unknown = 0;
    for (size_t i = 0; i < in.size(); i++) {
        const FLOW_RECORD_T want = expected(in[i], s);
        ASSERT_TRUE(same(want, got[i], i));
        if (first[i] == 2) {
            ASSERT_EQ(got[i].device,
                      search_device(s.device_type, in[i].sender, devices, s.facility))
                << "record " << i;
            EXPECT_EQ(got[i].device->status, 1) << "record " << i;
            admitted++;
        }
        settled += first[i] == 1 || first[i] == 0;
        unknown += in[i].sender && first[i] == -1;
    }
    EXPECT_GT(admitted, 0u);
    EXPECT_GT(settled, 0u);
    EXPECT_GT(unknown, 0u);
    EXPECT_GT(devices->num_unknown_device, 0);
    // The batch hashes its senders by its own loop: a wrong chain would only
    // send them through check_device, so the chains are compared here.
    std::vector<const void*> keys;
    for (const PKT_T& p : senders) keys.push_back(&p);
    keys.push_back(nullptr);
    std::vector<list_head_t*> chains(keys.size());
    for (int type : {DEVICE_KIND_DEVICE, DEVICE_KIND_ROUTER, DEVICE_KIND_UNKNOWN_DEVICE,
                     DEVICE_KIND_UNKNOWN_ROUTER, 0}) {
        vk::record_hooks::device_chains(type, devices, keys.data(), keys.size(), chains.data());
        for (size_t i = 0; i < keys.size(); i++)
            ASSERT_EQ(chains[i], vk::record_hooks::device_chain(type, devices, keys[i]))
                << "type " << type << " key " << i;
    }
}

// The batch reads its tables while another thread reloads the country, AS
// and reputation tables (the same data each time) and this thread reloads
// the segments and blacklist between batches: nothing read is freed under
// it, and every answer stays the per-record calls'.
TEST_F(RecordLookupTest, ConcurrentReloadsDuringBatches) {
    load_all();
    std::vector<FLOW_RECORD_T> in = records(50000);
    const RECORD_SOURCES_T s = sources(RECORD_ALL);
    std::vector<FLOW_RECORD_T> want(in.size());
    for (size_t i = 0; i < in.size(); i++) want[i] = expected(in[i], s);
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};
    std::thread loader([&] {
        DB_CONNECT db{};
        if (db_init(&db, "127.0.0.1", 1) != 0) return;
        while (!stop.load()) {
            init_reputation(&db, 0);
            init_country(&db);
            init_as_number(&db);
            reloads.fetch_add(1);
        }
        db_close(&db);
    });
    long bad = 0;
    int rounds = 0;
    for (; rounds < 200 && (rounds < 4 || reloads.load() < 3); rounds++) {
        std::vector<FLOW_RECORD_T> got = in;
        lookup_records(&s, got.data(), got.size());
        for (size_t i = 0; i < in.size(); i++) {
            const ::testing::AssertionResult r = same(want[i], got[i], i);
            if (!r && bad++ < 5) ADD_FAILURE() << "round " << rounds << ": " << r.message();
        }
        if (rounds % 2) {
            init_domain(&db_, domain.get(), 0);
            init_blacklist(&db_, black.get(), 0);
        }
    }
    stop = true;
    loader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GE(reloads.load(), 3);
}

} // namespace
