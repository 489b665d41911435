/**
 * @file base64.h
 * Base64 (standard alphabet of RFC 4648, with padding, no line breaks),
 * buffer to buffer. The caller owns both buffers and sizes the output.
 *
 * Thread safety: pure functions over the caller's buffers; any thread.
 */
#ifndef VELKOR_BASE64_H
#define VELKOR_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Encode bytes as Base64 text.
 *
 * @param in_str
 *   The bytes to encode.
 * @param out_str
 *   Receives 4 * ceil(length / 3) characters; no terminator is written.
 * @param length
 *   Number of input bytes.
 * @return
 *   The number of characters written (0 for length 0).
 */
int base64(const char* in_str, char* out_str, int length);
/**
 * Decode Base64 text.
 *
 * The last byte of the range is the end mark and is never decoded: pass
 * strlen(in_str) + 1. Characters outside the alphabet, padding included, are
 * skipped; a trailing group of one valid character gives nothing. Errors are
 * not reported.
 *
 * @param in_str
 *   The text.
 * @param out_str
 *   Receives at most 3 bytes per 4 valid characters; no terminator.
 * @param length
 *   Bytes of in_str to look at, the end mark included.
 * @return
 *   The number of bytes written.
 */
int unbase64(const char* in_str, char* out_str, int length);
/**
 * Encode one group of up to 3 bytes as 4 characters ("=" for the missing).
 *
 * @param in
 *   3 bytes (the ones past len are read as given; pass zeros).
 * @param out
 *   Receives 4 characters.
 * @param len
 *   Real bytes in the group, 1 to 3.
 */
void encodeblock(const unsigned char* in, unsigned char* out, int len);
/**
 * Decode 4 six-bit values into 3 bytes.
 *
 * @param in
 *   4 values, each below 64.
 * @param out
 *   Receives 3 bytes.
 */
void decodeblock(const unsigned char* in, unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif
