// Put and get on the two hash tables of the library beside std::unordered_map
// (reserved; once with its own hash, once with Jenkins') and, when present,
// absl::flat_hash_map. Records of 16 and 32
// bytes keyed by their first 8 bytes; capacities of 64 Ki and 1 Mi entries;
// loads 0.5 and 0.9; hit rates 0, 50 and 100%. Keys are made before timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "adt_hash_tbl.h"
#include "common_inline.h"
#include "hashtable.h"
#include "keyword_hash.h"

#ifdef VK_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

// The key must stay the first member: the hash and compare callbacks read the first 8 bytes of a
// record and nothing else. N has to exceed 8, and the assertion below rules out padding (8 + 8 and
// 8 + 24 bytes).
template <size_t N> struct Rec {
    uint64_t key;
    unsigned char payload[N - 8];
};
static_assert(sizeof(Rec<16>) == 16 && sizeof(Rec<32>) == 32);

// What a record holds besides its key. The map containers keep the key apart, so key and payload
// together again come to N bytes.
template <size_t N> struct Payload { unsigned char b[N - 8]; };

// Keys: `stored` for insertion, then queries with the asked share of hits.
struct Keys {
    std::vector<uint64_t> stored, queries;
};

// Builds a key set once per (capacity, load, hit) triple and hands out a reference into the static
// vector. A later call with a new triple may reallocate that vector, so a caller must be done with
// its reference by then.
const Keys& keys(size_t capacity, int load_pct, int hit_pct) {
    static std::vector<std::pair<std::array<int64_t, 3>, Keys>> cache;
    std::array<int64_t, 3> id{static_cast<int64_t>(capacity), load_pct, hit_pct};
    for (auto& c : cache)
        if (c.first == id) return c.second;
    // The hit rate is left out of this seed, so runs that differ in hit rate alone query a table
    // with the same stored keys.
    std::mt19937_64 rng(capacity * 131 + static_cast<uint64_t>(load_pct));
    Keys k;
    // Integer division rounds down: 65,536 entries at 90% give 58,982 keys. The result must not be
    // zero when hits are asked for, since it is the divisor that picks a stored key.
    const size_t n = capacity * static_cast<size_t>(load_pct) / 100;
    for (size_t i = 0; i < n; i++)
        k.stored.push_back(rng() | 1); // odd keys are stored, even ones never
    std::mt19937_64 q(7 + static_cast<uint64_t>(hit_pct));
    // The count is a power of two because Get wraps its index with a mask.
    for (size_t i = 0; i < (size_t{1} << 20); i++) {
        // The draw is 0 to 99, so 0 never hits and 100 does every time. A miss has its lowest bit
        // cleared and therefore cannot equal a stored key, which is odd.
        if (static_cast<int>(q() % 100) < hit_pct)
            k.queries.push_back(k.stored[q() % n]);
        else
            k.queries.push_back(q() & ~uint64_t{1});
    }
    cache.emplace_back(id, std::move(k));
    return cache.back().second;
}

// ---------------------------------------------------------------- the library's tables

template <size_t N> uint32_t chained_hash(const void* node, const uint32_t total) {
    uint64_t k;
    // Copying the bytes out makes no demand on the alignment of the record pointer.
    std::memcpy(&k, node, 8);
    return jhash_2words(static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32), 0) % total;
}
BOOLEAN chained_equal(const void* stored, const void* node) {
    // memcmp gives 0 for equal keys while the callback answers 1, hence the inversion. The payload
    // takes no part.
    return std::memcmp(stored, node, 8) == 0 ? 1 : 0;
}

// A multiplicative hash, to tell the containers' own cost from Jenkins'.
inline uint32_t mul_hash(uint64_t k, uint32_t total) {
    // The product wraps modulo 2^64 and its upper 32 bits are used, because they depend on more
    // bits of the key than the lower ones do. The remainder then brings the value below total,
    // which must not be zero.
    return static_cast<uint32_t>(((k * 0x9E3779B97F4A7C15ULL) >> 32) % total);
}
template <size_t N> uint32_t chained_mul(const void* node, const uint32_t total) {
    uint64_t k;
    std::memcpy(&k, node, 8);
    return mul_hash(k, total);
}
unsigned int fixed_mul(void* data, int total) {
    uint64_t k;
    std::memcpy(&k, data, 8);
    return mul_hash(k, static_cast<uint32_t>(total));
}

