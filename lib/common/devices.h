/**
 * @file devices.h
 * A collector's device registry: configured devices and routers keyed by
 * source address and group, unknown senders already recorded, device groups
 * with their members and receiving machines, and the groups' home address
 * ranges. Everything lives in the record's memory stack and is dropped as a
 * whole by the next load.
 *
 * Addresses are 16 bytes: IPv6 as is, IPv4 a.b.c.d in the IPv4-mapped form
 * (ten zero bytes, 0xFF 0xFF, then the four bytes in network order).
 *
 * Ownership: the DEVICE_CONFIG_T is the caller's; every entry, group,
 * member and range lives in its memory stack (16 MiB, made by the first
 * load) and pointers into it are valid until the next load.
 *
 * Thread safety: none inside. The registry is built and read by one thread;
 * a program that reads it from several threads does not reload it
 * meanwhile, and nothing may read it while a loader rebuilds it in place.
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

/** Table kinds of search_device and add_device. */
#define DEVICE_KIND_DEVICE 1
#define DEVICE_KIND_ROUTER 2         /**< configured routers */
#define DEVICE_KIND_UNKNOWN_DEVICE 4 /**< unknown devices */
#define DEVICE_KIND_UNKNOWN_ROUTER 5 /**< unknown routers */

/** Room of the registry's tables. */
#define MAX_DEVICE_NUM 8192
#define MAX_GROUP_NUM 2048          /**< group rows and group chains */
#define MAX_UNKNOWN_DEVICE_NUM 1024 /**< unknown devices, and unknown routers, recorded per load */
#define MAX_RECEIVER_NUM 255        /**< receiving machines counted in num_receiver */
#define DEVICE_MSTACK_SIZE 16777216 /**< memory stack made by the first load, 16 MiB */
#define DEVICE_ANY_FACILITY 255     /**< facility of a search that takes any entry */

#define DEVICE_DUMP_FILE "/var/log/device.log" /**< where the dump functions write */
/** Receiving machines of each group (velkor-files(5)). */
#define GROUP_RECEIVER_CFG_FILE "/home/syslog/config/group_receiver.cfg"
/** Present when external collectors are configured. */
#define COLLECTOR_IP_FILE "/home/syslog/config/collector_ip"

/** One configured or unknown sender; the first five 32-bit words are its key. */
typedef struct device_s {
    uint8_t dev_ip[16];      /**< sender address; IPv4 in the mapped form */
    uint32_t group_id;       /**< 0 spans all groups */
    uint8_t distributed;     /**< 1 when the device has a parent device */
    uint8_t ip_flag;         /**< 0 IPv4, 1 IPv6 */
    uint8_t dist_flag;       /**< group 0: bit 0 of the share setting */
    uint8_t status;          /**< 1 accepted, 2 accepted from the first packet on, else refused */
    uint32_t dev_id;         /**< configured id */
    uint32_t dev_type;       /**< log format id; 1 for a recorded unknown sender */
    uint16_t dev_idx;        /**< stable index of the device id */
    uint16_t charset;        /**< character set of its logs */
    uint16_t sampling_rate;  /**< routers: sampling rate */
    uint8_t facility;        /**< 255 = any facility */
    uint8_t rawdata_flag;    /**< 0 or 2 */
    char dev_desc[64];       /**< address text of an unknown sender */
    uint32_t user_parser_id; /**< the host program's parser of its logs */
    uint32_t pad;            /**< no meaning */
    void* sregx;             /**< the host program's compiled pattern set */
    list_head_t list;        /**< link in its hash chain */
} DEVICE_T;

/** Device id to group. */
typedef struct dev_group_list_s {
    uint32_t id;        /**< device id */
    uint32_t group_id;  /**< its group */
    uint32_t group_idx; /**< the group's first row, or (uint32_t)-1 when unknown */
    uint32_t pad;       /**< no meaning */
    list_head_t list;   /**< link in its hash chain */
} DEV_GROUP_LIST;

