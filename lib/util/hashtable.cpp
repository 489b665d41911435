// Chained hash table carved from a memory stack; no allocation after creation.
#include "hashtable.h"

#include <cstdint>
#include <cstring>

namespace {

// The stack hands out bytes with no alignment; a few bytes of padding keep
// the records that follow on their natural boundary.
bool pad_stack(mstack_t* m, size_t align) {
    uintptr_t t = reinterpret_cast<uintptr_t>(m->tail);
    // Works for power-of-two alignments only. With align 8 and a tail ending in 3, 8 - 3 gives 5
    // bytes; with an aligned tail, 8 - 0 is 8 and the outer mask turns it into 0.
    size_t pad = (align - (t & (align - 1))) & (align - 1);
    return pad == 0 || mstack_alloc(m, pad) != nullptr;
}

list_head_t* bucket_of(HASHTABLE ht, const void* node) {
    // The callback's result is used as an index directly, so hash_func must already have reduced
    // it below total_entry.
    return &ht->buckets[ht->hash_func(node, static_cast<uint32_t>(ht->total_entry))];
}

// Record storage is one run in slot order, so a slot's record address
// follows from the slot's position: the record can be fetched together with
// the slot instead of after it.
inline void* record_of(HASHTABLE ht, const HASHTABLE_SLOT_T* s) {
    // With node_len 24, slot 3 lies 72 bytes past the record of slot 0. This holds only while node
    // keeps the value hashtable_create() gave it.
    return static_cast<unsigned char*>(ht->slots[0].node) +
           static_cast<size_t>(s - ht->slots) * ht->node_len;
}

HASHTABLE_SLOT_T* find(HASHTABLE ht, list_head_t* bucket, const void* node) {
    HASHTABLE_SLOT_T *s, *next;
    list_for_each_entry_safe(s, next, bucket, HASHTABLE_SLOT_T, used_list) {
        void* rec = record_of(ht, s);
        __builtin_prefetch(rec);
        __builtin_prefetch(&next->used_list);
        if (ht->equal_func(rec, node) == 1) return s;
    }
    return nullptr;
}

// Takes a used slot off its bucket and time lists and gives it back to the free list. The cleanup
// callback runs first because it needs the record's contents, which the memset then wipes.
// num_nodes is left alone: callers must adjust it, by one for a single removal or to zero for a
// reset.
void release(HASHTABLE ht, HASHTABLE_SLOT_T* s) {
    if (ht->cleanup_func) ht->cleanup_func(s->node);
    std::memset(s->node, 0, ht->node_len);
    list_del(&s->used_list);
    list_del(&s->time_list);
    list_add(&s->free_list, &ht->free_slot_head);
}

int put_in(HASHTABLE ht, list_head_t* bucket, const void* node) {
    if (HASHTABLE_SLOT_T* s = find(ht, bucket, node)) {
        std::memcpy(s->node, node, ht->node_len);
        return 0;
    }
    if (list_empty(&ht->free_slot_head)) return 1;
    HASHTABLE_SLOT_T* s = list_entry(ht->free_slot_head.prev, HASHTABLE_SLOT_T, free_list);
    std::memcpy(s->node, node, ht->node_len);
    list_add(&s->used_list, bucket);
    list_add_tail(&s->time_list, &ht->time_slot_head);
    list_del(&s->free_list);
    ht->num_nodes++;
    return 0;
}

} // namespace