// The table takes its memory from a stack that this object owns. The stack is sized up front for
// one record, one slot and one list head per entry, plus 4,096 bytes, and freeing it in the
// destructor is the whole clean-up.
template <size_t N, bool kMul> struct ChainedBy {
    mstack_t* stack;
    HASHTABLE ht = nullptr;
    explicit ChainedBy(size_t capacity)
        : stack(mstack_create(capacity * (N + sizeof(HASHTABLE_SLOT_T) + sizeof(list_head_t)) +
                              4096)) {
        reset(capacity);
    }
    ~ChainedBy() { std::free(stack); }
    void reset(size_t capacity) {
        // Rewinding must come before the create call, or each new table would be laid behind the
        // old one until the stack ran out. The previous handle is dead from here on.
        stack->tail = stack->base; // the owner empties the stack and creates the table again
        ht = hashtable_create(stack, static_cast<int>(capacity), N,
                              kMul ? chained_mul<N> : chained_hash<N>, chained_equal, nullptr,
                              nullptr);
    }
    bool put(uint64_t k) {
        Rec<N> r{k, {}};
        return hashtable_put(ht, &r) == 0;
    }
    bool get(uint64_t k) const {
        Rec<N> r{k, {}};
        return hashtable_get(ht, &r) != nullptr;
    }
};

template <size_t N, bool kMul> struct FixedBy {
    ADT_HASH_TBL t;
    explicit FixedBy(size_t capacity)
        : t(CreateHashTbl(static_cast<int>(capacity), N, kMul ? fixed_mul : hash_int64, cmp_int64,
                          nullptr, nullptr)) {}
    ~FixedBy() { DeleteHashTbl(&t); }
    // The capacity is ignored: this table keeps the size it was created with and is emptied in
    // place.
    void reset(size_t) { ResetHashTbl(&t); }
    bool put(uint64_t k) {
        Rec<N> r{k, {}};
        return PutHashNode(t, &r) != -1;
    }
    bool get(uint64_t k) const {
        Rec<N> r{k, {}};
        return GetHashPointer(t, &r) != nullptr;
    }
};

// ---------------------------------------------------------------- peers

// One template parameter each, as the benchmarks' template template parameter takes.
template <size_t N> using Chained = ChainedBy<N, false>;
template <size_t N> using Fixed = FixedBy<N, false>;
template <size_t N> using ChainedMul = ChainedBy<N, true>;
template <size_t N> using FixedMul = FixedBy<N, true>;

template <size_t N> struct StdMap {
    std::unordered_map<uint64_t, Payload<N>> m;
    explicit StdMap(size_t capacity) { m.reserve(capacity); }
    // Clearing a std::unordered_map frees its nodes, so the puts that follow pay for allocation
    // again. Reserving keeps rehashing out of the timed fill.
    void reset(size_t capacity) {
        m.clear();
        m.reserve(capacity);
    }
    // True for a new key and false for an overwritten one, so a duplicate would not count as a
    // successful put.
    bool put(uint64_t k) { return m.insert_or_assign(k, Payload<N>{}).second; }
    bool get(uint64_t k) const { return m.find(k) != m.end(); }
};

// The same container keyed through the Jenkins hash the library's tables use,
// to tell the container's cost from the hash function's.
struct JenkinsHash {
    size_t operator()(uint64_t k) const {
        // The same mix as chained_hash without the remainder, since the container reduces the
        // value to a bucket itself.
        return jhash_2words(static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32), 0);
    }
};
template <size_t N> struct StdMapJ {
    std::unordered_map<uint64_t, Payload<N>, JenkinsHash> m;
    explicit StdMapJ(size_t capacity) { m.reserve(capacity); }
    void reset(size_t capacity) {
        m.clear();
        m.reserve(capacity);
    }
    bool put(uint64_t k) { return m.insert_or_assign(k, Payload<N>{}).second; }
    bool get(uint64_t k) const { return m.find(k) != m.end(); }
};

