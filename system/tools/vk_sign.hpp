// Detached OpenPGP signatures over images and packages. Checking is opt-in
// and fail-closed: while the verification-key setting file exists, every check
// is required and only a good signature by one of its keys passes. gpg and
// gpgv run in a private home that holds nothing but those keys, without an
// agent; nothing of the caller's keyrings is used, nothing is left behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vk::sign {

// Verification keys (public, binary or armoured exports, one or more): not a
// secret, but they decide what runs as root, so the file must be a regular
// file owned by root (or by the caller) and not writable by group or others.
inline constexpr const char* kKeysFile = "/home/syslog/config/image_signing_keys";
inline constexpr const char* kKeysEnv = "STEPGATE_SIGNING_KEYS";
// The signing key (an exported secret key without a passphrase): a secret,
// under the rules of the other secret settings.
inline constexpr const char* kSigningKeyFile = "/home/syslog/config/image_signing_key";
inline constexpr const char* kSigningKeyEnv = "SEALKIT_SIGNING_KEY_FILE";

// A signature's file sits beside the file it signs, under its name plus this.
inline constexpr const char* kSigSuffix = ".sig";

// The notation (in the signed part of a signature) that names the file it
// signs, by its base name: "velkor-3.0.0.img", "image.qx", "sealkit.sbin". A
// signature is good only for a file of that name, and one without it is good
// for none.
inline constexpr const char* kNameNotation = "file@velkor";

// Signature files are a few hundred bytes; anything far larger is not one.
inline constexpr size_t kMaxSignature = 64 * 1024;

enum class Verdict {
    Good,
    Missing,    // no signature file
    Bad,        // does not match the data, or is no detached signature at all
    UnknownKey, // made by a key that is not configured
    Expired,    // made by an expired key
    Revoked,    // made by a revoked key
    SigExpired, // the signature itself has expired
    OtherFile,  // good, but names another file than the one checked (or none)
    Error,      // could not be checked (gpgv not run, unreadable file, ...)
};

struct Result {
    Verdict verdict = Verdict::Error;
    std::string fingerprint; // Good: the primary key's fingerprint
    std::string signed_name; // Good, OtherFile: the file the signature names (empty: none)
    std::string detail;      // Error: what failed; OtherFile: which file it names
};

// "missing", "bad", "made by a key that is not configured", ...
const char* verdict_text(Verdict v);
// One line for a message: "signature <sig_path> <verdict text>[: detail]".
// A name a signature carries is shown with control characters escaped.
std::string describe(const std::string& sig_path, const Result& r);
// A name from a signature, fit for a message line (at most 256 bytes of it).
std::string printable(std::string_view name);

// What gpgv's status lines (--status-fd) say about one check; Good only with a
// GOODSIG and a VALIDSIG whose primary key is one of keys for every signature,
// none of the failure statuses, and every signature naming signed_name by the
// kNameNotation notation (empty signed_name: naming one and the same file).
Result judge_status(int gpgv_status, std::string_view status, const std::vector<std::string>& keys,
                    std::string_view signed_name);

// Whether the checks are on: kKeysEnv is set, or something stands under the
// verification-key setting file's name (a dangling link, or an entry that
// cannot be examined, counts: only a name that is certainly absent turns them
// off). A setting that names a file that is not there is an error, never "no
// keys".
bool keys_configured();

class Verifier {
public:
    Verifier();
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // Reads the verification-key setting file (kKeysEnv names another one).
    // 1: no such file (and kKeysEnv unset), checks are off; 0: keys loaded,
    // checks required; -1: the file named by kKeysEnv is missing, or the file
    // cannot be examined, is unfit or holds no key (err names the file).
    int load(std::string& err);
    bool configured() const { return loaded_; }
    const std::string& keys_path() const { return path_; }
    // Primary fingerprints of the loaded keys.
    const std::vector<std::string>& fingerprints() const { return fprs_; }
    // The private home the keys are in while loaded (empty otherwise); it
    // goes with the verifier.
    std::string home_path() const;

    // Reads a signature file (a regular file of at most kMaxSignature bytes).
    // Missing when there is none, Error when it is unfit; else Good (bytes set:
    // only a readable file so far, nothing checked).
    static Result read_signature(const std::string& sig_path, std::string& bytes);

    // Checks the detached signature sig over the data of data_fd, read from
    // its start by gpgv itself; the offset is set back to the start afterwards
    // so the caller goes on with the same open file. The signature must name
    // signed_name (see judge_status). Needs configured().
    Result verify(int data_fd, std::string_view sig, std::string_view signed_name) const;

    // read_signature, then verify; the signature checked is left in
    // sig_bytes (when given) so that the caller can store exactly it.
    Result verify_file(int data_fd, const std::string& sig_path, std::string_view signed_name,
                       std::string* sig_bytes = nullptr) const;

private:
    struct Home;
    std::unique_ptr<Home> home_;
    bool loaded_ = false;
    std::string path_;
    std::vector<std::string> fprs_;
};

// Writes a detached binary signature of the file src into dst (atomically:
// a failure leaves no dst, an existing one untouched), with the signing key
// from its setting file; the key goes to gpg on a descriptor, never on a
// command line. The signature names src's base name (kNameNotation). 0, or -1
// with a one-line message in err.
int sign_file(const std::string& src, const std::string& dst, std::string& err);

} // namespace vk::sign
