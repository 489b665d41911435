// The loaders' stabbing indexes (see vk_stab_owners.hpp).
#include "vk_stab_owners.hpp"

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

struct Entry {
    std::atomic<const void*> owner{nullptr};
    std::atomic<int> family{0};
    std::atomic<const aait_t*> tree{nullptr};
    std::atomic<const void*> stack_end{nullptr};
    std::atomic<Index*> index{nullptr};
};
Entry registry[kRegistrySlots];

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
    bool tried = false;
};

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
