/**
 * @file hashtable.h
 * Chained hash table of fixed capacity, carved whole from a memory stack at
 * creation. Records of node_len bytes are copied in and out by value; the key
 * is part of the record and only the callbacks know where. Slots move between
 * the free list, their bucket list and the insertion-order (time) list; after
 * creation no operation allocates.
 *
 * Ownership: the table's memory belongs to the memory stack it was made
 * from; hashtable_destroy() returns nothing to it, and the stack's owner
 * empties or keeps it. A stored record's storage never moves until the record
 * is removed or the table reset.
 *
 * Thread safety: no locking; a table is used by one thread at a time, or its
 * owner serialises all calls.
 */
#ifndef VELKOR_HASHTABLE_H
#define VELKOR_HASHTABLE_H

#include <stdint.h>

#include "common_inline.h"
#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Bucket index of a record, already reduced below total_entry. */
typedef uint32_t (*hashtable_hash_func)(const void* node, const uint32_t total_entry);
/** Exactly 1 when the keys of the stored and the given record match. */
typedef BOOLEAN (*hashtable_equal_func)(const void* stored, const void* node);
/** Releases what a record refers to; the table clears the storage itself. */
typedef void (*hashtable_cleanup_func)(void* node);
/** Merges the new record into the stored one; the key must stay the same. */
typedef void (*hashtable_update_func)(void* stored, const void* node);
/** Visits one stored record. */
typedef void (*hashtable_exec_func)(void* node, void* para);

/** One record slot. */
typedef struct hashtable_slot_s {
    list_head_t free_list; /**< on the free list while unused */
    list_head_t used_list; /**< on its bucket's list while used */
    list_head_t time_list; /**< on the time list while used */
    void* node;            /**< record storage, node_len bytes */
} HASHTABLE_SLOT_T;

/** A chained hash table; use it through the handle. */
typedef struct hashtable_s {
    mstack_t* mstack;                    /**< where the table lives */
    int total_entry;                     /**< slots, and buckets */
    HASHTABLE_SLOT_T* slots;             /**< total_entry slots */
    uint32_t node_len;                   /**< bytes of a record */
    list_head_t time_slot_head;          /**< used slots, oldest insertion first */
    list_head_t free_slot_head;          /**< unused slots */
    list_head_t* buckets;                /**< total_entry chains */
    hashtable_hash_func hash_func;       /**< record to bucket */
    hashtable_equal_func equal_func;     /**< 1 when two records match */
    hashtable_cleanup_func cleanup_func; /**< may be null */
    hashtable_update_func update_func;   /**< may be null */
    int num_nodes;                       /**< records stored */
    int alloc_mem;                       /**< bytes taken from the stack */
} HASHTABLE_T;

typedef HASHTABLE_T* HASHTABLE; /**< handle of a chained hash table */

#define HASHTABLE_CHAIN_DEPTH 20 /**< cells of the chain-length histogram */

/** Occupancy figures of a table. */
typedef struct hashtable_stat_s {
    int alloc_mem;        /**< bytes taken from the stack */
    int num_nodes;        /**< records stored */
    int num_used_buckets; /**< buckets holding a record */
    int num_collisions;   /**< sum over used buckets of (records - 1) */
    int max_depth;        /**< largest (records in a bucket - 1) */
    /** Cell k: buckets of exactly k + 1 records; the last cell also counts longer ones. */
    int chain_depth[HASHTABLE_CHAIN_DEPTH];
} HASHTABLE_STAT_T;

#if UINTPTR_MAX == 0xffffffffffffffffULL
VK_STATIC_ASSERT(sizeof(HASHTABLE_SLOT_T) + sizeof(list_head_t) == 72,
                 "slot plus bucket head is 72 bytes");
VK_STATIC_ASSERT(sizeof(HASHTABLE_T) == 112, "table record is 112 bytes");
#endif

/**
 * Hash of raw key bytes for a hash_func to reduce: jhash(key, key_len, 0).
 *
 * @param key
 *   The key bytes.
 * @param key_len
 *   Their number.
 * @return
 *   The unreduced 32-bit hash.
 */
uint32_t __hashtable_jhash(const void* key, uint32_t key_len);
/**
 * Byte comparison of two keys for an equal_func.
 *
 * @param slot_key
 *   The stored record's key.
 * @param input_key
 *   The given record's key.
 * @param key_len
 *   Bytes to compare.
 * @return
 *   1 when the key_len bytes are equal, else 0.
 */
BOOLEAN __hashtable_equal(const void* slot_key, const void* input_key, const int key_len);

/**
 * Create a table of total_entry slots (and as many buckets) in a memory
 * stack.
 *
 * Everything is taken from the stack at once; space taken before a failure
 * stays used.
 *
 * @param mstack
 *   The stack to carve the table from; it must outlive the table.
 * @param total_entry
 *   Capacity: slots and buckets; at least 1.
 * @param node_len
 *   Bytes of every record.
 * @param hash_func
 *   Bucket index of a record, already reduced below total_entry; required.
 * @param equal_func
 *   Returns exactly 1 when two records have the same key; required.
 * @param cleanup_func
 *   Called on a record's storage before the record is discarded; may be null.
 * @param update_func
 *   Merges a new record into a stored one (hashtable_update()); may be null.
 * @return
 *   The table (memory owned by the stack), or null for a missing callback, a
 *   capacity of 0 or less, a null stack or a stack without room.
 */
