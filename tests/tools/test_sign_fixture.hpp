// Real OpenPGP keys for the signature tests, made once per test program by gpg
// in a home of the test's own: ed25519 and RSA signing keys, a key that has
// expired, a revoked key, a stranger's key that is never configured, and a key
// that signs only with a subkey. Signatures name the file they sign, as
// sealkit -a 3 makes them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace sigt {

inline const std::string kKeysFile = "/home/syslog/config/image_signing_keys";
inline const std::string kSigningKeyFile = "/home/syslog/config/image_signing_key";
inline const std::string kKeyDir = "/tmp/sigkeys";
inline const std::string kMaker = kKeyDir + "/home";

// gpg on the key maker's home; the command text is fixed test text.
inline std::string maker_gpg(const std::string& args, int* status = nullptr) {
    return vk::test::sh_out("gpg --homedir " + kMaker +
                                " --batch --no-tty --pinentry-mode loopback " + "--passphrase '' " +
                                args + " 2>/dev/null",
                            status);
}

struct Keys {
    // name -> primary fingerprint
    std::map<std::string, std::string> fpr;

    // Public export of the named keys: armoured (one block per key, concatenated) or binary.
    std::string public_keys(const std::vector<std::string>& names, bool armour) const {
        std::string out;
        for (const auto& n : names)
            out += maker_gpg(std::string(armour ? "--armor " : "") + "--export " + fpr.at(n));
        return out;
    }
    std::string secret_key(const std::string& name, bool armour) const {
        return maker_gpg(std::string(armour ? "--armor " : "") + "--export-secret-keys " +
                         fpr.at(name));
    }
    // A detached signature of file by the named key, naming the file's base
    // name (signed_name when given; "-": no name at all); extra: more gpg options.
    std::string sign(const std::string& name, const std::string& file,
                     const std::string& extra = "", const std::string& signed_name = "") const {
        int st = -1;
        std::string sig = maker_gpg("-u " + fpr.at(name) + " " + notation(file, signed_name) + " " +
                                        extra + " --detach-sign -o - " + file,
                                    &st);
        EXPECT_EQ(st, 0) << "signing " << file << " with " << name;
        return sig;
    }
    static std::string notation(const std::string& file, const std::string& signed_name = "") {
        if (signed_name == "-") return "";
        std::string n = signed_name.empty() ? file.substr(file.rfind('/') + 1) : signed_name;
        return "--sig-notation 'file@velkor=" + n + "'";
    }
    // Signatures that can only be made at the time the key was still usable.
    std::map<std::string, std::string> sig_of_expired; // file -> signature by "expired"
    std::map<std::string, std::string> sig_of_revoked; // file -> signature by "revoked"
    // file -> a signature by "oldsig" (a key that never expires) that expired in 2020
    std::map<std::string, std::string> expired_sig;
};

inline std::string first_fpr(const std::string& uid) {
    std::string out = maker_gpg("--with-colons --list-keys '" + uid + "'");
    auto p = out.find("\nfpr:");
    if (p == std::string::npos) return {};
    // fpr:::::::::<FPR>:
    auto b = p + 1;
    for (int i = 0; i < 9; ++i) b = out.find(':', b) + 1;
    return out.substr(b, out.find(':', b) - b);
}

// Makes the keys; signs each of the files with the expired and the revoked key
// while they are still usable (those signatures cannot be made later).
inline Keys make_keys(const std::vector<std::string>& files) {
    Keys k;
    vk::test::sh("gpgconf --homedir " + kMaker + " --kill gpg-agent >/dev/null 2>&1; rm -rf " +
                 kKeyDir + "; mkdir -p -m 700 " + kMaker);
    int st = -1;
    maker_gpg("--quick-gen-key 'Alpha <alpha@build>' ed25519 sign 0", &st);
    EXPECT_EQ(st, 0);
    maker_gpg("--quick-gen-key 'Rsa <rsa@build>' rsa2048 sign 0", &st);
    EXPECT_EQ(st, 0);
    maker_gpg("--quick-gen-key 'Stranger <stranger@elsewhere>' ed25519 sign 0", &st);
    EXPECT_EQ(st, 0);
    // A key that lived one day in 2020, and a signature it made then.
    maker_gpg(
        "--faked-system-time 20200101T000000 --quick-gen-key 'Expired <old@build>' ed25519 sign 1d",
        &st);
    EXPECT_EQ(st, 0);
    maker_gpg("--quick-gen-key 'Revoked <revoked@build>' ed25519 sign 0", &st);
    EXPECT_EQ(st, 0);
    // A primary key that only certifies, and signs with its subkey.
    maker_gpg("--quick-gen-key 'Subkey <sub@build>' ed25519 cert 0", &st);
    EXPECT_EQ(st, 0);
    // A key of 2020 that never expires, and a signature of a day it made then.
    maker_gpg("--faked-system-time 20200101T000000 --quick-gen-key 'Oldsig <oldsig@build>' "
              "ed25519 sign 0",
              &st);
    EXPECT_EQ(st, 0);
    for (auto [name, uid] : std::map<std::string, std::string>{{"alpha", "alpha@build"},
                                                               {"rsa", "rsa@build"},
                                                               {"stranger", "stranger@elsewhere"},
                                                               {"expired", "old@build"},
                                                               {"revoked", "revoked@build"},
                                                               {"subkey", "sub@build"},
                                                               {"oldsig", "oldsig@build"}}) {
        k.fpr[name] = first_fpr(uid);
        EXPECT_EQ(k.fpr[name].size(), 40u) << name;
    }
    maker_gpg("--quick-add-key " + k.fpr["subkey"] + " ed25519 sign 0", &st);
    EXPECT_EQ(st, 0);
    for (const auto& f : files) {
        k.sig_of_expired[f] =
            maker_gpg("--faked-system-time 20200101T010000 -u " + k.fpr["expired"] + " " +
                          Keys::notation(f) + " --detach-sign -o - " + f,
                      &st);
        EXPECT_EQ(st, 0);
        k.expired_sig[f] = maker_gpg("--faked-system-time 20200101T010000 -u " + k.fpr["oldsig"] +
                                         " --default-sig-expire 1d " + Keys::notation(f) +
                                         " --detach-sign -o - " + f,
                                     &st);
        EXPECT_EQ(st, 0);
        k.sig_of_revoked[f] = k.sign("revoked", f);
    }
    // Revoke with the certificate gpg stored when it made the key.
    vk::test::sh("sed 's/^:-----BEGIN/-----BEGIN/' " + kMaker + "/openpgp-revocs.d/" +
                 k.fpr["revoked"] + ".rev > " + kKeyDir + "/revoke.asc");
    maker_gpg("--import " + kKeyDir + "/revoke.asc", &st);
    EXPECT_EQ(st, 0);
    std::string listing = maker_gpg("--with-colons --list-keys " + k.fpr["revoked"]);
    EXPECT_NE(listing.find("\npub:r:"), std::string::npos)
        << "premise: the key is revoked: " << listing;
    listing = maker_gpg("--with-colons --list-keys " + k.fpr["expired"]);
    EXPECT_NE(listing.find("\npub:e:"), std::string::npos)
        << "premise: the key has expired: " << listing;
    return k;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        v.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return v;
}

// Kills the key maker's agent (the tests look for agents left behind).
inline void end_maker_agent() {
    vk::test::sh("gpgconf --homedir " + kMaker + " --kill gpg-agent >/dev/null 2>&1");
}

} // namespace sigt
