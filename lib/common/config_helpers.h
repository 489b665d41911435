/*
 * Helpers shared by the long-running analysis programs: configuration change
 * stamps, memory-mapped files (one laid out as a memory stack), the receivers
 * of a device group, period and event-log checks, a wildcard mask, and two
 * configuration lookups in the database.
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

/* Configuration kinds (bit values) and their stamp files. */
#define CONFIG_TIME_DEVICE 8
#define CONFIG_TIME_DOMAIN 16
#define CONFIG_TIME_SEVERITY 64
#define CONFIG_TIME_REPUTATION 128
#define CONFIG_TIME_COUNTRY 256
#define CONFIG_TIME_MAC_VENDOR 512
#define CONFIG_TIME_DPI 1024
#define CONFIG_TIME_BLACKLIST 2048

/* Receivers get_group_receiver writes at most (the registry's receiver limit). */
#define GROUP_RECEIVER_MAX 256

struct tcp_service_s;
typedef struct tcp_service_s TCP_SERVICE_T; /* the host program's own record */

/* The host program's link to one receiving machine; only ip is filled here. */
typedef struct velkor_tcp_s {
    char ip[64]; /* receiver's address text, zero-terminated */
    uint16_t status;
    uint16_t per;
    uint32_t machine_id;
    uint64_t count;
    time_t timeout;
    TCP_SERVICE_T *tcp_sv;
} VELKOR_TCP_T;

/*
 * 1 when the stamp of kind `type` is newer than *last_time (which then takes
 * it), else 0. A missing or unreadable stamp file, or an unknown kind, counts
 * as the stamp 1.
 */
int check_config_time(int type, time_t *last_time);

/*
 * Shared read-write mapping of the first `size` bytes of `filename`, created
 * (mode 0644) or extended as needed; byte size - 1 is cleared. Null on failure.
 */
void *create_per_mmap(char *filename, int size);

/*
 * Maps `filename` (mstack_size bytes, created or extended as needed) as a
 * memory stack: bytes 0..31 are the mstack_t header (rewritten), bytes 32 to
 * data_size - 1 the caller's persistent area (kept), the rest the allocation
 * area (emptied). Returns the mstack_t *, or null. data_size must be at least
 * the header's size and at most mstack_size.
 */
void *create_mstack_mmap(char *filename, size_t data_size, size_t mstack_size);

/*
 * Copies the receiver addresses that group_receiver.cfg names for group_id
 * (first lists before second lists, in file order) into recv[0..], at most
 * max_recv of them; returns how many were written. Addresses beyond max_recv
 * are dropped, and a text longer than 63 characters is cut.
 */
int get_group_receiver_n(int group_id, VELKOR_TCP_T *recv, int max_recv);
/* get_group_receiver_n with GROUP_RECEIVER_MAX: recv must hold 256 elements. */
int get_group_receiver(int group_id, VELKOR_TCP_T *recv);

/*
 * 0 when a period of `period` seconds is due at `now`, else 1. Up to 7200 s:
 * due when now is a multiple of period (universal time; period 0 never due).
 * Longer: due during the first minute of every local hour that is a multiple
 * of period / 3600.
 */
int check_period(int period, time_t now);

/*
 * 1 when this month's event table holds a row whose msg begins with keyword,
 * of machine_id, in the same local hour as now (interval 1) or the same local
 * day (any other interval); else 0.
 */
int check_system_log(DB_CONNECT *db_p, time_t now, char *keyword, int machine_id, int interval);

/* The integer value of the conf_code_text entry (code, name), or 0. */
int check_conf_code_text(DB_CONNECT *db_p, char *code, char *name);

/* 2 when a configured device has vendor id 11, else 0. */
int get_ns_config(DB_CONNECT *db_p);

/* mask[i] = 0 for "*" and "?", 1 for any other character of s; no terminator. */
void set_regex_mask(char *s, unsigned char *mask);

#ifdef __cplusplus
}
#endif

#endif
