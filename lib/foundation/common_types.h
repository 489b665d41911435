/**
 * @file common_types.h
 * Basic types shared by every unit of the library: fixed-width integer
 * names, BOOLEAN, and the handles of outside facilities.
 */
#ifndef VELKOR_COMMON_TYPES_H
#define VELKOR_COMMON_TYPES_H

#include <stddef.h>
#include <stdint.h>

/** Compile-time check of a record's layout, in C11 and C++. */
#ifdef __cplusplus
#define VK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg) /**< C11 form */
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;   /**< 8-bit unsigned integer */
typedef uint16_t u16; /**< 16-bit unsigned integer */
typedef uint32_t u32; /**< 32-bit unsigned integer */
typedef uint64_t u64; /**< 64-bit unsigned integer */

/** A plain int used as a truth value: 1 true, 0 false. */
typedef int BOOLEAN;

/** Handles of outside facilities (pattern sets, top-N accumulators): the
 * library only stores them and never looks inside. */
typedef struct sregx_s* SREGX_T;
typedef struct topn_s* TOPN_T; /**< handle of a top-N accumulator of the host program */

#ifndef TRUE
#define TRUE 1 /**< BOOLEAN true */
#endif
#ifndef FALSE
#define FALSE 0 /**< BOOLEAN false */
#endif

#ifdef __cplusplus
}
#endif

#endif
