// get_int_list into an array of exactly its room, and the plain form into
// one of its built-in room.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    int room = in.byte() % 17;
    std::vector<char> text = in.rest_text();
    auto list = std::make_unique<uint32_t[]>(room ? room : 1);
    std::vector<char> again = text;
    int n = get_int_list_n(text.data(), room ? list.get() : nullptr, room);
    vkfuzz::require(n >= 0 && n <= room);
    // The plain form keeps to the largest list it fills.
    auto full = std::make_unique<uint32_t[]>(INT_LIST_MAX_ENTRIES);
    int m = get_int_list(again.data(), full.get());
    vkfuzz::require(m >= 0 && m <= INT_LIST_MAX_ENTRIES);
    return 0;
}
