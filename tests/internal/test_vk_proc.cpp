// Starting programs: status conventions, the streams and descriptors a child
// gets, the fixed search path, time limits, parent death, starting from an
// open file, log lines. Then the owner of a started child: an owner that goes
// away early stops and reaps the child's whole process group; a wait gives
// the status under the usual limits. Real processes throughout; the owner's
// cases make this program the subreaper of what it starts, so that
// grandchildren left behind come back to it and their end can be seen, not
// guessed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "qx_util.h"
#include "sandbox.hpp"
#include "vk_proc.hpp"

using namespace vk::test;

namespace {

TEST(Proc, StatusConventions) {
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
    EXPECT_EQ(vk::run_program({"/no/such/program"}), 127);
    EXPECT_EQ(vk::run_program({}), -1);
    // Arguments reach the program as they are, never through a shell.
    std::string out;
    EXPECT_EQ(vk::capture_program({"/bin/echo", "a;b", "$(x)", "*"}, out), 0);
    EXPECT_EQ(out, "a;b $(x) *\n");
}

TEST(Proc, SourceDescriptorAmongTheStandardOnesSurvivesEarlierRedirections) {
    // The child's stdout is the parent's descriptor 0; redirecting the child's
    // stdin first must not replace what stdout is taken from.
    const std::string path = "/var/log/tmp/proc_out";
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::dup2(f, 0), 0);
    ::close(f);
    vk::RunOptions o;
    o.in = vk::Stream::null();
    o.out = vk::Stream::to_fd(0);
    int st = vk::run_program({"/bin/sh", "-c", "echo hello"}, o);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(read_file(path), "hello\n");

