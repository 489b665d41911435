/* Event buffer: fixed-size event records sent as datagrams to a local collector. */
#ifndef VELKOR_SYSTEM_LOG_BUFFER_H
#define VELKOR_SYSTEM_LOG_BUFFER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the collector's socket in the abstract namespace (after a leading zero byte). */
#define SYSTEM_LOG_BUFFER_NAME "system_log_buffer"
#define SYSTEM_LOG_RECORD_SIZE 10000
#define SYSTEM_LOG_MSG_SIZE 9976

struct system_log_hdr {
    int64_t timestamp;  /* seconds since the epoch */
    int32_t machine_id;
    int32_t group_id;
    int32_t apply_type;
    int16_t ext_pos;    /* -1: no extension text; else its offset inside msg */
    uint8_t severity;   /* an EVENT_SEVERITY_T value */
    uint8_t reserved;   /* zero */
};

/* One event: the message, a zero byte, then (ext_pos != -1) the extension and a zero byte. */
typedef struct system_log_record {
    struct system_log_hdr hdr;
    char msg[SYSTEM_LOG_MSG_SIZE];
} SYSTEM_LOG_RECORD_T;

VK_STATIC_ASSERT(sizeof(struct system_log_hdr) == 24, "event header is 24 bytes");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, timestamp) == 0, "timestamp offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, machine_id) == 8, "machine_id offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, group_id) == 12, "group_id offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, apply_type) == 16, "apply_type offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, ext_pos) == 20, "ext_pos offset");
VK_STATIC_ASSERT(offsetof(struct system_log_hdr, severity) == 22, "severity offset");
VK_STATIC_ASSERT(offsetof(struct system_log_record, msg) == 24, "msg offset");
VK_STATIC_ASSERT(sizeof(SYSTEM_LOG_RECORD_T) == SYSTEM_LOG_RECORD_SIZE, "event record is 10000 bytes");

/* A datagram socket: unbound for a writer (is_server 0), bound to the buffer address for
 * the collector. The socket, or a negated errno. */
int system_log_buffer_open(uint8_t is_server);
/* Sends one record without waiting. 0, or a negated errno (the event is lost then). */
int system_log_buffer_enqueue(int fd, SYSTEM_LOG_RECORD_T *record);
/* Receives up to max_records records; only the first receive may wait (can_block != 0).
 * The number received, or a negated errno. */
ssize_t system_log_buffer_dequeue(int fd, SYSTEM_LOG_RECORD_T *records, size_t max_records,
                                  uint8_t can_block);

#ifdef __cplusplus
}
#endif

#endif
