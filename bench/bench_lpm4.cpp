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

#include "bench_dpdk.hpp"
#include "bench_tables.hpp"
#include "patricia_tree_ipv4.h"
#include "vk_lpm4.hpp"

#ifdef VK_HAVE_DPDK
#include <rte_lpm.h>
#endif

namespace {

using namespace vk::bench;

// Seconds on the monotonic clock. The starting point is arbitrary, so only the difference of two
// calls means anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Must stay a power of two: V4_SideBySide wraps its position with a mask instead of a division.
constexpr size_t kQueries = 1 << 20;

const std::vector<P4>& table4() {
    static const auto t = bgp_table4(80000);
    return t;
}
const std::vector<uint32_t>& queries() {
    static const auto q = inside4(table4(), kQueries, 41);
    return q;
}
// The addresses of queries() in the same order, as bytes: the flat index and the tree take a byte
// pointer, the trie and rte_lpm an integer. Position i is thus the same query for each of them.
const std::vector<std::array<uint8_t, 4>>& raw() {
    static const auto r = [] {
        std::vector<std::array<uint8_t, 4>> r;
        for (uint32_t a : queries()) r.push_back(bytes4(a));
        return r;
    }();
    return r;
}

// Built on the first call and shared by the benchmarks from then on, so none of them may insert
// into it or delete it.
PATRICIA_TREE_IPV4 tree() {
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
    // The library may enter this function several times while it settles the iteration count; the
    // static keeps the build to the first entry.
    static const vk::lpm4::Index* x = vk::lpm4::Index::build(tree());
    const auto& q = raw();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v;
        bool f = x->find_value(q[i].data(), &v);
        benchmark::DoNotOptimize(v);
        return f;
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
// The static also remembers a failure: after one null result, later calls return null without
// trying again.
struct rte_lpm* rte() {
    static struct rte_lpm* l = []() -> struct rte_lpm* {
        if (!vk::bench::start_dpdk("bench_lpm4", "512")) return nullptr;
        rte_lpm_config cfg{};
        // Room for 1,048,576 rules, above the 606,000 stored. A tbl8 group is taken for each /24
        // that holds longer prefixes, so the second limit allows 16,384 such /24s.
        cfg.max_rules = 1 << 20;
        cfg.number_tbl8s = 1 << 14;
        struct rte_lpm* x = rte_lpm_create("bench_lpm4", 0, &cfg);
        if (!x) return nullptr;
        for (const P4& p : table4()) rte_lpm_add(x, p.net, static_cast<uint8_t>(p.len), p.value);
        return x;
    }
    ();
    return l;
}

void V4_RteLpm(benchmark::State& state) {
    struct rte_lpm* l = rte();
    if (!l) {
        state.SkipWithError("rte_lpm unavailable");
        // SkipWithError does not leave the function; the return keeps the null table away from the
        // lookups.
        return;
    }
    const auto& q = queries();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v = 0;
        // rte_lpm_lookup returns 0 on a hit and a negative code on a miss.
        bool f = rte_lpm_lookup(l, q[i], &v) == 0;
        benchmark::DoNotOptimize(v);
        return f;
    });
}
#endif

// The flat index, the tree and (when present) DPDK's LPM in one process,
// alternating blocks of each over the same queries so that all meet the same
// machine state; the counters are ns per lookup and the speed of each
// against rte_lpm's (its time over theirs: 1 is as fast). The argument is
// how many distinct queries go round: all of them, or 64 whose lines stay
// cached (what a lookup costs the processor).
void V4_SideBySide(benchmark::State& state) {
    static const vk::lpm4::Index* x = vk::lpm4::Index::build(tree());
    const auto& q = raw();
    const auto& h = queries();
    // The argument must be a power of two no larger than kQueries: 64 gives mask 63, so i runs
    // from 0 to 63 and then returns to 0.
    const size_t mask = static_cast<size_t>(state.range(0)) - 1;
    PATRICIA_TREE_IPV4 t = tree();
#ifdef VK_HAVE_DPDK
    struct rte_lpm* l = rte();
    if (!l) {
        state.SkipWithError("rte_lpm unavailable");
        return;
    }
#endif
    // The clock is read once per 4096 lookups, which spreads its cost thin. With 64 queries a
    // block goes round them 64 times; with all of them, 256 iterations make one full round.
    constexpr size_t kBlock = 4096;
    size_t i = 0, sum = 0;
    double tf = 0, tp = 0, tr = 0;
    for (auto _ : state) {
        const size_t from = i;
        double t0 = now();
        for (size_t k = 0; k < kBlock; k++, i = (i + 1) & mask) {
            uint32_t v;
            x->find_value(q[i].data(), &v);
            sum += v;
        }
        double t1 = now();
        // Back to the block's start, so that the next contender meets the same queries. Only the
        // third loop's advance carries over to the next iteration.
        i = from;
        for (size_t k = 0; k < kBlock; k++, i = (i + 1) & mask)
            sum += read4(MatchPatriciaTreeNodeIPV4(
                t, reinterpret_cast<char*>(const_cast<uint8_t*>(q[i].data()))));
        double t2 = now();
        i = from;
#ifdef VK_HAVE_DPDK
        for (size_t k = 0; k < kBlock; k++, i = (i + 1) & mask) {
            uint32_t v = 0;
            rte_lpm_lookup(l, h[i], &v);
            sum += v;
        }
#else
        // Without DPDK this loop still moves i on to the next block; its time lands in tr, which
        // no counter then reports.
        for (size_t k = 0; k < kBlock; k++, i = (i + 1) & mask) sum += h[i];
#endif
        double t3 = now();
        tf += t1 - t0;
        tp += t2 - t1;
        tr += t3 - t2;
        // The reported time is that of the flat index's block alone, so the library picks the
        // iteration count from it, while the real run also includes the other two blocks.
        state.SetIterationTime(t1 - t0);
    }
    // The answers of all the loops end in sum; using it here stops the compiler from dropping the
    // lookups.
    benchmark::DoNotOptimize(sum);
    const double n = static_cast<double>(state.iterations()) * kBlock;
    // Seconds over lookups, in nanoseconds: 40.96 microseconds for one block of 4096 gives 10.
    state.counters["flat_ns"] = tf / n * 1e9;
    state.counters["tree_ns"] = tp / n * 1e9;
#ifdef VK_HAVE_DPDK
    state.counters["rte_ns"] = tr / n * 1e9;
    state.counters["flat_vs_rte"] = tr / tf;
    state.counters["tree_vs_rte"] = tr / tp;
#endif
}

void V4_Build_FlatIndex(benchmark::State& state) {
    PATRICIA_TREE_IPV4 t = tree();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Freed at the end of each pass, after the clock has been read, so the time covers the
        // build and not the release.
        std::unique_ptr<vk::lpm4::Index> x(vk::lpm4::Index::build(t));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!x) state.SkipWithError("build failed");
    }
    state.counters["prefixes"] = static_cast<double>(table4().size());
}

// Runs during static initialization, before main. raw() pulls in queries() and table4(), so the
// table, the queries and the tree exist before a benchmark starts.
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
BENCHMARK(V4_SideBySide)->ArgName("queries")->Arg(kQueries)->Arg(64)->UseManualTime();
BENCHMARK(V4_Build_FlatIndex)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
