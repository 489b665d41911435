// Installation never trusts a name twice: the source directory is opened once,
// the source removed through it only while it is the file checked, an image
// others can change is copied (holes kept, bounded, stopped by a signal)
// before it is checked, and a check-list entry is judged by its real status.
// Swaps are made by an ordinary account, as on the box.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "test_sign_fixture.hpp"
#include "test_stepgate_fixture.hpp"

using namespace sgt;
using vk::test::Background;
using vk::test::eventually;
using vk::test::exists;
using vk::test::processes_of;
using vk::test::read_file;
using vk::test::sh;
using vk::test::write_file;

namespace {

using Clock = std::chrono::steady_clock;

std::string img(const std::string& v) {
    return "velkor-" + v + ".img";
}
std::string cfg(const std::string& name) {
    return kCfg + "/" + name;
}

const std::string kCode5 = "image_return_check; upgrade image fails, error code=5\n";

// A child of an ordinary account that exchanges two names of /data over and
// over (renameat2 RENAME_EXCHANGE) until stopped or for at most seconds.
class Swapper {
public:
    Swapper(const std::string& a, const std::string& b, int seconds) {
        pid_ = fork();
        if (pid_ != 0) return;
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until)
            syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        _exit(0);
    }
    ~Swapper() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    void pause() { kill(pid_, SIGSTOP), usleep(20000); }
    void resume() { kill(pid_, SIGCONT); }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// stepgate under strace with an injection, in the background.
Background traced(const std::vector<std::string>& args, const std::string& inject,
                  const std::string& tag, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {
        "strace", "-qq", "-o", "/dev/null", "-e", "inject=" + inject, vk::test::bin("stepgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = {"ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), env.begin(), env.end());
    return Background(argv, tag, e);
}

bool held_in(long nr) {
    return !processes_of(vk::test::bin("stepgate"), nr).empty();
}

class NamesOnce : public StepgateTest {
protected:
    void SetUp() override {
        StepgateTest::SetUp();
        ::unlink("/run/stepgate.lock");
    }
    void TearDown() override {
        for (const std::string& m : mounted_) umount2(m.c_str(), MNT_DETACH);
        mounted_.clear();
    }
    // A small file system of its own over dir, for the space cases.
    void small_fs(const std::string& dir, size_t mib) {
        std::string opts = "mode=0755,size=" + std::to_string(mib) + "m";
        ASSERT_EQ(mount("small", dir.c_str(), "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
        mounted_.push_back(dir);
    }
    static void configure_keys() {
        vk::test::sh("rm -rf " + sigt::kKeyDir + " && mkdir -p -m 700 " + sigt::kMaker);
        int st = -1;
        sigt::maker_gpg("--quick-gen-key 'Alpha <alpha@build>' ed25519 sign 0", &st);
        ASSERT_EQ(st, 0);
        write_file(sigt::kKeysFile, sigt::maker_gpg("--export alpha@build"));
        sigt::end_maker_agent();
    }
    std::vector<std::string> mounted_;
};

// -p names a directory an ordinary account can swap with a link to the
// configuration directory: whatever it names at the end, the image just
// installed (the boot image) stays.
TEST_F(NamesOnce, SourceRemovalNeverFollowsASwapIntoTheConfigurationDirectory) {
    const std::string master = "/tmp/master.img";
    std::string image = make_image(master);
    for (const char* v : {"3.0.0", "2.0.0"}) store(img(v));
    point_boot_link(img("3.0.0"));
    ASSERT_EQ(chmod("/data", 0777), 0);
    vk::test::make_dirs("/data/in");
    ASSERT_EQ(symlink(kCfg.c_str(), "/data/lnk"), 0);
    Swapper swapper("/data/in", "/data/lnk", 120);
    ASSERT_TRUE(swapper.started());
    int installed = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The image back in the real directory, with the names as they were.
        swapper.pause();
        if (fs::is_symlink("/data/in")) {
            ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, "/data/in", AT_FDCWD, "/data/lnk",
                              RENAME_EXCHANGE),
                      0);
        }
        must({"cp", master, "/data/in/" + img("9.0.0")});
        swapper.resume();
        RunResult r = stepgate({"-v", "9.0.0", "-p", "/data/in"});
        swapper.pause();
        if (r.out == "0\n") ++installed;
        if (installed == 0) continue;
        EXPECT_EQ(boot_target(), img("9.0.0")) << r.err;
        ASSERT_TRUE(exists(kLink)) << "the boot link dangles: " << r.err;
        EXPECT_TRUE(read_file(kLink) == image);
        swapper.resume();
    }
    EXPECT_GT(installed, 0);
}