    // Swapped streams: each goes where the parent's other one went.
    const std::string a = "/var/log/tmp/proc_a", b = "/var/log/tmp/proc_b";
    int s1 = ::dup(1), s2 = ::dup(2);
    int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(s1 >= 0 && s2 >= 0 && fa >= 0 && fb >= 0);
    ::dup2(fa, 1);
    ::dup2(fb, 2);
    ::close(fa);
    ::close(fb);
    vk::RunOptions sw;
    sw.out = vk::Stream::to_fd(2);
    sw.err = vk::Stream::to_fd(1);
    st = vk::run_program({"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, sw);
    ::dup2(s1, 1);
    ::dup2(s2, 2);
    ::close(s1);
    ::close(s2);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(read_file(a), "to-err\n");
    EXPECT_EQ(read_file(b), "to-out\n");
}

TEST(Proc, OnlyKeptDescriptorsReachTheChild) {
    int kept[2], other[2];
    ASSERT_EQ(::pipe(kept), 0);
    ASSERT_EQ(::pipe(other), 0); // not close-on-exec, and still not inherited
    vk::RunOptions o;
    o.keep_fds = {kept[1]};
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(kept[1]) +
                      " && ! test -e /proc/self/fd/" + std::to_string(other[1]);
    EXPECT_EQ(vk::run_program({"/bin/sh", "-c", cmd}, o), 0);
    for (int fd : {kept[0], kept[1], other[0], other[1]}) ::close(fd);
}

bool alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
}

// Programs are found in the system directories only, and children get the
// fixed PATH, whatever the caller's environment says.
TEST(Proc, FixedSearchPathWhateverTheCallersPath) {
    write_file("/var/log/tmp/evil/vk-only-here", "#!/bin/sh\nexit 0\n", 0755);
    write_file("/var/log/tmp/evil/true", "#!/bin/sh\nexit 9\n", 0755);
    const std::string saved = getenv("PATH") ? getenv("PATH") : "";
    for (const char* path : {"/var/log/tmp/evil", ":", ".:/var/log/tmp/evil"}) {
        SCOPED_TRACE(path);
        ::setenv("PATH", path, 1);
        vk::RunOptions in_evil;
        in_evil.cwd = "/var/log/tmp/evil";
        EXPECT_EQ(vk::run_program({"true"}, in_evil), 0) << "the caller's true was run";
        EXPECT_EQ(vk::run_program({"vk-only-here"}, in_evil), 127);
        std::string out;
        EXPECT_EQ(vk::capture_program({"sh", "-c", "echo $PATH"}, out), 0);
        EXPECT_EQ(out, std::string(vk::kFixedPath) + "\n");
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// A child past its time limit is stopped with its whole process group.
TEST(Proc, TimeLimitStopsTheChildAndItsGroup) {
    vk::RunOptions o;
    o.time_limit_s = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(
        vk::run_program({"sh", "-c", "sleep 60 & echo $! > /var/log/tmp/bg.pid; sleep 60"}, o),
        vk::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    pid_t bg = std::stoi(read_file("/var/log/tmp/bg.pid"));
    for (int i = 0; i < 100 && alive(bg); ++i) usleep(20000);
    EXPECT_FALSE(alive(bg)) << "the group's other member lives on";
    // Capturing: the limit holds while the output pipe is read.
    std::string out;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vk::capture_program({"sh", "-c", "echo start; sleep 60"}, out, 1024, o),
              vk::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(out, "start\n");
    // Within its limit, a child just runs.
    EXPECT_EQ(vk::run_program({"sh", "-c", "exit 4"}, o), 4);
}

// A child dies with the process that started it.
TEST(Proc, ChildDiesWithItsParent) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        pid_t c = vk::spawn_program({"sleep", "60"});
        (void)!write(p[1], &c, sizeof c);
        _exit(0); // without waiting for, or stopping, its child
    }
    pid_t child = -1;
    ASSERT_EQ(read(p[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    waitpid(parent, nullptr, 0);
    close(p[0]);
    close(p[1]);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 100 && alive(child); ++i) usleep(20000);
    EXPECT_FALSE(alive(child));
}

// Started from a descriptor: the file that was opened runs, not what its name
// names by now.
TEST(Proc, StartFromTheOpenFile) {
    const std::string path = "/var/log/tmp/prog";
    ASSERT_EQ(vk::run_program({"cp", "/bin/true", path}), 0);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_file(path + ".new", "#!/bin/sh\nexit 5\n", 0755);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(vk::run_program({path}), 5) << "premise: the name now names the script";
    vk::RunOptions o;
    o.exec_fd = fd;
    EXPECT_EQ(vk::run_program({path}, o), 0);
    // The descriptor itself does not reach the program.
    std::string out;
    vk::RunOptions sh_fd;
    int shfd = open("/bin/sh", O_RDONLY | O_CLOEXEC);
    sh_fd.exec_fd = shfd;
    EXPECT_EQ(vk::capture_program(
                  {"sh", "-c",
                   "if test -e /proc/self/fd/" + std::to_string(shfd) + "; then echo leaked; fi"},
                  out, 1024, sh_fd),
              0);
    EXPECT_EQ(out, "");
    close(fd);
    close(shfd);
}

TEST(Proc, LogLinesEscapeControlCharacters) {
    EXPECT_EQ(
        vk::format_command({"tar", "a\nb", "c\td\r", std::string("e\x1b\x7f\x01", 4), "f\\g $ %s"}),
        "tar a\\nb c\\td\\r e\\x1b\\x7f\\x01 f\\g $ %s");
}

using Clock = std::chrono::steady_clock;

class ChildOwner : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

// The wait status of pid once it has ended, or nothing after `seconds`. A
// grandchild becomes ours only once its parent is gone: until then waitpid
// knows no such child. (The scripts end in `exec sleep`: a shell blocked in a
// wait would reap the grandchild itself, status and all, as the group dies.)
std::optional<int> reap_within(pid_t pid, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR && errno != ECHILD) return std::nullopt;
        if (Clock::now() >= until) return std::nullopt;
        usleep(10000);
    }
}

// True when pid is no child of ours, alive or zombie: whoever started it reaped it.
bool reaped(pid_t pid) {
    int st;
    return waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

// First line the child writes on fd (a pid, here), read within a few seconds.
pid_t read_pid(int fd) {
    std::string line;
    char c;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        ssize_t n = read(fd, &c, 1);
        if (n == 1 && c == '\n') break;
        if (n == 1) line += c;
        if (n == 0) break;
    }
    return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

// Starts `sh -c script` (which prints a grandchild's pid first, once the
// grandchild is set up), then leaves
// early with the owner still holding its child, as a failing caller would.
pid_t start_and_leave(const char* script, pid_t& leader) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return -1;
    vk::RunOptions opt;
    opt.out = vk::Stream::to_fd(p[1]);
    vk::Child child = vk::Child::spawn({"/bin/sh", "-c", script}, opt);
    close(p[1]);
    leader = child.pid();
    pid_t grandchild = leader > 0 ? read_pid(p[0]) : -1;
    close(p[0]);
    return grandchild;
}

TEST_F(ChildOwner, OwnerGoingAwayStopsAndReapsTheWholeGroup) {
    struct Case {
        const char* name;
        const char* script;
        int grandchild_signal; // what ended the grandchild
        bool whole_grace;      // the stop had to wait out its grace
    } cases[] = {
        {"ends on SIGTERM", "sleep 60 & echo $!; exec sleep 61", SIGTERM, false},
        // The leader ends at once; the member that ignores SIGTERM must not be
        // left running once the leader is reaped.
        {"grandchild ignores SIGTERM",
         "sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & exec sleep 61", SIGKILL, false},
        {"group ignores SIGTERM", "trap '' TERM; sleep 60 & echo $!; exec sleep 61", SIGKILL, true},
    };
    for (const auto& c : cases) {
        pid_t leader = -1;
        auto t0 = Clock::now();
        pid_t grandchild = start_and_leave(c.script, leader);
        auto took = Clock::now() - t0;
        ASSERT_GT(leader, 0) << c.name;
        ASSERT_GT(grandchild, 0) << c.name;
        EXPECT_TRUE(reaped(leader)) << c.name << ": the child is left as a zombie";
        std::optional<int> st = reap_within(grandchild, 5);
        ASSERT_TRUE(st.has_value()) << c.name << ": the grandchild lives on";
        EXPECT_TRUE(WIFSIGNALED(*st)) << c.name;
        EXPECT_EQ(WTERMSIG(*st), c.grandchild_signal) << c.name;
        if (c.whole_grace)
            EXPECT_GE(took, std::chrono::milliseconds(vk::kStopGraceMs - 50)) << c.name;
        else
            EXPECT_LT(took, std::chrono::milliseconds(vk::kStopGraceMs)) << c.name;
    }
}

TEST_F(ChildOwner, WaitGivesTheStatusUnderTheTimeLimit) {
    struct Case {
        std::vector<std::string> argv;
        int limit_s;
        int want;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 0, 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 0, 128 + SIGTERM},
        {{"/no/such/program"}, 0, 127},
        {{"/bin/sh", "-c", "sleep 60"}, 1, vk::kTimedOut},
    };
    for (const auto& c : cases) {
        vk::Child child = vk::Child::spawn(c.argv);
        ASSERT_TRUE(child) << c.argv.back();
        pid_t pid = child.pid();
        auto t0 = Clock::now();
        EXPECT_EQ(child.wait(c.limit_s), c.want) << c.argv.back();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << c.argv.back();
        EXPECT_FALSE(child) << "a waited child is no longer owned";
        EXPECT_EQ(child.wait(), -1);
        EXPECT_TRUE(reaped(pid)) << c.argv.back();
    }
    // Nothing to start: an empty owner.
    vk::Child none = vk::Child::spawn({});
    EXPECT_FALSE(none);
    EXPECT_EQ(none.wait(), -1);

    // The limit stops the group, grandchild included; the output read so far is kept.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    vk::RunOptions opt;
    opt.out = vk::Stream::to_fd(p[1]);
    vk::Child child = vk::Child::spawn({"/bin/sh", "-c", "sleep 60 & echo $!; exec sleep 61"}, opt);
    close(p[1]);
    std::string out;
    EXPECT_EQ(child.drain_and_wait(p[0], out, 64, 1), vk::kTimedOut);
    close(p[0]);
    ASSERT_FALSE(out.empty());
    std::optional<int> st = reap_within(static_cast<pid_t>(std::stol(out)), 5);
    ASSERT_TRUE(st.has_value()) << "the grandchild lives on past the limit";
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
}

TEST_F(ChildOwner, MovedOwnershipAndRelease) {
    vk::Child a = vk::Child::spawn({"sleep", "60"});
    ASSERT_TRUE(a);
    pid_t first = a.pid();
    vk::Child b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.pid(), first);
    // Assigning over a held child stops that one first.
    b = vk::Child::spawn({"/bin/sh", "-c", "exit 5"});
    EXPECT_TRUE(reaped(first)) << "the replaced child is left behind";
    // Released, the child is the caller's to wait for; the owner leaves it alone.
    pid_t second = b.release();
    EXPECT_FALSE(b);
    EXPECT_EQ(vk::wait_program(second), 5);
}

