// Flat stabbing index of an interval tree: the same callback calls, in the
// same order, with the same early stop and result as the tree's own walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "aait.h"
#include "common_inline.h"
#include "vk_stab.hpp"

namespace {

using u128 = unsigned __int128;
using vk::stab::Index;

struct Tree {
    size_t size;
    mstack_t* stack = mstack_create(size_t{64} << 20);
    aait_t* root = nullptr;
    std::vector<int> tags; // userData of each interval points at its tag
    explicit Tree(size_t s) : size(s) { tags.reserve(1 << 20); }
    ~Tree() { std::free(stack); }
    void bytes(u128 v, unsigned char* out) const {
        for (size_t i = size; i-- > 0; v >>= 8) out[i] = static_cast<unsigned char>(v);
    }
    void add(u128 first, u128 last) {
        unsigned char a[16], b[16];
        bytes(first, a);
        bytes(last, b);
        void** slot = aait_find_add(&root, a, b, size, mstack_alloc, stack);
        ASSERT_NE(slot, nullptr);
        if (*slot == nullptr) {
            tags.push_back(static_cast<int>(tags.size()));
            *slot = &tags.back();
        }
    }
};

// Records every call; stops after `stop_after` calls when that is set.
struct Calls {
    std::vector<void**> seen;
    size_t stop_after = 0;
};
int record(void** slot, void* arg) {
    auto* c = static_cast<Calls*>(arg);
    c->seen.push_back(slot);
    return c->stop_after && c->seen.size() >= c->stop_after ? 0 : 1;
}

void expect_same_walk(const Tree& t, const Index& x, u128 key) {
    unsigned char k[16];
    t.bytes(key, k);
    for (size_t stop : {size_t{0}, size_t{1}, size_t{2}}) {
        Calls a, b;
        a.stop_after = b.stop_after = stop;
        int ra = aait_walk(t.root, k, static_cast<int>(t.size), record, &a);
        int rb = x.walk(k, record, &b);
        ASSERT_EQ(ra, rb);
        ASSERT_EQ(a.seen, b.seen) << "key " << static_cast<unsigned long long>(key >> 64) << ":"
                                  << static_cast<unsigned long long>(key);
    }
}

// Nested, overlapping and repeated intervals, single keys, the first and
// last key of the space; each key width.
TEST(Stab, SameWalkAsTheTreeOnRandomIntervals) {
    for (size_t size : {size_t{4}, size_t{16}}) {
        SCOPED_TRACE(size);
        std::mt19937_64 rng(size);
        const u128 top = size == 4 ? 0xffffffffu : ~u128{0};
        auto rnd = [&] {
            u128 v = (static_cast<u128>(rng()) << 64) | rng();
            return size == 4 ? v & 0xffffffffu : v;
        };
        Tree t(size);
        std::vector<std::pair<u128, u128>> ivs;
        ivs.push_back({0, 0});
        ivs.push_back({top, top});
        ivs.push_back({0, top});
        for (int i = 0; i < 20000; i++) {
            u128 a = rnd();
            int kind = static_cast<int>(rng() % 4);
            u128 w = kind == 0   ? 0
                     : kind == 1 ? rng() % 256
                     : kind == 2 ? rng() % 65536
                                 : rnd() >> (rng() % 24 + 4);
            u128 b = a + w < a || a + w > top ? top : a + w;
            ivs.push_back({a, b});
            if (rng() % 10 == 0) ivs.push_back({a, b}); // the same interval again: one node
            if (rng() % 10 == 0) ivs.push_back({a, a});
        }
        for (auto [a, b] : ivs) t.add(a, b);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        std::unique_ptr<Index> x(Index::build(t.root, static_cast<int>(size)));
        ASSERT_TRUE(x);
        for (auto [a, b] : ivs) {
            for (u128 k : {a, b, a - 1, b + 1, a + (b - a) / 2}) expect_same_walk(t, *x, k & top);
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (int i = 0; i < 50000; i++) {
            expect_same_walk(t, *x, rnd());
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(Stab, RefusesWhatItCannotIndex) {
    EXPECT_EQ(Index::build(nullptr, 4), nullptr);
    Tree t(4);
    t.add(1, 5);
    EXPECT_EQ(Index::build(t.root, 8), nullptr);
    EXPECT_EQ(Index::build(t.root, 16), nullptr); // the tree's keys are 4 bytes
    // Every interval overlapping every other: lists would grow with the square.
    Tree deep(4);
    const u128 n = 2 * Index::kMaxSlotsPerNode + 2;
    for (u128 i = 0; i < n; i++) deep.add(i, 1000 + i);
    EXPECT_EQ(Index::build(deep.root, 4), nullptr);
    // An empty piece reports nothing and the walk still counts as complete.
    std::unique_ptr<Index> x(Index::build(t.root, 4));
    ASSERT_TRUE(x);
    unsigned char k[16] = {0, 0, 0, 9};
    Calls c;
    EXPECT_EQ(x->walk(k, record, &c), 1);
    EXPECT_TRUE(c.seen.empty());
}

} // namespace
