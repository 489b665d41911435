// get_agg_event into a destination of exactly max_len bytes.
#include <cstring>
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

// Draws max_len and the source from the input and requires the returned length to index the
// terminator, with the source's own bytes before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    int max_len = in.u16() % 2048;
    std::vector<char> src = in.rest_text();
    auto dst = std::make_unique<char[]>(max_len ? max_len : 1);
    int n = get_agg_event(dst.get(), src.data(), max_len);
    // With max_len 0 only the return value can be checked.
    if (max_len > 0) {
        vkfuzz::require(n >= 0 && n < max_len);
        vkfuzz::require(dst[n] == '\0' && std::memcmp(dst.get(), src.data(), n) == 0);
    } else {
        vkfuzz::require(n == 0);
    }
    return 0;
}
