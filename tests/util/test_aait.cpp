// Interval tree: rotations, stabbing walks, allocator use and random
// intervals checked against brute force with the AVL and peak invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "aait.h"
#include "common_inline.h"

namespace {

using Key4 = std::array<unsigned char, 4>;

Key4 be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

uint32_t rd32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Nodes come from a memory stack, which drops the whole tree at once.
struct Tree4 {
    aait_t* root = nullptr;
    mstack_t* stack = mstack_create(1 << 20);
    ~Tree4() { std::free(stack); }
    void** add(uint32_t first, uint32_t last) { return add_with(first, last, mstack_alloc, stack); }
    void** add_with(uint32_t first, uint32_t last, aait_new_node_f f, void* arg) {
        Key4 a = be32(first), b = be32(last);
        return aait_find_add(&root, a.data(), b.data(), 4, f, arg);
    }
};

// Records visited intervals as (first, last) pairs.
struct Visit {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    int stop_after = -1;
};

int record4(void** slot, void* arg) {
    auto* v = static_cast<Visit*>(arg);
    auto* n = reinterpret_cast<aait_t*>(reinterpret_cast<char*>(slot) - offsetof(aait_t, userData));
    v->seen.emplace_back(rd32(aait_first(n)), rd32(aait_last(n)));
    return v->stop_after < 0 || static_cast<int>(v->seen.size()) < v->stop_after;
}

std::vector<std::pair<uint32_t, uint32_t>> stab4(aait_t* root, uint32_t key, int* rc = nullptr) {
    Visit v;
    Key4 k = be32(key);
    int r = aait_walk(root, k.data(), 4, record4, &v);
    if (rc) *rc = r;
    return v.seen;
}

// Checks AVL balance, stored heights, peaks and BST order; returns the height.
int check_node(const aait_t* n, size_t size, std::string* err) {
    if (n == nullptr) return 0;
    int hl = check_node(n->left, size, err), hr = check_node(n->right, size, err);
    if (std::abs(hl - hr) > 1) *err += "unbalanced;";
    if (n->height != 1 + std::max(hl, hr)) *err += "height;";
    const unsigned char* peak = aait_last(n);
    for (const aait_t* c : {n->left, n->right})
        if (c && std::memcmp(aait_peak(c), peak, size) > 0) peak = aait_peak(c);
    if (std::memcmp(peak, aait_peak(n), size) != 0) *err += "peak;";
    auto cmp = [size](const aait_t* a, const aait_t* b) {
        int c = std::memcmp(aait_first(a), aait_first(b), size);
        return c ? c : std::memcmp(aait_last(a), aait_last(b), size);
    };
    if (n->left && cmp(n->left, n) >= 0) *err += "order;";
    if (n->right && cmp(n->right, n) <= 0) *err += "order;";
    if (n->size != size) *err += "size;";
    return 1 + std::max(hl, hr);
}

TEST(AaitTree, AscendingInsertRotatesLeft) {
    Tree4 t;
    for (uint32_t v : {1u, 2u, 3u}) ASSERT_NE(t.add(v, v), nullptr);
    ASSERT_NE(t.root, nullptr);
    EXPECT_EQ(rd32(aait_first(t.root)), 2u);
    EXPECT_EQ(rd32(aait_last(t.root)), 2u);
    EXPECT_EQ(t.root->height, 2);
    EXPECT_EQ(rd32(aait_peak(t.root)), 3u);
    EXPECT_EQ(rd32(aait_first(t.root->left)), 1u);
    EXPECT_EQ(rd32(aait_first(t.root->right)), 3u);
}

TEST(AaitTree, StabbingVisitsContainingIntervalsInOrder) {
    Tree4 t;
    t.add(10, 20);
    t.add(12, 15);
    t.add(14, 30);
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        uint32_t key;
        V want;
    } cases[] = {
        {16, {{10, 20}, {14, 30}}},
        {12, {{10, 20}, {12, 15}}},
        {10, {{10, 20}}},
        {30, {{14, 30}}},
        {31, {}},
        {9, {}},
    };
    for (const auto& c : cases) {
        int rc = -1;
        EXPECT_EQ(stab4(t.root, c.key, &rc), c.want) << "key " << c.key;
        EXPECT_EQ(rc, 1);
    }
}

