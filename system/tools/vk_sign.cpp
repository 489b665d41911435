#include "vk_sign.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "vk_pgp.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"
#include "vk_secret.hpp"
#include "vk_smallfile.hpp"

namespace vk::sign {
namespace {

constexpr const char* kGpg = "gpg";
constexpr const char* kGpgv = "gpgv";
constexpr size_t kMaxKeysFile = 1 << 20;
constexpr size_t kMaxStatus = 1 << 20;
constexpr int kSecretKeyFlag = 16; // IMPORT_OK reason bit: the key has a secret part

// Nothing from the caller's environment may point gpg at another home, agent
// or terminal.
RunOptions gpg_options() {
    RunOptions o;
    o.unset_env = {"GNUPGHOME", "GPG_AGENT_INFO", "GPG_TTY"};
    o.err = Stream::null();
    return o;
}

// The status lines of gpg and gpgv, one keyword and its arguments each.
template <class F> void for_each_status(std::string_view text, F&& f) {
    constexpr std::string_view kPrefix = "[GNUPG:] ";
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.substr(0, kPrefix.size()) != kPrefix) continue;
        line.remove_prefix(kPrefix.size());
        std::vector<std::string_view> words;
        while (!line.empty() && words.size() < 12) {
            size_t sp = line.find(' ');
            if (sp != 0) words.push_back(line.substr(0, sp));
            line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        }
        if (!words.empty()) f(words);
    }
}

int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || v > 100000) return -1;
        v = v * 10 + (c - '0');
    }
    return s.empty() ? -1 : v;
}

// Fingerprints named by IMPORT_OK lines; with_secret: only keys imported with
// their secret part.
std::vector<std::string> imported_keys(std::string_view status, bool with_secret) {
    std::vector<std::string> fprs;
    for_each_status(status, [&](const std::vector<std::string_view>& w) {
        if (w[0] != "IMPORT_OK" || w.size() < 3) return;
        int reason = to_int(w[1]);
        if (with_secret && (reason < 0 || !(reason & kSecretKeyFlag))) return;
        std::string f(w[2]);
        if (std::find(fprs.begin(), fprs.end(), f) == fprs.end()) fprs.push_back(f);
    });
    return fprs;
}

// The text of a percent-escaped status argument.
std::string unescape(std::string_view s) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::string printable(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s.substr(0, 256)) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

bool same_fingerprint(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ::toupper(x) == ::toupper(y);
           });
}

} // namespace

const char* verdict_text(Verdict v) {
    switch (v) {
    case Verdict::Good:
        return "good";
    case Verdict::Missing:
        return "missing";
    case Verdict::Bad:
        return "bad";
    case Verdict::UnknownKey:
        return "made by a key that is not configured";
    case Verdict::Expired:
        return "made by an expired key";
    case Verdict::Revoked:
        return "made by a revoked key";
    case Verdict::SigExpired:
        return "expired";
    case Verdict::OtherFile:
        return "is for another file";
    case Verdict::Error:
        return "could not be checked";
    }
    return "could not be checked";
}

std::string describe(const std::string& sig_path, const Result& r) {
    std::string s = "signature " + sig_path + " " + verdict_text(r.verdict);
    if (!r.detail.empty()) s += ": " + r.detail;
    return s;
}

