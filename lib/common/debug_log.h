#ifndef VELKOR_DEBUG_LOG_H
#define VELKOR_DEBUG_LOG_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends "[<local time>] msg" and a newline; a file over 10^8 bytes is first archived
 * into <file>.1 (gzip tar) and removed. msg is written verbatim; nothing is reported. */
void debug_log(char *filename, char *msg);

#ifdef __cplusplus
}
#endif

#endif
