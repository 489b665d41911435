// The bounded copy of a text into a fixed-size field: never a byte past the
// field, always terminated. Callers differ only in what a field keeps after
// the copy and in whether a text that does not fit is cut or refused.
#pragma once

#include <stddef.h>

#include <cstring>
#include <string_view>

namespace vk {

enum class CopyMode {
    cut,         // at most room - 1 bytes; the bytes after the terminator keep their values
    clear_cut,   // the whole field is cleared first, then the text is cut as above
    clear_whole, // the field is cleared; the text goes in only when it fits whole
};

// Copies s into dst, a field of room bytes. True when s fitted whole. With a
// null dst or a room of 0 nothing is written (false).
inline bool copy_bounded(char* dst, size_t room, std::string_view s,
                         CopyMode mode = CopyMode::cut) {
    if (dst == nullptr || room == 0) return false;
    if (mode != CopyMode::cut) std::memset(dst, 0, room);
    const bool fits = s.size() < room;
    if (!fits && mode == CopyMode::clear_whole) return false;
    const size_t n = fits ? s.size() : room - 1;
    if (n) std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
    return fits;
}

} // namespace vk
