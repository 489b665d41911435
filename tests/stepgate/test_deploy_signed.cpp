// stepgate -d with verification keys configured: the package and the
// downloaded cipher tool must each carry a good signature by a configured key,
// checked before anything is started or unpacked.
#include <memory>

#include "test_deploy_fixture.hpp"
#include "test_sign_fixture.hpp"

namespace {

using namespace dpt;

// Second line of stderr in every refusal below. The tests compare the whole of stderr, so its
// wording and final newline both count.
const std::string kCode1 = "image_return_check; upgrade image fails, error code=1\n";
// Masters are made once for the suite and copied into the download directory for each run.
// Signatures are made over the masters and fit the copies because the bytes are the same.
const std::string kMasters = "/tmp/signed-download";
const std::string kMasterPkg = kMasters + "/image.qx";
const std::string kMasterTool = kMasters + "/sealkit.sbin";

// Null until SetUpTestSuite has filled it. keys() dereferences it unchecked, so it may be used
// only between the suite's set-up and tear-down.
std::unique_ptr<sigt::Keys> g_keys;

class SignedDeploy : public Deploy {
protected:
    // Hides the static method of the base, so the base's database and interface set-up has to be
    // called by name.
    static void SetUpTestSuite() {
        Deploy::SetUpTestSuite();
        vk::test::make_dirs(kMasters);
        // Sealing needs the passphrase setting, and the per-test SetUp that normally writes it has
        // not run yet.
        write_file("/home/syslog/config/image_passphrase", kPass + "\n", 0600);
        seal(make_payload(), kMasterPkg);
        must_sh("cp " + bin("sealkit") + " " + kMasterTool);
        // Both masters must exist by now: the signatures by the revoked and expired keys are
        // looked up later by these two paths.
        g_keys = std::make_unique<sigt::Keys>(sigt::make_keys({kMasterPkg, kMasterTool}));
        sigt::end_maker_agent();
    }
    static void TearDownTestSuite() { g_keys.reset(); }
    void SetUp() override {
        Deploy::SetUp();
        // "stranger" is left out on purpose, so its signature comes from an unconfigured key. The
        // expired and revoked keys are configured, so they are refused for their state and not as
        // unknown.
        write_file(sigt::kKeysFile,
                   keys().public_keys({"alpha", "rsa", "expired", "revoked"}, true), 0644);
    }
    void TearDown() override { sigt::end_maker_agent(); }
    static const sigt::Keys& keys() { return *g_keys; }

