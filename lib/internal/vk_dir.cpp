/*
 * Acts on directory entries by name relative to a descriptor that stays open, so the directory's
 * own path is resolved only when it is opened. Opening an entry tries openat2 first and falls back
 * to a walk over the components; child directories take the same route. Removal and rename look
 * the entry up again and go on only if its device and inode match the status the caller passes in.
 * A new file can be made without a name and linked in afterwards.
 */
#include "vk_dir.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vk {

namespace {

// One path component: no separator, not "." or "..", not empty.
bool one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A relative path of components, none of them "..".
bool relative_below(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    size_t b = 0;
    for (;;) {
        // Components are compared whole: "a/../b" is refused, while "a..b" passes. Empty and "."
        // components pass too.
        size_t e = name.find('/', b);
        if (name.substr(b, e == std::string_view::npos ? e : e - b) == "..") return false;
        if (e == std::string_view::npos) return true;
        b = e + 1;
    }
}

int openat2_beneath(int dir, const std::string& name, int flags, mode_t mode) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    // openat2 fails with EINVAL on a mode without a creating flag, where openat would ignore it.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
#else
    (void)dir, (void)name, (void)flags, (void)mode;
    // The same errno as from a kernel without the call, so open_file needs one test for both.
    errno = ENOSYS;
    return -1;
#endif
}

// Without openat2: one component at a time, none of them a link.
int open_walk(int dir, std::string_view name, int flags, mode_t mode) {
    // A duplicate, because the walk closes each directory as it moves down and the caller's
    // descriptor must stay open.
    UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 3));
    if (!at) return -1;
    size_t b = 0;
    for (;;) {
        size_t e = name.find('/', b);
        std::string part(name.substr(b, e == std::string_view::npos ? e : e - b));
        if (e == std::string_view::npos) {
            // A name such as "a/" or "." leaves no last component to open.
            if (part.empty() || part == ".") {
                errno = EINVAL;
                return -1;
            }
            return ::openat(at.get(), part.c_str(), flags | O_NOFOLLOW, mode);
        }
        if (!part.empty() && part != ".") {
            // The next openat runs before reset closes the directory it starts from. For "a/b/c"
            // this opens a, then b; c is left to the return above.
            at.reset(
                ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!at) return -1;
        }
        b = e + 1;
    }
}

} // namespace

int Dir::open(const std::string& path, bool follow) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd_) return -1;
    // A handle without its status is dropped, so an open Dir has st_ filled for is().
    if (::fstat(fd_.get(), &st_) != 0) {
        fd_.reset();
        return -1;
    }
    return 0;
}

int Dir::open_below(const Dir& parent, std::string_view name) {
    // The child is opened before the old descriptor is replaced, so parent may be this same
    // object.
    fd_.reset(parent.open_file(name, O_RDONLY | O_DIRECTORY));
    if (!fd_) return -1;
    if (::fstat(fd_.get(), &st_) != 0) {
        fd_.reset();
        return -1;
    }
    return 0;
}

int Dir::open_file(std::string_view name, int flags, mode_t mode) const {
    if (!fd_ || !relative_below(name)) {
        errno = fd_ ? EINVAL : EBADF;
        return -1;
    }
    flags |= O_CLOEXEC;
    // One flag for the whole process; relaxed order is enough because it guards no other data, and
    // a racing thread merely tries openat2 once more.
    static std::atomic<bool> no_openat2{false};
    if (!no_openat2.load(std::memory_order_relaxed)) {
        int fd = openat2_beneath(fd_.get(), std::string(name), flags, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        no_openat2.store(
            true, std::memory_order_relaxed); // an old kernel, or a filter that refuses the call
    }
    return open_walk(fd_.get(), name, flags, mode);
}

int Dir::stat_at(std::string_view name, struct stat& st) const {
    if (!fd_ || !one_component(name)) {
        errno = fd_ ? EINVAL : EBADF;
        return -1;
    }
    return ::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int Dir::remove_if_same(std::string_view name, const struct stat& expected) const {
    struct stat now;
    // stat_at also checks the handle and the name, and its errno is passed on.
    if (stat_at(name, now) != 0) return -1;
    if (!same_inode(now, expected)) {
        errno = ESTALE;
        return -1;
    }
    // A directory of the same identity cannot be the file checked here.
    if (S_ISDIR(now.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return ::unlinkat(fd_.get(), std::string(name).c_str(), 0);
}

int Dir::rename_if_same(std::string_view from, const struct stat& expected, const Dir& to_dir,
                        std::string_view to) const {
    if (!to_dir || !one_component(to)) {
        errno = to_dir ? EINVAL : EBADF;
        return -1;
    }
    struct stat now;
    if (stat_at(from, now) != 0) return -1;
    if (!same_inode(now, expected)) {
        errno = ESTALE;
        return -1;
    }
    return ::renameat(fd_.get(), std::string(from).c_str(), to_dir.fd(), std::string(to).c_str());
}

int Dir::open_nameless(mode_t mode) const {
    if (!fd_) {
        errno = EBADF;
        return -1;
    }
    // Without O_EXCL, which would forbid link_nameless to name the file later.
    return ::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int Dir::link_nameless(int fd, std::string_view name) const {
    if (!fd_ || !one_component(name)) {
        errno = fd_ ? EINVAL : EBADF;
        return -1;
    }
    const std::string n(name);
    if (::linkat(fd, "", fd_.get(), n.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Other errors, such as EEXIST, are final.
    if (errno != ENOENT && errno != EPERM) return -1;
    // AT_EMPTY_PATH wants a capability the caller may lack: the descriptor's
    // own entry in /proc names the same nameless file.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // The /proc entry is itself a link, so it must be followed to reach the file.
    return ::linkat(AT_FDCWD, proc, fd_.get(), n.c_str(), AT_SYMLINK_FOLLOW);
}

} // namespace vk
