// Fixed-size hash table with in-array chains, linear probing for displaced
// chains and move-back on removal.
#include "adt_hash_tbl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_inline.h"
#include "keyword_hash.h"
#include "keyword_hash_impl.hpp"
#include "vk_adt_hash.hpp"
#include "vk_memory.hpp"

namespace {

// Impl wraps the public record so the entry stride travels with it.
struct Impl {
    ADT_HASH_TBL_T pub;
    size_t stride;
};
static_assert(offsetof(Impl, pub) == 0);

inline size_t stride_of(ADT_HASH_TBL t) {
    return reinterpret_cast<Impl*>(t)->stride;
}

inline ADT_HASH_NODE_T* node_at(ADT_HASH_TBL t, int i) {
    return reinterpret_cast<ADT_HASH_NODE_T*>(static_cast<unsigned char*>(t->table) +
                                              static_cast<size_t>(i) * stride_of(t));
}

inline void* data_at(ADT_HASH_TBL t, int i) {
    return reinterpret_cast<unsigned char*>(node_at(t, i)) + sizeof(ADT_HASH_NODE_T);
}

inline int& head(ADT_HASH_TBL t, int i) {
    return node_at(t, i)->head_idx;
}
inline int& next(ADT_HASH_TBL t, int i) {
    return node_at(t, i)->next_idx;
}

// The standard key callbacks are pure, so when the table holds one of them
// its inline body gives the same value without the indirect call.
inline int hash_of(ADT_HASH_TBL t, void* data) {
    using namespace vk::keyhash;
    const adt_hash_func f = t->hash_func;
    const int n = t->total_entry;
    if (f == hash_int64) return static_cast<int>(int64_hash(data, n));
    if (f == hash_int32) return static_cast<int>(int32_hash(data, n));
    if (f == hash_intf) return static_cast<int>(intf_hash(data, n));
    return static_cast<int>(f(data, n));
}

// cmp_func(data, stored) == 0, with the same shortcut.
inline bool same_key(ADT_HASH_TBL t, void* data, void* stored) {
    using namespace vk::keyhash;
    const adt_cmp_func f = t->cmp_func;
    if (f == cmp_int64) return int64_cmp(data, stored) == 0;
    if (f == cmp_int32) return int32_cmp(data, stored) == 0;
    if (f == cmp_intf) return intf_cmp(data, stored) == 0;
    return f(data, stored) == 0;
}

inline void copy_in(ADT_HASH_TBL t, int i, const void* data) {
    std::memcpy(data_at(t, i), data, static_cast<size_t>(t->data_length));
}

inline void cleanup(ADT_HASH_TBL t, int i) {
    if (t->cleanup_func) t->cleanup_func(data_at(t, i));
}

int probe(ADT_HASH_TBL t, int e) {
    int q = e;
    do { q = q + 1 == t->total_entry ? 0 : q + 1; } while (next(t, q) != -1);
    return q;
}

// Finds data in the chain from s or appends a free entry to it. An equal
// record is cleaned up and its entry returned for the caller to overwrite.
int atach_collision_list(ADT_HASH_TBL t, void* data, int s) {
    int e = s;
    for (;;) {
        if (same_key(t, data, data_at(t, e))) {
            cleanup(t, e);
            t->used_entry--;
            return e;
        }
        if (next(t, e) == t->total_entry) break;
        e = next(t, e);
    }
    if (t->used_entry == t->total_entry) return -1;
    int q = probe(t, e);
    next(t, e) = q;
    next(t, q) = t->total_entry;
    return q;
}

// Unlinks data from the chain starting at s; returns the entry made free.
int detach_collision_list(ADT_HASH_TBL t, void* data, int s) {
    int prev = -1, b = s;
    for (;;) {
        if (same_key(t, data, data_at(t, b))) break;
        if (next(t, b) == t->total_entry) return -1;
        prev = b;
        b = next(t, b);
    }
    int to_free;
    if (b == s && next(t, b) == t->total_entry) {
        cleanup(t, b);
        if (head(t, b) == b) head(t, b) = -1;
        to_free = b;
    } else if (b == s) {
        int n = next(t, b);
        next(t, b) = next(t, n);
        cleanup(t, b);
        copy_in(t, b, data_at(t, n));
        to_free = n;
    } else {
        next(t, prev) = next(t, b);
        cleanup(t, b);
        to_free = b;
    }
    next(t, to_free) = -1;
    return to_free;
}

// Entry i just became free and is the home of a displaced chain: bring the
// chain's first record home, and repeat for the entry that frees up.
void migerate_collision_list(ADT_HASH_TBL t, int i) {
    for (;;) {
        int from = head(t, i);
        head(t, i) = i;
        next(t, i) = next(t, from);
        copy_in(t, i, data_at(t, from));
        next(t, from) = -1;
        if (head(t, from) == -1) return;
        i = from;
    }
}

void clear_entries(ADT_HASH_TBL t) {
    for (int i = 0; i < t->total_entry; i++) {
        head(t, i) = -1;
        next(t, i) = -1;
    }
    t->used_entry = 0;
}

void cleanup_all(ADT_HASH_TBL t) {
    if (t->cleanup_func == nullptr) return;
    for (int i = 0; i < t->total_entry; i++)
        if (next(t, i) != -1) t->cleanup_func(data_at(t, i));
}

// Large arrays go on huge pages where the system allows: lookups land at
// random entries, and TLB misses would otherwise dominate them.
void* alloc_entries(size_t bytes) {
    if (bytes >= MSTACK_HUGE_AREA) {
        size_t rounded = bytes;
        if (void* p = vk::alloc_large(&rounded)) return p;
    }
    return std::malloc(bytes);
}

} // namespace

