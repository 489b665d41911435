// Longest-prefix match on routing-table-shaped IPv4 and IPv6 tables: the
// library's prefix trees beside a textbook binary trie, one hash map per
// prefix length (when absl is present) and the DPDK LPM tables (when present).
// Tables and query keys are generated from fixed seeds before any timing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bench_dpdk.hpp"
#include "patricia_tree_ipv4.h"
#include "patricia_tree_ipv6.h"

#ifdef VK_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif
#ifdef VK_HAVE_DPDK
#include <rte_lpm.h>
#include <rte_lpm6.h>
#endif

namespace {

using u128 = unsigned __int128;

// Small blocks are counted in uordblks and blocks that malloc maps directly in hblkhd. Both are
// needed, since a large vector or hash table may live in a mapping of its own.
size_t heap_in_use() {
    return mallinfo2().uordblks + mallinfo2().hblkhd;
}

// ---------------------------------------------------------------- tables

struct P4 {
    // Host byte order, with all bits below len zero, because table4 masks the address before
    // storing it.
    uint32_t net;
    int len;
    // Runs from 1 to 65000, so 0 is not the hop of a stored prefix.
    uint32_t hop;
};
struct P6 {
    u128 net;
    int len;
    uint32_t hop;
};

// Network mask in host order: len 24 gives ~0 << 8 = 0xffffff00. Length 0 is handled apart because
// shifting a 32-bit value by 32 is undefined.
uint32_t mask4(int len) {
    return len == 0 ? 0 : ~uint32_t{0} << (32 - len);
}
// As mask4 for 128 bits; its complement, ~mask6(len), selects the host bits that the generators
// fill at random.
u128 mask6(int len) {
    return len == 0 ? 0 : ~u128{0} << (128 - len);
}

// About 900,000 distinct prefixes: 60% /24, the rest over /8../23 weighted
// towards the longer ones, as in a full routing table. Unicast space only.
const std::vector<P4>& table4() {
    // Built on the first call and shared by reference afterwards, so trees, maps and query keys
    // all work from the same prefixes.
    static const std::vector<P4> t = [] {
        std::mt19937_64 rng(0x5eed4);
        std::set<std::pair<uint32_t, int>> seen;
        std::vector<P4> out;
        // Index 0 stands for /8 and index 15 for /23. The weights add up to 211, so a draw gives
        // /23 in 60 of 211 cases and /16, the small peak at index 8, in 30 of 211.
        std::discrete_distribution<int> other(
            {1, 1, 1, 1, 2, 2, 3, 4, 30, 6, 8, 12, 18, 26, 36, 60});
        while (out.size() < 900000) {
            // The 60% applies to draws, not to kept entries: short lengths repeat more often and
            // are then drawn again.
            int len = rng() % 100 < 60 ? 24 : 8 + other(rng);
            uint32_t a = static_cast<uint32_t>(rng());
            uint32_t top = a >> 24;
            // Drops 0/8, 10/8, 127/8 and everything from 224 up. The loop counts kept entries, so
            // a rejected draw does not shrink the table.
            if (top == 0 || top == 10 || top == 127 || top >= 224) continue;
            uint32_t net = a & mask4(len);
            if (seen.insert({net, len}).second)
                out.push_back({net, len, static_cast<uint32_t>(out.size() % 65000 + 1)});
        }
        return out;
    }();
    return t;
}

// About 200,000 prefixes under a few allocation blocks, mostly /32 to /48.
const std::vector<P6>& table6() {
    static const std::vector<P6> t = [] {
        std::mt19937_64 rng(0x5eed6);
        // Each constant fills the top 16 bits of the address: 0x2400 << 112 is 2400::.
        const u128 blocks[] = {u128{0x2001} << 112, u128{0x2400} << 112, u128{0x2600} << 112,
                               u128{0x2800} << 112, u128{0x2a00} << 112, u128{0x2c00} << 112};
        // Runs parallel to blocks: the first block fixes 16 bits, the others 12.
        const int block_len[] = {16, 12, 12, 12, 12, 12};
        std::set<std::pair<u128, int>> seen;
        std::vector<P6> out;
        while (out.size() < 200000) {
            int r = static_cast<int>(rng() % 100);
            // Shares of the draws: 40% /48, 25% /32, 25% spread over /29 to /47, 7% over /19 to
            // /28 and 3% over /56 to /64. The shortest, /19, is longer than any block length, so
            // masking to len cannot cut into the block's own bits.
            int len = r < 40   ? 48
                      : r < 65 ? 32
                      : r < 90 ? 29 + static_cast<int>(rng() % 19)
                      : r < 97 ? 19 + static_cast<int>(rng() % 10)
                               : 56 + static_cast<int>(rng() % 9);
            int b = static_cast<int>(rng() % 6);
            u128 a = (static_cast<u128>(rng()) << 64) | rng();
            // Clears the random bits that the block fixes, then sets the block there; the rest of
            // the address stays random.
            a = blocks[b] | (a & ~mask6(block_len[b]));
            u128 net = a & mask6(len);
            if (seen.insert({net, len}).second)
                out.push_back({net, len, static_cast<uint32_t>(out.size() % 65000 + 1)});
        }
        return out;
    }();
    return t;
}

// The most significant octet comes first whatever the machine's byte order: 0x0a000001 becomes 0a
// 00 00 01.
std::array<char, 4> bytes4(uint32_t v) {
    uint32_t n = htonl(v);
    std::array<char, 4> b;
    std::memcpy(b.data(), &n, 4);
    return b;
}
// Fills from the last byte backwards while shifting the value down, so byte 0 ends up with the top
// eight bits.
std::array<char, 16> bytes6(u128 v) {
    std::array<char, 16> b;
    for (int i = 15; i >= 0; i--, v >>= 8) b[i] = static_cast<char>(v & 0xff);
    return b;
}

// Must stay a power of two, because run_lookups wraps its index with a mask.
constexpr size_t kQueries = 1 << 20;

// The values double as benchmark arguments, as indexes into the q[3] caches and as seed offsets. A
// new kind needs larger caches, a wider loop in kPrepared and an entry in Args.
enum Kind { kRandom, kInside, kHot };

// Keys in network byte order (as the trees take them) and as integers.
struct Queries4 {
    // Entry i here and entry i in host are the same address, so peers that take different forms
    // still answer the same questions in the same order.
    std::vector<std::array<char, 4>> raw;
    std::vector<uint32_t> host;
};
struct Queries6 {
    std::vector<std::array<char, 16>> raw;
    std::vector<u128> host;
};

// Fills the cache for one kind on first use; a non-empty raw marks it as done. Each kind has its
// own seed, so its keys do not depend on which kind was asked for first.
const Queries4& queries4(Kind k) {
    static Queries4 q[3];
    Queries4& out = q[k];
    if (!out.raw.empty()) return out;
    std::mt19937_64 rng(1000 + k);
    const auto& t = table4();
    std::vector<uint32_t> hot;
    for (int i = 0; i < 8; i++) {
        const P4& p = t[rng() % t.size()];
        // Keeps the prefix bits and randomizes the host bits, so the address lies inside p.
        hot.push_back(p.net | (static_cast<uint32_t>(rng()) & ~mask4(p.len)));
    }
    for (size_t i = 0; i < kQueries; i++) {
        uint32_t a;
        if (k == kRandom) {
            // Uniform over all 32-bit values, including ranges that table4 leaves out, so these
            // keys can miss.
            a = static_cast<uint32_t>(rng());
        } else if (k == kInside) {
            // Picks a table entry, not a point in address space, so a /24 is as likely as a /8.
            // Every such key has a match, though a longer prefix nested in p may be the one that
            // answers.
            const P4& p = t[rng() % t.size()];
            a = p.net | (static_cast<uint32_t>(rng()) & ~mask4(p.len));
        } else {
            // Eight addresses in rotation. As 8 divides kQueries, the pattern carries on unbroken
            // when the index wraps.
            a = hot[i % 8];
        }
        out.host.push_back(a);
        out.raw.push_back(bytes4(a));
    }
    return out;
}

// Same scheme as queries4 with seeds of its own; here the random kind is confined to 2000::/3,
// where all of table6 lies.
const Queries6& queries6(Kind k) {
    static Queries6 q[3];
    Queries6& out = q[k];
    if (!out.raw.empty()) return out;
    std::mt19937_64 rng(2000 + k);
    const auto& t = table6();
    // Joins two 64-bit draws, since the generator yields only 64 bits at a time.
    auto rnd = [&] { return (static_cast<u128>(rng()) << 64) | rng(); };
    std::vector<u128> hot;
    for (int i = 0; i < 8; i++) {
        const P6& p = t[rng() % t.size()];
        hot.push_back(p.net | (rnd() & ~mask6(p.len)));
    }
    for (size_t i = 0; i < kQueries; i++) {
        u128 a;
        if (k == kRandom) {
            // Uniform over the global unicast block 2000::/3.
            a = (u128{1} << 125) | (rnd() & ~mask6(3));
        } else if (k == kInside) {
            const P6& p = t[rng() % t.size()];
            a = p.net | (rnd() & ~mask6(p.len));
        } else {
            a = hot[i % 8];
        }
        out.host.push_back(a);
        out.raw.push_back(bytes6(a));
    }
    return out;
}

// ---------------------------------------------------------------- library trees

int set_hop(void* dst, void* src) {
    // Value callback for both library trees. The four bytes match the value size given when the
    // trees are created, and the two must change together.
    std::memcpy(dst, src, sizeof(uint32_t));
    return 0;
}

// Inserts in table order, which is random, not sorted. The caller gets the handle: pt4 keeps it
// for the whole run, while the build benchmark deletes it after each iteration.
PATRICIA_TREE_IPV4 build_pt4() {
    PATRICIA_TREE_IPV4 t = CreatePatriciaTree_IPV4(sizeof(uint32_t), set_hop, nullptr);
    for (const P4& p : table4()) {
        auto k = bytes4(p.net);
        // A writable copy, because the table entry is const and the insert call is given a plain
        // pointer.
        uint32_t hop = p.hop;
        InsertPatriciaTreeNodeIPV4(t, k.data(), static_cast<short>(p.len), &hop);
    }
    return t;
}

// The IPv6 twin of build_pt4, with 16-byte keys and the same callback.
PATRICIA_TREE_IPV6 build_pt6() {
    PATRICIA_TREE_IPV6 t = CreatePatriciaTree_IPV6(sizeof(uint32_t), set_hop, nullptr);
    for (const P6& p : table6()) {
        auto k = bytes6(p.net);
        uint32_t hop = p.hop;
        InsertPatriciaTreeNodeIPV6(t, k.data(), static_cast<short>(p.len), &hop);
    }
    return t;
}

// ---------------------------------------------------------------- textbook trie

// One node per bit, no path compression, nodes from the heap one by one.
template <typename K, int W> class BinaryTrie {
    struct Node {
        Node* child[2] = {nullptr, nullptr};
        uint32_t hop = 0;
        // Tells a node where a prefix ends from one that is only passed on the way to a longer
        // prefix.
        bool has = false;
    };
    // Stands for the zero-length prefix, so a default route would be stored here.
    Node root_;
    // Owns every node but the root. Growing the vector moves the pointers and not the nodes, so
    // child links stay valid; destruction walks this flat list and needs no recursion.
    std::vector<std::unique_ptr<Node>> owned_;

public:
    void insert(K net, int len, uint32_t hop) {
        Node* n = &root_;
        for (int i = 0; i < len; i++) {
            int b = static_cast<int>((net >> (W - 1 - i)) & 1);
            if (n->child[b] == nullptr) {
                owned_.push_back(std::make_unique<Node>());
                n->child[b] = owned_.back().get();
            }
            n = n->child[b];
        }
        n->hop = hop;
        n->has = true;
    }
    bool lookup(K key, uint32_t* hop) const {
        const Node* n = &root_;
        bool found = false;
        for (int i = 0; n != nullptr; i++) {
            if (n->has) {
                *hop = n->hop;
                found = true;
            }
            // Comes after the check of the node, so a full-length prefix still counts, and before
            // the shift, whose count would be -1 at this depth.
            if (i == W) break;
            n = n->child[(key >> (W - 1 - i)) & 1];
        }
        return found;
    }
};
using Trie4 = BinaryTrie<uint32_t, 32>;
using Trie6 = BinaryTrie<u128, 128>;

// ---------------------------------------------------------------- per-length hash maps

#ifdef VK_HAVE_ABSL
template <typename K, int W> class LengthMaps {
    using Key = std::conditional_t<W == 32, uint32_t, std::pair<uint64_t, uint64_t>>;
    // Indexed by prefix length; the extra slot makes room for both 0 and W.
    absl::flat_hash_map<Key, uint32_t> maps_[W + 1];
    std::vector<int> lens_; // present lengths, longest first
    // Splits a 128-bit value into high and low halves without losing bits, so two keys are equal
    // exactly when the addresses are.
    static Key key(K k) {
        if constexpr (W == 32)
            return k;
        else
            return {static_cast<uint64_t>(k >> 64), static_cast<uint64_t>(k)};
    }
    static K mask(int len) { return len == 0 ? K{0} : ~K{0} << (W - len); }

public:
    void insert(K net, int len, uint32_t hop) {
        maps_[len][key(net)] = hop;
        // The list is touched only when a length first appears, and it can hold at most W + 1
        // entries, so the linear search stays short.
        if (std::find(lens_.begin(), lens_.end(), len) == lens_.end()) {
            lens_.push_back(len);
            // Sorting through reverse iterators gives descending order: {24} plus 32 becomes {32,
            // 24}. lookup relies on this.
            std::sort(lens_.rbegin(), lens_.rend());
        }
    }
    // Masks the key to each present length in turn. As lens_ runs from longest to shortest, the
    // first hit is the longest match and the search can stop. A miss probes every present length,
    // up to 17 for table4 with its /8 to /24.
    bool lookup(K k, uint32_t* hop) const {
        for (int len : lens_) {
            auto it = maps_[len].find(key(k & mask(len)));
            if (it != maps_[len].end()) {
                *hop = it->second;
                return true;
            }
        }
        return false;
    }
};
#endif

// ---------------------------------------------------------------- DPDK

#ifdef VK_HAVE_DPDK
bool eal_ready() {
    // The start is tried once and its result kept, so a failure prints one message and every later
    // caller gets the same false.
    static const bool ok = [] {
        const bool rc = vk::bench::start_dpdk("bench_patricia", "1024");
        if (!rc) std::fprintf(stderr, "DPDK environment did not start: rte_lpm skipped\n");
        return rc;
    }();
    return ok;
}

struct rte_lpm* build_rte_lpm(const char* name) {
    if (!eal_ready()) return nullptr;
    rte_lpm_config cfg{};
    // Room for 1,048,576 rules, above the 900,000 of table4.
    cfg.max_rules = 1 << 20;
    // In rte_lpm only prefixes longer than /24 need these second-level groups, and table4 stops at
    // /24.
    cfg.number_tbl8s = 1 << 12;
    struct rte_lpm* l = rte_lpm_create(name, 0, &cfg);
    if (l == nullptr) return nullptr;
    for (const P4& p : table4()) rte_lpm_add(l, p.net, static_cast<uint8_t>(p.len), p.hop);
    return l;
}

struct rte_lpm6* build_rte_lpm6(const char* name) {
    if (!eal_ready()) return nullptr;
    rte_lpm6_config cfg{};
    // 262,144 rules, enough for the 200,000 of table6.
    cfg.max_rules = 1 << 18;
    cfg.number_tbl8s = 1 << 19; // about 270,000 groups are needed; fits -m 1024
    struct rte_lpm6* l = rte_lpm6_create(name, 0, &cfg);
    if (l == nullptr) {
        std::fprintf(stderr, "rte_lpm6_create failed: rte_lpm6 skipped\n");
        return nullptr;
    }
    for (const P6& p : table6()) {
        auto b = bytes6(p.net);
        // A failed add gives up the whole table, so lookups are not measured on a partly filled
        // one. The table is freed first, and the null result makes V6_RteLpm6 skip.
        if (rte_lpm6_add(l, reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint8_t>(p.len),
                         p.hop) < 0) {
            std::fprintf(stderr, "rte_lpm6_add failed: rte_lpm6 skipped\n");
            rte_lpm6_free(l);
            return nullptr;
        }
    }
    return l;
}
#endif

// ---------------------------------------------------------------- shared instances

PATRICIA_TREE_IPV4 pt4() {
    // Built on the first call and then kept. The library may call a benchmark function several
    // times while it settles the iteration count, and each query kind calls it again; the static
    // avoids a rebuild each time.
    static PATRICIA_TREE_IPV4 t = build_pt4();
    return t;
}
PATRICIA_TREE_IPV6 pt6() {
    static PATRICIA_TREE_IPV6 t = build_pt6();
    return t;
}
// Held through a pointer that is not deleted, so no time goes into tearing down the nodes at exit.
const Trie4& trie4() {
    static const Trie4* t = [] {
        auto* x = new Trie4;
        for (const P4& p : table4()) x->insert(p.net, p.len, p.hop);
        return x;
    }();
    return *t;
}
const Trie6& trie6() {
    static const Trie6* t = [] {
        auto* x = new Trie6;
        for (const P6& p : table6()) x->insert(p.net, p.len, p.hop);
        return x;
    }();
    return *t;
}
#ifdef VK_HAVE_ABSL
const LengthMaps<uint32_t, 32>& maps4() {
    static const auto* t = [] {
        auto* x = new LengthMaps<uint32_t, 32>;
        for (const P4& p : table4()) x->insert(p.net, p.len, p.hop);
        return x;
    }();
    return *t;
}
const LengthMaps<u128, 128>& maps6() {
    static const auto* t = [] {
        auto* x = new LengthMaps<u128, 128>;
        for (const P6& p : table6()) x->insert(p.net, p.len, p.hop);
        return x;
    }();
    return *t;
}
#endif
#ifdef VK_HAVE_DPDK
// DPDK's memory is sized once (-m 1024), so each table is built once and
// its build time reported beside its lookups.
double g_lpm4_build_ms, g_lpm6_build_ms;
// Stores the elapsed milliseconds through ms and passes on the result of f. The time is written
// even when f returns null.
template <typename F> auto timed(double* ms, F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = f();
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
}
struct rte_lpm* lpm4() {
    // The build time is set as part of this initialization, so g_lpm4_build_ms means something
    // only after the first call to lpm4.
    static struct rte_lpm* l = timed(&g_lpm4_build_ms, [] { return build_rte_lpm("bench_lpm4"); });
    return l;
}
struct rte_lpm6* lpm6() {
    static struct rte_lpm6* l =
        timed(&g_lpm6_build_ms, [] { return build_rte_lpm6("bench_lpm6"); });
    return l;
}
#endif

// ---------------------------------------------------------------- lookups

template <typename F> void run_lookups(benchmark::State& state, size_t n, F&& f) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += f(i);
        // Wraps without a division, which would add to the measured time; it works only for a
        // power of two: with n = 1048576, index 1048575 goes back to 0.
        i = (i + 1) & (n - 1);
    }
    // Keeps the sum of hits in use, so the compiler cannot drop the lookups that feed it.
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Share of lookups that found a prefix. Peers given the same keys should agree on it over
    // equal iteration counts, which makes it a cheap check on their answers.
    state.counters["hit_rate"] =
        benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
}

