// get_vlan appending after the entries held, within the room left.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vkfuzz::Input in{data, size};
    const int cap = 16;
    int held = in.byte() % (cap + 1);
    std::vector<char> text = in.rest_text();
    auto vlan = std::make_unique<PORT_T[]>(cap);
    int n = get_vlan(text.data(), 1, vlan.get() + held, cap - held);
    vkfuzz::require(n >= 0 && held + n <= cap);
    for (int i = held; i < held + n; i++)
        vkfuzz::require(vlan[i].dir == 1 && vlan[i].priority <= 1);
    return 0;
}
