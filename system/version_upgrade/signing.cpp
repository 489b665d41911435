#include "signing.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "vk_raii.hpp"
#include "vk_replace.hpp"
#include "vk_sign.hpp"

namespace {

// The keys are loaded once a run: an installation asks whether they are fit
// before it reads a signature, and checks with the same keys afterwards.
const vk::sign::Verifier* run_keys(const char* fn, bool* ok) {
    static vk::sign::Verifier keys;
    static int rc = 2;
    static std::string err;
    if (rc == 2) rc = keys.load(err);
    *ok = rc >= 0;
    if (rc < 0) std::fprintf(stderr, "%s: %s\n", fn, err.c_str());
    return rc == 0 ? &keys : nullptr;
}

} // namespace

bool signature_keys_fit(const char* fn) {
    bool ok = false;
    run_keys(fn, &ok);
    return ok;
}

bool signature_ok(const char* fn, int fd, const std::string& data_path, std::string* sig) {
    if (sig) sig->clear();
    bool ok = false;
    const vk::sign::Verifier* keys = run_keys(fn, &ok);
    if (!ok) return false;
    if (keys == nullptr) return true;
    const std::string sig_path = data_path + vk::sign::kSigSuffix;
    // The signature must name the file under the name it is used by.
    const size_t slash = data_path.rfind('/');
    const std::string name = slash == std::string::npos ? data_path : data_path.substr(slash + 1);
    vk::sign::Result r = keys->verify_file(fd, sig_path, name, sig);
    if (r.verdict == vk::sign::Verdict::Good) return true;
    std::fprintf(stderr, "%s: %s\n", fn, vk::sign::describe(sig_path, r).c_str());
    return false;
}

bool signatures_required() {
    return vk::sign::keys_configured();
}

namespace {

bool only_root_can_write(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Copies all of in into out (both at their start afterwards).
bool copy_whole(int in, int out) {
    loff_t off = 0;
    for (;;) {
        ssize_t n = ::copy_file_range(in, &off, out, nullptr, 64 << 20, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        // Plain reads and writes from where the kernel copy stopped.
        char buf[1 << 16];
        for (;;) {
            ssize_t r = ::pread(in, buf, sizeof buf, off);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) break;
            for (ssize_t w = 0; w < r;) {
                ssize_t k = ::pwrite(out, buf + w, static_cast<size_t>(r - w), off + w);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) return false;
                w += k;
            }
            off += r;
        }
        break;
    }
    return ::lseek(in, 0, SEEK_SET) == 0 && ::lseek(out, 0, SEEK_SET) == 0;
}

} // namespace

bool private_when_foreign(const char* fn, vk::UniqueFd& fd, const struct stat& st,
                          const char* dir) {
    if (only_root_can_write(st)) return true;
    vk::UniqueFd copy(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!copy && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string tmpl = std::string(dir) + "/.signed.XXXXXX";
        copy.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
        if (copy) ::unlink(tmpl.c_str());
    }
    if (!copy || !copy_whole(fd.get(), copy.get())) {
        std::fprintf(stderr, "%s: private copy of a file others can change: %s\n", fn,
                     strerror(errno));
        return false;
    }
    fd = std::move(copy);
    return true;
}

bool file_signature_ok(const char* fn, const char* path) {
    vk::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", fn, path, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: not a regular file\n", fn, path);
        return false;
    }
    // Read again by name after the check: nobody but root may be able to change it.
    if (!only_root_can_write(st)) {
        std::fprintf(stderr, "%s: %s: not root's own, or writable by group or others\n", fn, path);
        return false;
    }
    return signature_ok(fn, fd.get(), path, nullptr);
}

int store_signature(const std::string& image_path, const std::string& sig) {
    const std::string path = image_path + vk::sign::kSigSuffix;
    if (sig.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
        return 0;
    }
    return vk::replace_file(path, sig, 0644);
}

void remove_signature(const std::string& image_path) {
    ::unlink((image_path + vk::sign::kSigSuffix).c_str());
}