// Nothing of the configuration directory is removed as a "source", whether -p
// names it, a link leads there, or the prefix leads there; elsewhere the
// source goes as before, with its signature.
TEST_F(NamesOnce, SourceRemovalLeavesTheConfigurationDirectoryAlone) {
    ASSERT_EQ(symlink(kCfg.c_str(), "/data/cfg"), 0);
    vk::test::make_dirs("/home/syslog/cli/other");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string source;
        bool removed;
    } cases[] = {
        {"usage error, -p the directory",
         {"-v", "2.0.0", "-p", kCfg, "-h"},
         cfg(img("2.0.0")),
         false},
        {"usage error, -p a link to it",
         {"-v", "2.0.0", "-p", "/data/cfg", "-h"},
         cfg(img("2.0.0")),
         false},
        {"usage error, a prefix leading there",
         {"-t", "../config/velkor", "-v", "2.0.0", "-p", "/home/syslog/cli/other", "-h"},
         cfg(img("2.0.0")),
         false},
        {"failed installation from it", {"-v", "2.0.0", "-p", kCfg}, cfg(img("2.0.0")), false},
        {"usage error elsewhere",
         {"-v", "2.0.0", "-p", "/data", "-h"},
         "/data/" + img("2.0.0"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* v : {"3.0.0", "2.0.0"}) store(img(v));
        point_boot_link(img("3.0.0"));
        write_file(c.source, "not an image");
        write_file(c.source + ".sig", "its signature");
        RunResult r = stepgate(c.args);
        EXPECT_NE(r.out, "0\n") << r.err;
        EXPECT_EQ(!exists(c.source), c.removed) << r.err;
        EXPECT_EQ(!exists(c.source + ".sig"), c.removed) << r.err;
        EXPECT_TRUE(exists(cfg(img("2.0.0"))));
        EXPECT_EQ(boot_target(), img("3.0.0"));
    }
}

// With keys configured, an image without its signature is refused before a
// byte of it is copied; a private copy never takes more than the free space.
TEST_F(NamesOnce, PrivateCopyComesAfterTheSignatureAndFitsTheFreeSpace) {
    struct Case {
        const char* what;
        bool keys;
        std::string setup; // makes /data/velkor-9.0.0.img
        std::string message;
    } cases[] = {
        {"no signature, 1 TiB sparse", true, "truncate -s 1T /data/velkor-9.0.0.img",
         "upgrade_image: signature /data/velkor-9.0.0.img.sig missing\n"},
        {"signature unreadable", true,
         "truncate -s 1T /data/velkor-9.0.0.img && mkdir /data/velkor-9.0.0.img.sig",
         "upgrade_image: signature /data/velkor-9.0.0.img.sig could not be checked: not a regular "
         "file\n"},
        {"more data than room, no keys", false, "head -c 48M /dev/urandom > /data/velkor-9.0.0.img",
         "upgrade_image: private copy of a file others can change: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        sh("rm -f " + sigt::kKeysFile);
        if (c.keys) configure_keys();
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        small_fs(kScratch, 32);
        ASSERT_EQ(sh(c.setup), 0);
        ASSERT_EQ(chown("/data/velkor-9.0.0.img", 65534, 65534), 0);
        auto t0 = Clock::now();
        RunResult r = stepgate({"-v", "9.0.0", "-p", "/data"});
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
        EXPECT_EQ(r.out, "5\n") << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(kCode5), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("private copy") != std::string::npos, !c.keys) << r.err;
        EXPECT_EQ(boot_target(), img("3.0.0"));
    }
    sh("rm -f " + sigt::kKeysFile);
}