void V4_Patricia(benchmark::State& state) {
    // Keys and tree are fetched before run_lookups starts its loop, so building them does not
    // count as lookup time.
    const auto& q = queries4(static_cast<Kind>(state.range(0)));
    PATRICIA_TREE_IPV4 t = pt4();
    run_lookups(state, q.raw.size(), [&](size_t i) {
        // The match call takes a non-const key, hence the cast. It returns a pointer to the stored
        // value, or null when no prefix covers the address.
        void* v = MatchPatriciaTreeNodeIPV4(t, const_cast<char*>(q.raw[i].data()));
        uint32_t hop = 0;
        if (v != nullptr) // read the answer, as the other peers hand it back
            std::memcpy(&hop, v, sizeof hop);
        benchmark::DoNotOptimize(hop);
        return v != nullptr;
    });
}

void V4_TextbookTrie(benchmark::State& state) {
    const auto& q = queries4(static_cast<Kind>(state.range(0)));
    const Trie4& t = trie4();
    run_lookups(state, q.host.size(), [&](size_t i) {
        uint32_t hop = 0;
        bool f = t.lookup(q.host[i], &hop);
        // Forces the hop itself to be produced, not just the hit flag.
        benchmark::DoNotOptimize(hop);
        return f;
    });
}

#ifdef VK_HAVE_ABSL
void V4_HashPerLength(benchmark::State& state) {
    const auto& q = queries4(static_cast<Kind>(state.range(0)));
    const auto& t = maps4();
    run_lookups(state, q.host.size(), [&](size_t i) {
        uint32_t hop = 0;
        bool f = t.lookup(q.host[i], &hop);
        benchmark::DoNotOptimize(hop);
        return f;
    });
}
#endif