TEST(AaitTree, SameIntervalSharesSlotAndSameFirstOrdersByLast) {
    Tree4 t;
    void** a = t.add(5, 9);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, nullptr);
    int payload = 7;
    *a = &payload;
    void** b = t.add(5, 9);
    EXPECT_EQ(a, b);
    EXPECT_EQ(*b, &payload);

    void** c = t.add(5, 7);
    void** d = t.add(5, 12);
    EXPECT_NE(c, a);
    EXPECT_NE(d, a);
    EXPECT_EQ(stab4(t.root, 6),
              (std::vector<std::pair<uint32_t, uint32_t>>{{5, 7}, {5, 9}, {5, 12}}));
    // Slots stay where they were through the rotations of later insertions.
    for (uint32_t v = 100; v < 200; v++) t.add(v, v + 3);
    EXPECT_EQ(t.add(5, 9), a);
    EXPECT_EQ(*a, &payload);
}

TEST(AaitTree, RefusesReversedInterval) {
    Tree4 t;
    EXPECT_EQ(t.add(9, 8), nullptr);
    EXPECT_EQ(t.root, nullptr);
    ASSERT_NE(t.add(8, 8), nullptr);
}

TEST(AaitTree, CallbackStopsWalks) {
    Tree4 t;
    for (uint32_t v = 0; v < 50; v++) t.add(v, 100);
    Visit v;
    v.stop_after = 1;
    Key4 k = be32(60);
    EXPECT_EQ(aait_walk(t.root, k.data(), 4, record4, &v), 0);
    EXPECT_EQ(v.seen.size(), 1u);
    EXPECT_EQ(v.seen[0], (std::pair<uint32_t, uint32_t>{0, 100}));

    Visit all;
    EXPECT_EQ(aait_walk_all(t.root, 4, record4, &all), 1);
    ASSERT_EQ(all.seen.size(), 50u);
    EXPECT_TRUE(std::is_sorted(all.seen.begin(), all.seen.end()));
    Visit some;
    some.stop_after = 3;
    EXPECT_EQ(aait_walk_all(t.root, 4, record4, &some), 0);
    EXPECT_EQ(some.seen.size(), 3u);
}

// Callbacks written with a const-qualified result, as callers may declare
// them, are accepted by both walks and behave like the plain form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
const int stop_at_second(void** slot, void* arg) {
    return record4(slot, arg) && static_cast<Visit*>(arg)->seen.size() < 2;
}
#pragma GCC diagnostic pop

TEST(AaitTree, ConstResultCallbacks) {
    Tree4 t;
    for (uint32_t v = 0; v < 5; v++) t.add(v, 10);
    Visit v;
    Key4 k = be32(7);
    EXPECT_EQ(aait_walk(t.root, k.data(), 4, stop_at_second, &v), 0);
    EXPECT_EQ(v.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}, {1, 10}}));
    Visit all;
    EXPECT_EQ(aait_walk_all(t.root, 4, stop_at_second, &all), 0);
    EXPECT_EQ(all.seen.size(), 2u);
}

