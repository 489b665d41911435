#include "checksum.h"

#include <string.h>

namespace {

// Sum of 16-bit words in machine order, wide enough for any int length.
inline unsigned long long word_sum(const unsigned char* p, size_t len) {
    unsigned long long sum = 0;
    // 8 bytes at a time: the one's-complement sum is the same for any grouping
    // of whole 16-bit words, folded at the end.
    while (len >= 8) {
        unsigned long long v;
        memcpy(&v, p, 8);
        sum += (v & 0xFFFFFFFFULL) + (v >> 32);
        p += 8;
        len -= 8;
    }
    unsigned long long s16 = 0;
    while (len >= 2) {
        unsigned short w;
        memcpy(&w, p, 2);
        s16 += w;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        // The odd byte as if padded with a zero byte, in machine order.
        unsigned char pad[2] = {p[0], 0};
        unsigned short w;
        memcpy(&w, pad, 2);
        s16 += w;
    }
    // Fold the 32-bit lanes into 16-bit words.
    while (sum >> 32) sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum + s16;
}

inline uint16_t fold(unsigned long long sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

} // namespace

extern "C" {

uint16_t checksum(const void* addr, int len) {
    if (len <= 0) return 0xFFFF;
    return fold(word_sum((const unsigned char*)addr, (size_t)len));
}

uint16_t udp6_checksum(struct ip6_hdr iphdr, struct udphdr udphdr, const void* payload,
                       int payloadlen) {
    // 38 bytes of pseudo-header plus the 8-byte header and the pad must fit 65535.
    if (payloadlen < 0 || payloadlen > 65488) return 0;
    static thread_local unsigned char buf[65535];
    unsigned char* p = buf;
    memcpy(p, &iphdr.ip6_src, 16);
    p += 16;
    memcpy(p, &iphdr.ip6_dst, 16);
    p += 16;
    memcpy(p, &udphdr.uh_ulen, 2);
    p += 2;
    memset(p, 0, 3);
    p += 3;
    *p++ = iphdr.ip6_nxt;
    memcpy(p, &udphdr.uh_sport, 2);
    p += 2;
    memcpy(p, &udphdr.uh_dport, 2);
    p += 2;
    memcpy(p, &udphdr.uh_ulen, 2);
    p += 2;
    memset(p, 0, 2);
    p += 2;
    if (payloadlen > 0) memcpy(p, payload, (size_t)payloadlen);
    p += payloadlen;
    if (payloadlen & 1) *p++ = 0;
    return checksum(buf, (int)(p - buf));
}

} // extern "C"
