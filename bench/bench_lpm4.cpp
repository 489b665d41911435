// The flat IPv4 longest-prefix index beside the prefix tree it is built from,
// a textbook binary trie and DPDK's LPM (when present), on a
// routing-table-shaped table of 606,000 prefixes. Queries fall inside stored
// prefixes chosen uniformly over the whole table.
//   taskset -c N <build>/bench/bench_lpm4
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_tables.hpp"
#include "patricia_tree_ipv4.h"
#include "vk_lpm4.hpp"

#ifdef VK_HAVE_DPDK
#include <rte_eal.h>
#include <rte_lpm.h>
#endif

namespace {

using namespace vk::bench;

// Each lookup benchmark hands this count to run_lookups and indexes raw() or queries() by the i it
// gets back, so both must hold this many keys: 1,048,576.
constexpr size_t kQueries = 1 << 20;

const std::vector<P4>& table4() {
    static const auto t = bgp_table4(80000);
    return t;
}
const std::vector<uint32_t>& queries() {
    static const auto q = inside4(table4(), kQueries, 41);
    return q;
}
const std::vector<std::array<uint8_t, 4>>& raw() {
    // Converts queries() in order, so entry i is the same address in both forms, and the peers
    // that take bytes answer the same questions as those that take integers.
    static const auto r = [] {
        std::vector<std::array<uint8_t, 4>> r;
        for (uint32_t a : queries()) r.push_back(bytes4(a));
        return r;
    }();
    return r;
}

PATRICIA_TREE_IPV4 tree() {
    // Filled on the first call and kept until the process ends. Callers get the handle by value
    // and share one tree, which V4_FlatIndex and V4_Build_FlatIndex also use as the source for the
    // index.
    static PATRICIA_TREE_IPV4 t = [] {
        PATRICIA_TREE_IPV4 t = CreatePatriciaTree_IPV4(4, copy4, nullptr);
        for (const P4& p : table4()) {
            auto k = bytes4(p.net);
            uint32_t v = p.value;
            InsertPatriciaTreeNodeIPV4(t, reinterpret_cast<char*>(k.data()),
                                       static_cast<short>(p.len), &v);
        }
        return t;
    }();
    return t;
}

void V4_FlatIndex(benchmark::State& state) {
    // A static, because the benchmark library may call this function several times while it
    // settles on an iteration count; the index is built on the first call only, ahead of the timed
    // loop.
    static const vk::lpm4::Index* x = vk::lpm4::Index::build(tree());
    const auto& q = raw();
    run_lookups(state, kQueries, [&](size_t i) {
        const uint8_t* v = x->find(q[i].data());
        benchmark::DoNotOptimize(read4(v));
        return v != nullptr;
    });
    state.counters["bytes_per_prefix"] =
        static_cast<double>(x->bytes()) / static_cast<double>(table4().size());
}

void V4_Patricia(benchmark::State& state) {
    const auto& q = raw();
    PATRICIA_TREE_IPV4 t = tree();
    run_lookups(state, kQueries, [&](size_t i) {
        void* v = MatchPatriciaTreeNodeIPV4(
            t, reinterpret_cast<char*>(const_cast<uint8_t*>(q[i].data())));
        benchmark::DoNotOptimize(read4(v));
        return v != nullptr;
    });
}

void V4_TextbookTrie(benchmark::State& state) {
    static const auto* t = [] {
        auto* x = new BinaryTrie<uint32_t, 32>;
        for (const P4& p : table4()) x->insert(p.net, p.len, p.value);
        return x;
    }();
    const auto& q = queries();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v = 0;
        bool f = t->lookup(q[i], &v);
        benchmark::DoNotOptimize(v);
        return f;
    });
}

#ifdef VK_HAVE_DPDK
void V4_RteLpm(benchmark::State& state) {
    // The EAL may be initialised only once in a process, so start-up and table filling sit in a
    // static initialiser. A failure is kept as a null pointer, and later calls skip as well.
    static struct rte_lpm* l = []() -> struct rte_lpm* {
        const char* argv[] = {"bench_lpm4", "--no-huge", "--no-pci", "--no-shconf",  "-m",
                              "512",        "-l",        "0",        "--log-level=3"};
        if (rte_eal_init(static_cast<int>(sizeof(argv) / sizeof(argv[0])),
                         const_cast<char**>(argv)) < 0)
            return nullptr;
        rte_lpm_config cfg{};
        // Room for 1,048,576 rules, above the 606,000 prefixes of the table.
        cfg.max_rules = 1 << 20;
        cfg.number_tbl8s = 1 << 14;
        struct rte_lpm* x = rte_lpm_create("bench_lpm4", 0, &cfg);
        if (!x) return nullptr;
        for (const P4& p : table4()) rte_lpm_add(x, p.net, static_cast<uint8_t>(p.len), p.value);
        return x;
    }
    ();
    if (!l) {
        state.SkipWithError("rte_lpm unavailable");
        return;
    }
    const auto& q = queries();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v = 0;
        // rte_lpm_lookup returns 0 on a hit and a negative value on a miss, and takes the address
        // in host order, hence queries() and not raw().
        bool f = rte_lpm_lookup(l, q[i], &v) == 0;
        benchmark::DoNotOptimize(v);
        return f;
    });
}
#endif

void V4_Build_FlatIndex(benchmark::State& state) {
    PATRICIA_TREE_IPV4 t = tree();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<vk::lpm4::Index> x(vk::lpm4::Index::build(t));
        // Taken while x is alive, so freeing the index at the end of the iteration is not counted.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!x) state.SkipWithError("build failed");
    }
    state.counters["prefixes"] = static_cast<double>(table4().size());
}

// Runs during static initialisation, before main. raw() pulls in queries() and table4(), so the
// table, the keys and the tree are ready before a benchmark starts.
const bool kPrepared = [] {
    raw();
    tree();
    return true;
}();

} // namespace

BENCHMARK(V4_FlatIndex);
BENCHMARK(V4_Patricia);
BENCHMARK(V4_TextbookTrie);
#ifdef VK_HAVE_DPDK
BENCHMARK(V4_RteLpm);
#endif
BENCHMARK(V4_Build_FlatIndex)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
