/*
 * Address and port ranges, range trees and their combination rules, and the
 * linear comparators over the short criteria arrays of a report request.
 *
 * Addresses are kept in network byte order: 4 bytes for IPv4, 16 for IPv6.
 * Direction codes: 1 source, 2 destination, 4 either side.
 * Permission codes: 1 include, 2 exclude ("!"), 0 nothing found yet.
 */
#ifndef VELKOR_RANGES_H
#define VELKOR_RANGES_H

#include <stddef.h>
#include <stdint.h>

#include "aait.h"
#include "common_inline.h" /* list_head_t, mstack_t */
#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most ranges one get_range call sequence keeps (the array's room). */
#define RANGE_MAX_ENTRIES 64
/* Most ranges one get_range_v4 / get_port_range call sequence keeps. */
#define RANGE_V4_MAX_ENTRIES 4096
/* Free bytes below which insert_range_tree stops inserting. */
#define RANGE_TREE_RESERVE 256
/* Entries a PROFILE_RES_T can collect. */
#define PROFILE_RES_MAX 1024

/* One address range of either family. */
typedef struct {
    uint8_t permit;
    uint8_t dir;
    uint8_t ip_flag; /* 0 IPv4, 1 IPv6 */
    uint8_t pad;
    uint8_t first[16]; /* IPv4 uses the first 4 bytes, the rest stays 0 */
    uint8_t last[16];
} RANGE_T;

/* One IPv4 range; first/last may also hold a PORT_AAIT_T key. */
typedef struct {
    uint8_t permit;
    uint8_t dir;
    uint8_t ip_flag; /* not set by the parsers */
    uint8_t mask;    /* not set by the parsers */
    uint32_t first;  /* network order */
    uint32_t last;
} RANGE_V4_T;

/* 4-byte interval-tree key for (protocol, port): orders by protocol, then port. */
typedef struct {
    uint16_t prot; /* host order */
    uint16_t port; /* network order */
} PORT_AAIT_T;

/* What one configured range means; also the accumulator of a lookup. */
typedef struct {
    uint8_t permit;
    uint8_t ip_flag;
    uint8_t global_flag; /* accumulator: bit 1 = global entries count too */
    uint8_t priority;    /* smaller wins; 255 = no candidate yet */
    uint16_t dir;
    uint16_t flag; /* 1 flow_count, 2 home, 4 global, 8 group has devices */
    uint32_t num_ip;
    uint32_t id;
    uint32_t idx;
    uint32_t group_id; /* 0 = global */
    list_head_t list;
} PROFILE_DATA_T;

/* Result of a lookup that collects every match. */
typedef struct {
    uint16_t num_data;
    uint8_t home;
    uint8_t group_flag; /* 0 = global entries count too */
    uint32_t group_id;
    PROFILE_DATA_T data[PROFILE_RES_MAX];
} PROFILE_RES_T;

/* A port (or VLAN) criterion; port..port_max inclusive, host order. */
typedef struct {
    uint8_t protocol; /* 0 = any */
    uint8_t dir;
    uint8_t priority; /* 0 single port, 1 range */
    uint8_t permit;
    uint16_t port;
    uint16_t port_max;
} PORT_T;

/* A two-letter location criterion (no terminator). */
typedef struct {
    uint8_t dir;
    uint8_t permit;
    char loc[2];
} LOC_T;

/* An id criterion (segment, AS number, MPLS label, ...). */
typedef struct {
    uint32_t id;
    uint8_t permit;
    uint8_t dir;
    uint16_t pad;
} ID_T;

/* A router interface criterion; ifindex 0 = every interface of the router. */
typedef struct {
    uint32_t router_id;
    uint32_t ifindex;
    uint32_t dir;
    uint32_t pad;
} INTERFACE_T;

/* An interface name criterion; name is always NUL-terminated. */
typedef struct {
    uint32_t dir;
    uint32_t pad;
    char name[40];
} INTF_T;

/* A key to index pair. */
typedef struct {
    uint32_t key;
    int32_t idx;
} IDX_MAP_T;