/** One device group. */
typedef struct group_list_s {
    uint32_t group_id;       /**< the group */
    uint32_t group_idx;      /**< index of the group's first row in the group arrays */
    list_head_t dev_list;    /**< ID_LIST of device ids */
    list_head_t router_list; /**< ID_LIST of router ids */
    list_head_t recv_list;   /**< RECEIVER_LIST */
    list_head_t list;        /**< link in its hash chain */
} GROUP_LIST_T;

/** One member id of a group. */
typedef struct id_list_s {
    uint32_t id;      /**< device or router id */
    uint32_t idx;     /**< always 0 */
    list_head_t list; /**< link in the group's list */
} ID_LIST;

/** One receiving machine and its standby; ipv4 is the key. */
typedef struct receiver_list_s {
    uint32_t ipv4;        /**< network order */
    uint32_t ipv4_rep;    /**< the standby's */
    uint8_t ipv6[16];     /**< IPv6 address, zero when unknown */
    uint8_t ipv6_rep[16]; /**< the standby's */
    uint8_t mac[6];       /**< MAC address */
    uint8_t mac_rep[6];   /**< the standby's */
    uint32_t idx;         /**< row of the machine in the receiver query */
    list_head_t list;     /**< link in the group's receiver list */
} RECEIVER_LIST;

/** A collector's device registry; the record is large, keep it static or on the heap. */
typedef struct device_config_s {
    mstack_t* mstack;                 /**< holds every entry; 16 MiB when created here */
    uint32_t num_device;              /**< configured devices in dev_p */
    uint32_t num_router;              /**< configured routers in router_p */
    uint8_t external_receiver;        /**< 1 when external collectors are configured */
    uint8_t num_receiver;             /**< receiving machines loaded (at most 255) */
    uint16_t num_group;               /**< rows of the group query */
    uint16_t num_unknown_device;      /**< unknown devices recorded */
    uint16_t num_unknown_router;      /**< unknown routers recorded */
    uint32_t group_id[MAX_GROUP_NUM]; /**< group of each group row, in query order */
    /** 1 for a row whose group more than one receiver serves */
    uint8_t group_multiple[MAX_GROUP_NUM];
    DEVICE_T* dev_p[MAX_DEVICE_NUM];                      /**< configured devices in load order */
    DEVICE_T* router_p[MAX_DEVICE_NUM];                   /**< configured routers in load order */
    list_head_t dev_list[MAX_DEVICE_NUM];                 /**< device hash chains */
    list_head_t router_list[MAX_DEVICE_NUM];              /**< router hash chains */
    list_head_t group_list[MAX_GROUP_NUM];                /**< group hash chains (GROUP_LIST_T) */
    list_head_t unknown_dev_list[MAX_UNKNOWN_DEVICE_NUM]; /**< unknown-device hash chains */
    list_head_t unknown_router_list[MAX_UNKNOWN_DEVICE_NUM]; /**< unknown-router hash chains */
    list_head_t dev_group[MAX_DEVICE_NUM]; /**< device-id hash chains (DEV_GROUP_LIST) */
    aait_t* group_ipv4;                    /**< home IPv4 ranges of the groups */
    aait_t* group_ipv6;                    /**< home IPv6 ranges of the groups */
} DEVICE_CONFIG_T;

#if UINTPTR_MAX == 0xffffffffffffffffULL
VK_STATIC_ASSERT(offsetof(DEVICE_T, group_id) == 16 && offsetof(DEVICE_T, distributed) == 20 &&
                     offsetof(DEVICE_T, status) == 23 && offsetof(DEVICE_T, dev_id) == 24 &&
                     offsetof(DEVICE_T, dev_idx) == 32 && offsetof(DEVICE_T, facility) == 38 &&
                     offsetof(DEVICE_T, dev_desc) == 40 &&
                     offsetof(DEVICE_T, user_parser_id) == 104 &&
                     offsetof(DEVICE_T, sregx) == 112 && offsetof(DEVICE_T, list) == 120 &&
                     sizeof(DEVICE_T) == 136,
                 "DEVICE_T layout");