    // The download: package and tool, each with its signature when one is given.
    static void download(const std::string& pkg_sig, const std::string& tool_sig) {
        must_sh("cp " + kMasterPkg + " " + kPackage);
        must_sh("install -o root -m 0755 " + kMasterTool + " " + kTool);
        // An empty text writes no .sig file at all, not an empty one. The "missing" cases rest on
        // this.
        if (!pkg_sig.empty()) write_file(kPackage + ".sig", pkg_sig);
        if (!tool_sig.empty()) write_file(kTool + ".sig", tool_sig);
    }
};

TEST_F(SignedDeploy, SignedPackageAndToolAreDeployed) {
    write_file(kFlag, "");
    download(keys().sign("alpha", kMasterPkg), keys().sign("rsa", kMasterTool));
    RunResult r = stepgate({"-d"}, {}, true);
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(read_file("/home/syslog/www/deployed.txt"), "new web file\n");
    // Both checked before the first start; the tool starts from the descriptor that was checked.
    std::string t = read_file(kTrace);
    const size_t gpgv = t.find("[\"gpgv\"");
    const size_t start = t.find("execveat(");
    ASSERT_NE(gpgv, std::string::npos) << t;
    ASSERT_NE(start, std::string::npos) << t;
    // Searching from gpgv + 1 finds the second check. If there was only one, find returns npos,
    // the largest size_t, and the comparison fails.
    EXPECT_LT(t.find("[\"gpgv\"", gpgv + 1), start) << "two checks before the tool starts: " << t;
    EXPECT_LT(t.find("[\"gpgv\"", gpgv + 1), t.find("/sbin/ifup eth0")) << t;
    // A start by path would open the file a second time, and that need not be the file whose
    // signature was checked.
    EXPECT_EQ(t.find("execve(\"/var/lib/download/sealkit.sbin\""), std::string::npos)
        << "started by name: " << t;
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"})
        << "signatures cleaned up too";
    EXPECT_EQ(firmware_of(7), kNewFirmware);
}

TEST_F(SignedDeploy, UnsignedOrBadlySignedDownloadsAreNeitherRunNorUnpacked) {
    const auto& k = keys();
    const std::string pkg_good = k.sign("alpha", kMasterPkg);
    const std::string tool_good = k.sign("rsa", kMasterTool);
    struct Case {
        const char* what;
        std::string pkg_sig, tool_sig;
        std::string message;
    } cases[] = {
        {"unsigned tool", pkg_good, "", kTool + ".sig missing"},
        {"unsigned package", "", tool_good, kPackage + ".sig missing"},
        {"nothing signed", "", "", kPackage + ".sig missing"},
        {"package signature of the tool", k.sign("alpha", kMasterTool), tool_good,
         kPackage + ".sig bad"},
        {"tool signed by a stranger", pkg_good, k.sign("stranger", kMasterTool),
         kTool + ".sig made by a key that is not configured"},
        {"package signed by a revoked key", k.sig_of_revoked.at(kMasterPkg), tool_good,
         kPackage + ".sig made by a revoked key"},
        {"tool signed by an expired key", pkg_good, k.sig_of_expired.at(kMasterTool),
         kTool + ".sig made by an expired key"},
        // Good signatures of the very bytes, made for another name (or for none).
        {"package signed as another file", k.sign("alpha", kMasterPkg, "", "image.qx.old"),
         tool_good, kPackage + ".sig is for another file: it signs image.qx.old"},
        {"tool signed as the package", pkg_good, k.sign("rsa", kMasterTool, "", "image.qx"),
         kTool + ".sig is for another file: it signs image.qx"},
        {"package signature naming no file", k.sign("alpha", kMasterPkg, "", "-"), tool_good,
         kPackage + ".sig is for another file: it names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        download(c.pkg_sig, c.tool_sig);
        RunResult r = stepgate({"-d"}, {}, true);
        EXPECT_EQ(r.out, "1\n") << r.err;
        EXPECT_EQ(r.err, "extract_image: signature " + c.message + "\n" + kCode1);
        std::string t = read_file(kTrace);
        // The tool's decrypt arguments, in a shell text or an argument vector.
        EXPECT_EQ(t.find("-a 2 -s /var/lib/download/image.qx"), std::string::npos)
            << "the tool was started: " << t;
        EXPECT_EQ(t.find("\"-a\", \"2\", \"-s\", \"/var/lib/download/image.qx\""),
                  std::string::npos)
            << "the tool was started: " << t;
        EXPECT_TRUE(exec_lines(t, "tar zxvf").empty()) << "something was unpacked: " << t;
        EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
        EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
        EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)") << "recording goes on";
    }
}

// The tool reads the package again by name after its check: a package that
// someone else could change meanwhile is refused.
TEST_F(SignedDeploy, PackageOthersCanChangeIsRefused) {
    // Group-writable alone is as open as writable by all.
    for (const char* change : {"chown nobody ", "chmod 0666 ", "chmod 0664 "}) {
        SCOPED_TRACE(change);
        SetUp();
        download(keys().sign("alpha", kMasterPkg), keys().sign("rsa", kMasterTool));
        must_sh(change + kPackage);
        RunResult r = stepgate({"-d"}, {}, true);
        EXPECT_EQ(r.out, "1\n") << r.err;
        EXPECT_EQ(r.err, "extract_image: " + kPackage +
                             ": not root's own, or writable by group or others\n" + kCode1);
        std::string t = read_file(kTrace);
        EXPECT_EQ(t.find("\"-a\", \"2\", \"-s\", \"/var/lib/download/image.qx\""),
                  std::string::npos)
            << "the tool was started: " << t;
        EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    }
}

TEST_F(SignedDeploy, UnfitKeyFileRefusesTheDeployment) {
    download(keys().sign("alpha", kMasterPkg), keys().sign("rsa", kMasterTool));
    must_sh("chmod 0664 " + sigt::kKeysFile);
    RunResult r = stepgate({"-d"});
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_EQ(r.err, "extract_image: image signing keys file " + sigt::kKeysFile +
                         ": writable by group or others\n" + kCode1);
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));

    // A setting naming a file that is not there is an error, never "no keys".
    for (bool default_file : {true, false}) {
        SCOPED_TRACE(default_file ? "default file there" : "no default file");
        SetUp();
        if (!default_file) must_sh("rm -f " + sigt::kKeysFile);
        download("", "");
        r = stepgate({"-d"}, {"STEPGATE_SIGNING_KEYS=/tmp/none.asc"});
        EXPECT_EQ(r.out, "1\n") << r.err;
        EXPECT_EQ(r.err,
                  "extract_image: image signing keys file /tmp/none.asc: missing\n" + kCode1);
        EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    }
}

// The cipher tool reads the package by its name after the check: when another
// file has taken the name meanwhile (here while the interface is brought up,
// between the check and the first start), nothing is decrypted.
TEST_F(SignedDeploy, PackageReplacedAfterItsCheckIsNotDecrypted) {
    download(keys().sign("alpha", kMasterPkg), keys().sign("rsa", kMasterTool));
    // An unsigned package of the same kind, that would deploy.
    seal(make_payload("VERSION=6.6.6"), "/tmp/other.qx");
    write_file("/sbin/ifup",
               "#!/bin/sh\ncp /tmp/other.qx " + kPackage + ".new && mv -f " + kPackage + ".new " +
                   kPackage + "\n",
               0755);
    RunResult r = stepgate({"-d"}, {}, true);
    sh("rm -f /sbin/ifup");
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_NE(r.err.find("extract_image: " + kPackage + " is no longer the package checked\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kCode1), std::string::npos) << r.err;
    EXPECT_EQ(read_file(kTrace).find("\"-a\", \"2\", \"-s\", \"/var/lib/download/image.qx\""),
              std::string::npos)
        << "the tool was started";
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)");
}

} // namespace
