/* Base64 (standard alphabet, with padding, no line breaks) buffer to buffer. */
#ifndef VELKOR_BASE64_H
#define VELKOR_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 4 * ceil(length / 3) characters, no terminator; returns that count. */
int base64(const char *in_str, char *out_str, int length);
/*
 * Decodes the first length - 1 bytes of in_str (the last byte of the range is
 * the end mark: pass strlen + 1). Characters outside the alphabet, padding
 * included, are skipped. Returns the number of bytes written, no terminator.
 */
int unbase64(const char *in_str, char *out_str, int length);
void encodeblock(const unsigned char *in, unsigned char *out, int len);
void decodeblock(const unsigned char *in, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
