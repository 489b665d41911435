#include "signing.hpp"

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

int store_signature(const std::string& image_path, const std::string& sig) {
    const std::string path = image_path + vk::sign::kSigSuffix;
    if (sig.empty()) {
        // A signature that was not there is as good as one removed, so ENOENT counts as success.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
        return 0;
    }
    return vk::replace_file(path, sig, 0644);
}