// The private copy keeps the holes of a sparse image (no written zeros), and
// stops at SIGTERM as every other step does.
TEST_F(NamesOnce, PrivateCopyKeepsHolesAndStopsOnASignal) {
    store(img("3.0.0"));
    point_boot_link(img("3.0.0"));
    const std::string src = "/data/" + img("9.0.0");
    // A real image followed by a 1 GiB hole (gzip passes over trailing zeros).
    make_image(src);
    ASSERT_EQ(truncate(src.c_str(), 1 << 30), 0);
    ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
    // Held at the start of its first child, the unpacker: the copy is made.
    Background run =
        traced({"-v", "9.0.0", "-p", "/data"}, "pidfd_open:delay_enter=3000000", "holes");
    ASSERT_TRUE(eventually([&] { return held_in(SYS_pidfd_open); })) << run.err();
    std::vector<pid_t> tool = processes_of(vk::test::bin("stepgate"));
    ASSERT_EQ(tool.size(), 1u);
    bool found = false;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(tool[0]) + "/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind(kScratch + "/", 0) != 0) continue;
        struct stat st;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        if (!S_ISREG(st.st_mode)) continue;
        found = true;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 1 << 30);
        EXPECT_LT(st.st_blocks * 512, 16 << 20) << "holes were written as zeros";
    }
    EXPECT_TRUE(found) << "no private copy of an image its owner can rewrite";
    kill(tool[0], SIGTERM);
    run.wait();
    EXPECT_EQ(boot_target(), img("3.0.0"));

    // With keys (and a signature file there), a large foreign image: SIGTERM
    // in the middle of its copy ends the run at once, not after the copy.
    configure_keys();
    sh("head -c 256M /dev/urandom > " + src);
    write_file(src + ".sig", "a signature");
    ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
    Background slow =
        traced({"-v", "9.0.0", "-p", "/data"}, "copy_file_range:delay_enter=1500000", "term");
    ASSERT_TRUE(eventually([&] { return held_in(SYS_copy_file_range); })) << slow.err();
    tool = processes_of(vk::test::bin("stepgate"));
    ASSERT_EQ(tool.size(), 1u);
    auto t0 = Clock::now();
    kill(tool[0], SIGTERM);
    slow.wait();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4)) << "the copy went on after SIGTERM";
    EXPECT_EQ(slow.out(), "5\n") << slow.err();
    EXPECT_EQ(boot_target(), img("3.0.0"));
    sh("rm -f " + sigt::kKeysFile);
}

// Without keys an image its owner (or anyone, when it is writable by others)
// can rewrite is rewritten after the check in vain: the stored image is the
// image checked.
TEST_F(NamesOnce, ImageOthersCanChangeIsStoredAsChecked) {
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"another owner", 65534, 0644},
        {"root's, writable by others", 0, 0666},
        {"root's, writable by its group", 0, 0664},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        const std::string src = "/data/" + img("9.0.0");
        std::string image = make_image(src);
        ASSERT_EQ(chown(src.c_str(), c.owner, 65534), 0);
        ASSERT_EQ(chmod(src.c_str(), c.mode), 0);
        // Unpacked and checked; the space reclaim (statfs) is held up meanwhile.
        Background run =
            traced({"-v", "9.0.0", "-p", "/data"}, "statfs:delay_enter=2000000", "rewrite");
        ASSERT_TRUE(eventually([&] { return held_in(SYS_statfs); })) << run.err();
        // Rewritten in place by the ordinary account (by a group member for 0664).
        std::string cmd = "printf 'not an image' > " + src;
        ASSERT_EQ(sh(c.mode == 0664 ? "runuser -u nobody -g nogroup -- sh -c \"" + cmd + "\""
                                    : "runuser -u nobody -- sh -c \"" + cmd + "\""),
                  0);
        run.wait();
        EXPECT_EQ(run.out(), "0\n") << run.err();
        EXPECT_TRUE(read_file(cfg(img("9.0.0"))) == image);
        EXPECT_TRUE(read_file(kLink) == image);
    }
}

