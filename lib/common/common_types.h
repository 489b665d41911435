/**
 * @file common_types.h
 * Basic types shared by every unit of the library: fixed-width integer
 * names, BOOLEAN, and the handles of outside facilities.
 */
#ifndef VELKOR_COMMON_TYPES_H
#define VELKOR_COMMON_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

/* A plain int used as a truth value: 1 true, 0 false. */
typedef int BOOLEAN;

/* Handles of outside facilities (pattern sets, top-N accumulators): the
 * library only stores them and never looks inside. */
typedef struct sregx_s* SREGX_T;
typedef struct topn_s* TOPN_T;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
}
#endif

#endif