#ifdef VK_HAVE_ABSL
template <size_t N> struct AbslMap {
    absl::flat_hash_map<uint64_t, Payload<N>> m;
    explicit AbslMap(size_t capacity) { m.reserve(capacity); }
    void reset(size_t capacity) {
        m.clear();
        // Reserving again guarantees room for the fill whether or not clear kept the storage.
        m.reserve(capacity);
    }
    bool put(uint64_t k) { return m.insert_or_assign(k, Payload<N>{}).second; }
    bool get(uint64_t k) const { return m.find(k) != m.end(); }
};
#endif

// Args: log2 capacity, load %, hit %.
template <template <size_t> class T, size_t N> void Get(benchmark::State& state) {
    const size_t capacity = size_t{1} << state.range(0);
    const Keys& k =
        keys(capacity, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    T<N> t(capacity);
    // Filling comes before the state loop and so stays out of the time.
    for (uint64_t key : k.stored) t.put(key);
    size_t i = 0, hits = 0;
    // Valid because the number of queries is 2^20; any count that is not a power of two would
    // leave some queries unvisited.
    const size_t mask = k.queries.size() - 1;
    for (auto _ : state) {
        hits += t.get(k.queries[i]);
        i = (i + 1) & mask;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Measured, not copied from the arguments: a table that had refused some of the stored keys
    // would show a rate below the one asked for.
    state.counters["hit_rate"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// One iteration is a complete fill of an emptied table. The 100 passed as hit rate merely selects
// a key set; the queries in it are not used.
template <template <size_t> class T, size_t N> void Put(benchmark::State& state) {
    const size_t capacity = size_t{1} << state.range(0);
    const Keys& k = keys(capacity, static_cast<int>(state.range(1)), 100);
    T<N> t(capacity);
    for (auto _ : state) {
        t.reset(capacity);
        // The clock starts after the reset, so emptying or rebuilding the table is not charged to
        // the puts.
        auto t0 = std::chrono::steady_clock::now();
        size_t ok = 0;
        for (uint64_t key : k.stored) ok += t.put(key);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ok);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // Counts puts rather than fills: at 64 Ki entries and 90% load, one iteration adds 58,982
    // items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.stored.size()));
}

void GetArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"log2cap", "load", "hit"});
    for (int64_t cap : {16, 20})
        for (int64_t load : {50, 90})
            for (int64_t hit : {0, 50, 100}) b->Args({cap, load, hit});
}

void PutArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"log2cap", "load"});
    for (int64_t cap : {16, 20})
        for (int64_t load : {50, 90}) b->Args({cap, load});
    // Needed because Put reports its own time through SetIterationTime; otherwise the resets would
    // be counted too.
    b->UseManualTime();
}

// T must be a template taking just the record size, which is why the two-parameter tables have
// aliases. Its spelling goes into the name, as in "Get/Chained/rec16".
#define VK_HASH_BENCH(T, N)                                                                        \
    BENCHMARK(Get<T, N>)->Name("Get/" #T "/rec" #N)->Apply(GetArgs);                               \
    BENCHMARK(Put<T, N>)->Name("Put/" #T "/rec" #N)->Apply(PutArgs);

} // namespace

// Each such line registers 12 Get runs and 4 Put runs.
VK_HASH_BENCH(Chained, 16)
VK_HASH_BENCH(ChainedMul, 16)
VK_HASH_BENCH(Fixed, 16)
VK_HASH_BENCH(FixedMul, 16)
VK_HASH_BENCH(StdMap, 16)
VK_HASH_BENCH(StdMapJ, 16)
#ifdef VK_HAVE_ABSL
VK_HASH_BENCH(AbslMap, 16)
#endif
VK_HASH_BENCH(Chained, 32)
VK_HASH_BENCH(ChainedMul, 32)
VK_HASH_BENCH(Fixed, 32)
VK_HASH_BENCH(FixedMul, 32)
VK_HASH_BENCH(StdMap, 32)
VK_HASH_BENCH(StdMapJ, 32)
#ifdef VK_HAVE_ABSL
VK_HASH_BENCH(AbslMap, 32)
#endif

BENCHMARK_MAIN();
