// stepgate -d when decryption or unpacking fails: the outcomes 1 and 2, with the
// waits between the attempts, and the recording that still follows.
#include "test_deploy_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>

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
    EXPECT_EQ(exec_lines(t, "tar zxvf /var/log/tmp/image.tar.gz -C / ").size(), 3u);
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
    ASSERT_TRUE(eventually([] { return exists("/var/log/tmp/image.tar.gz"); }, 60)) << run.err();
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

} // namespace
