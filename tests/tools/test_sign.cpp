// Detached signatures: the verifier over the configured keys, on open files,
// and sealkit's sign (-a 3) and check (-a 4) actions as a program. Real keys,
// real gpg and gpgv, inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "test_sign_fixture.hpp"
#include "vk_raii.hpp"
#include "vk_sign.hpp"

using vk::sign::Verdict;
using vk::test::bin;
using vk::test::dir_names;
using vk::test::exists;
using vk::test::live_processes;
using vk::test::read_file;
using vk::test::run;
using vk::test::sh;
using vk::test::sh_out;
using vk::test::write_file;

namespace {

// The two inputs are written once for the suite and signed by path, so a test must not change
// them; one that needs altered bytes writes a copy under kWork. SetUp deletes and recreates kWork
// before each test, so a listing of it shows just what that test left there. Files put elsewhere
// under /tmp get no such treatment from the fixture's own rm.
const std::string kData = "/tmp/sigdata/data.bin";
const std::string kOther = "/tmp/sigdata/other.bin";
const std::string kWork = "/var/log/tmp/sig";

// Owned by the suite: made in SetUpTestSuite and reset in TearDownTestSuite. keys() dereferences
// it without a check, so it may be used only between those two, not from a static initialiser or
// from a plain TEST outside the fixture.
std::unique_ptr<sigt::Keys> g_keys;

// A linear congruential generator on unsigned, whose wrap-around is well defined, so a seed gives
// the same bytes on every run. The byte is taken from bits 16 to 23, because the low bits of such
// a generator repeat with a short period. With seed 1 the first x is 1103527590, x >> 16 is 16838,
// and its low byte is 0xC6.
std::string pseudo_random(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Agents end shortly after they are told to.
std::vector<std::string> agents_left() {
    // Polls for up to 50 rounds of 100 ms, about five seconds, and stops at the first round that
    // finds neither program. An empty result therefore means that both were gone at once; a
    // non-empty one is the list of the last round, for the caller to report.
    std::vector<std::string> left;
    for (int i = 0; i < 50; ++i) {
        left = live_processes("gpg-agent");
        auto more = live_processes("dirmngr");
        left.insert(left.end(), more.begin(), more.end());
        if (left.empty()) break;
        usleep(100000);
    }
    return left;
}

// Entries in env have the form NAME=value. The result carries exit status, stdout and stderr
// separately, and the tests check both streams: results belong on stdout, failures on stderr.
vk::test::RunResult sealkit(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {bin("sealkit")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, env, 120);
}

// The signature packet sig (one v4 signature, as gpg writes it) with a
// file@velkor notation naming name added to its unhashed part, which anyone
// can change without breaking the signature.
std::string with_unsigned_name(const std::string& sig, const std::string& name) {
    // The length bytes are read as unsigned char: a plain char of 0x80 or more could be negative
    // and would spoil the shifts and ors below.
    const auto* d = reinterpret_cast<const unsigned char*>(sig.data());
    size_t hdr = 0, len = 0;
    // An old-format packet header has 10 in its top two bits and the length type in its lowest
    // two: type 1 is followed by a two-byte length, type 0 by a one-byte length. The bytes 89 01
    // B3 thus give hdr 3 and len 435, for a string of 438 bytes. Any other form leaves hdr at 0
    // and is refused below.
    if (sig.size() > 3 && (d[0] & 0xC0) == 0x80 && (d[0] & 3) == 1) {
        hdr = 3;
        len = static_cast<size_t>(d[1]) << 8 | d[2];
    } else if (sig.size() > 2 && (d[0] & 0xC0) == 0x80 && (d[0] & 3) == 0) {
        hdr = 2;
        len = d[1];
    }
    // The packet must fill the string exactly, so armoured text or two joined signatures are
    // refused. The failure is recorded without ending the test, and the signature goes back
    // unchanged so that the caller still has something to use.
    if (hdr == 0 || hdr + len != sig.size() || d[hdr] != 4) {
        ADD_FAILURE() << "premise: one old-format v4 signature packet";
        return sig;
    }
    // A v4 body starts with four single bytes (version, type, two algorithms), then a two-byte
    // count and the hashed subpackets, then a two-byte count and the unhashed ones. So at is the
    // offset of the second count: with 51 hashed bytes it is 57, and the unhashed subpackets begin
    // at 59.
    std::string body = sig.substr(hdr);
    const size_t hashed = static_cast<size_t>(static_cast<unsigned char>(body[4])) << 8 |
                          static_cast<unsigned char>(body[5]);
    const size_t at = 6 + hashed;
    const size_t unhashed = static_cast<size_t>(static_cast<unsigned char>(body[at])) << 8 |
                            static_cast<unsigned char>(body[at + 1]);
    const std::string key = "file@velkor";
    // Notation data is four flag bytes, the lengths of name and value in two bytes each, then both
    // texts. The explicit count of 4 matters: without it the string would end at the first zero
    // byte. For data.bin the note is 4 + 2 + 2 + 11 + 8 = 27 bytes.
    std::string note = std::string("\x80\0\0\0", 4);
    note += static_cast<char>(key.size() >> 8);
    note += static_cast<char>(key.size() & 0xff);
    note += static_cast<char>(name.size() >> 8);
    note += static_cast<char>(name.size() & 0xff);
    note += key + name;
    // The subpacket length counts the type byte 0x14 (notation data) as well as the note: 28 for a
    // note of 27 bytes, 29 bytes in all. This one-byte length form goes up to 191, so name may
    // have at most 171 characters here.
    std::string sub = std::string(1, static_cast<char>(note.size() + 1)) + '\x14' + note;
    // Just the unhashed count and area grow: the new subpacket goes after the existing ones, and
    // the hashed part before and the signature values behind are copied as they were. That is why
    // the signature still verifies.
    const size_t n = unhashed + sub.size();
    body = body.substr(0, at) + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) +
           body.substr(at + 2, unhashed) + sub + body.substr(at + 2 + unhashed);
    // The header is rebuilt with a two-byte length even if the input had a one-byte one, because
    // the longer body may have passed 255 bytes.
    return std::string("\x89", 1) + static_cast<char>(body.size() >> 8) +
           static_cast<char>(body.size() & 0xff) + body;
}

// Key making is slow and its results are not altered by the tests, so it happens once per suite;
// the key configuration and the work directory are set up anew for each test. Tests may therefore
// break the key file as they like, as long as they put back anything SetUp does not restore.
class Signatures : public ::testing::Test {
protected:
    // The data files come first, since the key set is made with their paths; tests later look up
    // ready-made signatures of the expired and revoked keys by the same path. The agent that
    // served the key making is ended so that it does not show up in tests that count agents.
    static void SetUpTestSuite() {
        write_file(kData, pseudo_random(1 << 20, 1));
        write_file(kOther, pseudo_random(4096, 2));
        g_keys = std::make_unique<sigt::Keys>(sigt::make_keys({kData, kOther}));
        sigt::end_maker_agent();
    }
    static void TearDownTestSuite() { g_keys.reset(); }