#ifdef VK_HAVE_DPDK
void V4_RteLpm(benchmark::State& state) {
    const auto& q = queries4(static_cast<Kind>(state.range(0)));
    struct rte_lpm* l = lpm4();
    // Null covers both a DPDK environment that did not start and a table that could not be
    // created. The benchmark is then reported as skipped and the others still run.
    if (l == nullptr) {
        state.SkipWithError("rte_lpm unavailable");
        return;
    }
    // Read after lpm4 has returned, since that call fills it in.
    state.counters["build_ms"] = g_lpm4_build_ms;
    run_lookups(state, q.host.size(), [&](size_t i) {
        uint32_t hop = 0;
        // The lookup takes the address in host order and returns 0 on a hit, so the comparison
        // turns it into the flag run_lookups counts.
        bool f = rte_lpm_lookup(l, q.host[i], &hop) == 0;
        benchmark::DoNotOptimize(hop);
        return f;
    });
}
#endif

void V6_Patricia(benchmark::State& state) {
    const auto& q = queries6(static_cast<Kind>(state.range(0)));
    PATRICIA_TREE_IPV6 t = pt6();
    run_lookups(state, q.raw.size(), [&](size_t i) {
        void* v = MatchPatriciaTreeNodeIPV6(t, const_cast<char*>(q.raw[i].data()));
        uint32_t hop = 0;
        if (v != nullptr) // read the answer, as the other peers hand it back
            std::memcpy(&hop, v, sizeof hop);
        benchmark::DoNotOptimize(hop);
        return v != nullptr;
    });
}