Result judge_status(int gpgv_status, std::string_view status, const std::vector<std::string>& keys,
                    std::string_view signed_name) {
    Result r;
    if (gpgv_status < 0 || gpgv_status == 127) {
        r.detail = std::string(kGpgv) + " could not be run";
        return r;
    }
    int newsig = 0, goodsig = 0;
    bool bad = false, revoked = false, expired = false, sig_expired = false, unknown = false,
         error = false;
    std::vector<std::string> primaries;
    // Per signature (each starts with NEWSIG): the names it carries, and
    // whether the notation being read is ours.
    std::vector<std::vector<std::string>> names;
    bool in_name = false;
    for_each_status(status, [&](const std::vector<std::string_view>& w) {
        const std::string_view k = w[0];
        if (k != "NOTATION_DATA" && k != "NOTATION_FLAGS") in_name = false;
        if (k == "NEWSIG") {
            ++newsig;
            names.emplace_back();
        } else if (k == "GOODSIG") {
            ++goodsig;
        } else if (k == "BADSIG") {
            bad = true;
        } else if (k == "REVKEYSIG") {
            revoked = true;
        } else if (k == "EXPKEYSIG") {
            expired = true;
        } else if (k == "EXPSIG") {
            sig_expired = true;
        } else if (k == "NO_PUBKEY") {
            unknown = true;
        } else if (k == "ERRSIG") {
            // Its sixth argument is the reason: 9 for a key we do not have.
            if (w.size() > 6 && to_int(w[6]) == 9)
                unknown = true;
            else
                error = true;
        } else if (k == "VALIDSIG" && w.size() > 1) {
            // The primary key's fingerprint stands last; without it the
            // signing key is the primary key.
            primaries.emplace_back(w.size() > 10 ? w[10] : w[1]);
        } else if (k == "NOTATION_NAME" && !names.empty()) {
            in_name = w.size() == 2 && w[1] == kNameNotation;
            if (in_name) names.back().emplace_back();
        } else if (k == "NOTATION_DATA" && in_name) {
            // Percent-escaped, and possibly split over several lines; a raw
            // blank (which gpg escapes) makes it a name no file has.
            if (w.size() == 2)
                names.back().back() += unescape(w[1]);
            else
                names.back().back() += '\0';
        }
    });
    // The gravest finding decides what the message says.
    if (bad) {
        r.verdict = Verdict::Bad;
    } else if (revoked) {
        r.verdict = Verdict::Revoked;
    } else if (expired) {
        r.verdict = Verdict::Expired;
    } else if (sig_expired) {
        r.verdict = Verdict::SigExpired;
    } else if (unknown) {
        r.verdict = Verdict::UnknownKey;
    } else if (error || gpgv_status != 0 || newsig == 0 || goodsig != newsig ||
               primaries.size() != static_cast<size_t>(newsig)) {
        // No signature at all (an empty or foreign file, a signature that is
        // not detached), or one that could not be checked.
        r.verdict = Verdict::Bad;
    } else {
        std::string first;
        for (const auto& p : primaries) {
            auto k = std::find_if(keys.begin(), keys.end(),
                                  [&](const std::string& k) { return same_fingerprint(k, p); });
            if (k == keys.end()) {
                r.verdict = Verdict::UnknownKey;
                return r;
            }
            if (first.empty()) first = *k;
        }
        // Every signature names the one file, and it is the file checked: an
        // old image's signature does not vouch for it under a newer name.
        std::string_view want = signed_name;
        if (want.empty() && !names.front().empty()) want = names.front().front();
        for (const auto& n : names) {
            if (n.empty()) {
                r.verdict = Verdict::OtherFile;
                r.detail = "it names no file";
                return r;
            }
            for (const auto& v : n)
                if (v != want) {
                    r.verdict = Verdict::OtherFile;
                    r.signed_name = v;
                    r.detail = "it signs " + printable(v);
                    return r;
                }
        }
        r.verdict = Verdict::Good;
        r.fingerprint = first;
        r.signed_name = std::string(want);
    }
    return r;
}

bool keys_configured() {
    // A setting naming a file is a request for checks, whether or not the file is there.
    const char* env = ::getenv(kKeysEnv);
    if (env && *env) return true;
    struct stat st;
    return ::lstat(kKeysFile, &st) == 0 || errno != ENOENT;
}

struct Verifier::Home {
    pgp::PrivateHome home;
    std::string keyring;
};

Verifier::Verifier() = default;
Verifier::~Verifier() = default;

std::string Verifier::home_path() const {
    return home_ ? home_->home.path() : std::string();
}

