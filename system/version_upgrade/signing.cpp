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

bool signature_ok(const char *fn, int fd, const std::string &data_path, std::string *sig) {
    if (sig) sig->clear();
    vk::sign::Verifier keys;
    std::string err;
    int rc = keys.load(err);
    if (rc > 0) return true;
    if (rc < 0) {
        std::fprintf(stderr, "%s: %s\n", fn, err.c_str());
        return false;
    }
    const std::string sig_path = data_path + vk::sign::kSigSuffix;
    vk::sign::Result r = keys.verify_file(fd, sig_path, sig);
    if (r.verdict == vk::sign::Verdict::Good) return true;
    std::fprintf(stderr, "%s: %s\n", fn, vk::sign::describe(sig_path, r).c_str());
    return false;
}

bool signatures_required() { return vk::sign::keys_configured(); }

bool file_signature_ok(const char *fn, const char *path) {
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
    return signature_ok(fn, fd.get(), path, nullptr);
}

int store_signature(const std::string &image_path, const std::string &sig) {
    const std::string path = image_path + vk::sign::kSigSuffix;
    if (sig.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
        return 0;
    }
    return vk::replace_file(path, sig, 0644);
}

void remove_signature(const std::string &image_path) {
    ::unlink((image_path + vk::sign::kSigSuffix).c_str());
}
