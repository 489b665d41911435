// copy_event into a destination of exactly max_len bytes.
#include <cstring>
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

// Takes max_len (0 to 2047) from the first two bytes and the source from the rest, then requires a
// terminated copy equal to the source up to that terminator.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    int max_len = in.u16() % 2048;
    std::vector<char> src = in.rest_text();
    auto dst = std::make_unique<char[]>(max_len ? max_len : 1);
    // A non-zero fill, so a missing terminator cannot pass unnoticed.
    std::memset(dst.get(), 'x', max_len ? max_len : 1);
    copy_event(dst.get(), src.data(), max_len);
    if (max_len > 0) {
        size_t len = strnlen(dst.get(), max_len);
        vkfuzz::require(len < static_cast<size_t>(max_len));
        vkfuzz::require(std::memcmp(dst.get(), src.data(), len) == 0);
    }
    return 0;
}