int Verifier::load(std::string& err) {
    err.clear();
    loaded_ = false;
    fprs_.clear();
    home_.reset();
    path_ = secret_path(kKeysFile, kKeysEnv);
    auto fail = [&](const std::string& why) {
        err = "image signing keys file " + path_ + ": " + why;
        home_.reset();
        fprs_.clear();
        return -1;
    };
    struct stat lst;
    if (::lstat(path_.c_str(), &lst) != 0) {
        const char* env = ::getenv(kKeysEnv);
        if (errno == ENOENT && !(env && *env)) return 1;
        // Named by the setting but not there (a stale setting), or not
        // examinable: checks were asked for and cannot be made.
        return fail(errno == ENOENT ? std::string("missing") : strerror(errno));
    }
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fail(std::string("cannot be opened: ") + strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail("not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("writable by group or others");
    if (static_cast<uint64_t>(st.st_size) > kMaxKeysFile) return fail("too large for a key file");

    home_ = std::make_unique<Home>();
    const std::string& h = home_->home.path();
    if (h.empty()) return fail("no private gpg home could be made");
    home_->keyring = h + "/pubring.kbx";
    // Public keys only: no agent is needed, and none is started.
    RunOptions o = gpg_options();
    o.in = Stream::to_fd(fd.get());
    std::string status;
    int rc = capture_program({kGpg, "--homedir", h, "--no-options", "--batch", "--no-tty",
                              "--no-autostart", "--status-fd", "1", "--import"},
                             status, kMaxStatus, o);
    if (rc < 0 || rc == 127) return fail(std::string(kGpg) + " could not be run");
    fprs_ = imported_keys(status, false);
    struct stat kst;
    if (fprs_.empty() || ::stat(home_->keyring.c_str(), &kst) != 0)
        return fail("holds no OpenPGP public key");
    loaded_ = true;
    return 0;
}

Result Verifier::read_signature(const std::string& sig_path, std::string& bytes) {
    bytes.clear();
    Result r;
    UniqueFd fd(::open(sig_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            r.verdict = Verdict::Missing;
        } else {
            r.detail = strerror(errno);
        }
        return r;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        r.detail = strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.detail = "not a regular file";
        return r;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.detail = strerror(errno);
            bytes.clear();
            return r;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kMaxSignature) {
            r.verdict = Verdict::Bad;
            r.detail = "too large for a signature";
            bytes.clear();
            return r;
        }
    }
    r.verdict = Verdict::Good;
    return r;
}

Result Verifier::verify(int data_fd, std::string_view sig, std::string_view signed_name) const {
    Result r;
    if (!loaded_ || !home_) {
        r.detail = "no verification keys loaded";
        return r;
    }
    const std::string& h = home_->home.path();
    const std::string sig_path = h + "/checked.sig";
    if (replace_file(sig_path, sig, 0600) != 0) {
        r.detail = sig_path + ": " + strerror(errno);
        return r;
    }
    // gpgv reads the data itself, from the caller's open file: what is checked
    // is what the caller goes on to read, whatever happens to the name.
    bool seekable = ::lseek(data_fd, 0, SEEK_SET) == 0;
    RunOptions o = gpg_options();
    o.in = Stream::to_fd(data_fd);
    std::string status;
    int rc = capture_program({kGpgv, "--homedir", h, "--keyring", home_->keyring, "--status-fd",
                              "1", "--", sig_path, "-"},
                             status, kMaxStatus, o);
    if (seekable) ::lseek(data_fd, 0, SEEK_SET);
    ::unlink(sig_path.c_str());
    if (interrupted()) {
        r.detail = "interrupted";
        return r;
    }
    if (rc == kTimedOut) {
        r.detail = std::string(kGpgv) + " stopped at its time limit";
        return r;
    }
    return judge_status(rc, status, fprs_, signed_name);
}

Result Verifier::verify_file(int data_fd, const std::string& sig_path, std::string_view signed_name,
                             std::string* sig_bytes) const {
    std::string bytes;
    Result r = read_signature(sig_path, bytes);
    if (r.verdict == Verdict::Good) r = verify(data_fd, bytes, signed_name);
    if (sig_bytes) *sig_bytes = r.verdict == Verdict::Good ? std::move(bytes) : std::string();
    return r;
}

int sign_file(const std::string& src_path, const std::string& dst_path, std::string& err) {
    err.clear();
    auto sys_fail = [&](const std::string& what) {
        err = what + ": " + strerror(errno);
        return -1;
    };
    UniqueFd key;
    if (open_secret("image signing key", kSigningKeyFile, kSigningKeyEnv, key, err) < 0) return -1;
    const std::string key_path = secret_path(kSigningKeyFile, kSigningKeyEnv);

    UniqueFd src(open_source_file(src_path.c_str()));
    if (!src) return sys_fail(src_path);

    pgp::PrivateHome home;
    if (home.path().empty()) return sys_fail("cannot make a gpg home directory");
    // The secret key lives in the agent: one tied to this run.
    if (!home.start_agent()) {
        err = interrupted() ? "interrupted" : "cannot start gpg-agent";
        return -1;
    }
    const std::vector<std::string> base = {
        kGpg,      "--homedir", home.path(),       "--no-options", "--no-autostart",
        "--batch", "--no-tty",  "--pinentry-mode", "loopback",     "--status-fd",
        "1"};

    // The key reaches gpg on its standard input, straight from the checked file.
    RunOptions imp = gpg_options();
    imp.in = Stream::to_fd(key.get());
    std::vector<std::string> argv = base;
    argv.push_back("--import");
    std::string status;
    int rc = capture_program(argv, status, kMaxStatus, imp);
    key.reset();
    if (rc < 0 || rc == 127) {
        err = std::string(kGpg) + " could not be run";
        return -1;
    }
    std::vector<std::string> secret = imported_keys(status, true);
    if (secret.empty()) {
        err = "image signing key setting file " + key_path + ": holds no OpenPGP secret key";
        return -1;
    }

    AtomicFile dst;
    if (dst.open(dst_path, 0644) < 0) return sys_fail(dst_path);
    RunOptions so = gpg_options();
    so.err = Stream::inherit(); // gpg says why a key cannot sign
    so.in = Stream::to_fd(src.get());
    so.keep_fds = {dst.fd()};
    argv = base;
    // The first secret key of the file signs (with its signing subkey, if it
    // has one); the signature names the file it signs.
    const size_t slash = src_path.rfind('/');
    const std::string name = slash == std::string::npos ? src_path : src_path.substr(slash + 1);
    argv.insert(argv.end(),
                {"--enable-special-filenames", "--output", "-&" + std::to_string(dst.fd()),
                 "--sig-notation", std::string(kNameNotation) + "=" + name, "--local-user",
                 secret.front(), "--detach-sign"});
    rc = capture_program(argv, status, kMaxStatus, so);
    if (interrupted()) {
        err = "interrupted";
        return -1;
    }
    bool created = false;
    for_each_status(status, [&](const std::vector<std::string_view>& w) {
        if (w[0] == "SIG_CREATED" && w.size() > 1 && w[1] == "D") created = true;
    });
    if (rc != 0 || !created) {
        err = "signing " + src_path + " failed";
        return -1;
    }
    if (dst.commit() < 0) return sys_fail(dst_path);
    return 0;
}

} // namespace vk::sign
