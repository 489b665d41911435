// Range-tree lookups: check_range_match on a tree of 100,000 IPv4 ranges
// (and 100,000 IPv6 ranges), and the cost of building such a tree.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common_util.h"
#include "vk_stab_owners.hpp"

namespace {

constexpr int kRanges = 100000;

// Mostly small disjoint blocks, some of them nested in larger ones, over
// several device groups: the shape of a segment or blacklist load.
std::vector<RANGE_V4_T> make_v4(std::mt19937& rng) {
    std::vector<RANGE_V4_T> v(kRanges);
    for (int i = 0; i < kRanges; i++) {
        uint32_t base = 0x0A000000u + static_cast<uint32_t>(i) * 256;
        uint32_t len = (i % 10 == 0) ? 4096 : 1 + rng() % 200;
        v[i].permit = (i % 17 == 0) ? 2 : 1;
        v[i].dir = 4;
        v[i].first = htonl(base);
        v[i].last = htonl(base + len - 1);
    }
    return v;
}

struct V4Tree {
    mstack_t* stack = mstack_create(size_t(64) << 20);
    aait_t* root = nullptr;
    V4Tree() {
        std::mt19937 rng(1);
        auto v = make_v4(rng);
        PROFILE_DATA_T p;
        std::memset(&p, 0, sizeof p);
        for (int g = 0; g < 4; g++) {
            p.group_id = static_cast<uint32_t>(g);
            p.id = static_cast<uint32_t>(g + 1);
            p.priority = static_cast<uint8_t>(g);
            insert_range_tree(&root, stack, 0, kRanges / 4, v.data() + g * (kRanges / 4), &p);
        }
    }
    ~V4Tree() { std::free(stack); }
};

// check_range_match builds a walk index of a tree for the calling thread
// once it has walked the tree 2^(height - 2) times; those walks and the
// build are warm-up, not the steady lookups measured (the build's time is
// the StabIndex benchmark's build_ms).
template <class Walk> void warm_up(benchmark::State& state, const aait_t* root, Walk&& walk) {
    const size_t n = (size_t{1} << (root->height - 2)) + 1;
    for (size_t k = 0; k < n; k++) walk(k);
    state.counters["walk_index_bytes"] = static_cast<double>(vk::stab::cached_bytes());
}

void BM_CheckRangeMatchV4(benchmark::State& state) {
    static V4Tree tree;
    std::mt19937 rng(2);
    std::vector<uint32_t> keys(4096);
    for (auto& k : keys) k = htonl(0x0A000000u + rng() % (kRanges * 256u + 4096));
    warm_up(state, tree.root, [&](size_t n) {
        uint32_t k = keys[n & 4095];
        check_range_match(tree.root, nullptr, 0, reinterpret_cast<uint8_t*>(&k), k & 3);
    });
    size_t i = 0;
    int hits = 0;
    for (auto _ : state) {
        uint32_t k = keys[i++ & 4095];
        hits += check_range_match(tree.root, nullptr, 0, reinterpret_cast<uint8_t*>(&k),
                                  static_cast<uint32_t>(k & 3));
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_CheckRangeMatchV4);

// The same lookups through the flat stabbing index the loaders build for
// their trees (same callback calls, same answers), with its size and build time.
void BM_CheckRangeMatchV4_StabIndex(benchmark::State& state) {
    static V4Tree tree;
    static double build_ms = 0;
    static vk::stab::Index* x = [] {
        auto t0 = std::chrono::steady_clock::now();
        vk::stab::Index* i = vk::stab::Index::build(tree.root, 4);
        build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count();
        return i;
    }();
    if (x == nullptr) {
        state.SkipWithError("no index");
        return;
    }
    std::mt19937 rng(2);
    std::vector<uint32_t> keys(4096);
    for (auto& k : keys) k = htonl(0x0A000000u + rng() % (kRanges * 256u + 4096));
    size_t i = 0;
    int hits = 0;
    for (auto _ : state) {
        uint32_t k = keys[i++ & 4095];
        PROFILE_DATA_T acc;
        std::memset(&acc, 0, sizeof acc);
        acc.priority = 255;
        acc.num_ip = 0xFFFFFFFFu;
        acc.group_id = k & 3;
        x->walk(reinterpret_cast<uint8_t*>(&k), range_match_group, &acc);
        hits += acc.permit == 1;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["hit_ratio"] = double(hits) / double(state.iterations());
    state.counters["bytes_per_range"] = double(x->bytes()) / kRanges;
    state.counters["build_ms"] = build_ms;
}
BENCHMARK(BM_CheckRangeMatchV4_StabIndex);

struct V6Tree {
    mstack_t* stack = mstack_create(size_t(64) << 20);
    aait_t* root = nullptr;
    V6Tree() {
        std::mt19937 rng(3);
        std::vector<RANGE_T> v(kRanges);
        for (int i = 0; i < kRanges; i++) {
            std::memset(&v[i], 0, sizeof v[i]);
            v[i].permit = 1;
            v[i].dir = 4;
            v[i].ip_flag = 1;
            v[i].first[0] = 0x20;
            v[i].first[1] = 0x01;
            uint32_t net = static_cast<uint32_t>(i);
            std::memcpy(v[i].first + 4, &net, 4);
            std::memcpy(v[i].last, v[i].first, 16);
            std::memset(v[i].last + 8, 0xFF, 8); // a /64 each
        }
        PROFILE_DATA_T p;
        std::memset(&p, 0, sizeof p);
        p.id = 1;
        insert_range_tree(&root, stack, 1, kRanges, v.data(), &p);
    }
    ~V6Tree() { std::free(stack); }
};

void BM_CheckRangeMatchV6(benchmark::State& state) {
    static V6Tree tree;
    std::mt19937 rng(4);
    std::vector<std::array<uint8_t, 16>> keys(4096);
    for (auto& k : keys) {
        k = {};
        k[0] = 0x20;
        k[1] = 0x01;
        uint32_t net = rng() % (kRanges + 1000);
        std::memcpy(k.data() + 4, &net, 4);
        k[15] = static_cast<uint8_t>(rng());
    }
    warm_up(state, tree.root,
            [&](size_t n) { check_range_match(nullptr, tree.root, 1, keys[n & 4095].data(), 0); });
    size_t i = 0;
    int hits = 0;
    for (auto _ : state)
        hits += check_range_match(nullptr, tree.root, 1, keys[i++ & 4095].data(), 0);
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckRangeMatchV6);

void BM_BuildTreeV4(benchmark::State& state) {
    std::mt19937 rng(5);
    auto v = make_v4(rng);
    mstack_t* stack = mstack_create(size_t(64) << 20);
    PROFILE_DATA_T p;
    std::memset(&p, 0, sizeof p);
    for (auto _ : state) {
        stack->tail = stack->base; // a reload empties the stack as a whole
        aait_t* root = nullptr;
        insert_range_tree(&root, stack, 0, kRanges, v.data(), &p);
        benchmark::DoNotOptimize(root);
    }
    std::free(stack);
    state.SetItemsProcessed(state.iterations() * kRanges);
}
BENCHMARK(BM_BuildTreeV4)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
