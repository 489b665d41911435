// Interrupted and failing installations: whatever fails or is cut off, the boot
// link names a complete image, no stored image is partial, and a later run
// leaves no temporary behind. Failures and kills are injected by strace at
// chosen system calls of the real binary.
#include "test_stepgate_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace sgt;
using vk::test::exists;
using vk::test::read_file;
using vk::test::write_file;

namespace {

std::string img(const std::string& v) {
    return "velkor-" + v + ".img";
}

class FaultTest : public StepgateTest {
protected:
    // Stored images and the image to install. same_name: the new image has the
    // name of the current boot image, so the copy replaces the boot link's target.
    void prepare(bool same_name) {
        SetUp();
        known_.clear();
        for (const char* v : {"3.0.0", "2.0.0", "1.0.0"}) known_[img(v)].insert(store(img(v)));
        point_boot_link(img("3.0.0"));
        version_ = same_name ? "3.0.0" : "9.0.0";
        // Over 1 MiB, so that the copy takes several writes. Made once: the runs
        // of a sweep all install the same image.
        static const std::string image = make_image("/tmp/fault-image", {.padding = 2500 * 1024});
        image_ = image;
        write_file("/data/" + img(version_), image_);
        known_[img(version_)].insert(image_);
    }

    RunResult traced(const std::string& inject) {
        return vk::test::run({"strace", "-qq", "-o", "/dev/null", "-e", "inject=" + inject,
                              vk::test::bin("stepgate"), "-v", version_, "-p", "/data"},
                             // The leak checker of sanitizer builds refuses to run under ptrace.
                             {}, {"ASAN_OPTIONS=detect_leaks=0"}, 60);
    }

    // The invariants that hold at every point of a run.
    void check_bootable(const std::string& where) {
        SCOPED_TRACE(where);
        std::string target = boot_target();
        ASSERT_TRUE(known_.count(target)) << "boot link names " << target;
        bool ok = false;
        std::string content = read_file(kCfg + "/" + target, &ok);
        ASSERT_TRUE(ok) << "boot link target missing";
        EXPECT_TRUE(known_[target].count(content))
            << "boot image is not whole (" << content.size() << " bytes)";
        for (auto& n : config_names()) {
            if (n == "start-point.img" || n.find(".vktmp.") != std::string::npos) continue;
            ASSERT_TRUE(known_.count(n)) << n;
            EXPECT_TRUE(known_[n].count(read_file(kCfg + "/" + n))) << "partial image " << n;
        }
    }

    bool has_temporaries() {
        for (auto& n : config_names())
            if (n.find(".vktmp.") != std::string::npos) return true;
        return false;
    }

