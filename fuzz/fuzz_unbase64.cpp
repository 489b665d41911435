// unbase64 over arbitrary bytes into the smallest output its contract allows
// (3 bytes per 4 valid characters), and the round trip of base64.
#include <cstring>
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    auto in = std::make_unique<char[]>(size ? size : 1);
    std::memcpy(in.get(), data, size);
    const size_t room = size / 4 * 3 + 3;
    auto out = std::make_unique<char[]>(room);
    int n = unbase64(in.get(), out.get(), static_cast<int>(size));
    vkfuzz::require(n >= 0 && static_cast<size_t>(n) <= room);

    // Encoding then decoding gives the bytes back.
    const size_t enc_len = (size + 2) / 3 * 4;
    auto enc = std::make_unique<char[]>(enc_len + 1);
    int m = base64(in.get(), enc.get(), static_cast<int>(size));
    vkfuzz::require(static_cast<size_t>(m) == enc_len);
    enc[m] = '\0';
    auto back = std::make_unique<char[]>(size + 3);
    int k = unbase64(enc.get(), back.get(), m + 1);
    vkfuzz::require(static_cast<size_t>(k) == size && std::memcmp(back.get(), data, size) == 0);
    return 0;
}
