// Flat IPv6 longest-prefix index: answers against a plain per-length
// reference and against the prefix tree it is built from.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patricia_tree_ipv6.h"
#include "vk_lpm6.hpp"

namespace {

using u128 = unsigned __int128;
using vk::lpm6::Index;

// Length 0 is handled apart because shifting a 128-bit value by 128 is undefined.
u128 mask(int len) {
    return len == 0 ? 0 : ~u128{0} << (128 - len);
}

// Gives the address in network order, filling from the last byte while the value shifts down:
// 2001:db8:: yields b[0] = 0x20 and b[1] = 0x01.
std::array<uint8_t, 16> bytes(u128 v) {
    std::array<uint8_t, 16> b;
    for (int i = 15; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
}

// The inverse of bytes(): the first byte ends up highest. It uses EXPECT because a fatal assertion
// cannot stand in a function that returns a value.
u128 parse(const char* text) {
    uint8_t b[16];
    EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
    u128 v = 0;
    for (uint8_t c : b) v = (v << 8) | c;
    return v;
}

struct Hash128 {
    size_t operator()(u128 v) const {
        // The high half is multiplied before the halves are mixed; with a bare XOR, every address
        // whose two halves are equal would hash to the same value.
        return std::hash<uint64_t>()(static_cast<uint64_t>(v >> 64) * 0x9e3779b97f4a7c15ull ^
                                     static_cast<uint64_t>(v));
    }
};

// Longest match by looking the address up at every length.
struct Reference {
    std::vector<std::unordered_map<u128, uint32_t, Hash128>> by_len;
    // One map for each length from 0 to 128, so that by_len[128] exists for hosts.
    Reference() : by_len(129) {}
    void add(u128 net, int len, uint32_t v) { by_len[len][net & mask(len)] = v; }
    bool find(u128 a, uint32_t* v) const {
        // Longest first, so the first hit wins. Length 0 is left out, as the index skips it too.
        for (int len = 128; len >= 1; len--) {
            auto it = by_len[len].find(a & mask(len));
            if (it != by_len[len].end()) {
                *v = it->second;
                return true;
            }
        }
        return false;
    }
};

// Collects the prefixes as the array form of build takes them and, alongside, in the reference.
struct Table {
    std::vector<Index::Prefix> prefixes;
    Reference ref;
    void add(u128 net, int len, uint32_t v) {
        Index::Prefix p{};
        // The address goes into the array with its host bits, while the reference masks them. So
        // 2001:db9:: with length 29 must be indexed as 2001:db8::/29.
        auto b = bytes(net);
        memcpy(p.addr, b.data(), 16);
        p.len = len;
        p.value = v;
        prefixes.push_back(p);
        ref.add(net, len, v);
    }
};

void expect_same(const Index& x, const Reference& ref, u128 a) {
    auto b = bytes(a);
    uint32_t want = 0;
    bool has = ref.find(a, &want);
    const uint8_t* got = x.find(b.data());
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b.data(), t, sizeof t);
    // Presence is compared apart from the value because 0 is a valid value and must not pass for a
    // miss.
    ASSERT_EQ(got != nullptr, has) << t;
    if (has) {
        uint32_t v;
        memcpy(&v, got, 4);
        ASSERT_EQ(v, want) << t;
    }
}

int copy4(void* dst, void* src) {
    memcpy(dst, src, 4);
    return 0;
}

TEST(Lpm6, SmallTablesAtTheirEdges) {
    struct Case {
        const char* net;
        int len;
    };
    // Nested blocks sharing starts and ends, hosts, the first and last
    // addresses of the space, blocks across and inside one /24, prefixes
    // past /88 (a wide block) and a /1 painting half the direct table.
    const Case cases[] = {
        {"2001:db8::", 32},
        {"2001:db8::", 48},
        {"2001:db8:0:ffff::", 64},
        {"2001:db8:ffff::", 48},
        {"2001:db8::1", 128},
        {"2001:db8::2", 127},
        {"2001:db8::", 96},
        {"2001:db8::100:0", 104},
        {"2001:db9::", 29},
        {"2001:d00::", 24},
        {"2001:d00::", 23},
        {"::", 1},
        {"::1", 128},
        {"ffff:ffff::", 32},
        {"ffff:ffff:ffff::", 48},
        {"fe80::", 10},
        {"2400::", 12},
        {"2400:ff00::", 24},
        {"2400:ffff:ffff::", 48},
        {"2401::", 16},
    };
    Table t;
    // Each case gets its own value, 100 to 119, so an answer from the wrong enclosing prefix shows
    // up; the repeated prefix below uses 7, outside that range.
    uint32_t v = 100;
    for (const Case& c : cases) t.add(parse(c.net), c.len, v++);
    // The same prefix again keeps the last value.
    t.add(parse("2001:db8::"), 32, 7);
    std::unique_ptr<Index> x(Index::build(t.prefixes.data(), t.prefixes.size()));
    ASSERT_TRUE(x);
    for (const Case& c : cases) {
        // Neighbours of n and e may wrap: for ::/1, n - 1 is the all-ones address. Flipping bit 70
        // of e stays inside a block of /57 or shorter and leaves a longer one.
        u128 n = parse(c.net), e = n | ~mask(c.len);
        for (u128 a :
             {n, n + 1, n - 1, e, e - 1, e + 1, n | (e >> 1 & ~mask(c.len)), e ^ (u128{1} << 70)})
            expect_same(*x, t.ref, a);
    }
    expect_same(*x, t.ref, 0);
    expect_same(*x, t.ref, ~u128{0});
    // The two sides of the end of ::/1: this address is the first one outside it, and the next one
    // checked is its last, answered by 111.
    expect_same(*x, t.ref, parse("8000::"));
    expect_same(*x, t.ref, parse("7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));

    // Nothing stored: every lookup misses.
    std::unique_ptr<Index> empty(Index::build(nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->find(bytes(parse("2001:db8::1")).data()), nullptr);
    // Lengths the tree refuses are skipped.
    Index::Prefix odd[2] = {};
    // Lengths 0 and 129 lie just outside the accepted 1 to 128. The addresses stay zero, so the
    // lookup of :: below would hit if the /0 had been stored.
    odd[0].len = 0;
    odd[1].len = 129;
    std::unique_ptr<Index> none(Index::build(odd, 2));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->find(bytes(0).data()), nullptr);
}

// A host at the last address of an enclosing prefix: both end together, so
// the address after them belongs to neither.
TEST(Lpm6, HostAtTheLastAddressOfItsPrefix) {
    Index::Prefix p[2] = {};
    memcpy(p[0].addr, bytes(parse("2001:db8::")).data(), 16);
    p[0].len = 64;
    p[0].value = 1;
    memcpy(p[1].addr, bytes(parse("2001:db8::ffff:ffff:ffff:ffff")).data(), 16);
    p[1].len = 128;
    p[1].value = 2;
    // Both input orders are built, since the answers must not depend on which of the two prefixes
    // comes first in the array.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        if (reversed) std::swap(p[0], p[1]);
        std::unique_ptr<Index> x(Index::build(p, 2));
        ASSERT_TRUE(x);
        // An expected 0 stands for a miss, which works because the stored values are 1 and 2.
        // 2001:db8:0:1:: is the address right after the shared end.
        const std::pair<const char*, int> want[] = {
            {"2001:db8::ffff:ffff:ffff:ffff", 2},
            {"2001:db8::ffff:ffff:ffff:fffe", 1},
            {"2001:db8::1", 1},
            {"2001:db8::", 1},
            {"2001:db8:0:1::", 0},
            {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        };
        for (const auto& [text, value] : want) {
            SCOPED_TRACE(text);
            const uint8_t* got = x->find(bytes(parse(text)).data());
            ASSERT_EQ(got != nullptr, value != 0);
            if (got) {
                uint32_t v;
                memcpy(&v, got, 4);
                EXPECT_EQ(v, static_cast<uint32_t>(value));
            }
        }
    }
}

TEST(Lpm6, TreesWithoutFourByteValuesGetNoIndex) {
    EXPECT_EQ(Index::build(static_cast<PATRICIA_TREE_IPV6>(nullptr)), nullptr);
    // Values of 8 bytes here, where the index hands out 4-byte ones, so build must return null.
    PATRICIA_TREE_IPV6 t = CreatePatriciaTree_IPV6(8, nullptr, nullptr);
    EXPECT_EQ(Index::build(t), nullptr);
    DeletePatriciaTreeIPV6(&t, nullptr);
}

// A routing-table-shaped table with random lengths mixed in, checked at
// every prefix's edges, inside every prefix and at random addresses,
// against the reference and against the tree the index is built from.
TEST(Lpm6, LargeRandomTableMatchesTheReferenceAndTheTree) {
    std::mt19937_64 rng(0x1e6);
    auto rnd = [&] { return (static_cast<u128>(rng()) << 64) | rng(); };
    Table t;
    PATRICIA_TREE_IPV6 tree = CreatePatriciaTree_IPV6(4, copy4, nullptr);
    std::vector<std::pair<u128, int>> nets;
    const u128 blocks[] = {u128{0x2001} << 112, u128{0x2400} << 112, u128{0x2a00} << 112,
                           u128{0x2c0f} << 112};
    std::vector<u128> allocations;
    for (int i = 0; i < 200000; i++) {
        int r = static_cast<int>(rng() % 100);
        // Of 100 draws about 45 give a /48, 15 a /32, 5 a /29, 25 a /33 to /47 and 10 a length
        // from 1 to 128.
        int len = r < 45   ? 48
                  : r < 60 ? 32
                  : r < 65 ? 29
                  : r < 90 ? 33 + static_cast<int>(rng() % 15)
                           : 1 + static_cast<int>(rng() % 128);
        u128 a;
        // Three in four of the longer prefixes take the top 32 bits of an earlier allocation and
        // so nest in it; the rest keep only the top 16 bits of one of the four blocks.
        if (len > 32 && !allocations.empty() && rng() % 4 != 0)
            a = allocations[rng() % allocations.size()] |
                (rnd() >> 32); // a more specific of an allocation
        else
            a = blocks[rng() % 4] | (rnd() >> 16);
        // Short prefixes are drawn from the whole space; kept in the four blocks, a length of 16
        // or less could give no more than four different nets.
        if (len <= 20) a = rnd();
        u128 net = a & mask(len);
        if (net == ~u128{0}) continue; // the tree refuses the all-ones key
        if (len == 32 || len == 29) allocations.push_back(net);
        // Values repeat across prefixes and include 0.
        uint32_t v = static_cast<uint32_t>(rng() % 5000);
        t.add(net, len, v);
        nets.push_back({net, len});
        auto k = bytes(net);
        ASSERT_EQ(InsertPatriciaTreeNodeIPV6(tree, reinterpret_cast<char*>(k.data()),
                                             static_cast<short>(len), &v),
                  0);
    }
    std::unique_ptr<Index> x(Index::build(tree));
    ASSERT_TRUE(x);
    std::unique_ptr<Index> y(Index::build(t.prefixes.data(), t.prefixes.size()));
    ASSERT_TRUE(y);
    // Built from the tree or from the array, the same prefixes must split the address space into
    // the same number of intervals.
    EXPECT_EQ(x->intervals(), y->intervals());
    // A fatal assertion in here ends only this lambda, so the loops below test for failure
    // themselves.
    auto check = [&](u128 a) {
        expect_same(*x, t.ref, a);
        auto b = bytes(a);
        const void* m = MatchPatriciaTreeNodeIPV6(tree, reinterpret_cast<char*>(b.data()));
        const uint8_t* f = x->find(b.data());
        ASSERT_EQ(m != nullptr, f != nullptr);
        if (m) { ASSERT_EQ(memcmp(m, f, 4), 0); }
    };
    for (auto [net, len] : nets) {
        u128 end = net | ~mask(len);
        for (u128 a : {net, net - 1, end, end + 1, net | (rnd() & ~mask(len))}) check(a);
        // Leaves the loop rather than the test, so that the tree is still deleted at the end.
        if (::testing::Test::HasFatalFailure()) break;
    }
    // The shift of 0 to 3 bits crowds the addresses towards the low end, where the four blocks
    // lie: after a shift of 2 they are all below 4000::.
    for (int i = 0; i < 200000 && !::testing::Test::HasFatalFailure(); i++)
        check(rnd() >> (rng() % 4));
    DeletePatriciaTreeIPV6(&tree, nullptr);
}

} // namespace
