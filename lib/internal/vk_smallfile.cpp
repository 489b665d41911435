/*
 * Opens files by path and reads small ones whole. Each opener checks the type with fstat on the
 * descriptor it already holds, so a path renamed after the open cannot change the result. A
 * UniqueFd keeps the descriptor until the checks have passed; release() then hands it to the
 * caller, who must close it.
 */
#include "vk_smallfile.hpp"

#include "vk_copy.hpp"
#include "vk_diag.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "vk_raii.hpp"

namespace vk {

int open_regular(const char* path) {
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    return fd.release();
}

FILE* fopen_regular(const char* path) {
    UniqueFd fd(open_regular(path));
    if (!fd) return nullptr;
    FILE* f = ::fdopen(fd.get(), "r");
    // fdopen takes the descriptor over only when it succeeds; until then fd still owns it.
    if (f) fd.release();
    return f;
}

int open_source_file(const char* path) {
    // Without O_NONBLOCK, opening a FIFO here waits for a writer.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) < 0) return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return fd.release();
}

int read_small_file(const char* path, size_t max, std::string& out) {
    out.clear();
    UniqueFd fd(open_regular(path));
    if (!fd) return -1;
    // Allocates max bytes whatever the file's size. A longer file is cut without an error: with
    // max 4, "abcdef" gives "abcd" and 0.
    out.resize(max);
    size_t got = 0;
    while (got < max) {
        ssize_t n = ::read(fd.get(), out.data() + got, max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return 0;
}

void copy_to_buffer(std::string_view text, char* buf, size_t size) {
    copy_bounded(buf, size, text, CopyMode::clear_cut);
}

int open_append_regular(const char* path) {
    UniqueFd fd(
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Non-blocking mode was needed only for the open; a failure to clear it is ignored.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd.release();
}

FILE* open_log_append(const char* path, int* rc) {
    *rc = 0;
    UniqueFd fd(open_append_regular(path));
    if (!fd) {
        // The open has already failed; this lstat only decides whether a link was the reason.
        struct stat st;
        if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
            sayf(kSevError, "%s: a link, not a log file; nothing written\n", path);
            *rc = -1;
        }
        return nullptr;
    }
    FILE* f = ::fdopen(fd.get(), "a");
    if (f != nullptr) fd.release(); // the stream owns it now
    return f;
}

} // namespace vk
