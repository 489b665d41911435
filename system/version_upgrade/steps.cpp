// The upgrade tool's steps: outcome check, step log, scratch directory and the
// clean-up of the working directories.
#include "steps.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system_log.h"
#include "vk_dir.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"

const char* const kScratchDir = "/var/log/tmp";
const char* const kDebugLog = "/var/log/debug/velkor6.log";
const char* const kDecryptor = "/usr/sbin/qx_dec.sbin";

namespace {

constexpr const char* kDownloadDir = "/var/lib/download";
// The shell expands the asterisks, so both directories stay in place and only what they hold is
// removed. The semicolon runs the second rm whatever the first returned.
constexpr const char* kCleanCmd = "rm -rf /var/lib/download/*; rm -rf /var/log/tmp/* \n";

// Temporaries of replacements that were cut off (a killed cipher tool leaves
// ".image.tar.gz.vktmp.XXXXXX"): dot names the clean-up text does not match.
void remove_temporaries(const char* dir) {
    vk::Dir at;
    if (at.open(dir) != 0) return;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and at keeps
    // its own for the stat and removal below.
    vk::UniqueDir d(::fdopendir(::fcntl(at.fd(), F_DUPFD_CLOEXEC, 3)));
    if (!d) return;
    // Names are gathered first, so that nothing is removed while readdir is still walking the
    // directory.
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d.get()))
        if (vk::is_temp_name(e->d_name)) stale.emplace_back(e->d_name);
    for (const auto& n : stale) {
        std::string p = std::string(dir) + "/" + n;
        struct stat st;
        if (at.stat_at(n, st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            vk::RunOptions quiet;
            quiet.out = vk::Stream::null();
            vk::run_program({"rm", "-rf", "--", p}, quiet);
        } else {
            at.remove_if_same(n, st);
        }
    }
}

} // namespace

std::string join(const char* dir, const char* name) {
    std::string p(dir);
    // join("/a", "b") and join("/a/", "b") both give "/a/b"; an empty dir gives "/b".
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}

// Inode numbers are unique only within one file system, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int image_return_check(int ret, int code) {
    if (ret == 0) return 0;
    std::fprintf(stderr, "%s; upgrade image fails, error code=%d\n", "image_return_check", code);
    return code;
}

void log_step(const char* line) {
    velkor_log2file(const_cast<char*>(kDebugLog), const_cast<char*>(line));
}

// The name is used up to the open; owner and mode are then read and mended through that one
// descriptor, so a later change of the name cannot redirect them.
bool prepare_scratch_dir() {
    struct stat st;
    // Something else under the name (a link, a file): not ours to use.
    if (::lstat(kScratchDir, &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(kScratchDir) != 0)
        return false;
    bool made = ::mkdir(kScratchDir, 0755) == 0;
    if (!made && errno != EEXIST) return false;
    vk::UniqueFd d(::open(kScratchDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d || ::fstat(d.get(), &st) != 0) return false;
    if (st.st_uid != 0 && ::fchown(d.get(), 0, 0) != 0) return false;
    // An existing directory loses bits and gains none: 01777 becomes 0755, while 0700 stays as it
    // is. A new one is set to 0755 even when the umask made mkdir produce less.
    mode_t mode =
        made ? 0755 : (st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX));
    if ((st.st_mode & 07777) != mode && ::fchmod(d.get(), mode) != 0) return false;
    return true;
}

void _clean_file(void) {
    vk::run_shell(kCleanCmd);
    remove_temporaries(kDownloadDir);
    remove_temporaries(kScratchDir);
}
