// Stabbing queries on the interval tree beside a sorted vector (binary
// search, a scan back bounded by the longest interval, then the hits in
// ascending order through the tree's callback) and, when the
// header is present, the implicit interval tree of libiitii. Ranges and
// query keys are generated from fixed seeds before timing.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "aait.h"
#include "common_inline.h"

#ifdef VK_HAVE_IITII
namespace iitii_peer {
// The definition sits in bench_aait_iitii.cc, a separate C++17 unit, so here the handle is just a
// pointer to pass on. build returns null when it can't make its temporary directory; drop frees
// the handle and removes that directory.
struct Handle;
Handle* build(const uint32_t* first, const uint32_t* last, size_t n);
size_t stab(Handle* h, uint32_t key);
void drop(Handle* h);
} // namespace iitii_peer
#endif

namespace {

using u128 = unsigned __int128;

// Both ends are inclusive, as integers in host order, so a single address has first == last.
struct R4 {
    uint32_t first, last;
};
struct R6 {
    u128 first, last;
};

// Most significant byte first, so that comparing the bytes in order gives the same result as
// comparing the numbers.
std::array<unsigned char, 4> be4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
// Filled from the last byte back, taking the low eight bits before each shift.
std::array<unsigned char, 16> be16(u128 v) {
    std::array<unsigned char, 16> b;
    for (int i = 15; i >= 0; i--, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xff);
    return b;
}

// n disjoint ranges spread over the IPv4 space, in random order.
std::vector<R4> disjoint4(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<R4> out;
    // Range i stays inside slot i, which is what keeps the ranges disjoint. For n = 1,000,000 a
    // slot is 4294 addresses, a length is 1 to 2147, and the largest offset still leaves the
    // slot's last address free. n must not be 0, nor so large that slot / 2 becomes 0.
    const uint64_t slot = (uint64_t{1} << 32) / n;
    for (size_t i = 0; i < n; i++) {
        uint64_t len = 1 + rng() % (slot / 2);
        uint64_t start = i * slot + rng() % (slot - len);
        out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(start + len - 1)});
    }
    // Trees insert in vector order, so without the shuffle the input would arrive sorted by
    // address.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// Ranges that each cover a run of 1 to 64 of the disjoint slots.
std::vector<R4> nested4(size_t n, size_t slots, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<R4> out;
    // The same slot width as disjoint4 when slots equals its n, so these ranges start and end on
    // the borders of its slots.
    const uint64_t slot = (uint64_t{1} << 32) / slots;
    for (size_t i = 0; i < n; i++) {
        uint64_t s = rng() % slots, k = 1 + rng() % 64;
        // Worked in 64 bits because the run may pass the end of the space. With 1,000,000 slots, s
        // = 10 and k = 3 give 42940 to 55821; with 1,000 slots, s = 999 and k = 2 would overshoot
        // and are cut to 4294967295. The same s and k can be drawn twice, so repeats are possible.
        uint64_t start = s * slot, end = std::min<uint64_t>((s + k) * slot, uint64_t{1} << 32) - 1;
        out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
    }
    return out;
}

