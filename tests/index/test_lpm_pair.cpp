// Combined index of two longest-prefix tables: both answers of an address,
// against the two separate indexes it is built from, at every prefix edge and
// at random addresses; and the indexes it refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "patricia_tree_ipv4.h"
#include "vk_lpm4.hpp"
#include "vk_lpm6.hpp"
#include "vk_lpm_pair.hpp"

namespace {

using vk::lpm_pair::V4;
using vk::lpm_pair::V6;

int copy4(void* dst, void* src) {
    memcpy(dst, src, 4);
    return 0;
}

struct Tree4 {
    PATRICIA_TREE_IPV4 tree = CreatePatriciaTree_IPV4(4, copy4, nullptr);
    std::vector<uint32_t> edges; // first and last address of each prefix
    ~Tree4() { DeletePatriciaTreeIPV4(&tree, nullptr); }
    void add(uint32_t net, int len, uint32_t v) {
        const uint32_t m = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
        net &= m;
        uint32_t k = htonl(net);
        ASSERT_EQ(InsertPatriciaTreeNodeIPV4(tree, reinterpret_cast<char*>(&k),
                                             static_cast<short>(len), &v),
                  0);
        edges.push_back(net);
        edges.push_back(net | ~m);
    }
};

// Prefixes of all lengths, nested and clustered (so that both tables have
// groups, some under the same /24s and some not); values as country codes
// (two letters) or AS numbers below 2^31.
void fill4(Tree4& t, std::mt19937_64& rng, bool codes, int n) {
    for (int i = 0; i < n; i++) {
        const int len = 1 + static_cast<int>(rng() % 32);
        uint32_t net = static_cast<uint32_t>(rng());
        if (i % 3 == 0) net = (net & 0x00ffffffu) | 0x0a000000u; // crowd 10/8
        const uint32_t v = codes ? static_cast<uint32_t>('A' + rng() % 26) |
                                       static_cast<uint32_t>('A' + rng() % 26) << 8
                                 : 1 + static_cast<uint32_t>(rng() % 0x7ffffffe);
        t.add(net, len, v);
    }
}

void expect_same4(const V4& p, const vk::lpm4::Index& a, const vk::lpm4::Index& b, uint32_t addr) {
    const uint32_t k = htonl(addr);
    const auto* ip = reinterpret_cast<const uint8_t*>(&k);
    // The staged lookup, as the batch makes it.
    const uint32_t key = vk::lpm4::Index::key(ip);
    const uint32_t* s = p.slot(key);
    if (const uint32_t* g = p.group_slot(*s, key)) s = g;
    ASSERT_EQ(s, p.find(ip));
    const vk::lpm4::Index* src[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        uint32_t want = 0;
        const bool has = src[i]->find_value(ip, &want);
        const uint8_t* got = V4::value_at(s, i);
        ASSERT_EQ(got != nullptr, has) << std::hex << addr << " index " << i;
        if (has) { ASSERT_EQ(memcmp(got, &want, 4), 0) << std::hex << addr << " index " << i; }
    }
}

TEST(LpmPair, V4AnswersAsBothIndexesEverywhere) {
    std::mt19937_64 rng(7);
    Tree4 ta, tb;
    fill4(ta, rng, true, 3000);
    fill4(tb, rng, false, 3000);
    std::unique_ptr<vk::lpm4::Index> a(vk::lpm4::Index::build(ta.tree));
    std::unique_ptr<vk::lpm4::Index> b(vk::lpm4::Index::build(tb.tree));
    ASSERT_TRUE(a && b);
    std::unique_ptr<V4> p(V4::build(a.get(), b.get()));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->built_from(a.get(), b.get()));
    EXPECT_FALSE(p->built_from(b.get(), a.get()));
    EXPECT_GT(p->bytes(), 0u);
    for (const Tree4* t : {&ta, &tb})
        for (uint32_t e : t->edges)
            for (uint32_t d : {0u, 1u, ~0u}) expect_same4(*p, *a, *b, e + d);
    for (int i = 0; i < 200000; i++) expect_same4(*p, *a, *b, static_cast<uint32_t>(rng()));
    for (uint32_t e : {0u, ~0u}) expect_same4(*p, *a, *b, e);
}

TEST(LpmPair, V4RefusesIndexesThatKeepTheirValuesApart) {
    std::mt19937_64 rng(8);
    Tree4 ta, tb;
    fill4(ta, rng, true, 50);
    fill4(tb, rng, false, 50);
    tb.add(0x0b000000u, 8, 0x80000001u); // top bit set: values kept in an array
    std::unique_ptr<vk::lpm4::Index> a(vk::lpm4::Index::build(ta.tree));
    std::unique_ptr<vk::lpm4::Index> b(vk::lpm4::Index::build(tb.tree));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(V4::build(a.get(), b.get()), nullptr);
    EXPECT_EQ(V4::build(b.get(), a.get()), nullptr);
    EXPECT_EQ(V4::build(a.get(), nullptr), nullptr);
    EXPECT_EQ(V4::build(nullptr, a.get()), nullptr);
    std::unique_ptr<V4> same(V4::build(a.get(), a.get()));
    ASSERT_TRUE(same);
    for (int i = 0; i < 20000; i++) expect_same4(*same, *a, *a, static_cast<uint32_t>(rng()));
}