// qx_pclose stops the command with the shell that ran it, not the shell alone.
TEST_F(ChildOwner, PipeCloseStopsTheCommandItself) {
    char cmd[] = "sleep 60 & echo $!; exec sleep 61";
    pid_t pid = 0;
    int fd = qx_popen(cmd, &pid);
    ASSERT_GE(fd, 0);
    std::string line;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && Clock::now() < until) {
        char buf[32];
        int eof = 0;
        int n = qx_pread(fd, buf, sizeof buf, &eof);
        if (n > 0) line.append(buf, static_cast<size_t>(n));
        if (n <= 0) usleep(10000);
    }
    ASSERT_NE(line.find('\n'), std::string::npos);
    pid_t sleeper = static_cast<pid_t>(std::stol(line));
    qx_pclose(fd, pid);
    EXPECT_TRUE(reaped(pid));
    std::optional<int> st = reap_within(sleeper, 5);
    ASSERT_TRUE(st.has_value()) << "the command lives on after qx_pclose";
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
}

// Every way a child ends gives its place in the table of live children back:
// with the table full of stale entries, a termination signal would no longer
// reach the children started later (and would be sent to whatever reused an
// old pid). Run in a process of its own, where the handlers can be installed.
TEST(ChildTable, StoppedAndClosedChildrenLeaveNoStaleEntries) {
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        vk::install_interrupt_handlers();
        for (int i = 0; i < 40; ++i) {
            vk::Child early = vk::Child::spawn({"sleep", "60"});
            if (!early) _exit(10);
        }
        for (int i = 0; i < 40; ++i) {
            char cmd[] = "true";
            pid_t pid = 0;
            int fd = qx_popen(cmd, &pid);
            if (fd < 0) _exit(11);
            qx_pclose(fd, pid);
        }
        pid_t late = vk::spawn_program({"sleep", "60"});
        if (late < 0) _exit(12);
        raise(SIGTERM);
        // Not waited for (a wait would signal it itself): only the handler can
        // have stopped it.
        siginfo_t si;
        for (int i = 0; i < 500; ++i) {
            si.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(late), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                si.si_pid == late)
                _exit(si.si_code == CLD_KILLED && si.si_status == SIGTERM ? 0 : 13);
            usleep(10000);
        }
        kill(late, SIGKILL);
        _exit(14);
    }
    int st = 0;
    ASSERT_EQ(waitpid(tester, &st, 0), tester);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10-12: could not start; 13: ended otherwise; "
                                     "14: the termination signal did not reach the child";
}

} // namespace
