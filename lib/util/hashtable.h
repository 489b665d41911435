/*
 * Chained hash table of fixed capacity, carved whole from a memory stack at
 * creation. Records of node_len bytes are copied in and out by value; the key
 * is part of the record and only the callbacks know where. Slots move between
 * the free list, their bucket list and the insertion-order (time) list.
 */
#ifndef VELKOR_HASHTABLE_H
#define VELKOR_HASHTABLE_H

#include <stdint.h>

#include "common_inline.h"
#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bucket index of a record, already reduced below total_entry. */
typedef uint32_t (*hashtable_hash_func)(const void *node, const uint32_t total_entry);
/* Exactly 1 when the keys of the stored and the given record match. */
typedef BOOLEAN (*hashtable_equal_func)(const void *stored, const void *node);
/* Releases what a record refers to; the table clears the storage itself. */
typedef void (*hashtable_cleanup_func)(void *node);
/* Merges the new record into the stored one; the key must stay the same. */
typedef void (*hashtable_update_func)(void *stored, const void *node);
/* Visits one stored record. */
typedef void (*hashtable_exec_func)(void *node, void *para);

typedef struct hashtable_slot_s {
    list_head_t free_list; /* on the free list while unused */
    list_head_t used_list; /* on its bucket's list while used */
    list_head_t time_list; /* on the time list while used */
    void *node;            /* record storage, node_len bytes */
} HASHTABLE_SLOT_T;

typedef struct hashtable_s {
    mstack_t *mstack;
    int total_entry; /* slots, and buckets */
    HASHTABLE_SLOT_T *slots;
    uint32_t node_len;
    list_head_t time_slot_head; /* used slots, oldest insertion first */
    list_head_t free_slot_head; /* unused slots */
    list_head_t *buckets;
    hashtable_hash_func hash_func;
    hashtable_equal_func equal_func;
    hashtable_cleanup_func cleanup_func;
    hashtable_update_func update_func;
    int num_nodes;
    int alloc_mem; /* bytes taken from the stack */
} HASHTABLE_T;

typedef HASHTABLE_T *HASHTABLE;

#define HASHTABLE_CHAIN_DEPTH 20

typedef struct hashtable_stat_s {
    int alloc_mem;
    int num_nodes;
    int num_used_buckets;
    int num_collisions; /* sum over used buckets of (records - 1) */
    int max_depth;      /* largest (records in a bucket - 1) */
    /* cell k: buckets of exactly k + 1 records; the last cell also counts longer ones */
    int chain_depth[HASHTABLE_CHAIN_DEPTH];
} HASHTABLE_STAT_T;

#if UINTPTR_MAX == 0xffffffffffffffffULL
VK_STATIC_ASSERT(sizeof(HASHTABLE_SLOT_T) + sizeof(list_head_t) == 72, "slot plus bucket head is 72 bytes");
VK_STATIC_ASSERT(sizeof(HASHTABLE_T) == 112, "table record is 112 bytes");
#endif

/* jhash(key, key_len, 0), unreduced. */
uint32_t __hashtable_jhash(const void *key, uint32_t key_len);
/* 1 if the two byte ranges are equal, else 0. */
BOOLEAN __hashtable_equal(const void *slot_key, const void *input_key, const int key_len);

HASHTABLE hashtable_create(mstack_t *mstack, int total_entry, int node_len,
                           hashtable_hash_func hash_func, hashtable_equal_func equal_func,
                           hashtable_cleanup_func cleanup_func, hashtable_update_func update_func);
void hashtable_destroy(HASHTABLE *ht_p);
int hashtable_reset(HASHTABLE ht);
int hashtable_put(HASHTABLE ht, const void *node);
void *hashtable_get(HASHTABLE ht, const void *node);
BOOLEAN hashtable_contains_key(HASHTABLE ht, const void *node);
int hashtable_update(HASHTABLE ht, const void *node);
int hashtable_remove(HASHTABLE ht, const void *node);
void *hashtable_get_first(HASHTABLE ht);
void hashtable_remove_first(HASHTABLE ht);
int hashtable_size(HASHTABLE ht);
BOOLEAN hashtable_is_full(HASHTABLE ht);
BOOLEAN hashtable_is_empty(HASHTABLE ht);
int hashtable_touch(HASHTABLE ht, hashtable_exec_func exec_func, void *para);
int hashtable_elements(HASHTABLE ht, void *table, int table_size);
int hashtable_stat(HASHTABLE ht, HASHTABLE_STAT_T *stat);

#ifdef __cplusplus
}
#endif

#endif