extern "C" {

ADT_HASH_TBL CreateHashTbl(int total_entry, int data_length, adt_hash_func hash_func,
                           adt_cmp_func cmp_func, adt_add_func add_func,
                           adt_cleanup_func cleanup_func) {
    // Sizes the array arithmetic cannot represent would overflow; refuse them.
    if (total_entry <= 0 || data_length < 0) return nullptr;
    auto* impl = static_cast<Impl*>(std::malloc(sizeof(Impl)));
    if (impl == nullptr) return nullptr;
    // Entries are kept on an 8-byte stride so that both the link record and
    // the caller's record stay aligned.
    size_t stride = (sizeof(ADT_HASH_NODE_T) + static_cast<size_t>(data_length) + 7) & ~size_t{7};
    void* table = alloc_entries(stride * static_cast<size_t>(total_entry));
    if (table == nullptr) {
        std::free(impl);
        return nullptr;
    }
    impl->stride = stride;
    ADT_HASH_TBL t = &impl->pub;
    t->table = table;
    t->total_entry = total_entry;
    t->data_length = data_length;
    t->hash_func = hash_func;
    t->cmp_func = cmp_func;
    t->add_func = add_func;
    t->cleanup_func = cleanup_func;
    clear_entries(t);
    return t;
}

void ResetHashTbl(ADT_HASH_TBL* hash_tbl) {
    if (hash_tbl == nullptr || *hash_tbl == nullptr) return;
    cleanup_all(*hash_tbl);
    clear_entries(*hash_tbl);
}

void DeleteHashTbl(ADT_HASH_TBL* hash_tbl) {
    if (hash_tbl == nullptr || *hash_tbl == nullptr) return;
    ADT_HASH_TBL t = *hash_tbl;
    cleanup_all(t);
    std::free(t->table);
    std::free(reinterpret_cast<Impl*>(t));
    *hash_tbl = nullptr;
}

int PutHashNode(ADT_HASH_TBL t, void* data) {
    int h = hash_of(t, data);
    int idx;
    if (next(t, h) == -1) {
        head(t, h) = h;
        next(t, h) = t->total_entry;
        idx = h;
    } else if (head(t, h) != -1) {
        idx = atach_collision_list(t, data, head(t, h));
        if (idx == -1) return -1;
    } else {
        if (t->used_entry == t->total_entry) return -1;
        int q = probe(t, h);
        head(t, h) = q;
        next(t, q) = t->total_entry;
        idx = q;
    }
    copy_in(t, idx, data);
    t->used_entry++;
    return idx;
}

void* UpdateNode(ADT_HASH_TBL t, void* data) {
    int h = hash_of(t, data);
    if (head(t, h) != -1) {
        for (int e = head(t, h);; e = next(t, e)) {
            if (same_key(t, data, data_at(t, e))) {
                if (t->add_func) t->add_func(data_at(t, e), data);
                return data_at(t, e);
            }
            if (next(t, e) == t->total_entry) break;
        }
    }
    int idx = PutHashNode(t, data);
    return idx == -1 ? nullptr : data_at(t, idx);
}

} // extern "C"