// Short of memory, a build gives no index, and nothing else: in a child
// whose address space is capped at what it holds plus 32 MiB (the direct
// table of either needs more), both builds give null.
TEST(LpmPair, NoMemoryNoIndex) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a capped address space and a sanitizer's allocator do not mix";
#else
    std::mt19937_64 rng(10);
    Tree4 ta, tb;
    fill4(ta, rng, true, 200);
    fill4(tb, rng, false, 200);
    std::unique_ptr<vk::lpm4::Index> a(vk::lpm4::Index::build(ta.tree));
    std::unique_ptr<vk::lpm4::Index> b(vk::lpm4::Index::build(tb.tree));
    vk::lpm6::Index::Prefix p6[2] = {{{0x20, 0x01}, 16, 1}, {{0x20, 0x01, 0x0d, 0xb8}, 32, 2}};
    std::unique_ptr<vk::lpm6::Index> c(vk::lpm6::Index::build(p6, 2));
    ASSERT_TRUE(a && b && c);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ifstream in("/proc/self/status");
        std::string line;
        unsigned long kb = 0;
        while (std::getline(in, line))
            if (line.rfind("VmSize:", 0) == 0) kb = strtoul(line.c_str() + 7, nullptr, 10);
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = (kb + 32 * 1024) * 1024;
        if (kb == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
        int bad = 0;
        if (V4::build(a.get(), b.get()) != nullptr) bad |= 4;
        if (V6::build(c.get(), c.get()) != nullptr) bad |= 8;
        _exit(bad);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // With the memory, the same builds give their indexes.
    std::unique_ptr<V4> x(V4::build(a.get(), b.get()));
    std::unique_ptr<V6> y(V6::build(c.get(), c.get()));
    EXPECT_TRUE(x && y);
#endif
}

using u128 = unsigned __int128;

u128 load(const uint8_t* p) {
    u128 k = 0;
    for (int i = 0; i < 16; i++) k = (k << 8) | p[i];
    return k;
}
void store(u128 k, uint8_t* p) {
    for (int i = 15; i >= 0; i--, k >>= 8) p[i] = static_cast<uint8_t>(k);
}

// Prefixes of all lengths in a few clusters (most under 2000::/3, some
// sharing their /24s), values as in fill4; also 0 as a value, which is an
// answer (four zero bytes), not none.
std::vector<vk::lpm6::Index::Prefix> prefixes6(std::mt19937_64& rng, bool codes, int n) {
    std::vector<vk::lpm6::Index::Prefix> v;
    for (int i = 0; i < n; i++) {
        vk::lpm6::Index::Prefix p{};
        u128 k = u128{rng()} << 64 | rng();
        if (i % 4 != 0) k = (k >> 3) | u128{1} << 125;                        // 2000::/3
        if (i % 5 == 0) k = (k & (~u128{0} >> 40)) | (u128{0x20010d} << 104); // one /24
        store(k, p.addr);
        p.len = 1 + static_cast<int>(rng() % 128);
        p.value = i == 7  ? 0
                  : codes ? static_cast<uint32_t>('A' + rng() % 26) |
                                static_cast<uint32_t>('A' + rng() % 26) << 8
                          : static_cast<uint32_t>(rng());
        v.push_back(p);
    }
    return v;
}

void expect_same6(const V6& p, const vk::lpm6::Index& a, const vk::lpm6::Index& b, u128 k) {
    uint8_t ip[16];
    store(k, ip);
    uint64_t hi, lo;
    memcpy(&hi, ip, 8);
    memcpy(&lo, ip + 8, 8);
    const uint32_t e = p.table().find(__builtin_bswap64(hi), __builtin_bswap64(lo));
    ASSERT_EQ(e, p.find(ip));
    const vk::lpm6::Index* src[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        const uint8_t* want = src[i]->find(ip);
        const uint8_t* got = p.value_of(e, i);
        ASSERT_EQ(got != nullptr, want != nullptr)
            << std::hex << static_cast<uint64_t>(k >> 64) << " index " << i;
        if (want) { ASSERT_EQ(memcmp(got, want, 4), 0) << " index " << i; }
    }
}

TEST(LpmPair, V6AnswersAsBothIndexesEverywhere) {
    std::mt19937_64 rng(9);
    const auto pa = prefixes6(rng, true, 4000);
    const auto pb = prefixes6(rng, false, 4000);
    std::unique_ptr<vk::lpm6::Index> a(vk::lpm6::Index::build(pa.data(), pa.size()));
    std::unique_ptr<vk::lpm6::Index> b(vk::lpm6::Index::build(pb.data(), pb.size()));
    ASSERT_TRUE(a && b);
    std::unique_ptr<V6> p(V6::build(a.get(), b.get()));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->built_from(a.get(), b.get()));
    EXPECT_FALSE(p->built_from(a.get(), a.get()));
    // The merged partition has the starts of both, no more.
    EXPECT_LE(p->intervals(), a->intervals() + b->intervals());
    EXPECT_GE(p->intervals(), std::max(a->intervals(), b->intervals()));
    for (const auto* v : {&pa, &pb})
        for (const auto& x : *v) {
            const u128 host = x.len >= 128 ? 0 : ~u128{0} >> x.len;
            const u128 net = load(x.addr) & ~host;
            for (u128 k : {net, net - 1, net | host, (net | host) + 1}) expect_same6(*p, *a, *b, k);
        }
    for (int i = 0; i < 200000; i++) {
        u128 k = u128{rng()} << 64 | rng();
        if (i % 2) k = (k >> 3) | u128{1} << 125;
        expect_same6(*p, *a, *b, k);
    }
    EXPECT_EQ(V6::build(a.get(), nullptr), nullptr);
    EXPECT_EQ(V6::build(nullptr, b.get()), nullptr);
}

} // namespace
