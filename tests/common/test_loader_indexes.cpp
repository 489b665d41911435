// Segment, blacklist and reputation lookups go through flat indexes of the
// loaded trees: on large random files (nested, overlapping and repeated
// ranges, groups, priorities, both families) every answer equals the one a
// walk of the loaded tree gives, also after a reload and after a tree was
// changed by hand.
#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "test_segments_fixture.hpp"
#include "vk_readers.hpp"

using namespace loaders_test;
using vk::test::write_file;

namespace {

using u128 = unsigned __int128;

// One address in the form the lookups take: network byte order, with ip_flag 0 for IPv4 in the
// first four bytes of b and 1 for IPv6 in all sixteen.
struct Addr {
    int ip_flag;
    uint8_t b[16];
};

// Ranges of random shape: CIDR blocks, dash ranges and single addresses,
// many inside a few hot areas so they nest and overlap.
struct Gen {
    // One engine feeds both the file text and the probes, so adding or moving a draw changes every
    // value after it in that round.
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    uint32_t v4() {
        uint32_t hot[] = {0x0A000000u, 0xC0A80000u, 0x64400000u};
        return rng() % 2 ? hot[rng() % 3] | static_cast<uint32_t>(rng() % 0x40000)
                         : static_cast<uint32_t>(rng());
    }
    std::string text4(uint32_t a) {
        char t[INET_ADDRSTRLEN];
        uint32_t n = htonl(a);
        inet_ntop(AF_INET, &n, t, sizeof t);
        return t;
    }
    std::string text6(u128 a) {
        uint8_t b[16];
        // Takes the low byte first and fills from the end, which leaves the bytes in the network
        // order inet_ntop reads.
        for (int i = 15; i >= 0; i--, a >>= 8) b[i] = static_cast<uint8_t>(a);
        char t[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, b, t, sizeof t);
        return t;
    }
    // The second 16-bit group has only 64 possible values, so short prefixes repeat and nest. Bits
    // 16 to 31 stay zero.
    u128 v6() {
        u128 a = (u128{0x2001} << 112) | (u128{rng() % 64} << 96) | (u128{rng()} << 32) |
                 (rng() % 0x10000);
        return a;
    }
    std::string range4() {
        uint32_t a = v4();
        switch (rng() % 3) {
        case 0: {
            int len = 8 + static_cast<int>(rng() % 25);
            // Shifting a 32-bit value by 32 is undefined, so /32 gets its mask separately. For
            // /24, ~0u >> 24 is 0xFF and the mask 0xFFFFFF00.
            uint32_t m = len == 32 ? ~0u : ~(~0u >> len);
            return text4(a & m) + "/" + std::to_string(len);
        }
        case 1: {
            uint32_t b = a + static_cast<uint32_t>(rng() % 5000);
            if (b < a) b = ~0u;
            return text4(a) + "-" + text4(b);
        }
        default:
            return text4(a);
        }
    }
    std::string range6() {
        u128 a = v6();
        if (rng() % 2) {
            int len = 16 + static_cast<int>(rng() % 113);
            u128 m = len == 128 ? ~u128{0} : ~(~u128{0} >> len);
            return text6(a & m) + "/" + std::to_string(len);
        }
        // No wrap check is needed here: v6() puts 0x2001 in the top 16 bits, so adding at most
        // 99999 cannot overflow.
        return text6(a) + "-" + text6(a + rng() % 100000);
    }
    Addr probe() {
        Addr x{};
        x.ip_flag = static_cast<int>(rng() % 2);
        if (x.ip_flag) {
            u128 a = v6();
            // Clears 0 to 63 low bits, so many probes land on a block's first address, where a
            // boundary error in an index would show. A draw of 8 turns an address ending in 4d
            // into one ending in 00; a draw of 0 changes nothing.
            if (rng() % 2) a &= ~((u128{1} << (rng() % 64)) - 1); // near block starts
            for (int i = 15; i >= 0; i--, a >>= 8) x.b[i] = static_cast<uint8_t>(a);
        } else {
            uint32_t a = v4();
            if (rng() % 2) a &= ~((1u << (rng() % 16)) - 1);
            uint32_t n = htonl(a);
            memcpy(x.b, &n, 4);
        }
        return x;
    }
};

// The mstack block is released with free, and before the record, since the pointer to it is lost
// once the record is deleted.
struct DomainDeleter {
    void operator()(DOMAIN_CONFIG_T* p) const {
        free(p->mstack);
        delete p;
    }
};
struct BlackDeleter {
    void operator()(BLACK_CONFIG_T* p) const {
        free(p->mstack);
        delete p;
    }
};

// IPv6 segments: as the group rule, but where two saturated address counts
// tie at equal priority the narrower range wins.
struct V6Ref {
    // Holds the query (group_id, global_flag) and the best entry so far in one record, as the
    // group rule does.
    PROFILE_DATA_T acc;
    // Last address minus first of the range acc came from, one less than its address count, so
    // even the whole IPv6 space fits in 128 bits.
    u128 width;
};
u128 be128(const unsigned char* p) {
    u128 v = 0;
    for (int i = 0; i < 16; i++) v = v << 8 | p[i];
    return v;
}
int v6_ref_match(void** slot, void* arg) {
    auto* r = static_cast<V6Ref*>(arg);
    auto* head = static_cast<list_head_t*>(*slot);
    if (!head) return 1;
    // The callback gets only the address of the node's userData field; stepping back by that
    // field's offset reaches the node, whose bounds give the width.
    const aait_t* n = reinterpret_cast<const aait_t*>(reinterpret_cast<const char*>(slot) -
                                                      offsetof(aait_t, userData));
    const u128 width = be128(aait_last(n)) - be128(aait_first(n));
    for (list_head_t* pos = head->next; pos != head; pos = pos->next) {
        const PROFILE_DATA_T* e = list_entry(pos, PROFILE_DATA_T, list);
        const PROFILE_DATA_T& acc = r->acc;
        // An entry counts if its group is the one asked for. With bit 0 of global_flag set, a
        // query for a nonzero group also takes group 0 entries that carry flag 4: group 3 with
        // flag 1 sees both kinds, with flag 0 only group 3.
        bool qualifies =
            e->group_id == acc.group_id ||
            ((acc.global_flag & 1) && e->group_id == 0 && acc.group_id != 0 && (e->flag & 4));
        if (!qualifies) continue;
        // The lower priority number wins, then the smaller num_ip. A /48 and a /64 both hold
        // 0xFFFFFFFF there, so the width decides for the /64. The comparisons are strict, so on a
        // full tie the entry met first stays. While acc.permit is 0, any qualifying entry replaces
        // it.
        bool better = acc.permit == 0 || e->priority < acc.priority ||
                      (e->priority == acc.priority &&
                       (e->num_ip < acc.num_ip || (e->num_ip == 0xFFFFFFFFu &&
                                                   acc.num_ip == 0xFFFFFFFFu && width < r->width)));
        if (!better) continue;
        // Copied field by field because group_id and global_flag in acc are still the query, which
        // later entries are tested against.
        r->acc.id = e->id;
        r->acc.priority = e->priority;
        r->acc.num_ip = e->num_ip;
        r->acc.permit = e->permit;
        r->width = width;
    }
    return 1;
}

// The answers of a plain walk of the loaded trees.
int walk_seg(DOMAIN_CONFIG_T* p, const Addr& a, u32 group, int flag) {
    PROFILE_DATA_T acc{};
    // Starts from the weakest priority and the largest count, with permit 0 meaning nothing found
    // yet.
    acc.priority = 255;
    acc.num_ip = 0xFFFFFFFFu;
    acc.group_id = group;
    acc.global_flag = static_cast<uint8_t>(flag);
    if (a.ip_flag) {
        V6Ref r{acc, 0};
        aait_walk(p->ipv6_tree, a.b, 16, v6_ref_match, &r);
        // An id is returned only when the winning entry has permit 1; no match and a winner with
        // another permit value both give 0.
        return r.acc.permit == 1 ? static_cast<int>(r.acc.id) : 0;
    }
    aait_walk(p->ipv4_tree, a.b, 4, range_match_group, &acc);
    return acc.permit == 1 ? static_cast<int>(acc.id) : 0;
}
int walk_black(BLACK_CONFIG_T* p, const Addr& a, u32 group) {
    PROFILE_DATA_T acc{};
    acc.priority = 255;
    acc.num_ip = 0xFFFFFFFFu;
    acc.group_id = group;
    acc.global_flag = 2;
    aait_walk(a.ip_flag ? p->ipv6_tree : p->ipv4_tree, a.b, a.ip_flag ? 16 : 4, range_match_group,
              &acc);
    // Reduced to 1 or 0 so that the caller can place the source answer in bit 0 and the
    // destination answer in bit 1.
    return acc.permit == 1 ? 1 : 0;
}

// Each line holds a running number, an id from 500 to 799, a group from 0 to 7, flag 0 or 4, a
// priority from 0 to 3, one to three IPv4 ranges and up to two IPv6 ranges, with "-" for none.
// Thousands of lines share 300 ids, so an id does not identify a line.
std::string segment_file(Gen& g, int lines) {
    std::string out;
    for (int i = 0; i < lines; i++) {
        int group = static_cast<int>(g.rng() % 8);
        int flag = g.rng() % 4 == 0 ? 4 : 0;
        std::string l4, l6;
        for (int k = 0, n = 1 + static_cast<int>(g.rng() % 3); k < n; k++) {
            if (k) l4 += ",";
            l4 += g.range4();
        }
        for (int k = 0, n = static_cast<int>(g.rng() % 3); k < n; k++) {
            if (k) l6 += ",";
            l6 += g.range6();
        }
        std::string p4 = g.rng() % 5 ? "" : "!";
        out += std::to_string(i) + " " + std::to_string(500 + g.rng() % 300) + " " +
               std::to_string(group) + " " + std::to_string(flag) + " " +
               std::to_string(g.rng() % 4) + " " + p4 + l4 + " " + (l6.empty() ? "-" : l6) + "\n";
    }
    return out;
}

class LoaderIndexTest : public DbFixture {};

TEST_F(LoaderIndexTest, SegmentLookupsMatchTheTreeWalk) {
    // The record outlives the rounds, so the second init_domain is a reload and an index left from
    // the first file would give wrong answers.
    std::unique_ptr<DOMAIN_CONFIG_T, DomainDeleter> d(new DOMAIN_CONFIG_T());
    for (uint64_t round = 0; round < 2; round++) {
        Gen g(100 + round);
        write_file(IP_SEG_CFG_FILE, segment_file(g, 6000));
        write_file(PORT_SEG_CFG_FILE, "0 1 0 *:1-1024\n");
        init_domain(&db_, d.get(), 0);
        // Without this, a load that failed would leave both sides answering 0 and the comparison
        // would pass without testing anything.
        ASSERT_GT(d->num_domain, 5000u);
        for (int i = 0; i < 100000; i++) {
            Addr a = g.probe();
            // Groups 0 to 8 are asked for while the file uses 0 to 7, so group 8 covers the case
            // of a group with no entries of its own.
            u32 group = static_cast<u32>(g.rng() % 9);
            int flag = static_cast<int>(g.rng() % 2);
            ASSERT_EQ(get_seg_id(d.get(), a.ip_flag, a.b, group, flag),
                      walk_seg(d.get(), a, group, flag))
                << "round " << round << " probe " << i;
        }
    }
    // Ranges nested so deep that the index would grow with their square get
    // none; the lookups still give the walk's answers.
    std::string nested;
    for (int i = 0; i < 400; i++)
        nested += std::to_string(i) + " " + std::to_string(900 + i) + " 1 0 " +
                  std::to_string(i % 4) + " 10.0.0.0-10." + std::to_string(i / 256) + "." +
                  std::to_string(i % 256) + ".255 -\n";
    write_file(IP_SEG_CFG_FILE, nested);
    init_domain(&db_, d.get(), 0);
    ASSERT_EQ(d->num_domain, 400u);
    for (uint32_t a = 0x0A000000u; a < 0x0A020000u; a += 97) {
        Addr x{};
        uint32_t n = htonl(a);
        memcpy(x.b, &n, 4);
        ASSERT_EQ(get_seg_id(d.get(), 0, x.b, 1, 0), walk_seg(d.get(), x, 1, 0));
    }
    Gen small(7);
    write_file(IP_SEG_CFG_FILE, segment_file(small, 500));
    init_domain(&db_, d.get(), 0);

    // A range added to the loaded tree by hand is seen at once.
    RANGE_V4_T r[1];
    int n = 0;
    char text[] = "203.0.113.0/24";
    get_range_v4(text, r, &n, 4, 1);
    ASSERT_EQ(n, 1);
    PROFILE_DATA_T t{};
    // Id 4242 is outside the 500 to 799 the file can hold, so it can only come from this entry.
    // Its priority stays 0, the strongest.
    t.permit = 1;
    t.id = 4242;
    t.group_id = 3;
    t.num_ip = 256;
    // This changes the tree without going through init_domain, so an index still answering from
    // load time would miss the range.
    insert_range_tree(&d->ipv4_tree, d->mstack, 0, n, r, &t);
    auto a = v4("203.0.113.7");
    EXPECT_EQ(get_seg_id(d.get(), 0, a.data(), 3, 0), 4242);
}

TEST_F(LoaderIndexTest, BlacklistLookupsMatchTheTreeWalk) {
    std::unique_ptr<BLACK_CONFIG_T, BlackDeleter> b(new BLACK_CONFIG_T());
    for (uint64_t round = 0; round < 2; round++) {
        Gen g(200 + round);
        std::string file;
        for (int i = 0; i < 8000; i++)
            file +=
                std::to_string(g.rng() % 6) + " " + (g.rng() % 3 ? g.range4() : g.range6()) + "\n";
        write_file(IP_BLACKLIST_CFG_FILE, file);
        init_blacklist(&db_, b.get(), 0);
        for (int i = 0; i < 100000; i++) {
            Addr s = g.probe(), t = g.probe();
            // The lookup takes one family for both addresses, so the destination's bytes are read
            // as the source's family. An IPv6 probe read as IPv4 becomes 32.1.0.x, from its
            // leading 2001:00xx.
            t.ip_flag = s.ip_flag;
            u32 group = static_cast<u32>(g.rng() % 7);
            int want = walk_black(b.get(), s, group) | (walk_black(b.get(), t, group) << 1);
            ASSERT_EQ(match_blacklist(b.get(), static_cast<int>(group), s.ip_flag, s.b, t.b), want)
                << "round " << round << " probe " << i;
        }
    }
}

TEST_F(LoaderIndexTest, ReputationLookupsMatchTheTreeWalk) {
    // Three loads over the two records rep_cp can select mean that at least one is loaded again
    // over older contents.
    for (uint64_t round = 0; round < 3; round++) {
        Gen g(300 + round);
        std::string file;
        for (int i = 0; i < 20000; i++)
            file += (g.rng() % 3 ? g.range4() : g.range6()) + ",Cat" +
                    std::to_string(g.rng() % 40) + "," + std::to_string(g.rng() % 12) + ",Feed" +
                    std::to_string(g.rng() % 9) + "\n";
        write_file(REPUTATION_IP_CFG_FILE, file);
        // With no host names on file and null names in the lookup, only the addresses can produce
        // an answer.
        write_file(REPUTATION_FQDN_CFG_FILE, "");
        init_reputation(&db_, 0);
        // Picked after each load, because a load can change which record is current.
        const REPUTATION_CONFIG_T& c = reputation_cfg[rep_cp & 1];
        for (int i = 0; i < 100000; i++) {
            Addr s = g.probe(), t = g.probe();
            t.ip_flag = s.ip_flag;
            // The reference: the first address whose walk keeps an entry.
            int want_flag = 0;
            PROFILE_DATA_T acc{};
            // The source address takes precedence: the destination is walked only if the source
            // kept nothing, whatever its score. acc is cleared for each address so that nothing
            // carries over.
            for (const Addr* x : {&s, &t}) {
                acc = PROFILE_DATA_T{};
                aait_walk(x->ip_flag ? c.ipv6_tree : c.ipv4_tree, x->b, x->ip_flag ? 16 : 4,
                          range_match_reputation, &acc);
                if (acc.permit == 1) {
                    want_flag = x == &s ? REPUTATION_SRC_IP : REPUTATION_DST_IP;
                    break;
                }
            }
            OPTION_DATA_T o;
            int flag = get_reputation(&o, s.ip_flag, s.b, t.b, nullptr, nullptr);
            ASSERT_EQ(flag, want_flag) << "round " << round << " probe " << i;
            // o is not initialised here, so its fields are compared only after a hit.
            if (!flag) continue;
            ASSERT_EQ(o.score, acc.priority);
            ASSERT_STREQ(o.reputation_category, c.reputation_category[acc.idx]);
            ASSERT_STREQ(o.reputation_source, c.reputation_source[acc.id]);
        }
    }
}

// Lookups on one record run on other threads while other records of both
// kinds are reloaded again and again: their indexes come and go in the shared
// registry without disturbing the record being read.
TEST_F(LoaderIndexTest, ConcurrentLookupsWhileOtherRecordsReload) {
    Gen g(400);
    write_file(IP_SEG_CFG_FILE, segment_file(g, 3000));
    write_file(PORT_SEG_CFG_FILE, "0 1 0 *:1-1024\n");
    std::unique_ptr<DOMAIN_CONFIG_T, DomainDeleter> read(new DOMAIN_CONFIG_T()),
        other(new DOMAIN_CONFIG_T());
    init_domain(&db_, read.get(), 0);
    std::vector<std::pair<Addr, int>> probes;
    for (int i = 0; i < 20000; i++) {
        Addr a = g.probe();
        // The expected answers are worked out before any thread starts; the readers then only
        // compare.
        probes.push_back({a, walk_seg(read.get(), a, 1, 1)});
    }
    std::string black;
    for (int i = 0; i < 2000; i++) black += std::to_string(g.rng() % 6) + " " + g.range4() + "\n";
    write_file(IP_BLACKLIST_CFG_FILE, black);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, done{0};
    std::vector<std::thread> readers;
    // Mismatches are counted and checked after the join. Avoid ASSERT between here and the join:
    // its early return would destroy joinable threads, which ends the program.
    for (int k = 0; k < 4; k++)
        readers.emplace_back([&, k] {
            for (size_t i = static_cast<size_t>(k); !stop.load(std::memory_order_relaxed);
                 i = (i + 7) % probes.size()) {
                const auto& [a, want] = probes[i];
                if (get_seg_id(read.get(), a.ip_flag, const_cast<uint8_t*>(a.b), 1, 1) != want)
                    bad.fetch_add(1);
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::thread blacklists([&] {
        for (int i = 0; i < 20; i++) {
            std::unique_ptr<BLACK_CONFIG_T, BlackDeleter> b(new BLACK_CONFIG_T());
            init_blacklist(&db_, b.get(), 0);
            // The second load replaces what the first set up, and the deleter then drops the
            // record, so each turn covers creation, replacement and removal.
            init_blacklist(&db_, b.get(), 0);
        }
    });
    for (int i = 0; i < 20; i++) init_domain(&db_, other.get(), 0);
    blacklists.join();
    // Set only after both reload loops have ended, so the readers run for their whole length.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Zero mismatches would mean little if the readers had hardly run.
    EXPECT_GT(done.load(), 1000);
}

// A program keeps two segment records and switches its readers from one to
// the other after each reload, rebuilding the one no reader is on (the
// readers' sections tell it when). The two data sets alternate; every lookup
// answers with the id of the old set or of the new one for its address,
// never with another, and both sets are seen.
TEST_F(LoaderIndexTest, ConcurrentLookupsDuringReloadsAnswerTheOldSetOrTheNew) {
    constexpr int kLines = 1500;
    // The ids tell the sets apart: 10000 to 11499 belong to set 0, 50000 to 51499 and 99999 to set
    // 1.
    auto set_file = [](int set) {
        std::string f;
        for (int i = 0; i < kLines; i++) {
            const std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            // Set 0: a /24 per line; set 1: the lower /25, other ids, and a
            // wide segment of lower priority under every line.
            std::string v4 = set == 0 ? net + ".0/24" : net + ".0/25";
            f += std::to_string(i) + " " + std::to_string((set ? 50000 : 10000) + i) + " 1 0 " +
                 (set ? "3 " : "5 ") + v4 + " " +
                 (set ? "2001:db8:" + std::to_string(i) + "::/48" : "-") + "\n";
        }
        if (set == 1) f += std::to_string(kLines) + " 99999 1 0 9 10.0.0.0/8 -\n";
        return f;
    };
    struct Probe {
        Addr a;
        int want[2];
    };
    std::vector<Probe> probes;
    for (int i = 0; i < kLines; i++)
        for (int host : {5, 200}) {
            Probe p{};
            p.a.ip_flag = 0;
            const uint32_t ip = htonl(0x0A000000u + static_cast<uint32_t>(i) * 256 + host);
            memcpy(p.a.b, &ip, 4);
            p.want[0] = 10000 + i;
            p.want[1] = host < 128 ? 50000 + i : 99999;
            probes.push_back(p);
        }
    std::unique_ptr<DOMAIN_CONFIG_T, DomainDeleter> rec[2] = {
        std::unique_ptr<DOMAIN_CONFIG_T, DomainDeleter>(new DOMAIN_CONFIG_T()),
        std::unique_ptr<DOMAIN_CONFIG_T, DomainDeleter>(new DOMAIN_CONFIG_T())};
    write_file(IP_SEG_CFG_FILE, set_file(0));
    init_domain(&db_, rec[0].get(), 0);
    std::atomic<DOMAIN_CONFIG_T*> current{rec[0].get()};
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, seen[2] = {0, 0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 4; k++)
        readers.emplace_back([&, k] {
            for (size_t i = static_cast<size_t>(k); !stop.load(std::memory_order_relaxed);
                 i = (i + 13) % probes.size()) {
                const Probe& p = probes[i];
                // Must be opened before current is read and last until the lookup is done. With
                // the pointer read first, wait_for_readers could return while this thread still
                // held the record about to be rebuilt.
                vk::readers::Section section;
                // Pairs with the release store after a reload, so a reader that sees the new
                // pointer also sees the finished record.
                DOMAIN_CONFIG_T* r = current.load(std::memory_order_acquire);
                int id = get_seg_id(r, 0, const_cast<uint8_t*>(p.a.b), 1, 1);
                if (id == p.want[0])
                    seen[0].fetch_add(1, std::memory_order_relaxed);
                else if (id == p.want[1])
                    seen[1].fetch_add(1, std::memory_order_relaxed);
                else
                    bad.fetch_add(1);
            }
        });
    int cur = 0;
    for (int round = 1; round <= 16; round++) {
        write_file(IP_SEG_CFG_FILE, set_file(round % 2));
        // Round 1 loads set 1 into the second record, round 2 loads set 0 into the first, and so
        // on, so each record gets the same set at every reload.
        const int next = 1 - cur;
        // Readers that start now take the current record; only those that picked up the other one
        // before the last switch have to finish.
        vk::readers::wait_for_readers(); // no reader is left on the record rebuilt
        init_domain(&db_, rec[next].get(), 0);
        current.store(rec[next].get(), std::memory_order_release);
        cur = next;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Both counts must be above zero, or the switch was never observed and the test proved nothing
    // about it.
    EXPECT_GT(seen[0].load(), 0);
    EXPECT_GT(seen[1].load(), 0);
}

} // namespace
