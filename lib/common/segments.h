/**
 * @file segments.h
 * IP segments (domains) and port segments of the device groups.
 *
 * Export (cfg_file nonzero): the segment tables are written to
 * "/home/syslog/config/ip_seg.cfg" and "/home/syslog/config/port_seg.cfg",
 * each through its ".tmp" file renamed over the real one, so a loader reads
 * either the old or the new file whole.
 * Load (cfg_file 0): the two files become range trees in a DOMAIN_CONFIG_T,
 * rebuilt in place.
 *
 * Ownership: a DOMAIN_CONFIG_T's trees live in its memory stack (made on the
 * first load, emptied on each); the record is the caller's.
 *
 * Thread safety: no locks. Export and load may run in different processes.
 * Within a process a load must not run while lookups run on the same
 * DOMAIN_CONFIG_T; lookups among themselves may run in parallel (they only
 * read).
 */
#ifndef VELKOR_SEGMENTS_H
#define VELKOR_SEGMENTS_H

#include <stddef.h>
#include <stdint.h>

#include "common_types.h"
#include "common_inline.h"
#include "ranges.h"
#include "hashtable.h"
#include "db_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The exported IP segments (velkor-files(5)). */
#define IP_SEG_CFG_FILE "/home/syslog/config/ip_seg.cfg"
/** Written by the export, then renamed over ip_seg.cfg. */
#define IP_SEG_CFG_TMP_FILE "/home/syslog/config/ip_seg.cfg.tmp"
/** The exported port segments (velkor-files(5)). */
#define PORT_SEG_CFG_FILE "/home/syslog/config/port_seg.cfg"
/** Written by the export, then renamed over port_seg.cfg. */
#define PORT_SEG_CFG_TMP_FILE "/home/syslog/config/port_seg.cfg.tmp"

/** Area of the memory stack behind a domain configuration's trees. */
#define DOMAIN_MSTACK_SIZE 0x4000000
/** Line indexes a DOMAIN_CONFIG_T records (0..65535). */
#define DOMAIN_MAX_SEG 65536
/** Segment id under which a request names the blacklist. */
#define BLACKLIST_SEG_ID 2000001

/** Segment flags (column flag of conf_ip_segment). */
#define SEG_FLAG_FLOW 1
#define SEG_FLAG_HOME 2    /**< its ranges are home networks too */
#define SEG_FLAG_GLOBAL 4  /**< a segment of group 0 that applies to every group */
#define SEG_FLAG_DEVICES 8 /**< added on export: the group has a device list */

/** The loaded IP and port segments; large, so static or on the heap. */
typedef struct {
    mstack_t* mstack;    /**< all trees below; made on the first load, emptied on each */
    uint32_t num_domain; /**< IP segment lines loaded */
    uint32_t num_port;   /**< port segment lines loaded */
    uint32_t flow_count; /**< IP segments with flag bit 1 */
    uint32_t pad;        /**< no meaning */
    uint32_t seg_id[DOMAIN_MAX_SEG]; /**< by line index: the segment id */
    aait_t* home_ipv4;               /**< segments with flag bit 2 */
    aait_t* home_ipv6;               /**< the same for IPv6 */
    aait_t* ipv4_tree;               /**< every IP segment */
    aait_t* ipv6_tree;               /**< the same for IPv6 */
    aait_t* port_tree;               /**< every port segment, PORT_AAIT_T keys */
    IDX_MAP_T* seg_list;             /**< owner's, may be null: (group id, segment id) per line */
    HASHTABLE dev_hash;              /**< the owner's; never touched here */
    HASHTABLE atd_hash;              /**< the owner's; never touched here */
} DOMAIN_CONFIG_T;

VK_STATIC_ASSERT(offsetof(DOMAIN_CONFIG_T, seg_id) == sizeof(void*) + 16, "DOMAIN_CONFIG_T layout");

/**
 * Export the segment tables to their flat files, or load the files into a
 * domain record.
 *
 * Nothing is reported: a missing file loads nothing (lookups then answer 0);
 * a failed query exports an empty file; a temporary that cannot be made
 * leaves the export undone and the existing file is loaded instead; a full
 * memory stack stops insertion silently.
 *
 * @param db_p
 *   Open connection (export mode only; may be null for a load).
 * @param p
 *   The record: all zero before its first load; rebuilt whole by every load.
 * @param cfg_file
 *   Nonzero: export; 0: load.
 */
void init_domain(DB_CONNECT* db_p, DOMAIN_CONFIG_T* p, int cfg_file);

/**
 * The IP segment of an address for a group (range_match_group()).
 *
 * Allocates nothing.
 *
 * @param p
 *   A loaded record; null gives 0.
 * @param ip_flag
 *   0: ip is 4 bytes; 1: 16 bytes.
 * @param ip
 *   The address, network byte order; null gives 0.
 * @param group_id
 *   The group.
 * @param flag
 *   1: global segments count too; 0: only the group's.
 * @return
 *   The segment id, 0 when none includes the address.
 */
int get_seg_id(DOMAIN_CONFIG_T* p, int ip_flag, uint8_t* ip, u32 group_id, int flag);

/**
 * The port segment of a protocol and port for a group (global port segments
 * always count).
 *
 * @param p
 *   A loaded record; null gives 0.
 * @param protocol
 *   The protocol.
 * @param port
 *   The port, host order.
 * @param group_id
 *   The group.
 * @return
 *   The port segment id, 0 when none.
 */
int get_port_id(DOMAIN_CONFIG_T* p, u8 protocol, u16 port, u32 group_id);

/**
 * Build a request's own address trees from the segments it names, read
 * from the IP segment file (and from the blacklist file for the pseudo
 * segment BLACKLIST_SEG_ID); a named exclusion ("!") gives excluding
 * entries.
 *
 * @param ipv4_tree
 *   Address of the request's IPv4 root.
 * @param ipv6_tree
 *   Address of the request's IPv6 root.
 * @param mstack
 *   The request's memory stack; the trees live there.
 * @param idx
 *   Stored as id and idx of every entry.
 * @param num_seg
 *   Entries in id_list.
 * @param id_list
 *   The segments named.
 */
void insert_ip_seg(aait_t** ipv4_tree, aait_t** ipv6_tree, mstack_t* mstack, int idx, int num_seg,
                   ID_T* id_list);

/**
 * Append the port ranges of the named port segments to a request's port
 * criteria (get_port() syntax, "*" = any protocol), each with the named
 * segment's permission.
 *
 * @param num
 *   In: entries already in port; out: the new count (room 32).
 * @param port
 *   The request's PORT_T array of 32 entries.
 * @param num_seg
 *   Entries in id_list.
 * @param id_list
 *   The port segments named.
 */
void get_port_seg(uint8_t* num, PORT_T* port, uint8_t num_seg, ID_T* id_list);

#ifdef __cplusplus
}
#endif

#endif
