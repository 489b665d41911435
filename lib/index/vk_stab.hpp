// Flat stabbing index of an interval tree (aait) of 4- or 16-byte keys, for
// per-record lookups over loaded range trees.
//
// A walk of the tree descends about log n nodes to report the intervals that
// contain a key. The interval ends cut the key space into pieces on which the
// set of containing intervals is the same, so the walk's calls are the same
// for every key of a piece: the index keeps, per piece, the slots the walk
// hands to its callback, in the walk's order, and finds the piece through a
// flat interval table (vk_intervals.hpp, 16-bit direct table). walk() makes
// exactly the callback calls aait_walk makes, in the same order, stops where
// it stops and returns what it returns; nothing is allocated per lookup.
//
// Pieces whose walks are the same are merged, and lists that occur more than
// once are stored once. A tree whose intervals overlap so much that the lists
// would exceed a bound relative to the tree (kMaxSlotsPerNode slots per node)
// gets no index: lookups keep to the tree.
//
// Life cycle: built from a tree that no longer changes and whose slots stay
// where they are (the loaders' trees, until their memory stack is emptied);
// read by any number of threads; deleted before the tree's memory goes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "aait.h"
#include "vk_bigpages.hpp"
#include "vk_intervals.hpp"

namespace vk::stab {

class Index;

// A fold of a list whose answer depends only on the list and on one more
// 32-bit key of the lookup (the record's group), for `width` settings of the
// caller's flags, kept per piece: one flat search gives the piece's record,
// and the record holds the answers for each key its entries name, for key 0
// and for every other key. The batched record lookups read it instead of the
// slots, their entries and the fold: two or three lines instead of a walk of
// four dependent levels.
//
// A record: the count n of keys, the answers for key 0, the answers for a key
// not named, then n keys in ascending order, each followed by its answers.
// Records that are the same are stored once; one that fits a cache line does
// not straddle two.
class GroupAnswers {
public:
    // One list's record, as the owner's fold gives it: keys ascending,
    // distinct, none 0; answers (keys + 2) * width words, those of key 0
    // first, then of another key, then of each key in order.
    struct List {
        std::vector<uint32_t> keys;
        std::vector<uint32_t> answers;
    };
    // Writes the record of the list [begin, end) (an empty list for pieces
    // no interval covers); false: the owner keeps no table for this tree.
    using Fold = bool (*)(void** const* begin, void** const* end, List& out, void* arg);

    // Null when memory is short, width is not 1..4, or fold refuses a list.
    static GroupAnswers* build(const Index& x, const std::vector<vk::intervals::Interval>& pieces,
                               unsigned width, Fold fold, void* arg) noexcept;

    // Stages for a caller that overlaps many lookups: search table() for the
    // key (as Index::table()), fetch record() of the entry found, answer().
    const vk::intervals::Table& table() const noexcept { return table_; }
    const uint32_t* record(uint32_t e) const noexcept { return words_.data() + e; }
    // Answer `which` (below width) of a record for key.
    uint32_t answer(const uint32_t* r, uint32_t key, unsigned which) const noexcept {
        const uint32_t n = r[0];
        if (key == 0) return r[1 + which];
        const size_t stride = 1 + width_;
        const uint32_t* k = r + 1 + 2 * width_;
        uint32_t i = 0, len = n;
        // Most lists name a few groups: a scan that stays in the record's
        // line; halving first in a long record.
        while (len > 8) {
            const uint32_t half = len >> 1;
            if (k[stride * (i + half)] <= key) {
                i += half;
                len -= half;
            } else {
                len = half;
            }
        }
        for (k += stride * i; i < n; i++, k += stride)
            if (k[0] >= key) return k[0] == key ? k[1 + which] : r[1 + width_ + which];
        return r[1 + width_ + which];
    }

    size_t bytes() const noexcept { return sizeof(*this) + table_.bytes() + words_.bytes(); }
    size_t records() const noexcept { return records_; }

private:
    GroupAnswers() = default;
    unsigned width_ = 1;
    size_t records_ = 0;
    vk::intervals::Table table_; // entries: the offset of the piece's record
    vk::bigpages::Array<uint32_t> words_;
};

class Index {
public:
    static constexpr size_t kMaxSlotsPerNode = 64;

