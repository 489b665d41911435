#include "vk_replace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "vk_raii.hpp"

namespace vk {
namespace {

constexpr std::string_view kTempTag = ".vktmp.";

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_template(const std::string& target) {
    std::string dir = dir_of(target);
    std::string base = base_of(target);
    // Keep the name within NAME_MAX whatever the target's length.
    if (base.size() > 200) base.resize(200);
    // "/etc/app.conf" becomes "/etc/.app.conf.vktmp.XXXXXX". For a target in the root the
    // directory is dropped, so that "/x" gives "/.x.vktmp.XXXXXX" and not a path with two slashes.
    std::string t = (dir == "/" ? "" : dir) + "/." + base + std::string(kTempTag) + "XXXXXX";
    return t;
}

constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives the nameless file fd the name path: through /proc (no privilege
// needed), else by the descriptor itself.
int link_nameless(int fd, const std::string& path) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return -1;
    return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
}

} // namespace

bool is_temp_name(std::string_view name) {
    // "." + a name of at least one character + ".vktmp." + six letters or digits.
    constexpr size_t kSuffix = kTempTag.size() + 6;
    if (name.size() < 2 + kSuffix || name[0] != '.') return false;
    if (name.substr(name.size() - kSuffix, kTempTag.size()) != kTempTag) return false;
    for (char c : name.substr(name.size() - 6))
        if (!is_alnum(c)) return false;
    return true;
}

int fsync_parent_dir(const std::string& path) {
    UniqueFd d(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return -1;
    return ::fsync(d.get()) == 0 ? 0 : -1;
}

int AtomicFile::open(const std::string& target, mode_t mode) {
    abort();
    target_ = target;
    mode_ = mode;
    keep_mode_ = false;
    // The temporary stays 0600 while it is written: a part of a decrypted
    // file is nobody else's to read. It gets its mode at commit. Without a
    // name, a run killed meanwhile leaves nothing beside the target.
    int fd = ::open(dir_of(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fd_ = fd;
        nameless_ = true;
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    std::string t = temp_template(target);
    fd = ::mkostemp(t.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    tmp_ = t;
    fd_ = fd;
    nameless_ = false;
    return 0;
}

int AtomicFile::open_fixed(const std::string& target, const std::string& tmp_path) {
    abort();
    // Writers of one fixed temporary take turns: each holds a lock on it from
    // before it empties the file until after it renamed it into place, so no
    // writer empties or writes a file another is writing or has published.
    // The lock is taken on what the name held at the open; when the writer
    // waited for has renamed or removed it meanwhile, the name is opened anew.
    for (;;) {
        int fd = ::open(tmp_path.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd < 0) return -1;
        UniqueFd owned(fd);
        struct stat st;
        if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return -1;
        }
        int r;
        do { r = ::flock(fd, LOCK_EX); } while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        struct stat now;
        if (::lstat(tmp_path.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino)
            continue;
        if (::ftruncate(fd, 0) < 0) return -1;
        target_ = target;
        tmp_ = tmp_path;
        fd_ = owned.release();
        keep_mode_ = true;
        nameless_ = false;
        return 0;
    }
}

int AtomicFile::write(const void* data, size_t len) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd_, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return leaves errno unset, and trying again could loop for ever, so it counts
            // as an I/O error.
            if (n == 0) errno = EIO;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int AtomicFile::commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    int e = 0;
    if (!keep_mode_ && ::fchmod(fd_, mode_) < 0) e = errno;
    if (!e && ::fsync(fd_) < 0) e = errno;
    if (!e && nameless_) {
        // A name of its own first: a link cannot replace an existing file.
        std::string base = temp_template(target_);
        base.resize(base.size() - 6);
        std::random_device rd;
        e = EEXIST;
        for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
            std::string t = base;
            for (int i = 0; i < 6; ++i) t += kAlnum[rd() % (sizeof kAlnum - 1)];
            if (link_nameless(fd_, t) == 0) {
                tmp_ = t;
                e = 0;
            } else {
                e = errno;
            }
        }
        nameless_ = false;
    }
    // Renamed, or removed, before it is closed: a fixed temporary's lock
    // lasts until it no longer has the temporary's name.
    if (!e && ::rename(tmp_.c_str(), target_.c_str()) < 0) e = errno;
    if (e) ::unlink(tmp_.c_str());
    if (::close(fd_) < 0 && !e) e = errno;
    fd_ = -1;
    if (e) {
        tmp_.clear();
        errno = e;
        return -1;
    }
    tmp_.clear();
    if (fsync_parent_dir(target_) < 0) return -1;
    return 0;
}

void AtomicFile::abort() {
    // Removed before it is closed, as at commit (a nameless temporary goes
    // with its last descriptor).
    if (!tmp_.empty()) {
        ::unlink(tmp_.c_str());
        tmp_.clear();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    nameless_ = false;
}

int replace_file(const std::string& target, std::string_view content, mode_t mode) {
    AtomicFile f;
    if (f.open(target, mode) < 0) return -1;
    if (f.write(content.data(), content.size()) < 0) return -1;
    return f.commit();
}

int replace_symlink(const std::string& target, const std::string& linkpath) {
    std::string base = temp_template(linkpath);
    base.resize(base.size() - 6);
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = base;
        for (int i = 0; i < 6; ++i) tmp += kAlnum[rd() % (sizeof kAlnum - 1)];
        if (::symlink(target.c_str(), tmp.c_str()) < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::rename(tmp.c_str(), linkpath.c_str()) < 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        return fsync_parent_dir(linkpath);
    }
    errno = EEXIST;
    return -1;
}

} // namespace vk