VK_STATIC_ASSERT(sizeof(RANGE_T) == 36, "RANGE_T layout");
VK_STATIC_ASSERT(offsetof(RANGE_T, first) == 4 && offsetof(RANGE_T, last) == 20, "RANGE_T layout");
VK_STATIC_ASSERT(sizeof(RANGE_V4_T) == 12, "RANGE_V4_T layout");
VK_STATIC_ASSERT(offsetof(RANGE_V4_T, first) == 4 && offsetof(RANGE_V4_T, last) == 8, "RANGE_V4_T layout");
VK_STATIC_ASSERT(sizeof(PORT_AAIT_T) == 4, "PORT_AAIT_T layout");
VK_STATIC_ASSERT(sizeof(PROFILE_DATA_T) == 40, "PROFILE_DATA_T layout");
VK_STATIC_ASSERT(offsetof(PROFILE_DATA_T, dir) == 4 && offsetof(PROFILE_DATA_T, num_ip) == 8 &&
                         offsetof(PROFILE_DATA_T, group_id) == 20 && offsetof(PROFILE_DATA_T, list) == 24,
                     "PROFILE_DATA_T layout");
VK_STATIC_ASSERT(offsetof(PROFILE_RES_T, data) == 8 && sizeof(PROFILE_RES_T) == 8 + 40 * PROFILE_RES_MAX,
                     "PROFILE_RES_T layout");
VK_STATIC_ASSERT(sizeof(PORT_T) == 8 && offsetof(PORT_T, port) == 4, "PORT_T layout");
VK_STATIC_ASSERT(sizeof(LOC_T) == 4 && offsetof(LOC_T, loc) == 2, "LOC_T layout");
VK_STATIC_ASSERT(sizeof(ID_T) == 8 && offsetof(ID_T, permit) == 4, "ID_T layout");
VK_STATIC_ASSERT(sizeof(INTERFACE_T) == 16, "INTERFACE_T layout");
VK_STATIC_ASSERT(sizeof(INTF_T) == 48 && offsetof(INTF_T, name) == 8, "INTF_T layout");
VK_STATIC_ASSERT(sizeof(IDX_MAP_T) == 8, "IDX_MAP_T layout");

/*
 * Range text parsers. Both work on writable text (commas are cut and put
 * back), append at rx and raise *n per stored entry, and never store past
 * their room (RANGE_MAX_ENTRIES / RANGE_V4_MAX_ENTRIES counted in *n).
 * get_range returns the sum of (last - first) over its IPv4 entries and skips
 * elements that do not convert; get_range_v4 returns the sum of
 * (last - first + 1) and reads unconvertible text as 255.255.255.255.
 */
uint32_t get_range(char *s, RANGE_T *rx, int *n, int dir, int permit);
uint32_t get_range_v4(char *s, RANGE_V4_T *rx, int *n, int dir, int permit);

/*
 * Inserts num ranges (type 1: RANGE_T with 16-byte keys, else RANGE_V4_T
 * with 4-byte keys) into *tree, each with a copy of the template data whose
 * permit and dir come from the range. Everything comes from mstack.
 */
void insert_range_tree(aait_t **tree, mstack_t *mstack, int type, int num, void *ip_data,
                       PROFILE_DATA_T *data);

/* Walk callbacks (aait_match_f) for aait_walk; each always returns 1. */
int range_match_f(void **userData, void *arg);        /* arg: PROFILE_DATA_T * */
int range_match_group(void **userData, void *arg);    /* arg: PROFILE_DATA_T * */
int range_match_multiple(void **userData, void *arg); /* arg: PROFILE_RES_T * */

/* 1 when ip (4 or 16 bytes by ip_flag) is covered for group_id, else 0. */
int check_range_match(aait_t *ipv4_tree, aait_t *ipv6_tree, int ip_flag, uint8_t *ip, uint32_t group_id);

int compare_port(uint8_t protocol, uint16_t port, int dir, int num, PORT_T *port_p);
int compare_loc(const char *loc, int dir, int num, LOC_T *loc_p);
int compare_as(int as_num, int dir, int num, ID_T *as_p);
int compare_intf(uint32_t router_id, uint32_t ifindex, int dir, int num, INTERFACE_T *intf_p);
/* 0 when some entry matches, 1 when none does. */
int compare_vlan(uint16_t src_vlan, uint16_t dst_vlan, int num, PORT_T *vlan_p);
int compare_ip(int ip_flag, const void *data1, const void *data2);
int non_empty_ip(int ip_flag, const uint8_t *ip);

#ifdef __cplusplus
}
#endif

#endif
