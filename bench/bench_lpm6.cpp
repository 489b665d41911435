// The flat IPv6 longest-prefix index beside the prefix tree it is built from,
// a textbook binary trie, one hash table per prefix length and DPDK's LPM6
// (when present), on a routing-table-shaped table of 200,000 prefixes; and
// the flat IPv4 index on a 606,000-prefix table in the same run, for the
// ratio of an IPv6 lookup to an IPv4 one. Queries fall inside stored
// prefixes chosen uniformly over the whole table.
//   taskset -c N <build>/bench/bench_lpm6
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "bench_dpdk.hpp"
#include "bench_tables.hpp"
#include "patricia_tree_ipv4.h"
#include "patricia_tree_ipv6.h"
#include "vk_lpm4.hpp"
#include "vk_lpm6.hpp"

#ifdef VK_HAVE_DPDK
#include <rte_lpm6.h>
#include <rte_malloc.h>
#endif

namespace {

using namespace vk::bench;

// A power of two, since run_chain and V6_BlockPrefetch wrap their positions with a mask.
constexpr size_t kQueries = 1 << 20;

// Bytes handed out from malloc's arenas plus those in blocks it maps directly; large arrays land
// in the second group, so either figure alone would miss part of a structure. Callers subtract two
// readings, which holds only if nothing unrelated is allocated or freed in between.
size_t heap_in_use() {
    return mallinfo2().uordblks + mallinfo2().hblkhd;
}

const std::vector<P6>& table6() {
    static const auto t = bgp_table6(80000);
    return t;
}
const std::vector<P4>& table4() {
    static const auto t = bgp_table4(80000);
    return t;
}

// One query set in two forms with matching positions: raw for the lookups that take bytes, host
// for the trie and the hash tables, which take an integer.
struct Q6 {
    std::vector<std::array<uint8_t, 16>> raw;
    std::vector<u128> host;
};
const Q6& queries6() {
    static const Q6 q = [] {
        Q6 q;
        q.host = inside6(table6(), kQueries, 61);
        for (u128 a : q.host) q.raw.push_back(bytes6(a));
        return q;
    }();
    return q;
}
const std::vector<std::array<uint8_t, 4>>& queries4() {
    static const auto q = [] {
        std::vector<std::array<uint8_t, 4>> q;
        for (uint32_t a : inside4(table4(), kQueries, 41)) q.push_back(bytes4(a));
        return q;
    }();
    return q;
}

// Makes a new tree on each call and leaves it to the caller: tree6() keeps one for the whole run,
// while V6_Build_Patricia deletes each one it times.
PATRICIA_TREE_IPV6 build_tree6() {
    PATRICIA_TREE_IPV6 t = CreatePatriciaTree_IPV6(4, copy4, nullptr);
    for (const P6& p : table6()) {
        auto k = bytes6(p.net);
        // The table is const, so key and value go through locals that can give the call writable
        // pointers.
        uint32_t v = p.value;
        InsertPatriciaTreeNodeIPV6(t, reinterpret_cast<char*>(k.data()), static_cast<short>(p.len),
                                   &v);
    }
    return t;
}
PATRICIA_TREE_IPV4 build_tree4() {
    PATRICIA_TREE_IPV4 t = CreatePatriciaTree_IPV4(4, copy4, nullptr);
    for (const P4& p : table4()) {
        auto k = bytes4(p.net);
        uint32_t v = p.value;
        InsertPatriciaTreeNodeIPV4(t, reinterpret_cast<char*>(k.data()), static_cast<short>(p.len),
                                   &v);
    }
    return t;
}

PATRICIA_TREE_IPV6 tree6() {
    static PATRICIA_TREE_IPV6 t = build_tree6();
    return t;
}
PATRICIA_TREE_IPV4 tree4() {
    static PATRICIA_TREE_IPV4 t = build_tree4();
    return t;
}
// The first call sets off the chain of first-use builds: the index needs tree6(), which needs
// table6(). Later calls return the same index.
const vk::lpm6::Index& index6() {
    static const vk::lpm6::Index* x = vk::lpm6::Index::build(tree6());
    return *x;
}
const vk::lpm4::Index& index4() {
    static const vk::lpm4::Index* x = vk::lpm4::Index::build(tree4());
    return *x;
}
// Not among the things prepared before main: it is built when V6_TextbookTrie first asks for it,
// ahead of that benchmark's loop.
const BinaryTrie<u128, 128>& trie6() {
    static const auto* t = [] {
        auto* x = new BinaryTrie<u128, 128>;
        for (const P6& p : table6()) x->insert(p.net, p.len, p.value);
        return x;
    }();
    return *t;
}

// Peer: one hash table per stored length, probed from the longest down.
class LengthMaps {
    struct H {
        size_t operator()(u128 v) const {
            // Folds 128 bits into 64. Multiplication binds tighter than the xor, so only the high
            // half is multiplied before the low half is mixed in. The last step brings high bits
            // down into the low ones. For v = 1 the high half is 0, so h is 1, the shift adds
            // nothing and the hash is 1.
            uint64_t h =
                static_cast<uint64_t>(v >> 64) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(v);
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    // Indexed directly by prefix length, 0 to 128 inclusive, hence 129 tables.
    std::unordered_map<u128, uint32_t, H> maps_[129];
    // The distinct lengths in use, longest first. lookup() depends on this order for its answer,
    // not just for speed.
    std::vector<int> lens_;

public:
    // net must have its bits past len cleared: lookup() masks the address before probing, so a key
    // with stray bits would never match. Inserting the same prefix again replaces its value.
    void insert(u128 net, int len, uint32_t v) {
        maps_[len][net] = v;
        if (std::find(lens_.begin(), lens_.end(), len) == lens_.end()) {
            lens_.push_back(len);
            // An ascending sort through reverse iterators leaves the vector descending: 48, 32
            // with 40 appended becomes 48, 40, 32. It runs only when a new length appears, so at
            // most 129 times.
            std::sort(lens_.rbegin(), lens_.rend());
        }
    }
    // The first hit is the longest match because the lengths descend: an address inside a stored
    // /32 and a stored /48 is answered by the /48 before the /32 is probed. A miss costs one probe
    // per length in use and leaves *v untouched.
    bool lookup(u128 a, uint32_t* v) const {
        for (int len : lens_) {
            auto it = maps_[len].find(a & mask6(len));
            if (it != maps_[len].end()) {
                *v = it->second;
                return true;
            }
        }
        return false;
    }
};
// Written by the first call of maps6() and zero until then, so call maps6() before reading it.
size_t g_maps6_bytes;
const LengthMaps& maps6() {
    static const auto* t = [] {
        // The difference counts the hash tables alone because table6() was already generated
        // before main; if it were first built inside this interval, its vector would be counted
        // too.
        size_t before = heap_in_use();
        auto* x = new LengthMaps;
        for (const P6& p : table6()) x->insert(p.net, p.len, p.value);
        g_maps6_bytes = heap_in_use() - before;
        return x;
    }();
    return *t;
}

// Dependent lookups: each query's position depends on the previous answer,
// as when a record's lookups cannot overlap with the next record's (a
// per-record call with a fence on entry): latency, not throughput.
template <typename F> void run_chain(benchmark::State& state, F&& f) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        uint32_t v = f(i);
        hits += v != 0;
        // Steps by 1 or 2 according to the answer's low bit: from position 10, an answer of 6
        // leads to 11 and an answer of 7 to 12. The processor needs the answer before it can
        // address the next query, which is what stops the lookups overlapping.
        i = (i + 1 + (v & 1)) & (kQueries - 1);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void V6_FlatIndex(benchmark::State& state) {
    const auto& q = queries6();
    const auto& x = index6();
    run_lookups(state, kQueries, [&](size_t i) {
        const uint8_t* v = x.find(q.raw[i].data());
        // find() yields only a pointer; reading through it puts the load of the value inside the
        // timed work.
        benchmark::DoNotOptimize(read4(v));
        return v != nullptr;
    });
    state.counters["bytes_per_prefix"] =
        static_cast<double>(x.bytes()) / static_cast<double>(table6().size());
    state.counters["intervals"] = static_cast<double>(x.intervals());
}

// The IPv6 index's block search with the first 8 lines of a block fetched
// with its header (as find() does) and with the header's line alone, in
// alternating blocks of one process; the ratio counter is the time with
// the 8 lines over the time without. The arguments: how many distinct
// queries go round (all, or 64 whose lines stay cached), and whether each
// query waits for the previous answer (as one record's lookups after
// another's) or not (as a batch's).
void V6_BlockPrefetch(benchmark::State& state) {
    const auto& q = queries6();
    const auto& t = index6().table();
    const size_t mask = static_cast<size_t>(state.range(0)) - 1;
    const bool chain = state.range(1) != 0;
    // The table is searched with the address as two 64-bit integers. The bytes are in network
    // order, so each half is swapped on a little-endian machine: 20 01 0d b8 at the front becomes
    // 0x20010db8 at the top of the first half. Done here, the conversion stays out of the timed
    // loops.
    std::vector<std::pair<uint64_t, uint64_t>> keys;
    for (const auto& r : q.raw) {
        uint64_t hi, lo;
        memcpy(&hi, r.data(), 8);
        memcpy(&lo, r.data() + 8, 8);
        keys.push_back({__builtin_bswap64(hi), __builtin_bswap64(lo)});
    }
    constexpr size_t kBlock = 4096;
    size_t i = 0, sum = 0;
    double t8 = 0, t1 = 0;
    for (auto _ : state) {
        const size_t from = i;
        auto t0 = std::chrono::steady_clock::now();
        for (size_t k = 0; k < kBlock; k++) {
            const uint32_t e = t.find_fetching<8>(keys[i].first, keys[i].second);
            sum += e;
            // With chain off the step is always 1 and does not wait for e, so successive lookups
            // can overlap; with it on, the low bit of e decides between 1 and 2.
            i = (i + 1 + (chain ? (e & 1) : 0)) & mask;
        }
        auto ta = std::chrono::steady_clock::now();
        // The second loop replays the first one's queries. In chain mode it follows the same path
        // as long as both variants return equal answers, since the answers choose the steps.
        i = from;
        for (size_t k = 0; k < kBlock; k++) {
            const uint32_t e = t.find_fetching<1>(keys[i].first, keys[i].second);
            sum += e;
            i = (i + 1 + (chain ? (e & 1) : 0)) & mask;
        }
        auto tb = std::chrono::steady_clock::now();
        t8 += std::chrono::duration<double>(ta - t0).count();
        t1 += std::chrono::duration<double>(tb - ta).count();
        // Covers both blocks, 8192 lookups; the cost of one variant is in the counters below.
        state.SetIterationTime(std::chrono::duration<double>(tb - t0).count());
    }
    benchmark::DoNotOptimize(sum);
    const double n = static_cast<double>(state.iterations()) * kBlock;
    state.counters["lines8_ns"] = t8 / n * 1e9;
    state.counters["lines1_ns"] = t1 / n * 1e9;
    // Below 1 the eight lines pay off: 30 ns against 40 ns gives 0.75.
    state.counters["ratio"] = t8 / t1;
}

void V4_FlatIndex(benchmark::State& state) {
    const auto& q = queries4();
    const auto& x = index4();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v;
        bool f = x.find_value(q[i].data(), &v);
        benchmark::DoNotOptimize(v);
        return f;
    });
    state.counters["bytes_per_prefix"] =
        static_cast<double>(x.bytes()) / static_cast<double>(table4().size());
}

void V4_FlatIndex_Chain(benchmark::State& state) {
    const auto& q = queries4();
    const auto& x = index4();
    run_chain(state, [&](size_t i) {
        uint32_t v;
        x.find_value(q[i].data(), &v);
        return v;
    });
}
void V6_FlatIndex_Chain(benchmark::State& state) {
    const auto& q = queries6();
    const auto& x = index6();
    // The value read through the pointer chooses the next query, so the latency of that last load
    // is part of the measured chain.
    run_chain(state, [&](size_t i) { return read4(x.find(q.raw[i].data())); });
}
void V6_Patricia(benchmark::State& state) {
    const auto& q = queries6();
    PATRICIA_TREE_IPV6 t = tree6();
    run_lookups(state, kQueries, [&](size_t i) {
        void* v = MatchPatriciaTreeNodeIPV6(
            t, reinterpret_cast<char*>(const_cast<uint8_t*>(q.raw[i].data())));
        benchmark::DoNotOptimize(read4(v));
        return v != nullptr;
    });
}

void V6_TextbookTrie(benchmark::State& state) {
    const auto& q = queries6();
    const auto& t = trie6();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v = 0;
        bool f = t.lookup(q.host[i], &v);
        benchmark::DoNotOptimize(v);
        return f;
    });
    // Worked out from the node count and node size, so allocator overhead is left out, unlike the
    // heap difference used for the hash tables.
    state.counters["bytes_per_prefix"] =
        static_cast<double>(t.nodes() * t.node_bytes) / static_cast<double>(table6().size());
}

