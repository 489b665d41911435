// Shared fixture of the deployment tests: a real package made by the built
// sealkit from a tar of files under the sandbox's tmpfs directories, the real
// cipher tool in the download directory, a real PostgreSQL and a real eth0.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "waits.hpp"

namespace dpt {

using vk::test::bin;
using vk::test::exists;
using vk::test::read_file;
using vk::test::RunResult;
using vk::test::sh;
using vk::test::write_file;

inline const std::string kPass = "r5t8w2y6u3";
inline const std::string kDownload = "/var/lib/download";
inline const std::string kTool = kDownload + "/sealkit.sbin";
inline const std::string kPackage = kDownload + "/image.qx";
inline const std::string kSig = "/home/syslog/signature";
inline const std::string kFlag = "/home/syslog/config/save_image_sys";
inline const std::string kHostIp = "127.30.0.1";
// Quotes, a backslash and SQL text: stored exactly as read, never part of a statement.
inline const std::string kNewVersion = "7.3'0\"1\\;--";
inline const std::string kNewFirmware = kNewVersion + " (20250301-1200)";
inline const std::string kTrace = "/tmp/deploy.trace";

inline vk::test::Postgres& pg() {
    return vk::test::Postgres::instance();
}

inline void must_sh(const std::string& cmd) {
    ASSERT_EQ(sh(cmd), 0) << cmd;
}

// A gzip tar whose members all lie under /home/syslog (tmpfs in the sandbox).
inline std::string make_payload(const std::string& version_line = "VERSION=" + kNewVersion) {
    sh("rm -rf /tmp/payload-root /tmp/payload.tar.gz");
    write_file("/tmp/payload-root/home/syslog/signature",
               "# image signature\n" + version_line + "\nBUILD TIME=20250301-1200\n");
    write_file("/tmp/payload-root/home/syslog/www/deployed.txt", "new web file\n");
    write_file("/tmp/payload-root/home/syslog/config/from_package.cfg", "x=1\n");
    EXPECT_EQ(sh("tar czf /tmp/payload.tar.gz -C /tmp/payload-root home"), 0);
    return "/tmp/payload.tar.gz";
}

// Encrypts src into dst with the built sealkit and the appliance's passphrase setting.
inline void seal(const std::string& src, const std::string& dst) {
    RunResult r = vk::test::run({bin("sealkit"), "-a", "1", "-s", src, "-d", dst}, {}, {}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
}

inline void install_tool(const std::string& mode = "0755") {
    must_sh("install -o root -m " + mode + " " + bin("sealkit") + " " + kTool);
}

inline std::string firmware_of(int seqno) {
    return pg().psql("SELECT firmware FROM conf_machine WHERE seqno = " + std::to_string(seqno));
}

inline std::string image_records() {
    return pg().psql("SELECT value FROM conf_code_text WHERE code = 'IMAGE' AND name = 'UPDATE' "
                     "ORDER BY value");
}

// Names in a directory, dot names included.
inline std::vector<std::string> entries(const std::string& dir) {
    std::string out = vk::test::sh_out("ls -A " + dir);
    std::vector<std::string> names;
    size_t b = 0;
    while (b < out.size()) {
        size_t e = out.find('\n', b);
        if (e == std::string::npos) e = out.size();
        if (e > b) names.push_back(out.substr(b, e - b));
        b = e + 1;
    }
    return names;
}

// Every successful execve or execveat line of an strace log that holds needle.
inline std::vector<std::string> exec_lines(const std::string& trace, const std::string& needle) {
    std::vector<std::string> found;
    size_t b = 0;
    while (b < trace.size()) {
        size_t e = trace.find('\n', b);
        if (e == std::string::npos) e = trace.size();
        std::string line = trace.substr(b, e - b);
        bool exec = line.find("execve(") != std::string::npos ||
                    line.find("execveat(") != std::string::npos;
        if (exec && line.find(needle) != std::string::npos && line.find("= 0") != std::string::npos)
            found.push_back(line);
        b = e + 1;
    }
    return found;
}

// A process that, for as long as it runs, tries to read every file in the
// scratch directory and one level below it, as account uid (65534: nobody),
// and hands each name it read a byte of to the test. With judge_mode it also
// samples the scratch directory's mode and hands "writable <mode>" whenever
// group or others may write it, from its first sight of a decrypted package
// on (before that a run has not yet made the directory its own).
class ScratchWatcher {
public:
    explicit ScratchWatcher(uid_t uid, bool judge_mode = false) {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                ::_exit(2);
            watch(p[1], judge_mode);
        }
        ::close(p[1]);
        fd_ = p[0];
    }
    ScratchWatcher(const ScratchWatcher&) = delete;
    ScratchWatcher& operator=(const ScratchWatcher&) = delete;
    ~ScratchWatcher() { stop(); }

    // Ends the watch; one line per finding.
    std::set<std::string> stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0)
                text_.append(buf, static_cast<size_t>(n));
            ::close(fd_);
        }
        std::set<std::string> lines;
        for (size_t b = 0, e; b < text_.size(); b = e + 1) {
            e = text_.find('\n', b);
            if (e == std::string::npos) e = text_.size();
            if (e > b) lines.insert(text_.substr(b, e - b));
        }
        return lines;
    }