    // The sandbox check must stay first: its fatal failure returns from SetUp before anything is
    // deleted or written at fixed system paths, and gtest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(vk::test::in_sandbox());
        vk::test::reset_fixed_dirs();
        // The variable takes precedence over the default key file and belongs to the whole
        // process. A test that stopped halfway with it set would otherwise make the following
        // tests read the wrong keys.
        unsetenv(vk::sign::kKeysEnv);
        sh("rm -rf " + kWork + "; mkdir -p " + kWork);
        // The usual configuration: the current keys, and the two that went bad.
        configure(keys().public_keys({"alpha", "rsa", "expired", "revoked"}, true));
    }
    void TearDown() override { sigt::end_maker_agent(); }

    static const sigt::Keys& keys() { return *g_keys; }
    // The chmod makes the mode exact: a mode given at creation is reduced by the umask and has no
    // effect on a file that already exists. The exact bits matter, because the verifier refuses a
    // key file that group or others may write.
    static void configure(const std::string& content, mode_t mode = 0644) {
        write_file(sigt::kKeysFile, content, mode);
        chmod(sigt::kKeysFile.c_str(), mode);
    }
    // Returns the full path so that a file can be made and named in one expression. A second call
    // with the same name replaces the content, which the loops below rely on.
    static std::string put(const std::string& name, const std::string& content) {
        std::string p = kWork + "/" + name;
        write_file(p, content);
        return p;
    }
};

