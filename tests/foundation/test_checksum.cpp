/*
 * Checks the 16-bit ones' complement sum and its UDP over IPv6 form against fixed values, a slow
 * word-by-word reference and a pseudo-header built by hand. The reference and the code under test
 * both read words in machine order, so their results compare directly and are stored with a plain
 * memcpy. Several tests rest on one property: data that already contains its own checksum sums to
 * zero. Datagrams for the UDP tests come from one builder, which leaves the checksum field zero.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "checksum.h"

namespace {

// RFC 1071 arithmetic the slow way: 16-bit words in machine order, end-around carry.
uint16_t reference(const std::vector<uint8_t>& d) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < d.size(); i += 2) {
        uint16_t w;
        memcpy(&w, &d[i], 2);
        sum += w;
        // Folding after each addition keeps sum within 16 bits: the largest case, 0xFFFF + 0xFFFF
        // = 0x1FFFE, folds to 0xFFFF, so one fold per step is enough here.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < d.size()) {
        // An odd last byte takes the lower address of its word and zero the higher one. Copying
        // the pair with memcpy keeps that layout on either byte order.
        uint8_t pad[2] = {d[i], 0};
        uint16_t w;
        memcpy(&w, pad, 2);
        sum += w;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

TEST(Checksum, SmallKnownValues) {
    uint8_t a[2] = {0x00, 0x01};
    uint8_t b[2] = {0xFF, 0xFF};
    uint16_t wa;
    memcpy(&wa, a, 2);
    EXPECT_EQ(checksum(a, 2), static_cast<uint16_t>(~wa));
    EXPECT_EQ(checksum(b, 2), 0);
    EXPECT_EQ(checksum(nullptr, 0), 0xFFFF);
    // The RFC 1071 example: words 0001 f203 f4f5 f6f7 sum to ddf2 (network order).
    static const uint8_t ex[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}; // read-only data
    EXPECT_EQ(ntohs(checksum(ex, 8)), static_cast<uint16_t>(~0xddf2));
}

// Sums that, folded once, carry into bit 16 again: ffff + ffff + 0001 is 0x1ffff,
// one fold gives 0x10000, the second 0x0001. Short inputs go through the word
// loop, longer ones through the 8-byte lanes first.
TEST(Checksum, FoldedSumThatCarriesAgain) {
    const std::vector<uint16_t> cases[] = {
        {0xFFFF, 0xFFFF, 0x0001},
        {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0001},
        {0x0001, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    };
    for (const auto& words : cases) {
        std::vector<uint8_t> d(words.size() * 2);
        memcpy(d.data(), words.data(), d.size());
        // Each list sums to 1 once the carries are added back, and the complement of 1 is 0xFFFE.
        EXPECT_EQ(checksum(d.data(), static_cast<int>(d.size())), 0xFFFE)
            << words.size() << " words";
        EXPECT_EQ(reference(d), 0xFFFE);
    }
}

TEST(Checksum, MatchesWordByWordReferenceAndOddPadding) {
    std::mt19937 rng(1071);
    for (int len : {1, 2, 3, 7, 8, 9, 15, 16, 17, 40, 63, 64, 65, 1499, 1500, 65535, 70001}) {
        std::vector<uint8_t> d(len);
        for (auto& x : d) x = static_cast<uint8_t>(rng());
        EXPECT_EQ(checksum(d.data(), len), reference(d)) << len;
        if (len % 2) {
            std::vector<uint8_t> padded = d;
            padded.push_back(0);
            EXPECT_EQ(checksum(d.data(), len), checksum(padded.data(), len + 1)) << len;
        }
    }
    // Many 0xFFFF words: carries fold all the way round.
    std::vector<uint8_t> ff(131072, 0xFF);
    EXPECT_EQ(checksum(ff.data(), static_cast<int>(ff.size())), reference(ff));
}

TEST(Checksum, StoredChecksumSumsToZero) {
    std::mt19937 rng(7);
    std::vector<uint8_t> hdr(20);
    for (auto& x : hdr) x = static_cast<uint8_t>(rng());
    // The checksum field must be zero while the sum is taken. Storing the complement there then
    // brings the total to 0xFFFF, whose complement is the 0 expected below.
    hdr[10] = hdr[11] = 0;
    uint16_t c = checksum(hdr.data(), 20);
    // No htons here: the result is already in the word order in which the bytes were summed.
    memcpy(&hdr[10], &c, 2);
    EXPECT_EQ(checksum(hdr.data(), 20), 0);
}

struct Datagram {
    ip6_hdr ip{};
    udphdr udp{};
    std::vector<uint8_t> payload;
};

Datagram make_datagram(size_t n) {
    Datagram d;
    inet_pton(AF_INET6, "2001:db8::1", &d.ip.ip6_src);
    inet_pton(AF_INET6, "2001:db8:ffff::2", &d.ip.ip6_dst);
    d.ip.ip6_nxt = 17;
    d.udp.uh_sport = htons(5353);
    d.udp.uh_dport = htons(514);
    d.udp.uh_ulen = htons(static_cast<uint16_t>(8 + n));
    for (size_t i = 0; i < n; ++i) d.payload.push_back(static_cast<uint8_t>(i * 37 + 11));
    return d;
}

TEST(Udp6Checksum, StandardPseudoHeaderSumsToZero) {
    for (size_t n : {0u, 1u, 13u, 512u, 1452u}) {
        Datagram d = make_datagram(n);
        d.udp.uh_sum = htons(0x1234); // a stale value is ignored
        uint16_t c = udp6_checksum(d.ip, d.udp, d.payload.data(), static_cast<int>(n));
        d.udp.uh_sum = 0;
        EXPECT_EQ(c, udp6_checksum(d.ip, d.udp, d.payload.data(), static_cast<int>(n)));
        // Verify against the standard 40-byte pseudo-header of RFC 2460.
        std::vector<uint8_t> buf(40);
        // The buffer starts zeroed, so only the addresses, the 32-bit length at offset 32 and the
        // protocol number in the last byte are filled in. Bytes 36 to 38 must stay zero.
        memcpy(&buf[0], &d.ip.ip6_src, 16);
        memcpy(&buf[16], &d.ip.ip6_dst, 16);
        uint32_t len32 = htonl(static_cast<uint32_t>(8 + n));
        memcpy(&buf[32], &len32, 4);
        buf[39] = 17;
        d.udp.uh_sum = c;
        const uint8_t* u = reinterpret_cast<const uint8_t*>(&d.udp);
        buf.insert(buf.end(), u, u + 8);
        buf.insert(buf.end(), d.payload.begin(), d.payload.end());
        EXPECT_EQ(checksum(buf.data(), static_cast<int>(buf.size())), 0) << n;
    }
}

TEST(Udp6Checksum, PayloadTooLargeForTheBufferIsRefused) {
    std::vector<uint8_t> big(65489, 1);
    Datagram d = make_datagram(0);
    // 65488 is the largest payload accepted: with 40 bytes of pseudo-header and 8 of UDP header it
    // makes 65536. One byte more returns 0.
    EXPECT_EQ(udp6_checksum(d.ip, d.udp, big.data(), 65489), 0);
    EXPECT_NE(udp6_checksum(d.ip, d.udp, big.data(), 65488), 0);
}

} // namespace
