// Flat longest-prefix index of an IPv4 prefix table (see vk_lpm4.hpp).
#include "vk_lpm4.hpp"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

namespace vk::lpm4 {

namespace {
constexpr size_t kPage = 4096;
constexpr size_t kSlots = size_t{1} << 24;
} // namespace

// State handed through the tree walk's void pointer. seen maps a value to its 1-based position in
// values, so prefixes with equal values share one number.
struct Index::Collect {
    std::vector<Prefix>* out;
    std::vector<uint32_t>* values;
    std::unordered_map<uint32_t, uint32_t> seen;
};

Index* Index::build(PATRICIA_TREE_IPV4 tree) noexcept {
    // collect() copies exactly 4 bytes from each node's data.
    if (!tree || tree->data_size != 4) return nullptr;
    try {
        std::unique_ptr<Index> x(new Index());
        // Zero pages: those of uncovered address space are never touched.
        // Lookups land anywhere in it, so its dense parts go on huge pages: a
        // page-table walk per lookup would otherwise cost as much as the load.
        void* m = vk::bigpages::map(kSlots * sizeof(uint32_t), true);
        if (m == nullptr) return nullptr;
        // From here on the destructor unmaps the table, also when a later allocation throws.
        x->tbl24_ = static_cast<uint32_t*>(m);
        x->touched_.resize(kSlots * sizeof(uint32_t) / kPage);
        std::vector<Prefix> prefixes;
        Collect c{&prefixes, &x->values_, {}};
        TouchPatriciaTreeIPV4(tree, collect, &c);
        // Values can sit in the tables themselves only if none is 0, which marks an uncovered
        // slot, or has the kGroup bit, which marks a group reference.
        x->direct_ = std::all_of(x->values_.begin(), x->values_.end(),
                                 [](uint32_t v) { return v != 0 && !(v & kGroup); });
        if (x->direct_) {
            for (Prefix& p : prefixes) p.entry = x->values_[p.entry - 1];
            std::vector<uint32_t>().swap(x->values_);
        } else {
            // The filler at index 0 makes the 1-based entries index values_ directly and leaves 0
            // free for no match.
            x->values_.insert(x->values_.begin(), 0);
        }
        // Shorter prefixes first, so each longer one paints over them.
        std::stable_sort(prefixes.begin(), prefixes.end(),
                         [](const Prefix& a, const Prefix& b) { return a.len < b.len; });
        // The order also keeps group references intact: lengths up to 24 overwrite whole slots, so
        // they must all be done before a longer one puts a reference there.
        for (const Prefix& p : prefixes) x->paint(p);
        x->touched_pages_ = vk::bigpages::settle(m, kSlots * sizeof(uint32_t), x->touched_);
        x->tbl8_.take(x->groups_);
        return x.release();
    } catch (const std::bad_alloc&) { return nullptr; }
}

Index::~Index() {
    if (tbl24_) munmap(tbl24_, kSlots * sizeof(uint32_t));
}

size_t Index::bytes() const noexcept {
    return sizeof(Index) + touched_pages_ * kPage + tbl8_.bytes() +
           values_.capacity() * sizeof(uint32_t);
}

void Index::collect(char* key, short mask_len, void* data, void* para) {
    auto* c = static_cast<Collect*>(para);
    if (mask_len < 1 || mask_len > 32 || !data) return;
    uint32_t v;
    memcpy(&v, data, 4);
    // A value seen before keeps its first number; emplace then changes nothing.
    auto [it, fresh] = c->seen.emplace(v, static_cast<uint32_t>(c->values->size()) + 1);
    if (fresh) c->values->push_back(v);
    const auto* k = reinterpret_cast<const uint8_t*>(key);
    uint32_t a = (uint32_t{k[0]} << 24) | (uint32_t{k[1]} << 16) | (uint32_t{k[2]} << 8) | k[3];
    c->out->push_back({a, mask_len, it->second});
}

void Index::paint(const Prefix& p) {
    auto mark = [this](size_t from, size_t count) {
        for (size_t pg = from * 4 / kPage; pg <= (from + count - 1) * 4 / kPage; pg++)
            touched_[pg] = true;
    };
    if (p.len <= 24) {
        size_t start = p.addr >> 8, count = size_t{1} << (24 - p.len);
        std::fill(tbl24_ + start, tbl24_ + start + count, p.entry);
        mark(start, count);
        return;
    }
    uint32_t& e = tbl24_[p.addr >> 8];
    if (!(e & kGroup)) {
        uint32_t g = static_cast<uint32_t>(groups_.size() / 256);
        // The new group starts as 256 copies of the slot's entry, so addresses the longer prefix
        // leaves out keep their shorter match, or 0.
        groups_.resize(groups_.size() + 256, e);
        e = kGroup | g;
        mark(p.addr >> 8, 1);
    }
    size_t base = static_cast<size_t>(e & ~kGroup) * 256;
    // A /26 at .64 covers 64 entries from 64 within its group; a /32 covers one.
    size_t start = p.addr & 255, count = size_t{1} << (32 - p.len);
    std::fill(groups_.begin() + static_cast<long>(base + start),
              groups_.begin() + static_cast<long>(base + start + count), p.entry);
}

} // namespace vk::lpm4
