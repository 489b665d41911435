// The appliance's package format: one binary OpenPGP message, symmetrically
// encrypted from a passphrase with BLOWFISH, made and read by the system's gpg.
// Used by the image cipher tool and the image decryptor's stand-in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vk::pgp {

enum class Mode { Encrypt, Decrypt };

// Converts the file src into dst. gpg runs without a shell, in batch mode with
// a private home that is removed afterwards (its agent ended), the passphrase
// on a pipe of its own. The result goes to a nameless temporary beside dst
// that is renamed over dst only on success, so a failure (or a kill) leaves no
// dst (and an existing one untouched). 0, or -1 with a one-line message in err that never
// holds the passphrase.
int convert(Mode mode, const std::string& src, const std::string& dst,
            const std::string& passphrase, std::string& err);

// What gpg's status lines (--status-fd) say about one decryption.
struct DecryptStatus {
    bool okay = false;     // DECRYPTION_OKAY
    bool failed = false;   // DECRYPTION_FAILED, BADMDC or FAILURE
    bool info = false;     // DECRYPTION_INFO seen
    int mdc_method = 0;    // its first field: non-zero when the package carries an MDC
    int aead_algo = 0;     // its third field: non-zero for an AEAD package
    bool good_mdc = false; // GOODMDC
};

DecryptStatus parse_status(std::string_view text);

// With --ignore-mdc-error gpg exits 0 and writes the plaintext even when a
// package's integrity code fails; the only sign is a missing GOODMDC after an
// MDC method was announced. A package without any code (older ones) passes.
bool decrypt_accepted(int gpg_status, const DecryptStatus& st);

// The private gpg home the conversions use, for other gpg work of a run (the
// signature checks): made on construction, removed with everything in it on
// destruction, after any agent started in it has been ended. path() is empty
// when it could not be made. Root's homes are /run/sealkit/XXXXXX, each
// locked by its run; a run killed outright leaves its home to the next run
// of either tool (sweep_private_homes), its agent ends with the run.
class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    const std::string& path() const;
    // Starts the home's agent (secret keys, encryption), tied to this run:
    // it ends when the run ends, however. gpg runs in the home must pass
    // --no-autostart. False when it could not be started.
    bool start_agent();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Removes the homes (and ends the agents) that runs killed outright left in
// /run/sealkit: those no run holds locked. Root only; nothing otherwise.
void sweep_private_homes();

} // namespace vk::pgp
