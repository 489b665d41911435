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
/* Event severity, stored as a number. */
typedef enum event_severity {
    EMERGENCY = 0,
    ALERT = 1,
    CRITICAL = 2,
    ERROR = 3,
    MAJOR = 3,
    WARNING = 4,
    NOTICE = 5,
    INFORMATIONAL = 6,
    DEBUG = 7
} EVENT_SEVERITY_T;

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