extern "C" {

uint32_t __hashtable_jhash(const void* key, uint32_t key_len) {
    return jhash(key, key_len, 0);
}

BOOLEAN __hashtable_equal(const void* slot_key, const void* input_key, const int key_len) {
    // Must come before the cast, which would turn a negative length into a huge one. Keys of no
    // length count as equal.
    if (key_len <= 0) return 1;
    return std::memcmp(slot_key, input_key, static_cast<size_t>(key_len)) == 0 ? 1 : 0;
}

HASHTABLE hashtable_create(mstack_t* mstack, int total_entry, int node_len,
                           hashtable_hash_func hash_func, hashtable_equal_func equal_func,
                           hashtable_cleanup_func cleanup_func, hashtable_update_func update_func) {
    if (hash_func == nullptr || equal_func == nullptr || total_entry <= 0 || mstack == nullptr ||
        node_len < 0)
        return nullptr;
    // The byte count must fit the int field; refuse what would overflow it.
    const int64_t per =
        static_cast<int64_t>(node_len) + sizeof(HASHTABLE_SLOT_T) + sizeof(list_head_t);
    // Computed in 64 bits so the product cannot wrap before the check. On a 64-bit build, 1000
    // entries of 48 bytes give 1000 * (48 + 72) + 112 = 120112.
    const int64_t mem = static_cast<int64_t>(total_entry) * per + sizeof(HASHTABLE_T);
    if (mem > INT32_MAX) return nullptr;

    if (!pad_stack(mstack, alignof(max_align_t))) return nullptr;
    auto* ht = static_cast<HASHTABLE_T*>(mstack_alloc(mstack, sizeof(HASHTABLE_T)));
    if (ht == nullptr) return nullptr;
    auto* slots = static_cast<HASHTABLE_SLOT_T*>(
        mstack_alloc(mstack, sizeof(HASHTABLE_SLOT_T) * static_cast<size_t>(total_entry)));
    if (slots == nullptr) return nullptr;
    // All record storage in one run: the same bytes as one request per slot.
    auto* store = static_cast<unsigned char*>(
        mstack_alloc(mstack, static_cast<size_t>(node_len) * static_cast<size_t>(total_entry)));
    if (store == nullptr) return nullptr;
    // Records may have any length, so the tail can be misaligned here: three records of 5 bytes
    // take 15. The bucket heads hold pointers and need the boundary restored.
    if (!pad_stack(mstack, alignof(list_head_t))) return nullptr;
    auto* buckets = static_cast<list_head_t*>(
        mstack_alloc(mstack, sizeof(list_head_t) * static_cast<size_t>(total_entry)));
    if (buckets == nullptr) return nullptr;

    ht->mstack = mstack;
    ht->total_entry = total_entry;
    ht->slots = slots;
    ht->node_len = static_cast<uint32_t>(node_len);
    ht->buckets = buckets;
    ht->hash_func = hash_func;
    ht->equal_func = equal_func;
    ht->cleanup_func = cleanup_func;
    ht->update_func = update_func;
    ht->alloc_mem = static_cast<int>(mem);
    INIT_LIST_HEAD(&ht->time_slot_head);
    INIT_LIST_HEAD(&ht->free_slot_head);
    // An empty head points to itself, which is what ends the chain walks at once for an unused
    // bucket.
    for (int i = 0; i < total_entry; i++) INIT_LIST_HEAD(&buckets[i]);
    for (int i = 0; i < total_entry; i++) {
        HASHTABLE_SLOT_T* s = &slots[i];
        s->node = store + static_cast<size_t>(i) * static_cast<size_t>(node_len);
        INIT_LIST_HEAD(&s->used_list);
        INIT_LIST_HEAD(&s->time_list);
        list_add(&s->free_list, &ht->free_slot_head);
    }
    ht->num_nodes = 0;
    return ht;
}

void hashtable_destroy(HASHTABLE* ht_p) {
    if (ht_p == nullptr || *ht_p == nullptr) return;
    HASHTABLE ht = *ht_p;
    if (ht->cleanup_func) {
        for (int i = 0; i < ht->total_entry; i++) {
            HASHTABLE_SLOT_T* s;
            list_for_each_entry(s, &ht->buckets[i], HASHTABLE_SLOT_T, used_list)
                ht->cleanup_func(s->node);
        }
    }
    *ht_p = nullptr;
}

int hashtable_reset(HASHTABLE ht) {
    if (ht == nullptr) return 1;
    for (int i = 0; i < ht->total_entry; i++) {
        HASHTABLE_SLOT_T *s, *next;
        list_for_each_entry_safe(s, next, &ht->buckets[i], HASHTABLE_SLOT_T, used_list)
            release(ht, s);
    }
    ht->num_nodes = 0;
    return 0;
}

int hashtable_put(HASHTABLE ht, const void* node) {
    if (ht == nullptr) return 1;
    return put_in(ht, bucket_of(ht, node), node);
}

void* hashtable_get(HASHTABLE ht, const void* node) {
    if (ht == nullptr) return nullptr;
    HASHTABLE_SLOT_T* s = find(ht, bucket_of(ht, node), node);
    // Hands out the stored record itself, not a copy. Changing its key through this pointer would
    // leave it in a bucket where lookups of the new key may not search.
    return s ? s->node : nullptr;
}

BOOLEAN hashtable_contains_key(HASHTABLE ht, const void* node) {
    return hashtable_get(ht, node) != nullptr ? 1 : 0;
}

int hashtable_update(HASHTABLE ht, const void* node) {
    if (ht == nullptr || ht->update_func == nullptr) return 1;
    list_head_t* b = bucket_of(ht, node);
    if (HASHTABLE_SLOT_T* s = find(ht, b, node)) {
        ht->update_func(s->node, node);
        return 0;
    }
    // The bucket is passed on, so the record is hashed only once, though put_in() searches the
    // chain again before taking a free slot.
    return put_in(ht, b, node);
}

int hashtable_remove(HASHTABLE ht, const void* node) {
    if (ht == nullptr) return 1;
    HASHTABLE_SLOT_T* s = find(ht, bucket_of(ht, node), node);
    if (s == nullptr) return 1;
    release(ht, s);
    ht->num_nodes--;
    return 0;
}

void* hashtable_get_first(HASHTABLE ht) {
    HASHTABLE_SLOT_T* s =
        list_first_entry_or_null(&ht->time_slot_head, HASHTABLE_SLOT_T, time_list);
    return s ? s->node : nullptr;
}

void hashtable_remove_first(HASHTABLE ht) {
    HASHTABLE_SLOT_T* s =
        list_first_entry_or_null(&ht->time_slot_head, HASHTABLE_SLOT_T, time_list);
    if (s == nullptr) return;
    release(ht, s);
    ht->num_nodes--;
}

int hashtable_size(HASHTABLE ht) {
    return ht ? ht->num_nodes : 0;
}

BOOLEAN hashtable_is_full(HASHTABLE ht) {
    return ht != nullptr && ht->num_nodes == ht->total_entry ? 1 : 0;
}

BOOLEAN hashtable_is_empty(HASHTABLE ht) {
    return ht != nullptr && ht->num_nodes == 0 ? 1 : 0;
}

int hashtable_touch(HASHTABLE ht, hashtable_exec_func exec_func, void* para) {
    if (ht == nullptr || exec_func == nullptr) return 0;
    int count = 0;
    for (int i = 0; i < ht->total_entry; i++) {
        HASHTABLE_SLOT_T *s, *next;
        list_for_each_entry_safe(s, next, &ht->buckets[i], HASHTABLE_SLOT_T, used_list) {
            exec_func(s->node, para);
            count++;
        }
    }
    return count;
}

int hashtable_elements(HASHTABLE ht, void* table, int table_size) {
    if (ht == nullptr || table == nullptr) return 0;
    const uint64_t need =
        static_cast<uint64_t>(ht->node_len) * static_cast<uint64_t>(ht->num_nodes);
    if (static_cast<uint64_t>(static_cast<unsigned int>(table_size)) < need) return 0;
    auto* out = static_cast<unsigned char*>(table);
    int count = 0;
    for (int i = 0; i < ht->total_entry; i++) {
        const HASHTABLE_SLOT_T* s;
        list_for_each_entry(s, &ht->buckets[i], HASHTABLE_SLOT_T, used_list) {
            std::memcpy(out, s->node, ht->node_len);
            out += ht->node_len;
            count++;
        }
    }
    return count;
}

int hashtable_stat(HASHTABLE ht, HASHTABLE_STAT_T* stat) {
    if (ht == nullptr || stat == nullptr) return 1;
    std::memset(stat, 0, sizeof(*stat));
    stat->alloc_mem = ht->alloc_mem;
    stat->num_nodes = ht->num_nodes;
    for (int i = 0; i < ht->total_entry; i++) {
        list_head_t* b = &ht->buckets[i];
        // Guarantees n is at least 1 below, so n - 1 is never a negative index.
        if (list_empty(b)) continue;
        int n = 0;
        for (list_head_t* l = b->next; l != b; l = l->next) n++;
        stat->num_used_buckets++;
        stat->num_collisions += n - 1;
        if (n - 1 > stat->max_depth) stat->max_depth = n - 1;
        // A bucket of 3 records adds 2 collisions and counts in cell 2; one of 25 adds 24 and
        // counts in the last cell, 19.
        stat->chain_depth[n <= HASHTABLE_CHAIN_DEPTH ? n - 1 : HASHTABLE_CHAIN_DEPTH - 1]++;
    }
    return 0;
}

} // extern "C"
