// Flat longest-prefix index of an IPv6 prefix table, for per-record lookups.
//
// The prefix tree answers a match with a descent of up to 128 scattered
// nodes. The index answers the same question from a table built once from a
// finished tree: the prefixes cut the address space into intervals on which
// the longest match is constant (at most two per prefix plus one), laid out
// as a flat interval table (vk_intervals.hpp) with a direct table over the
// first 24 address bits: a /24 inside one interval is answered by its slot,
// any other by a short branch-free search in its block. A lookup is two or
// three dependent loads of different cache lines, and allocates nothing.
//
// Answers are exactly the tree's: the value of the longest stored prefix that
// contains the address, or null. Values are the tree's 4-byte values, copied
// (a tree with another value size gets no index).
//
// Life cycle: built from a tree that no longer changes, published beside it
// (its pointer swapped like the tree's handle), read by any number of
// threads, deleted when the tree is. Nothing in it changes after build().
//
// Memory: the direct table is 64 MiB of address space of which only the
// pages under stored prefixes are ever touched (a 4 KiB page spans 1024
// neighbouring /24s); interval starts take 4 bytes in a /24 whose prefixes
// are /56 or shorter (8 up to /88, 16 in the rare /24 that holds a longer
// one) and 4 bytes of entry each. The blocks, and the parts of the direct
// table at least half written, are on huge pages where the system has them;
// bytes() reports the pages held.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "patricia_tree_ipv6.h"
#include "vk_intervals.hpp"

namespace vk::lpm6 {

class Index {
public:
    // One prefix of a table: address (network order; bits past len are
    // ignored), length 1..128, value.
    struct Prefix {
        uint8_t addr[16];
        int len;
        uint32_t value;
    };

    // From a tree with 4-byte values; null for a null tree, another value
    // size, or when memory is short (lookups then keep to the tree).
    static Index* build(PATRICIA_TREE_IPV6 tree) noexcept;
    // From a list; a prefix given twice keeps its last value; lengths
    // outside 1..128 are skipped.
    static Index* build(const Prefix* prefixes, size_t n) noexcept;

    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // The 4-byte value of the longest prefix containing ip, or null.
    const uint8_t* find(const uint8_t* ip) const noexcept {
        uint64_t hi, lo;
        memcpy(&hi, ip, 8);
        memcpy(&lo, ip + 8, 8);
        const uint32_t e = table_.find(__builtin_bswap64(hi), __builtin_bswap64(lo));
        return e ? reinterpret_cast<const uint8_t*>(&values_[e - 1]) : nullptr;
    }

    // find() in stages (see vk_intervals.hpp): the table's entry of a key,
    // then its value.
    const vk::intervals::Table& table() const noexcept { return table_; }
    const uint8_t* value_of(uint32_t e) const noexcept {
        return e ? reinterpret_cast<const uint8_t*>(&values_[e - 1]) : nullptr;
    }

    // Bytes held: touched pages of the direct table, blocks and values.
    size_t bytes() const noexcept;
    size_t intervals() const noexcept { return intervals_; }

private:
    static constexpr int kTopBits = 24;

    Index() = default;
    struct Built;
    bool fill(Built& b) noexcept;
    template <class Add> static Index* make(Add&& add) noexcept;

    vk::intervals::Table table_;   // entries: value index + 1, 0 none
    std::vector<uint32_t> values_; // distinct values
    size_t intervals_ = 0;
};

} // namespace vk::lpm6
