/*
 * Decides whether a program file may be started, and hands back the descriptor through which it
 * was examined. The path is split into directory and base name; ownership and write bits are
 * checked on the opened directory, then on the file opened relative to it. The content is judged
 * last, by running the file-type tool on the descriptor and parsing its text. A failed step
 * returns at once and leaves its reason in why.
 */
#include "trust.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vk_proc.hpp"
#include "vk_raii.hpp"

namespace {

// Nobody but root can have changed what st describes.
bool root_only(const struct stat& st, const char* what, std::string& why) {
    if (st.st_uid != 0) {
        why = std::string(what) + "not owned by root";
        return false;
    }
    // The sticky bit makes no difference: a directory of mode 01777 is refused like one of mode
    // 0777.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = std::string(what) + "writable by group or others";
        return false;
    }
    return true;
}

} // namespace

bool describes_elf_with_build_id(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // "ELF 64-bit LSB pie executable, x86-64, ..., BuildID[sha1]=..., ..."
        std::string_view kind = line.substr(0, line.find(','));
        // The word must stand before the first comma, so "ELF 64-bit LSB shared object, x86-64,
        // ..." is refused even when a BuildID follows.
        if (line.substr(0, 4) == "ELF " && kind.find("executable") != std::string_view::npos &&
            line.find(", BuildID[") != std::string_view::npos)
            return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return false;
}

bool is_elf_with_build_id(int fd, std::string& why) {
    // The tool reads the content on its standard input (-b: no name is
    // echoed, so a name cannot supply the words).
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        why = strerror(errno);
        return false;
    }
    vk::RunOptions opt;
    // The child shares this descriptor's file offset, so its reading moves the caller's position
    // too; hence the rewind after the run as well as before it.
    opt.in = vk::Stream::to_fd(fd);
    opt.err = vk::Stream::null();
    std::string out;
    int rc = vk::capture_program({"file", "-b", "-"}, out, 1 << 16, opt);
    ::lseek(fd, 0, SEEK_SET);
    if (rc != 0) {
        why = "the file-type tool could not be run";
        return false;
    }
    if (!describes_elf_with_build_id(out)) {
        why = "not an executable with a build id";
        return false;
    }
    return true;
}

int open_trusted_executable(const std::string& path, std::string& why) {
    why.clear();
    size_t slash = path.rfind('/');
    // "tool" gives ".", "/tool" gives "/", and "/usr/sbin/tool" gives "/usr/sbin".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    vk::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!d || ::fstat(d.get(), &st) < 0) {
        why = dir + ": " + strerror(errno);
        return -1;
    }
    // Whoever may write the directory may put another file under the name.
    if (!root_only(st, "its directory is ", why)) return -1;
    // Opening relative to d keeps to the directory just checked, even if its path is renamed
    // meanwhile. O_NONBLOCK keeps a FIFO under the name from blocking the open before the file
    // type is checked.
    vk::UniqueFd f(
        ::openat(d.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) {
        why = errno == ELOOP ? "a symbolic link" : strerror(errno);
        return -1;
    }
    if (::fstat(f.get(), &st) < 0) {
        why = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return -1;
    }
    if (!root_only(st, "", why)) return -1;
    // Comes last, so the external tool reads nothing but a regular file that has passed the owner
    // and mode checks.
    if (!is_elf_with_build_id(f.get(), why)) return -1;
    return f.release();
}
