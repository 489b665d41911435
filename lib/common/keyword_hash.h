/*
 * Standard key callbacks of the fixed-size hash table and the keyword record.
 * Hashes are Jenkins with initial value 0, reduced modulo total_entry;
 * comparisons return 0 for equal keys and 1 otherwise.
 */
#ifndef VELKOR_KEYWORD_HASH_H
#define VELKOR_KEYWORD_HASH_H

#include <stdint.h>

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char key[40];     /* zero-terminated, at most 39 characters */
    uint16_t key_len; /* length of key in bytes */
    uint16_t idx;     /* number the owner assigns to the keyword */
    uint32_t score;   /* value carried with the keyword */
} KEYWORD_HASH_T;

VK_STATIC_ASSERT(sizeof(KEYWORD_HASH_T) == 48, "keyword record is 48 bytes");

/* Key: the record's first 32-bit word. */
unsigned int hash_int32(void *data, int total_entry);
int cmp_int32(void *data, void *stored);
/* Key: the record's first 64-bit word. */
unsigned int hash_int64(void *data, int total_entry);
int cmp_int64(void *data, void *stored);
/* Key: the record's first three 32-bit words. */
unsigned int hash_intf(void *data, int total_entry);
BOOLEAN cmp_intf(void *data, void *stored);
/* Key: a KEYWORD_HASH_T, compared ignoring letter case. */
unsigned int hash_keyword(void *data, int total_entry);
int cmp_keyword(void *data, void *stored);

#ifdef __cplusplus
}
#endif

#endif
