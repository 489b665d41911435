// Timestamped file logs with size rotation.
#include "system_log.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "vk_localtime.hpp"
#include "vk_raii.hpp"
#include "vk_smallfile.hpp"

namespace {

constexpr unsigned long long kRotateAbove = 20971520ULL; // 20 MiB

int log_line(const char* filename, const char* msg, bool newline) {
    if (filename == nullptr) return 0;
    const vk::LogStamp stamp = vk::log_stamp_now();

    // The log's own status, not that of whatever a link names.
    struct stat st;
    if (::lstat(filename, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) > kRotateAbove) {
        std::string old = std::string(filename) + ".old";
        if (std::rename(filename, old.c_str()) != 0) return -1;
    }
    // Never written through a link, and the caller hears of it; a FIFO, a
    // device or a file that cannot be opened is passed over.
    int rc;
    vk::UniqueFile f(vk::open_log_append(filename, &rc));
    if (!f) return rc;
    // The message is data, never a format.
    std::fputs(stamp.text, f.get());
    std::fputs(": ", f.get());
    if (msg != nullptr) std::fputs(msg, f.get());
    if (newline) std::fputc('\n', f.get());
    return 0;
}

} // namespace

extern "C" int velkor_log2file(char* filename, char* msg) {
    return log_line(filename, msg, false);
}

extern "C" int velkor_log2file_newline(char* filename, char* msg) {
    return log_line(filename, msg, true);
}
