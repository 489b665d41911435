/*
 * IP and host-name reputation.
 *
 * Export (cfg_file nonzero): the valid entries go to
 * "/home/syslog/config/reputation_IP.cfg" and
 * "/home/syslog/config/reputation_FQDN.cfg" ("block,category,score,source").
 * Load (cfg_file 0): both files are read into the copy of reputation_cfg that
 * is not current, which then becomes current by one store of rep_cp. Lookups
 * take no lock; a load waits for lookups still on the copy it rebuilds.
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

#define REPUTATION_IP_CFG_FILE "/home/syslog/config/reputation_IP.cfg"
#define REPUTATION_IP_CFG_TMP_FILE "/home/syslog/config/reputation_IP.cfg.tmp"
#define REPUTATION_FQDN_CFG_FILE "/home/syslog/config/reputation_FQDN.cfg"
#define REPUTATION_FQDN_CFG_TMP_FILE "/home/syslog/config/reputation_FQDN.cfg.tmp"

#define REPUTATION_MSTACK_SIZE 0x10000000
#define REPUTATION_MAX_CATEGORY 256
#define REPUTATION_MAX_SOURCE 32
#define REPUTATION_NAME_LEN 64
#define REPUTATION_FQDN_SLOTS 0x80000

/* Where a reputation was found (OPTION_DATA_T reputation_flag). */
#define REPUTATION_SRC_IP 1
#define REPUTATION_DST_IP 2
#define REPUTATION_SRC_HOST 3
#define REPUTATION_DST_HOST 4

typedef struct {
    int category_num; /* at most 256 */
    int source_num;   /* at most 32, the empty source (index 0) included */
    char reputation_category[REPUTATION_MAX_CATEGORY][REPUTATION_NAME_LEN];
    char reputation_source[REPUTATION_MAX_SOURCE][REPUTATION_NAME_LEN];
    mstack_t *mstack; /* trees and host-name table of this copy */
    aait_t *ipv4_tree; /* entries: priority = score, idx = category, id = source */
    aait_t *ipv6_tree;
    ADT_HASH_TBL category_hash; /* KEYWORD_HASH_T: name -> index */
    ADT_HASH_TBL source_hash;
    HASHTABLE fqdn_hash; /* REP_FQDN_T records */
} REPUTATION_CONFIG_T;

typedef struct {
    char fqdn[64]; /* at most 63 characters */
    uint16_t len;
    uint16_t category_idx;
    uint16_t source_idx;
    uint16_t score;
} REP_FQDN_T;

VK_STATIC_ASSERT(sizeof(REP_FQDN_T) == 72, "REP_FQDN_T layout");

/* The two copies and the index of the current one. */
extern REPUTATION_CONFIG_T reputation_cfg[2];
extern int rep_cp;

void init_reputation(DB_CONNECT *db_p, int cfg_file);

/* Clears *opt, then fills its reputation part from the first match among
 * source address, destination address, source host, destination host.
 * Any of the four may be null. Returns the reputation_flag (0 none). */
int get_reputation(OPTION_DATA_T *opt, int ip_flag, uint8_t *src_ip, uint8_t *dst_ip, char *src_host,
                   char *dst_host);

/* Walk callback: keeps the entry with the highest score. Returns 1. */
int range_match_reputation(void **userData, void *arg);

uint32_t hash_fqdn(const void *data, const uint32_t total_entry);
BOOLEAN cmp_fqdn(const void *data1, const void *data2);

#ifdef __cplusplus
}
#endif

#endif