VK_STATIC_ASSERT(sizeof(DEV_GROUP_LIST) == 32 && offsetof(DEV_GROUP_LIST, list) == 16,
                 "DEV_GROUP_LIST layout");
VK_STATIC_ASSERT(sizeof(RECEIVER_LIST) == 72 && offsetof(RECEIVER_LIST, idx) == 52 &&
                     offsetof(RECEIVER_LIST, list) == 56,
                 "RECEIVER_LIST layout");
VK_STATIC_ASSERT(sizeof(ID_LIST) == 24, "ID_LIST layout");
#endif

/**
 * Process-wide id maps of the host program (IDX_MAP_T records: key = device
 * id, idx = its index), with the next free index of each. When a map is set
 * (non-null), an id keeps the index it was first given across loads; indexes
 * run from 0 to 8191.
 */
extern HASHTABLE device_hash;
extern HASHTABLE router_hash; /**< the routers' id map, as device_hash */
extern int g_device_num;      /**< next free index of device_hash */
extern int g_router_num;      /**< next free index of router_hash */

/**
 * Equality test of the device hash chains.
 *
 * @param data1
 *   A DEVICE_T (or its key part).
 * @param data2
 *   A DEVICE_T (or its key part).
 * @param facility
 *   The facility asked for; 255 is any.
 * @return
 *   1 when the facilities disagree (neither is 255); else compares the
 *   first five 32-bit words (address and group) in turn: 1 or -1 by the
 *   first differing word, 0 when all are equal.
 */
int compare_device(void* data1, void* data2, uint8_t facility);
/**
 * Find a sender in one of the registry's tables.
 *
 * @param type
 *   Table kind: DEVICE_KIND_DEVICE, DEVICE_KIND_ROUTER,
 *   DEVICE_KIND_UNKNOWN_DEVICE or DEVICE_KIND_UNKNOWN_ROUTER.
 * @param data
 *   The key (address and group).
 * @param dev_cfg
 *   The registry.
 * @param facility
 *   The facility asked for; 255 is any.
 * @return
 *   The matching entry (in the registry's stack), or null. For kinds 1 and 2
 *   the entry with the smallest facility wins (the newest on ties).
 */
DEVICE_T* search_device(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility);
/**
 * Add a zeroed entry with the key's address and group at the head of its
 * chain.
 *
 * @param type
 *   Table kind (DEVICE_KIND_*).
 * @param dev_cfg
 *   The registry.
 * @param data
 *   The key.
 * @return
 *   The new entry (in the registry's stack), or null when the stack is full,
 *   or (kinds 4 and 5) the sender is already recorded or
 *   MAX_UNKNOWN_DEVICE_NUM are.
 */
DEVICE_T* add_device(int type, DEVICE_CONFIG_T* dev_cfg, DEVICE_T* data);

/**
 * The group record of a device id (the newest when there are several).
 *
 * @param dev_cfg
 *   The registry.
 * @param dev_id
 *   The device id.
 * @return
 *   The record (in the registry's stack), or null.
 */
DEV_GROUP_LIST* get_device_group(DEVICE_CONFIG_T* dev_cfg, uint32_t dev_id);
/**
 * The index of a group's first row in the group arrays.
 *
 * @param dev_cfg
 *   The registry.
 * @param group_id
 *   The group.
 * @return
 *   Its group_idx, or -1 when the group is unknown.
 */
int group_get_index(DEVICE_CONFIG_T* dev_cfg, int group_id);
/**
 * Record a device id's group (a new DEV_GROUP_LIST at the head of its chain;
 * earlier records of the id are not looked for).
 *
 * @param dev_cfg
 *   The registry.
 * @param dev_id
 *   The device id.
 * @param group_id
 *   Its group.
 */
