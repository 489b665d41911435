// get_range over arbitrary text, starting from any held count.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

// The first two bytes give the held count and a dir of 0 to 7, the rest the text; added entries
// must carry that dir.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    int held = in.byte() % (RANGE_MAX_ENTRIES + 1);
    int dir = in.byte() & 7;
    std::vector<char> text = in.rest_text();
    auto ranges = std::make_unique<RANGE_T[]>(RANGE_MAX_ENTRIES);
    int n = held;
    // The pointer is already advanced by held, while n counts from the start of the array.
    get_range(text.data(), ranges.get() + held, &n, dir, 1);
    vkfuzz::require(n >= held && n <= RANGE_MAX_ENTRIES);
    for (int i = held; i < n; i++) {
        const RANGE_T& r = ranges[i];
        vkfuzz::require(r.permit == 1 || r.permit == 2);
        vkfuzz::require(r.ip_flag <= 1 && r.dir == dir && r.pad == 0);
        if (r.ip_flag == 0)
            for (int k = 4; k < 16; k++) vkfuzz::require(r.first[k] == 0 && r.last[k] == 0);
    }
    return 0;
}
