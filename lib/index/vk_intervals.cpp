// Flat table of a partition of the key space into intervals (see vk_intervals.hpp).
#include "vk_intervals.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace vk::intervals {

namespace {
constexpr size_t kPage = 4096;
// Blocks of this many starts get a guide, of about one position per four
// starts (at most 2^16 + 1 positions).
constexpr size_t kGuideFrom = 32;
constexpr unsigned kGuideMaxBits = 16;

unsigned guide_bits(size_t n) {
    if (n < kGuideFrom) return 0;
    unsigned b = 1;
    while (b < kGuideMaxBits && (size_t{4} << (b + 1)) <= n) b++;
    return b;
}
u128 low_bits(int n) {
    return n <= 0 ? 0 : n >= 128 ? ~u128{0} : (u128{1} << n) - 1;
}
} // namespace

// A slot inside one interval gets the interval's entry (0 needs no write, so
// space without entries is never touched); any other slot gets a block.
bool Table::build(const std::vector<Interval>& iv, int top_bits) noexcept {
    if (top_ || top_bits < 8 || top_bits > 24 || iv.empty() || iv[0].start != 0) return false;
    const size_t slots = size_t{1} << top_bits;
    const int shift = 128 - top_bits;
    try {
        // Zero pages: those of slots without an entry are never touched.
        void* m = vk::bigpages::map(slots * sizeof(uint32_t), true);
        if (m == nullptr) return false;
        top_ = static_cast<uint32_t*>(m);
        top_bytes_ = slots * sizeof(uint32_t);
        top_bits_ = top_bits;
        std::vector<bool> touched(top_bytes_ / kPage + 1);
        auto mark = [&](size_t from, size_t to) { // slots [from, to]
            for (size_t pg = from * 4 / kPage; pg <= to * 4 / kPage; pg++) touched[pg] = true;
        };
        const size_t n = iv.size();
        size_t i = 0;
        std::vector<uint64_t> blocks;
        std::vector<uint64_t> keys;
        std::vector<uint32_t> entries;
        for (size_t s = 0; s < slots;) {
            const u128 start = static_cast<u128>(s) << shift;
            const u128 end = start | low_bits(shift);
            while (i + 1 < n && iv[i + 1].start <= start) i++;
            if (iv[i].entry >= kBlock) return false;
            if (i + 1 >= n || iv[i + 1].start > end) {
                // Slots up to the one before the next start's lie in interval i.
                const size_t last =
                    i + 1 >= n ? slots - 1 : static_cast<size_t>(iv[i + 1].start >> shift) - 1;
                if (iv[i].entry != 0) {
                    std::fill(top_ + s, top_ + last + 1, iv[i].entry);
                    mark(s, last);
                }
                s = last + 1;
                continue;
            }
            keys.clear();
            entries.clear();
            bool wide = false;
            for (size_t j = i; j < n && iv[j].start <= end; j++) {
                if (iv[j].entry >= kBlock) return false;
                const u128 rest = j == i ? 0 : iv[j].start << top_bits;
                if (static_cast<uint64_t>(rest) != 0) wide = true;
                keys.push_back(static_cast<uint64_t>(rest >> 64));
                keys.push_back(static_cast<uint64_t>(rest));
                entries.push_back(iv[j].entry);
            }
            const size_t cnt = entries.size();
            const size_t off = blocks.size();
            if (off >= kBlock) return false;
            if (cnt > 0xffffffffu) return false;
            const unsigned gb = guide_bits(cnt);
            bool short_keys = !wide;
            for (size_t j = 0; short_keys && j < cnt; j++)
                short_keys = (keys[2 * j] & 0xffffffffu) == 0;
            blocks.push_back(cnt | uint64_t{gb} << 32 | (wide ? kWide : 0) |
                             (short_keys ? kShort : 0));
            if (gb != 0) {
                // Position t: the first start whose top gb bits are t or more.
                const size_t groups = (size_t{1} << gb) + 1;
                std::vector<uint32_t> pos(groups);
                size_t j = 0;
                for (size_t t = 0; t < groups; t++) {
                    while (j < cnt && (keys[2 * j] >> (64 - gb)) < t) j++;
                    pos[t] = static_cast<uint32_t>(j);
                }
                for (size_t t = 0; t < groups; t += 2)
                    blocks.push_back(uint64_t{pos[t]} |
                                     (t + 1 < groups ? uint64_t{pos[t + 1]} << 32 : 0));
            }
            const size_t stride = wide ? kWideRec : short_keys ? kShortRec : kNarrow;
            const size_t at = blocks.size();
            blocks.resize(at + (cnt * stride + 7) / 8);
            auto* r = reinterpret_cast<unsigned char*>(blocks.data() + at);
            for (size_t j = 0; j < cnt; j++, r += stride) {
                if (short_keys) {
                    const auto k = static_cast<uint32_t>(keys[2 * j] >> 32);
                    memcpy(r, &k, 4);
                } else {
                    memcpy(r, &keys[2 * j], 8);
                }
                if (wide) memcpy(r + 8, &keys[2 * j + 1], 8);
                memcpy(r + stride - 4, &entries[j], 4);
            }
            top_[s] = kBlock | static_cast<uint32_t>(off);
            mark(s, s);
            s++;
        }
        top_touched_ = vk::bigpages::settle(top_, top_bytes_, touched);
        written_.swap(touched);
        blocks_.take(blocks);
        return true;
    } catch (const std::bad_alloc&) { return false; }
}

Table::~Table() {
    if (top_) munmap(top_, top_bytes_);
}

size_t Table::bytes() const noexcept {
    return top_touched_ * kPage + blocks_.bytes();
}

} // namespace vk::intervals
