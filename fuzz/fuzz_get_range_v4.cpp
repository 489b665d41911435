// get_range_v4 over arbitrary text, near and at its room.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    // Start either empty or just below the room, so the limit is reached.
    int held = in.byte() & 1 ? RANGE_V4_MAX_ENTRIES - (in.byte() % 4) : 0;
    std::vector<char> text = in.rest_text();
    auto ranges = std::make_unique<RANGE_V4_T[]>(RANGE_V4_MAX_ENTRIES);
    int n = held;
    get_range_v4(text.data(), ranges.get() + held, &n, 4, 1);
    vkfuzz::require(n >= held && n <= RANGE_V4_MAX_ENTRIES);
    for (int i = held; i < n; i++) vkfuzz::require(ranges[i].permit == 1 || ranges[i].permit == 2);
    return 0;
}
