// The larger debug log, archived into a gzip tar once it grows past 10^8 bytes.
#include "debug_log.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "vk_localtime.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_smallfile.hpp"

namespace {
constexpr unsigned long long kArchiveAbove = 100000000ULL;
}

extern "C" int debug_log(char* filename, char* msg) {
    if (filename == nullptr) return 0;
    struct stat st;
    if (::lstat(filename, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) > kArchiveAbove) {
        std::string path(filename);
        std::string archive = path + ".1";
        std::string tmp = archive + ".tmp";
        vk::RunOptions opt;
        opt.out = vk::Stream::null();
        opt.err = vk::Stream::null();
        // Separate arguments, no shell; the archive is built aside so that a failed
        // run leaves the earlier one whole. --force-local: a ':' in the name is no host.
        int rc = vk::run_program({"tar", "-czf", tmp, "--force-local", "--", path}, opt);
        if (rc == 0 && std::rename(tmp.c_str(), archive.c_str()) == 0)
            ::unlink(filename);
        else
            ::unlink(tmp.c_str());
    }
    const vk::LogStamp stamp = vk::log_stamp_now();
    // Only a regular file of that name, never what a link names, and the
    // caller hears of a link.
    int rc;
    vk::UniqueFile f(vk::open_log_append(filename, &rc));
    if (!f) return rc;
    std::fputc('[', f.get());
    std::fputs(stamp.text, f.get());
    std::fputs("] ", f.get());
    if (msg != nullptr) std::fputs(msg, f.get());
    std::fputc('\n', f.get());
    return 0;
}
