#ifndef VELKOR_SYSTEM_LOG_H
#define VELKOR_SYSTEM_LOG_H

#include "common_types.h"
/* system event log */
#include <time.h>

#include "db_api.h"
/* end of system event log */

#ifdef __cplusplus
extern "C" {
#endif

/* file logs */
/* Appends "<local time>: msg" (no newline added), moving a file over 20 MiB to <file>.old
 * first. 0, or -1 when that move failed (nothing written then). msg is written verbatim. */
int velkor_log2file(char *filename, char *msg);
/* The same with a newline after msg. */
int velkor_log2file_newline(char *filename, char *msg);
/* end of file logs */

/* system event log */
/*
 * Programs are often built with DEBUG, ERROR or the like defined as macros:
 * the enumerators below are declared with such macros suspended, and the
 * macros are back as the program defined them after this header. Code that
 * needs the values while those macros are defined uses the EVENT_SEVERITY_*
 * names, which carry the same values.
 */
#if defined(__GNUC__) || defined(__clang__) || defined(_MSC_VER)
#define VELKOR_SEVERITY_MACROS_SUSPENDED 1
#pragma push_macro("EMERGENCY")
#pragma push_macro("ALERT")
#pragma push_macro("CRITICAL")
#pragma push_macro("ERROR")
#pragma push_macro("MAJOR")
#pragma push_macro("WARNING")
#pragma push_macro("NOTICE")
#pragma push_macro("INFORMATIONAL")
#pragma push_macro("DEBUG")
#undef EMERGENCY
#undef ALERT
#undef CRITICAL
#undef ERROR
#undef MAJOR
#undef WARNING
#undef NOTICE
#undef INFORMATIONAL
#undef DEBUG
#endif

/** Event severity, stored as a number (0 most severe). */
typedef enum event_severity {
    EMERGENCY = 0,
    ALERT = 1,
    CRITICAL = 2,
    ERROR = 3,
    MAJOR = 3,
    WARNING = 4,
    NOTICE = 5,
    INFORMATIONAL = 6,
    DEBUG = 7,
    /* The same values under names that programs' macros leave alone. */
    EVENT_SEVERITY_EMERGENCY = 0,
    EVENT_SEVERITY_ALERT = 1,
    EVENT_SEVERITY_CRITICAL = 2,
    EVENT_SEVERITY_ERROR = 3,
    EVENT_SEVERITY_MAJOR = 3,
    EVENT_SEVERITY_WARNING = 4,
    EVENT_SEVERITY_NOTICE = 5,
    EVENT_SEVERITY_INFORMATIONAL = 6,
    EVENT_SEVERITY_DEBUG = 7
} EVENT_SEVERITY_T;

#ifdef VELKOR_SEVERITY_MACROS_SUSPENDED
#undef VELKOR_SEVERITY_MACROS_SUSPENDED
#pragma pop_macro("EMERGENCY")
#pragma pop_macro("ALERT")
#pragma pop_macro("CRITICAL")
#pragma pop_macro("ERROR")
#pragma pop_macro("MAJOR")
#pragma pop_macro("WARNING")
#pragma pop_macro("NOTICE")
#pragma pop_macro("INFORMATIONAL")
#pragma pop_macro("DEBUG")
#endif

/* Name of the monthly event table, as a strftime format of the local date. */
#define SYSTEM_LOG_TABLE_FMT "xf_%Y%m99_system_log"

/* Writes one event into this month's table (created on first use) over a connection of
 * their own; a failed connection or insert loses the event silently. */
void velkor_write_system_log(int machine_id, int group_id, int apply_type,
                             EVENT_SEVERITY_T severity, const char *msg);
void velkor_write_system_log_ext(int machine_id, int group_id, int apply_type,
                                 EVENT_SEVERITY_T severity, const char *msg, const char *ext);
/* The same over the caller's open connection, which stays open. */
void velkor_write_system_log_db(DB_CONNECT *db, int machine_id, int group_id, int apply_type,
                                EVENT_SEVERITY_T severity, const char *msg);

/* Hands one event to the event buffer (system_log_buffer.h) on a socket of their own.
 * 0, -28 when the texts do not fit a record, or a negated errno. */
int velkor_write_system_log_buf(int machine_id, int group_id, int apply_type,
                                EVENT_SEVERITY_T severity, const char *msg);
/* rec_time null: now; ext null: no extension text. */
int velkor_write_system_log_ext_buf(time_t *rec_time, int machine_id, int group_id,
                                    int apply_type, EVENT_SEVERITY_T severity, const char *msg,
                                    const char *ext);
/* The same on the caller's socket fd. */
int velkor_write_system_log_buf_fd(int fd, time_t *rec_time, int machine_id, int group_id,
                                   int apply_type, EVENT_SEVERITY_T severity, const char *msg,
                                   const char *ext);
/* end of system event log */

#ifdef __cplusplus
}
#endif

#endif
