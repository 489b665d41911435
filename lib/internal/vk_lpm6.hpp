// Flat longest-prefix index of an IPv6 prefix table, for per-record lookups.
//
// The prefix tree answers a match with a descent of up to 128 scattered
// nodes. The index answers the same question from a table built once from a
// finished tree: the prefixes cut the address space into intervals on which
// the longest match is constant (at most two per prefix plus one), a direct
// table over the first 24 address bits says whether a whole /24 lies in one
// interval (the answer is in the entry) or names the block that holds the
// interval starts inside it, and a short branch-free search in that block
// gives the interval. A lookup is three or four dependent loads, most of them
// inside one or two cache lines, and allocates nothing.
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
// pages under stored prefixes are ever touched (about 4 KiB per /24 that
// holds prefixes, shared between them); interval starts take 8 bytes (16 in
// the rare /24 that holds a prefix longer than /88) and 4 bytes of value
// each; bytes() reports what was touched.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "patricia_tree_ipv6.h"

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
        hi = __builtin_bswap64(hi);
        lo = __builtin_bswap64(lo);
        uint32_t e = top_[hi >> (64 - kTopBits)];
        if (e & kBlock) e = search(blocks_.data() + (e & ~kBlock), (hi << kTopBits) | (lo >> (64 - kTopBits)),
                                   lo << kTopBits);
        return e ? reinterpret_cast<const uint8_t*>(&values_[e - 1]) : nullptr;
    }

    // Bytes held: touched pages of the direct table, blocks and values.
    size_t bytes() const noexcept;
    size_t intervals() const noexcept { return intervals_; }

private:
    static constexpr int kTopBits = 24;
    static constexpr size_t kTopBytes = (size_t{1} << kTopBits) * sizeof(uint32_t);
    static constexpr uint32_t kBlock = 0x80000000u;
    static constexpr uint64_t kWide = uint64_t{1} << 63;

    Index() = default;

    // A block: a header word (count, wide flag), the starts of its intervals
    // as the address bits after the first 24 (the first start is the /24's
    // own start, 0), then the intervals' entries, two per word. A narrow
    // block keeps the next 64 bits of each start, a wide one all 104.
    static uint32_t entry(const uint64_t* e, size_t i) noexcept {
        return static_cast<uint32_t>(e[i >> 1] >> ((i & 1) * 32));
    }
    static uint32_t search(const uint64_t* b, uint64_t x, uint64_t y) noexcept {
        const uint64_t h = b[0];
        const size_t n = static_cast<size_t>(h & 0xffffffffu);
        const uint64_t* k = b + 1;
        size_t i = 0;
        if (!(h & kWide)) {
            size_t len = n;
            while (len > 1) {
                const size_t half = len >> 1;
                i = k[i + half] <= x ? i + half : i;
                len -= half;
            }
            return entry(k + n, i);
        }
        size_t len = n;
        while (len > 1) {
            const size_t half = len >> 1;
            const uint64_t kh = k[2 * (i + half)], kl = k[2 * (i + half) + 1];
            i = (kh < x || (kh == x && kl <= y)) ? i + half : i;
            len -= half;
        }
        return entry(k + 2 * n, i);
    }

    struct Built;
    bool fill(Built& b) noexcept;

    uint32_t* top_ = nullptr;       // 2^24 entries: value + 1, 0, or kBlock | block offset
    size_t top_touched_ = 0;        // pages of top_ written
    std::vector<uint64_t> blocks_;
    std::vector<uint32_t> values_;  // distinct values
    size_t intervals_ = 0;
};

}  // namespace vk::lpm6
