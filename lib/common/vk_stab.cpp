// Flat stabbing index of an interval tree (see vk_stab.hpp).
#include "vk_stab.hpp"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>

namespace vk::stab {

namespace {

using vk::intervals::u128;

// Reads the key as a big-endian number, so numeric order is byte order. A 4-byte key is moved to
// the top 32 bits: bytes 10, 0, 0, 1 become 0x0a000001 << 96.
u128 key_of(const unsigned char* p, size_t size) {
    u128 k = 0;
    for (size_t i = 0; i < size; i++) k = (k << 8) | p[i];
    return size == 4 ? k << 96 : k;
}

// Inverse of key_of: fills the buffer from its last byte backwards, since the lowest byte of k
// comes off first.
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
    // The walk hands out the address of a node's userData field; stepping back by that field's
    // offset gives the node and so its interval.
    const aait_t* n =
        reinterpret_cast<const aait_t*>(reinterpret_cast<char*>(slot) - offsetof(aait_t, userData));
    // A key of another width cannot be placed among these bounds, so one such node makes build()
    // give up on the tree.
    if (n->size != c->size) {
        c->bad = true;
        return 0;
    }
    const u128 first = key_of(aait_first(n), c->size);
    const u128 last = key_of(aait_last(n), c->size);
    c->bounds->push_back(first);
    // The highest key of this width. An interval that ends there has no piece after it, and adding
    // one to its end would wrap round to 0.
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

// Hashes slot addresses in list order, so the same slots in another order count as another list;
// the callback order has to survive the sharing of lists.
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
        // Starting with 0 gives keys below the first interval a piece of their own, so every key
        // has a bound at or below it.
        std::vector<u128> bounds{0};
        Nodes nodes{&bounds, static_cast<size_t>(size)};
        aait_walk_all(tree, size, add_node, &nodes);
        if (nodes.bad) return nullptr;
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

