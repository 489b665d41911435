// Acting on the entries of a directory through one open handle: the directory
// is opened once, its children are opened below it without following links,
// and a child is removed or renamed only while its entry is still the file checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "vk_raii.hpp"

namespace vk {

// Same device and inode: the same file, whatever its names.
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class Dir {
public:
    Dir() = default;

    // Opens path as a directory. With follow false the last component must
    // not be a link (the components before it are resolved as the path
    // says); with follow true a link there is resolved once, here. 0 or -1 (errno set).
    int open(const std::string& path, bool follow = false);
    // Opens the child directory name of parent, never through a link. 0 or -1.
    int open_below(const Dir& parent, std::string_view name);
    void close() { fd_.reset(); }

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // The directory's own status, taken when it was opened.
    const struct stat& status() const { return st_; }
    // Whether this is the directory of status st.
    bool is(const struct stat& st) const { return fd_ && same_inode(st_, st); }

    // Opens the entry name (one component, or a relative path with no ".."),
    // with no link followed on the way or at its end. The descriptor
    // (close-on-exec added), or -1 (errno set; ELOOP for a link).
    int open_file(std::string_view name, int flags, mode_t mode = 0) const;
    // lstat of the entry name (one component). 0 or -1.
    int stat_at(std::string_view name, struct stat& st) const;

    // Removes the entry name (one component, not a directory) only when it
    // is the file expected: 0, or -1 with errno ESTALE when another file
    // stands there, ENOENT when nothing does.
    int remove_if_same(std::string_view name, const struct stat& expected) const;
    // Renames the entry from (one component) to to in dir to_dir only when it is
    // the file expected; an entry under to is replaced. 0 or -1 (errno as above).
    int rename_if_same(std::string_view from, const struct stat& expected, const Dir& to_dir,
                       std::string_view to) const;

    // A nameless regular file in this directory (O_TMPFILE), mode mode, open
    // read-write; -1 where the file system cannot make one (errno set).
    int open_nameless(mode_t mode) const;
    // Gives the nameless file fd the name name in this directory; an existing
    // entry is not replaced (EEXIST). 0 or -1.
    int link_nameless(int fd, std::string_view name) const;

private:
    UniqueFd fd_;
    struct stat st_ {};
};

} // namespace vk