private:
    [[noreturn]] static void watch(int out, bool judge_mode) {
        const std::string scratch = "/var/log/tmp";
        std::set<std::string> told;
        bool judging = false;
        auto tell = [&](const std::string& line) {
            if (told.insert(line).second) {
                std::string l = line + "\n";
                if (::write(out, l.data(), l.size()) < 0) ::_exit(3);
            }
        };
        auto try_read = [&](const std::string& path) {
            int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return;
            struct stat st;
            char c;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, &c, 1) == 1) {
                tell(path);
                if (path.find("image.tar.gz") != std::string::npos) judging = true;
            }
            ::close(fd);
        };
        for (;;) {
            std::vector<std::string> names = {scratch + "/image.tar.gz",
                                              scratch + "/decrypted/image.tar.gz"};
            if (DIR* d = ::opendir(scratch.c_str())) {
                while (struct dirent* e = ::readdir(d)) {
                    std::string n = e->d_name;
                    if (n == "." || n == "..") continue;
                    names.push_back(scratch + "/" + n);
                    if (DIR* sub = ::opendir((scratch + "/" + n).c_str())) {
                        while (struct dirent* f = ::readdir(sub))
                            if (f->d_name[0] != '.' ||
                                (f->d_name[1] != '\0' && f->d_name[1] != '.'))
                                names.push_back(scratch + "/" + n + "/" + f->d_name);
                        ::closedir(sub);
                    }
                }
                ::closedir(d);
            }
            for (const auto& n : names) try_read(n);
            struct stat st;
            if (judge_mode && judging && ::stat(scratch.c_str(), &st) == 0 &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                char line[32];
                std::snprintf(line, sizeof line, "writable %04o", st.st_mode & 07777);
                tell(line);
            }
            // Often enough for a file that stays a fraction of a second.
            ::usleep(2000);
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string text_;
};

class Deploy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vk::test::in_sandbox());
        ASSERT_TRUE(pg().start());
        ASSERT_TRUE(pg().load_schema());
        ASSERT_TRUE(vk::test::make_iface("eth0", "veth", "02:00:00:00:00:e0", kHostIp + "/24"));
    }

    void SetUp() override {
        if (!pg().running()) {
            ASSERT_TRUE(pg().start());
            ASSERT_TRUE(pg().load_schema());
        }
        vk::test::reset_fixed_dirs();
        // The version file is a file, not a directory.
        sh("rm -rf " + kSig);
        write_file(kSig, "VERSION=7.2.04\nBUILD TIME=20240129-2204\n");
        write_file("/home/syslog/config/image_passphrase", kPass + "\n", 0600);
        write_file("/home/syslog/config/serial_no.dat", "7\n\n");
        write_file("/home/syslog/config/db.cfg", "127.0.0.1\n");
        bool ok = false;
        pg().psql("DELETE FROM conf_machine; DELETE FROM conf_code_text;"
                  "INSERT INTO conf_machine (seqno, firmware) VALUES (7, 'old'), (8, 'other');"
                  "INSERT INTO conf_code_text (code, name, value) VALUES "
                  "('IMAGE', 'UPDATE', 'stale 1'), ('IMAGE', 'UPDATE', 'stale 2'), "
                  "('IMAGE', 'OTHER', 'kept');",
                  &ok);
        ASSERT_TRUE(ok);
        write_file(kDownload + "/.partial", "dot names are not matched by the clean-up\n");
        write_file("/var/log/tmp/leftover", "scratch\n");
        sh("rm -f " + kTrace);
        vk::test::take_waits();
    }

    RunResult stepgate(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, bool trace = false) {
        std::vector<std::string> argv;
        std::vector<std::string> e = env;
        // The waits between the steps are recorded by the sleep stand-in and shortened.
        // Added to the test's own setting or the inherited one.
        auto add = [&e](const std::string& name, const std::string& value, const char* sep) {
            for (auto& v : e)
                if (v.rfind(name + "=", 0) == 0) return void(v += sep + value);
            const char* inherited = getenv(name.c_str());
            e.push_back(name + "=" + (inherited && *inherited ? inherited + std::string(sep) : "") +
                        value);
        };
        add("LD_PRELOAD", VK_SLEEP_SHIM, " ");
        add("ASAN_OPTIONS", "verify_asan_link_order=0", ":");
        e.push_back("VK_SLEEP_LOG=" + vk::test::kWaitLog);
        e.push_back("VK_SLEEP_PROGRAM=stepgate");
        if (trace) {
            argv = {"strace", "-f", "-s", "512", "-e", "trace=execve,execveat", "-o", kTrace};
            // The leak checker of a sanitizer build cannot run under ptrace.
            bool merged = false;
            for (auto& v : e)
                if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
                    v += ":detect_leaks=0";
                    merged = true;
                }
            if (!merged) e.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        argv.push_back(bin("stepgate"));
        argv.insert(argv.end(), args.begin(), args.end());
        return vk::test::run(argv, {}, e, 280);
    }
};

} // namespace dpt
