// stepgate -d when decryption or unpacking fails: the outcomes 1 and 2, with the
// waits between the attempts, and the recording that still follows.
#include "test_deploy_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "vk_proc.hpp"

namespace {

using namespace dpt;

const std::string kCode1 = "image_return_check; upgrade image fails, error code=1\n";
const std::string kCode2 = "image_return_check; upgrade image fails, error code=2\n";

TEST_F(Deploy, NoCipherToolInTheDownload) {
    seal(make_payload(), kPackage);
    RunResult r = stepgate({"-d"});
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(kCode1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kCode2), std::string::npos) << r.err;
    EXPECT_EQ(vk::test::take_waits(), std::vector<double>(6, 3.0))
        << "three attempts, 3 + 3 seconds each";
    // Still cleaned and recorded: the firmware of the software still installed.
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    EXPECT_TRUE(entries("/var/log/tmp").empty());
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)");
}

TEST_F(Deploy, CipherToolThatFailsTheCheckIsNotRun) {
    write_file(kFlag, "");
    seal(make_payload(), kPackage);
    install_tool("0775"); // the real tool, but group-writable
    RunResult r = stepgate({"-d"}, {}, true);
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_NE(r.err.find("/var/lib/download/sealkit.sbin not started: writable by group or others"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kCode1), std::string::npos) << r.err;
    std::string t = read_file(kTrace);
    EXPECT_TRUE(exec_lines(t, "[\"/var/lib/download/sealkit.sbin\", \"-a\"").empty())
        << "the refused tool was started: " << t;
    size_t refusals = 0;
    for (size_t at = r.err.find("not started"); at != std::string::npos;
         at = r.err.find("not started", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 3u) << "checked again on each attempt: " << r.err;
    EXPECT_EQ(vk::test::take_waits(), std::vector<double>(6, 3.0));
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    // Recording goes on: the old firmware, and the requested record.
    EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)");
    EXPECT_EQ(image_records(), kHostIp + " 7.2.04 (20240129-2204)");
    EXPECT_FALSE(exists(kFlag));
}

TEST_F(Deploy, PackageThatDecryptsButDoesNotUnpack) {
    write_file("/tmp/not-a-tar", std::string(4096, 'n'));
    seal("/tmp/not-a-tar", kPackage);
    install_tool();
    sh("rm -f /home/syslog/config/serial_no.dat"); // and a host without a sequence number
    RunResult r = stepgate({"-d"}, {}, true);
    EXPECT_EQ(r.out, "2\n") << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(kCode2), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kCode1), std::string::npos) << r.err;
    EXPECT_EQ(vk::test::take_waits(), (std::vector<double>{3, 4, 8, 8, 8}))
        << "decrypt wait, unpack delay, three 8-second retries";
    std::string t = read_file(kTrace);
    EXPECT_EQ(exec_lines(t, "tar zxvf /var/log/tmp/decrypted/image.tar.gz -C / ").size(), 3u);
    EXPECT_EQ(exec_lines(t, "[\"/var/lib/download/sealkit.sbin\", \"-a\", \"2\"").size(), 4u)
        << "decrypted once, then again after each failed unpack";
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    EXPECT_TRUE(entries("/var/log/tmp").empty());
    EXPECT_EQ(firmware_of(7), "old") << "no sequence number: no row updated";
    EXPECT_EQ(firmware_of(8), "other");
}

// ---- Hostile conditions: a download directory others can write, a tool
// exchanged after its check, a hostile PATH, packages made as an ordinary
// user, leftovers of killed runs, and signals.

using Clock = std::chrono::steady_clock;

using vk::test::Background;
using vk::test::eventually;
using vk::test::processes_of;