// The first entry of the check list is judged by md5sum's own verdict on it,
// whatever blanks or ": " its name holds.
TEST_F(NamesOnce, CheckListEntryJudgedByItsRealStatus) {
    struct Case {
        const char* what;
        std::string setup;
        int outcome;
    } cases[] = {
        {"failing entry named with \" OK\"",
         "printf x > 'kernel OK' && echo '00000000000000000000000000000000  kernel OK' > "
         "image.qx.md5 && md5sum stepgate.sbin >> image.qx.md5",
         5},
        {"failing entry named with \": OK\"",
         "printf x > 'k: OK' && echo '00000000000000000000000000000000  k: OK' > image.qx.md5", 5},
        {"good entry named with blanks",
         "printf x > 'kernel OK' && md5sum 'kernel OK' > image.qx.md5", 0},
        {"good entry named with \": FAILED\"",
         "printf x > 'k: FAILED' && md5sum 'k: FAILED' stepgate.sbin > image.qx.md5", 0},
        {"good entry without blanks", "md5sum sealkit.sbin > image.qx.md5", 0},
        {"failing entry without blanks",
         "echo '00000000000000000000000000000000  sealkit.sbin' > image.qx.md5", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        vk::test::remove_tree("/tmp/pl");
        vk::test::make_dirs("/tmp/pl");
        must({"cp", vk::test::bin("stepgate"), "/tmp/pl/stepgate.sbin"});
        must({"cp", elf_with_build_id(), "/tmp/pl/sealkit.sbin"});
        ASSERT_EQ(sh("cd /tmp/pl && " + c.setup), 0);
        ASSERT_EQ(sh("tar czf /data/" + img("9.0.0") + " -C /tmp/pl ."), 0);
        RunResult r = stepgate({"-v", "9.0.0", "-p", "/data"});
        EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n") << r.err;
        EXPECT_EQ(boot_target(), img(c.outcome == 0 ? "9.0.0" : "3.0.0"));
    }
}

// An unsigned installation over a stored image that still has the signature
// of an earlier signed one removes that signature.
TEST_F(NamesOnce, UnsignedInstallationRemovesAStaleSignature) {
    std::string image = make_image("/data/" + img("9.0.0"));
    store(img("9.0.0"), "the earlier, signed image");
    write_file(cfg(img("9.0.0") + ".sig"), "its signature");
    store(img("3.0.0"));
    point_boot_link(img("3.0.0"));
    RunResult r = stepgate({"-v", "9.0.0", "-p", "/data"});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_TRUE(read_file(kLink) == image);
    EXPECT_FALSE(exists(cfg(img("9.0.0") + ".sig")));
}

// The scratch directory is root's and nobody else can write it from the
// first step that uses it: from before the unpacker starts, even when it was
// an ordinary account's 0777 directory and the archive's "./" says 0777.
TEST_F(NamesOnce, ScratchDirectoryIsNeverWritableByOthers) {
    store(img("3.0.0"));
    point_boot_link(img("3.0.0"));
    vk::test::remove_tree("/tmp/pl");
    vk::test::make_dirs("/tmp/pl");
    must({"cp", vk::test::bin("stepgate"), "/tmp/pl/stepgate.sbin"});
    must({"cp", elf_with_build_id(), "/tmp/pl/sealkit.sbin"});
    ASSERT_EQ(sh("cd /tmp/pl && md5sum stepgate.sbin > image.qx.md5 && chmod 0777 ."), 0);
    ASSERT_EQ(sh("tar czf /data/" + img("9.0.0") + " -C /tmp/pl ."), 0);
    sh("umount /var/log/tmp 2>/dev/null");
    ASSERT_EQ(sh("rm -rf /var/log/tmp && mkdir -m 0777 /var/log/tmp && chown nobody /var/log/tmp"),
              0);
    auto roots_only = [](const std::string& when) {
        struct stat st;
        ASSERT_EQ(lstat(kScratch.c_str(), &st), 0) << when;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << when;
        EXPECT_EQ(st.st_uid, 0u) << when;
        EXPECT_EQ(st.st_mode & 022, 0u) << when << ": mode " << std::oct << (st.st_mode & 07777);
        EXPECT_NE(sh("runuser -u nobody -- touch /var/log/tmp/planted 2>/dev/null"), 0) << when;
    };
    // Held at the start of each child in turn: the unpacker, then the checks.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("child " + std::to_string(k));
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        Background run =
            traced({"-v", "9.0.0", "-p", "/data"},
                   "pidfd_open:delay_enter=1500000:when=" + std::to_string(k), "scratch");
        ASSERT_TRUE(eventually([&] { return held_in(SYS_pidfd_open); })) << run.err();
        roots_only("held");
        run.wait();
        EXPECT_EQ(run.out(), "0\n") << run.err();
        roots_only("after the run");
        if (k < 3) {
            ASSERT_EQ(sh("chmod 0777 /var/log/tmp && chown nobody /var/log/tmp"), 0);
            ASSERT_EQ(sh("tar czf /data/" + img("9.0.0") + " -C /tmp/pl ."), 0);
        }
    }
}