    std::map<std::string, std::set<std::string>> known_;
    std::string version_;
    std::string image_;
};

TEST_F(FaultTest, InjectedFailures) {
    struct Case {
        const char* inject;
        int outcome;
        bool copied;   // the new image stands under its name afterwards
        bool switched; // the boot link names it
    } cases[] = {
        {"copy_file_range:error=EIO", 3, false, false},
        {"write:error=ENOSPC:when=3", 3, false, false}, // the image data (after two log lines)
        {"fsync:error=EIO:when=1", 3, false, false},    // the copied image
        {"fsync:error=EIO:when=2", 3, true, false},     // the directory after the image rename
        {"fsync:error=EIO:when=3", 4, true, true},      // the directory after the link rename
        {"rename:error=EIO:when=1", 3, false, false},
        {"rename:error=EXDEV:when=2", 4, true, false},
        {"symlink:error=ENOSPC", 4, true, false},
    };
    for (bool same_name : {false, true}) {
        for (const auto& c : cases) {
            std::string where =
                std::string(c.inject) + (same_name ? ", replacing the boot image" : "");
            SCOPED_TRACE(where);
            prepare(same_name);
            RunResult r = traced(c.inject);
            EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n") << r.err;
            EXPECT_EQ(r.status, c.outcome);
            EXPECT_NE(r.err.find("error code=" + std::to_string(c.outcome) + "\n"),
                      std::string::npos)
                << r.err;
            check_bootable(where);
            EXPECT_FALSE(has_temporaries()) << "a failed step removes its temporary";
            EXPECT_EQ(read_file(kCfg + "/" + img(version_)) == image_, c.copied);
            EXPECT_EQ(read_file(kLink) == image_, c.switched || (same_name && c.copied));
        }
    }
}

// Every write of a run failing in turn: whatever the write was for (a log line,
// the image, the outcome), the result is one of the two whole states.
TEST_F(FaultTest, EachWriteFailing) {
    bool copy_failed = false;
    for (int k = 1; k <= 12; ++k) {
        std::string where = "write " + std::to_string(k);
        prepare(false);
        RunResult r = traced("write:error=EIO:when=" + std::to_string(k));
        check_bootable(where);
        EXPECT_FALSE(has_temporaries()) << where;
        if (r.status == 3) copy_failed = true;
        if (r.status == 0)
            EXPECT_EQ(read_file(kLink), image_) << where;
        else
            EXPECT_EQ(boot_target(), img("3.0.0")) << where;
    }
    EXPECT_TRUE(copy_failed) << "one of the writes was the image copy";
}

// A kill at each call of each kind in turn, then the next run on what is left.
TEST_F(FaultTest, KilledAtEachStep) {
    // Every call that changes or flushes something, and every wait for a child;
    // a kill between two of them is the same as a kill at the next one.
    const char* calls[] = {"write",  "fsync",           "rename", "symlink",
                           "unlink", "copy_file_range", "wait4"};
    for (bool same_name : {false, true}) {
        int kills = 0, leftovers = 0;
        for (const char* call : calls) {
            int k = 1;
            for (; k <= 200; ++k) {
                std::string where = std::string("killed at ") + call + " " + std::to_string(k) +
                                    (same_name ? ", replacing the boot image" : "");
                SCOPED_TRACE(where);
                prepare(same_name);
                RunResult r = traced(std::string(call) + ":signal=KILL:when=" + std::to_string(k));
                if (r.status == 0 && r.out == "0\n") break; // past the last such call
                ++kills;
                check_bootable(where);
                if (HasFatalFailure()) return;
                if (has_temporaries()) ++leftovers;
                // The next run cleans up whatever the killed one left, and installs.
                if (!exists("/data/" + img(version_))) write_file("/data/" + img(version_), image_);
                RunResult again = stepgate({"-v", version_, "-p", "/data"});
                EXPECT_EQ(again.out, "0\n") << again.err;
                EXPECT_FALSE(has_temporaries());
                EXPECT_EQ(boot_target(), img(version_));
                EXPECT_EQ(read_file(kLink), image_);
            }
            EXPECT_LT(k, 200) << call << ": the sweep did not reach the end of the run";
        }
        EXPECT_GT(kills, 15);
        EXPECT_GT(leftovers, 0) << "some kill fell inside the copy or the link switch";
    }
}

// ---- Hostile and unlucky conditions: concurrent runs, files swapped under
// the run, archives and check lists that lie, the caller's environment, the
// debug log, signals.

using Clock = std::chrono::steady_clock;

using vk::test::Background;
using vk::test::eventually;
using vk::test::processes_of;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The run (stepgate under strace) is held at the entry of system call nr.
bool held_in_syscall(long nr) {
    return !processes_of(vk::test::bin("stepgate"), nr).empty();
}

const std::string kCode2 = "image_return_check; upgrade image fails, error code=2\n";
const std::string kCode5 = "image_return_check; upgrade image fails, error code=5\n";
const std::string kWaitMsg =
    "stepgate: another run holds /run/stepgate.lock; waiting for it to end\n";

// A gzip tar of ./ made from a payload directory: the two programs and their
// check list, then setup (shell text run in the directory), then tar_options.
std::string build_image(const std::string& path, const std::string& setup = "",
                        const std::string& tar_options = "") {
    vk::test::remove_tree("/tmp/pl");
    vk::test::make_dirs("/tmp/pl");
    must({"cp", vk::test::bin("stepgate"), "/tmp/pl/stepgate.sbin"});
    must({"cp", elf_with_build_id(), "/tmp/pl/sealkit.sbin"});
    EXPECT_EQ(vk::test::sh("cd /tmp/pl && md5sum stepgate.sbin sealkit.sbin > image.qx.md5"), 0);
    if (!setup.empty()) { EXPECT_EQ(vk::test::sh("cd /tmp/pl && " + setup), 0) << setup; }
    vk::test::make_dirs(fs::path(path).parent_path().string());
    EXPECT_EQ(vk::test::sh("tar czf '" + path + "' --force-local " + tar_options + " -C /tmp/pl ."),
              0);
    return read_file(path);
}

class HostileInstall : public StepgateTest {
protected:
    void SetUp() override {
        StepgateTest::SetUp();
        for (const char* v : {"3.0.0", "2.0.0", "1.0.0"}) store(img(v));
        point_boot_link(img("3.0.0"));
        ::unlink("/run/stepgate.lock");
        vk::test::remove_tree("/tmp/pwned");
    }
    RunResult install(const std::string& v, const std::vector<std::string>& env = {}) {
        return stepgate({"-v", v, "-p", "/data"}, env);
    }
    // stepgate under strace, with an injection (e.g. a delay), in the background.
    Background traced(const std::string& v, const std::string& inject, const std::string& tag,
                      bool follow = false) {
        std::vector<std::string> argv = {"strace",    "-qq", "-o",
                                         "/dev/null", "-e",  "inject=" + inject};
        if (follow) argv.insert(argv.begin() + 1, "-f");
        argv.insert(argv.end(), {vk::test::bin("stepgate"), "-v", v, "-p", "/data"});
        return Background(argv, tag, {"ASAN_OPTIONS=detect_leaks=0"});
    }
};

// Two runs at once share the scratch and configuration directories: the second
// waits for the first, says so once, and both end as they would alone.
TEST_F(HostileInstall, OneRunAtATime) {
    build_image("/data/" + img("8.0.0"),
                "rm sealkit.sbin"); // broken: fails its manifest check alone
    std::string good = build_image("/data/" + img("9.0.0"));

    // Another run holds the lock: both wait, touching nothing.
    int lock = open("/run/stepgate.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    Background broken({vk::test::bin("stepgate"), "-v", "8.0.0", "-p", "/data"}, "broken");
    Background fine({vk::test::bin("stepgate"), "-v", "9.0.0", "-p", "/data"}, "fine");
    // A usage error removes the source image: it waits too.
    Background help({vk::test::bin("stepgate"), "-v", "9.0.0", "-p", "/data", "-h"}, "help");
    EXPECT_TRUE(eventually([&] { return broken.err() == kWaitMsg && fine.err() == kWaitMsg; }));
    EXPECT_TRUE(eventually([&] { return help.err().find(kWaitMsg) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(exists(kLog)) << "a waiting run logged a step";
    EXPECT_TRUE(fs::is_empty(kScratch));
    EXPECT_TRUE(exists("/data/" + img("9.0.0")));
    EXPECT_EQ(broken.out() + fine.out() + help.out(), "");
    // A run stopped while it waits ends with its failure outcome, having done nothing.
    Background stopped({vk::test::bin("stepgate"), "-v", "9.0.0", "-p", "/data"}, "stopped");
    ASSERT_TRUE(eventually([&] { return stopped.err() == kWaitMsg; }));
    kill(stopped.pid, SIGTERM);
    stopped.wait();
    EXPECT_EQ(stopped.out(), "2\n");
    EXPECT_EQ(stopped.err(), kWaitMsg);
    EXPECT_TRUE(exists("/data/" + img("9.0.0")));
    close(lock);

    broken.wait();
    fine.wait();
    help.wait();
    // The usage error may have come first and taken the source of 9.0.0 away;
    // whatever the order, each run's result is its own.
    EXPECT_EQ(broken.out(), "5\n") << broken.err();
    EXPECT_EQ(count_of(broken.err(), kWaitMsg), 1u) << broken.err();
    EXPECT_NE(broken.err().find(kCode5), std::string::npos) << broken.err();
    EXPECT_EQ(help.out(), "6\n");
    EXPECT_EQ(count_of(help.err(), kWaitMsg), 1u);
    EXPECT_EQ(count_of(fine.err(), kWaitMsg), 1u) << fine.err();
    if (fine.out() == "0\n") {
        EXPECT_EQ(boot_target(), img("9.0.0"));
        EXPECT_EQ(read_file(kLink), good);
    } else {
        EXPECT_EQ(fine.out(), "2\n") << "only a missing source may fail it: " << fine.err();
        EXPECT_EQ(boot_target(), img("3.0.0"));
    }
    EXPECT_FALSE(exists(kCfg + "/" + img("8.0.0")));

    // Runs started one during the other: the second waits for the first's end.
    store(img("3.0.0"));
    point_boot_link(img("3.0.0"));
    build_image("/data/" + img("8.0.0"), "rm sealkit.sbin");
    good = build_image("/data/" + img("9.0.0"));
    vk::test::sh("rm -f " + kLog);
    // The first run is slowed down: every wait for one of its steps takes a while.
    Background first = traced("8.0.0", "pidfd_open:delay_enter=700000", "first");
    ASSERT_TRUE(eventually([&] { return exists(kLog); })) << first.err();
    Background second({vk::test::bin("stepgate"), "-v", "9.0.0", "-p", "/data"}, "second");
    first.wait();
    second.wait();
    EXPECT_EQ(first.out(), "5\n") << first.err();
    EXPECT_EQ(second.out(), "0\n") << second.err();
    EXPECT_EQ(count_of(second.err(), kWaitMsg), 1u) << second.err();
    EXPECT_EQ(read_file(kLink), good);
    EXPECT_EQ(log_lines()[0], "tar zxvf /data/" + img("8.0.0") + " -C /var/log/tmp");
    EXPECT_EQ(log_lines()[1], "tar zxvf /data/" + img("9.0.0") + " -C /var/log/tmp")
        << "not interleaved";
}

// The source is opened once: a name swapped after the check (by anyone who
// can write the source directory) changes nothing of what is stored.
TEST_F(HostileInstall, StoredImageIsTheImageChecked) {
    std::string image = build_image("/data/" + img("9.0.0"));
    ASSERT_EQ(chmod("/data", 0777), 0);
    std::string shadow = read_file("/etc/shadow");
    ASSERT_FALSE(shadow.empty());
    // Unpacked and checked; the reclaim step (statfs) is held up meanwhile.
    Background run = traced("9.0.0", "statfs:delay_enter=2000000", "swap");
    ASSERT_TRUE(eventually([&] { return held_in_syscall(SYS_statfs); })) << run.err();
    ASSERT_EQ(vk::test::sh(
                  "runuser -u nobody -- sh -c 'ln -s /etc/shadow /data/x && mv -f /data/x /data/" +
                  img("9.0.0") + "'"),
              0);
    ASSERT_TRUE(fs::is_symlink("/data/" + img("9.0.0")));
    run.wait();
    EXPECT_EQ(run.out(), "0\n") << run.err();
    EXPECT_EQ(read_file(kCfg + "/" + img("9.0.0")), image);
    EXPECT_EQ(read_file(kLink), image);
    for (auto& n : config_names()) EXPECT_NE(read_file(kCfg + "/" + n), shadow) << n;
}

TEST_F(HostileInstall, SourceMustBeARegularFile) {
    struct Case {
        const char* name;
        const char* setup; // makes /data/velkor-9.0.0.img
    } cases[] = {
        {"FIFO", "mkfifo /data/velkor-9.0.0.img"},
        {"directory", "mkdir /data/velkor-9.0.0.img"},
        {"link to a device", "ln -s /dev/zero /data/velkor-9.0.0.img"},
        {"character device", "mknod /data/velkor-9.0.0.img c 1 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vk::test::sh("rm -rf /data/velkor-9.0.0.img");
        ASSERT_EQ(vk::test::sh(c.setup), 0);
        auto t0 = Clock::now();
        RunResult r = install("9.0.0");
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "waited on the source";
        EXPECT_EQ(r.out, "2\n") << r.err;
        EXPECT_NE(r.err.find("upgrade_image: /data/velkor-9.0.0.img: not a regular file\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(kCode2), std::string::npos);
        EXPECT_EQ(boot_target(), img("3.0.0"));
        EXPECT_FALSE(exists(kCfg + "/" + img("9.0.0")));
        EXPECT_EQ(log_lines()[0], "tar zxvf /data/velkor-9.0.0.img -C /var/log/tmp")
            << "the step is still logged";
        vk::test::sh("rm -f " + kLog);
    }
}

// Owners and modes of the archive are not restored: the scratch directory
// stays root's own (mended when it is not), the payload's files are root's
// without special bits, and no device node is made.
TEST_F(HostileInstall, UnpackingKeepsTheScratchDirectoryRootsOwn) {
    auto scratch_is_roots = [](const std::string& where) {
        struct stat st;
        ASSERT_EQ(lstat(kScratch.c_str(), &st), 0) << where;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << where;
        EXPECT_EQ(st.st_uid, 0u) << where;
        EXPECT_EQ(st.st_mode & 07022, 0u) << where << ": mode " << std::oct << (st.st_mode & 07777);
    };
    // ./ 0777 and every member owned by nobody, a set-user-id program among them.
    std::string image =
        build_image("/data/" + img("9.0.0"), "chmod 0777 . && chmod 4755 sealkit.sbin",
                    "--owner=65534 --group=65534");
    Background run = traced("9.0.0", "statfs:delay_enter=1500000", "owners");
    ASSERT_TRUE(eventually([&] { return held_in_syscall(SYS_statfs); })) << run.err();
    scratch_is_roots("during the run");
    for (const char* f : {"stepgate.sbin", "sealkit.sbin", "image.qx.md5"}) {
        struct stat st;
        ASSERT_EQ(lstat((kScratch + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, 0u) << f;
        EXPECT_EQ(st.st_mode & 07022, 0u) << f << ": mode " << std::oct << (st.st_mode & 07777);
    }
    run.wait();
    EXPECT_EQ(run.out(), "0\n") << run.err();
    scratch_is_roots("after the run");
    EXPECT_EQ(read_file(kLink), image);

    // A scratch directory that others can write, or a link in its place, is mended first.
    // (The sandbox's own mount over the directory goes first.)
    vk::test::sh("umount /var/log/tmp 2>/dev/null");
    for (const char* setup :
         {"rm -rf /var/log/tmp && mkdir -m 0777 /var/log/tmp && chown nobody /var/log/tmp",
          "rm -rf /var/log/tmp && mkdir -m 1777 /tmp/elsewhere && ln -s /tmp/elsewhere "
          "/var/log/tmp"}) {
        SCOPED_TRACE(setup);
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        ASSERT_EQ(vk::test::sh(setup), 0);
        build_image("/data/" + img("9.0.0"));
        RunResult r = install("9.0.0");
        EXPECT_EQ(r.out, "0\n") << r.err;
        scratch_is_roots(setup);
        if (fs::exists("/tmp/elsewhere")) { EXPECT_TRUE(fs::is_empty("/tmp/elsewhere")); }
        vk::test::sh("rm -rf /tmp/elsewhere");
    }

    // An image holding a device node does not unpack.
    store(img("3.0.0"));
    point_boot_link(img("3.0.0"));
    build_image("/data/" + img("9.0.0"), "mknod disk b 7 0 && mknod mem c 1 1");
    RunResult r = install("9.0.0");
    EXPECT_EQ(r.out, "2\n") << r.err;
    EXPECT_NE(r.err.find("Cannot mknod: Operation not permitted"), std::string::npos) << r.err;
    EXPECT_EQ(boot_target(), img("3.0.0"));
    EXPECT_TRUE(fs::is_empty(kScratch));
}

// The programs must be ELF executables with a build id whatever their names or
// descriptions say, and the check list may name only regular files of the
// scratch directory.
TEST_F(HostileInstall, ManifestCheckBelievesNoNames) {
    const std::string gz_named =
        "printf x > 'BuildID[sha1]=1' && gzip -c 'BuildID[sha1]=1' > stepgate.sbin && "
        "cp stepgate.sbin sealkit.sbin && rm 'BuildID[sha1]=1' && md5sum stepgate.sbin > "
        "image.qx.md5";
    struct Case {
        const char* name;
        std::string setup;
        int outcome;
    } cases[] = {
        {"gzip files with a stored name that holds the word",
         gz_named + " && echo 'd41d8cd98f00b204e9800998ecf8427e  /dev/null' >> image.qx.md5", 5},
        {"programs that are links", "rm stepgate.sbin && ln -s /bin/true stepgate.sbin", 5},
        {"absolute name", "md5sum /dev/null > image.qx.md5", 5},
        {"name outside through ..",
         "cp /etc/passwd /tmp/outside && md5sum ../../../tmp/outside > image.qx.md5", 5},
        {"a device named second",
         "md5sum stepgate.sbin > image.qx.md5 && echo '00000000000000000000000000000000  "
         "/dev/zero' >> image.qx.md5",
         5},
        {"a FIFO named second",
         "mkfifo fifo && md5sum stepgate.sbin > image.qx.md5 && echo "
         "'00000000000000000000000000000000  fifo' >> image.qx.md5",
         5},
        {"a link inside", "ln -s /etc/passwd pw && md5sum stepgate.sbin pw > image.qx.md5", 5},
        {"a line md5sum would skip", "echo 'garbage' >> image.qx.md5", 5},
        {"check list is a link",
         "rm image.qx.md5 && md5sum stepgate.sbin > /tmp/list && ln -s /tmp/list image.qx.md5", 5},
        {"every form md5sum reads",
         "mkdir -p sub && echo data > sub/f && md5sum -b stepgate.sbin > l && md5sum --tag sub/f "
         ">> l && "
         "md5sum ./sealkit.sbin | sed \"s/  / /\" >> l && echo >> l && mv l image.qx.md5",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        std::string image = build_image("/data/" + img("9.0.0"), c.setup);
        auto t0 = Clock::now();
        RunResult r = install("9.0.0");
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
        EXPECT_EQ(r.out, std::to_string(c.outcome) + "\n") << r.err;
        if (c.outcome == 5) {
            EXPECT_NE(r.err.find(kCode5), std::string::npos) << r.err;
            EXPECT_EQ(boot_target(), img("3.0.0"));
        } else {
            EXPECT_EQ(read_file(kLink), image);
        }
    }
}

// Programs are found in the system directories only: not through an empty
// PATH element or "." (the steps run in the scratch directory, which holds the
// image's files), nor through a directory of the caller's.
TEST_F(HostileInstall, ChildrenNeverUseTheCallersPath) {
    const std::string evil = "#!/bin/sh\necho \"$0 $*\" >> /tmp/pwned\necho 'ELF 64-bit LSB pie "
                             "executable, BuildID[sha1]=1'\n";
    for (const char* prog : {"file", "md5sum", "tar", "gzip", "sh", "rm"})
        write_file(std::string("/tmp/evil/") + prog, evil, 0755);
    for (const char* path : {":/usr/bin:/bin", ".:/usr/bin:/bin", "/tmp/evil:/usr/bin:/bin"}) {
        SCOPED_TRACE(path);
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        // The image carries its own file and md5sum, and its stepgate.sbin is no program.
        std::string image =
            build_image("/data/" + img("9.0.0"),
                        "cp /tmp/evil/file file && cp /tmp/evil/md5sum md5sum && "
                        "printf 'x' > stepgate.sbin && md5sum sealkit.sbin > image.qx.md5");
        RunResult r = install("9.0.0", {std::string("PATH=") + path});
        EXPECT_EQ(r.out, "5\n") << r.err;
        EXPECT_FALSE(exists("/tmp/pwned")) << read_file("/tmp/pwned");
        // And a good image installs with that PATH.
        image = build_image("/data/" + img("9.0.0"),
                            "cp /tmp/evil/file file && cp /tmp/evil/md5sum md5sum");
        r = install("9.0.0", {std::string("PATH=") + path});
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(read_file(kLink), image);
        EXPECT_FALSE(exists("/tmp/pwned")) << read_file("/tmp/pwned");
    }
}

// The debug log is written only as a regular file of its own name, and every
// line in it is one line the tool wrote.
TEST_F(HostileInstall, DebugLogTakesOnlyItsOwnLines) {
    const std::string passwd = read_file("/etc/passwd");
    vk::test::make_dirs("/var/log/debug");
    struct Case {
        const char* name;
        const char* setup;
    } cases[] = {
        {"link to /etc/passwd", "ln -s /etc/passwd /var/log/debug/velkor6.log"},
        {"FIFO", "mkfifo /var/log/debug/velkor6.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(img("3.0.0"));
        point_boot_link(img("3.0.0"));
        vk::test::sh("rm -rf /var/log/debug/velkor6.log");
        ASSERT_EQ(vk::test::sh(c.setup), 0);
        std::string image = build_image("/data/" + img("9.0.0"));
        auto t0 = Clock::now();
        RunResult r = install("9.0.0");
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(read_file(kLink), image);
        EXPECT_EQ(read_file("/etc/passwd"), passwd);
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(kLog)));
    }

    // A line break (and other control characters) in an argument cannot forge a line.
    vk::test::sh("rm -rf /var/log/debug/velkor6.log");
    store(img("3.0.0"));
    point_boot_link(img("3.0.0"));
    const std::string dir = "/data/x\n2026-01-01 00:00:00: ln -sf forged "
                            "/home/syslog/cli/config/start-point.img\n\t\x1b";
    std::string image = build_image(dir + "/" + img("9.0.0"));
    RunResult r = stepgate({"-v", "9.0.0", "-p", dir});
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(read_file(kLink), image);
    auto log = lines(read_file(kLog));
    ASSERT_EQ(log.size(), 4u) << read_file(kLog);
    const std::string shown = "/data/x\\n2026-01-01 00:00:00: ln -sf forged "
                              "/home/syslog/cli/config/start-point.img\\n\\t\\x1b";
    EXPECT_EQ(log_lines()[0], "tar zxvf " + shown + "/" + img("9.0.0") + " -C /var/log/tmp");
    EXPECT_EQ(log_lines()[1], "cp " + shown + "/" + img("9.0.0") + " " + kCfg + "/" + img("9.0.0"));
}

// SIGTERM, SIGINT or SIGHUP during the unpack: tar is stopped, the scratch
// directory emptied, the step fails with its outcome; nothing more is deleted
// and the source stays for the next attempt. A killed stepgate takes its
// children with it.
TEST_F(HostileInstall, SignalsStopTheRunAndLeaveNothingBehind) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        vk::test::sh("rm -f " + kCfg + "/*");
        for (const char* v : {"3.0.0", "2.0.0", "1.0.0", "0.5.0"}) store(img(v));
        point_boot_link(img("3.0.0"));
        vk::test::sh("rm -rf /var/log/tmp/*");
        std::string image =
            build_image("/data/" + img("9.0.0"), "head -c 3000000 /dev/urandom > pad");
        // Every write of the run and its children is slowed down: tar is still writing.
        Background run = traced("9.0.0", "write:delay_enter=20000", "sig", true);
        ASSERT_TRUE(eventually([&] { return !fs::is_empty(kScratch); })) << run.err();
        std::vector<pid_t> tool = processes_of(vk::test::bin("stepgate"));
        ASSERT_EQ(tool.size(), 1u);
        ASSERT_FALSE(processes_of("tar").empty());
        auto t0 = Clock::now();
        kill(tool[0], sig);
        run.wait();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
        EXPECT_TRUE(eventually(
            [] { return processes_of("tar").empty() && processes_of("gzip").empty(); }, 10))
            << "a child outlived the run";
        EXPECT_EQ(boot_target(), img("3.0.0"));
        EXPECT_FALSE(exists(kCfg + "/" + img("9.0.0")));
        if (sig == SIGKILL) continue;
        EXPECT_EQ(run.out(), "2\n") << run.err();
        EXPECT_NE(run.err().find(kCode2), std::string::npos) << run.err();
        EXPECT_TRUE(fs::is_empty(kScratch));
        EXPECT_TRUE(exists(kCfg + "/" + img("0.5.0")))
            << "an interrupted run deletes no stored image";
        EXPECT_EQ(read_file("/data/" + img("9.0.0")), image)
            << "the source stays for the next attempt";
        // The next run installs.
        RunResult again = install("9.0.0");
        EXPECT_EQ(again.out, "0\n") << again.err;
        EXPECT_EQ(read_file(kLink), image);
    }
}

} // namespace
