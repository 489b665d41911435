// get_port appending into a request's port list at any fill level.
#include <memory>

#include "common_util.h"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vkfuzz::Input in{data, size};
    int held = in.byte() % (PORT_MAX_ENTRIES + 1);
    int permit = in.byte() % 3;
    std::vector<char> text = in.rest_text();
    std::vector<char> before = text;
    auto ports = std::make_unique<PORT_T[]>(PORT_MAX_ENTRIES);
    int n = get_port(text.data(), 4, held, ports.get() + held, permit);
    vkfuzz::require(n >= held && n <= PORT_MAX_ENTRIES);
    for (int i = held; i < n; i++) {
        vkfuzz::require(ports[i].permit == (permit ? permit : ports[i].permit));
        vkfuzz::require(ports[i].permit == 1 || ports[i].permit == 2);
        vkfuzz::require(ports[i].priority <= 1 && ports[i].dir == 4);
    }
    vkfuzz::require(text == before); // field style gives the text back
    return 0;
}
