/**
 * @file debug_log.h
 * Timestamped debug log with archive rotation.
 *
 * Thread safety: no locking; two writers of one file may interleave whole
 * lines. The time conversion is re-entrant.
 */
#ifndef VELKOR_DEBUG_LOG_H
#define VELKOR_DEBUG_LOG_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Append "[LOCAL-TIME] msg" and a newline to a log file.
 *
 * A file over 10^8 bytes is first archived into FILE.1 (a gzip tar, built
 * under a temporary name and renamed) and removed.
 *
 * @param filename
 *   The log file; created when missing.
 * @param msg
 *   The text, written verbatim (no format interpretation).
 * @return
 *   0; -1 when the path is a link, which is never written through (a
 *   message says so). Other failures are not reported.
 */
int debug_log(char* filename, char* msg);

#ifdef __cplusplus
}
#endif

#endif
