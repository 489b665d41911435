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
    // path itself is not echoed, so it cannot supply the word). The word alone
    // is not enough: descriptions of other kinds echo names held in the file
    // (a gzip file's original name, say), so the line must describe an ELF
    // executable.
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
        std::string_view line = text.substr(0, nl);
        // "ELF 64-bit LSB pie executable, x86-64, ..., BuildID[sha1]=..., ..."
        std::string_view kind = line.substr(0, line.find(','));
        if (line.substr(0, 4) == "ELF " && kind.find("executable") != std::string_view::npos &&
            line.find(", BuildID[") != std::string_view::npos)
            return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    why = "not an executable with a build id";
    return false;
}

}  // namespace vk