void V6_TextbookTrie(benchmark::State& state) {
    const auto& q = queries6(static_cast<Kind>(state.range(0)));
    const Trie6& t = trie6();
    run_lookups(state, q.host.size(), [&](size_t i) {
        uint32_t hop = 0;
        bool f = t.lookup(q.host[i], &hop);
        benchmark::DoNotOptimize(hop);
        return f;
    });
}

#ifdef VK_HAVE_ABSL
void V6_HashPerLength(benchmark::State& state) {
    const auto& q = queries6(static_cast<Kind>(state.range(0)));
    const auto& t = maps6();
    run_lookups(state, q.host.size(), [&](size_t i) {
        uint32_t hop = 0;
        bool f = t.lookup(q.host[i], &hop);
        benchmark::DoNotOptimize(hop);
        return f;
    });
}
#endif

#ifdef VK_HAVE_DPDK
void V6_RteLpm6(benchmark::State& state) {
    const auto& q = queries6(static_cast<Kind>(state.range(0)));
    struct rte_lpm6* l = lpm6();
    if (l == nullptr) {
        state.SkipWithError("rte_lpm6 unavailable");
        return;
    }
    state.counters["build_ms"] = g_lpm6_build_ms;
    run_lookups(state, q.raw.size(), [&](size_t i) {
        uint32_t hop = 0;
        // Unlike the IPv4 call, this one takes the 16 address bytes in network order, hence raw
        // instead of host.
        bool f = rte_lpm6_lookup(l, reinterpret_cast<const uint8_t*>(q.raw[i].data()), &hop) == 0;
        benchmark::DoNotOptimize(hop);
        return f;
    });
}
#endif

