// stepgate installation with verification keys configured: the image must
// carry a good detached signature by one of them; the signature is stored
// beside the image and goes with it. Without keys nothing changes. The real
// binary, real keys, real gpgv.
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/statfs.h>

#include <map>
#include <memory>

#include "test_sign_fixture.hpp"
#include "test_stepgate_fixture.hpp"

using namespace sgt;
using vk::test::exists;
using vk::test::read_file;
using vk::test::sh;
using vk::test::write_file;

namespace {

// The suite builds its images once here and each test copies them to /data, because a run deletes
// the image it was given.
const std::string kImages = "/tmp/signed-images";
std::string img(const std::string& v) {
    return "velkor-" + v + ".img";
}
std::string cfg(const std::string& name) {
    return kCfg + "/" + name;
}
std::string master(const std::string& v) {
    return kImages + "/" + img(v);
}

// Held by pointer because the keys can only be made in SetUpTestSuite, after the images they sign
// exist; TearDownTestSuite drops them before the program ends.
std::unique_ptr<sigt::Keys> g_keys;

// Every test starts with four keys configured and the two master images ready to copy. A test lays
// out its state with source and stored_with_boot_link, runs stepgate, then compares the stored
// names, the boot link and the exact messages.
class SignedInstall : public StepgateTest {
protected:
    static void SetUpTestSuite() {
        vk::test::make_dirs(kImages);
        make_image(master("1.0.3"));
        make_image(master("1.0.4"), {.padding = 1000});
        // make_keys is given the paths of the masters, so both files must be there already. Its
        // ready signatures by the expired and revoked keys are looked up later by these same
        // paths.
        g_keys = std::make_unique<sigt::Keys>(sigt::make_keys({master("1.0.3"), master("1.0.4")}));
        sigt::end_maker_agent();
    }
    static void TearDownTestSuite() { g_keys.reset(); }
    void SetUp() override {
        StepgateTest::SetUp();
        // The expired and revoked keys are configured too, so that their signatures get a verdict
        // of their own instead of "not configured". The key called stranger is left out on purpose
        // and stands for that last case.
        configure({"alpha", "rsa", "expired", "revoked"});
    }
    void TearDown() override {
        // MNT_DETACH takes the file system away even while something still uses it. In tests that
        // mounted nothing the call merely fails, and its result is ignored.
        umount2(kCfg.c_str(), MNT_DETACH); // the space test's small file system
        sigt::end_maker_agent();
    }