// One verifier judges the whole table, so a case must not affect the next one. With several
// signatures in one file each of them has to pass: a good one next to one by an unconfigured key
// gives UnknownKey, and one next to a signature for another name gives OtherFile.
TEST_F(Signatures, VerdictsOnAnOpenFileSayWhichFailure) {
    std::string tampered = read_file(kData);
    // One flipped bit in the middle leaves the size as it was, so the change can be noticed only
    // by reading the content.
    tampered[tampered.size() / 2] ^= 0x01;
    const std::string tampered_path = put("tampered.bin", tampered);
    const auto& k = keys();
    const std::string alpha = k.sign("alpha", kData);
    const std::string stranger = k.sign("stranger", kData);
    // sig holds the signature's bytes, data the path of the file to open. When two good signatures
    // are joined, the key reported is that of the first.
    struct Case {
        const char* name;
        std::string sig;
        std::string data;
        Verdict verdict;
        std::string fpr; // Good: the key named
    } cases[] = {
        {"ed25519", alpha, kData, Verdict::Good, k.fpr.at("alpha")},
        {"rsa", k.sign("rsa", kData), kData, Verdict::Good, k.fpr.at("rsa")},
        {"armoured signature", k.sign("alpha", kData, "--armor"), kData, Verdict::Good,
         k.fpr.at("alpha")},
        {"two good signatures", alpha + k.sign("rsa", kData), kData, Verdict::Good,
         k.fpr.at("alpha")},
        {"tampered data", alpha, tampered_path, Verdict::Bad, ""},
        {"signature of another file", k.sign("alpha", kOther), kData, Verdict::Bad, ""},
        {"signed message of another file, not detached",
         sigt::maker_gpg("-u alpha@build -s -o - " + kOther), kData, Verdict::Bad, ""},
        {"empty signature", "", kData, Verdict::Bad, ""},
        {"not a signature", "hello, not a signature\n", kData, Verdict::Bad, ""},
        {"unconfigured key", stranger, kData, Verdict::UnknownKey, ""},
        {"good and unconfigured signature", alpha + stranger, kData, Verdict::UnknownKey, ""},
        {"expired key", k.sig_of_expired.at(kData), kData, Verdict::Expired, ""},
        {"revoked key", k.sig_of_revoked.at(kData), kData, Verdict::Revoked, ""},
        // Reported with the key that is configured: the primary.
        {"signing subkey", k.sign("subkey", kData), kData, Verdict::Good, k.fpr.at("subkey")},
        {"expired signature of a key that has not", k.expired_sig.at(kData), kData,
         Verdict::SigExpired, ""},
        {"signature naming another file", k.sign("alpha", kData, "", "velkor-3.0.0.img"), kData,
         Verdict::OtherFile, ""},
        {"signature naming no file", k.sign("alpha", kData, "", "-"), kData, Verdict::OtherFile,
         ""},
        // gpg reports the signed part's notations only: a name added afterwards is none.
        {"name only in the unsigned part",
         with_unsigned_name(k.sign("alpha", kData, "", "-"), "data.bin"), kData, Verdict::OtherFile,
         ""},
        {"one of two signatures naming another file", alpha + k.sign("rsa", kData, "", "other.bin"),
         kData, Verdict::OtherFile, ""},
    };
    // The table uses signatures by keys that SetUp does not configure, so the wider set has to be
    // written before load(); without it those cases would end as UnknownKey. The stranger's key
    // stays out on purpose.
    configure(keys().public_keys({"alpha", "rsa", "expired", "revoked", "subkey", "oldsig"}, true));
    vk::sign::Verifier v;
    std::string err;
    ASSERT_EQ(v.load(err), 0) << err;
    for (const auto& c : cases) {
        const std::string sig_path = put("case.sig", c.sig);
        vk::UniqueFd fd(open(c.data.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << c.name;
        // Whatever the caller read before, the whole file is checked, and
        // the caller goes on from its start.
        ASSERT_EQ(lseek(fd.get(), 12345, SEEK_SET), 12345);
        std::string stored;
        vk::sign::Result r = v.verify_file(fd.get(), sig_path, "data.bin", &stored);
        EXPECT_EQ(r.verdict, c.verdict) << c.name << ": " << vk::sign::describe(sig_path, r);
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << c.name;
        if (c.verdict == Verdict::Good) {
            EXPECT_EQ(r.fingerprint, c.fpr) << c.name;
            EXPECT_EQ(r.signed_name, "data.bin") << c.name;
            EXPECT_EQ(stored, c.sig) << c.name << ": the bytes checked are the bytes handed back";
        } else {
            // The bytes are handed back for a good verdict only, so a caller that goes on to store
            // them cannot pick up a signature that was refused.
            EXPECT_TRUE(stored.empty()) << c.name;
            std::string msg = vk::sign::describe(sig_path, r);
            EXPECT_NE(msg.find(sig_path), std::string::npos) << msg;
            EXPECT_NE(msg.find(vk::sign::verdict_text(c.verdict)), std::string::npos) << msg;
        }
    }

    // The name is the file's, not any: a good signature of data.bin is no
    // signature of the same bytes under another name.
    {
        const std::string sig_path = put("name.sig", alpha);
        vk::UniqueFd fd(open(kData.c_str(), O_RDONLY | O_CLOEXEC));
        vk::sign::Result r = v.verify_file(fd.get(), sig_path, "velkor-3.0.0.img");
        EXPECT_EQ(r.verdict, Verdict::OtherFile);
        EXPECT_EQ(vk::sign::describe(sig_path, r),
                  "signature " + sig_path + " is for another file: it signs data.bin");
        // An empty name turns off the comparison, not the reading: the signed name is still
        // reported, and the caller can judge it.
        r = v.verify_file(fd.get(), sig_path, {});
        EXPECT_EQ(r.verdict, Verdict::Good) << "any name, when none is asked for";
        EXPECT_EQ(r.signed_name, "data.bin");
    }

    vk::UniqueFd fd(open(kData.c_str(), O_RDONLY | O_CLOEXEC));
    // Missing is kept for a path where nothing exists. Something that is there but is no regular
    // file gives Error, so that it cannot be taken for an image that simply came without a
    // signature.
    EXPECT_EQ(v.verify_file(fd.get(), kWork + "/none.sig", "data.bin").verdict, Verdict::Missing);
    sh("mkdir -p " + kWork + "/dir.sig");
    EXPECT_EQ(v.verify_file(fd.get(), kWork + "/dir.sig", "data.bin").verdict, Verdict::Error);
    sh("mkfifo " + kWork + "/fifo.sig");
    EXPECT_EQ(v.verify_file(fd.get(), kWork + "/fifo.sig", "data.bin").verdict, Verdict::Error)
        << "a FIFO must not hang";
    // One byte above the limit. Excess size counts against the signature itself, hence Bad and not
    // Error as for the directory and the FIFO.
    put("huge.sig", std::string(vk::sign::kMaxSignature + 1, 'x'));
    EXPECT_EQ(v.verify_file(fd.get(), kWork + "/huge.sig", "data.bin").verdict, Verdict::Bad);
    EXPECT_EQ(std::string(vk::sign::verdict_text(Verdict::Missing)), "missing");
}

// The descriptor is opened before the name changes hands, so it keeps referring to the original
// file while the path leads to another one.
TEST_F(Signatures, ChecksTheOpenFileNotWhatItsNameNowHolds) {
    const std::string path = put("image.img", read_file(kData));
    const std::string sig = put("image.img.sig", keys().sign("alpha", path));
    vk::sign::Verifier v;
    std::string err;
    ASSERT_EQ(v.load(err), 0) << err;
    vk::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Another file takes the name, with a good signature of its own there.
    put("swap.img", read_file(kOther));
    // rename() swaps the directory entry and leaves the open file alone. If the verifier went by
    // the path from here on, sig would be held against the bytes of other.bin and the first check
    // below would fail.
    ASSERT_EQ(rename((kWork + "/swap.img").c_str(), path.c_str()), 0);
    put("other.sig", keys().sign("alpha", kOther));
    EXPECT_EQ(v.verify_file(fd.get(), sig, "image.img").verdict, Verdict::Good);
    // The counterpart: other.sig fits the file now under the name, but not the open one. Bad shows
    // that the bytes decided; had the new file been read, they would have matched and just the
    // signed name, other.bin, would have been wrong.
    EXPECT_EQ(v.verify_file(fd.get(), kWork + "/other.sig", "image.img").verdict, Verdict::Bad);
    // The same open file is checked again and again (a deployment checks two).
    EXPECT_EQ(v.verify_file(fd.get(), sig, "image.img").verdict, Verdict::Good);
}

// A key change passes through a time when both keys are configured and signatures by either are
// good. Once a key is dropped, its signatures turn into UnknownKey and not Bad, which tells an
// operator that the key set is the cause. Both export forms are covered, as an administrator may
// install either.
TEST_F(Signatures, SeveralConfiguredKeysAllowRotation) {
    const auto& k = keys();
    const std::string alpha = put("alpha.sig", k.sign("alpha", kData));
    const std::string rsa = put("rsa.sig", k.sign("rsa", kData));
    struct Case {
        const char* name;
        std::string keys;
        Verdict alpha, rsa;
        size_t count;
    } cases[] = {
        {"old and new, armoured", k.public_keys({"alpha", "rsa"}, true), Verdict::Good,
         Verdict::Good, 2},
        {"old and new, binary", k.public_keys({"alpha", "rsa"}, false), Verdict::Good,
         Verdict::Good, 2},
        {"new only, binary", k.public_keys({"rsa"}, false), Verdict::UnknownKey, Verdict::Good, 1},
        {"old only, armoured", k.public_keys({"alpha"}, true), Verdict::Good, Verdict::UnknownKey,
         1},
    };
    for (const auto& c : cases) {
        configure(c.keys);
        // Each case loads into a new Verifier, so a key from the case before cannot account for a
        // good verdict. The fingerprint count shows that both keys were taken from the file, not
        // just the first.
        vk::sign::Verifier v;
        std::string err;
        ASSERT_EQ(v.load(err), 0) << c.name << ": " << err;
        EXPECT_EQ(v.fingerprints().size(), c.count) << c.name;
        vk::UniqueFd fd(open(kData.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(v.verify_file(fd.get(), alpha, "data.bin").verdict, c.alpha) << c.name;
        EXPECT_EQ(v.verify_file(fd.get(), rsa, "data.bin").verdict, c.rsa) << c.name;
    }
}

// load() has three results: 0 for keys loaded, 1 for no key file and so no checks, and -1 for a
// file that exists but cannot be used. Keeping 1 and -1 apart is the point of the table: a damaged
// or badly protected file must be an error, not a silent end to checking.
TEST_F(Signatures, KeyFileMustBeRootsAndNotWritableByOthers) {
    const std::string good = keys().public_keys({"alpha"}, true);
    write_file("/tmp/good.asc", good, 0644);
    // setup runs after a good file with mode 0644 is in place, so a case states just its one
    // deviation. expect is looked at only when load is -1.
    struct Case {
        const char* name;
        std::string setup; // shell text making the setting file
        int load;
        const char* expect; // part of the message
    } cases[] = {
        {"absent: checks off", "rm -f " + sigt::kKeysFile, 1, ""},
        {"read-only for all", "chmod 444 " + sigt::kKeysFile, 0, ""},
        {"a link to a fit file",
         "rm -f " + sigt::kKeysFile + "; ln -s /tmp/good.asc " + sigt::kKeysFile, 0, ""},
        {"group writable", "chmod 664 " + sigt::kKeysFile, -1, "writable by group or others"},
        {"others may write", "chmod 646 " + sigt::kKeysFile, -1, "writable by group or others"},
        {"not owned by root", "chown nobody " + sigt::kKeysFile, -1, "not owned by root"},
        {"a directory", "rm -f " + sigt::kKeysFile + "; mkdir " + sigt::kKeysFile, -1,
         "not a regular file"},
        {"a FIFO", "rm -f " + sigt::kKeysFile + "; mkfifo -m 644 " + sigt::kKeysFile, -1,
         "not a regular file"},
        {"a dangling link", "rm -f " + sigt::kKeysFile + "; ln -s /nonexistent " + sigt::kKeysFile,
         -1, "cannot be opened"},
        {"empty", ": > " + sigt::kKeysFile, -1, "holds no OpenPGP public key"},
        {"no key in it", "echo 'not a key' > " + sigt::kKeysFile, -1,
         "holds no OpenPGP public key"},
    };
    for (const auto& c : cases) {
        // The case before may have left a directory, a link or a FIFO under this name. Writing
        // over it would fail, change /tmp/good.asc through the link, or block on the FIFO, so the
        // name is freed first.
        sh("rm -rf " + sigt::kKeysFile);
        configure(good);
        ASSERT_EQ(sh(c.setup), 0) << c.name;
        vk::sign::Verifier v;
        std::string err;
        EXPECT_EQ(v.load(err), c.load) << c.name << ": " << err;
        // An absent file and a refused one both leave configured() false; the return value of
        // load() is what tells them apart.
        EXPECT_EQ(v.configured(), c.load == 0) << c.name;
        if (c.load < 0) {
            EXPECT_NE(err.find(sigt::kKeysFile), std::string::npos) << c.name << ": " << err;
            EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
            EXPECT_TRUE(v.home_path().empty()) << c.name;
        }
    }

    // The environment names another file; the default one is then not looked at.
    sh("rm -rf " + sigt::kKeysFile);
    setenv(vk::sign::kKeysEnv, "/tmp/good.asc", 1);
    vk::sign::Verifier v;
    std::string err;
    EXPECT_EQ(v.load(err), 0) << err;
    EXPECT_EQ(v.keys_path(), "/tmp/good.asc");
    // Mode 0666 is one that load() refuses, so a result of 0 here shows that the default file was
    // not examined.
    configure(good, 0666);
    EXPECT_EQ(v.load(err), 0) << err;
    // A setting naming a file that is not there asked for checks: an error,
    // never "no keys" (not even with the default file present).
    configure(good);
    setenv(vk::sign::kKeysEnv, "/tmp/none.asc", 1);
    // keys_configured() tells whether checks are asked for, not whether they can be made. It is
    // true here although load() fails, so a caller that asks it first still reaches the error.
    EXPECT_TRUE(vk::sign::keys_configured());
    EXPECT_EQ(v.load(err), -1);
    EXPECT_EQ(err, "image signing keys file /tmp/none.asc: missing");
    // This verifier had loaded keys successfully before. A failed reload must drop them, or checks
    // would go on with keys that the setting no longer names.
    EXPECT_FALSE(v.configured());
    // A name that cannot be examined (a path through a regular file) fails closed.
    setenv(vk::sign::kKeysEnv, "/tmp/good.asc/keys", 1);
    EXPECT_TRUE(vk::sign::keys_configured());
    EXPECT_EQ(v.load(err), -1);
    EXPECT_EQ(err, "image signing keys file /tmp/good.asc/keys: Not a directory");
    unsetenv(vk::sign::kKeysEnv);
    sh("rm -f " + sigt::kKeysFile);
    EXPECT_FALSE(vk::sign::keys_configured()) << "absent: checks off";
    // The default file's directory replaced by a regular file: not certainly
    // absent, so the checks stay on and cannot be made.
    ASSERT_EQ(sh("mv /home/syslog/config /home/syslog/config.dir && : > /home/syslog/config"), 0);
    EXPECT_TRUE(vk::sign::keys_configured());
    EXPECT_EQ(v.load(err), -1);
    EXPECT_EQ(err, "image signing keys file " + sigt::kKeysFile + ": Not a directory");
    // The directory has to return before the test ends, because the key files of other tests are
    // written into it. The regular file goes first, since mv cannot put a directory in the place
    // of a file.
    ASSERT_EQ(sh("rm -f /home/syslog/config && mv /home/syslog/config.dir /home/syslog/config"), 0);
}

TEST_F(Signatures, CallerKeyringsAndAgentAreNotUsed) {
    // The caller trusts the stranger in every keyring gpg and gpgv would look at by default.
    const std::string stranger_pub = kWork + "/stranger.pub";
    write_file(stranger_pub, keys().public_keys({"stranger"}, false));
    // Two homes are filled, one for GNUPGHOME and one for HOME. gpgv looks at trustedkeys.kbx by
    // default and gpg at pubring.kbx, so the second home gets the key under both names, and a
    // lookup that escapes the private home would find it whichever program made it.
    sh("mkdir -p -m 700 /tmp/callerhome /tmp/callerroot/.gnupg; "
       "gpg --homedir /tmp/callerhome --batch --import " +
       stranger_pub +
       " 2>/dev/null; "
       "gpg --homedir /tmp/callerroot/.gnupg --batch --no-default-keyring --keyring "
       "trustedkeys.kbx --import " +
       stranger_pub +
       " 2>/dev/null; "
       "cp /tmp/callerhome/pubring.kbx /tmp/callerroot/.gnupg/pubring.kbx");
    const std::string sig = put("stranger.sig", keys().sign("stranger", kData));
    int st = -1;
    // Without this check a signature that was broken anyway would be refused as well, and the test
    // would pass without proving anything about keyrings.
    sh_out("GNUPGHOME=/tmp/callerhome gpgv --keyring pubring.kbx " + sig + " " + kData +
               " 2>/dev/null",
           &st);
    ASSERT_EQ(st, 0) << "premise: the caller's own keyring accepts the signature";

    configure(keys().public_keys({"alpha"}, true));
    auto r = sealkit({"-a", "4", "-s", kData, "-d", sig},
                     {"GNUPGHOME=/tmp/callerhome", "HOME=/tmp/callerroot",
                      "GPG_AGENT_INFO=/tmp/callerhome/S.gpg-agent"});
    // The message matters as much as the status: the signature is sound and is refused for its key
    // alone. A plain "bad" would mean that something else went wrong.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("made by a key that is not configured"), std::string::npos) << r.err;
    // These homes lie outside kWork and are not known to end_maker_agent(), so any agent started
    // for them is ended here; the tests that look for agents by program name would count it as
    // well.
    sh("gpgconf --homedir /tmp/callerhome --kill gpg-agent >/dev/null 2>&1; "
       "gpgconf --homedir /tmp/callerroot/.gnupg --kill gpg-agent >/dev/null 2>&1");
}

TEST_F(Signatures, NothingIsLeftBehind) {
    const std::string sig = put("a.sig", keys().sign("alpha", kData));
    sigt::end_maker_agent();
    // Agents are found by program name, whoever started them, so the count has to start from none.
    // The listing of /tmp is likewise taken before the first Verifier exists, to be compared at
    // the end.
    ASSERT_TRUE(agents_left().empty());
    const auto tmp_before = dir_names("/tmp");
    // Declared outside the block because the path is needed after the Verifier is destroyed: its
    // destructor is what removes the directory.
    std::string home;
    {
        vk::sign::Verifier v;
        std::string err;
        ASSERT_EQ(v.load(err), 0) << err;
        home = v.home_path();
        ASSERT_FALSE(home.empty());
        // Shows that the path is the real home with the imported keys; the later test that it is
        // gone would also pass for a path that had never existed.
        EXPECT_TRUE(exists(home + "/pubring.kbx"));
        vk::UniqueFd fd(open(kData.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(v.verify_file(fd.get(), sig, "data.bin").verdict, Verdict::Good);
        EXPECT_TRUE(live_processes("gpg-agent").empty()) << "checking needs no agent";
    }
    EXPECT_FALSE(exists(home)) << home;

    // The programs: signing needs an agent for the secret key; it goes with the home.
    write_file(sigt::kSigningKeyFile, keys().secret_key("alpha", true), 0600);
    // Exporting a secret key goes through gpg-agent, so secret_key() may have started the maker's
    // agent again. It must be gone before sealkit runs, or it would be blamed on sealkit.
    sigt::end_maker_agent();
    auto s = sealkit({"-a", "3", "-s", kData, "-d", kWork + "/p.sig"});
    ASSERT_EQ(s.status, 0) << s.err;
    auto c = sealkit({"-a", "4", "-s", kData, "-d", kWork + "/p.sig"});
    ASSERT_EQ(c.status, 0) << c.err;
    auto left = agents_left();
    // The streamed text is evaluated only when the expectation fails, which is when left has an
    // element, so front() is not called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(dir_names("/tmp"), tmp_before);
    EXPECT_TRUE(dir_names("/run/sealkit").empty()) << "root's private homes";
    EXPECT_EQ(dir_names(kWork), (std::vector<std::string>{"a.sig", "p.sig"}));
}

// The verdict on status lines as gpgv writes them (one signature, by a
// configured subkey's primary), and as a broken or hostile stream could look.
TEST(SignatureStatus, GoodNeedsGoodsigValidsigAndTheNameForEverySignature) {
    // In the VALIDSIG line the first fingerprint is the key that made the signature and the last
    // one its primary key. The verdict is judged by the primary; the key ID in the GOODSIG line is
    // the last 16 digits of kPrimary.
    const std::string kPrimary = "78222E6D6A25893B376C972941AB91F8BECA2E9A";
    const std::string kSub = "296A9753AD5103E70C677FA70685105E39E7AE5F";
    const std::string newsig = "[GNUPG:] NEWSIG\n";
    const std::string good = "[GNUPG:] GOODSIG 41AB91F8BECA2E9A Alpha <a@b>\n";
    const std::string validsig =
        "[GNUPG:] VALIDSIG " + kSub + " 2026-12-31 1798732262 0 4 0 22 8 00 " + kPrimary + "\n";
    // data is passed as complete status lines, not as a bare value, so that a case can spread one
    // value over several NOTATION_DATA lines.
    auto note = [](const std::string& name, const std::string& data) {
        return "[GNUPG:] NOTATION_NAME " + name + "\n[GNUPG:] NOTATION_FLAGS 0 1\n" + data;
    };
    const std::string named = note("file@velkor", "[GNUPG:] NOTATION_DATA image.qx\n");
    // status is the exit code given along with the text. Lines count for the signature opened by
    // the NEWSIG before them: a name ahead of the first NEWSIG belongs to none, and a second
    // signature needs its own GOODSIG and its own name. Values are joined and unescaped before the
    // comparison, so "ima" and "ge.qx" make image.qx and %2E becomes a dot, while "image .qx"
    // keeps its blank and differs.
    struct Case {
        const char* name;
        int status;
        std::string text;
        Verdict verdict;
    } cases[] = {
        {"good", 0, newsig + good + named + validsig, Verdict::Good},
        {"VALIDSIG without GOODSIG", 0, newsig + named + validsig, Verdict::Bad},
        {"GOODSIG without VALIDSIG", 0, newsig + good + named, Verdict::Bad},
        {"good lines, failed exit", 1, newsig + good + named + validsig, Verdict::Bad},
        {"two signatures, one GOODSIG", 0,
         newsig + good + named + validsig + newsig + named + validsig, Verdict::Bad},
        {"no name", 0, newsig + good + validsig, Verdict::OtherFile},
        {"another notation only", 0,
         newsig + good + note("build@velkor", "[GNUPG:] NOTATION_DATA image.qx\n") + validsig,
         Verdict::OtherFile},
        {"name split over two lines", 0,
         newsig + good +
             note("file@velkor", "[GNUPG:] NOTATION_DATA ima\n[GNUPG:] NOTATION_DATA ge.qx\n") +
             validsig,
         Verdict::Good},
        {"percent-escaped name", 0,
         newsig + good + note("file@velkor", "[GNUPG:] NOTATION_DATA image%2Eqx\n") + validsig,
         Verdict::Good},
        {"another name", 0,
         newsig + good + note("file@velkor", "[GNUPG:] NOTATION_DATA sealkit.sbin\n") + validsig,
         Verdict::OtherFile},
        {"the name and another one", 0,
         newsig + good + named + note("file@velkor", "[GNUPG:] NOTATION_DATA x.img\n") + validsig,
         Verdict::OtherFile},
        {"a blank inside the name", 0,
         newsig + good + note("file@velkor", "[GNUPG:] NOTATION_DATA image .qx\n") + validsig,
         Verdict::OtherFile},
        {"name before the signature starts", 0, named + newsig + good + validsig,
         Verdict::OtherFile},
        {"second signature unnamed", 0, newsig + good + named + validsig + newsig + good + validsig,
         Verdict::OtherFile},
        {"expired signature", 1,
         newsig + "[GNUPG:] EXPSIG 41AB91F8BECA2E9A Alpha <a@b>\n" + named + validsig,
         Verdict::SigExpired},
        {"expired key", 1,
         newsig + "[GNUPG:] EXPKEYSIG 41AB91F8BECA2E9A Alpha <a@b>\n" + named + validsig,
         Verdict::Expired},
    };
    // judge_status() works on text alone, so streams that gpgv would not normally write can be
    // tried without running it. The fingerprint must stay empty for each refused case, so that no
    // key is credited with a signature that did not pass.
    for (const auto& c : cases) {
        vk::sign::Result r = vk::sign::judge_status(c.status, c.text, {kPrimary}, "image.qx");
        EXPECT_EQ(r.verdict, c.verdict) << c.name << ": " << r.detail;
        EXPECT_EQ(r.fingerprint, c.verdict == Verdict::Good ? kPrimary : "") << c.name;
    }
    // The subkey itself is not what is configured.
    EXPECT_EQ(
        vk::sign::judge_status(0, newsig + good + named + validsig, {kSub}, "image.qx").verdict,
        Verdict::UnknownKey);
    // A name with control characters is shown escaped.
    vk::sign::Result r = vk::sign::judge_status(
        0, newsig + good + note("file@velkor", "[GNUPG:] NOTATION_DATA a%0Ab\n") + validsig,
        {kPrimary}, "image.qx");
    EXPECT_EQ(r.verdict, Verdict::OtherFile);
    // %0A is decoded to a newline and then shown as \x0a. Written out raw, it would let a signed
    // name start a line of its own in a log.
    EXPECT_EQ(r.detail, "it signs a\\x0ab");
}

// ---- sealkit -a 3 and -a 4 ----

TEST_F(Signatures, SealkitSignsWithEd25519AndRsaKeysAndChecksByHand) {
    // The two rows cover both algorithms and both encodings of the secret key file. The encoding
    // of the key must not carry over to the signature, which is binary in either case.
    struct Case {
        const char* name;
        std::string key;
        bool armour;
    } cases[] = {{"ed25519, armoured secret key", "alpha", true},
                 {"rsa, binary secret key", "rsa", false}};
    for (const auto& c : cases) {
        write_file(sigt::kSigningKeyFile, keys().secret_key(c.key, c.armour), 0600);
        sigt::end_maker_agent();
        const std::string sig = kWork + "/data.sig";
        // The destination exists beforehand, so the run has to replace it. Were the old text left
        // in place, the checks below would fail.
        write_file(sig, "an older signature");
        auto r = sealkit({"-a", "3", "-s", kData, "-d", sig});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        std::string bytes = read_file(sig);
        EXPECT_EQ(bytes.find("-----BEGIN"), std::string::npos)
            << c.name << ": binary signature expected";
        // A plain gpgv with nothing but the public key accepts it: the format is the standard one.
        write_file(kWork + "/pub.gpg", keys().public_keys({c.key}, false));
        // --status-fd 1 puts the machine-readable lines on stdout, where sh_out() collects them,
        // while the readable messages on stderr are dropped.
        std::string status = sh_out("gpgv --homedir " + kWork + " --keyring " + kWork +
                                    "/pub.gpg --status-fd 1 " + sig + " " + kData + " 2>/dev/null");
        EXPECT_NE(status.find("[GNUPG:] VALIDSIG"), std::string::npos) << c.name << ": " << status;
        // The newline is part of the search because the primary fingerprint is the last field of
        // the VALIDSIG line; the same digits in the middle of a line do not count.
        EXPECT_NE(status.find(keys().fpr.at(c.key) + "\n"), std::string::npos)
            << c.name << ": " << status;

        // The signature names the file it signs, in its signed part.
        EXPECT_NE(status.find("[GNUPG:] NOTATION_NAME file@velkor\n"), std::string::npos)
            << c.name << ": " << status;
        EXPECT_NE(status.find("[GNUPG:] NOTATION_DATA data.bin\n"), std::string::npos)
            << c.name << ": " << status;

        auto ok = sealkit({"-a", "4", "-s", kData, "-d", sig});
        EXPECT_EQ(ok.status, 0) << c.name << ": " << ok.err;
        EXPECT_EQ(ok.out, sig + ": good signature by key " + keys().fpr.at(c.key) + "\n" + sig +
                              ": signs file data.bin\n");
        // The signature names data.bin and the file is other.bin, so both content and name are
        // wrong. The result is "bad": content is judged first, and the name of a signature that
        // does not verify means nothing.
        auto bad = sealkit({"-a", "4", "-s", kOther, "-d", sig});
        EXPECT_EQ(bad.status, 1) << c.name;
        EXPECT_NE(bad.err.find("signature " + sig + " bad"), std::string::npos) << bad.err;
        EXPECT_EQ(bad.out, "");
        std::vector<std::string> names = dir_names(kWork);
        EXPECT_EQ(names, (std::vector<std::string>{"data.sig", "pub.gpg"})) << "no temporary left";
        sh("rm -f " + kWork + "/pub.gpg");
    }
    // The environment names the key file where images are built.
    sh("mv " + sigt::kSigningKeyFile + " /tmp/builder.key");
    // The key left by the last round, the RSA one, was moved away from the default path, so
    // signing can succeed only through the variable.
    auto r = sealkit({"-a", "3", "-s", kOther, "-d", kWork + "/o.sig"},
                     {"SEALKIT_SIGNING_KEY_FILE=/tmp/builder.key"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sealkit({"-a", "4", "-s", kOther, "-d", kWork + "/o.sig"}).status, 0);
}

// Each failure has to give exit status 1, an empty stdout and exactly one line on stderr. The
// whole line is compared, so any extra output from gpgv that came through would fail the test.
TEST_F(Signatures, SealkitCheckSaysWhichFailure) {
    const auto& k = keys();
    std::string tampered = read_file(kData);
    tampered[100] ^= 0x20;
    const std::string tampered_path = put("tampered.bin", tampered);
    struct Case {
        const char* name;
        std::string sig; // empty: no signature file
        std::string data;
        const char* expect;
    } cases[] = {
        {"tampered file", k.sign("alpha", kData), tampered_path, "bad"},
        {"signature of another file", k.sign("rsa", kOther), kData, "bad"},
        {"unconfigured key", k.sign("stranger", kData), kData,
         "made by a key that is not configured"},
        {"expired key", k.sig_of_expired.at(kData), kData, "made by an expired key"},
        {"revoked key", k.sig_of_revoked.at(kData), kData, "made by a revoked key"},
        {"expired signature", k.expired_sig.at(kData), kData, "expired"},
        {"signature naming no file", k.sign("alpha", kData, "", "-"), kData,
         "is for another file: it names no file"},
        {"missing signature", "", kData, "missing"},
    };
    // The key behind the expired signature has to be configured too, otherwise the message would
    // speak of an unconfigured key before the date came into play.
    configure(keys().public_keys({"alpha", "rsa", "expired", "revoked", "oldsig"}, true));
    const std::string sig = kWork + "/c.sig";
    for (const auto& c : cases) {
        // Removes the signature of the case before; the last case writes none and depends on the
        // path being free.
        sh("rm -f " + sig);
        if (!c.sig.empty()) write_file(sig, c.sig);
        auto r = sealkit({"-a", "4", "-s", c.data, "-d", sig});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "sealkit: signature " + sig + " " + c.expect + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }

    // The signature and the data are good here, so the mode of the key file is the sole reason for
    // the refusal.
    write_file(sig, k.sign("alpha", kData));
    chmod(sigt::kKeysFile.c_str(), 0666);
    auto w = sealkit({"-a", "4", "-s", kData, "-d", sig});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, "sealkit: image signing keys file " + sigt::kKeysFile +
                         ": writable by group or others\n");
    sh("rm -f " + sigt::kKeysFile);
    // For the Verifier an absent key file means that checks are off, but someone who asks for a
    // check by hand must not get a success that nothing backs. The action therefore treats it as a
    // failure.
    auto none = sealkit({"-a", "4", "-s", kData, "-d", sig});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(sigt::kKeysFile + ": missing"), std::string::npos) << none.err;
    auto nodata = sealkit({"-a", "4", "-s", kWork + "/nothing", "-d", sig});
    EXPECT_EQ(nodata.status, 1);
}

TEST_F(Signatures, SigningKeySettingFollowsTheSecretRules) {
    const std::string secret = keys().secret_key("alpha", true);
    // A key protected by a passphrase cannot be used: there is nobody to ask.
    int st = -1;
    // Loopback mode takes the passphrase from the command line, so no prompt appears while this
    // key is made and exported.
    sh_out("gpg --homedir " + sigt::kMaker +
               " --batch --pinentry-mode loopback --passphrase pw1 "
               "--quick-gen-key 'Protected <p@build>' ed25519 sign 0 2>/dev/null",
           &st);
    ASSERT_EQ(st, 0);
    const std::string protected_key =
        sh_out("gpg --homedir " + sigt::kMaker +
               " --batch --pinentry-mode loopback "
               "--passphrase pw1 --armor --export-secret-keys p@build 2>/dev/null");
    sigt::end_maker_agent();
    // Confirms that the export really holds a secret key; an empty file would be refused too, but
    // for a different reason than the passphrase.
    ASSERT_NE(protected_key.find("PRIVATE KEY"), std::string::npos);
    // content is written with mode 0600 and setup then changes what the case is about. The
    // passphrase case has a well-formed file with the right mode, so it passes the file checks and
    // fails at signing; its message names the data file and not the setting.
    struct Case {
        const char* name;
        std::string content;
        std::string setup; // shell text run after the file is written
        std::string expect;
        bool names_file; // the message names the setting file
    } cases[] = {
        {"missing", secret, "rm -f " + sigt::kSigningKeyFile, "missing", true},
        {"group readable", secret, "chmod 640 " + sigt::kSigningKeyFile, "group or others", true},
        {"world readable", secret, "chmod 604 " + sigt::kSigningKeyFile, "group or others", true},
        {"a directory", secret,
         "rm -f " + sigt::kSigningKeyFile + "; mkdir -m 700 " + sigt::kSigningKeyFile,
         "not a regular file", true},
        {"a public key only", keys().public_keys({"alpha"}, true), "",
         "holds no OpenPGP secret key", true},
        {"no key at all", "not a key\n", "", "holds no OpenPGP secret key", true},
        {"protected by a passphrase", protected_key, "", "signing " + kData + " failed", false},
    };
    const std::string dst = kWork + "/k.sig";
    for (const auto& c : cases) {
        sh("rm -rf " + sigt::kSigningKeyFile);
        write_file(sigt::kSigningKeyFile, c.content, 0600);
        if (!c.setup.empty()) { ASSERT_EQ(sh(c.setup), 0) << c.name; }
        // The old content marks the destination: a failed run must leave an earlier signature byte
        // for byte as it was, and no temporary beside it.
        write_file(dst, "previous");
        auto r = sealkit({"-a", "3", "-s", kData, "-d", dst});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.name << ": " << r.err;
        if (c.names_file) {
            EXPECT_NE(r.err.find(sigt::kSigningKeyFile), std::string::npos)
                << c.name << ": " << r.err;
        }
        EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos) << c.name << ": key material shown";
        EXPECT_EQ(read_file(dst), "previous") << c.name;
        EXPECT_EQ(dir_names(kWork), std::vector<std::string>{"k.sig"}) << c.name;
    }
    // Checked after the loop, so it covers the failed runs as well: an agent started for a key
    // that then could not sign has to end too.
    auto left = agents_left();
    EXPECT_TRUE(left.empty()) << left.front();

    // Source errors leave no signature either.
    write_file(sigt::kSigningKeyFile, secret, 0600);
    // The destination is removed so that its absence further down shows that the failed runs did
    // not create it.
    sh("rm -f " + dst);
    auto r = sealkit({"-a", "3", "-s", kWork + "/nothing", "-d", dst});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kWork + "/nothing: No such file or directory"), std::string::npos)
        << r.err;
    r = sealkit({"-a", "3", "-s", kWork, "-d", dst});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dst));
    r = sealkit({"-a", "3", "-s", kData, "-d", kWork + "/no/dir/k.sig"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(Signatures, SigningKeyNeverReachesAChildsArgvOrEnvironment) {
    const std::string secret = keys().secret_key("alpha", true);
    write_file(sigt::kSigningKeyFile, secret, 0600);
    sigt::end_maker_agent();
    // A line from the middle of the armoured key: its base64 body.
    auto body = sigt::lines_of(secret);
    // Guards the loop below, which skips three lines at either end and with six lines or fewer
    // would compare nothing and pass.
    ASSERT_GT(body.size(), 6u);
    const std::string trace = kWork + "/exec.trace";
    // -f follows the child processes, -v prints their environment in full and -s 65536 keeps long
    // strings from being cut. Without these, key text could sit in an exec call and not appear in
    // the trace.
    auto r = run({"strace", "-f", "-v", "-s", "65536", "-e", "trace=execve", "-o", trace,
                  bin("sealkit"), "-a", "3", "-s", kData, "-d", kWork + "/t.sig"},
                 {}, {"ASAN_OPTIONS=detect_leaks=0"}, 120); // no leak checker under ptrace
    ASSERT_EQ(r.status, 0) << r.err;
    std::string t = read_file(trace);
    // Shows that the import was really traced. The bracket after --import closes the argument
    // list, so no file name follows and the key has to come over standard input.
    EXPECT_NE(t.find("\"--import\"]"), std::string::npos)
        << "the key is read from standard input: " << t;
    // The skipped lines are the armour's frame: header, blank line, checksum and footer. An empty
    // string would be found in any text and fail the test for nothing. With 12 lines, those at
    // index 3 to 8 are searched for.
    for (size_t i = 3; i + 3 < body.size(); ++i)
        EXPECT_EQ(t.find(body[i]), std::string::npos) << "key material in an exec call";
    EXPECT_EQ(t.find(sigt::kSigningKeyFile), std::string::npos)
        << "not even the key file's name is passed on";
    // The traced run must also have made a usable signature; a run that gave up early would have
    // little to reveal.
    EXPECT_EQ(sealkit({"-a", "4", "-s", kData, "-d", kWork + "/t.sig"}).status, 0);
}

} // namespace