TEST_F(Deploy, DownloadDirectoryOthersCanWriteIsRefused) {
    seal(make_payload(), kPackage);
    install_tool();
    ASSERT_EQ(chmod(kDownload.c_str(), 0777), 0);
    RunResult r = stepgate({"-d"}, {}, true);
    chmod(kDownload.c_str(), 0755);
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("extract_image: /var/lib/download/sealkit.sbin not started: "
                         "its directory is writable by group or others\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kCode1), std::string::npos) << r.err;
    EXPECT_TRUE(
        exec_lines(read_file(kTrace), "[\"/var/lib/download/sealkit.sbin\", \"-a\"").empty())
        << "the tool was started";
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    EXPECT_EQ(firmware_of(7), "7.2.04 (20240129-2204)");
}

// The tool that starts is the file that was checked, even when its name is
// given to another file meanwhile; children find nothing through the caller's
// PATH; a package made the usual way by an ordinary account leaves the
// directories it passes through as they were; temporaries of killed runs go.
TEST_F(Deploy, StartsTheCheckedToolAndKeepsTheSystemsDirectories) {
    const std::string evil = "#!/bin/sh\necho \"$0 $*\" >> /tmp/pwned\n";
    for (const char* prog :
         {"tar", "gzip", "sh", "rm", "gpg", "gpgconf", "file", "ifup", "ifconfig"})
        write_file(std::string("/tmp/evil/") + prog, evil, 0755);
    write_file("/tmp/swapped-tool", evil, 0755);
    sh("rm -f /tmp/pwned");

    // Made by nobody from a fresh mktemp -d (./ is 0700), so every member is nobody's.
    must_sh("runuser -u nobody -- sh -c 'd=$(mktemp -d) && mkdir -p $d/home/syslog/www && "
            "printf \"# image signature\\nVERSION="
            "8.1.0\\nBUILD TIME=20250301-1200\\n\" > $d/home/syslog/signature && "
            "echo new > $d/home/syslog/www/deployed.txt && tar czf /tmp/pkg.tar.gz -C $d .'");
    seal("/tmp/pkg.tar.gz", kPackage);
    install_tool();
    // The web root is a link to a directory: it stays a link.
    must_sh("mkdir -p /home/syslog/webroot && ln -s webroot /home/syslog/www");
    struct stat before_root, before_home, before_syslog;
    ASSERT_EQ(stat("/", &before_root), 0);
    ASSERT_EQ(stat("/home", &before_home), 0);
    ASSERT_EQ(stat("/home/syslog", &before_syslog), 0);
    // Left by killed cipher runs: dot names the clean-up text does not match.
    write_file("/var/log/tmp/.image.tar.gz.vktmp.Ab12Cd", "partial plaintext");
    write_file(kDownload + "/.image.qx.vktmp.Zz99Yy", "partial");
    // A user's dot-files that only look alike stay.
    write_file("/var/log/tmp/.notes.vktmp.backup1", "mine");
    write_file(kDownload + "/.notes.vktmp.back-1", "mine");

    // The tool's start is held at its entry; meanwhile its name gets another file.
    Background run({"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    "inject=execveat:delay_enter=2000000", bin("stepgate"), "-d"},
                   "deploy", {"PATH=/tmp/evil:/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(eventually([] { return !processes_of(bin("stepgate"), SYS_execveat).empty(); }, 60))
        << run.err();
    must_sh("mv -f /tmp/swapped-tool " + kTool);
    run.wait();
    EXPECT_EQ(run.out(), "0\n") << run.err();
    EXPECT_FALSE(exists("/tmp/pwned")) << read_file("/tmp/pwned");
    EXPECT_EQ(read_file("/home/syslog/webroot/deployed.txt"), "new\n");
    EXPECT_TRUE(std::filesystem::is_symlink("/home/syslog/www"));
    EXPECT_EQ(firmware_of(7), "8.1.0 (20250301-1200)");
    struct stat after;
    for (auto [path, before] : {std::pair{"/", &before_root},
                                {"/home", &before_home},
                                {"/home/syslog", &before_syslog}}) {
        ASSERT_EQ(stat(path, &after), 0) << path;
        EXPECT_EQ(after.st_uid, before->st_uid) << path;
        EXPECT_EQ(after.st_gid, before->st_gid) << path;
        EXPECT_EQ(after.st_mode, before->st_mode) << path;
    }
    EXPECT_EQ(entries(kDownload), (std::vector<std::string>{".notes.vktmp.back-1", ".partial"}));
    EXPECT_EQ(entries("/var/log/tmp"), std::vector<std::string>{".notes.vktmp.backup1"});
}

// A termination signal ends the run at the step under way: nothing more is
// unpacked or recorded, the working directories are emptied, the outcome is
// the step's failure.
TEST_F(Deploy, SignalEndsTheRunWithItsFailureOutcome) {
    seal(make_payload(), kPackage);
    install_tool();
    Background run({bin("stepgate"), "-d"}, "deploy");
    ASSERT_TRUE(eventually([] { return exists("/var/log/tmp/decrypted/image.tar.gz"); }, 60))
        << run.err();
    auto t0 = Clock::now();
    kill(run.pid, SIGTERM);
    run.wait();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the waits go on";
    EXPECT_EQ(run.out(), "1\n") << run.err();
    EXPECT_NE(run.err().find(kCode1), std::string::npos) << run.err();
    EXPECT_FALSE(exists("/home/syslog/www/deployed.txt"));
    EXPECT_EQ(firmware_of(7), "old") << "nothing recorded";
    EXPECT_EQ(entries(kDownload), std::vector<std::string>{".partial"});
    EXPECT_TRUE(entries("/var/log/tmp").empty());
}

// The decrypted package holds files the package installs 0600: no other
// account can read it at any time of a run, nor after a run killed outright,
// whose leftover the next run removes.
TEST_F(Deploy, DecryptedPackageIsNeverReadableByOthers) {
    seal(make_payload(), "/tmp/package.qx");
    // Each run consumes the download.
    auto download = [] {
        must_sh("cp /tmp/package.qx " + kPackage);
        install_tool();
    };
    download();
    sh("rm -f /var/log/tmp/leftover");
    auto decrypted_seen = [](const std::set<std::string>& seen) {
        for (const auto& n : seen)
            if (n.find("image.tar.gz") != std::string::npos) return true;
        return false;
    };
    auto lines = [](const std::set<std::string>& s) {
        std::string t;
        for (const auto& l : s) t += l + "\n";
        return t;
    };
    // The waits last a twentieth of their length: long enough to be watched.
    const std::vector<std::string> slower = {"VK_SLEEP_DIVISOR=20"};
    {
        ScratchWatcher root(0), nobody(65534);
        RunResult r = stepgate({"-d"}, slower);
        EXPECT_EQ(r.out, "0\n") << r.err;
        std::set<std::string> seen = root.stop(), read = nobody.stop();
        ASSERT_TRUE(decrypted_seen(seen)) << "premise: the package was there: " << lines(seen);
        EXPECT_TRUE(read.empty()) << "read by nobody: " << lines(read);
    }
    EXPECT_TRUE(entries("/var/log/tmp").empty());

    // Killed outright while the decrypted package waits for its unpacking.
    auto leftovers = [] {
        return vk::test::sh_out("find /var/log/tmp -name image.tar.gz -type f");
    };
    download();
    Background killed({bin("stepgate"), "-d"}, "killed");
    ASSERT_TRUE(eventually([&] { return !leftovers().empty(); }, 60)) << killed.err();
    kill(killed.pid, SIGKILL);
    killed.wait();
    ASSERT_FALSE(leftovers().empty()) << "premise: the kill left the decrypted package";
    {
        ScratchWatcher nobody(65534);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::set<std::string> read = nobody.stop();
        EXPECT_TRUE(read.empty()) << "read by nobody after the kill: " << lines(read);
    }
    download();
    {
        ScratchWatcher nobody(65534);
        RunResult r = stepgate({"-d"});
        EXPECT_EQ(r.out, "0\n") << r.err;
        std::set<std::string> read = nobody.stop();
        EXPECT_TRUE(read.empty()) << "read by nobody in the next run: " << lines(read);
    }
    EXPECT_EQ(leftovers(), "") << "the next run removes the leftover";
}

// Nobody else may write the scratch directory while a deployment uses it:
// neither left so from before the run, nor made so by the package's own
// directory entries ("./" and "var/log/tmp/" at 0777, as a tar of a
// directory made with a wide mask carries them).
TEST_F(Deploy, ScratchDirectoryIsNeverWritableByOthers) {
    struct Case {
        const char* what;
        mode_t before; // the scratch directory's mode before the run
        bool wide_package;
    } cases[] = {
        {"scratch writable by all before the run", 0777, false},
        {"package with wide directory entries", 0755, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.wide_package) {
            make_payload();
            must_sh("mkdir -p /tmp/payload-root/var/log/tmp && chmod 0777 /tmp/payload-root "
                    "/tmp/payload-root/var /tmp/payload-root/var/log "
                    "/tmp/payload-root/var/log/tmp && "
                    "tar czf /tmp/payload.tar.gz -C /tmp/payload-root .");
            ASSERT_NE(vk::test::sh_out("tar tvzf /tmp/payload.tar.gz").find("drwxrwxrwx"),
                      std::string::npos);
            seal("/tmp/payload.tar.gz", kPackage);
        } else {
            seal(make_payload(), kPackage);
        }
        install_tool();
        struct stat root_before, var_before, log_before;
        ASSERT_EQ(stat("/", &root_before), 0);
        ASSERT_EQ(stat("/var", &var_before), 0);
        ASSERT_EQ(stat("/var/log", &log_before), 0);
        ASSERT_EQ(chmod("/var/log/tmp", c.before), 0);
        ScratchWatcher watch(0, true);
        RunResult r = stepgate({"-d"}, {"VK_SLEEP_DIVISOR=20"});
        std::set<std::string> found = watch.stop();
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(read_file("/home/syslog/www/deployed.txt"), "new web file\n");
        bool seen = false;
        for (const auto& f : found) {
            if (f.find("image.tar.gz") != std::string::npos) seen = true;
            EXPECT_EQ(f.rfind("writable", 0), std::string::npos) << "during the run: " << f;
        }
        EXPECT_TRUE(seen) << "premise: the run was watched";
        struct stat st;
        ASSERT_EQ(stat("/var/log/tmp", &st), 0);
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_uid, 0u);
        for (auto [path, before] :
             {std::pair{"/", &root_before}, {"/var", &var_before}, {"/var/log", &log_before}}) {
            ASSERT_EQ(stat(path, &st), 0) << path;
            EXPECT_EQ(st.st_mode, before->st_mode) << path;
        }
        chmod("/var/log/tmp", 0755);
    }
}

// One run at a time, also when the lock's file is deleted (an operator taking
// it for stale) or another file takes its name (a package carrying it, as a
// tar of a live system's root does): runs started meanwhile wait for the one
// under way, and the package never replaces the lock.
TEST_F(Deploy, RunLockHoldsWhenItsFileIsReplaced) {
    const std::string lock = "/run/stepgate.lock";
    const std::string wait_msg =
        "stepgate: another run holds /run/stepgate.lock; waiting for it to end\n";
    struct Case {
        const char* what;
        const char* replace; // shell text run while the first run holds the lock
    } cases[] = {
        {"the package carries the lock", ""},
        {"deleted as stale", "rm -f /run/stepgate.lock"},
        {"another file under its name", "echo other > /run/.l && mv -f /run/.l /run/stepgate.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        make_payload();
        write_file("/tmp/payload-root/run/stepgate.lock", "from the package\n");
        write_file("/tmp/payload-root/var/run/stepgate.lock", "from the package\n");
        must_sh("tar czf /tmp/payload.tar.gz -C /tmp/payload-root home run var");
        seal("/tmp/payload.tar.gz", kPackage);
        install_tool();
        struct stat before;
        bool had_lock = stat(lock.c_str(), &before) == 0;
        // The first run is held where it connects to the database: after its unpacking.
        Background first({"strace", "-qq", "-o", "/dev/null", "-e",
                          "inject=connect:delay_enter=4000000", bin("stepgate"), "-d"},
                         "first",
                         {std::string("LD_PRELOAD=") + VK_SLEEP_SHIM,
                          "VK_SLEEP_LOG=" + vk::test::kWaitLog, "VK_SLEEP_PROGRAM=stepgate",
                          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
        ASSERT_TRUE(
            eventually([] { return !processes_of(bin("stepgate"), SYS_connect).empty(); }, 60))
            << first.err();
        if (!had_lock) { ASSERT_EQ(stat(lock.c_str(), &before), 0); }
        // One run waits on the lock's file as it was, one starts after the change.
        Background waiting({bin("stepgate"), "-h"}, "waiting");
        // A usage error's run waits too (its usage text comes first).
        auto waits_or_ends = [&](const Background& run) {
            return run.err().find(wait_msg) != std::string::npos || !run.out().empty();
        };
        ASSERT_TRUE(eventually([&] { return waits_or_ends(waiting); })) << waiting.err();
        if (c.replace[0] != '\0') must_sh(c.replace);
        Background later({bin("stepgate"), "-h"}, "later");
        ASSERT_TRUE(eventually([&] { return waits_or_ends(later); })) << later.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(processes_of(bin("stepgate"), SYS_connect).empty())
            << "premise: the first run is still held: " << first.err();
        EXPECT_EQ(waiting.out(), "") << "ran beside the first: " << waiting.err();
        EXPECT_EQ(later.out(), "") << "ran beside the first: " << later.err();
        first.wait();
        waiting.wait();
        later.wait();
        EXPECT_EQ(first.out(), "0\n") << first.err();
        EXPECT_EQ(waiting.out(), "6\n");
        EXPECT_EQ(later.out(), "6\n");
        for (const auto* run : {&waiting, &later}) {
            const std::string err = run->err();
            EXPECT_EQ(err.find(wait_msg), err.rfind(wait_msg)) << "said once: " << err;
        }
        if (c.replace[0] == '\0') {
            struct stat after;
            ASSERT_EQ(stat(lock.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the package replaced the lock";
            EXPECT_NE(read_file(lock), "from the package\n");
        }
        EXPECT_EQ(read_file("/home/syslog/www/deployed.txt"), "new web file\n");
    }
}

} // namespace
