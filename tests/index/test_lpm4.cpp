// Flat IPv4 longest-prefix index: answers, as a pointer and as a value,
// against a plain per-length reference and against the prefix tree it is
// built from.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "patricia_tree_ipv4.h"
#include "vk_lpm4.hpp"

namespace {

using vk::lpm4::Index;

// Works in host byte order. Length 0 is handled apart because shifting a 32-bit value by 32 is
// undefined; a /24 gives ~0 << 8 = 0xFFFFFF00.
uint32_t mask(int len) {
    return len == 0 ? 0 : ~uint32_t{0} << (32 - len);
}

int copy4(void* dst, void* src) {
    memcpy(dst, src, 4);
    return 0;
}

// Keeps the same prefixes twice, in the tree and in one hash map per length, so that an index
// built from the tree can be compared with both.
struct Table {
    PATRICIA_TREE_IPV4 tree = CreatePatriciaTree_IPV4(4, copy4, nullptr);
    std::vector<std::unordered_map<uint32_t, uint32_t>> by_len =
        std::vector<std::unordered_map<uint32_t, uint32_t>>(33);
    ~Table() { DeletePatriciaTreeIPV4(&tree, nullptr); }
    void add(uint32_t net, int len, uint32_t v) {
        // Host bits are cleared before either insert so that both sides get the same key:
        // 0x0A0102FF with length 24 is stored as 0x0A010200.
        net &= mask(len);
        uint32_t k = htonl(net);
        ASSERT_EQ(InsertPatriciaTreeNodeIPV4(tree, reinterpret_cast<char*>(&k),
                                             static_cast<short>(len), &v),
                  0);
        // Assignment keeps the last value of a repeated prefix, so the comparison expects the same
        // of the tree.
        by_len[len][net] = v;
    }
    bool ref(uint32_t a, uint32_t* v) const {
        // Longest length first, so the first hit is the longest match; length 0 is not looked up,
        // and the tests add none.
        for (int len = 32; len >= 1; len--) {
            auto it = by_len[len].find(a & mask(len));
            if (it != by_len[len].end()) {
                *v = it->second;
                return true;
            }
        }
        return false;
    }
    void check(const Index& x, uint32_t a) const {
        uint32_t k = htonl(a), want = 0;
        bool has = ref(a, &want);
        // The staged lookup, as the batch makes it: slot, group slot, value.
        const uint32_t key = Index::key(reinterpret_cast<const uint8_t*>(&k));
        const uint32_t* s = x.slot(key);
        // A null group slot means the first slot is already final; otherwise the group's slot must
        // replace it before value_at reads it.
        if (const uint32_t* g = x.group_slot(*s, key)) s = g;
        const uint8_t* got = x.value_at(s);
        const void* m = MatchPatriciaTreeNodeIPV4(tree, reinterpret_cast<char*>(&k));
        // Starts unlike want's 0, so that on a miss the comparison below fails unless find_value
        // itself wrote 0.
        uint32_t value = 1;
        const bool found = x.find_value(reinterpret_cast<const uint8_t*>(&k), &value);
        ASSERT_EQ(got != nullptr, has) << std::hex << a;
        ASSERT_EQ(m != nullptr, has) << std::hex << a;
        ASSERT_EQ(found, has) << std::hex << a;
        ASSERT_EQ(value, want) << std::hex << a;
        if (has) {
            uint32_t v;
            memcpy(&v, got, 4);
            ASSERT_EQ(v, want) << std::hex << a;
            ASSERT_EQ(memcmp(m, got, 4), 0) << std::hex << a;
        }
    }
};

void large_table(uint32_t (*value)(std::mt19937_64&));

TEST(Lpm4, EdgesAndRefusals) {
    EXPECT_EQ(Index::build(static_cast<PATRICIA_TREE_IPV4>(nullptr)), nullptr);
    PATRICIA_TREE_IPV4 wide = CreatePatriciaTree_IPV4(8, nullptr, nullptr);
    EXPECT_EQ(Index::build(wide), nullptr);
    DeletePatriciaTreeIPV4(&wide, nullptr);

    Table t;
    std::unique_ptr<Index> empty(Index::build(t.tree));
    ASSERT_TRUE(empty);
    t.check(*empty, 0x0A000001u);
    // Nested blocks above and below /24, hosts, both ends of the space.
    const std::pair<uint32_t, int> cases[] = {
        {0x0A000000u, 8},  {0x0A010000u, 16}, {0x0A010200u, 24}, {0x0A010280u, 25},
        {0x0A0102FFu, 32}, {0x0A010203u, 32}, {0x00000000u, 1},  {0xFFFFFF00u, 24},
        {0xFFFFFFF0u, 28}, {0x80000000u, 2},  {0x0A010200u, 26}};
    uint32_t v = 1;
    for (auto [n, l] : cases) t.add(n, l, v++);
    std::unique_ptr<Index> x(Index::build(t.tree));
    ASSERT_TRUE(x);
    for (auto [n, l] : cases) {
        // The neighbours n - 1 and e + 1 may wrap round the space: for 0x00000000/1, n - 1 is
        // 0xFFFFFFFF. For 0x0A010280/25, e is 0x0A0102FF and the middle address 0x0A0102BF.
        uint32_t e = n | ~mask(l);
        for (uint32_t a : {n, n - 1, e, e + 1, n + (e - n) / 2}) t.check(*x, a);
    }
    t.check(*x, 0xFFFFFFFFu);
}

// Values kept in the entries (none 0, top bit clear) and in a values array
// (a 0 among them, or top bits set).
TEST(Lpm4, LargeRandomTableMatchesTheReferenceAndTheTree) {
    for (uint32_t (*value)(std::mt19937_64&) :
         {+[](std::mt19937_64& r) { return 1 + static_cast<uint32_t>(r() % 70000); },
          +[](std::mt19937_64& r) { return static_cast<uint32_t>(r() % 70000); },
          +[](std::mt19937_64& r) { return static_cast<uint32_t>(r()) | 0x80000000u; }}) {
        large_table(value);
        // A fatal assertion returns only from the function it stands in, so the failure has to be
        // looked for here to stop the loop.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void large_table(uint32_t (*value)(std::mt19937_64&)) {
    std::mt19937_64 rng(0x1e4);
    Table t;
    std::vector<std::pair<uint32_t, int>> nets;
    for (int i = 0; i < 300000; i++) {
        int r = static_cast<int>(rng() % 100);
        // Of 100 draws about 55 give a /24, 30 a /16 to /23 and 15 a length from 1 to 32.
        int len = r < 55   ? 24
                  : r < 85 ? 16 + static_cast<int>(rng() % 8)
                           : 1 + static_cast<int>(rng() % 32);
        uint32_t a = static_cast<uint32_t>(rng());
        // The shift clears the top octet of the random part, so the address keeps an earlier net's
        // top octet and the prefixes crowd and nest.
        if (i % 3 == 0 && !nets.empty())
            a = nets[rng() % nets.size()].first | (static_cast<uint32_t>(rng()) >> 8);
        uint32_t net = a & mask(len);
        // Only a /32 can still be all ones after masking; it is left out of the tree and the
        // reference alike.
        if (net == ~0u) continue;
        t.add(net, len, value(rng));
        nets.push_back({net, len});
    }
    std::unique_ptr<Index> x(Index::build(t.tree));
    ASSERT_TRUE(x);
    for (auto [n, l] : nets) {
        uint32_t e = n | ~mask(l);
        for (uint32_t a : {n, n - 1, e, e + 1, n | (static_cast<uint32_t>(rng()) & ~mask(l))})
            t.check(*x, a);
        if (::testing::Test::HasFatalFailure()) return;
    }
    for (int i = 0; i < 300000 && !::testing::Test::HasFatalFailure(); i++)
        t.check(*x, static_cast<uint32_t>(rng()));
}

} // namespace
