// Helpers shared by the fuzz targets: turn the input into exact-size heap
// copies, so any read or write past what a function was given is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vkfuzz {

// Consumes bytes from the front of the input.
struct Input {
    const uint8_t* p;
    size_t n;

    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint16_t u16() {
        uint16_t hi = byte();
        return static_cast<uint16_t>((hi << 8) | byte());
    }
    // The rest as a terminated text of exactly its length + 1 bytes.
    std::vector<char> rest_text() {
        std::vector<char> t(p, p + n);
        t.push_back('\0');
        p += n;
        n = 0;
        return t;
    }
};

// Stops the run as a finding when an invariant does not hold.
inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace vkfuzz
