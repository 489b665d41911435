// A termination signal that arrives just after a child was reaped must not
// reach the process that gets the child's pid next. This program puts its own
// waitpid in front of the library's: right after the real call has reaped the
// watched child, a new process takes the very pid (clone3 with set_tid, in the
// sandbox's pid namespace) and SIGTERM arrives. The signal handler may only
// signal children it still knows of; the new process must live on.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "vk_proc.hpp"

namespace {

pid_t g_target = 0; // the child whose reap the signal follows
pid_t g_victim = 0; // the process that took its pid, or -1 when none could
int g_clone_errno = 0;

// A process under the given pid that waits to be signalled; -1 when the pid
// cannot be had.
pid_t take_pid(pid_t pid) {
    int sync[2];
    if (::pipe(sync) != 0) return -1;
    struct clone_args args;
    std::memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    pid_t want = pid;
    args.set_tid = reinterpret_cast<uint64_t>(&want);
    args.set_tid_size = 1;
    long c = ::syscall(SYS_clone3, &args, sizeof args);
    if (c == 0) {
        // The handler of the parent would only count a SIGTERM.
        ::signal(SIGTERM, SIG_DFL);
        char b = 1;
        if (::write(sync[1], &b, 1) != 1) _exit(2);
        for (;;) ::pause();
    }
    ::close(sync[1]);
    if (c < 0) {
        g_clone_errno = errno;
        ::close(sync[0]);
        return -1;
    }
    char b;
    while (::read(sync[0], &b, 1) < 0 && errno == EINTR) {}
    ::close(sync[0]);
    return static_cast<pid_t>(c);
}

} // namespace

// The library's reaps come here (the program's own definition is linked before
// the C library's).
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    pid_t r = static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
    if (r > 0 && r == g_target) {
        g_target = 0;
        g_victim = take_pid(r);
        ::raise(SIGTERM);
    }
    return r;
}

namespace {

// 0: the process under the recycled pid lived through the signal; 1: it was
// hit; 2: the pid could not be taken (no test); 3: the library's result was wrong.
int scenario(bool stop_it) {
    vk::install_interrupt_handlers();
    vk::RunOptions o;
    o.out = vk::Stream::null();
    o.err = vk::Stream::null();
    int rc;
    if (stop_it) {
        vk::Child c = vk::Child::spawn({"sleep", "30"}, o);
        if (!c) return 3;
        g_target = c.pid();
        c.stop();
        rc = 0;
    } else {
        pid_t pid = vk::spawn_program({"true"}, o);
        if (pid <= 0) return 3;
        g_target = pid;
        rc = vk::wait_program(pid, 30);
    }
    if (g_victim <= 0) return 2;
    usleep(200000); // a SIGTERM would have ended it by now
    siginfo_t si;
    si.si_pid = 0;
    int w = ::waitid(P_PID, static_cast<id_t>(g_victim), &si, WEXITED | WNOHANG);
    bool hit = w == 0 && si.si_pid == g_victim;
    ::kill(g_victim, SIGKILL);
    ::syscall(SYS_wait4, g_victim, nullptr, 0, nullptr);
    if (rc != 0) return 3;
    return hit ? 1 : 0;
}

TEST(ChildReap, NoSignalReachesAProcessThatGotAReapedChildsPid) {
    for (bool stop_it : {false, true}) {
        SCOPED_TRACE(stop_it ? "owner stops the child" : "child ends, waited for");
        // Each in a process of its own: the interruption stays there.
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) _exit(scenario(stop_it));
        int st = 0;
        ASSERT_EQ(::syscall(SYS_wait4, p, &st, 0, nullptr), p);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_NE(WEXITSTATUS(st), 2) << "premise: a new process can be given a chosen pid";
        EXPECT_EQ(WEXITSTATUS(st), 0) << "the signal hit the process that got the pid";
    }
}

} // namespace