void V6_HashPerLength(benchmark::State& state) {
    const auto& q = queries6();
    // Also fills g_maps6_bytes, which the counter below reads.
    const auto& t = maps6();
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v = 0;
        bool f = t.lookup(q.host[i], &v);
        benchmark::DoNotOptimize(v);
        return f;
    });
    state.counters["bytes_per_prefix"] =
        static_cast<double>(g_maps6_bytes) / static_cast<double>(table6().size());
}

#ifdef VK_HAVE_DPDK
// Set by lpm6() once its table is complete; it remains zero if the setup fails.
double g_lpm6_build_ms;
size_t g_lpm6_bytes; // DPDK heap taken: its tables are sized by the configuration up front
struct rte_lpm6* lpm6() {
    static struct rte_lpm6* l = []() -> struct rte_lpm6* {
        if (!vk::bench::start_dpdk("bench_lpm6", "1024")) return nullptr;
        // Started after DPDK itself is up, so the build time covers creating the table and adding
        // the prefixes, not the environment's startup.
        auto t0 = std::chrono::steady_clock::now();
        rte_lpm6_config cfg{};
        // 262,144 rules leave room above the 200,000 stored. The tbl8 limit is higher than the
        // rule limit because one prefix can need several groups: the first table resolves 24 bits
        // and each group 8 more, so a /48 can take three.
        cfg.max_rules = 1 << 18;
        cfg.number_tbl8s = 1 << 19;
        struct rte_lpm6* x = rte_lpm6_create("bench_lpm6", 0, &cfg);
        if (!x) return nullptr;
        for (const P6& p : table6()) {
            auto b = bytes6(p.net);
            // One failed add gives up the whole table: with prefixes missing, its lookups would
            // not be comparable with the others'. The null is remembered, so the benchmark is
            // skipped each time.
            if (rte_lpm6_add(x, b.data(), static_cast<uint8_t>(p.len), p.value) < 0) {
                std::fprintf(stderr, "rte_lpm6_add failed: peer skipped\n");
                rte_lpm6_free(x);
                return nullptr;
            }
        }
        g_lpm6_build_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        rte_malloc_socket_stats st{};
        // The figure is everything allocated in DPDK's heap on socket 0, not this table alone. If
        // the query fails, the byte count stays zero.
        if (rte_malloc_get_socket_stats(0, &st) == 0) g_lpm6_bytes = st.heap_allocsz_bytes;
        return x;
    }
    ();
    return l;
}

