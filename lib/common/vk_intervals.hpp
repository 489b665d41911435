// Flat table of a partition of the 128-bit key space into intervals, each
// carrying a 32-bit entry: the search part of the flat lookup indexes
// (longest-prefix match, interval stabbing).
//
// A direct table over the first `top_bits` key bits says whether a whole
// slot lies in one interval (the entry is in the slot) or names the block
// that holds the interval starts inside the slot; a short branch-free search
// in that block gives the interval. A lookup is two or three dependent loads,
// most of them inside one or two cache lines, and allocates nothing.
//
// Keys shorter than 128 bits (IPv4 addresses) are placed in the top bits.
// The direct table is 2^top_bits 32-bit slots of address space of which only
// the pages of slots that are in a block or in an interval with an entry
// other than 0 are ever touched; a block keeps 8 bytes per start (16 in the
// rare slot that needs more than the 64 bits after the slot's) and 4 bytes
// per entry, and a block of many starts a guide of about one byte per start.
// Nothing changes after build().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "vk_bigpages.hpp"

namespace vk::intervals {

using u128 = unsigned __int128;

// From `start` on, up to the next interval's start, keys carry `entry`.
struct Interval {
    u128 start;
    uint32_t entry; // below 2^31
};

class Table {
public:
    Table() = default;
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // iv: ascending, distinct starts, the first at 0. top_bits 8..24.
    // False when memory is short or entries are out of range.
    bool build(const std::vector<Interval>& iv, int top_bits) noexcept;

    // The entry of the key whose first 64 bits are hi and last 64 are lo.
    uint32_t find(uint64_t hi, uint64_t lo) const noexcept {
        const int tb = top_bits_;
        uint32_t e = top_[hi >> (64 - tb)];
        if (e & kBlock)
            e = search(blocks_.data() + (e & ~kBlock), (hi << tb) | (lo >> (64 - tb)), lo << tb);
        return e;
    }

    // Bytes held: touched pages of the direct table and the blocks.
    size_t bytes() const noexcept;

private:
    static constexpr uint32_t kBlock = 0x80000000u;
    static constexpr uint64_t kWide = uint64_t{1} << 63;

    static uint32_t entry(const uint64_t* e, size_t i) noexcept {
        return static_cast<uint32_t>(e[i >> 1] >> ((i & 1) * 32));
    }
    // A block: a header word (count, guide bits, wide flag), the starts of
    // its intervals as the key bits after the slot's (the first start is the
    // slot's own, 0), then the entries, two per word, then for a long block
    // its guide, two positions per word. A narrow block keeps the next 64
    // bits of each start, a wide one all the rest. Guide position t is the
    // first start whose top guide bits are t or more, so a key whose top bits
    // are t lies in the interval of a start from position t - 1 to position
    // t + 1 - 1: the search spans a few starts instead of the whole block.
    static uint32_t search(const uint64_t* b, uint64_t x, uint64_t y) noexcept {
        const uint64_t h = b[0];
        const size_t n = static_cast<size_t>(h & 0xffffffffu);
        const unsigned gb = static_cast<unsigned>(h >> 32) & 0xffu;
        const bool wide = (h & kWide) != 0;
        const uint64_t* k = b + 1;
        size_t i = 0;
        size_t len = n;
        if (gb != 0) {
            const uint64_t* g = k + (wide ? 2 * n : n) + (n + 1) / 2;
            const size_t t = static_cast<size_t>(x >> (64 - gb));
            const size_t from = entry(g, t), to = entry(g, t + 1);
            i = from ? from - 1 : 0;
            len = to - i;
        }
        if (!wide) {
            while (len > 1) {
                const size_t half = len >> 1;
                i = k[i + half] <= x ? i + half : i;
                len -= half;
            }
            return entry(k + n, i);
        }
        while (len > 1) {
            const size_t half = len >> 1;
            const uint64_t kh = k[2 * (i + half)], kl = k[2 * (i + half) + 1];
            i = (kh < x || (kh == x && kl <= y)) ? i + half : i;
            len -= half;
        }
        return entry(k + 2 * n, i);
    }

    uint32_t* top_ = nullptr; // entry, or kBlock | block offset
    size_t top_bytes_ = 0;
    int top_bits_ = 0;
    size_t top_touched_ = 0; // pages of top_ written
    vk::bigpages::Array<uint64_t> blocks_;
};

} // namespace vk::intervals
