// get_vlan appending after the entries held, within the room left.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    const int cap = 16;
    int held = in.byte() % (cap + 1);
    std::vector<char> text = in.rest_text();
    auto vlan = std::make_unique<PORT_T[]>(cap);
    std::vector<char> again = text;
    int n = get_vlan_n(text.data(), 1, vlan.get() + held, cap - held);
    vkfuzz::require(n >= 0 && held + n <= cap);
    for (int i = held; i < held + n; i++)
        vkfuzz::require(vlan[i].dir == 1 && vlan[i].priority <= 1);
    // The plain form keeps to the list's own room.
    auto full = std::make_unique<PORT_T[]>(VLAN_MAX_ENTRIES);
    int m = get_vlan(again.data(), 2, full.get());
    vkfuzz::require(m >= 0 && m <= VLAN_MAX_ENTRIES);
    return 0;
}
