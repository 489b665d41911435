// get_port_range (port-segment syntax) into its 4096-entry working array.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

// Parses the whole input as text, then checks the count and the permit and dir of each entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    std::vector<char> text = in.rest_text();
    auto ranges = std::make_unique<RANGE_V4_T[]>(RANGE_V4_MAX_ENTRIES);
    int n = -1;
    get_port_range(text.data(), ranges.get(), &n);
    // A count of -1 is accepted only for empty text; the loop below then does nothing.
    vkfuzz::require(n == -1 ? text[0] == '\0' : n >= 0 && n <= RANGE_V4_MAX_ENTRIES);
    for (int i = 0; i < n; i++) vkfuzz::require(ranges[i].permit == 1 && ranges[i].dir == 4);
    return 0;
}
