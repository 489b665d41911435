/**
 * @file checksum.h
 * Internet checksums (RFC 1071) and the UDP-over-IPv6 checksum.
 *
 * Thread safety: pure functions; any thread.
 */
#ifndef VELKOR_CHECKSUM_H
#define VELKOR_CHECKSUM_H

#include <stdint.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Internet checksum of a buffer: the one's complement of the folded 16-bit
 * word sum, in the data's byte order (an odd last byte is padded with zero).
 *
 * @param addr
 *   The data; no alignment needed.
 * @param len
 *   Bytes of data; 0 or less sums nothing (the result is then 0xFFFF).
 * @return
 *   The checksum, ready to be stored in a header as is.
 */
uint16_t checksum(const void* addr, int len);
/**
 * UDP checksum over IPv6: pseudo-header (source, destination, UDP length,
 * next header 17), the UDP header with a zero checksum field, and the
 * payload.
 *
 * @param iphdr
 *   The IPv6 header; its addresses are used.
 * @param udphdr
 *   The UDP header; its ports and length are used, its checksum ignored.
 * @param payload
 *   The payload bytes.
 * @param payloadlen
 *   Bytes of payload.
 * @return
 *   The checksum, or 0 for a negative length or a payload longer than 65488
 *   bytes (which does not
 *   fit a UDP datagram over IPv6 without jumbograms); nothing is read then.
 */
uint16_t udp6_checksum(struct ip6_hdr iphdr, struct udphdr udphdr, const void* payload,
                       int payloadlen);

#ifdef __cplusplus
}
#endif

#endif
