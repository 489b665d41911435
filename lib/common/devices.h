/*
 * A collector's device registry: configured devices and routers keyed by
 * source address and group, unknown senders already recorded, device groups
 * with their members and receiving machines, and the groups' home address
 * ranges. Everything lives in the record's memory stack and is dropped as a
 * whole by the next load.
 *
 * Addresses are 16 bytes: IPv6 as is, IPv4 a.b.c.d in the IPv4-mapped form
 * (ten zero bytes, 0xFF 0xFF, then the four bytes in network order).
 */
#ifndef VELKOR_DEVICES_H
#define VELKOR_DEVICES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "aait.h"
#include "common_inline.h"
#include "common_types.h"
#include "db_api.h"
#include "hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Table kinds of search_device and add_device. */
#define DEVICE_KIND_DEVICE 1
#define DEVICE_KIND_ROUTER 2
#define DEVICE_KIND_UNKNOWN_DEVICE 4
#define DEVICE_KIND_UNKNOWN_ROUTER 5

/* Room of the registry's tables. */
#define MAX_DEVICE_NUM 8192
#define MAX_GROUP_NUM 2048
#define MAX_UNKNOWN_DEVICE_NUM 1024
#define MAX_RECEIVER_NUM 255
#define DEVICE_MSTACK_SIZE 16777216
#define DEVICE_ANY_FACILITY 255

#define DEVICE_DUMP_FILE "/var/log/device.log"
#define GROUP_RECEIVER_CFG_FILE "/home/syslog/config/group_receiver.cfg"
#define COLLECTOR_IP_FILE "/home/syslog/config/collector_ip"

/* One configured or unknown sender; the first five 32-bit words are its key. */
typedef struct device_s {
    uint8_t dev_ip[16];
    uint32_t group_id;     /* 0 spans all groups */
    uint8_t distributed;   /* 1 when the device has a parent device */
    uint8_t ip_flag;       /* 0 IPv4, 1 IPv6 */
    uint8_t dist_flag;     /* group 0: bit 0 of the share setting */
    uint8_t status;        /* 1 accepted, 2 accepted from the first packet on, else refused */
    uint32_t dev_id;
    uint32_t dev_type;     /* log format id; 1 for a recorded unknown sender */
    uint16_t dev_idx;      /* stable index of the device id */
    uint16_t charset;
    uint16_t sampling_rate;
    uint8_t facility;      /* 255 = any facility */
    uint8_t rawdata_flag;  /* 0 or 2 */
    char dev_desc[64];     /* address text of an unknown sender */
    uint32_t user_parser_id;
    uint32_t pad;
    void *sregx;           /* the host program's compiled pattern set */
    list_head_t list;      /* link in its hash chain */
} DEVICE_T;

/* Device id to group. */
typedef struct dev_group_list_s {
    uint32_t id;
    uint32_t group_id;
    uint32_t group_idx; /* the group's first row, or (uint32_t)-1 when unknown */
    uint32_t pad;
    list_head_t list;
} DEV_GROUP_LIST;

/* One device group. */
typedef struct group_list_s {
    uint32_t group_id;
    uint32_t group_idx;      /* index of the group's first row in the group arrays */
    list_head_t dev_list;    /* ID_LIST of device ids */
    list_head_t router_list; /* ID_LIST of router ids */
    list_head_t recv_list;   /* RECEIVER_LIST */
    list_head_t list;        /* link in its hash chain */
} GROUP_LIST_T;

/* One member id of a group. */
typedef struct id_list_s {
    uint32_t id;
    uint32_t idx; /* always 0 */
    list_head_t list;
} ID_LIST;

/* One receiving machine and its standby; ipv4 is the key. */
typedef struct receiver_list_s {
    uint32_t ipv4;     /* network order */
    uint32_t ipv4_rep; /* the standby's */
    uint8_t ipv6[16];
    uint8_t ipv6_rep[16];
    uint8_t mac[6];
    uint8_t mac_rep[6];
    uint32_t idx; /* row of the machine in the receiver query */
    list_head_t list;
} RECEIVER_LIST;

typedef struct device_config_s {
    mstack_t *mstack; /* holds every entry; 16 MiB when created here */
    uint32_t num_device;
    uint32_t num_router;
    uint8_t external_receiver; /* 1 when external collectors are configured */
    uint8_t num_receiver;
    uint16_t num_group;
    uint16_t num_unknown_device;
    uint16_t num_unknown_router;
    uint32_t group_id[MAX_GROUP_NUM];
    uint8_t group_multiple[MAX_GROUP_NUM];
    DEVICE_T *dev_p[MAX_DEVICE_NUM];
    DEVICE_T *router_p[MAX_DEVICE_NUM];
    list_head_t dev_list[MAX_DEVICE_NUM];
    list_head_t router_list[MAX_DEVICE_NUM];
    list_head_t group_list[MAX_GROUP_NUM];
    list_head_t unknown_dev_list[MAX_UNKNOWN_DEVICE_NUM];
    list_head_t unknown_router_list[MAX_UNKNOWN_DEVICE_NUM];
    list_head_t dev_group[MAX_DEVICE_NUM];
    aait_t *group_ipv4;
    aait_t *group_ipv6;
} DEVICE_CONFIG_T;

