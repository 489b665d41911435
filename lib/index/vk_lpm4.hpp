// Flat longest-prefix index of an IPv4 prefix table, for per-record lookups.
//
// One direct-table entry per /24 and a group of 256 entries under each /24
// that holds longer prefixes, so a lookup is at most two loads instead of a
// descent of up to 32 scattered nodes; nothing is allocated per lookup.
//
// Answers are exactly the tree's: the value of the longest stored prefix that
// contains the address, or null. Values are the tree's 4-byte values, copied
// (a tree with another value size gets no index): into the entries
// themselves where every value is neither 0 nor has its top bit set (the
// country codes, AS ids below 2^31), else into an array the entries index.
//
// Life cycle: built from a tree that no longer changes, published beside it
// (its pointer swapped like the tree's handle), read by any number of
// threads, deleted when the tree is. Nothing in it changes after build().
//
// Memory: the direct table is 64 MiB of address space of which only the
// pages under stored prefixes are touched; each /24 holding longer prefixes
// adds a group of 1 KiB. The groups, and the parts of the direct table at
// least half written, are on huge pages where the system has them; bytes()
// reports the pages held.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "patricia_tree_ipv4.h"
#include "vk_bigpages.hpp"

namespace vk::lpm_pair {
class V4;
}

namespace vk::lpm4 {

class Index {
public:
    // Null for a null tree, another value size, or when memory is short
    // (lookups then keep to the tree).
    static Index* build(PATRICIA_TREE_IPV4 tree) noexcept;

    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // The 4-byte value of the longest prefix containing ip (network order):
    // *out is the 4 bytes as the tree holds them and true, or 0 and false
    // when no prefix contains ip. No pointer to
    // test and load through, and the common case (a /24 entry, values in the
    // entries) runs straight through: no branch of it is taken.
    bool find_value(const uint8_t* ip, uint32_t* out) const noexcept {
        const uint32_t a = key(ip);
        uint32_t e = tbl24_[a >> 8];
        if (__builtin_expect((e & kGroup) != 0, 0))
            e = tbl8_[static_cast<size_t>(e & ~kGroup) * 256 + (a & 255)];
        // The array's first value is 0, the entry of no prefix.
        *out = __builtin_expect(direct_, 1) ? e : values_[e];
        return e != 0;
    }

    // find_value() in stages, for a caller that overlaps the loads of many keys:
    // the key of ip, the direct-table slot of a key (prefetch it), the group
    // slot its entry names (null: none; prefetch it), the value a slot holds.
    static uint32_t key(const uint8_t* ip) noexcept {
        uint32_t w;
        memcpy(&w, ip, 4);
        return __builtin_bswap32(w);
    }
    const uint32_t* slot(uint32_t a) const noexcept { return tbl24_ + (a >> 8); }
    const uint32_t* group_slot(uint32_t e, uint32_t a) const noexcept {
        return e & kGroup ? tbl8_.data() + static_cast<size_t>(e & ~kGroup) * 256 + (a & 255)
                          : nullptr;
    }
    const uint8_t* value_at(const uint32_t* s) const noexcept {
        const uint32_t e = *s;
        if (e == 0) return nullptr;
        // Values that are not 0 and leave the group bit clear are the
        // entries themselves: no second load from a values array.
        if (direct_) return reinterpret_cast<const uint8_t*>(s);
        return reinterpret_cast<const uint8_t*>(&values_[e]);
    }

    // Bytes held: touched pages of the direct table, groups and values.
    size_t bytes() const noexcept;

private:
    friend class vk::lpm_pair::V4; // zips two indexes' tables
    static constexpr uint32_t kGroup = 0x80000000u;
    struct Prefix {
        uint32_t addr;
        int len;
        uint32_t entry; // its value's place in values_ (0: none)
    };
    struct Collect;
    static void collect(char* key, short mask_len, void* data, void* para);

    Index() = default;
    void paint(const Prefix& p);

    uint32_t* tbl24_ = nullptr;
    std::vector<uint32_t> groups_; // tbl8_ while built
    vk::bigpages::Array<uint32_t> tbl8_;
    std::vector<uint32_t> values_; // 0, then the distinct values, unless direct_
    bool direct_ = false;          // entries are the values
    std::vector<bool> touched_;    // pages of tbl24_ written (kept: a zip reads only those)
    size_t touched_pages_ = 0;     // pages of tbl24_ held
};

} // namespace vk::lpm4