TEST(AaitTree, EmptyTree) {
    Visit v;
    Key4 k = be32(1);
    EXPECT_EQ(aait_walk(nullptr, k.data(), 4, record4, &v), 1);
    EXPECT_EQ(aait_walk_all(nullptr, 4, record4, &v), 1);
    EXPECT_TRUE(v.seen.empty());
    testing::internal::CaptureStdout();
    aait_dump(nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[NULL]\n");
}

TEST(AaitTree, DumpFormat) {
    Tree4 t;
    t.add(0x0A000001, 0x0A0000FF);
    testing::internal::CaptureStdout();
    aait_dump(t.root, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "first=0a000001, last=0a0000ff, max=0a0000ff\n[NULL]\n[NULL]\n");
    t.add(0x0A000000, 0x0B000000);
    testing::internal::CaptureStdout();
    aait_dump(t.root, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "first=0a000001, last=0a0000ff, max=0b000000\n"
              "first=0a000000, last=0b000000, max=0b000000\n[NULL]\n[NULL]\n[NULL]\n");
}

TEST(AaitTree, MemoryStackNodesAreAlignedAndFullStackRefuses) {
    // A node asks its allocator for its three keys and its record, one block.
    EXPECT_EQ(aait_node_alloc_size(4), 12 + sizeof(aait_t));
    EXPECT_EQ(aait_node_alloc_size(16), 48 + sizeof(aait_t));
    // 16-byte keys from an aligned tail: each node takes exactly that, so a
    // stack of three nodes holds three.
    {
        mstack_t* m = mstack_create(3 * aait_node_alloc_size(16));
        ASSERT_NE(m, nullptr);
        aait_t* root = nullptr;
        for (unsigned char v = 1; v <= 4; v++) {
            unsigned char k[16] = {};
            k[15] = v;
            void** s = aait_find_add(&root, k, k, 16, mstack_alloc, m);
            if (v <= 3) {
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % alignof(void*), 0u);
            } else {
                EXPECT_EQ(s, nullptr);
            }
        }
        EXPECT_EQ(mstack_free_size(m), 0u);
        std::free(m);
    }
    // One stray byte leaves the stack's tail unaligned, as other records do:
    // the record still lands on its alignment, with at most the padding
    // that takes.
    const size_t most = aait_node_alloc_size(4) + alignof(aait_t) - 1;
    mstack_t* m = mstack_create(3 * most + 1);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(mstack_alloc(m, 1), nullptr);
    Tree4 t;
    for (uint32_t v : {1u, 2u, 3u}) {
        const size_t free_before = mstack_free_size(m);
        void** s = t.add_with(v, v, mstack_alloc, m);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % alignof(void*), 0u);
        EXPECT_GE(free_before - mstack_free_size(m), aait_node_alloc_size(4));
        EXPECT_LE(free_before - mstack_free_size(m), most);
    }
    // Fill the rest: a node that does not fit is refused, the tree unchanged.
    const size_t keep = aait_node_alloc_size(4) - 1;
    if (mstack_free_size(m) > keep) {
        ASSERT_NE(mstack_alloc(m, mstack_free_size(m) - keep), nullptr);
    }
    aait_t* before = t.root;
    EXPECT_EQ(t.add_with(4, 4, mstack_alloc, m), nullptr);
    EXPECT_EQ(t.root, before);
    std::string err;
    check_node(t.root, 4, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(stab4(t.root, 3).size(), 1u);
    EXPECT_TRUE(stab4(t.root, 4).empty());
    // The existing interval is still found without any allocation.
    EXPECT_NE(t.add_with(2, 2, mstack_alloc, m), nullptr);
    std::free(m);
}

// The version tells a cache whether the tree it was derived from changed:
// every new node moves it on, finding a node does not, a failed insertion
// does not, and a tree built again in the same memory never gets an old one.
TEST(AaitTree, VersionMovesWithEveryNewNode) {
    EXPECT_EQ(aait_version(nullptr), 0u);
    Tree4 t;
    std::vector<uint64_t> seen;
    for (uint32_t v = 0; v < 40; v++) {
        ASSERT_NE(t.add(v * 7 % 40, v * 7 % 40 + 3), nullptr);
        seen.push_back(aait_version(t.root));
        EXPECT_NE(seen.back(), 0u);
    }
    const uint64_t now = aait_version(t.root);
    ASSERT_NE(t.add(7, 10), nullptr); // already there
    EXPECT_EQ(aait_version(t.root), now);
    EXPECT_EQ(t.add(9, 8), nullptr); // refused
    EXPECT_EQ(aait_version(t.root), now);
    const aait_t* old_root = t.root;
    t.stack->tail = t.stack->base;
    t.root = nullptr;
    for (uint32_t v = 0; v < 40; v++) {
        ASSERT_NE(t.add(v * 7 % 40, v * 7 % 40 + 3), nullptr);
        seen.push_back(aait_version(t.root));
    }
    EXPECT_EQ(t.root, old_root); // the same shape in the same memory...
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()),
              seen.end()); // ...never the same version
}

