/**
 * @file reputation.h
 * IP and host-name reputation.
 *
 * Export (cfg_file nonzero): the valid entries go to
 * "/home/syslog/config/reputation_IP.cfg" and
 * "/home/syslog/config/reputation_FQDN.cfg" ("block,category,score,source").
 * Load (cfg_file 0): both files are read into the copy of reputation_cfg that
 * is not current, which then becomes current by one store of rep_cp.
 *
 * Thread safety: lookups (get_reputation()) may run on many threads without
 * locks: each reads rep_cp once and works only on that copy. One thread
 * loads at a time; a load writes only the copy that is not current and waits
 * for lookups still on the copy it is about to rebuild.
 */
#ifndef VELKOR_REPUTATION_H
#define VELKOR_REPUTATION_H

#include <stddef.h>
#include <stdint.h>

#include "common_types.h"
#include "common_inline.h"
#include "ranges.h"
#include "hashtable.h"
#include "adt_hash_tbl.h"
#include "country.h"
#include "db_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The exported address blocks, "block,category,score,source" per line. */
#define REPUTATION_IP_CFG_FILE "/home/syslog/config/reputation_IP.cfg"
/** Written by the export, then renamed over the address file. */
#define REPUTATION_IP_CFG_TMP_FILE "/home/syslog/config/reputation_IP.cfg.tmp"
/** The exported host names, "host,category,score,source" per line. */
#define REPUTATION_FQDN_CFG_FILE "/home/syslog/config/reputation_FQDN.cfg"
/** Written by the export, then renamed over the host-name file. */
#define REPUTATION_FQDN_CFG_TMP_FILE "/home/syslog/config/reputation_FQDN.cfg.tmp"

#define REPUTATION_MSTACK_SIZE 0x10000000 /**< memory stack of one copy, 256 MiB */
#define REPUTATION_MAX_CATEGORY 256       /**< category names a copy records */
#define REPUTATION_MAX_SOURCE 32      /**< source names a copy records, the empty one included */
#define REPUTATION_NAME_LEN 64        /**< room of a category or source name, terminator included */
#define REPUTATION_FQDN_SLOTS 0x80000 /**< slots of the host-name table */

/** Where a reputation was found (OPTION_DATA_T reputation_flag). */
#define REPUTATION_SRC_IP 1
#define REPUTATION_DST_IP 2   /**< destination address */
#define REPUTATION_SRC_HOST 3 /**< source host name */
#define REPUTATION_DST_HOST 4 /**< destination host name */

/** One complete reputation configuration (one of the two copies). */
typedef struct {
    int category_num; /**< at most 256 */
    int source_num;   /**< at most 32, the empty source (index 0) included */
    /** Category names by index. */
    char reputation_category[REPUTATION_MAX_CATEGORY][REPUTATION_NAME_LEN];
    /** Source names by index; index 0 is no source. */
    char reputation_source[REPUTATION_MAX_SOURCE][REPUTATION_NAME_LEN];
    mstack_t* mstack;           /**< trees and host-name table of this copy */
    aait_t* ipv4_tree;          /**< entries: priority = score, idx = category, id = source */
    aait_t* ipv6_tree;          /**< the same for IPv6 blocks */
    ADT_HASH_TBL category_hash; /**< KEYWORD_HASH_T: name -> index */
    ADT_HASH_TBL source_hash;   /**< KEYWORD_HASH_T: source name -> index */
    HASHTABLE fqdn_hash;        /**< REP_FQDN_T records */
} REPUTATION_CONFIG_T;

/** One host name with a reputation. */
typedef struct {
    char fqdn[64];         /**< at most 63 characters */
    uint16_t len;          /**< length of fqdn */
    uint16_t category_idx; /**< category index */
    uint16_t source_idx;   /**< source index */
    uint16_t score;        /**< score */
} REP_FQDN_T;

VK_STATIC_ASSERT(sizeof(REP_FQDN_T) == 72, "REP_FQDN_T layout");

/** The two copies and the index of the current one. */
extern REPUTATION_CONFIG_T reputation_cfg[2];
extern int rep_cp; /**< index (0 or 1) of the copy lookups use */

/**
 * Export the reputation tables to their flat files, or load the files into
 * the copy that is not current and make it current.
 *
 * Nothing is reported: a missing file loads nothing of its kind (the new
 * copy still becomes current); a failed query exports an empty file; the
 * 257th category is skipped and the 32nd source becomes index 0.
 *
 * @param db_p
 *   Open connection (export mode only).
 * @param cfg_file
 *   Nonzero: export; 0: load.
 */
void init_reputation(DB_CONNECT* db_p, int cfg_file);

/**
 * Reputation of a flow: the first match among source address, destination
 * address, source host, destination host.
 *
 * @param opt
 *   Cleared, then its reputation part filled (category, source, score,
 *   reputation_flag); the country codes are cleared too (fill them with
 *   get_opt_data() afterwards).
 * @param ip_flag
 *   0: the addresses are 4 bytes; 1: 16 bytes.
 * @param src_ip
 *   Source address, network order; may be null.
 * @param dst_ip
 *   Destination address; may be null.
 * @param src_host
 *   Source host name; may be null.
 * @param dst_host
 *   Destination host name; may be null.
 * @return
 *   The reputation_flag (REPUTATION_SRC_IP ... REPUTATION_DST_HOST), 0 when
 *   nothing matched.
 */
int get_reputation(OPTION_DATA_T* opt, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip,
                   char* src_host, char* dst_host);

/**
 * Walk callback (aait_match_f) of the reputation trees: keeps the entry
 * with the highest score (priority holds the score).
 *
 * Initialise the accumulator before the walk: all zero (permit 0, priority
 * 0); after the walk permit 1 means found, with idx the category, id the
 * source and priority the score.
 *
 * @param userData
 *   The node's slot, from aait_walk().
 * @param arg
 *   The PROFILE_DATA_T accumulator.
 * @return
 *   1 always.
 */
int range_match_reputation(void** userData, void* arg);

/**
 * hash_func of the host-name table: Jenkins hash of the name (len bytes),
 * reduced below total_entry.
 *
 * @param data
 *   A REP_FQDN_T.
 * @param total_entry
 *   The table's capacity.
 * @return
 *   The bucket index.
 */
uint32_t hash_fqdn(const void* data, const uint32_t total_entry);
/**
 * equal_func of the host-name table.
 *
 * @param data1
 *   The stored REP_FQDN_T.
 * @param data2
 *   The given REP_FQDN_T.
 * @return
 *   1 when the names (and lengths) are equal, else 0.
 */
BOOLEAN cmp_fqdn(const void* data1, const void* data2);

#ifdef __cplusplus
}
#endif

#endif
