// Flat stabbing index of an interval tree: the same callback calls, in the
// same order, with the same early stop and result as the tree's own walk.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "aait.h"
#include "common_inline.h"
#include "vk_stab_owners.hpp"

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

// Answers by group kept per piece: for every key and group, the record found
// through the table gives what the fold gives for the key's walk: key 0, the
// groups the list names (also past the scan, in lists naming many), and the
// groups it does not name (below, between and above them); records that are
// the same are kept once, and a fold that refuses leaves no table.
int tag_of(void** slot) {
    return *static_cast<const int*>(*slot);
}
uint32_t group_fold(const std::vector<void**>& slots, uint32_t g, unsigned w) {
    uint32_t a = w * 7 + static_cast<uint32_t>(slots.size());
    for (void** s : slots)
        if (static_cast<uint32_t>(tag_of(s) % 40) == g)
            a += static_cast<uint32_t>(tag_of(s)) * 31 + 1;
    return a;
}
bool fold_by_tags(void** const* b, void** const* e, vk::stab::GroupAnswers::List& out, void*) {
    std::vector<void**> slots(b, e);
    std::set<uint32_t> keys;
    for (void** s : slots)
        if (tag_of(s) % 40) keys.insert(static_cast<uint32_t>(tag_of(s) % 40));
    out.keys.assign(keys.begin(), keys.end());
    for (uint32_t g : {0u, 1000u}) // 1000: a group no list names
        for (unsigned w = 0; w < 2; w++) out.answers.push_back(group_fold(slots, g, w));
    for (uint32_t g : out.keys)
        for (unsigned w = 0; w < 2; w++) out.answers.push_back(group_fold(slots, g, w));
    return true;
}
int add_to(void** slot, void* arg) {
    static_cast<std::vector<void**>*>(arg)->push_back(slot);
    return 1;
}

TEST(Stab, GroupAnswersGiveTheFoldOfEachPiece) {
    std::mt19937_64 rng(40);
    Tree t(4);
    for (int i = 0; i < 4000; i++) {
        const uint32_t a = static_cast<uint32_t>(rng() % 2000000);
        const uint32_t w = static_cast<uint32_t>(i % 50 == 0 ? rng() % 400000 : rng() % 20000);
        t.add(a, a + w);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::vector<vk::intervals::Interval> pieces;
    std::unique_ptr<Index> x(Index::build(t.root, 4, &pieces));
    ASSERT_TRUE(x);
    x->attach(vk::stab::GroupAnswers::build(*x, pieces, 2, fold_by_tags, nullptr));
    const vk::stab::GroupAnswers* g = x->groups();
    ASSERT_NE(g, nullptr);
    EXPECT_LE(g->records(), x->lists() + 1);
    size_t long_lists = 0;
    for (int i = 0; i < 40000; i++) {
        const uint32_t k = static_cast<uint32_t>(rng() % 2500000);
        unsigned char key[16];
        t.bytes(k, key);
        std::vector<void**> slots;
        x->walk(key, add_to, &slots);
        std::set<uint32_t> named;
        for (void** s : slots) named.insert(static_cast<uint32_t>(tag_of(s) % 40));
        long_lists += named.size() > 9;
        const uint32_t* r = g->record(g->table().find(uint64_t{k} << 32, 0));
        for (uint32_t grp : {0u, 1u, 2u, 7u, 20u, 38u, 39u, 40u, 41u, 77u, 0xFFFFFFFFu}) {
            for (unsigned w = 0; w < 2; w++)
                ASSERT_EQ(g->answer(r, grp, w), group_fold(slots, grp % 40 == grp ? grp : 1000, w))
                    << "key " << k << " group " << grp << " setting " << w;
        }
    }
    EXPECT_GT(long_lists, 100u);
    // Every list folding to the same record: one record.
    auto same = [](void** const*, void** const*, vk::stab::GroupAnswers::List& out, void*) {
        out.keys = {3, 9};
        out.answers = {1, 2, 3, 4};
        return true;
    };
    std::unique_ptr<vk::stab::GroupAnswers> one(
        vk::stab::GroupAnswers::build(*x, pieces, 1, same, nullptr));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->records(), 1u);
    EXPECT_EQ(one->answer(one->record(one->table().find(0, 0)), 9, 0), 4u);
    // A refusing fold, keys out of order or answers of the wrong count: no table.
    auto refuse = [](void** const*, void** const*, vk::stab::GroupAnswers::List&, void*) {
        return false;
    };
    auto unordered = [](void** const*, void** const*, vk::stab::GroupAnswers::List& out, void*) {
        out.keys = {9, 3};
        out.answers = {1, 2, 3, 4};
        return true;
    };
    auto short_answers = [](void** const*, void** const*, vk::stab::GroupAnswers::List& out,
                            void*) {
        out.keys = {3};
        out.answers = {1, 2};
        return true;
    };
    for (vk::stab::GroupAnswers::Fold f : {+refuse, +unordered, +short_answers})
        EXPECT_EQ(vk::stab::GroupAnswers::build(*x, pieces, 1, f, nullptr), nullptr);
}

