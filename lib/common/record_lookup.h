/**
 * @file record_lookup.h
 * The lookups of whole flow records, a batch at a time: country and AS of
 * both addresses, the segment of both, the reputation, the blacklist verdict
 * and the admission of the sender.
 *
 * lookup_records() gives each record exactly the answers of the per-record
 * calls (get_opt_data, get_as_number, get_seg_id, get_reputation,
 * match_blacklist, check_device), which stay as they are. It takes the
 * records through the lookups in stages across the batch: each stage asks
 * memory for the lines of all records before any record needs one, so the
 * waits of many records overlap instead of following each other. Nothing is
 * allocated per call.
 *
 * Ownership: the records and the tables named in RECORD_SOURCES_T are the
 * caller's; an admitted record's device points into the registry.
 *
 * Thread safety: as the per-record calls. The country, AS and reputation
 * tables may be reloaded at any time (their lookups run in read sections, a
 * few records at a time); a domain, blacklist or device registry must not be
 * reloaded while a call reads it, and admission changes the registry, so
 * calls that admit senders of one registry are serialised by the caller.
 */
#ifndef VELKOR_RECORD_LOOKUP_H
#define VELKOR_RECORD_LOOKUP_H

#include <stddef.h>
#include <stdint.h>

#include "common_types.h"
#include "admission.h"
#include "blacklist.h"
#include "country.h"
#include "devices.h"
#include "reputation.h"
#include "segments.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Stage bit (RECORD_SOURCES_T::stages): country of both addresses. */
#define RECORD_COUNTRY 1
/** Stage bit: AS number of both addresses. */
#define RECORD_AS 2
/** Stage bit: segment of both addresses. */
#define RECORD_SEGMENT 4
/** Stage bit: reputation of the record. */
#define RECORD_REPUTATION 8
/** Stage bit: blacklist verdict. */
#define RECORD_BLACKLIST 16
/** Stage bit: admission of the sender. */
#define RECORD_DEVICE 32
/** Every stage. */
#define RECORD_ALL 63

/** One flow record: the caller fills the first part, lookup_records() the
 * answers of the lookups asked for (the others keep their value). */
typedef struct {
    nf_ip_t srcaddr;   /**< network order; IPv4 in the first 4 bytes */
    nf_ip_t dstaddr;   /**< network order */
    uint8_t ip_flag;   /**< 0 IPv4, 1 IPv6 */
    uint8_t pad0[3];   /**< not read */
    uint32_t group_id; /**< the sender's group: segments and blacklist */
    DEVICE_T* sender; /**< the sender's key as received (check_device's data); null: not admitted */

    /** Reputation as get_reputation (no host names) fills it, then the
     * countries as get_opt_data does. */
    OPTION_DATA_T opt;
    uint32_t src_as;   /**< as get_as_number: set where the address is found, else kept */
    uint32_t dst_as;   /**< the same for the destination */
    int32_t src_seg;   /**< get_seg_id of each address, with seg_flag */
    int32_t dst_seg;   /**< the same for the destination */
    int32_t blacklist; /**< match_blacklist: 1 source, 2 destination, 3 both, 0 neither */
    int32_t pad1;      /**< not written */
    DEVICE_T* device;  /**< check_device: the accepted entry, or null */
} FLOW_RECORD_T;

/** The tables a call reads and the lookups it makes. */
typedef struct {
    unsigned stages;          /**< RECORD_* bits; RECORD_ALL for every lookup */
    DOMAIN_CONFIG_T* domain;  /**< segments; null answers 0 (as get_seg_id) */
    BLACK_CONFIG_T* black;    /**< blacklist; null answers 0 */
    DEVICE_CONFIG_T* devices; /**< registry; null admits nobody */
    int seg_flag;             /**< get_seg_id's flag: 1 global segments count */
    int device_type;          /**< check_device's type: 1 device, 2 router */
    uint8_t facility;         /**< check_device's facility; 255 is any */
    uint8_t pad[7];           /**< not read */
} RECORD_SOURCES_T;

#if UINTPTR_MAX == 0xffffffffffffffffULL
VK_STATIC_ASSERT(offsetof(FLOW_RECORD_T, ip_flag) == 32 &&
                     offsetof(FLOW_RECORD_T, group_id) == 36 &&
                     offsetof(FLOW_RECORD_T, sender) == 40 && offsetof(FLOW_RECORD_T, opt) == 48 &&
                     offsetof(FLOW_RECORD_T, src_as) == 192 &&
                     offsetof(FLOW_RECORD_T, src_seg) == 200 &&
                     offsetof(FLOW_RECORD_T, blacklist) == 208 &&
                     offsetof(FLOW_RECORD_T, device) == 216 && sizeof(FLOW_RECORD_T) == 224,
                 "FLOW_RECORD_T layout");
VK_STATIC_ASSERT(offsetof(RECORD_SOURCES_T, domain) == 8 &&
                     offsetof(RECORD_SOURCES_T, devices) == 24 &&
                     offsetof(RECORD_SOURCES_T, seg_flag) == 32 &&
                     offsetof(RECORD_SOURCES_T, facility) == 40 && sizeof(RECORD_SOURCES_T) == 48,
                 "RECORD_SOURCES_T layout");
#endif

/**
 * Look up n flow records.
 *
 * For each record, per lookup asked for in src->stages:
 * RECORD_REPUTATION: opt as get_reputation(&opt, ip_flag, src, dst, null,
 * null) leaves it; RECORD_COUNTRY: opt.src_loc and opt.dst_loc as
 * get_opt_data() then sets them; RECORD_AS: src_as and dst_as as
 * get_as_number() on a body holding them; RECORD_SEGMENT: src_seg and
 * dst_seg as get_seg_id(domain, ip_flag, address, group_id, seg_flag);
 * RECORD_BLACKLIST: blacklist as match_blacklist(black, group_id, ...);
 * RECORD_DEVICE: device as check_device(device_type, sender, devices,
 * facility), null without a sender. Admission comes last, in record order.
 *
 * @param src
 *   The tables and lookups; null does nothing.
 * @param recs
 *   The records; null does nothing.
 * @param n
 *   Records in recs.
 */
void lookup_records(const RECORD_SOURCES_T* src, FLOW_RECORD_T* recs, size_t n);

#ifdef __cplusplus
}
#endif

#endif