void device_add_hash(DEVICE_CONFIG_T* dev_cfg, uint32_t dev_id, uint32_t group_id);
/**
 * The first receiving machine of a group.
 *
 * @param dev_cfg
 *   The registry.
 * @param group_id
 *   The group.
 * @return
 *   The first RECEIVER_LIST of the first such group with receivers, or null.
 */
RECEIVER_LIST* group_get_receiver(DEVICE_CONFIG_T* dev_cfg, int group_id);
/**
 * Create a group, or add a member or receiver to it (from the registry's
 * stack).
 *
 * @param dev_cfg
 *   The registry.
 * @param group_id
 *   The group.
 * @param data
 *   type 0: uint32_t * group_idx of the new group; 1 / 2: uint32_t * device
 *   or router id; 3: RECEIVER_LIST * to copy.
 * @param type
 *   0 create, 1 device, 2 router, 3 receiver.
 * @param head
 *   The table of MAX_GROUP_NUM group chains (dev_cfg->group_list).
 */
void group_add_device(DEVICE_CONFIG_T* dev_cfg, u32 group_id, void* data, int type,
                      list_head_t* head);

/**
 * Load the groups, their row arrays and their home address ranges from the
 * database into the registry.
 *
 * @param db_p
 *   An open connection.
 * @param dev_cfg
 *   The registry.
 */
void init_group_tree(DB_CONNECT* db_p, DEVICE_CONFIG_T* dev_cfg);
/**
 * Test whether every IPv4 range of a text lies in a group's home ranges.
 *
 * @param dev_cfg
 *   The registry; null gives 0.
 * @param group_id
 *   The group.
 * @param ip_flag
 *   Unused: only IPv4 ranges are looked up.
 * @param s
 *   Writable range text (get_range_v4() syntax); written to while parsed.
 * @return
 *   1 when both bounds of every range fall in group_id's home ranges (also
 *   for no ranges), else 0.
 */
int check_ip_group(DEVICE_CONFIG_T* dev_cfg, int group_id, int ip_flag, char* s);

/** Writes one chain entry of a dump: chain number, link, file. */
typedef void (*device_print_func)(int idx, list_head_t* pos, FILE* fp);
/**
 * Write every node of a registry table to DEVICE_DUMP_FILE (replacing it);
 * "Fail to open device.log" on standard error when it cannot be opened.
 *
 * @param head
 *   The first of the table's chain heads.
 * @param hash_size
 *   Number of chains.
 * @param print_list
 *   Writes one node: print_list(chain index, node link, file).
 */
void _dump_list(list_head_t* head, int hash_size, device_print_func print_list);
/**
 * device_print_func of the dev_group table: one line per device id record.
 *
 * @param idx
 *   The chain index.
 * @param pos
 *   The node's link.
 * @param fp
 *   The open dump file.
 */
void print_dev_group(int idx, list_head_t* pos, FILE* fp);

/**
 * Rebuild the registry from the database: groups, the devices and routers
 * of the groups this machine serves, unknown senders, receivers.
 *
 * Rows beyond a table's room are left out (a message on standard error
 * counts devices and routers left out), as are rows whose address is not an
 * address. Nothing may read the registry while this runs.
 *
 * @param db_p
 *   An open connection.
 * @param dev_cfg
 *   The registry: all zero before its first load; its stack is made on the
 *   first load and emptied on each.
 */
void init_device(DB_CONNECT* db_p, DEVICE_CONFIG_T* dev_cfg);
/**
 * init_device() for the search-index collector (the devices of its own
 * group).
 *
 * @param db_p
 *   An open connection.
 * @param dev_cfg
 *   The registry.
 */
void solr_init_device(DB_CONNECT* db_p, DEVICE_CONFIG_T* dev_cfg);
/**
 * Replace a machine id by its primary's id when the database names this
 * machine a standby.
 *
 * @param db_p
 *   An open connection.
 * @param machine_id
 *   In: this machine's id; out: the primary's, or unchanged.
 */
void get_primary_machine_id(DB_CONNECT* db_p, int* machine_id);

#ifdef __cplusplus
}
#endif

#endif
