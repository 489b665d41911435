/* Internet checksums (RFC 1071) and the UDP-over-IPv6 checksum. */
#ifndef VELKOR_CHECKSUM_H
#define VELKOR_CHECKSUM_H

#include <stdint.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One's complement of the folded 16-bit word sum, in the data's byte order. */
uint16_t checksum(const void *addr, int len);
/*
 * UDP checksum over IPv6: pseudo-header, UDP header with a zero checksum
 * field, payload. Returns 0 for a payload longer than 65488 bytes, which does
 * not fit a UDP datagram over IPv6 without jumbograms.
 */
uint16_t udp6_checksum(struct ip6_hdr iphdr, struct udphdr udphdr, const void *payload, int payloadlen);

#ifdef __cplusplus
}
#endif

#endif
