// What the batched record lookups (record_lookup.cpp) need of the loaders'
// own state: their published flat indexes, and the folds of the per-record
// calls over what those indexes give. Each is read in the caller's read
// section, under the same rules as the per-record call that reads it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "country.h"
#include "devices.h"
#include "reputation.h"
#include "vk_intervals.hpp"
#include "vk_lpm4.hpp"
#include "vk_lpm6.hpp"
#include "vk_lpm_pair.hpp"
#include "vk_stab.hpp"

namespace vk::record_hooks {

// The flat indexes of the country (as false) or AS trees published now;
// null where a family has none (its lookups then keep to the tree).
struct AddressIndexes {
    const vk::lpm4::Index* v4;
    const vk::lpm6::Index* v6;
};
AddressIndexes address_indexes(bool as) noexcept;

// The combined country and AS indexes published now, each only where it was
// built from exactly the country and AS indexes given (those the caller
// read in its read section); null where not: the separate indexes answer.
struct AddressPairs {
    const vk::lpm_pair::V4* v4;
    const vk::lpm_pair::V6* v6;
};
AddressPairs address_pairs(const AddressIndexes& country, const AddressIndexes& as) noexcept;

// The current reputation copy and the flat tables of its address trees
// (null: none usable, the lookup walks the tree).
struct Reputation {
    const REPUTATION_CONFIG_T* cfg;
    const vk::intervals::Table* table[2]; // by ip_flag
};
Reputation reputation() noexcept;
// What get_reputation leaves in opt, and returns, for the table entries of
// the two addresses (no host names).
int reputation_answer(OPTION_DATA_T* opt, const Reputation& r, uint32_t es, uint32_t ed) noexcept;

// The group answers of a loaded tree's index, built beside it at load (see
// vk::stab::GroupAnswers): for a segment tree, answer 0 is get_seg_id's
// with flag bit 0 clear and answer 1 with it set; for a blacklist tree, the
// one answer is match_blacklist's for one address. Null where building them
// would take too long (lists of many entries naming many groups): the batch
// then goes through the per-record calls.
vk::stab::GroupAnswers* segment_groups(const vk::stab::Index& x,
                                       const std::vector<vk::intervals::Interval>& pieces,
                                       int ip_flag) noexcept;
vk::stab::GroupAnswers* blacklist_groups(const vk::stab::Index& x,
                                         const std::vector<vk::intervals::Interval>& pieces,
                                         int ip_flag) noexcept;
using GroupsOf = vk::stab::GroupAnswers* (*)(const vk::stab::Index&,
                                             const std::vector<vk::intervals::Interval>&,
                                             int ip_flag) noexcept;

// A loader's flat indexes of its finished trees of both families (v4, v6),
// each with its group answers from groups, published for owner
// (vk_stab_owners.hpp).
void publish_indexes(const void* owner, aait_t* v4, aait_t* v6, const void* stack_end,
                     GroupsOf groups) noexcept;

// What both are built from: answer(begin, end, ip_flag, group, which) is a
// list's fold for a group and for setting `which` (below width).
using ListAnswer = uint32_t (*)(void** const* begin, void** const* end, int ip_flag, u32 group,
                                unsigned which);
vk::stab::GroupAnswers* group_answers(const vk::stab::Index& x,
                                      const std::vector<vk::intervals::Interval>& pieces,
                                      int ip_flag, unsigned width, ListAnswer answer) noexcept;

// The hash chain search_device reads for a key (null for an unknown type).
list_head_t* device_chain(int type, DEVICE_CONFIG_T* cfg, const void* key) noexcept;
// device_chain() of n keys (a null key: null), into out.
void device_chains(int type, DEVICE_CONFIG_T* cfg, const void* const* keys, size_t n,
                   list_head_t** out) noexcept;

// search_device's entry on the chain a key hashes to: the first match of an
// unknown kind, else the match of lowest facility; a match is compare_device's
// (the facility, where both name one, then the five key words). Inline: the
// batch calls it once a record.
inline DEVICE_T* device_on_chain(const list_head_t* chain, const DEVICE_T* key, int type,
                                 uint8_t facility) noexcept {
    const bool unknown = type == DEVICE_KIND_UNKNOWN_DEVICE || type == DEVICE_KIND_UNKNOWN_ROUTER;
    DEVICE_T* best = nullptr;
    DEVICE_T* e;
    list_for_each_entry(e, chain, DEVICE_T, list) {
        if (e->facility != 0xFF && facility != 0xFF && e->facility != facility) continue;
        if (memcmp(e, key, 5 * sizeof(u32)) != 0) continue;
        if (unknown) return e;
        if (best == nullptr || e->facility < best->facility) best = e;
    }
    return best;
}

} // namespace vk::record_hooks