        Index* x = new Index();
        // Owns the index from here on, so each early null return and a failed allocation free it.
        std::unique_ptr<Index> own(x);
        x->size_ = size;
        x->guard_.tree = tree;
        x->guard_.height = tree->height;
        x->guard_.size = size;
        memcpy(x->guard_.first, aait_first(tree), static_cast<size_t>(size));
        memcpy(x->guard_.last, aait_last(tree), static_cast<size_t>(size));
        // Offsets start with 0, so entry e spans lists_[e - 1] to lists_[e] and the first list
        // needs no special case.
        x->lists_.push_back(0);
        // With 100 nodes the distinct lists may hold 64 * 101 = 6464 slots together.
        const size_t budget = kMaxSlotsPerNode * (nodes.count + 1);
        std::unordered_map<std::vector<void**>, uint32_t, ListHash> ids;
        std::vector<vk::intervals::Interval> iv;
        std::vector<void**> list;
        unsigned char k[16];
        // One walk at a piece's first key stands for the whole piece. Intervals A = 10-20 and B =
        // 15-30 give bounds 0, 10, 15, 21, 31, whose walks report nothing, A, both, B and nothing:
        // entries 0, 1, 2, 3, 0.
        for (u128 b : bounds) {
            list.clear();
            bytes_of(b, static_cast<size_t>(size), k);
            aait_walk(tree, k, size, add_slot, &list);
            uint32_t e = 0;
            if (!list.empty()) {
                // New lists are numbered from 1, as 0 means no interval. For a list seen before,
                // emplace changes nothing and returns the earlier number.
                auto [it, fresh] = ids.emplace(list, static_cast<uint32_t>(ids.size() + 1));
                if (fresh) {
                    x->slots_.insert(x->slots_.end(), list.begin(), list.end());
                    // The second test keeps the offsets within the 32 bits in which lists_ stores
                    // them.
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
        // Handed over last, so a caller's vector is left untouched when the build fails.
        if (pieces) pieces->swap(iv);
        return own.release();
    } catch (const std::bad_alloc&) { return nullptr; }
}

// Counts capacity rather than size, that is, the memory the vectors hold.
size_t Index::bytes() const noexcept {
    return sizeof(Index) + table_.bytes() + lists_.capacity() * sizeof(uint32_t) +
           slots_.capacity() * sizeof(void**);
}

namespace {

struct Entry {
    std::atomic<const void*> owner{nullptr};
    std::atomic<int> family{0};
    std::atomic<const aait_t*> tree{nullptr};
    std::atomic<const void*> stack_end{nullptr};
    std::atomic<Index*> index{nullptr};
};
Entry registry[kRegistrySlots];

// The family shifts the start by one, so an owner's two trees begin probing at neighbouring slots,
// wrapping at the end.
size_t home(const void* owner, int ip_flag) {
    uintptr_t h = reinterpret_cast<uintptr_t>(owner) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>((h >> 40) + static_cast<unsigned>(ip_flag != 0)) % kRegistrySlots;
}

// Publish and retire run one at a time: a writer finds its slot and later
// exchanges its index, and another writer must not claim that slot (one
// that holds no index looks free) in between. Writers are rare; lookups take
// no lock. Held across fork(), so a child never inherits it taken.
pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
[[maybe_unused]] const int writers_atfork =
    pthread_atfork([] { pthread_mutex_lock(&writers); }, [] { pthread_mutex_unlock(&writers); },
                   [] { pthread_mutex_unlock(&writers); });

class WriterLock {
public:
    WriterLock() noexcept { pthread_mutex_lock(&writers); }
    ~WriterLock() { pthread_mutex_unlock(&writers); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
};

// Linear probing with wrap-round. A slot that never had an owner ends the search; a retired one
// keeps its owner and is passed over, so entries beyond it stay reachable.
Entry* find(const void* owner, int family) {
    const size_t h = home(owner, family);
    for (size_t i = 0; i < kRegistrySlots; i++) {
        Entry& e = registry[(h + i) % kRegistrySlots];
        const void* o = e.owner.load(std::memory_order_acquire);
        if (o == owner && e.family.load(std::memory_order_relaxed) == family) return &e;
        if (o == nullptr) return nullptr;
    }
    return nullptr;
}

} // namespace

void publish(const void* owner, int ip_flag, const aait_t* tree, const void* stack_end,
             Index* x) noexcept {
    if (!owner) {
        delete x;
        return;
    }
    const int family = ip_flag ? 1 : 0;
    WriterLock lock;
    Entry* e = find(owner, family);
    if (!x) {
        // No index for this tree: none of an earlier one may stay.
        if (e) delete e->index.exchange(nullptr, std::memory_order_acq_rel);
        return;
    }
    if (!e) {
        // A free slot, or one whose owner was retired (it holds no index).
        // Claimed slots never become free again, so a probe never stops
        // short of its owner's slot.
        const size_t h = home(owner, family);
        for (size_t i = 0; i < kRegistrySlots && !e; i++) {
            Entry& c = registry[(h + i) % kRegistrySlots];
            const void* o = c.owner.load(std::memory_order_acquire);
            if (o != nullptr && c.index.load(std::memory_order_acquire) != nullptr) continue;
            if (c.owner.compare_exchange_strong(o, owner, std::memory_order_acq_rel)) {
                c.tree.store(nullptr, std::memory_order_relaxed);
                c.family.store(family, std::memory_order_release);
                e = &c;
            }
        }
        if (!e) {
            delete x;
            return;
        }
    }
    Index* old = e->index.exchange(nullptr, std::memory_order_acq_rel);
    delete old;
    e->tree.store(tree, std::memory_order_relaxed);
    e->stack_end.store(stack_end, std::memory_order_relaxed);
    e->index.store(x, std::memory_order_release);
}

void retire(const void* owner) noexcept {
    if (!owner) return;
    WriterLock lock;
    for (int family : {0, 1})
        if (Entry* e = find(owner, family)) {
            Index* old = e->index.exchange(nullptr, std::memory_order_acq_rel);
            e->tree.store(nullptr, std::memory_order_relaxed);
            delete old;
        }
}

int walk(const void* owner, int ip_flag, aait_t* tree, const void* stack_end, const uint8_t* key,
         aait_match_f f, void* arg) {
    if (tree && key && f)
        if (const Entry* e = find(owner, ip_flag ? 1 : 0))
            if (const Index* x = e->index.load(std::memory_order_acquire))
                if (e->tree.load(std::memory_order_relaxed) == tree &&
                    e->stack_end.load(std::memory_order_relaxed) == stack_end && x->fits(tree))
                    return x->walk(key, f, arg);
    // A missing or unfitting index is no error and is left in place; the tree itself answers. Null
    // arguments also end up here.
    return aait_walk(tree, key, ip_flag ? 16 : 4, f, arg);
}

const Index* usable(const void* owner, int ip_flag, const aait_t* tree,
                    const void* stack_end) noexcept {
    if (!tree) return nullptr;
    if (const Entry* e = find(owner, ip_flag ? 1 : 0))
        if (const Index* x = e->index.load(std::memory_order_acquire))
            if (e->tree.load(std::memory_order_relaxed) == tree &&
                e->stack_end.load(std::memory_order_relaxed) == stack_end && x->fits(tree))
                return x;
    return nullptr;
}

namespace {

struct Cached {
    const aait_t* tree = nullptr;
    uint64_t version = 0;
    uint64_t walks = 0;     // walks at this version so far
    Index* index = nullptr; // none yet, or none to be had
    // Set once a build was attempted, so a tree that was refused an index is not rebuilt on every
    // walk; a version change clears it.
    bool tried = false;
};

// Owns the indexes in its entries, hence no copying: two copies would delete the same index twice.
struct Cache {
    Cached entry[kCachedTrees];
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() {
        for (Cached& c : entry) delete c.index;
    }
};

// A thread's cache is freed by a thread-specific key's destructor, not by a
// thread_local object's: lookups may still come from handlers that run while
// the thread ends (other keys' destructors, thread_local destructors) or, on
// the main thread, from exit handlers after main; a key destructor runs
// after every thread_local destructor, and not at all at exit(). Once it has
// run, the thread walks trees without a cache. Only these trivial thread
// locals are read, so nothing destroyed is ever touched.
thread_local Cache* t_cache = nullptr;
thread_local bool t_cache_gone = false;
pthread_key_t cache_key;
bool cache_key_ok = false;
pthread_once_t cache_key_once = PTHREAD_ONCE_INIT;

void free_cache(void* p) {
    delete static_cast<Cache*>(p);
    t_cache = nullptr;
    t_cache_gone = true;
}

// The calling thread's cache, or null when it has none and gets none.
Cache* thread_cache() noexcept {
    if (t_cache != nullptr || t_cache_gone) return t_cache;
    pthread_once(&cache_key_once,
                 [] { cache_key_ok = pthread_key_create(&cache_key, free_cache) == 0; });
    if (!cache_key_ok) return nullptr;
    Cache* c = new (std::nothrow) Cache();
    if (c == nullptr) return nullptr;
    if (pthread_setspecific(cache_key, c) != 0) {
        delete c;
        return nullptr;
    }
    t_cache = c;
    return c;
}

// Walks before a build: 2^(height - 2), below the node count of any AVL
// tree of that height from height 8 on.
uint64_t walks_before_build(int height) {
    // Height 8 gives 64 walks, height 10 gives 256. The cap keeps the shift within 64 bits; the
    // caller's minimum height keeps it from going negative.
    return uint64_t{1} << std::min(height - 2, 40);
}

} // namespace

int walk_cached(aait_t* tree, int size, const uint8_t* key, aait_match_f f, void* arg) {
    if (tree == nullptr || key == nullptr || f == nullptr || (size != 4 && size != 16) ||
        tree->size != static_cast<size_t>(size) || tree->height < kCachedMinHeight)
        return aait_walk(tree, key, size, f, arg);
    const uint64_t version = aait_version(tree);
    if (version == 0) return aait_walk(tree, key, size, f, arg);
    Cache* cache = thread_cache();
    if (cache == nullptr) return aait_walk(tree, key, size, f, arg);
    Cached* c = cache->entry;
    size_t i = 0;
    while (i < kCachedTrees && c[i].tree != tree) i++;
    if (i == kCachedTrees) {
        // The least recent entry makes room; the others move down one.
        i = kCachedTrees - 1;
        delete c[i].index;
        c[i] = Cached{};
        c[i].tree = tree;
        c[i].version = version;
    }
    if (i != 0) std::rotate(c, c + i, c + i + 1);
    Cached& e = c[0];
    if (e.version != version) {
        // Grown since: what was built no longer holds.
        delete e.index;
        e.index = nullptr;
        e.version = version;
        e.walks = 0;
        e.tried = false;
    }
    if (e.index == nullptr && !e.tried && ++e.walks >= walks_before_build(tree->height)) {
        e.tried = true;
        e.index = Index::build(tree, size);
    }
    if (e.index != nullptr) return e.index->walk(key, f, arg);
    return aait_walk(tree, key, size, f, arg);
}

size_t cached_bytes() noexcept {
    size_t n = 0;
    if (t_cache == nullptr) return 0;
    for (const Cached& c : t_cache->entry)
        if (c.index) n += c.index->bytes();
    return n;
}

} // namespace vk::stab