std::vector<R6> disjoint6(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<R6> out;
    const u128 base = u128{0x20010db8} << 96;
    // One slot is 2^80 addresses, the size of a /48. As in disjoint4, a length is at most half a
    // slot and the offset keeps the range within it.
    const u128 slot = u128{1} << 80;
    for (size_t i = 0; i < n; i++) {
        u128 len = 1 + ((static_cast<u128>(rng()) << 64 | rng()) % (slot / 2));
        u128 start = base + slot * i + (static_cast<u128>(rng()) << 64 | rng()) % (slot - len);
        out.push_back({start, start + len - 1});
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// ---------------------------------------------------------------- library tree

struct Aait {
    aait_t* root = nullptr;
    mstack_t* stack = nullptr;
};

// huge: the stack's area is advised for huge pages, as a loader may do for
// its large stacks; the tree itself is the same.
template <typename R> Aait build_aait(const std::vector<R>& rs, bool huge = false) {
    // The key width in bytes, 4 or 16, which also picks the conversion below. sizeof does not
    // evaluate rs[0], so an empty vector is fine.
    constexpr size_t W = sizeof(rs[0].first);
    Aait t;
    // Room for one node per range, plus the most padding that aligning each node can cost.
    t.stack = mstack_create(rs.size() * (aait_node_alloc_size(W) + alignof(aait_t) - 1) + 64);
    if (huge && t.stack) {
        // madvise needs a page-aligned start, so the area shrinks to whole 4096-byte pages: a base
        // of 0x1010 becomes 0x2000 and an end of 0x5ff0 becomes 0x5000. The advice comes before
        // the inserts so that pages they touch first can already be huge. It is a hint, so its
        // result is not checked.
        uintptr_t b = (reinterpret_cast<uintptr_t>(t.stack->base) + 4095) & ~uintptr_t{4095};
        uintptr_t e = reinterpret_cast<uintptr_t>(t.stack->end) & ~uintptr_t{4095};
        if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
    }
    for (const R& r : rs) {
        if constexpr (W == 4) {
            auto f = be4(r.first), l = be4(r.last);
            aait_find_add(&t.root, f.data(), l.data(), 4, mstack_alloc, t.stack);
        } else {
            auto f = be16(r.first), l = be16(r.last);
            aait_find_add(&t.root, f.data(), l.data(), 16, mstack_alloc, t.stack);
        }
    }
    return t;
}

// Returning nonzero asks the walk to go on; a zero would end it at the first hit and spoil the
// count.
int count_match(void**, void* arg) {
    ++*static_cast<size_t*>(arg);
    return 1;
}

// ---------------------------------------------------------------- sorted vector

// Answers the tree's question: each distinct interval containing the key,
// reported through the same callback in ascending (first, last) order.
template <typename K> class SortedRanges {
    // Parallel arrays, one index per interval. The binary search reads first_ alone, which keeps
    // the ends out of its cache lines.
    std::vector<K> first_, last_;
    std::vector<void*> slot_;
    // The largest last - first, one less than the address count: 10 to 19 gives 9. It stays 0 when
    // there are no ranges.
    K longest_ = 0;

public:
    template <typename R> explicit SortedRanges(const std::vector<R>& rs) {
        // Sorted in a copy, since the benchmarks pass a cached set that other runs share.
        std::vector<R> v(rs);
        // Ordering by both ends puts equal intervals side by side, which std::unique needs, and
        // fixes the order in which walk reports hits.
        std::sort(v.begin(), v.end(), [](const R& a, const R& b) {
            return a.first != b.first ? a.first < b.first : a.last < b.last;
        });
        v.erase(std::unique(
                    v.begin(), v.end(),
                    [](const R& a, const R& b) { return a.first == b.first && a.last == b.last; }),
                v.end());
        for (const R& r : v) {
            first_.push_back(r.first);
            last_.push_back(r.last);
            longest_ = std::max<K>(longest_, r.last - r.first);
        }
        // Null values that exist so that walk can hand the callback a void** for each hit.
        slot_.assign(v.size(), nullptr);
    }
    // Returns 0 if the callback stopped the walk, otherwise 1, also when nothing matched.
    int walk(K key, aait_match_f match_f, void* arg) {
        const size_t end = static_cast<size_t>(std::upper_bound(first_.begin(), first_.end(), key) -
                                               first_.begin());
        // No interval that starts below floor can reach the key: with key 100 and longest_ 30,
        // floor is 70, and a start of 69 ends at 99 at the latest. K is unsigned, so small keys
        // clamp to 0 instead of wrapping.
        const K floor = key > longest_ ? key - longest_ : 0;
        // Steps back to the first candidate, then the loop below runs forward to report in
        // ascending order. One long interval lowers floor for all queries, so nested ranges
        // lengthen this scan.
        size_t i = end;
        while (i > 0 && first_[i - 1] >= floor) --i;
        for (; i < end; i++)
            if (last_[i] >= key && !match_f(&slot_[i], arg)) return 0;
        return 1;
    }
};

// ---------------------------------------------------------------- data sets

constexpr size_t kQueries = 1 << 20;

// keys[i] and hkeys[i] are the same query, as bytes for the tree and as an integer for the others,
// converted ahead so that no run pays for it.
struct Set4 {
    std::vector<R4> ranges;
    std::vector<std::array<unsigned char, 4>> keys;
    std::vector<uint32_t> hkeys;
};

Set4 make_set4(size_t disjoint, size_t nested) {
    Set4 s;
    s.ranges = disjoint4(disjoint, 42 + disjoint);
    // Passing disjoint as the slot count lines the nested ranges up with the disjoint ones. They
    // are appended after the shuffle, so the tree inserts them last.
    auto n = nested4(nested, disjoint, 77);
    s.ranges.insert(s.ranges.end(), n.begin(), n.end());
    std::mt19937_64 rng(9);
    for (size_t i = 0; i < kQueries; i++) {
        // Uniform over the whole space, gaps included. Disjoint ranges fill about a quarter of
        // their slots on average, so without nested ranges roughly one query in four hits.
        uint32_t k = static_cast<uint32_t>(rng());
        s.hkeys.push_back(k);
        s.keys.push_back(be4(k));
    }
    return s;
}

// Generates a set on first use and keeps it for later benchmarks with the same sizes. References
// stay valid because std::map does not move its elements on insertion.
const Set4& set4(size_t disjoint, size_t nested) {
    static std::map<std::pair<size_t, size_t>, Set4> cache;
    auto it = cache.find({disjoint, nested});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(disjoint, nested), make_set4(disjoint, nested)).first;
    return it->second;
}

struct Set6 {
    std::vector<R6> ranges;
    std::vector<std::array<unsigned char, 16>> keys;
    std::vector<u128> hkeys;
};

const Set6& set6() {
    static const Set6 s = [] {
        Set6 s;
        s.ranges = disjoint6(100000, 5);
        std::mt19937_64 rng(10);
        const u128 base = u128{0x20010db8} << 96;
        for (size_t i = 0; i < kQueries; i++) {
            // Keys cover the slots that disjoint6 filled, so base, the slot size and the 100000
            // must change together with the call above.
            u128 k = base + ((static_cast<u128>(rng()) << 64 | rng()) % ((u128{1} << 80) * 100000));
            s.hkeys.push_back(k);
            s.keys.push_back(be16(k));
        }
        return s;
    }();
    return s;
}

// f answers query i and returns its number of hits.
template <typename F> void run_queries(benchmark::State& state, F&& f) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += f(i);
        // The mask works as a wrap because kQueries is a power of two: 1048575 is followed by 0.
        i = (i + 1) & (kQueries - 1);
    }
    // Keeps the sum observable, so that the queries behind it can't be optimised away.
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["hits_per_query"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// ---------------------------------------------------------------- IPv4: size sweep and mixed set

void V4_Aait(benchmark::State& state) {
    const Set4& s = set4(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    Aait t = build_aait(s.ranges);
    run_queries(state, [&](size_t i) {
        size_t hits = 0;
        aait_walk(t.root, s.keys[i].data(), 4, count_match, &hits);
        return hits;
    });
    std::free(t.stack);
}

// The same tree on a huge-page stack, and built from ranges in ascending
// order (nodes then sit in memory roughly in key order).
void V4_AaitVariants(benchmark::State& state) {
    const Set4& s = set4(1000000, 0);
    // A copy, because the sort below must not reorder the cached set.
    std::vector<R4> rs = s.ranges;
    if (state.range(1))
        std::sort(rs.begin(), rs.end(), [](const R4& a, const R4& b) { return a.first < b.first; });
    Aait t = build_aait(rs, state.range(0) != 0);
    run_queries(state, [&](size_t i) {
        size_t hits = 0;
        aait_walk(t.root, s.keys[i].data(), 4, count_match, &hits);
        return hits;
    });
    std::free(t.stack);
}

void V4_SortedVector(benchmark::State& state) {
    const Set4& s = set4(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    SortedRanges<uint32_t> v(s.ranges);
    run_queries(state, [&](size_t i) {
        size_t hits = 0;
        v.walk(s.hkeys[i], count_match, &hits);
        return hits;
    });
}

#ifdef VK_HAVE_IITII
// Repeated ranges are passed on as they are, whereas SortedRanges drops them. Ends stay inclusive
// here; build adds one in 64 bits to make them half-open.
iitii_peer::Handle* build_iitii(const std::vector<R4>& rs) {
    std::vector<uint32_t> f, l;
    for (const R4& r : rs) {
        f.push_back(r.first);
        l.push_back(r.last);
    }
    return iitii_peer::build(f.data(), l.data(), rs.size());
}

void V4_Iitii(benchmark::State& state) {
    const Set4& s = set4(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    iitii_peer::Handle* h = build_iitii(s.ranges);
    if (h == nullptr) {
        state.SkipWithError("iitii build failed");
        return;
    }
    // stab collects the hits in a vector inside the handle and returns its size, so this time
    // includes storing them and no callback.
    run_queries(state, [&](size_t i) { return iitii_peer::stab(h, s.hkeys[i]); });
    iitii_peer::drop(h);
}
#endif

// The timed span covers creating the stack and all inserts; freeing falls outside it.
void V4_Build_Aait(benchmark::State& state) {
    const Set4& s = set4(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Aait t = build_aait(s.ranges);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Read before the free below, as the root node lives in the stack.
        state.counters["height"] = t.root ? t.root->height : 0;
        std::free(t.stack);
    }
}

// Timed from the copy through sorting and removing repeats to filling the arrays; the destructor
// runs after t1.
void V4_Build_SortedVector(benchmark::State& state) {
    const Set4& s = set4(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        SortedRanges<uint32_t> v(s.ranges);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(v);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

#ifdef VK_HAVE_IITII
// The time includes splitting the ranges into two arrays and the library's file work, but not
// drop's removal of the directory.
void V4_Build_Iitii(benchmark::State& state) {
    const Set4& s = set4(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        iitii_peer::Handle* h = build_iitii(s.ranges);
        auto t1 = std::chrono::steady_clock::now();
        if (h == nullptr) {
            state.SkipWithError("iitii build failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        iitii_peer::drop(h);
    }
}
#endif

// ---------------------------------------------------------------- IPv6

void V6_Aait(benchmark::State& state) {
    const Set6& s = set6();
    Aait t = build_aait(s.ranges);
    run_queries(state, [&](size_t i) {
        size_t hits = 0;
        aait_walk(t.root, s.keys[i].data(), 16, count_match, &hits);
        return hits;
    });
    std::free(t.stack);
}

void V6_SortedVector(benchmark::State& state) {
    const Set6& s = set6();
    // The same class with 128-bit keys, so walk's subtraction and comparisons run on u128.
    SortedRanges<u128> v(s.ranges);
    run_queries(state, [&](size_t i) {
        size_t hits = 0;
        v.walk(s.hkeys[i], count_match, &hits);
        return hits;
    });
}

void V6_Build_Aait(benchmark::State& state) {
    const Set6& s = set6();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Aait t = build_aait(s.ranges);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        std::free(t.stack);
    }
}

// The argument order is fixed by the benchmarks: range(0) is the disjoint count, range(1) the
// nested one.
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"disjoint", "nested"});
    for (int64_t n : {1000, 10000, 100000, 1000000}) b->Args({n, 0});
    b->Args({1000000, 100000});
}

void BuildSizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"disjoint", "nested"});
    b->Args({1000000, 0});
    b->Args({1000000, 100000});
}

} // namespace

BENCHMARK(V4_Aait)->Apply(Sizes);
// The plain case, neither huge pages nor sorted input, is V4_Aait with 1000000 and 0.
BENCHMARK(V4_AaitVariants)
    ->ArgNames({"huge_pages", "sorted_input"})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});
BENCHMARK(V4_SortedVector)->Apply(Sizes);
#ifdef VK_HAVE_IITII
BENCHMARK(V4_Iitii)->Apply(Sizes);
#endif
// Manual time makes the library use the span set by SetIterationTime; otherwise freeing the tree
// would count too.
BENCHMARK(V4_Build_Aait)
    ->Apply(BuildSizes)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(V4_Build_SortedVector)
    ->Apply(BuildSizes)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
#ifdef VK_HAVE_IITII
BENCHMARK(V4_Build_Iitii)
    ->Apply(BuildSizes)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(V6_Aait);
BENCHMARK(V6_SortedVector);
BENCHMARK(V6_Build_Aait)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
