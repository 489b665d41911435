/**
 * @file country.h
 * Country and AS-number lookup over process-wide longest-prefix trees.
 *
 * init_country and init_as_number build new trees from the database, swap
 * the handles of their pair, let lookups on the old trees finish (a 2-second
 * grace period, then every lookup begun before the swap) and delete the old
 * trees; the first load, which replaces nothing, does not wait. Lookups take
 * no lock and never see a half-built tree.
 *
 * Ownership: the four trees are the library's (process-wide handles below);
 * callers only read through the lookups.
 *
 * Thread safety: lookups run on any number of threads without locks; each
 * reads a handle once per record. Loaders run on one thread at a time (two
 * loaders of the same pair must not overlap).
 */
#ifndef VELKOR_COUNTRY_H
#define VELKOR_COUNTRY_H

#include <stddef.h>
#include <stdint.h>

#include "common_types.h"
#include "patricia_tree_ipv4.h"
#include "patricia_tree_ipv6.h"
#include "db_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Country rows fetched per query. */
#define COUNTRY_PAGE_ROWS 100000
/** Seconds the old trees are kept after a swap. */
#define COUNTRY_GRACE_SECONDS 2

/** Per-record results: countries here, reputation in reputation.h. */
typedef struct {
    char src_loc[4];              /**< two characters and a terminator; two blanks when unknown */
    char dst_loc[4];              /**< destination country, same form */
    char reputation_category[64]; /**< category name of the reputation match */
    char reputation_source[64];   /**< source name of the reputation match */
    uint8_t reputation_flag;      /**< 1 src ip, 2 dst ip, 3 src host, 4 dst host, 0 none */
    uint8_t score;                /**< reputation score */
    uint8_t pad[6];               /**< no meaning */
} OPTION_DATA_T;

/** One address in network byte order. */
typedef union {
    uint32_t v4;    /**< an IPv4 address */
    uint8_t v6[16]; /**< an IPv6 address */
} nf_ip_t;

/** The body of one flow record. */
typedef struct {
    nf_ip_t srcaddr;        /**< source address */
    nf_ip_t dstaddr;        /**< destination address */
    uint32_t input;         /**< input interface index */
    uint32_t output;        /**< output interface index */
    uint64_t pkts;          /**< packet count */
    uint64_t bytes;         /**< byte count */
    uint32_t mpls_label;    /**< MPLS label */
    uint32_t last;          /**< not used here */
    uint16_t srcport;       /**< source port */
    uint16_t dstport;       /**< destination port */
    uint8_t ip_flag;        /**< 0 IPv4, 1 IPv6 */
    uint8_t tcp_flags;      /**< TCP flags */
    uint8_t prot;           /**< IP protocol */
    uint8_t tos;            /**< type of service */
    uint32_t sampling_rate; /**< sampling rate */
    uint32_t hit_count;     /**< hit count */
    uint16_t src_vlan;      /**< source VLAN */
    uint16_t dst_vlan;      /**< destination VLAN */
    uint16_t dpi;           /**< application id */
    uint8_t dpi_category;   /**< application category */
    uint8_t black_flag;     /**< not used here */
    uint32_t src_as;        /**< filled by get_as_number */
    uint32_t dst_as;        /**< filled by get_as_number */
    uint32_t dev_id;        /**< device id */
} FLOW_BODY_T;

VK_STATIC_ASSERT(sizeof(OPTION_DATA_T) == 144, "OPTION_DATA_T layout");
VK_STATIC_ASSERT(offsetof(OPTION_DATA_T, reputation_category) == 8 &&
                     offsetof(OPTION_DATA_T, reputation_source) == 72 &&
                     offsetof(OPTION_DATA_T, reputation_flag) == 136 &&
                     offsetof(OPTION_DATA_T, score) == 137,
                 "OPTION_DATA_T layout");
VK_STATIC_ASSERT(sizeof(nf_ip_t) == 16, "nf_ip_t layout");
VK_STATIC_ASSERT(offsetof(FLOW_BODY_T, input) == 32 && offsetof(FLOW_BODY_T, pkts) == 40 &&
                     offsetof(FLOW_BODY_T, mpls_label) == 56 &&
                     offsetof(FLOW_BODY_T, srcport) == 64 && offsetof(FLOW_BODY_T, ip_flag) == 68 &&
                     offsetof(FLOW_BODY_T, sampling_rate) == 72 &&
                     offsetof(FLOW_BODY_T, src_vlan) == 80 && offsetof(FLOW_BODY_T, dpi) == 84 &&
                     offsetof(FLOW_BODY_T, src_as) == 88 && offsetof(FLOW_BODY_T, dev_id) == 96,
                 "FLOW_BODY_T layout");

/** Process-wide trees, null until the first load. Values are 4 bytes: a
 * country code padded with zero bytes, or an AS id. */
extern PATRICIA_TREE_IPV4 country_ipv4;
extern PATRICIA_TREE_IPV6 country_ipv6; /**< IPv6 prefixes to country code */
extern PATRICIA_TREE_IPV4 as_ipv4;      /**< IPv4 prefixes to AS id */
extern PATRICIA_TREE_IPV6 as_ipv6;      /**< IPv6 prefixes to AS id */

/**
 * Load the country table from the database into new trees and publish them
 * (old trees are deleted after the grace period, which the call waits; the
 * first load has none and returns at once).
 *
 * A failed query ends the load with what was read so far.
 *
 * @param db_p
 *   An open connection, used by this thread only.
 */
void init_country(DB_CONNECT* db_p);

/**
 * Load the AS-number table into new trees and publish them, when the AS
 * lookup is switched on in the database.
 *
 * @param db_p
 *   An open connection, used by this thread only.
 * @return
 *   1 loaded; 0 when the AS lookup is switched off or its switch cannot be
 *   read (the current trees stay).
 */
int init_as_number(DB_CONNECT* db_p);

/**
 * Country codes of a flow's two addresses.
 *
 * Allocates nothing; takes no lock.
 *
 * @param opt
 *   src_loc and dst_loc receive two characters and a terminator ("  " when
 *   unknown); the reputation fields are not touched. Null does nothing.
 * @param ip_flag
 *   0: the addresses are 4 bytes; 1: 16 bytes.
 * @param src_ip
 *   Source address, network order.
 * @param dst_ip
 *   Destination address.
 */
void get_opt_data(OPTION_DATA_T* opt, int ip_flag, uint8_t* src_ip, uint8_t* dst_ip);

/**
 * AS numbers of a flow's two addresses: src_as and dst_as are set where the
 * address is found; the others keep their value.
 *
 * @param body
 *   The flow record (ip_flag, srcaddr, dstaddr read); null does nothing.
 */
void get_as_number(FLOW_BODY_T* body);

/**
 * data_func of the four trees: copies the 4-byte value.
 *
 * @param data
 *   The tree's value buffer.
 * @param arg
 *   The 4 bytes: a country code padded with zero bytes, or an AS id.
 * @return
 *   0.
 */
int patricia_add_country(void* data, void* arg);

#ifdef __cplusplus
}
#endif

#endif