TEST(AaitTree, NullAllocatorTakesNodesFromTheHeap) {
    // Heap trees are never released (the tree only grows): keep the leak checker quiet.
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler no_leak_check;
#endif
    Tree4 t;
    for (uint32_t v = 0; v < 64; v++) {
        void** s = t.add_with(v * 10, v * 10 + 15, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % alignof(void*), 0u);
    }
    std::string err;
    check_node(t.root, 4, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(stab4(t.root, 205),
              (std::vector<std::pair<uint32_t, uint32_t>>{{190, 205}, {200, 215}}));
}

// Random intervals against a plain list, with invariants after every insert.
template <size_t W> struct Prop {
    using Key = std::array<unsigned char, W>;
    struct Iv {
        Key first, last;
        bool operator<(const Iv& o) const {
            return first != o.first ? first < o.first : last < o.last;
        }
        bool operator==(const Iv& o) const { return first == o.first && last == o.last; }
    };

    // Values in a narrow band so intervals overlap; the high bytes vary a
    // little so comparisons cross byte boundaries.
    static Key make(uint64_t v, unsigned high) {
        Key k{};
        for (size_t i = 0; i < W && i < 8; i++)
            k[W - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
        k[0] = static_cast<unsigned char>(k[0] | high);
        return k;
    }

    static int collect(void** slot, void* arg) {
        auto* out = static_cast<std::vector<Iv>*>(arg);
        auto* n =
            reinterpret_cast<aait_t*>(reinterpret_cast<char*>(slot) - offsetof(aait_t, userData));
        Iv iv;
        std::memcpy(iv.first.data(), aait_first(n), W);
        std::memcpy(iv.last.data(), aait_last(n), W);
        out->push_back(iv);
        return 1;
    }

    static void run(uint32_t seed, int n, int queries) {
        std::mt19937_64 rng(seed);
        mstack_t* m =
            mstack_create(static_cast<size_t>(n) * (aait_node_alloc_size(W) + alignof(aait_t) - 1));
        ASSERT_NE(m, nullptr);
        aait_t* root = nullptr;
        std::vector<Iv> ref;
        for (int i = 0; i < n; i++) {
            unsigned high = static_cast<unsigned>(rng() % 3) << 6;
            uint64_t a = rng() % 200000, len = rng() % 3 == 0 ? rng() % 50000 : rng() % 300;
            Iv iv{make(a, high), make(a + len, high)};
            // Tiny slice of repeats: the same interval must share its node.
            if (i > 0 && rng() % 20 == 0) iv = ref[rng() % ref.size()];
            void** slot = aait_find_add(&root, iv.first.data(), iv.last.data(), W, mstack_alloc, m);
            ASSERT_NE(slot, nullptr);
            if (std::find(ref.begin(), ref.end(), iv) == ref.end()) {
                EXPECT_EQ(*slot, nullptr);
                ref.push_back(iv);
                *slot = reinterpret_cast<void*>(static_cast<uintptr_t>(ref.size()));
            } else {
                EXPECT_NE(*slot, nullptr);
            }
            std::string err;
            check_node(root, W, &err);
            ASSERT_EQ(err, "") << "after insertion " << i;
        }
        // Height stays logarithmic.
        EXPECT_LE(root->height, 1.45 * std::log2(static_cast<double>(ref.size()) + 2) + 1);
        std::sort(ref.begin(), ref.end());
        std::vector<Iv> all;
        EXPECT_EQ(aait_walk_all(root, W, collect, &all), 1);
        EXPECT_EQ(all, ref);

        for (int q = 0; q < queries; q++) {
            unsigned high = static_cast<unsigned>(rng() % 3) << 6;
            Key k = make(rng() % 260000, high);
            std::vector<Iv> want;
            for (const Iv& iv : ref)
                if (iv.first <= k && k <= iv.last) want.push_back(iv);
            std::vector<Iv> got;
            EXPECT_EQ(aait_walk(root, k.data(), W, collect, &got), 1);
            ASSERT_EQ(got, want) << "query " << q;
        }
        std::free(m);
    }
};

TEST(AaitProperty, RandomIntervals4ByteKeys) {
    Prop<4>::run(1234, 3000, 2000);
}

TEST(AaitProperty, RandomIntervals16ByteKeys) {
    Prop<16>::run(98765, 3000, 2000);
}

} // namespace
