/**
 * @file system_log.h
 * File logs with size rotation, and the writers of the appliance's system
 * event log (monthly database tables, or the event buffer of
 * system_log_buffer.h).
 *
 * Thread safety: no locking. File logs: two processes or threads logging to
 * one file may interleave whole lines, and a rotation by one can race with an
 * append by the other; the time conversion is re-entrant. Event writers: a
 * DB_CONNECT serves one thread at a time; any number of processes may write
 * to the event buffer at once (one datagram is one whole record).
 */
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
/**
 * Append "LOCAL-TIME: msg" to a log file (no newline added).
 *
 * The time is formatted "%Y-%m-%d %H:%M:%S". A file over 20 MiB is first
 * moved to FILE.old (replacing an older one).
 *
 * @param filename
 *   The log file; created when missing.
 * @param msg
 *   The text, written verbatim (no format interpretation).
 * @return
 *   0, or -1 when the rotation's move failed or the path is a link, which
 *   is never written through (nothing is written then).
 */
int velkor_log2file(char* filename, char* msg);
/**
 * velkor_log2file() with a newline after msg.
 *
 * @param filename
 *   The log file; created when missing.
 * @param msg
 *   The text, written verbatim.
 * @return
 *   0, or -1 when the rotation's move failed or the path is a link, which
 *   is never written through (nothing is written then).
 */
int velkor_log2file_newline(char* filename, char* msg);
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
    /** The same values under names that programs' macros leave alone. */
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

/** Name of the monthly event table, as a strftime format of the local date. */
#define SYSTEM_LOG_TABLE_FMT "xf_%Y%m99_system_log"

/**
 * Write one event into this month's event table (SYSTEM_LOG_TABLE_FMT of the
 * local date; created on first use) over a connection of its own
 * (db_init(db, NULL, 1)), closed afterwards.
 *
 * A message of the form "Event=NUMBER: text" also sets the row's event
 * class. A failed connection or insert loses the event silently.
 *
 * @param machine_id
 *   The reporting machine.
 * @param group_id
 *   The device group.
 * @param apply_type
 *   The kind of action.
 * @param severity
 *   The severity (EVENT_SEVERITY_* names survive programs' DEBUG/ERROR macros).
 * @param msg
 *   The message; passed as a statement value, stored exactly.
 */
void velkor_write_system_log(int machine_id, int group_id, int apply_type,
                             EVENT_SEVERITY_T severity, const char* msg);
/**
 * velkor_write_system_log() with an extension text in the row's ext column.
 *
 * @param machine_id
 *   The reporting machine.
 * @param group_id
 *   The device group.
 * @param apply_type
 *   The kind of action.
 * @param severity
 *   The severity.
 * @param msg
 *   The message.
 * @param ext
 *   The extension text.
 */
void velkor_write_system_log_ext(int machine_id, int group_id, int apply_type,
                                 EVENT_SEVERITY_T severity, const char* msg, const char* ext);
/**
 * velkor_write_system_log() over the caller's open connection, which stays
 * open.
 *
 * @param db
 *   An open connection, used by this thread only during the call.
 * @param machine_id
 *   The reporting machine.
 * @param group_id
 *   The device group.
 * @param apply_type
 *   The kind of action.
 * @param severity
 *   The severity.
 * @param msg
 *   The message.
 */
void velkor_write_system_log_db(DB_CONNECT* db, int machine_id, int group_id, int apply_type,
                                EVENT_SEVERITY_T severity, const char* msg);

/**
 * Hand one event, stamped now and without an extension text, to the event
 * buffer (system_log_buffer.h) on a socket of its own.
 *
 * @param machine_id
 *   The reporting machine.
 * @param group_id
 *   The device group.
 * @param apply_type
 *   The kind of action.
 * @param severity
 *   The severity.
 * @param msg
 *   The message.
 * @return
 *   0 when sent; -28 (-ENOSPC) when the texts do not fit a record; another
 *   negated errno when the socket cannot be made or the send fails (no
 *   collector: the event is lost).
 */
int velkor_write_system_log_buf(int machine_id, int group_id, int apply_type,
                                EVENT_SEVERITY_T severity, const char* msg);
/**
 * Hand one event to the event buffer on a socket of its own.
 *
 * @param rec_time
 *   The event's time; null means now.
 * @param machine_id
 *   The reporting machine.
 * @param group_id
 *   The device group.
 * @param apply_type
 *   The kind of action.
 * @param severity
 *   The severity.
 * @param msg
 *   The message.
 * @param ext
 *   The extension text; null for none.
 * @return
 *   0, -28 (-ENOSPC) when message and extension with their terminators do
 *   not fit SYSTEM_LOG_MSG_SIZE, or another negated errno.
 */
int velkor_write_system_log_ext_buf(time_t* rec_time, int machine_id, int group_id, int apply_type,
                                    EVENT_SEVERITY_T severity, const char* msg, const char* ext);
/**
 * velkor_write_system_log_ext_buf() on the caller's socket, which stays open.
 *
 * @param fd
 *   A socket from system_log_buffer_open(0).
 * @param rec_time
 *   The event's time; null means now.
 * @param machine_id
 *   The reporting machine.
 * @param group_id
 *   The device group.
 * @param apply_type
 *   The kind of action.
 * @param severity
 *   The severity.
 * @param msg
 *   The message.
 * @param ext
 *   The extension text; null for none.
 * @return
 *   0, -28 (-ENOSPC) when the texts do not fit a record, or the result of
 *   system_log_buffer_enqueue().
 */
int velkor_write_system_log_buf_fd(int fd, time_t* rec_time, int machine_id, int group_id,
                                   int apply_type, EVENT_SEVERITY_T severity, const char* msg,
                                   const char* ext);
/* end of system event log */

#ifdef __cplusplus
}
#endif

#endif
