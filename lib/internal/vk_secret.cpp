/*
 * Locates a secret's setting file, checks it, and hands it on either as a string holding its first
 * line or as an open descriptor. Both entry points go through secret_path and open_checked, so
 * they pick the same file and apply the same rules. The checks look at the opened descriptor, not
 * at the name, so the file examined is the one read even if the name is replaced meanwhile.
 */
#include "vk_secret.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vk_raii.hpp"

namespace vk {

std::string secret_path(const char* default_path, const char* env_var) {
    if (env_var) {
        const char* v = ::getenv(env_var);
        if (v && *v) return v;
    }
    // With neither a variable nor a default the path is empty, which open_checked reports as "no
    // file configured".
    return default_path ? default_path : "";
}

void wipe_secret(std::string& s) {
    // Through a volatile pointer the zeros must really be written; plain stores just before clear
    // could be optimised away.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

namespace {

// Opens the setting file at path and applies the secret file rules. 0, or -1
// with the reason (without the file's name) in why.
int open_checked(const std::string& path, UniqueFd& fd, std::string& why) {
    if (path.empty()) {
        why = "no file configured";
        return -1;
    }
    // Non-blocking so that a FIFO put in its place cannot hang the caller.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    auto fail = [&](const std::string& reason) {
        fd.reset();
        why = reason;
        return -1;
    };
    // The reason is built before fail closes the descriptor, so the close cannot disturb errno.
    if (!fd) return fail(errno == ENOENT ? "missing" : strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) < 0) return fail(strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // Any group or other bit refuses the file: 0640 fails on its 0040 bit, while 0600 and 0400
    // pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return fail("readable or writable by group or others (mode must be 0600 or stricter)");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail("not owned by root");
    return 0;
}

} // namespace

int open_secret(const char* what, const char* default_path, const char* env_var, UniqueFd& fd,
                std::string& err) {
    err.clear();
    const std::string path = secret_path(default_path, env_var);
    std::string why;
    if (open_checked(path, fd, why) < 0) {
        err = std::string(what) + " setting file " + path + ": " + why;
        return -1;
    }
    return 0;
}

int read_secret(const char* what, const char* default_path, const char* env_var, std::string& out,
                std::string& err) {
    out.clear();
    err.clear();
    const std::string path = secret_path(default_path, env_var);
    auto fail = [&](const std::string& why) {
        wipe_secret(out);
        err = std::string(what) + " setting file " + path + ": " + why;
        return -1;
    };
    UniqueFd fd;
    std::string why;
    if (open_checked(path, fd, why) < 0) return fail(why);
    char buf[4096];
    std::string data;
    // Room for the longest read up front: a growing string would free copies
    // of the secret without wiping them.
    data.reserve(65536 + sizeof buf);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::explicit_bzero(buf, sizeof buf);
            return fail(strerror(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // A further read happens only while data holds at most 65536 bytes, so it never outgrows
        // the space reserved above and is not reallocated.
        if (data.find('\n') != std::string::npos || data.size() > 65536) break;
    }
    ::explicit_bzero(buf, sizeof buf);
    size_t nl = data.find('\n');
    // For "abc\r\nrest" the newline is at 4, so out gets "abc\r" and the loop below strips the CR.
    // A file that begins with a newline ends up as "empty".
    out.assign(data, 0, nl == std::string::npos ? data.size() : nl);
    wipe_secret(data);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    if (out.empty()) return fail("empty");
    return 0;
}

} // namespace vk