// The per-thread index behind walk_cached: once built it must give the
// tree's walk, and it must stop being used the moment the tree grows or is
// built again in the same memory.
void expect_same_cached_walk(const Tree& t, u128 key) {
    unsigned char k[16];
    t.bytes(key, k);
    for (size_t stop : {size_t{0}, size_t{1}}) {
        Calls a, b;
        a.stop_after = b.stop_after = stop;
        int ra = aait_walk(t.root, k, static_cast<int>(t.size), record, &a);
        int rb = vk::stab::walk_cached(t.root, static_cast<int>(t.size), k, record, &b);
        ASSERT_EQ(ra, rb);
        ASSERT_EQ(a.seen, b.seen) << "key " << static_cast<unsigned long long>(key);
    }
}

TEST(Stab, CachedWalkFollowsGrowthAndRebuilds) {
    for (size_t size : {size_t{4}, size_t{16}}) {
        SCOPED_TRACE(size);
        std::mt19937_64 rng(size + 1);
        Tree t(size);
        auto grow = [&](int n, u128 span) {
            for (int i = 0; i < n; i++) {
                u128 a = rng() % span, w = rng() % 4 == 0 ? rng() % 5000 : rng() % 50;
                t.add(a, a + w);
            }
        };
        // Walks enough for a build at the tree's height, each checked.
        auto warm = [&](u128 span) {
            const uint64_t walks = (uint64_t{1} << (t.root->height - 2)) + 16;
            for (uint64_t i = 0; i < walks; i++) {
                expect_same_cached_walk(t, rng() % (span + 6000));
                if (::testing::Test::HasFatalFailure()) return;
            }
        };
        const u128 span = 200000;
        grow(600, span);
        ASSERT_GE(t.root->height, vk::stab::kCachedMinHeight);
        warm(span);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_GT(vk::stab::cached_bytes(), 0u);
        for (int round = 0; round < 6; round++) {
            // A few intervals more, some of them where keys are then asked:
            // walks right after must already see them.
            std::vector<u128> fresh;
            for (int i = 0; i < 3; i++) {
                u128 a = rng() % span;
                t.add(a, a + rng() % 100);
                fresh.push_back(a);
            }
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            for (u128 a : fresh) expect_same_cached_walk(t, a);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            warm(span);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        // Emptied and built again from the same memory, as a reload does:
        // other intervals at the same node addresses.
        t.stack->tail = t.stack->base;
        t.root = nullptr;
        t.tags.clear();
        grow(700, span / 2);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        for (int i = 0; i < 2000; i++) {
            expect_same_cached_walk(t, rng() % span);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        warm(span);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
}

// Small trees keep to the tree: no index for them, so a thread walking many
// short-lived trees builds nothing.
TEST(Stab, CachedWalkLeavesSmallTreesAlone) {
    Tree t(4);
    for (u128 i = 0; i < 20; i++) t.add(i * 10, i * 10 + 15);
    ASSERT_LT(t.root->height, vk::stab::kCachedMinHeight);
    const size_t before = vk::stab::cached_bytes();
    for (int i = 0; i < 5000; i++) expect_same_cached_walk(t, static_cast<u128>(i % 230));
    EXPECT_EQ(vk::stab::cached_bytes(), before);
}

// Threads walking one finished tree through their own indexes while another
// thread builds trees in bursts (each node moves every tree's version): every
// walk is the tree's; once the builder is done, each reader's index is built
// and used (also run under ThreadSanitizer).
TEST(Stab, ConcurrentCachedWalksWhileOtherTreesGrow) {
    Tree t(4);
    std::mt19937_64 rng(9);
    for (int i = 0; i < 3000; i++) {
        u128 a = rng() % 400000;
        t.add(a, a + rng() % 300);
    }
    ASSERT_GE(t.root->height, vk::stab::kCachedMinHeight);
    const uint64_t build_after = (uint64_t{1} << (t.root->height - 2)) + 16;
    std::atomic<bool> built_all{false};
    std::atomic<int> mismatches{0}, readers_indexed{0};
    std::thread builder([&] {
        std::mt19937_64 r(10);
        Tree other(4);
        for (int burst = 0; burst < 4; burst++) {
            for (int i = 0; i < 50; i++) {
                u128 a = r() % 100000;
                other.add(a, a + r() % 50);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        built_all.store(true);
    });
    auto walk_once = [&](std::mt19937_64& r) {
        unsigned char k[16];
        t.bytes(r() % 401000, k);
        Calls a, b;
        int ra = aait_walk(t.root, k, 4, record, &a);
        int rb = vk::stab::walk_cached(t.root, 4, k, record, &b);
        if (ra != rb || a.seen != b.seen) mismatches.fetch_add(1);
    };
    std::vector<std::thread> readers;
    for (int n = 0; n < 4; n++) {
        readers.emplace_back([&, n] {
            std::mt19937_64 r(100 + n);
            while (!built_all.load()) walk_once(r);
            for (uint64_t i = 0; i < build_after; i++) walk_once(r);
            if (vk::stab::cached_bytes() > 0) readers_indexed.fetch_add(1);
        });
    }
    for (auto& th : readers) th.join();
    builder.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(readers_indexed.load(), 4);
}

// Holds the reloading writer up for a moment wherever a signal finds it, so
// that other writers run in the middle of its publish.
void stall(int) {
    timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    do {
        clock_gettime(CLOCK_MONOTONIC, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 50000);
}

// Owners publish and retire indexes in the shared registry at once. One
// owner reloads in a loop (its lookups held off meanwhile, as its loader
// does) and is held up at random points, while short-lived owners claim
// slots: with every other slot taken, the reloading owner's slot, which
// holds no index between its retire and its publish, is the only one they
// can claim. No writer may take a slot another writer is about to fill, nor
// free an index another owner published and walks: every walk through the
// registry makes the tree's own calls, and the sanitizers see no index freed
// under a walk.
TEST(Stab, ConcurrentPublishAndRetireOfManyOwners) {
    // Small trees: an index is built in little time, so writers come often.
    constexpr int kClaimers = 3;
    std::vector<std::unique_ptr<Tree>> trees;
    for (int n = 0; n < kClaimers + 1; n++) {
        trees.push_back(std::make_unique<Tree>(4));
        for (int i = 0; i < 3; i++) trees.back()->add(100 * n + 10 * i, 100 * n + 10 * i + 15);
    }
    const Tree& mine = *trees[0];
    const int reloader = 0;
    std::vector<int> fillers(2 * vk::stab::kRegistrySlots), claimers(2 * kClaimers);
    auto publish = [](const void* owner, const Tree& t) {
        vk::stab::publish(owner, 0, t.root, t.stack->tail, Index::build(t.root, 4));
    };
    publish(&reloader, mine);
    for (const int& f : fillers) publish(&f, mine);

    std::atomic<int> mismatches{0};
    auto walk_once = [&](const void* owner, const Tree& t, std::mt19937_64& r) {
        unsigned char k[16];
        t.bytes(r() % 600, k);
        Calls a, b;
        int ra = aait_walk(t.root, k, 4, record, &a);
        int rb = vk::stab::walk(owner, 0, t.root, t.stack->tail, k, record, &b);
        if (ra != rb || a.seen != b.seen) mismatches.fetch_add(1);
    };
    struct sigaction sa {
    }, old{};
    sa.sa_handler = stall;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::shared_mutex held_off; // the reloading owner's lookups
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto running = [&] { return std::chrono::steady_clock::now() < stop_at; };
    std::thread reload([&] {
        while (running()) {
            Index* x = Index::build(mine.root, 4);
            std::unique_lock<std::shared_mutex> l(held_off);
            vk::stab::retire(&reloader);
            vk::stab::publish(&reloader, 0, mine.root, mine.stack->tail, x);
        }
    });
    std::thread lookups([&] {
        std::mt19937_64 r(22);
        while (running()) {
            std::shared_lock<std::shared_mutex> l(held_off);
            walk_once(&reloader, mine, r);
        }
    });
    std::vector<std::thread> claiming;
    for (int n = 0; n < kClaimers; n++)
        claiming.emplace_back([&, n] {
            std::mt19937_64 r(30 + n);
            const Tree& t = *trees[static_cast<size_t>(n) + 1];
            for (size_t i = 0; running(); i++) {
                const void* owner = &claimers[static_cast<size_t>(n) * 2 + i % 2];
                publish(owner, t);
                for (int w = 0; w < 64; w++) walk_once(owner, t, r);
                vk::stab::retire(owner);
            }
        });
    const pthread_t target = reload.native_handle();
    while (running()) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    reload.join();
    lookups.join();
    for (auto& th : claiming) th.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(mismatches.load(), 0);
    vk::stab::retire(&reloader);
    for (const int& f : fillers) vk::stab::retire(&f);
    for (const int& c : claimers) vk::stab::retire(&c);
}

} // namespace
