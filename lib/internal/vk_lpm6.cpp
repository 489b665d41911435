// Flat longest-prefix index of an IPv6 prefix table (see vk_lpm6.hpp).
#include "vk_lpm6.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <unordered_map>

namespace vk::lpm6 {

namespace {

using u128 = unsigned __int128;

// Granularity at which written parts of the direct table are counted; it feeds only the figure
// bytes() reports, not lookups.
constexpr size_t kPage = 4096;

// The first byte becomes the most significant, so comparing two loaded values as integers orders
// them as addresses.
u128 load(const uint8_t* p) {
    u128 k = 0;
    for (int i = 0; i < 16; i++) k = (k << 8) | p[i];
    return k;
}

// The bits past the prefix length: len 24 gives the low 104 bits set. 128 is split off because
// shifting a 128-bit value by its full width is undefined.
u128 host_mask(int len) { return len >= 128 ? 0 : ~u128{0} >> len; }

struct Net {
    u128 net;
    int len;
    uint32_t entry;  // value index + 1
};

// From `start` on (to the next start) the longest match is `entry` (0: none).
struct Interval {
    u128 start;
    uint32_t entry;
};

// The intervals of a prefix set, ascending, the first at 0, neighbours with
// different entries: one sweep over the prefixes by address with the chain
// of enclosing prefixes on a stack.
std::vector<Interval> intervals_of(std::vector<Net>& nets) {
    // On equal addresses the shorter prefix comes first, so an encloser is on the stack before
    // what it holds. Stability keeps repeated prefixes in input order, which lets the last one
    // given win.
    std::stable_sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) {
        return a.net != b.net ? a.net < b.net : a.len < b.len;
    });
    std::vector<Interval> out;
    auto emit = [&out](u128 start, uint32_t entry) {
        // A later entry at the same start replaces the earlier one. Two adjacent prefixes with
        // entry 1 show why the neighbour is checked again: closing the first emits 0 at the
        // boundary, the second overwrites it with 1, and the now redundant interval is popped.
        if (!out.empty() && out.back().start == start) {
            out.back().entry = entry;
            if (out.size() > 1 && out[out.size() - 2].entry == entry) out.pop_back();
            return;
        }
        if (!out.empty() && out.back().entry == entry) return;
        out.push_back({start, entry});
    };
    struct Open {
        u128 end;
        uint32_t entry;
    };
    std::vector<Open> open;
    // Uncovered space from address 0, so the result is never empty and every address falls in some
    // interval.
    emit(0, 0);
    for (const Net& p : nets) {
        // Prefixes nest or are disjoint: close those that end before p.
        while (!open.empty() && open.back().end < p.net) {
            // Cannot overflow, since end is below p.net. The enclosing prefix, if any, resumes
            // here.
            const u128 after = open.back().end + 1;
            open.pop_back();
            emit(after, open.empty() ? 0 : open.back().entry);
        }
        emit(p.net, p.entry);
        open.push_back({p.net | host_mask(p.len), p.entry});
    }
    while (!open.empty()) {
        const u128 end = open.back().end;
        open.pop_back();
        // end + 1 would wrap to 0 and append a start that breaks the ascending order.
        if (end == ~u128{0}) break;  // the enclosing ones end there too
        emit(end + 1, open.empty() ? 0 : open.back().entry);
    }
    return out;
}

struct Collect {
    std::vector<Net>* nets;
    std::vector<uint32_t>* values;
    std::unordered_map<uint32_t, uint32_t> seen;
};

// Numbers values by first appearance, from 1 because 0 means no match: values 7, 9, 7 get entries
// 1, 2, 1. Sharing an entry also lets emit merge neighbours with equal values.
uint32_t entry_of(Collect& c, uint32_t v) {
    auto [it, fresh] = c.seen.emplace(v, static_cast<uint32_t>(c.values->size()) + 1);
    if (fresh) c.values->push_back(v);
    return it->second;
}

void collect(char* key, short mask_len, void* data, void* para) {
    auto* c = static_cast<Collect*>(para);
    if (mask_len < 1 || mask_len > 128 || !data) return;
    uint32_t v;
    memcpy(&v, data, 4);
    const u128 k = load(reinterpret_cast<const uint8_t*>(key));
    // Host bits are cleared because the sweep takes net as the first address of the prefix.
    c->nets->push_back({k & ~host_mask(mask_len), mask_len, entry_of(*c, v)});
}

}  // namespace

struct Index::Built {
    std::vector<Net> nets;
};

