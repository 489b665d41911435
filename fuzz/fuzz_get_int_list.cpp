// get_int_list into an array of exactly its room.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vkfuzz::Input in{data, size};
    int room = in.byte() % 17;
    std::vector<char> text = in.rest_text();
    auto list = std::make_unique<uint32_t[]>(room ? room : 1);
    int n = get_int_list(text.data(), room ? list.get() : nullptr, room);
    vkfuzz::require(n >= 0 && n <= room);
    return 0;
}
