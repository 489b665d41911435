/**
 * @file system_log_buffer.h
 * Event buffer: fixed-size event records sent as datagrams to a local
 * collector over a Unix-domain socket in the abstract namespace
 * (SYSTEM_LOG_BUFFER_NAME after a zero byte, full 110-byte address).
 *
 * Thread safety: any number of processes may write at once; each datagram
 * is one whole record, so records never interleave. One collecting process
 * binds the address; a second bind fails with -EADDRINUSE.
 */
#ifndef VELKOR_SYSTEM_LOG_BUFFER_H
#define VELKOR_SYSTEM_LOG_BUFFER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Name of the collector's socket in the abstract namespace (after a leading zero byte). */
#define SYSTEM_LOG_BUFFER_NAME "system_log_buffer"
#define SYSTEM_LOG_RECORD_SIZE 10000 /**< bytes of one event datagram */
#define SYSTEM_LOG_MSG_SIZE 9976     /**< room of the message and extension texts */

/** Header of an event datagram (24 bytes). */
struct system_log_hdr {
    int64_t timestamp;  /**< seconds since the epoch */
    int32_t machine_id; /**< reporting machine */
    int32_t group_id;   /**< device group */
    int32_t apply_type; /**< kind of action */
    int16_t ext_pos;    /**< -1: no extension text; else its offset inside msg */
    uint8_t severity;   /**< an EVENT_SEVERITY_T value */
    uint8_t reserved;   /**< zero */
};

/** One event: the message, a zero byte, then (ext_pos != -1) the extension and a zero byte. */
typedef struct system_log_record {
    struct system_log_hdr hdr;     /**< the header */
    char msg[SYSTEM_LOG_MSG_SIZE]; /**< message, then extension */
} SYSTEM_LOG_RECORD_T;

VK_STATIC_ASSERT(sizeof(struct system_log_hdr) == 24, "event header is 24 bytes");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, timestamp) == 0, "timestamp offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, machine_id) == 8, "machine_id offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, group_id) == 12, "group_id offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, apply_type) == 16, "apply_type offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, ext_pos) == 20, "ext_pos offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, severity) == 22, "severity offset");
VK_STATIC_ASSERT(offsetof(struct system_log_record, msg) == 24, "msg offset");
VK_STATIC_ASSERT(sizeof(SYSTEM_LOG_RECORD_T) == SYSTEM_LOG_RECORD_SIZE,
                 "event record is 10000 bytes");

/**
 * Make a datagram socket for the event buffer.
 *
 * @param is_server
 *   0 for a writer (unbound socket); non-zero for the collector (bound to
 *   the buffer's address).
 * @return
 *   The socket, owned by the caller (close() it); or a negated errno
 *   (-EADDRINUSE when another collector holds the address).
 */
int system_log_buffer_open(uint8_t is_server);
/**
 * Send one record to the collector without waiting.
 *
 * @param fd
 *   A writer socket from system_log_buffer_open(0).
 * @param record
 *   The record, sent whole (SYSTEM_LOG_RECORD_SIZE bytes).
 * @return
 *   0, or a negated errno (no collector, buffer full: the event is lost).
 */
int system_log_buffer_enqueue(int fd, SYSTEM_LOG_RECORD_T* record);
/**
 * Receive records from the buffer; only the first receive may wait.
 *
 * A short datagram from elsewhere is zero-padded, so every received record's
 * message is terminated within the record.
 *
 * @param fd
 *   The collector's socket from system_log_buffer_open(1).
 * @param records
 *   Receives up to max_records records.
 * @param max_records
 *   Room of records.
 * @param can_block
 *   Non-zero: wait for the first record; 0: return at once when none is
 *   queued.
 * @return
 *   The number of records received (0 when none was queued), or a negated
 *   errno.
 */
ssize_t system_log_buffer_dequeue(int fd, SYSTEM_LOG_RECORD_T* records, size_t max_records,
                                  uint8_t can_block);

#ifdef __cplusplus
}
#endif

#endif
