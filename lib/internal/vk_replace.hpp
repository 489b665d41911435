// Replacing files and links so that a reader sees the old or the new one,
// never a part: write a nameless file beside the target, flush, give it a
// temporary name and rename that over the target, flush the directory. A
// failure, or a kill, leaves no named file behind (but for the instant between
// naming and renaming, and where the file system has no nameless files).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vk {

// Temporary names are "<dir>/.<name>.vktmp.XXXXXX", X a letter or a digit:
// is_temp_name tells a leftover of an interrupted replacement of any file of
// a directory, and nothing else ("." + name + ".vktmp." + exactly six).
bool is_temp_name(std::string_view entry_name);

// Flushes the directory that holds path (its entries: renames, unlinks).
int fsync_parent_dir(const std::string& path);

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { abort(); }

    // Creates the temporary beside target, nameless where the file system
    // allows (else under a temporary name), mode 0600 until commit gives it
    // mode. 0 or -1 (errno set).
    int open(const std::string& target, mode_t mode = 0644);
    // Creates (or empties) the fixed temporary tmp_path instead, mode 0644
    // less the umask, kept at commit. Only a regular file is taken: a FIFO in
    // its place would wait for a reader for ever, a device would swallow the
    // content. Writers of one temporary take turns: this waits while another
    // holds it, from its open until its commit or abort. 0 or -1 (errno set).
    int open_fixed(const std::string& target, const std::string& tmp_path);
    int fd() const { return fd_; }
    // The temporary's name; empty while it has none.
    const std::string& temp_path() const { return tmp_; }
    // Writes everything or fails (-1).
    int write(const void* data, size_t len);
    // fsync, name (a nameless temporary), rename over the target, close,
    // fsync the directory. 0 or -1 (the temporary is removed).
    int commit();
    // Removes the temporary (nothing when committed or never opened).
    void abort();

private:
    std::string target_;
    std::string tmp_;
    int fd_ = -1;
    mode_t mode_ = 0644;
    bool keep_mode_ = false;
    bool nameless_ = false;
};

// Whole-file replacement with the content given.
int replace_file(const std::string& target, std::string_view content, mode_t mode = 0644);

// Points linkpath at target atomically (new link under a temporary name, renamed over).
int replace_symlink(const std::string& target, const std::string& linkpath);

} // namespace vk
