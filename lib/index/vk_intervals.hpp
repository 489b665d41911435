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
// other than 0 are ever touched; a block keeps 4 bytes per start where the
// 32 bits after the slot's tell its starts (8 where they need the next 64
// bits, 16 in the rare slot that needs more) and 4 bytes per entry, and a
// block of many starts a guide of about one byte per start.
// The blocks and the dense parts of the direct table are on huge pages
// (vk_bigpages.hpp).
// Nothing changes after build().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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
    // Most searches end within the block's first 512 bytes: they are fetched
    // together with the header instead of after it. The loaders' IPv6 records
    // gain much from it (bench_loaders BM_RatioV6V4), more than the extra
    // lines cost on bench_lpm6's table (V6_BlockPrefetch; figures in
    // bench/NOTES.md); a batch fetches exactly the lines its stages read
    // instead.
    uint32_t find(uint64_t hi, uint64_t lo) const noexcept { return find_fetching<8>(hi, lo); }
    // find() fetching the first Lines lines of a block with its header.
    template <size_t Lines> uint32_t find_fetching(uint64_t hi, uint64_t lo) const noexcept {
        const int tb = top_bits_;
        uint32_t e = top_[hi >> (64 - tb)];
        if (e & kBlock) {
            const uint64_t* b = blocks_.data() + (e & ~kBlock);
            for (size_t w = 8; w < Lines * 8; w += 8) __builtin_prefetch(b + w);
            e = search(b, (hi << tb) | (lo >> (64 - tb)), lo << tb);
        }
        return e;
    }

    // find() in stages, for a caller that overlaps the loads of many keys:
    // prefetch slot(hi), then start() reads it and fetches the first `lines`
    // cache lines of the block it may name, then finish() ends the search.
    const uint32_t* slot(uint64_t hi) const noexcept { return top_ + (hi >> (64 - top_bits_)); }
    uint32_t start(uint64_t hi, size_t lines) const noexcept {
        const uint32_t e = *slot(hi);
        if (e & kBlock) {
            const uint64_t* b = blocks_.data() + (e & ~kBlock);
            for (size_t w = 0; w < lines * 8; w += 8) __builtin_prefetch(b + w);
        }
        return e;
    }
    uint32_t finish(uint32_t e, uint64_t hi, uint64_t lo) const noexcept {
        if (!(e & kBlock)) return e;
        const int tb = top_bits_;
        return search(blocks_.data() + (e & ~kBlock), (hi << tb) | (lo >> (64 - tb)), lo << tb);
    }

    // The block search of finish() in stages, each fetching what the next
    // reads, for a caller that keeps many keys in flight: after start(),
    // open() reads the header and fetches the guide's line or the records';
    // narrow() reads the guide and fetches the records it leaves; close()
    // gives the entry. A key outside any block passes through with its entry.
    struct Probe {
        uint32_t e; // the slot's entry; the answer when not in a block
        uint32_t stride;
        size_t i, len;          // records left: [i, i + len)
        const unsigned char* g; // guide position, or null
        const unsigned char* r; // records
        uint64_t x, y;          // the key's bits after the slot's
    };
    void open(Probe& p, uint32_t e, uint64_t hi, uint64_t lo) const noexcept {
        p.e = e;
        if (!(e & kBlock)) return;
        const uint64_t* b = blocks_.data() + (e & ~kBlock);
        const int tb = top_bits_;
        p.x = (hi << tb) | (lo >> (64 - tb));
        p.y = lo << tb;
        const uint64_t h = b[0];
        const unsigned gb = static_cast<unsigned>(h >> 32) & 0xffu;
        const auto* g = reinterpret_cast<const unsigned char*>(b + 1);
        p.r = g + guide_words(gb) * 8;
        p.stride = kStrideOf[h >> 62];
        p.i = 0;
        p.len = static_cast<size_t>(h & 0xffffffffu);
        p.g = nullptr;
        if (gb != 0) {
            p.g = g + 4 * static_cast<size_t>(p.x >> (64 - gb));
            __builtin_prefetch(p.g);
            __builtin_prefetch(p.g + 4);
        } else {
            fetch_records(p);
        }
    }
    static void narrow(Probe& p) noexcept {
        if (!(p.e & kBlock) || !p.g) return;
        const size_t from = u32_at(p.g), to = u32_at(p.g + 4);
        p.i = from ? from - 1 : 0;
        p.len = to - p.i;
        fetch_records(p);
    }
    static uint32_t close(const Probe& p) noexcept {
        if (!(p.e & kBlock)) return p.e;
        const unsigned char* r = p.r;
        if (p.stride == kShortRec) {
            const uint64_t xs = p.x >> 32;
            const size_t i =
                halve(p.i, p.len, [r, xs](size_t j) { return u32_at(r + kShortRec * j) <= xs; });
            return u32_at(r + kShortRec * i + 4);
        }
        if (p.stride == kNarrow) {
            const uint64_t x = p.x;
            const size_t i =
                halve(p.i, p.len, [r, x](size_t j) { return u64_at(r + kNarrow * j) <= x; });
            return u32_at(r + kNarrow * i + 8);
        }
        const uint64_t x = p.x, y = p.y;
        const size_t i = halve(p.i, p.len, [r, x, y](size_t j) {
            const uint64_t kh = u64_at(r + kWideRec * j), kl = u64_at(r + kWideRec * j + 8);
            return kh < x || (kh == x && kl <= y);
        });
        return u32_at(r + kWideRec * i + 16);
    }

    // The partition back, ascending: f(start, entry) for each slot's interval
    // and each block record; a page of slots never written is one call with
    // entry 0 (and is not read). Neighbours may repeat an entry.
    template <class F> void each(F f) const {
        const int tb = top_bits_;
        const size_t slots = top_ ? size_t{1} << tb : 0;
        constexpr size_t kPerPage = 4096 / sizeof(uint32_t);
        for (size_t s = 0; s < slots; s++) {
            const u128 base = static_cast<u128>(s) << (128 - tb);
            if (s % kPerPage == 0 && !written_[s / kPerPage]) {
                f(base, 0);
                s += kPerPage - 1;
                continue;
            }
            const uint32_t e = top_[s];
            if (!(e & kBlock)) {
                f(base, e);
                continue;
            }
            const uint64_t* b = blocks_.data() + (e & ~kBlock);
            const uint64_t h = b[0];
            const size_t n = static_cast<size_t>(h & 0xffffffffu);
            const unsigned gb = static_cast<unsigned>(h >> 32) & 0xffu;
            const size_t stride = kStrideOf[h >> 62];
            const auto* r = reinterpret_cast<const unsigned char*>(b + 1) + guide_words(gb) * 8;
            for (size_t j = 0; j < n; j++, r += stride) {
                const uint64_t kh = stride == kShortRec ? uint64_t{u32_at(r)} << 32 : u64_at(r);
                const uint64_t kl = stride == kWideRec ? u64_at(r + 8) : 0;
                f(base | ((static_cast<u128>(kh) << 64 | kl) >> tb), u32_at(r + stride - 4));
            }
        }
    }

    // Bytes held: touched pages of the direct table and the blocks.
    size_t bytes() const noexcept;

