/**
 * @file config_helpers.h
 * Helpers shared by the long-running analysis programs: configuration change
 * stamps, memory-mapped files (one laid out as a memory stack), the receivers
 * of a device group, period and event-log checks, a wildcard mask, and two
 * configuration lookups in the database.
 *
 * Thread safety: none inside. Files mapped shared are seen by every process
 * that maps the same file; nothing here locks them. A DB_CONNECT serves one
 * thread at a time.
 */
#ifndef VELKOR_CONFIG_HELPERS_H
#define VELKOR_CONFIG_HELPERS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "common_types.h"
#include "db_api.h"
#include "devices.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Configuration kinds (bit values) and their stamp files. */
#define CONFIG_TIME_DEVICE 8
#define CONFIG_TIME_DOMAIN 16      /**< IP and port segments */
#define CONFIG_TIME_SEVERITY 64    /**< event severities */
#define CONFIG_TIME_REPUTATION 128 /**< reputation */
#define CONFIG_TIME_COUNTRY 256    /**< country blocks */
#define CONFIG_TIME_MAC_VENDOR 512 /**< MAC vendors */
#define CONFIG_TIME_DPI 1024       /**< application signatures */
#define CONFIG_TIME_BLACKLIST 2048 /**< blacklist */

/** Receivers get_group_receiver writes at most (the registry's receiver limit). */
#define GROUP_RECEIVER_MAX 256

struct tcp_service_s;
typedef struct tcp_service_s TCP_SERVICE_T; /**< the host program's own record */

/** The host program's link to one receiving machine; only ip is filled here. */
typedef struct velkor_tcp_s {
    char ip[64];           /**< receiver's address text, zero-terminated */
    uint16_t status;       /**< the host program's */
    uint16_t per;          /**< the host program's */
    uint32_t machine_id;   /**< the host program's */
    uint64_t count;        /**< the host program's */
    time_t timeout;        /**< the host program's */
    TCP_SERVICE_T* tcp_sv; /**< the host program's TCP service record */
} VELKOR_TCP_T;

/**
 * Test whether a configuration kind changed since the caller last looked.
 *
 * A missing or unreadable stamp file, or an unknown kind, counts as the
 * stamp 1.
 *
 * @param type
 *   The kind, one CONFIG_TIME_* value.
 * @param last_time
 *   In: the stamp the caller has seen (0 at first); out: the newer stamp
 *   when the result is 1.
 * @return
 *   1 when the stamp is newer than *last_time, else 0.
 */
int check_config_time(int type, time_t* last_time);

/**
 * Map the first size bytes of a file shared and read-write, creating it
 * (mode 0644) or extending it as needed; byte size - 1 is cleared.
 *
 * @param filename
 *   The file.
 * @param size
 *   Bytes to map; at least 1.
 * @return
 *   The mapping, owned by the caller (munmap(p, size) releases it); null on
 *   failure.
 */
void* create_per_mmap(char* filename, int size);

/**
 * Map a file as a memory stack whose contents persist.
 *
 * Bytes 0..31 are the mstack_t header (rewritten), bytes 32 to data_size - 1
 * the caller's persistent area (kept), the rest the allocation area
 * (emptied).
 *
 * @param filename
 *   The file; created or extended to mstack_size bytes as needed.
 * @param data_size
 *   End of the persistent area; at least the header's size and at most
 *   mstack_size.
 * @param mstack_size
 *   Bytes of the file and the mapping.
 * @return
 *   The mstack_t * (the mapping's start, owned by the caller; munmap() it
 *   with mstack_size, never free() it), or null.
 */
void* create_mstack_mmap(char* filename, size_t data_size, size_t mstack_size);

/**
 * The receiver addresses that group_receiver.cfg names for a group.
 *
 * @param group_id
 *   The group.
 * @param recv
 *   Receives ip of recv[0..] (first lists before second lists, in file
 *   order); other fields are not touched. A text longer than 63 characters
 *   is cut.
 * @param max_recv
 *   Room of recv; addresses beyond it are dropped.
 * @return
 *   The number of receivers written.
 */
int get_group_receiver_n(int group_id, VELKOR_TCP_T* recv, int max_recv);
/**
 * get_group_receiver_n() with GROUP_RECEIVER_MAX.
 *
 * @param group_id
 *   The group.
 * @param recv
 *   Must hold GROUP_RECEIVER_MAX (256) elements.
 * @return
 *   The number of receivers written.
 */
int get_group_receiver(int group_id, VELKOR_TCP_T* recv);

/**
 * Test whether a period is due.
 *
 * Up to 7200 s: due when now is a multiple of period (universal time;
 * period 0 never due). Longer: due during the first minute of every local
 * hour that is a multiple of period / 3600.
 *
 * @param period
 *   The period in seconds.
 * @param now
 *   The time to test.
 * @return
 *   0 when due, else 1.
 */
int check_period(int period, time_t now);

/**
 * Test whether this month's event table holds an event of a machine that
 * begins with a keyword, in the same local hour (interval 1) or day as now.
 *
 * @param db_p
 *   An open connection.
 * @param now
 *   The time of reference.
 * @param keyword
 *   The start of the message; passed as a statement value.
 * @param machine_id
 *   The machine.
 * @param interval
 *   1: the same hour; any other value: the same day.
 * @return
 *   1 when such an event exists, else 0 (also when the query fails).
 */
int check_system_log(DB_CONNECT* db_p, time_t now, char* keyword, int machine_id, int interval);

/**
 * The integer value of a conf_code_text entry.
 *
 * @param db_p
 *   An open connection.
 * @param code
 *   The entry's code.
 * @param name
 *   The entry's name.
 * @return
 *   The value read as a number, or 0 when there is none.
 */
int check_conf_code_text(DB_CONNECT* db_p, char* code, char* name);

/**
 * Test whether a configured device has vendor id 11.
 *
 * @param db_p
 *   An open connection.
 * @return
 *   2 when one has, else 0.
 */
int get_ns_config(DB_CONNECT* db_p);

/**
 * Wildcard mask of a pattern.
 *
 * @param s
 *   The pattern.
 * @param mask
 *   Receives one byte per character of s: 0 for "*" and "?", 1 for any
 *   other; no terminator. Room: strlen(s).
 */
void set_regex_mask(char* s, unsigned char* mask);

#ifdef __cplusplus
}
#endif

#endif
