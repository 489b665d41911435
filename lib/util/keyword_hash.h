/**
 * @file keyword_hash.h
 * Standard key callbacks of the fixed-size hash table (adt_hash_tbl.h) and
 * the keyword record. Hashes are Jenkins with initial value 0, reduced modulo
 * total_entry (0 for total_entry of 0 or less); comparisons return 0 for
 * equal keys and 1 otherwise.
 *
 * Thread safety: pure functions; any thread.
 */
#ifndef VELKOR_KEYWORD_HASH_H
#define VELKOR_KEYWORD_HASH_H

#include <stdint.h>

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A keyword record of the fixed-size tables. */
typedef struct {
    char key[40];     /**< zero-terminated, at most 39 characters */
    uint16_t key_len; /**< length of key in bytes */
    uint16_t idx;     /**< number the owner assigns to the keyword */
    uint32_t score;   /**< value carried with the keyword */
} KEYWORD_HASH_T;

VK_STATIC_ASSERT(sizeof(KEYWORD_HASH_T) == 48, "keyword record is 48 bytes");

/**
 * Hash of the record's first 32-bit word: jhash_1word(word, 0).
 *
 * @param data
 *   The record.
 * @param total_entry
 *   The table's capacity.
 * @return
 *   The hash value, below total_entry.
 */
unsigned int hash_int32(void* data, int total_entry);
/**
 * Compare the first 32-bit words of two records.
 *
 * @param data
 *   The caller's record.
 * @param stored
 *   The stored record.
 * @return
 *   0 when equal, else 1.
 */
int cmp_int32(void* data, void* stored);
/**
 * Hash of the record's first 64-bit word: jhash_2words() of its two 32-bit
 * halves in memory order.
 *
 * @param data
 *   The record.
 * @param total_entry
 *   The table's capacity.
 * @return
 *   The hash value, below total_entry.
 */
unsigned int hash_int64(void* data, int total_entry);
/**
 * Compare the first 64-bit words of two records.
 *
 * @param data
 *   The caller's record.
 * @param stored
 *   The stored record.
 * @return
 *   0 when equal, else 1.
 */
int cmp_int64(void* data, void* stored);
/**
 * Hash of the record's first three 32-bit words: jhash2(words, 3, 0).
 *
 * @param data
 *   The record.
 * @param total_entry
 *   The table's capacity.
 * @return
 *   The hash value, below total_entry.
 */
unsigned int hash_intf(void* data, int total_entry);
/**
 * Compare the first three 32-bit words of two records. Declared BOOLEAN, but
 * follows the table's rule: 0 means equal.
 *
 * @param data
 *   The caller's record.
 * @param stored
 *   The stored record.
 * @return
 *   0 when all three words are equal, else 1.
 */
BOOLEAN cmp_intf(void* data, void* stored);
/**
 * Hash of a KEYWORD_HASH_T: jhash2() over the first key_len / 4 words of key
 * (at least one, at most the whole field), in host byte order.
 *
 * Letter case is NOT ignored: keys that differ only in case usually hash
 * apart, so a lookup with other case usually misses even though
 * cmp_keyword() would call the keys equal. Keys are case-sensitive in
 * practice; fold case before storing and looking up to match regardless of
 * it. Only the first 4 * (key_len / 4) bytes enter the hash; for a key
 * shorter than 4 bytes the whole first word does, terminator and the bytes
 * after it included, so zero the record before filling it.
 *
 * @param data
 *   The KEYWORD_HASH_T.
 * @param total_entry
 *   The table's capacity.
 * @return
 *   The hash value, below total_entry.
 */
unsigned int hash_keyword(void* data, int total_entry);
/**
 * Compare two KEYWORD_HASH_T records: equal when their key_len fields are
 * equal and their keys are equal ignoring letter case (within the 40-byte
 * field). Table lookups are still case-sensitive because hash_keyword() is.
 *
 * @param data
 *   The caller's record.
 * @param stored
 *   The stored record.
 * @return
 *   0 when equal, else 1.
 */
int cmp_keyword(void* data, void* stored);

#ifdef __cplusplus
}
#endif

#endif