    // Null for a null tree, a key size other than 4 or 16, too much overlap,
    // or when memory is short. With pieces, also hands out the pieces (key
    // placed in the top bits as in vk_intervals.hpp, entry = list entry), for
    // a caller whose fold of a list is fixed and who keeps a table of folds.
    static Index* build(aait_t* tree, int size,
                        std::vector<vk::intervals::Interval>* pieces = nullptr) noexcept;

    ~Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // As aait_walk(tree, key, size, f, arg) on the tree the index was built from.
    int walk(const uint8_t* key, aait_match_f f, void* arg) const {
        const uint32_t e = piece(key);
        if (e == 0) return 1;
        void** const* s = slots_.data() + lists_[e - 1];
        void** const* end = slots_.data() + lists_[e];
        for (; s != end; ++s)
            if (f(*s, arg) == 0) return 0;
        return 1;
    }

    // The list entry of key's piece (0: no interval contains it) and the
    // slots of an entry, for callers that fold a list once per piece.
    uint32_t piece(const uint8_t* key) const noexcept {
        // The key's own width only: a 4-byte key may end its buffer.
        if (size_ != 16) {
            uint32_t w;
            memcpy(&w, key, 4);
            return table_.find(uint64_t{__builtin_bswap32(w)} << 32, 0);
        }
        // Keeps the compiler from judging this branch by a 4-byte caller's buffer.
        __asm__("" : "+r"(key));
        uint64_t hi, lo;
        memcpy(&hi, key, 8);
        memcpy(&lo, key + 8, 8);
        return table_.find(__builtin_bswap64(hi), __builtin_bswap64(lo));
    }
    size_t lists() const noexcept { return lists_.empty() ? 0 : lists_.size() - 1; }
    void** const* slots_begin(uint32_t e) const noexcept { return slots_.data() + lists_[e - 1]; }
    void** const* slots_end(uint32_t e) const noexcept { return slots_.data() + lists_[e]; }

    // piece() in stages (see vk_intervals.hpp), and where an entry's list
    // bounds lie, for a caller that fetches them ahead.
    const vk::intervals::Table& table() const noexcept { return table_; }
    const uint32_t* list_bounds(uint32_t e) const noexcept { return lists_.data() + (e - 1); }

    size_t bytes() const noexcept;
    size_t pieces() const noexcept { return pieces_; }
    // Whether tree is the one it was built from and its top is unchanged.
    bool fits(const aait_t* tree) const noexcept { return guard_.fits(tree); }

    // What identifies the tree an index was built from: the root and its
    // height and interval (a cheap guard against a record rebuilt by other
    // means at the same place).
    struct Guard {
        const aait_t* tree = nullptr;
        int height = 0, size = 0;
        unsigned char first[16] = {}, last[16] = {};
        bool fits(const aait_t* t) const noexcept {
            return t == tree && t->height == height &&
                   memcmp(aait_first(t), first, static_cast<size_t>(size)) == 0 &&
                   memcmp(aait_last(t), last, static_cast<size_t>(size)) == 0;
        }
    };
    const Guard& guard() const noexcept { return guard_; }

    // The answers of this tree's lists by group, when its owner keeps them
    // (null: none; the lists are folded as they are walked). Taken before the
    // index is published, freed with it.
    void attach(GroupAnswers* g) noexcept;
    const GroupAnswers* groups() const noexcept { return groups_.get(); }

private:
    Index() = default;

    int size_ = 0;
    Guard guard_;
    vk::intervals::Table table_;  // entries: list index + 1, 0 none
    std::vector<uint32_t> lists_; // list i is slots_[lists_[i], lists_[i + 1])
    std::vector<void**> slots_;
    size_t pieces_ = 0;
    std::unique_ptr<GroupAnswers> groups_;
};

} // namespace vk::stab
