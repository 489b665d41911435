/*
 * Fixed-size hash table kept in one heap array of equal entries. Records whose
 * hash values collide are chained through the same array, each hash value
 * owning at most one chain; a chain whose home entry is taken starts in a free
 * entry found by linear probing, and removal moves records back home.
 * The callbacks return 0 for a match; HashTblFull/HashTblEmpty return 0 when
 * the table is full/empty.
 */
#ifndef VELKOR_ADT_HASH_TBL_H
#define VELKOR_ADT_HASH_TBL_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hash value below total_entry. */
typedef unsigned int (*adt_hash_func)(void *data, int total_entry);
/* 0 when the caller's record and the stored one have the same key. */
typedef int (*adt_cmp_func)(void *data, void *stored);
/* Merges the caller's record into the stored one; result ignored. */
typedef int (*adt_add_func)(void *stored, void *data);
/* Releases what a stored record refers to; result ignored. */
typedef int (*adt_cleanup_func)(void *stored);
typedef void (*adt_exec_func)(void *stored, void *para);
typedef void (*adt_print_func)(void *stored);

typedef struct ADT_HASH_NODE_S {
    int head_idx; /* first entry of this index's hash chain, or -1 */
    int next_idx; /* -1 free; total_entry ends a chain; else next entry */
} ADT_HASH_NODE_T;

typedef struct ADT_HASH_TBL_S {
    void *table; /* total_entry entries: ADT_HASH_NODE_T, then the record */
    int total_entry;
    int data_length;
    adt_hash_func hash_func;
    adt_cmp_func cmp_func;
    adt_add_func add_func;
    adt_cleanup_func cleanup_func;
    int used_entry;
} ADT_HASH_TBL_T;

typedef ADT_HASH_TBL_T *ADT_HASH_TBL;

ADT_HASH_TBL CreateHashTbl(int total_entry, int data_length, adt_hash_func hash_func,
                           adt_cmp_func cmp_func, adt_add_func add_func,
                           adt_cleanup_func cleanup_func);
void ResetHashTbl(ADT_HASH_TBL *hash_tbl);
void DeleteHashTbl(ADT_HASH_TBL *hash_tbl);
int PutHashNode(ADT_HASH_TBL hash_tbl, void *data);
void *UpdateNode(ADT_HASH_TBL hash_tbl, void *data);
int GetHashNode(ADT_HASH_TBL hash_tbl, void *data);
void *GetHashPointer(ADT_HASH_TBL hash_tbl, void *data);
int FreeHashNode(ADT_HASH_TBL hash_tbl, void *data);
int GetHashTblUsedSize(ADT_HASH_TBL hash_tbl);
int HashTblFull(ADT_HASH_TBL hash_tbl);
int HashTblEmpty(ADT_HASH_TBL hash_tbl);
void TouchHashTbl(ADT_HASH_TBL hash_tbl, adt_exec_func exec_func, void *para);
void StatHashTbl(ADT_HASH_TBL hash_tbl, adt_print_func print_func);

#ifdef __cplusplus
}
#endif

#endif
