/**
 * @file velkor_log.h
 * Where the library's messages go.
 *
 * The library reports failures and skipped input (a failed connect, a failed
 * statement, a loader's skipped lines, a refused request option, ...) as
 * plain lines on standard error. A program that logs elsewhere (syslog,
 * journald, a file of its own) sets a handler here and receives every such
 * message instead. The trace lines some functions print on standard output
 * do not pass through here.
 *
 * Thread safety: messages may come from any thread, so the handler must be
 * safe to call from several threads at once. velkor_set_log_handler() may be
 * called at any time from any thread: a message on its way during the swap
 * goes whole to the earlier handler or to the new one, and once the call
 * returns the earlier handler is no longer running and is not called again.
 * A handler must not call velkor_set_log_handler() (such a call is ignored);
 * library messages a handler itself causes go to standard error.
 */
#ifndef VELKOR_LOG_H
#define VELKOR_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Severity of a library message. The values are those of the event
 * severities of system_log.h and of syslog(3)'s priorities (LOG_ERR,
 * LOG_WARNING, LOG_NOTICE), so a handler may pass them on unchanged.
 */
enum velkor_log_severity {
    VELKOR_LOG_ERROR = 3,   /**< an operation failed */
    VELKOR_LOG_WARNING = 4, /**< input was skipped, cut or refused; the operation went on */
    VELKOR_LOG_NOTICE = 5   /**< worth knowing, nothing lost */
};

/**
 * A message handler.
 *
 * @param ctx
 *   The context given to velkor_set_log_handler().
 * @param severity
 *   A velkor_log_severity value.
 * @param msg
 *   The message as standard error would have received it, without its
 *   trailing newline; valid only during the call.
 */
typedef void (*velkor_log_handler_t)(void* ctx, int severity, const char* msg);

/**
 * Sends every later library message to fn instead of standard error.
 *
 * Without a handler (the default, or after a call with fn null) each message
 * is written on standard error exactly as it stands, newline included.
 *
 * @param fn
 *   The handler, or NULL for standard error again.
 * @param ctx
 *   Passed to fn with each message; not used when fn is NULL.
 */
void velkor_set_log_handler(velkor_log_handler_t fn, void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_LOG_H */