    static const sigt::Keys& keys() { return *g_keys; }
    static void configure(const std::vector<std::string>& names, mode_t mode = 0644) {
        write_file(sigt::kKeysFile, keys().public_keys(names, true), mode);
        chmod(sigt::kKeysFile.c_str(), mode);
    }
    // The source image 1.0.3 (or another one's content) in /data, with sig beside it when not empty.
    static void source(const std::string& sig, const std::string& content_of = "1.0.3") {
        must({"cp", master(content_of), "/data/" + img("1.0.3")});
        // A signature left by an earlier case must go first, or an empty sig would not mean a
        // missing signature.
        sh("rm -f /data/" + img("1.0.3") + ".sig");
        if (!sig.empty()) write_file("/data/" + img("1.0.3") + ".sig", sig);
    }
    // Gives a refused run something to leave alone: two older images and a boot link on 0.9.1.
    // Their signatures are plain text, good enough for tests that only look at which files stay.
    static void stored_with_boot_link() {
        for (const char* v : {"0.9.0", "0.9.1"}) {
            store(img(v));
            write_file(cfg(img(v)) + ".sig", std::string("signature of ") + v);
        }
        point_boot_link(img("0.9.1"));
    }
};

bool unpacked(const std::vector<std::string>& log) {
    // rfind with position 0 can match at the start only, so this is a prefix test on the logged
    // command.
    for (auto& l : log)
        if (l.rfind("tar ", 0) == 0) return true;
    return false;
}

// An image another account owns can be rewritten by it after the check: the
// run checks and reads a private copy, so what is stored is what was signed.
TEST_F(SignedInstall, ImageOthersCanChangeIsCheckedAndStoredAsSigned) {
    stored_with_boot_link();
    source(keys().sign("alpha", master("1.0.3")));
    const std::string src = "/data/" + img("1.0.3");
    // 65534 is the usual number of nobody, the account that rewrites the image below and so needs
    // to own it.
    ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
    // Checked and unpacked; held at the space reclaim (statfs) meanwhile.
    vk::test::Background run({"strace", "-qq", "-o", "/dev/null", "-e",
                              "inject=statfs:delay_enter=2000000", vk::test::bin("stepgate"), "-v",
                              "1.0.3", "-p", "/data"},
                             "foreign", {"ASAN_OPTIONS=detect_leaks=0"});
    // The injected delay holds each statfs for 2000000 microseconds, two seconds, and the rewrite
    // has to fall into that window. The search compares the program's own first argument, so it
    // finds stepgate and not the strace that started it.
    ASSERT_TRUE(vk::test::eventually([&] {
        return !vk::test::processes_of(vk::test::bin("stepgate"), SYS_statfs).empty();
    })) << run.err();
    // Its owner rewrites the image in place: the same file, another content.
    ASSERT_EQ(sh("runuser -u nobody -- sh -c 'cat " + master("1.0.4") + " > " + src + "'"), 0);
    run.wait();
    EXPECT_EQ(run.out(), "0\n") << run.err();
    EXPECT_EQ(read_file(cfg(img("1.0.3"))), read_file(master("1.0.3")));
    EXPECT_EQ(boot_target(), img("1.0.3"));
}

TEST_F(SignedInstall, InstallsOnlyWithAGoodSignatureByAConfiguredKey) {
    const auto& k = keys();
    const std::string good = k.sign("alpha", master("1.0.3"));
    std::string tampered = read_file(master("1.0.3"));
    // The verdict is the text that follows the signature's path in the message: "missing" is
    // expected as "upgrade_image: signature /data/velkor-1.0.3.img.sig missing".
    struct Case {
        const char* what;
        std::string sig;     // empty: none
        std::string content; // version whose image is the source's content
        const char* verdict; // nullptr: installs
    } cases[] = {
        {"ed25519", good, "1.0.3", nullptr},
        {"rsa", k.sign("rsa", master("1.0.3")), "1.0.3", nullptr},
        {"missing signature", "", "1.0.3", "missing"},
        {"signature of another image", k.sign("alpha", master("1.0.4")), "1.0.3", "bad"},
        {"another image under the signed one's name", good, "1.0.4", "bad"},
        {"unconfigured key", k.sign("stranger", master("1.0.3")), "1.0.3",
         "made by a key that is not configured"},
        {"expired key", k.sig_of_expired.at(master("1.0.3")), "1.0.3", "made by an expired key"},
        {"revoked key", k.sig_of_revoked.at(master("1.0.3")), "1.0.3", "made by a revoked key"},
        // An older release and its good signature, copied under this version's name.
        {"older image with its signature under a newer name", k.sign("alpha", master("1.0.4")),
         "1.0.4", "is for another file: it signs velkor-1.0.4.img"},
        {"signature naming no file", k.sign("alpha", master("1.0.3"), "", "-"), "1.0.3",
         "is for another file: it names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have installed 1.0.3 and moved the link, so each one starts over.
        // The reset empties /home/syslog, the key file included, which is why configure has to
        // come after it.
        vk::test::reset_fixed_dirs();
        configure({"alpha", "rsa", "expired", "revoked"});
        stored_with_boot_link();
        source(c.sig, c.content);
        // Taken after the whole setup, so that any difference found later was made by the run.
        const auto before = config_names();
        RunResult r = stepgate({"-v", "1.0.3", "-p", "/data"});
        const std::string sig_path = "/data/" + img("1.0.3") + ".sig";
        if (!c.verdict) {
            EXPECT_EQ(r.out, "0\n") << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(boot_target(), img("1.0.3"));
            EXPECT_EQ(read_file(cfg(img("1.0.3"))), read_file(master("1.0.3")));
            EXPECT_EQ(read_file(cfg(img("1.0.3")) + ".sig"), c.sig)
                << "the signature checked is stored";
        } else {
            EXPECT_EQ(r.out, "5\n");
            // Standard error is compared whole, so one additional line of diagnostics fails the
            // case as well.
            EXPECT_EQ(r.err, "upgrade_image: signature " + sig_path + " " + c.verdict +
                                 "\nimage_return_check; upgrade image fails, error code=5\n");
            EXPECT_EQ(config_names(), before) << "nothing stored, nothing removed";
            EXPECT_EQ(boot_target(), img("0.9.1"));
            EXPECT_FALSE(unpacked(log_lines())) << "nothing unpacked";
        }
        // The source goes after every outcome, and its signature with it.
        EXPECT_FALSE(exists("/data/" + img("1.0.3")));
        EXPECT_FALSE(exists(sig_path));
    }
}

// A key file that exists but cannot be relied on must stop the installation; it must not count as
// having no keys. The image carries a good signature each time, so the key file alone decides.
TEST_F(SignedInstall, UnfitKeyFileFailsTheInstallation) {
    struct Case {
        const char* what;
        const char* setup;
        const char* expect;
    } cases[] = {
        {"writable by others", "chmod 666 /home/syslog/config/image_signing_keys",
         "writable by group or others"},
        {"not root's", "chown nobody /home/syslog/config/image_signing_keys", "not owned by root"},
        {"no key in it", "echo junk > /home/syslog/config/image_signing_keys",
         "holds no OpenPGP public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // write_file removes the old file and creates a new one, so the owner and mode spoiled by
        // the previous case do not carry over.
        configure({"alpha"});
        ASSERT_EQ(sh(c.setup), 0);
        stored_with_boot_link();
        source(keys().sign("alpha", master("1.0.3")));
        const auto before = config_names();
        RunResult r = stepgate({"-v", "1.0.3", "-p", "/data"});
        EXPECT_EQ(r.out, "5\n");
        EXPECT_EQ(r.err, "upgrade_image: image signing keys file " + sigt::kKeysFile + ": " +
                             c.expect +
                             "\nimage_return_check; upgrade image fails, error code=5\n");
        EXPECT_EQ(config_names(), before);
        EXPECT_EQ(boot_target(), img("0.9.1"));
    }
    // The environment names the key file; a fit one there is used.
    write_file("/tmp/keys.asc", keys().public_keys({"rsa"}, false), 0644);
    // The default file still holds the junk of the last case, so success here shows that the file
    // named by the environment was used in its place.
    source(keys().sign("rsa", master("1.0.3")));
    RunResult r = stepgate({"-v", "1.0.3", "-p", "/data"}, {"STEPGATE_SIGNING_KEYS=/tmp/keys.asc"});
    EXPECT_EQ(r.out, "0\n") << r.err;

    // A setting naming a file that is not there (stale), or a name that
    // cannot be examined: checks were asked for, so nothing unsigned installs,
    // whether or not the default file exists.
    for (const std::string setting : {"/tmp/none.asc", "/tmp/keys.asc/keys"}) {
        for (bool default_file : {true, false}) {
            SCOPED_TRACE(setting + (default_file ? ", default file there" : ""));
            if (default_file)
                configure({"alpha"});
            else
                sh("rm -f " + sigt::kKeysFile);
            // The rsa installation above moved the link to 1.0.3; without putting it back on 0.9.1
            // the last check of the loop could not hold.
            stored_with_boot_link();
            // Without a signature this image would install if an unusable setting switched the
            // checks off.
            source("");
            r = stepgate({"-v", "1.0.3", "-p", "/data"}, {"STEPGATE_SIGNING_KEYS=" + setting});
            EXPECT_EQ(r.out, "5\n");
            // The second setting leads through /tmp/keys.asc, a regular file written above, so
            // looking it up gives ENOTDIR, "Not a directory". The first one does not exist and is
            // reported as missing.
            EXPECT_EQ(r.err, "upgrade_image: image signing keys file " + setting + ": " +
                                 (setting == "/tmp/none.asc" ? "missing" : "Not a directory") +
                                 "\nimage_return_check; upgrade image fails, error code=5\n");
            EXPECT_EQ(boot_target(), img("0.9.1"));
        }
    }
}

TEST_F(SignedInstall, StoredSignatureIsCheckedAgainOnReinstallFromTheConfigurationDirectory) {
    // This first run puts both the image and its signature into the configuration directory, which
    // then serves as the source of the reinstallations below.
    source(keys().sign("alpha", master("1.0.3")));
    RunResult r = stepgate({"-v", "1.0.3", "-p", "/data"});
    ASSERT_EQ(r.out, "0\n") << r.err;
    ASSERT_TRUE(exists(cfg(img("1.0.3")) + ".sig"));

    // Reinstalling the stored image: verified like any other.
    r = stepgate({"-v", "1.0.3", "-p", kCfg});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(boot_target(), img("1.0.3"));
    EXPECT_TRUE(exists(cfg(img("1.0.3")))) << "the boot image is never removed";
    EXPECT_TRUE(exists(cfg(img("1.0.3")) + ".sig")) << "nor its signature";

    // A stored signature exchanged for another key's, or lost: refused, nothing changes.
    store(img("1.0.4"), read_file(master("1.0.4")));
    // The signature matches the image's bytes; only its maker is wrong.
    write_file(cfg(img("1.0.4")) + ".sig", keys().sign("stranger", master("1.0.4")));
    r = stepgate({"-v", "1.0.4", "-p", kCfg});
    EXPECT_EQ(r.out, "5\n");
    EXPECT_NE(
        r.err.find("signature " + cfg(img("1.0.4")) + ".sig made by a key that is not configured"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(boot_target(), img("1.0.3"));
    // Shows that 1.0.3 still reinstalls after the refusal, so the lost signature is the only
    // difference in the last run.
    r = stepgate({"-v", "1.0.3", "-p", kCfg});
    ASSERT_EQ(r.out, "0\n") << r.err;
    sh("rm -f " + cfg(img("1.0.3")) + ".sig");
    r = stepgate({"-v", "1.0.3", "-p", kCfg});
    EXPECT_EQ(r.out, "5\n");
    EXPECT_NE(r.err.find("signature " + cfg(img("1.0.3")) + ".sig missing"), std::string::npos)
        << r.err;
    EXPECT_EQ(boot_target(), img("1.0.3"));
}

TEST_F(SignedInstall, KeepThreeRemovesAnImagesSignatureWithIt) {
    // 0.1.0 is written last and is thus the newest file, yet it has the lowest version; its
    // removal shows that versions decide and not file times.
    for (const char* v : {"1.0.0", "1.0.1", "1.0.2", "0.1.0"}) {
        store(img(v));
        write_file(cfg(img(v)) + ".sig", std::string("signature of ") + v);
    }
    point_boot_link(img("1.0.2"));
    source(keys().sign("rsa", master("1.0.3")));
    RunResult r = stepgate({"-v", "1.0.3", "-p", "/data"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    // The run reports the removed image only. That its signature went too is seen in the list of
    // names below.
    EXPECT_EQ(removed(r), std::vector<std::string>{cfg(img("0.1.0"))});
    EXPECT_EQ(config_names(), (std::vector<std::string>{
                                  "start-point.img", img("1.0.0"), img("1.0.0") + ".sig",
                                  img("1.0.1"), img("1.0.1") + ".sig", img("1.0.2"),
                                  img("1.0.2") + ".sig", img("1.0.3"), img("1.0.3") + ".sig"}));
}

TEST_F(SignedInstall, SpaceReclaimRemovesSignaturesAndCountsTheNewOne) {
    const std::string image = read_file(master("1.0.4"));
    // Rounds up to whole 4096-byte pages, the unit tmpfs hands out: 10000 bytes give (10000 +
    // 4095) / 4096 = 3 pages.
    const size_t pages = (image.size() + 4095) / 4096;
    const size_t stored_pages = 4;
    // Room for the image but not for its signature too: one more image has to go.
    size_t total = 3 * (stored_pages + 1) + pages;
    ASSERT_EQ(
        mount("cfg", kCfg.c_str(), "tmpfs", 0, ("size=" + std::to_string(total * 4096)).c_str()),
        0);
    for (const char* v : {"1.0.2", "1.0.1", "1.0.0"}) {
        store(img(v), std::string(stored_pages * 4096, 'i'));
        write_file(cfg(img(v)) + ".sig", "s");
    }
    point_boot_link(img("1.0.2"));
    struct statfs sf;
    // Checks the arithmetic before the run: were the free space a page larger, nothing would have
    // to go and the test would prove nothing.
    ASSERT_EQ(statfs(kCfg.c_str(), &sf), 0);
    ASSERT_EQ(sf.f_bavail, pages);
    must({"cp", master("1.0.4"), "/data/" + img("1.0.4")});
    write_file("/data/" + img("1.0.4") + ".sig", keys().sign("alpha", master("1.0.4")));
    RunResult r = stepgate({"-v", "1.0.4", "-p", "/data"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(removed(r), std::vector<std::string>{cfg(img("1.0.0"))});
    EXPECT_EQ(config_names(),
              (std::vector<std::string>{"start-point.img", img("1.0.1"), img("1.0.1") + ".sig",
                                        img("1.0.2"), img("1.0.2") + ".sig", img("1.0.4"),
                                        img("1.0.4") + ".sig"}));
}

// Started with standard error closed (cron): the run's own messages and those
// of its children go nowhere, not into a file of the run (the lock file).
TEST_F(SignedInstall, ClosedStandardErrorReachesNoFileOfTheRun) {
    stored_with_boot_link();
    // The unsigned round has to come first. It expects the link still on 0.9.1, and the state is
    // laid out only once, before the loop.
    for (bool signed_image : {false, true}) {
        SCOPED_TRACE(signed_image ? "signed" : "unsigned");
        // Without this the lock file could hold text from an earlier run.
        sh("rm -f /run/stepgate.lock");
        source(signed_image ? keys().sign("alpha", master("1.0.3")) : "");
        // The shell gets the program as $0 and its arguments as $@, closes descriptor 2 and
        // becomes the program. The next file opened takes the lowest free number, so it could
        // become 2 and receive the messages.
        auto r = vk::test::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-",
                                vk::test::bin("stepgate"), "-v", "1.0.3", "-p", "/data"},
                               {}, {}, 120);
        EXPECT_EQ(r.out, signed_image ? "0\n" : "5\n");
        EXPECT_EQ(r.status, signed_image ? 0 : 5);
        EXPECT_EQ(read_file("/run/stepgate.lock"), "") << "messages in the lock file";
        EXPECT_EQ(boot_target(), img(signed_image ? "1.0.3" : "0.9.1"));
    }
}

TEST_F(SignedInstall, WithoutKeysEverythingIsAsBefore) {
    sh("rm -f " + sigt::kKeysFile);
    stored_with_boot_link();
    // The second round puts junk beside the image: without keys it must be neither checked,
    // complained about nor stored.
    for (const std::string& sig : {std::string(), std::string("not a signature")}) {
        source(sig);
        RunResult r = stepgate({"-v", "1.0.3", "-p", "/data"});
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(boot_target(), img("1.0.3"));
        EXPECT_FALSE(exists(cfg(img("1.0.3")) + ".sig")) << "no signature stored without keys";
        std::string link = "ln -sf " + img("1.0.3") + " " + kLink;
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"tar zxvf /data/" + img("1.0.3") + " -C /var/log/tmp",
                                            "cp /data/" + img("1.0.3") + " " + cfg(img("1.0.3")),
                                            link, link}));
        // The log is compared whole, so the second round must not see the first round's commands.
        sh("rm -f " + kLog);
    }
}

} // namespace
