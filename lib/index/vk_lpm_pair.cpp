// One flat index per address family of two longest-prefix tables (see vk_lpm_pair.hpp).
#include "vk_lpm_pair.hpp"

#include <sys/mman.h>

#include <memory>
#include <new>
#include <unordered_map>

namespace vk::lpm_pair {

namespace {
// Merges two finished longest-prefix indexes into one whose single lookup yields both answers. For
// IPv4 the direct tables are copied side by side into pairs of words, and a slot where either side
// has a group gets a joint group of 256 pairs. For IPv6 each index is first reduced to runs of
// numbered values, then the two run lists are merged by start address into intervals whose entry
// packs both numbers. Either builder returns null when an input does not fit or memory is short.
constexpr size_t kPage = 4096;
constexpr size_t kSlots = size_t{1} << 24;
constexpr size_t kBytes = kSlots * 2 * sizeof(uint32_t);
} // namespace

V4* V4::build(const vk::lpm4::Index* first, const vk::lpm4::Index* second) noexcept {
    // Entries must be the values themselves: their top bit is then clear and can mark a group in
    // the pair table.
    if (!first || !second || !first->direct_ || !second->direct_) return nullptr;
    try {
        std::unique_ptr<V4> x(new V4());
        void* m = vk::bigpages::map(kBytes, true);
        if (m == nullptr) return nullptr;
        // Handed to the object at once, so that its destructor unmaps the table on a later early
        // return.
        x->tbl24_ = static_cast<uint32_t*>(m);
        x->first_ = first;
        x->second_ = second;
        std::vector<bool> written(kBytes / kPage);
        std::vector<uint32_t> groups;
        const vk::lpm4::Index* src[2] = {first, second};
        // A source page (1024 slots) never written holds no answer: it is not
        // read, and the pair table's pages over it are not touched.
        constexpr size_t kPer = kPage / sizeof(uint32_t);
        for (size_t pg = 0; pg < kSlots / kPer; pg++) {
            const bool on[2] = {first->touched_[pg], second->touched_[pg]};
            if (!on[0] && !on[1]) continue;
            for (size_t s = pg * kPer; s < (pg + 1) * kPer; s++) {
                const uint32_t e[2] = {on[0] ? first->tbl24_[s] : 0, on[1] ? second->tbl24_[s] : 0};
                // An empty slot is not written; the lookup relies on the mapping reading as zero
                // there.
                if ((e[0] | e[1]) == 0) continue;
                uint32_t v[2] = {e[0], e[1]};
                if ((e[0] | e[1]) & kGroup) {
                    const size_t g = groups.size() / 512;
                    if (g >= kGroup) return nullptr;
                    const uint32_t* at[2] = {nullptr, nullptr};
                    for (int k = 0; k < 2; k++)
                        if (e[k] & kGroup)
                            at[k] =
                                src[k]->tbl8_.data() + static_cast<size_t>(e[k] & ~kGroup) * 256;
                    // A side without a group repeats its /24 entry in all 256 pairs, even when it
                    // is 0, so a reader in the group needs nothing more from the direct slot.
                    for (size_t a = 0; a < 256; a++) {
                        groups.push_back(at[0] ? at[0][a] : e[0]);
                        groups.push_back(at[1] ? at[1][a] : e[1]);
                    }
                    // The mark goes into the first word even if only the second index has a group,
                    // since readers test that word alone.
                    v[0] = kGroup | static_cast<uint32_t>(g);
                    v[1] = 0;
                }
                x->tbl24_[2 * s] = v[0];
                x->tbl24_[2 * s + 1] = v[1];
                written[s * 2 * sizeof(uint32_t) / kPage] = true;
            }
        }
        x->touched_pages_ = vk::bigpages::settle(m, kBytes, written);
        x->tbl8_.take(groups);
        return x.release();
    } catch (const std::bad_alloc&) { return nullptr; }
}

V4::~V4() {
    if (tbl24_) munmap(tbl24_, kBytes);
}

size_t V4::bytes() const noexcept {
    return sizeof(V4) + touched_pages_ * kPage + tbl8_.bytes();
}

namespace {

using vk::intervals::Interval;
using vk::intervals::u128;

// One index's answer from a start on: its value's place in `values` (1 on;
// 0 where no prefix covers the address).
struct Run {
    u128 start;
    uint32_t place;
};

std::vector<Run> runs_of(const vk::lpm6::Index& x, std::vector<uint32_t>& values) {
    std::vector<Run> out;
    std::unordered_map<uint32_t, uint32_t> seen;
    values.assign(1, 0);
    x.table().each([&](u128 s, uint32_t e) {
        uint32_t place = 0;
        if (const uint8_t* v = x.value_of(e)) {
            uint32_t w;
            memcpy(&w, v, 4);
            // Places are numbered from 1 by first appearance in the intervals, so a value that
            // longer prefixes hide everywhere gets none and costs no entry bits.
            auto [it, fresh] = seen.emplace(w, static_cast<uint32_t>(values.size()));
            if (fresh) values.push_back(w);
            place = it->second;
        }
        if (out.empty() || out.back().place != place) out.push_back({s, place});
    });
    return out;
}

uint32_t bits_for(size_t n) { // bits of the places 0..n-1
    uint32_t b = 0;
    while ((size_t{1} << b) < n) b++;
    return b;
}

} // namespace

V6* V6::build(const vk::lpm6::Index* first, const vk::lpm6::Index* second) noexcept {
    if (!first || !second) return nullptr;
    try {
        std::unique_ptr<V6> x(new V6());
        x->first_ = first;
        x->second_ = second;
        const std::vector<Run> src[2] = {runs_of(*first, x->values_[0]),
                                         runs_of(*second, x->values_[1])};
        if (src[0].empty() || src[1].empty()) return nullptr;
        // With 251 places in the first index and 80,001 in the second, b0 is 8 and b1 is 17;
        // places 3 and 5 then pack to 3 << 17 | 5 = 393221.
        const uint32_t b0 = bits_for(x->values_[0].size()), b1 = bits_for(x->values_[1].size());
        if (b0 + b1 > 31) return nullptr;
        x->shift_ = b1;
        x->mask_ = static_cast<uint32_t>((uint64_t{1} << b1) - 1);
        // The merged partition: at each start of either, the places of the
        // runs in force there (both begin at 0).
        std::vector<Interval> iv;
        size_t at[2] = {0, 0};
        while (at[0] < src[0].size() || at[1] < src[1].size()) {
            // A run starting at the very last address is not below this initial value but equal to
            // it, so the second loop still steps past it and the merge ends.
            u128 s = ~u128{0};
            for (int k = 0; k < 2; k++)
                if (at[k] < src[k].size() && src[k][at[k]].start < s) s = src[k][at[k]].start;
            for (int k = 0; k < 2; k++)
                if (at[k] < src[k].size() && src[k][at[k]].start == s) at[k]++;
            // at[k] already points past the run in force, hence the - 1; this holds from the first
            // round because both lists have a run at 0.
            const uint32_t e = src[0][at[0] - 1].place << b1 | src[1][at[1] - 1].place;
            if (!iv.empty() && iv.back().entry == e) continue;
            iv.push_back({s, e});
        }
        if (!x->table_.build(iv, 24)) return nullptr;
        x->intervals_ = iv.size();
        for (auto& v : x->values_) v.shrink_to_fit();
        return x.release();
    } catch (const std::bad_alloc&) { return nullptr; }
}

V6::~V6() = default;

size_t V6::bytes() const noexcept {
    return sizeof(V6) + table_.bytes() +
           (values_[0].capacity() + values_[1].capacity()) * sizeof(uint32_t);
}

} // namespace vk::lpm_pair
