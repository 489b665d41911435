#include "base64.h"

#include <string.h>

namespace {

constexpr char cb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Decoding table for '+' (43) .. 'z' (122): value + 62, or '$' for a non-alphabet character.
constexpr char cd64[] =
    "|$$$}rstuvwxyz{$$$$$$$>?@ABCDEFGHIJKLMNOPQRSTUVW$$$$$$XYZ[\\]^_`abcdefghijklmnopq";

static_assert(sizeof cd64 == 122 - 43 + 2, "decode table covers '+' to 'z'");

// Full 256-entry map derived from the two tables: 0..63, or 0xFF for invalid.
struct DecodeMap {
    unsigned char v[256];
    constexpr DecodeMap() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 0xFF;
        for (int c = 43; c <= 122; ++c) {
            char e = cd64[c - 43];
            if (e != '$') v[c] = static_cast<unsigned char>(e - 62);
        }
    }
};
constexpr DecodeMap kDecode;

// Two output characters per 12 input bits: halves the table lookups of encoding.
struct EncodePairs {
    unsigned short v[4096];
    constexpr EncodePairs() : v() {
        for (int i = 0; i < 4096; ++i) {
            // Memory order: first character at the lower address on either byte order.
            unsigned char c0 = static_cast<unsigned char>(cb64[i >> 6]);
            unsigned char c1 = static_cast<unsigned char>(cb64[i & 0x3F]);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            v[i] = static_cast<unsigned short>(c0 << 8 | c1);
#else
            v[i] = static_cast<unsigned short>(c1 << 8 | c0);
#endif
        }
    }
};
constexpr EncodePairs kPairs;

// Decoding by four pre-shifted tables; bit 24 marks a character outside the alphabet.
constexpr unsigned int kBad = 0x01000000u;
struct DecodeShifted {
    unsigned int t[4][256];
    constexpr DecodeShifted() : t() {
        for (int c = 0; c < 256; ++c) {
            unsigned int v = kDecode.v[c];
            for (int k = 0; k < 4; ++k) t[k][c] = v == 0xFF ? kBad : v << (18 - 6 * k);
        }
    }
};
constexpr DecodeShifted kShift;

constexpr unsigned int decoded(char c) {
    return kDecode.v[static_cast<unsigned char>(c)];
}
static_assert(decoded('A') == 0 && decoded('a') == 26 && decoded('0') == 52 && decoded('+') == 62 &&
                  decoded('/') == 63 && decoded('=') == 0xFF,
              "decode table matches the alphabet");

} // namespace

extern "C" {

void encodeblock(const unsigned char* in, unsigned char* out, int len) {
    out[0] = (unsigned char)cb64[in[0] >> 2];
    out[1] = (unsigned char)cb64[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = (unsigned char)(len > 1 ? cb64[((in[1] & 0x0F) << 2) | (in[2] >> 6)] : '=');
    out[3] = (unsigned char)(len > 2 ? cb64[in[2] & 0x3F] : '=');
}

void decodeblock(const unsigned char* in, unsigned char* out) {
    out[0] = (unsigned char)(in[0] << 2 | in[1] >> 4);
    out[1] = (unsigned char)(in[1] << 4 | in[2] >> 2);
    out[2] = (unsigned char)(((in[2] << 6) & 0xC0) | in[3]);
}

int base64(const char* in_str, char* out_str, int length) {
    if (length <= 0) return 0;
    const unsigned char* in = (const unsigned char*)in_str;
    unsigned char* out = (unsigned char*)out_str;
    int full = length / 3;
    // Whole groups without the per-byte bounds tests of the tail.
    for (int g = 0; g < full; ++g) {
        unsigned int v = (unsigned int)in[0] << 16 | (unsigned int)in[1] << 8 | in[2];
        unsigned short hi = kPairs.v[v >> 12], lo = kPairs.v[v & 0xFFF];
        memcpy(out, &hi, 2);
        memcpy(out + 2, &lo, 2);
        in += 3;
        out += 4;
    }
    int rest = length - full * 3;
    if (rest > 0) {
        unsigned char blk[3] = {0, 0, 0};
        for (int i = 0; i < rest; ++i) blk[i] = in[i];
        encodeblock(blk, out, rest);
        out += 4;
    }
    return (int)(out - (unsigned char*)out_str);
}

int unbase64(const char* in_str, char* out_str, int length) {
    const unsigned char* in = (const unsigned char*)in_str;
    unsigned char* out = (unsigned char*)out_str;
    int p = 0;
    int n = 0;
    if (length <= 0) return 0;
    // The last byte of the range is the end mark; a valid character there does not count.
    const int last = length - 1;

    // Fast path: runs of four valid characters wholly before the end mark.
    // While another full group follows, a 4-byte store is safe: the next
    // group overwrites its fourth byte.
    while (p + 8 <= last) {
        unsigned int v = kShift.t[0][in[p]] | kShift.t[1][in[p + 1]] | kShift.t[2][in[p + 2]] |
                         kShift.t[3][in[p + 3]];
        unsigned int w = kShift.t[0][in[p + 4]] | kShift.t[1][in[p + 5]] | kShift.t[2][in[p + 6]] |
                         kShift.t[3][in[p + 7]];
        if ((v | w) & kBad) break;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        unsigned int be = v << 8;
#else
        unsigned int be = __builtin_bswap32(v << 8);
#endif
        memcpy(out + n, &be, 4);
        out[n + 3] = (unsigned char)(w >> 16);
        out[n + 4] = (unsigned char)(w >> 8);
        out[n + 5] = (unsigned char)w;
        n += 6;
        p += 8;
    }
    while (p + 4 <= last) {
        unsigned int v = kShift.t[0][in[p]] | kShift.t[1][in[p + 1]] | kShift.t[2][in[p + 2]] |
                         kShift.t[3][in[p + 3]];
        if (v & kBad) break;
        out[n] = (unsigned char)(v >> 16);
        out[n + 1] = (unsigned char)(v >> 8);
        out[n + 2] = (unsigned char)v;
        n += 3;
        p += 4;
    }

    while (p < length) {
        unsigned char grp[4] = {0, 0, 0, 0};
        int len = 0;
        for (int i = 0; i < 4 && p < length; ++i) {
            unsigned char v = 0xFF;
            while (p < length && v == 0xFF) v = kDecode.v[in[p++]];
            if (v != 0xFF && p < length) {
                ++len;
                grp[i] = v;
            } else {
                grp[i] = 0;
                break;
            }
        }
        if (len > 0) {
            unsigned char blk[3];
            decodeblock(grp, blk);
            for (int i = 0; i < len - 1; ++i) out[n++] = blk[i];
        }
        if (len < 4) break;
    }
    return n;
}

} // extern "C"