void V6_RteLpm6(benchmark::State& state) {
    const auto& q = queries6();
    struct rte_lpm6* l = lpm6();
    if (!l) {
        state.SkipWithError("rte_lpm6 unavailable");
        return;
    }
    run_lookups(state, kQueries, [&](size_t i) {
        uint32_t v = 0;
        bool f = rte_lpm6_lookup(l, q.raw[i].data(), &v) == 0;
        benchmark::DoNotOptimize(v);
        return f;
    });
    // The duration of the single build in lpm6(), carried over as a counter; this loop times
    // lookups only.
    state.counters["build_ms"] = g_lpm6_build_ms;
    state.counters["bytes_per_prefix"] =
        static_cast<double>(g_lpm6_bytes) / static_cast<double>(table6().size());
}
#endif

void V6_Build_FlatIndex(benchmark::State& state) {
    PATRICIA_TREE_IPV6 t = tree6();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The index is released when the pass ends, after the clock is read, so freeing it is not
        // timed.
        std::unique_ptr<vk::lpm6::Index> x(vk::lpm6::Index::build(t));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!x) state.SkipWithError("build failed");
    }
    state.counters["prefixes"] = static_cast<double>(table6().size());
}

void V4_Build_FlatIndex(benchmark::State& state) {
    PATRICIA_TREE_IPV4 t = tree4();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<vk::lpm4::Index> x(vk::lpm4::Index::build(t));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!x) state.SkipWithError("build failed");
    }
    state.counters["prefixes"] = static_cast<double>(table4().size());
}

