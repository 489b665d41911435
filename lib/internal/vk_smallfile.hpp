// Small-file reading for the appliance-information readers: open, read at
// most max bytes, close, trim trailing newlines. Nothing is cached.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace vk {

// 0 and the content (trailing '\n'/'\r' removed) in out, or -1 when the file
// can't be opened or read (out empty).
int read_small_file(const char* path, size_t max, std::string& out);

// Copies text into a caller buffer of size bytes: cleared first, cut to
// size - 1, always terminated. Nothing happens when size is 0.
void copy_to_buffer(std::string_view text, char* buf, size_t size);

// Opens path for appending (created 0666 before the umask when missing): the
// descriptor (close-on-exec), or -1. A link is not followed, and anything but
// a regular file (a FIFO, a device) is refused without waiting on it: a log
// line goes into the log and nowhere else.
int open_append_regular(const char* path);

}  // namespace vk
