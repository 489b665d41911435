// Small-file reading for the appliance-information readers: open, read at
// most max bytes, close, trim trailing newlines. Nothing is cached.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace vk {

// Opens a file of a fixed path for reading, or -1. Only a regular file is
// taken: the open does not block (a FIFO would wait for a writer for ever)
// and the type is checked on the open descriptor, so a FIFO, a device or a
// link to one reads as a missing file (errno ENOENT or the open's error).
int open_regular(const char* path);

// The same as a stdio stream (close-on-exec), or null.
FILE* fopen_regular(const char* path);

// Opens the source file of a conversion or signature for reading: the
// descriptor (close-on-exec), or -1 with errno set. A directory is refused
// (EISDIR); any other kind is read as it comes, as by a plain reader.
int open_source_file(const char* path);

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

// Opens the log file path for appending, as a stream, by open_append_regular's
// rules. Null when it cannot be had, and *rc is then the log call's result:
// -1 for a link (reported once here), 0 for anything else, passed over.
FILE* open_log_append(const char* path, int* rc);

} // namespace vk
