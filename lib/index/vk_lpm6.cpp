// Flat longest-prefix index of an IPv6 prefix table (see vk_lpm6.hpp).
#include "vk_lpm6.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

namespace vk::lpm6 {

namespace {

using u128 = unsigned __int128;

// Turns a set of IPv6 prefixes into the interval table and value array that lookups read. Each
// builder hands make() a function that collects masked networks with numbered values; fill() then
// sweeps them into intervals and builds the table. Addresses are 128-bit numbers with the first
// byte on top, so comparing numbers orders addresses. Entry 0 means no prefix throughout, and
// running out of memory ends in a null index.
u128 load(const uint8_t* p) {
    u128 k = 0;
    for (int i = 0; i < 16; i++) k = (k << 8) | p[i];
    return k;
}

// A shift by the full 128 bits would be undefined, so that length gets its 0 apart. For len 120
// the mask is 0xff.
u128 host_mask(int len) {
    return len >= 128 ? 0 : ~u128{0} >> len;
}

struct Net {
    u128 net;
    int len;
    uint32_t entry; // value index + 1
};

using vk::intervals::Interval;

// The intervals of a prefix set, ascending, the first at 0, neighbours with
// different entries: one sweep over the prefixes by address with the chain
// of enclosing prefixes on a stack.
std::vector<Interval> intervals_of(std::vector<Net>& nets) {
    // An enclosing prefix sorts before those inside it at the same address, and the stable order
    // keeps duplicates as given, so the last one wins.
    std::stable_sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) {
        return a.net != b.net ? a.net < b.net : a.len < b.len;
    });
    std::vector<Interval> out;
    auto emit = [&out](u128 start, uint32_t entry) {
        // A later entry at the same start replaces the earlier one and may then equal the piece
        // before it, so that pair is merged here.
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
    emit(0, 0);
    for (const Net& p : nets) {
        // Prefixes nest or are disjoint: close those that end before p.
        while (!open.empty() && open.back().end < p.net) {
            // The end is below p.net, so adding 1 cannot wrap. Where prefixes end together, as
            // 0x10-0x1f (entry 1) and 0x18-0x1f (entry 2), closing the inner one emits 1 at 0x20
            // and closing the outer one overwrites it with 0.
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
        if (end == ~u128{0}) break; // the enclosing ones end there too
        emit(end + 1, open.empty() ? 0 : open.back().entry);
    }
    return out;
}

struct Collect {
    std::vector<Net>* nets;
    std::vector<uint32_t>* values;
    std::unordered_map<uint32_t, uint32_t> seen;
};

uint32_t entry_of(Collect& c, uint32_t v) {
    // The number offered is the place the value would take, counted from 1; a value seen before
    // keeps its number and nothing is appended.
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
    c->nets->push_back({k & ~host_mask(mask_len), mask_len, entry_of(*c, v)});
}

} // namespace

struct Index::Built {
    std::vector<Net> nets;
};

// A new index filled from the prefixes that add(collect) hands over.
template <class Add> Index* Index::make(Add&& add) noexcept {
    try {
        std::unique_ptr<Index> x(new Index());
        Built b;
        Collect c{&b.nets, &x->values_, {}};
        add(c);
        return x->fill(b) ? x.release() : nullptr;
    } catch (const std::bad_alloc&) { return nullptr; }
}

Index* Index::build(PATRICIA_TREE_IPV6 tree) noexcept {
    if (!tree || tree->data_size != 4) return nullptr;
    return make([tree](Collect& c) { TouchPatriciaTreeIPV6(tree, collect, &c); });
}

Index* Index::build(const Prefix* prefixes, size_t n) noexcept {
    if (!prefixes && n) return nullptr;
    return make([prefixes, n](Collect& c) {
        for (size_t i = 0; i < n; i++) {
            const Prefix& p = prefixes[i];
            if (p.len < 1 || p.len > 128) continue;
            c.nets->push_back({load(p.addr) & ~host_mask(p.len), p.len, entry_of(c, p.value)});
        }
    });
}

bool Index::fill(Built& b) noexcept {
    try {
        std::vector<Interval> iv = intervals_of(b.nets);
        // Frees the prefix list before the table is built, so that the two are not in memory
        // together.
        std::vector<Net>().swap(b.nets);
        intervals_ = iv.size();
        return table_.build(iv, kTopBits);
    } catch (const std::bad_alloc&) { return false; }
}

Index::~Index() = default;

size_t Index::bytes() const noexcept {
    return sizeof(Index) + table_.bytes() + values_.capacity() * sizeof(uint32_t);
}

} // namespace vk::lpm6
