/**
 * @file common_util.h
 * The common unit: including this header gives every operation of the unit,
 * the inline list, hash and memory-stack operations included. Each operation
 * is documented in the header of its concern, with the thread-safety rule of
 * that concern.
 */
#ifndef VELKOR_COMMON_UTIL_H
#define VELKOR_COMMON_UTIL_H

#include "common_types.h"
#include "common_inline.h"
#include "common_files.h"
#include "base64.h"
#include "checksum.h"
#include "debug_log.h"
#include "keyword_hash.h"
#include "ranges.h"
#include "criteria.h"
#include "request.h"
#include "segments.h"
#include "blacklist.h"
#include "reputation.h"
#include "country.h"
#include "devices.h"
#include "admission.h"
#include "config_helpers.h"

#endif
