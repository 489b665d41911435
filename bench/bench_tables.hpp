// Prefix tables shaped like a full routing table, for the lookup benchmarks:
// about 606,000 IPv4 prefixes (mostly /24) and 200,000 IPv6 prefixes (mostly
// /48, /32, /29 and /40-/47, many of them more specifics of an allocation),
// and query addresses drawn inside stored prefixes chosen uniformly over the
// whole table. Everything comes from fixed seeds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace vk::bench {

using u128 = unsigned __int128;

struct P4 {
    uint32_t net; // host order
    int len;
    uint32_t value;
};
struct P6 {
    u128 net; // host order
    int len;
    uint32_t value;
};

inline uint32_t mask4(int len) {
    return len == 0 ? 0 : ~uint32_t{0} << (32 - len);
}
inline u128 mask6(int len) {
    return len == 0 ? 0 : ~u128{0} << (128 - len);
}

inline std::array<uint8_t, 4> bytes4(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline std::array<uint8_t, 16> bytes6(u128 v) {
    std::array<uint8_t, 16> b;
    for (int i = 15; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
}

// values: how many distinct values the prefixes carry (countries ~250, AS ids ~80,000).
inline std::vector<P4> bgp_table4(uint32_t values, size_t count = 606000) {
    std::mt19937_64 rng(0xb9b4);
    // Weights of /8../24 in a full table.
    std::discrete_distribution<int> len_dist(
        {1, 1, 1, 1, 2, 3, 5, 12, 20, 15, 20, 30, 50, 50, 90, 110, 600});
    std::set<std::pair<uint32_t, int>> seen;
    std::vector<P4> out;
    out.reserve(count);
    while (out.size() < count) {
        int len = 8 + len_dist(rng);
        uint32_t a = static_cast<uint32_t>(rng());
        uint32_t top = a >> 24;
        if (top == 0 || top == 10 || top == 127 || top >= 224) continue;
        uint32_t net = a & mask4(len);
        if (seen.insert({net, len}).second)
            out.push_back({net, len, static_cast<uint32_t>(rng() % values) + 1});
    }
    return out;
}

inline std::vector<P6> bgp_table6(uint32_t values, size_t count = 200000) {
    std::mt19937_64 rng(0xb9b6);
    auto rnd = [&] { return (static_cast<u128>(rng()) << 64) | rng(); };
    // Registry blocks the allocations come from.
    const u128 blocks[] = {u128{0x2001} << 112, u128{0x2400} << 112, u128{0x2600} << 112,
                           u128{0x2800} << 112, u128{0x2a00} << 112, u128{0x2c00} << 112};
    const int block_len[] = {16, 12, 12, 12, 12, 12};
    // Lengths by share in a full table.
    const std::pair<int, int> shares[] = {{48, 46}, {32, 12}, {44, 9}, {40, 6}, {36, 4}, {29, 4},
                                          {46, 3},  {47, 3},  {45, 2}, {42, 2}, {34, 1}, {33, 1},
                                          {35, 1},  {38, 1},  {39, 1}, {41, 1}, {43, 1}, {30, 1},
                                          {31, 1},  {28, 1},  {56, 1}};
    std::vector<int> lens;
    for (auto [len, share] : shares)
        for (int i = 0; i < share; i++) lens.push_back(len);
    std::set<std::pair<u128, int>> seen;
    std::vector<P6> out;
    std::vector<P6> allocations; // /28../32
    out.reserve(count);
    while (out.size() < count) {
        int len = lens[rng() % lens.size()];
        u128 a;
        if (len > 32 && !allocations.empty() && rng() % 4 != 0) {
            // A more specific of an allocation.
            const P6& al = allocations[rng() % allocations.size()];
            a = al.net | (rnd() & ~mask6(al.len));
        } else {
            int b = static_cast<int>(rng() % 6);
            a = blocks[b] | (rnd() & ~mask6(block_len[b]));
        }
        u128 net = a & mask6(len);
        if (!seen.insert({net, len}).second) continue;
        P6 p{net, len, static_cast<uint32_t>(rng() % values) + 1};
        out.push_back(p);
        if (len <= 32) allocations.push_back(p);
    }
    return out;
}

// Addresses inside stored prefixes, the prefix chosen uniformly.
inline std::vector<uint32_t> inside4(const std::vector<P4>& t, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint32_t> q(n);
    for (auto& a : q) {
        const P4& p = t[rng() % t.size()];
        a = p.net | (static_cast<uint32_t>(rng()) & ~mask4(p.len));
    }
    return q;
}
inline std::vector<u128> inside6(const std::vector<P6>& t, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<u128> q(n);
    for (auto& a : q) {
        const P6& p = t[rng() % t.size()];
        a = p.net | (((static_cast<u128>(rng()) << 64) | rng()) & ~mask6(p.len));
    }
    return q;
}

// Lookups of n queries (n a power of two) round and round; f(i) is true on a hit.
template <typename F> void run_lookups(benchmark::State& state, size_t n, F&& f) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += f(i);
        i = (i + 1) & (n - 1);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["hit_rate"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// A 4-byte value behind p, 0 for none.
inline uint32_t read4(const void* p) {
    uint32_t v = 0;
    if (p) memcpy(&v, p, 4);
    return v;
}

// Value function of the benchmark trees: 4 bytes.
inline int copy4(void* dst, void* src) {
    memcpy(dst, src, 4);
    return 0;
}

// Peer: one node per bit, no path compression, nodes from the heap one by one.
template <typename K, int W> class BinaryTrie {
    struct Node {
        Node* child[2] = {nullptr, nullptr};
        uint32_t value = 0;
        bool has = false;
    };
    Node root_;
    std::vector<std::unique_ptr<Node>> owned_;

public:
    void insert(K net, int len, uint32_t value) {
        Node* n = &root_;
        for (int i = 0; i < len; i++) {
            int b = static_cast<int>((net >> (W - 1 - i)) & 1);
            if (n->child[b] == nullptr) {
                owned_.push_back(std::make_unique<Node>());
                n->child[b] = owned_.back().get();
            }
            n = n->child[b];
        }
        n->value = value;
        n->has = true;
    }
    bool lookup(K key, uint32_t* value) const {
        const Node* n = &root_;
        bool found = false;
        for (int i = 0; n != nullptr; i++) {
            if (n->has) {
                *value = n->value;
                found = true;
            }
            if (i == W) break;
            n = n->child[(key >> (W - 1 - i)) & 1];
        }
        return found;
    }
    size_t nodes() const { return owned_.size() + 1; }
    static constexpr size_t node_bytes = sizeof(Node);
};

} // namespace vk::bench