Index* Index::build(PATRICIA_TREE_IPV6 tree) noexcept {
    // collect copies exactly 4 bytes from each node's data, so any other size must be turned away
    // first.
    if (!tree || tree->data_size != 4) return nullptr;
    try {
        Index* x = new Index();
        Built b;
        Collect c{&b.nets, &x->values_, {}};
        TouchPatriciaTreeIPV6(tree, collect, &c);
        if (!x->fill(b)) {
            delete x;
            return nullptr;
        }
        return x;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A null list with n of 0 still gives an index, one that finds nothing. The caller owns the
// result.
Index* Index::build(const Prefix* prefixes, size_t n) noexcept {
    if (!prefixes && n) return nullptr;
    try {
        Index* x = new Index();
        Built b;
        Collect c{&b.nets, &x->values_, {}};
        for (size_t i = 0; i < n; i++) {
            const Prefix& p = prefixes[i];
            if (p.len < 1 || p.len > 128) continue;
            b.nets.push_back({load(p.addr) & ~host_mask(p.len), p.len, entry_of(c, p.value)});
        }
        if (!x->fill(b)) {
            delete x;
            return nullptr;
        }
        return x;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Lays the intervals out: a /24 inside one interval gets the interval's entry
// in its direct-table slot (0 needs no write, so uncovered space is never
// touched); any other /24 gets a block.
bool Index::fill(Built& b) noexcept {
    constexpr size_t kTopEntries = size_t{1} << kTopBits;
    constexpr int kShift = 128 - kTopBits;
    try {
        std::vector<Interval> iv = intervals_of(b.nets);
        // Swapping with an empty vector releases the prefixes' memory before the tables are built;
        // clear() would keep the capacity.
        std::vector<Net>().swap(b.nets);
        intervals_ = iv.size();
        // Anonymous pages read as zero, which is already the "no prefix" entry.
        void* m = mmap(nullptr, kTopBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        top_ = static_cast<uint32_t*>(m);
        std::vector<bool> touched(kTopBytes / kPage);
        // Counts each page once, however many slots in it are written: slots 0 to 1023 all fall in
        // page 0.
        auto mark = [&](size_t from, size_t to) {  // slots [from, to]
            for (size_t pg = from * 4 / kPage; pg <= to * 4 / kPage; pg++)
                if (!touched[pg]) {
                    touched[pg] = true;
                    top_touched_++;
                }
        };
        const size_t n = iv.size();
        size_t i = 0;
        std::vector<uint64_t> keys;
        std::vector<uint32_t> entries;
        for (size_t s = 0; s < kTopEntries;) {
            const u128 start = static_cast<u128>(s) << kShift;
            const u128 end = start | host_mask(kTopBits);
            while (i + 1 < n && iv[i + 1].start <= start) i++;
            // Interval i covers this whole /24, and perhaps many after it. The next start lies
            // past end, so last is at least s and the loop always advances.
            if (i + 1 >= n || iv[i + 1].start > end) {
                // Slots up to the one before the next start's lie in interval i.
                const size_t last = i + 1 >= n ? kTopEntries - 1 : static_cast<size_t>(iv[i + 1].start >> kShift) - 1;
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
                // The shift drops the 24 bits the slot already stands for. Interval i may have
                // begun before this /24, so its key is 0 instead.
                const u128 rest = j == i ? 0 : iv[j].start << kTopBits;
                // Set when a start has bits beyond the first 88. For ::1 the remainder is 1 << 24,
                // which lies in the low word, so the whole block needs two words per key.
                if (static_cast<uint64_t>(rest) != 0) wide = true;
                keys.push_back(static_cast<uint64_t>(rest >> 64));
                keys.push_back(static_cast<uint64_t>(rest));
                entries.push_back(iv[j].entry);
            }
            const size_t cnt = entries.size();
            const size_t off = blocks_.size();
            // The offset shares its 32-bit slot with the kBlock flag, so it must stay below that
            // bit.
            if (off >= kBlock) return false;
            blocks_.push_back(cnt | (wide ? kWide : 0));
            for (size_t j = 0; j < cnt; j++) {
                blocks_.push_back(keys[2 * j]);
                if (wide) blocks_.push_back(keys[2 * j + 1]);
            }
            // The even entry takes the low half, as entry() reads it. Three entries fill two
            // words, the last with a zero upper half.
            for (size_t j = 0; j < cnt; j += 2)
                blocks_.push_back(uint64_t{entries[j]} | (j + 1 < cnt ? uint64_t{entries[j + 1]} << 32 : 0));
            // An offset, unlike a pointer, stays valid when blocks_ grows and moves.
            top_[s] = kBlock | static_cast<uint32_t>(off);
            mark(s, s);
            s++;
        }
        // bytes() counts capacity, so spare room would be held and reported.
        blocks_.shrink_to_fit();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

Index::~Index() {
    // top_ is still null when fill() failed before or at the mapping.
    if (top_) munmap(top_, kTopBytes);
}

size_t Index::bytes() const noexcept {
    return sizeof(Index) + top_touched_ * kPage + blocks_.capacity() * sizeof(uint64_t) +
           values_.capacity() * sizeof(uint32_t);
}

}  // namespace vk::lpm6
