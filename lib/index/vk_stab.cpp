// Flat stabbing index of an interval tree (see vk_stab.hpp).
#include "vk_stab.hpp"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

namespace vk::stab {

namespace {

using vk::intervals::u128;

// Turns an interval tree into a flat table from a key to the tree slots a walk for it visits, and
// folds those slot lists into ready answers. The interval bounds cut the key space into pieces,
// and one walk at the start of each piece stands for all of it. Equal lists are stored once,
// numbered from 1, with 0 for the empty one. GroupAnswers runs a caller's fold over each list and
// needs the pieces Index::build handed out for the same index. Keys are 128-bit numbers, 4-byte
// ones in the top 32 bits.
u128 key_of(const unsigned char* p, size_t size) {
    u128 k = 0;
    for (size_t i = 0; i < size; i++) k = (k << 8) | p[i];
    return size == 4 ? k << 96 : k;
}

void bytes_of(u128 k, size_t size, unsigned char* out) {
    if (size == 4) k >>= 96;
    for (size_t i = size; i-- > 0; k >>= 8) out[i] = static_cast<unsigned char>(k);
}

struct Nodes {
    std::vector<u128>* bounds;
    size_t size;
    size_t count = 0;
    bool bad = false;
};

int add_node(void** slot, void* arg) {
    auto* c = static_cast<Nodes*>(arg);
    // The walk passes the address of a node's userData field; stepping back by its offset gives
    // the node.
    const aait_t* n =
        reinterpret_cast<const aait_t*>(reinterpret_cast<char*>(slot) - offsetof(aait_t, userData));
    if (n->size != c->size) {
        c->bad = true;
        return 0;
    }
    const u128 first = key_of(aait_first(n), c->size);
    const u128 last = key_of(aait_last(n), c->size);
    c->bounds->push_back(first);
    // The highest key has no successor: stepping past it would wrap to 0. A 4-byte interval from
    // 16 to 31 adds the bounds 16 and 32, each shifted left by 96.
    const u128 top = c->size == 4 ? ~u128{0} << 96 : ~u128{0};
    // The piece after the interval starts past its last key.
    if (last != top) c->bounds->push_back(c->size == 4 ? last + (u128{1} << 96) : last + 1);
    c->count++;
    return 1;
}

int add_slot(void** slot, void* arg) {
    static_cast<std::vector<void**>*>(arg)->push_back(slot);
    return 1;
}

struct ListHash {
    size_t operator()(const std::vector<void**>& v) const {
        size_t h = v.size();
        for (void** p : v) h = (h ^ reinterpret_cast<uintptr_t>(p)) * 0x100000001b3ull;
        return h;
    }
};

} // namespace

Index* Index::build(aait_t* tree, int size, std::vector<vk::intervals::Interval>* pieces) noexcept {
    if (!tree || (size != 4 && size != 16)) return nullptr;
    try {
        std::vector<u128> bounds{0};
        Nodes nodes{&bounds, static_cast<size_t>(size)};
        aait_walk_all(tree, size, add_node, &nodes);
        if (nodes.bad) return nullptr;
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

        Index* x = new Index();
        std::unique_ptr<Index> own(x);
        x->size_ = size;
        x->guard_.tree = tree;
        x->guard_.height = tree->height;
        x->guard_.size = size;
        memcpy(x->guard_.first, aait_first(tree), static_cast<size_t>(size));
        memcpy(x->guard_.last, aait_last(tree), static_cast<size_t>(size));
        // List e occupies slots_ from lists_[e - 1] up to lists_[e]: lists of 3 and 2 slots leave
        // 0, 3, 5 here.
        x->lists_.push_back(0);
        // Nesting can make the lists grow with the square of the tree: 1000 intervals, each inside
        // the one before, give lists of 1 to 1000 slots, 500,500 together. Past the budget the
        // build gives up.
        const size_t budget = kMaxSlotsPerNode * (nodes.count + 1);
        std::unordered_map<std::vector<void**>, uint32_t, ListHash> ids;
        std::vector<vk::intervals::Interval> iv;
        std::vector<void**> list;
        unsigned char k[16];
        for (u128 b : bounds) {
            list.clear();
            bytes_of(b, static_cast<size_t>(size), k);
            aait_walk(tree, k, size, add_slot, &list);
            uint32_t e = 0;
            if (!list.empty()) {
                // Lists compare by order as well as content, so the same slots visited in another
                // order form a list of their own and the walk order is kept.
                auto [it, fresh] = ids.emplace(list, static_cast<uint32_t>(ids.size() + 1));
                if (fresh) {
                    // The slots are kept as pointers, not as copies of what they point to, so the
                    // tree must stay in place while the index is read.
                    x->slots_.insert(x->slots_.end(), list.begin(), list.end());
                    if (x->slots_.size() > budget || x->slots_.size() > UINT32_MAX) return nullptr;
                    x->lists_.push_back(static_cast<uint32_t>(x->slots_.size()));
                }
                e = it->second;
            }
            // Neighbouring pieces with the same walk are one.
            if (!iv.empty() && iv.back().entry == e) continue;
            iv.push_back({b, e});
        }
        x->pieces_ = iv.size();
        x->slots_.shrink_to_fit();
        x->lists_.shrink_to_fit();
        if (!x->table_.build(iv, 16)) return nullptr;
        // Swapped out only once the table stands, so a failed build leaves the caller's vector as
        // it was.
        if (pieces) pieces->swap(iv);
        return own.release();
    } catch (const std::bad_alloc&) { return nullptr; }
}

size_t Index::bytes() const noexcept {
    return sizeof(Index) + table_.bytes() + lists_.capacity() * sizeof(uint32_t) +
           slots_.capacity() * sizeof(void**) + (groups_ ? groups_->bytes() : 0);
}

// Takes ownership of g and lets go of the answers held before; null only does the latter.
void Index::attach(GroupAnswers* g) noexcept {
    groups_.reset(g);
}

namespace {
struct WordsHash {
    size_t operator()(const std::vector<uint32_t>& v) const {
        size_t h = v.size();
        for (uint32_t w : v) h = (h ^ w) * 0x100000001b3ull;
        return h;
    }
};
} // namespace

GroupAnswers* GroupAnswers::build(const Index& x,
                                  const std::vector<vk::intervals::Interval>& pieces,
                                  unsigned width, Fold fold, void* arg) noexcept {
    if (width < 1 || width > 4 || pieces.empty()) return nullptr;
    try {
        std::unique_ptr<GroupAnswers> g(new GroupAnswers());
        g->width_ = width;
        std::vector<uint32_t> words;
        std::unordered_map<std::vector<uint32_t>, uint32_t, WordsHash> seen;
        // The offset of each list's record, 0 the empty list's.
        std::vector<uint32_t> offset(x.lists() + 1);
        List l;
        std::vector<uint32_t> rec;
        constexpr size_t kLine = 64 / sizeof(uint32_t);
        // List 0 is folded too, with a null range, and comes first so that its record lands at
        // offset 0.
        for (uint32_t e = 0; e <= x.lists(); e++) {
            l.keys.clear();
            l.answers.clear();
            void** const* b = e ? x.slots_begin(e) : nullptr;
            void** const* end = e ? x.slots_end(e) : nullptr;
            if (!fold(b, end, l, arg)) return nullptr;
            if (l.answers.size() != (l.keys.size() + 2) * width) return nullptr;
            // A record is the key count, two leading answers, then each key followed by its own
            // answer: with width 1 and 3 keys that is 1 + 2 + 3 * 2 = 9 words.
            rec.assign(1, static_cast<uint32_t>(l.keys.size()));
            rec.insert(rec.end(), l.answers.begin(), l.answers.begin() + 2 * width);
            for (size_t i = 0; i < l.keys.size(); i++) {
                if (l.keys[i] == 0 || (i && l.keys[i] <= l.keys[i - 1])) return nullptr;
                rec.push_back(l.keys[i]);
                const auto a = l.answers.begin() + static_cast<long>((i + 2) * width);
                rec.insert(rec.end(), a, a + width);
            }
            auto [it, fresh] = seen.emplace(rec, 0);
            if (fresh) {
                // A record that fits a line starts where it does not cross one.
                const size_t at = words.size() % kLine;
                // A 9-word record due at position 10 of a 16-word line would cross its end, so 6
                // words of padding move it to the next line. Longer records than a line are not
                // padded.
                if (rec.size() <= kLine && at + rec.size() > kLine)
                    words.resize(words.size() + kLine - at, 0);
                if (words.size() + rec.size() >= 0x80000000u) return nullptr;
                it->second = static_cast<uint32_t>(words.size());
                words.insert(words.end(), rec.begin(), rec.end());
            }
            offset[e] = it->second;
        }
        g->records_ = seen.size();
        std::vector<vk::intervals::Interval> iv;
        for (const auto& p : pieces) {
            const uint32_t o = offset[p.entry];
            // Different slot lists can fold to the same record, so neighbours that the index keeps
            // apart may merge here.
            if (!iv.empty() && iv.back().entry == o) continue;
            iv.push_back({p.start, o});
        }
        if (!g->table_.build(iv, 16)) return nullptr;
        g->words_.take(words);
        return g.release();
    } catch (const std::bad_alloc&) { return nullptr; }
}

} // namespace vk::stab