// ---------------------------------------------------------------- builds

template <typename Build, typename Drop>
void run_build(benchmark::State& state, size_t prefixes, Build&& b, Drop&& d) {
    for (auto _ : state) {
        // Both heap readings lie outside the t0 to t1 span, so only b() is timed.
        size_t before = heap_in_use();
        auto t0 = std::chrono::steady_clock::now();
        auto x = b();
        auto t1 = std::chrono::steady_clock::now();
        size_t after = heap_in_use();
        // Replaces the library's own clock for this iteration, so the benchmark must be registered
        // with UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Overwritten on each pass, so the last build is the one reported. The comparison keeps
        // the unsigned difference from wrapping: 1000 before and 900 after gives 0, not a huge
        // number.
        state.counters["bytes_per_prefix"] =
            static_cast<double>(after > before ? after - before : 0) /
            static_cast<double>(prefixes);
        // Runs after the second heap reading and outside the timed span. It has to release the
        // structure, or each iteration would add another full table to memory.
        d(x);
    }
    state.counters["prefixes"] = static_cast<double>(prefixes);
}

// build_pt4 is called directly, not through pt4, because every iteration needs a fresh tree.
void V4_Build_Patricia(benchmark::State& state) {
    run_build(state, table4().size(), build_pt4,
              [](PATRICIA_TREE_IPV4 t) { DeletePatriciaTreeIPV4(&t, nullptr); });
}
void V4_Build_TextbookTrie(benchmark::State& state) {
    run_build(
        state, table4().size(),
        [] {
            // Allocated on the heap so that run_build can hand the pointer to the drop function;
            // the object itself then counts towards the measured bytes too.
            auto* x = new Trie4;
            for (const P4& p : table4()) x->insert(p.net, p.len, p.hop);
            return x;
        },
        [](Trie4* x) { delete x; });
}
void V6_Build_Patricia(benchmark::State& state) {
    run_build(state, table6().size(), build_pt6,
              [](PATRICIA_TREE_IPV6 t) { DeletePatriciaTreeIPV6(&t, nullptr); });
}
void V6_Build_TextbookTrie(benchmark::State& state) {
    run_build(
        state, table6().size(),
        [] {
            auto* x = new Trie6;
            for (const P6& p : table6()) x->insert(p.net, p.len, p.hop);
            return x;
        },
        [](Trie6* x) { delete x; });
}
#ifdef VK_HAVE_ABSL
void V4_Build_HashPerLength(benchmark::State& state) {
    run_build(
        state, table4().size(),
        [] {
            auto* x = new LengthMaps<uint32_t, 32>;
            for (const P4& p : table4()) x->insert(p.net, p.len, p.hop);
            return x;
        },
        [](LengthMaps<uint32_t, 32>* x) { delete x; });
}
#endif