// Installing from the configuration directory with too little room: the space
// reclaim passes over the source, and no "remove image=" line names it.
TEST_F(NamesOnce, SpaceReclaimNeverNamesTheSource) {
    const size_t pages = 64;
    // The image to install is the oldest stored one.
    std::string image = make_image("/tmp/src.img", {.padding = 100 * 4096});
    size_t image_pages = (image.size() + 4095) / 4096;
    // Room for the image and one stored image more: a deletion is needed.
    small_fs(kCfg, (2 * pages + 2 * image_pages + 64) * 4096 / (1 << 20) + 1);
    struct statfs sf;
    ASSERT_EQ(statfs(kCfg.c_str(), &sf), 0);
    long total = static_cast<long>(sf.f_blocks);
    for (const char* v : {"3.0.0", "2.0.0"}) store(img(v), std::string(pages * 4096, 'i'));
    must({"cp", "/tmp/src.img", cfg(img("1.0.0"))});
    point_boot_link(img("3.0.0"));
    // Fill the rest until less than the image is free, but the image and one
    // stored image would fit.
    ASSERT_EQ(statfs(kCfg.c_str(), &sf), 0);
    long fill = static_cast<long>(sf.f_bavail) - static_cast<long>(image_pages) + 8;
    ASSERT_GT(fill, 0) << total;
    write_file(cfg("filler"), std::string(static_cast<size_t>(fill) * 4096, 'f'));
    ASSERT_EQ(statfs(kCfg.c_str(), &sf), 0);
    ASSERT_LT(sf.f_bavail, image_pages);
    RunResult r = stepgate({"-v", "1.0.0", "-p", kCfg});
    EXPECT_EQ(r.out, "0\n") << r.err;
    for (auto& n : removed(r)) EXPECT_NE(n, cfg(img("1.0.0"))) << r.err;
    EXPECT_EQ(removed(r), std::vector<std::string>{cfg(img("2.0.0"))}) << r.err;
    EXPECT_EQ(boot_target(), img("1.0.0"));
    EXPECT_TRUE(read_file(kLink) == image);
}

} // namespace
