/**
 * @file blacklist.h
 * Blacklist and white list of the device groups.
 *
 * The blacklist is exported to "/home/syslog/config/ip_blacklist.cfg" (one
 * line "group address-text" per row, through its ".tmp" file renamed over
 * the real one) and loaded from it into range trees; the white addresses and
 * rules load straight from the database. Both records are rebuilt in place.
 *
 * Ownership: each record's trees live in its memory stack (made on the first
 * load, emptied on each); the records are the caller's.
 *
 * Thread safety: no locks. Lookups only read the trees and may run in
 * parallel with each other; loads must not overlap lookups on the same
 * record (the owner keeps lookups off a record while it loads).
 */
#ifndef VELKOR_BLACKLIST_H
#define VELKOR_BLACKLIST_H

#include <stddef.h>
#include <stdint.h>

#include "common_types.h"
#include "common_inline.h"
#include "ranges.h"
#include "db_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The exported blacklist, one "group address-text" line per row. */
#define IP_BLACKLIST_CFG_FILE "/home/syslog/config/ip_blacklist.cfg"
/** Written by the export, then renamed over the blacklist file. */
#define IP_BLACKLIST_CFG_TMP_FILE "/home/syslog/config/ip_blacklist.cfg.tmp"

#define BLACK_MSTACK_SIZE 0x4000000 /**< memory stack of a BLACK_CONFIG_T, 64 MiB */
#define WHITE_MSTACK_SIZE 0x1000000 /**< memory stack of a WHITE_CONFIG_T, 16 MiB */
/** White-list rules (and white-address rows whose group is recorded). */
#define WHITE_LIST_MAX 1024

/** Criteria bits of a white-list rule. */
#define WHITE_CRIT_SRC_IP 1    /**< the rule names source addresses */
#define WHITE_CRIT_DST_IP 2    /**< the rule names destination addresses */
#define WHITE_CRIT_SRC_PORT 4  /**< the rule names source ports */
#define WHITE_CRIT_DST_PORT 8  /**< the rule names destination ports */
#define WHITE_CRIT_PROTOCOL 16 /**< the rule names a protocol */

/** The loaded blacklist of every group. */
typedef struct {
    mstack_t* mstack;  /**< both trees; made on the first load, emptied on each */
    aait_t* ipv4_tree; /**< IPv4 ranges, entries carrying their group */
    aait_t* ipv6_tree; /**< IPv6 ranges, entries carrying their group */
} BLACK_CONFIG_T;

/** The loaded white addresses, and the white-list rules of the host program. */
typedef struct {
    uint32_t num_white_list;           /**< rules, 0..1024 */
    uint32_t pad;                      /**< no meaning */
    uint8_t criteria[WHITE_LIST_MAX];  /**< per rule: WHITE_CRIT_* bits */
    uint32_t group_id[WHITE_LIST_MAX]; /**< per rule (and white row): group, 0 = every group */
    mstack_t* mstack;                  /**< both trees; made on the first load, emptied on each */
    aait_t* white_ipv4;                /**< white IPv4 ranges */
    aait_t* white_ipv6;                /**< white IPv6 ranges */
    PORT_T src_port[WHITE_LIST_MAX];   /**< port..port_max; protocol = the rule's protocol */
    PORT_T dst_port[WHITE_LIST_MAX];   /**< port..port_max; protocol = the rule's protocol */
} WHITE_CONFIG_T;

/** Handle of the outside pattern-set facility; nothing here creates or reads it. */
extern SREGX_T regex_blacklist;

/**
 * Export the blacklist to its flat file, or load the file into a record.
 *
 * Nothing is reported: a missing file loads nothing (every test answers 0);
 * a failed export query leaves an empty file.
 *
 * @param db_p
 *   Open connection (export mode only).
 * @param p
 *   The record: all zero before its first load; rebuilt whole by every load.
 * @param cfg_file
 *   Nonzero: export; 0: load.
 */
void init_blacklist(DB_CONNECT* db_p, BLACK_CONFIG_T* p, int cfg_file);

/**
 * Test a flow's two addresses against the blacklist of a group.
 *
 * @param p
 *   A loaded record.
 * @param group_id
 *   The group.
 * @param ip_flag
 *   0: the addresses are 4 bytes; 1: 16 bytes.
 * @param src_ip
 *   Source address, network order; may be null.
 * @param dst_ip
 *   Destination address; may be null.
 * @return
 *   1 when src_ip is blacklisted for group_id, 2 when dst_ip is, 3 for both,
 *   0 for neither.
 */
int match_blacklist(BLACK_CONFIG_T* p, int group_id, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip);

/**
 * Load the white addresses and the white-list rules from the database into
 * a record, rebuilt in place. A failed query loads nothing of its kind.
 *
 * @param db_p
 *   An open connection.
 * @param p
 *   The record: all zero before its first load.
 */
void init_white_ip(DB_CONNECT* db_p, WHITE_CONFIG_T* p);

/**
 * Test whether an address is white for a group.
 *
 * @param p
 *   A loaded record.
 * @param group_id
 *   The group.
 * @param ip_flag
 *   0: ip is 4 bytes; 1: 16 bytes.
 * @param ip
 *   The address, network order.
 * @return
 *   1 when ip is white for group_id, else 0.
 */
int check_white_ip(WHITE_CONFIG_T* p, int group_id, int ip_flag, uint8_t* ip);

/**
 * Test a flow against the white-list rules of a group (each rule's
 * criteria bits say which of addresses, ports and protocol it checks).
 *
 * Keeps about 40 KB of lookup results on the caller's stack.
 *
 * @param p
 *   A loaded record.
 * @param group_id
 *   The group.
 * @param ip_flag
 *   0: the addresses are 4 bytes; 1: 16 bytes.
 * @param src_ip
 *   Source address, network order.
 * @param dst_ip
 *   Destination address.
 * @param src_port
 *   Source port, host order.
 * @param dst_port
 *   Destination port, host order.
 * @param protocol
 *   The protocol.
 * @return
 *   1 when some rule matches the flow, else 0.
 */
int check_white_list(WHITE_CONFIG_T* p, int group_id, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip,
                     u16 src_port, u16 dst_port, u8 protocol);

#ifdef __cplusplus
}
#endif

#endif
