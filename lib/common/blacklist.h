/*
 * Blacklist and white list of the device groups.
 *
 * The blacklist is exported to "/home/syslog/config/ip_blacklist.cfg" (one
 * line "group address-text" per row) and loaded from it into range trees;
 * the white addresses load straight from the database. Both records are
 * rebuilt in place; their owner keeps lookups off a record while it loads.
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

#define IP_BLACKLIST_CFG_FILE "/home/syslog/config/ip_blacklist.cfg"
#define IP_BLACKLIST_CFG_TMP_FILE "/home/syslog/config/ip_blacklist.cfg.tmp"

#define BLACK_MSTACK_SIZE 0x4000000
#define WHITE_MSTACK_SIZE 0x1000000
/* White-list rules (and white-address rows whose group is recorded). */
#define WHITE_LIST_MAX 1024

/* Criteria bits of a white-list rule. */
#define WHITE_CRIT_SRC_IP 1
#define WHITE_CRIT_DST_IP 2
#define WHITE_CRIT_SRC_PORT 4
#define WHITE_CRIT_DST_PORT 8
#define WHITE_CRIT_PROTOCOL 16

typedef struct {
    mstack_t *mstack; /* both trees; made on the first load, emptied on each */
    aait_t *ipv4_tree;
    aait_t *ipv6_tree;
} BLACK_CONFIG_T;

typedef struct {
    uint32_t num_white_list; /* rules, 0..1024 */
    uint32_t pad;
    uint8_t criteria[WHITE_LIST_MAX];  /* per rule: WHITE_CRIT_* bits */
    uint32_t group_id[WHITE_LIST_MAX]; /* per rule (and white row): group, 0 = every group */
    mstack_t *mstack;
    aait_t *white_ipv4;
    aait_t *white_ipv6;
    PORT_T src_port[WHITE_LIST_MAX]; /* port..port_max; protocol = the rule's protocol */
    PORT_T dst_port[WHITE_LIST_MAX];
} WHITE_CONFIG_T;

/* Handle of the outside pattern-set facility; nothing here creates or reads it. */
extern SREGX_T regex_blacklist;

void init_blacklist(DB_CONNECT *db_p, BLACK_CONFIG_T *p, int cfg_file);

/* Bit 1: src_ip blacklisted for group_id; bit 2: dst_ip. */
int match_blacklist(BLACK_CONFIG_T *p, int group_id, int ip_flag, uint8_t *src_ip, uint8_t *dst_ip);

void init_white_ip(DB_CONNECT *db_p, WHITE_CONFIG_T *p);

/* 1 when ip is white for group_id, else 0. */
int check_white_ip(WHITE_CONFIG_T *p, int group_id, int ip_flag, uint8_t *ip);

/* 1 when some white-list rule matches the flow, else 0. Keeps about 40 KB
 * of lookup results on the caller's stack. */
int check_white_list(WHITE_CONFIG_T *p, int group_id, int ip_flag, uint8_t *src_ip, uint8_t *dst_ip,
                     u16 src_port, u16 dst_port, u8 protocol);

#ifdef __cplusplus
}
#endif

#endif