void V6_Build_Patricia(benchmark::State& state) {
    for (auto _ : state) {
        // Read before the clock starts, so walking malloc's state is not counted as build time.
        size_t before = heap_in_use();
        auto t0 = std::chrono::steady_clock::now();
        PATRICIA_TREE_IPV6 t = build_tree6();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Must be read while the tree is still alive. Each pass overwrites the counter, so the
        // last one is reported.
        state.counters["bytes_per_prefix"] =
            static_cast<double>(heap_in_use() - before) / static_cast<double>(table6().size());
        // Outside the timed span; without it each pass would leave a whole tree on the heap.
        DeletePatriciaTreeIPV6(&t, nullptr);
    }
}

// Everything is generated before the first timed loop.
const bool kPrepared = [] {
    // These four calls bring in the tables and trees they depend on, during static initialization.
    // The trie, the hash tables and DPDK's table are built on first use, ahead of the loop that
    // needs them.
    queries6();
    queries4();
    index6();
    index4();
    return true;
}();

} // namespace

BENCHMARK(V4_FlatIndex);
BENCHMARK(V6_FlatIndex);
// The pairs are query count and chain flag: all queries free-running, all queries chained, and 64
// cached queries free-running.
BENCHMARK(V6_BlockPrefetch)
    ->ArgNames({"queries", "chain"})
    ->Args({kQueries, 0})
    ->Args({kQueries, 1})
    ->Args({64, 0})
    ->UseManualTime();
BENCHMARK(V4_FlatIndex_Chain);
BENCHMARK(V6_FlatIndex_Chain);
BENCHMARK(V6_Patricia);
BENCHMARK(V6_TextbookTrie);
BENCHMARK(V6_HashPerLength);
#ifdef VK_HAVE_DPDK
BENCHMARK(V6_RteLpm6);
#endif
// The count is fixed because one build is long enough to time by itself; manual time leaves out
// the release of each index.
BENCHMARK(V6_Build_FlatIndex)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(V4_Build_FlatIndex)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(V6_Build_Patricia)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