private:
    static constexpr uint32_t kBlock = 0x80000000u;
    static constexpr uint64_t kWide = uint64_t{1} << 63, kShort = uint64_t{1} << 62;

    static uint32_t u32_at(const unsigned char* p) noexcept {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    static uint64_t u64_at(const unsigned char* p) noexcept {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    // A block: a header word (count, guide bits, short and wide flags), for
    // a long block its guide (32-bit positions), then one record per
    // interval: its start as the key bits after the slot's (the first start
    // is the slot's own, 0) followed by its entry, 8 bytes (short: the next
    // 32 bits of the start, the rest 0), 12 (narrow: the next 64 bits) or 20
    // (wide: all the rest). Short records put more of a block in the lines
    // fetched with its header. Guide position t is the first
    // start whose top guide bits are t or more, so a key whose top bits are
    // t lies in the interval of a start from position t - 1 to position
    // t + 1 - 1. A lookup reads the header and guide, which share a line in
    // most blocks, and the records of a short branch-free binary search,
    // the entry sought beside the last key compared.
    static constexpr size_t kShortRec = 8, kNarrow = 12, kWideRec = 20;
    // The record width by the header's wide and short bits.
    static constexpr uint32_t kStrideOf[4] = {kNarrow, kShortRec, kWideRec, kWideRec};
    static uint32_t search(const uint64_t* b, uint64_t x, uint64_t y) noexcept {
        const uint64_t h = b[0];
        const size_t n = static_cast<size_t>(h & 0xffffffffu);
        const unsigned gb = static_cast<unsigned>(h >> 32) & 0xffu;
        const bool wide = (h & kWide) != 0;
        const auto* g = reinterpret_cast<const unsigned char*>(b + 1);
        const auto* r = g + guide_words(gb) * 8;
        size_t i = 0;
        size_t len = n;
        if (gb != 0) {
            const size_t t = static_cast<size_t>(x >> (64 - gb));
            const size_t from = u32_at(g + 4 * t), to = u32_at(g + 4 * (t + 1));
            i = from ? from - 1 : 0;
            len = to - i;
        }
        if (h & kShort) {
            const uint64_t xs = x >> 32;
            i = halve(i, len, [r, xs](size_t j) { return u32_at(r + kShortRec * j) <= xs; });
            return u32_at(r + kShortRec * i + 4);
        }
        if (!wide) {
            i = halve(i, len, [r, x](size_t j) { return u64_at(r + kNarrow * j) <= x; });
            return u32_at(r + kNarrow * i + 8);
        }
        i = halve(i, len, [r, x, y](size_t j) {
            const uint64_t kh = u64_at(r + kWideRec * j), kl = u64_at(r + kWideRec * j + 8);
            return kh < x || (kh == x && kl <= y);
        });
        return u32_at(r + kWideRec * i + 16);
    }
    // The last of records [i, i + len) whose start is at or below the key
    // (record i's is), branch-free: le(j) tells record j's.
    template <class Le> static size_t halve(size_t i, size_t len, Le le) noexcept {
        while (len > 1) {
            const size_t half = len >> 1;
            i = le(i + half) ? i + half : i;
            len -= half;
        }
        return i;
    }

    // The lines of a probe's records left: all of a short run; of a long
    // one those its first halvings read.
    // Always inlined: a function that only prefetches is taken (gcc 12) for
    // one without effects, and its calls are dropped.
    [[gnu::always_inline]] static void fetch_records(const Probe& p) noexcept {
        const unsigned char* a = p.r + p.stride * p.i;
        const size_t bytes = p.stride * p.len;
        if (bytes == 0) return;
        if (bytes <= 8 * 64) {
            // Every line from a's to the last byte's; most runs take one or two.
            const unsigned char* last = a + bytes - 1;
            __builtin_prefetch(a);
            __builtin_prefetch(last);
            for (const unsigned char* q = a + 64; q < last; q += 64) __builtin_prefetch(q);
            return;
        }
        for (size_t q = 1; q < 8; q++) __builtin_prefetch(a + bytes * q / 8);
    }

    // Words of a guide of gb bits (2^gb + 1 positions); 0 for none.
    static constexpr size_t guide_words(unsigned gb) noexcept {
        return gb == 0 ? 0 : ((size_t{1} << gb) + 2) / 2;
    }
    uint32_t* top_ = nullptr; // entry, or kBlock | block offset
    size_t top_bytes_ = 0;
    int top_bits_ = 0;
    size_t top_touched_ = 0;    // pages of top_ held
    std::vector<bool> written_; // pages of top_ written, for each()
    vk::bigpages::Array<uint64_t> blocks_;
};

} // namespace vk::intervals