namespace {

// Chain walk of a lookup, with the table's fields held in registers; the
// standard callback pairs run inline, any other pair through its pointers.
template <class Hash, class Same>
[[gnu::always_inline]] inline int find_in(ADT_HASH_TBL t, void* data, Hash hash, Same same) {
    auto* const base = static_cast<unsigned char*>(t->table);
    const size_t stride = stride_of(t);
    const int end = t->total_entry;
    auto entry = [&](int i) {
        return reinterpret_cast<ADT_HASH_NODE_T*>(base + static_cast<size_t>(i) * stride);
    };
    const int h = static_cast<int>(hash(data, end));
    int e = entry(h)->head_idx;
    if (e == -1) return -1;
    for (;;) {
        ADT_HASH_NODE_T* n = entry(e);
        if (same(data, n + 1)) return e;
        if (n->next_idx == end) return -1;
        e = n->next_idx;
    }
}

[[gnu::always_inline]] inline int find_entry(ADT_HASH_TBL t, void* data) {
    using namespace vk::keyhash;
    if (t->hash_func == hash_int64 && t->cmp_func == cmp_int64)
        return find_in(t, data, int64_hash, [](void* a, void* b) { return int64_cmp(a, b) == 0; });
    if (t->hash_func == hash_int32 && t->cmp_func == cmp_int32)
        return find_in(t, data, int32_hash, [](void* a, void* b) { return int32_cmp(a, b) == 0; });
    return find_in(
        t, data, [t](void* d, int n) { return t->hash_func(d, n); },
        [t](void* a, void* b) { return t->cmp_func(a, b) == 0; });
}

} // namespace

extern "C" {

int GetHashNode(ADT_HASH_TBL t, void* data) {
    int e = find_entry(t, data);
    if (e != -1) std::memcpy(data, data_at(t, e), static_cast<size_t>(t->data_length));
    return e;
}

void* GetHashPointer(ADT_HASH_TBL t, void* data) {
    int e = find_entry(t, data);
    return e == -1 ? nullptr : data_at(t, e);
}

int FreeHashNode(ADT_HASH_TBL t, void* data) {
    int h = hash_of(t, data);
    int s = head(t, h);
    int k;
    if (s == h) {
        k = detach_collision_list(t, data, h);
    } else if (s == -1) {
        return -1;
    } else {
        if (next(t, s) == t->total_entry) {
            if (!same_key(t, data, data_at(t, s))) return -1;
            head(t, h) = -1;
            if (head(t, s) == -1) {
                cleanup(t, s);
                next(t, s) = -1;
                t->used_entry--;
                return s;
            }
        }
        k = detach_collision_list(t, data, s);
    }
    if (k != -1) {
        if (head(t, k) != -1) migerate_collision_list(t, k);
        t->used_entry--;
    }
    return k;
}

int GetHashTblUsedSize(ADT_HASH_TBL t) {
    return t->used_entry;
}

int HashTblFull(ADT_HASH_TBL t) {
    return t->used_entry == t->total_entry ? 0 : 1;
}

int HashTblEmpty(ADT_HASH_TBL t) {
    return t->used_entry == 0 ? 0 : 1;
}

void TouchHashTbl(ADT_HASH_TBL t, adt_exec_func exec_func, void* para) {
    if (exec_func == nullptr) return;
    for (int i = 0; i < t->total_entry; i++)
        if (next(t, i) != -1) exec_func(data_at(t, i), para);
}

void StatHashTbl(ADT_HASH_TBL t, adt_print_func print_func) {
    int used = 0, lists = 0, entries = 0, max_hop = 1;
    std::printf("\n\n");
    for (int i = 0; i < t->total_entry; i++) {
        if (next(t, i) == -1) continue;
        used++;
        int s = head(t, i);
        if (s == -1 || (s == i && next(t, i) == t->total_entry)) continue;
        std::printf("idx %d collision list:\n", i);
        int hops = 0;
        // A corrupt chain must not loop forever: no chain is longer than the table.
        for (int e = s; hops < t->total_entry;) {
            if (print_func) print_func(data_at(t, e));
            hops++;
            if (next(t, e) == t->total_entry || next(t, e) < 0) break;
            e = next(t, e);
        }
        std::printf("\n\n");
        lists++;
        entries += hops;
        if (hops > max_hop) max_hop = hops;
    }
    if (used != t->used_entry) std::printf("Hash Table memory leakage!\n");
    std::printf("current entries:     %d\n", t->used_entry);
    std::printf("collision list:      %d\n", lists);
    std::printf("collision entries:   %d\n", entries);
    std::printf("maximun hop:         %d\n", max_hop);
    std::printf("\n");
}

ADT_HASH_NODE_T* adt_hash_entry(ADT_HASH_TBL t, int i) {
    if (t == nullptr || i < 0 || i >= t->total_entry) return nullptr;
    return node_at(t, i);
}

void* adt_hash_entry_data(ADT_HASH_TBL t, int i) {
    if (t == nullptr || i < 0 || i >= t->total_entry) return nullptr;
    return data_at(t, i);
}

} // extern "C"
