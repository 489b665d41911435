#include "vk_trust.hpp"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>

#include "vk_proc.hpp"

namespace vk {

bool is_trusted_executable(const std::string& path, std::string& why) {
    why.clear();
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0) {
        why = strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "a symbolic link";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (st.st_uid != 0) {
        why = "not owned by root";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by group or others";
        return false;
    }
    // The image manifest's test: the file-type tool names a build id (-b: the
    // path itself is not echoed, so it cannot supply the word).
    RunOptions opt;
    opt.err = Stream::null();
    std::string out;
    if (capture_program({"file", "-b", "--", path}, out, 1 << 16, opt) < 0) {
        why = "the file-type tool could not be run";
        return false;
    }
    std::string_view text(out);
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (text.substr(0, nl).find("BuildID") != std::string_view::npos) return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    why = "not an executable with a build id";
    return false;
}

}  // namespace vk