void Args(benchmark::internal::Benchmark* b) {
    // Registers three runs per lookup benchmark, one for each query kind; the value comes back as
    // state.range(0).
    b->ArgName("queries")->Arg(kRandom)->Arg(kInside)->Arg(kHot);
}

// Everything is generated before the first timed loop.
const bool kPrepared = [] {
    // Runs during static initialization, before main starts any benchmark. Tables come first
    // because the inside and hot keys are drawn from them.
    table4();
    table6();
    // The bound must match the number of kinds.
    for (int k = 0; k < 3; k++) {
        queries4(static_cast<Kind>(k));
        queries6(static_cast<Kind>(k));
    }
    return true;
}();

} // namespace

BENCHMARK(V4_Patricia)->Apply(Args);
BENCHMARK(V4_TextbookTrie)->Apply(Args);
#ifdef VK_HAVE_ABSL
BENCHMARK(V4_HashPerLength)->Apply(Args);
#endif
#ifdef VK_HAVE_DPDK
BENCHMARK(V4_RteLpm)->Apply(Args);
#endif
BENCHMARK(V6_Patricia)->Apply(Args);
BENCHMARK(V6_TextbookTrie)->Apply(Args);
#ifdef VK_HAVE_ABSL
BENCHMARK(V6_HashPerLength)->Apply(Args);
#endif
#ifdef VK_HAVE_DPDK
BENCHMARK(V6_RteLpm6)->Apply(Args);
#endif
// The iteration count is fixed because each pass builds a complete table; otherwise the library
// would choose the count itself.
BENCHMARK(V4_Build_Patricia)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(V4_Build_TextbookTrie)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
#ifdef VK_HAVE_ABSL
BENCHMARK(V4_Build_HashPerLength)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(V6_Build_Patricia)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(V6_Build_TextbookTrie)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