#if UINTPTR_MAX == 0xffffffffffffffffULL
VK_STATIC_ASSERT(offsetof(DEVICE_T, group_id) == 16 && offsetof(DEVICE_T, distributed) == 20 &&
                     offsetof(DEVICE_T, status) == 23 && offsetof(DEVICE_T, dev_id) == 24 &&
                     offsetof(DEVICE_T, dev_idx) == 32 && offsetof(DEVICE_T, facility) == 38 &&
                     offsetof(DEVICE_T, dev_desc) == 40 && offsetof(DEVICE_T, user_parser_id) == 104 &&
                     offsetof(DEVICE_T, sregx) == 112 && offsetof(DEVICE_T, list) == 120 &&
                     sizeof(DEVICE_T) == 136,
                 "DEVICE_T layout");
VK_STATIC_ASSERT(sizeof(DEV_GROUP_LIST) == 32 && offsetof(DEV_GROUP_LIST, list) == 16, "DEV_GROUP_LIST layout");
VK_STATIC_ASSERT(sizeof(RECEIVER_LIST) == 72 && offsetof(RECEIVER_LIST, idx) == 52 &&
                     offsetof(RECEIVER_LIST, list) == 56,
                 "RECEIVER_LIST layout");
VK_STATIC_ASSERT(sizeof(ID_LIST) == 24, "ID_LIST layout");
#endif

/*
 * Process-wide id maps of the host program (IDX_MAP_T records: key = device
 * id, idx = its index), with the next free index of each. When a map is set
 * (non-null), an id keeps the index it was first given across loads; indexes
 * run from 0 to 8191.
 */
extern HASHTABLE device_hash;
extern HASHTABLE router_hash;
extern int g_device_num;
extern int g_router_num;

/* 0 when both records have the same address and group and their facilities
 * agree (255 on either side is any); else 1 or -1 by the first differing word. */
int compare_device(void *data1, void *data2, uint8_t facility);
/* The matching entry of table kind `type`, or null. For kinds 1 and 2 the
 * entry with the smallest facility wins (the newest on ties). */
DEVICE_T *search_device(int type, DEVICE_T *data, DEVICE_CONFIG_T *dev_cfg, uint8_t facility);
/* A new zeroed entry with data's address and group at the head of its chain,
 * or null (kinds 4 and 5: already recorded, or 1024 recorded). */
DEVICE_T *add_device(int type, DEVICE_CONFIG_T *dev_cfg, DEVICE_T *data);

DEV_GROUP_LIST *get_device_group(DEVICE_CONFIG_T *dev_cfg, uint32_t dev_id);
int group_get_index(DEVICE_CONFIG_T *dev_cfg, int group_id);
void device_add_hash(DEVICE_CONFIG_T *dev_cfg, uint32_t dev_id, uint32_t group_id);
RECEIVER_LIST *group_get_receiver(DEVICE_CONFIG_T *dev_cfg, int group_id);
/* type 0: create the group with group_idx *(uint32_t *)data; 1/2: add the
 * device/router id *(uint32_t *)data; 3: add a copy of the RECEIVER_LIST. */
void group_add_device(DEVICE_CONFIG_T *dev_cfg, u32 group_id, void *data, int type, list_head_t *head);

/* Loads the groups, their row arrays and their home ranges. */
void init_group_tree(DB_CONNECT *db_p, DEVICE_CONFIG_T *dev_cfg);
/* 1 when every IPv4 range of s lies in group_id's home ranges (also for no
 * ranges), else 0. s is written to while it is parsed. */
int check_ip_group(DEVICE_CONFIG_T *dev_cfg, int group_id, int ip_flag, char *s);

typedef void (*device_print_func)(int idx, list_head_t *pos, FILE *fp);
/* Writes every node of hash_size chains to the dump file. */
void _dump_list(list_head_t *head, int hash_size, device_print_func print_list);
void print_dev_group(int idx, list_head_t *pos, FILE *fp);

/*
 * Rebuilds the registry from the database: groups, the devices and routers
 * of the groups this machine serves, unknown senders, receivers. Rows beyond
 * a table's room are left out (a message on standard error counts devices
 * and routers left out), as are rows whose address is not an address.
 */
void init_device(DB_CONNECT *db_p, DEVICE_CONFIG_T *dev_cfg);
/* The same for the search-index collector (devices of its own group). */
void solr_init_device(DB_CONNECT *db_p, DEVICE_CONFIG_T *dev_cfg);
/* Replaces *machine_id by its primary's id when this machine is a standby. */
void get_primary_machine_id(DB_CONNECT *db_p, int *machine_id);

#ifdef __cplusplus
}
#endif

#endif