HASHTABLE hashtable_create(mstack_t* mstack, int total_entry, int node_len,
                           hashtable_hash_func hash_func, hashtable_equal_func equal_func,
                           hashtable_cleanup_func cleanup_func, hashtable_update_func update_func);
/**
 * Call cleanup_func on every stored record and clear the caller's handle.
 *
 * No memory is returned: it belongs to the stack.
 *
 * @param ht_p
 *   Address of the caller's handle; set to null. A null handle does nothing.
 */
void hashtable_destroy(HASHTABLE* ht_p);
/**
 * Remove every record (cleanup_func called on each, storage cleared).
 *
 * @param ht
 *   The table.
 * @return
 *   0, or 1 for a null table.
 */
int hashtable_reset(HASHTABLE ht);
/**
 * Store a copy of a record; a stored record with the same key is
 * overwritten and keeps its place in insertion order.
 *
 * @param ht
 *   The table.
 * @param node
 *   The record (node_len bytes are copied).
 * @return
 *   0 stored or overwritten; 1 when the table is full (a new key) or null.
 */
int hashtable_put(HASHTABLE ht, const void* node);
/**
 * Find the stored record with the same key as a given record.
 *
 * @param ht
 *   The table; null gives null.
 * @param node
 *   A record carrying the key.
 * @return
 *   The stored record, owned by the table and valid until it is removed or
 *   the table reset; null when there is none.
 */
void* hashtable_get(HASHTABLE ht, const void* node);
/**
 * Test whether a record with the same key is stored.
 *
 * @param ht
 *   The table; null gives 0.
 * @param node
 *   A record carrying the key.
 * @return
 *   1 when one is stored, else 0.
 */
BOOLEAN hashtable_contains_key(HASHTABLE ht, const void* node);
/**
 * Merge a record into the stored one with the same key (update_func), or
 * store it when there is none.
 *
 * @param ht
 *   The table.
 * @param node
 *   The record.
 * @return
 *   0 merged or stored; 1 when the table is null, has no update_func (even
 *   for a new key), or is full.
 */
int hashtable_update(HASHTABLE ht, const void* node);
/**
 * Remove the stored record with the same key (cleanup_func called, storage
 * cleared to zero bytes).
 *
 * @param ht
 *   The table.
 * @param node
 *   A record carrying the key.
 * @return
 *   0 removed; 1 not found or null table.
 */
int hashtable_remove(HASHTABLE ht, const void* node);
/**
 * The oldest stored record (first inserted; overwrites do not move it).
 *
 * @param ht
 *   The table; not null.
 * @return
 *   The record, owned by the table, or null when the table is empty.
 */
void* hashtable_get_first(HASHTABLE ht);
/**
 * Remove the oldest stored record, if any (first-in-first-out eviction).
 *
 * @param ht
 *   The table; not null.
 */
void hashtable_remove_first(HASHTABLE ht);
/**
 * Number of stored records.
 *
 * @param ht
 *   The table.
 * @return
 *   The count; 0 for a null table.
 */
int hashtable_size(HASHTABLE ht);
/**
 * Test whether every slot is used.
 *
 * @param ht
 *   The table.
 * @return
 *   1 when the table is not null and full, else 0.
 */
BOOLEAN hashtable_is_full(HASHTABLE ht);
/**
 * Test whether no record is stored.
 *
 * @param ht
 *   The table.
 * @return
 *   1 when the table is not null and empty, else 0 (a null table is not
 *   empty).
 */
BOOLEAN hashtable_is_empty(HASHTABLE ht);
/**
 * Visit every stored record, bucket by bucket in index order, newest first
 * within a bucket. The visitor may remove the record it is given.
 *
 * @param ht
 *   The table.
 * @param exec_func
 *   Called as exec_func(record, para).
 * @param para
 *   Handed to exec_func.
 * @return
 *   The number of records visited; 0 for a null table or exec_func.
 */
int hashtable_touch(HASHTABLE ht, hashtable_exec_func exec_func, void* para);
/**
 * Copy every stored record into a buffer, in hashtable_touch() order.
 *
 * @param ht
 *   The table.
 * @param table
 *   Receives the records, node_len bytes each, one after the other.
 * @param table_size
 *   Bytes of the buffer.
 * @return
 *   The number of records copied; 0 for a null table or a buffer smaller
 *   than node_len * hashtable_size(ht) (nothing is copied then).
 */
int hashtable_elements(HASHTABLE ht, void* table, int table_size);
/**
 * Fill bucket statistics; nothing is printed.
 *
 * @param ht
 *   The table.
 * @param stat
 *   Receives the figures (chain_depth's last cell also counts buckets of
 *   more than HASHTABLE_CHAIN_DEPTH records).
 * @return
 *   0, or 1 when either pointer is null.
 */
int hashtable_stat(HASHTABLE ht, HASHTABLE_STAT_T* stat);

#ifdef __cplusplus
}
#endif

#endif
