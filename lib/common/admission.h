/**
 * @file admission.h
 * Admission of senders by the device registry: a configured sender is
 * accepted or refused by its status; a sender that is not configured is
 * recorded once per load as unknown, in memory and in the database.
 *
 * Thread safety: check_device() and solr_check_device() modify the registry
 * (status, unknown tables) without locking; calls and reloads of one
 * registry are serialised by the caller.
 */
#ifndef VELKOR_ADMISSION_H
#define VELKOR_ADMISSION_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "common_types.h"
#include "devices.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKT_DATA_SIZE 8004 /**< room of a packet's content */
/** Longest packet content kept as an unknown device's Base64 sample. */
#define UNKNOWN_SAMPLE_MAX 6141
/** This machine's identity file: its number, a blank, its name. */
#define MACHINE_ID_FILE "/home/syslog/config/machine_id.dat"

/** One received packet; its first 22 bytes have the key layout of a DEVICE_T. */
typedef struct pkt_s {
    uint8_t src_addr[16]; /**< IPv4 in the mapped form */
    uint32_t group_id;    /**< the group the packet is attributed to */
    uint8_t distributed;  /**< 1 never recorded as unknown; 0 placed into a group by address */
    uint8_t ip_flag;      /**< 0 IPv4, 1 IPv6 */
    uint16_t src_port;    /**< sender port */
    time_t recv_time;     /**< time of reception */
    int pkt_len;          /**< bytes of pkt_data in use */
    char pkt_data[PKT_DATA_SIZE]; /**< the packet's content */
    DEVICE_T* dev_p;              /**< entry the packet was matched to, set by the collector */
} PKT_T;

#if UINTPTR_MAX == 0xffffffffffffffffULL
VK_STATIC_ASSERT(offsetof(PKT_T, group_id) == offsetof(DEVICE_T, group_id) &&
                     offsetof(PKT_T, distributed) == offsetof(DEVICE_T, distributed) &&
                     offsetof(PKT_T, ip_flag) == offsetof(DEVICE_T, ip_flag) &&
                     offsetof(PKT_T, recv_time) == 24 && offsetof(PKT_T, pkt_len) == 32 &&
                     offsetof(PKT_T, pkt_data) == 36 && offsetof(PKT_T, dev_p) == 8040,
                 "PKT_T layout");
#endif

/**
 * Admit or refuse the sender of a packet.
 *
 * An unknown sender is recorded once per load (in the registry and in the
 * database); a device's row carries a Base64 sample of at most the first
 * UNKNOWN_SAMPLE_MAX bytes of its content.
 *
 * @param type
 *   1 device (data is a whole PKT_T), 2 router (data is the key).
 * @param data
 *   The sender's key, or the packet.
 * @param dev_cfg
 *   The registry.
 * @param facility
 *   The packet's facility; 255 is any.
 * @return
 *   The configured entry when the sender is accepted (in the registry's
 *   stack), else null.
 */
DEVICE_T* check_device(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility);
/**
 * check_device() without a sample: only the key part of data is read.
 *
 * @param type
 *   1 device, 2 router.
 * @param data
 *   The sender's key.
 * @param dev_cfg
 *   The registry.
 * @param facility
 *   The packet's facility; 255 is any.
 * @return
 *   The configured entry when the sender is accepted, else null.
 */
DEVICE_T* solr_check_device(int type, DEVICE_T* data, DEVICE_CONFIG_T* dev_cfg, uint8_t facility);
/**
 * Empty the database's table of unknown senders, over a connection of its
 * own.
 *
 * @return
 *   1 when the statement was issued, 0 when no connection could be made.
 */
int clear_unknown_device(void);
/**
 * This machine's number, from MACHINE_ID_FILE.
 *
 * @return
 *   The number, 0 when the file is missing or holds no number.
 */
int get_machine_id(void);

#ifdef __cplusplus
}
#endif

#endif
