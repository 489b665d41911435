// One flat index per address family of two longest-prefix tables at once
// (the country and the AS number of an address), for the batched records.
//
// Asked for both answers, a batch would otherwise fetch the lines of two
// indexes for every address: two direct-table slots (and group slots) for
// IPv4, two interval searches of three dependent lines each for IPv6. Here an
// address is one lookup for both.
//
// IPv4 (V4): the two lpm4 tables zipped, slot by slot, into one direct table
// of 8-byte slots {first entry, second entry}, with a group of 256 such slots
// under each /24 where either index has a group. Only for two indexes whose
// values are their entries (lpm4's inline values): one slot is then both
// answers. 128 MiB of address space of which only the pages of slots holding
// an answer are touched, dense parts and groups on huge pages.
//
// IPv6 (V6): an interval table of the merged partition of the two (the
// starts of both), whose entry is the places of both values in arrays of
// the distinct values of each: one search of three dependent lines, and the
// two small arrays (for countries and AS numbers they stay cached). An
// array of distinct pairs instead would cost a fourth line from memory.
//
// Answers are exactly the two indexes': the same value bytes, absent where
// an index has none. Each remembers the indexes it was built from
// (built_from()); they must outlive it while it is read. Nothing changes
// after build().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "vk_bigpages.hpp"
#include "vk_intervals.hpp"
#include "vk_lpm4.hpp"
#include "vk_lpm6.hpp"

namespace vk::lpm_pair {

class V4 {
public:
    // Null when either is null or keeps its values apart, or when memory is short.
    static V4* build(const vk::lpm4::Index* first, const vk::lpm4::Index* second) noexcept;

    ~V4();
    V4(const V4&) = delete;
    V4& operator=(const V4&) = delete;

    bool built_from(const vk::lpm4::Index* first, const vk::lpm4::Index* second) const noexcept {
        return first == first_ && second == second_;
    }

    // In stages, as lpm4's: the slot of a key (lpm4::Index::key), the group
    // slot its first word names (null: none), then either value a slot holds (k 0: the
    // first index's, 1: the second's), its 4 bytes as the tree holds them,
    // or null. A slot is two words, 8-byte aligned: one line.
    const uint32_t* slot(uint32_t a) const noexcept {
        return tbl24_ + 2 * static_cast<size_t>(a >> 8);
    }
    const uint32_t* group_slot(uint32_t e, uint32_t a) const noexcept {
        return e & kGroup ? tbl8_.data() + static_cast<size_t>(e & ~kGroup) * 512 + 2 * (a & 255)
                          : nullptr;
    }
    static const uint8_t* value_at(const uint32_t* s, int k) noexcept {
        return s[k] ? reinterpret_cast<const uint8_t*>(s + k) : nullptr;
    }

    // The slot of ip (network order) that holds both values.
    const uint32_t* find(const uint8_t* ip) const noexcept {
        const uint32_t a = vk::lpm4::Index::key(ip);
        const uint32_t* s = slot(a);
        const uint32_t* g = group_slot(*s, a);
        return g ? g : s;
    }

    // Bytes held: touched pages of the direct table, and the groups.
    size_t bytes() const noexcept;

private:
    // In the first entry's top bit, which an inline value leaves clear.
    static constexpr uint32_t kGroup = 0x80000000u;
    V4() = default;
    uint32_t* tbl24_ = nullptr;          // 2^24 slots of two words
    vk::bigpages::Array<uint32_t> tbl8_; // groups of 256 slots
    size_t touched_pages_ = 0;
    const vk::lpm4::Index* first_ = nullptr;
    const vk::lpm4::Index* second_ = nullptr;
};

class V6 {
public:
    // Null when either is null, has more distinct values than an entry can
    // name (2^31 pairs of indexes), or memory is short.
    static V6* build(const vk::lpm6::Index* first, const vk::lpm6::Index* second) noexcept;

    ~V6();
    V6(const V6&) = delete;
    V6& operator=(const V6&) = delete;

    bool built_from(const vk::lpm6::Index* first, const vk::lpm6::Index* second) const noexcept {
        return first == first_ && second == second_;
    }

    // In stages: the table's entry of a key, then either value it names (k
    // 0: the first index's, 1: the second's), or null. An entry is the two
    // values' places in arrays of the distinct values of each: no line of
    // answer pairs to wait for, and the arrays are small (the distinct
    // country codes, the distinct AS numbers).
    const vk::intervals::Table& table() const noexcept { return table_; }
    const uint8_t* value_of(uint32_t e, int k) const noexcept {
        const uint32_t i = k ? e & mask_ : e >> shift_;
        return i ? reinterpret_cast<const uint8_t*>(&values_[k][i]) : nullptr;
    }
    uint32_t find(const uint8_t* ip) const noexcept {
        uint64_t hi, lo;
        memcpy(&hi, ip, 8);
        memcpy(&lo, ip + 8, 8);
        return table_.find(__builtin_bswap64(hi), __builtin_bswap64(lo));
    }

    // Bytes held: touched pages of the direct table, blocks and values.
    size_t bytes() const noexcept;
    size_t intervals() const noexcept { return intervals_; }

private:
    V6() = default;
    vk::intervals::Table table_;      // entries: first place << shift_ | second place
    std::vector<uint32_t> values_[2]; // [0] unused: place 0 is none
    uint32_t shift_ = 0, mask_ = 0;
    size_t intervals_ = 0;
    const vk::lpm6::Index* first_ = nullptr;
    const vk::lpm6::Index* second_ = nullptr;
};

} // namespace vk::lpm_pair
