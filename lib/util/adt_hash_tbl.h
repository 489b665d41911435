/**
 * @file adt_hash_tbl.h
 * Fixed-size hash table kept in one heap array of equal entries. Records whose
 * hash values collide are chained through the same array, each hash value
 * owning at most one chain; a chain whose home entry is taken starts in a free
 * entry found by linear probing, and removal moves records back home.
 * Records are copied in by value, the key being part of the record.
 *
 * Two conventions differ from the chained table (hashtable.h): the key
 * callbacks return 0 for a match, and HashTblFull() / HashTblEmpty() return
 * 0 when the table is full / empty. Standard key callbacks are in
 * keyword_hash.h.
 *
 * Ownership: the table and its entry array are on the heap, owned by the
 * caller and released with DeleteHashTbl(). Every operation but
 * CreateHashTbl() expects a valid table.
 *
 * Thread safety: no locking; one thread uses a table at a time, or the owner
 * serialises access.
 */
#ifndef VELKOR_ADT_HASH_TBL_H
#define VELKOR_ADT_HASH_TBL_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Hash value below total_entry. */
typedef unsigned int (*adt_hash_func)(void* data, int total_entry);
/** 0 when the caller's record and the stored one have the same key. */
typedef int (*adt_cmp_func)(void* data, void* stored);
/** Merges the caller's record into the stored one; result ignored. */
typedef int (*adt_add_func)(void* stored, void* data);
/** Releases what a stored record refers to; result ignored. */
typedef int (*adt_cleanup_func)(void* stored);
typedef void (*adt_exec_func)(void* stored, void* para); /**< visits one stored record */
typedef void (*adt_print_func)(void* stored);            /**< prints one stored record */

/** Chain link of one entry. */
typedef struct ADT_HASH_NODE_S {
    int head_idx; /**< first entry of this index's hash chain, or -1 */
    int next_idx; /**< -1 free; total_entry ends a chain; else next entry */
} ADT_HASH_NODE_T;

/** A fixed-size hash table; use it through the handle. */
typedef struct ADT_HASH_TBL_S {
    void* table;                   /**< total_entry entries: ADT_HASH_NODE_T, then the record */
    int total_entry;               /**< capacity */
    int data_length;               /**< bytes of a record */
    adt_hash_func hash_func;       /**< key to index */
    adt_cmp_func cmp_func;         /**< 0 when two keys match */
    adt_add_func add_func;         /**< stores a record */
    adt_cleanup_func cleanup_func; /**< may be null */
    int used_entry;                /**< records stored */
} ADT_HASH_TBL_T;

typedef ADT_HASH_TBL_T* ADT_HASH_TBL; /**< handle of a fixed-size hash table */

/**
 * Create a table with every entry free.
 *
 * @param total_entry
 *   Capacity, and the range of hash values; at least 1.
 * @param data_length
 *   Bytes of every record; 0 or more.
 * @param hash_func
 *   Hash value of a record, below total_entry; required.
 * @param cmp_func
 *   0 when two records have the same key; required.
 * @param add_func
 *   Merges a record into the stored one in UpdateNode(); may be null.
 * @param cleanup_func
 *   Called on a stored record about to be discarded (replaced, freed, reset,
 *   deleted); may be null.
 * @return
 *   The table, owned by the caller (DeleteHashTbl()); null when memory is
 *   short or total_entry / data_length is out of range (nothing is left
 *   allocated).
 */
ADT_HASH_TBL CreateHashTbl(int total_entry, int data_length, adt_hash_func hash_func,
                           adt_cmp_func cmp_func, adt_add_func add_func,
                           adt_cleanup_func cleanup_func);
/**
 * Empty the table (cleanup_func called on every stored record).
 *
 * @param hash_tbl
 *   Address of the caller's handle; a null handle does nothing.
 */
void ResetHashTbl(ADT_HASH_TBL* hash_tbl);
/**
 * Free the table (cleanup_func called on every stored record first).
 *
 * @param hash_tbl
 *   Address of the caller's handle; set to null. A null handle does nothing.
 */
void DeleteHashTbl(ADT_HASH_TBL* hash_tbl);
/**
 * Store a copy of a record; a stored record with the same key is replaced
 * (cleanup_func called on it), even in a full table.
 *
 * @param hash_tbl
 *   The table.
 * @param data
 *   The record (data_length bytes are copied).
 * @return
 *   The index of the entry now holding the record, or -1 when the table is
 *   full (the table is unchanged).
 */
int PutHashNode(ADT_HASH_TBL hash_tbl, void* data);
/**
 * Merge a record into the stored one with the same key (add_func, when
 * set), or store it when there is none.
 *
 * @param hash_tbl
 *   The table.
 * @param data
 *   The record.
 * @return
 *   The stored record (owned by the table, valid until it is freed, moved by
 *   a removal, or the table reset), or null when the table is full.
 */
void* UpdateNode(ADT_HASH_TBL hash_tbl, void* data);
/**
 * Look a record up by key and copy the stored record over the caller's.
 *
 * @param hash_tbl
 *   The table.
 * @param data
 *   In: a record carrying the key. Out: the whole stored record (every
 *   non-key byte included) when found; untouched otherwise.
 * @return
 *   The entry index, or -1 when no record has that key.
 */
int GetHashNode(ADT_HASH_TBL hash_tbl, void* data);
/**
 * Look a record up by key.
 *
 * @param hash_tbl
 *   The table.
 * @param data
 *   A record carrying the key.
 * @return
 *   The stored record, owned by the table (a later removal may move records
 *   between entries), or null.
 */
void* GetHashPointer(ADT_HASH_TBL hash_tbl, void* data);
/**
 * Remove the record with the same key (cleanup_func called on it); records
 * of displaced chains move back to their home entries.
 *
 * @param hash_tbl
 *   The table.
 * @param data
 *   A record carrying the key.
 * @return
 *   The index of the entry that became free, or -1 when no record has that
 *   key (nothing changes).
 */
int FreeHashNode(ADT_HASH_TBL hash_tbl, void* data);
/**
 * Number of stored records.
 *
 * @param hash_tbl
 *   The table.
 * @return
 *   used_entry.
 */
int GetHashTblUsedSize(ADT_HASH_TBL hash_tbl);
/**
 * Test whether the table is full.
 *
 * @param hash_tbl
 *   The table.
 * @return
 *   0 when the table is full, 1 otherwise (0 means full).
 */
int HashTblFull(ADT_HASH_TBL hash_tbl);
/**
 * Test whether the table is empty.
 *
 * @param hash_tbl
 *   The table.
 * @return
 *   0 when the table is empty, 1 otherwise (0 means empty).
 */
int HashTblEmpty(ADT_HASH_TBL hash_tbl);
/**
 * Visit every stored record in entry order. The visitor must not put or
 * free records.
 *
 * @param hash_tbl
 *   The table.
 * @param exec_func
 *   Called as exec_func(record, para); null does nothing.
 * @param para
 *   Handed to exec_func.
 */
void TouchHashTbl(ADT_HASH_TBL hash_tbl, adt_exec_func exec_func, void* para);
/**
 * Print the table's statistics (entries, collision chains, longest hop) to
 * standard output.
 *
 * @param hash_tbl
 *   The table.
 * @param print_func
 *   Called on every record of a collision chain; may be null.
 */
void StatHashTbl(ADT_HASH_TBL hash_tbl, adt_print_func print_func);

#ifdef __cplusplus
}
#endif

#endif
