#include "vk_proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "vk_raii.hpp"

extern char** environ;

namespace vk {
namespace {

// Interruption: the handler only counts, remembers and signals; the program's
// own flow does the rest.
std::atomic<unsigned> g_interrupts{0};
std::atomic<int> g_signal{0};
bool g_handlers = false;

// Children alive right now, so that a termination signal reaches them at once.
constexpr int kSlots = 32;
std::atomic<pid_t> g_children[kSlots];

constexpr int kGraceMs = 5000; // after SIGTERM, before SIGKILL

void register_child(pid_t pid) {
    for (auto& s : g_children) {
        pid_t none = 0;
        if (s.compare_exchange_strong(none, pid)) return;
    }
}

void unregister_child(pid_t pid) {
    for (auto& s : g_children) {
        pid_t p = pid;
        if (s.compare_exchange_strong(p, 0)) return;
    }
}

void on_termination(int sig) {
    int saved = errno;
    g_signal.store(sig);
    g_interrupts.fetch_add(1);
    for (auto& s : g_children) {
        pid_t p = s.load();
        if (p > 0) {
            ::kill(-p, SIGTERM);
            ::kill(p, SIGTERM);
        }
    }
    errno = saved;
}

constexpr int kTermSignals[] = {SIGTERM, SIGINT, SIGHUP};

void block_termination(sigset_t* old) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kTermSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, old);
}

long long now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_fail() {
    _exit(127);
}

// src: the descriptor a Stream::Fd stream is taken from (see lift_sources).
int open_stream(const Stream& s, int target, bool input, int src) {
    switch (s.kind) {
    case Stream::Inherit:
        return 0;
    case Stream::Null: {
        int fd = ::open("/dev/null", input ? O_RDONLY : O_WRONLY);
        if (fd < 0) return -1;
        if (fd != target) {
            if (::dup2(fd, target) < 0) return -1;
            ::close(fd);
        }
        return 0;
    }
    case Stream::Fd:
        if (src == target) {
            int fl = ::fcntl(target, F_GETFD);
            if (fl >= 0) ::fcntl(target, F_SETFD, fl & ~FD_CLOEXEC);
            return 0;
        }
        return ::dup2(src, target) < 0 ? -1 : 0;
    case Stream::File: {
        int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
        int fd = ::open(s.path.c_str(), flags, 0644);
        if (fd < 0) return -1;
        if (fd != target) {
            if (::dup2(fd, target) < 0) return -1;
            ::close(fd);
        }
        return 0;
    }
    }
    return -1;
}

struct Prepared {
    std::string program; // the file exec'd: argv[0] or its place in the fixed directories
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// A bare name is looked up in the fixed directories only: never the caller's
// PATH, never the working directory.
std::string locate(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view dirs(kFixedPath);
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string cand = std::string(dirs.substr(0, colon)) + "/" + name;
        struct stat st;
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(cand.c_str(), X_OK) == 0)
            return cand;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return {};
}

void prepare(const std::vector<std::string>& argv, const RunOptions& opt, Prepared& p) {
    for (const auto& a : argv) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    if (!argv.empty() && opt.exec_fd < 0) p.program = locate(argv[0]);
    bool explicit_path = false;
    for (const auto& e : opt.env)
        if (name_of(e) == "PATH") explicit_path = true;
    auto removed = [&](std::string_view entry) {
        std::string_view name = name_of(entry);
        if (name == "PATH") return true;
        for (const auto& u : opt.unset_env)
            if (name == u) return true;
        for (const auto& e : opt.env)
            if (name == name_of(e)) return true;
        return false;
    };
    if (!opt.clear_env)
        for (char** e = environ; e && *e; ++e)
            if (!removed(*e)) p.env_store.emplace_back(*e);
    for (const auto& e : opt.env) p.env_store.push_back(e);
    if (!explicit_path) p.env_store.push_back(std::string("PATH=") + kFixedPath);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
}

pid_t spawn_prepared(Prepared& p, const RunOptions& opt) {
    if (p.argv.size() < 2) return -1;
    std::vector<int> keep = opt.keep_fds;
    if (opt.exec_fd >= 0) keep.push_back(opt.exec_fd);
    std::sort(keep.begin(), keep.end());
    const pid_t parent = ::getpid();
    // No termination signal between fork and registration: the child must not
    // run our handler, and the parent must know the child before it can be told.
    sigset_t old;
    block_termination(&old);
    pid_t pid = ::fork();
    if (pid != 0) {
        if (pid > 0) {
            ::setpgid(pid, pid); // also done by the child: whichever comes first
            register_child(pid);
        }
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid; // parent (or -1)
    }

    // Child.
    for (int s : kTermSignals) ::signal(s, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) child_fail(); // the parent is already gone
    if (opt.no_device_nodes && ::prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0) < 0 && ::geteuid() == 0)
        child_fail();
    // A source among 0..2 other than its own target would be overwritten by an
    // earlier redirection (streams swapped, or a parent started with closed
    // standard streams): move it above 2 first.
    const Stream* streams[3] = {&opt.in, &opt.out, opt.err_to_out ? nullptr : &opt.err};
    int src[3];
    for (int i = 0; i < 3; ++i)
        src[i] = streams[i] && streams[i]->kind == Stream::Fd ? streams[i]->fd : -1;
    for (int i = 0; i < 3; ++i)
        if (src[i] >= 0 && src[i] <= 2 && src[i] != i) {
            src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
            if (src[i] < 0) child_fail();
        }
    if (open_stream(opt.in, 0, true, src[0]) < 0) child_fail();
    if (open_stream(opt.out, 1, false, src[1]) < 0) child_fail();
    if (opt.err_to_out) {
        if (::dup2(1, 2) < 0) child_fail();
    } else if (open_stream(opt.err, 2, false, src[2]) < 0) {
        child_fail();
    }
    // A closed standard stream would be taken by the first file the program
    // opens, and its diagnostics would go there.
    for (int t = 0; t < 3; ++t) {
        if (::fcntl(t, F_GETFD) >= 0) continue;
        int fd = ::open("/dev/null", t == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_fail();
        if (fd != t) {
            if (::dup2(fd, t) < 0) child_fail();
            ::close(fd);
        }
    }
    // Close everything else but the descriptors the child is meant to keep.
    int next = 3;
    for (int k : keep) {
        if (k < next) continue;
        if (k > next) ::close_range(next, k - 1, 0);
        int fl = ::fcntl(k, F_GETFD);
        // The program's own descriptor is only for the start: closed by exec.
        if (fl >= 0) ::fcntl(k, F_SETFD, k == opt.exec_fd ? (fl | FD_CLOEXEC) : (fl & ~FD_CLOEXEC));
        next = k + 1;
    }
    ::close_range(next, ~0U, 0);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) < 0) child_fail();
    if (opt.exec_fd >= 0)
        ::fexecve(opt.exec_fd, p.argv.data(), p.envp.data());
    else if (!p.program.empty())
        ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
    child_fail();
}

void signal_group(pid_t pid, int sig) {
    ::kill(-pid, sig);
    ::kill(pid, sig);
}

// Watches one child: its time limit, and termination signals that arrived
// after it was started.
class Watch {
public:
    Watch(pid_t pid, int limit_s, unsigned started)
        : pid_(pid), started_(started),
          deadline_(limit_s > 0 ? now_ms() + static_cast<long long>(limit_s) * 1000 : -1) {}

    // Acts on what is due; returns the poll timeout until the next thing due (-1: none).
    int tick() {
        long long now = now_ms();
        if (!termed_ && g_interrupts.load() != started_) {
            signal_group(pid_, SIGTERM);
            termed_ = true;
            kill_at_ = now + kGraceMs;
        }
        if (!killed_ && deadline_ >= 0 && now >= deadline_) {
            signal_group(pid_, SIGKILL);
            killed_ = timed_out_ = true;
        }
        if (termed_ && !killed_ && now >= kill_at_) {
            signal_group(pid_, SIGKILL);
            killed_ = true;
        }
        long long next = -1;
        if (!killed_ && deadline_ >= 0) next = deadline_;
        if (termed_ && !killed_ && (next < 0 || kill_at_ < next)) next = kill_at_;
        if (next < 0) return killed_ ? 1000 : -1;
        return static_cast<int>(std::min<long long>(std::max<long long>(next - now, 1), 1000000));
    }
    bool timed_out() const { return timed_out_; }
    bool killed() const { return killed_; }

private:
    pid_t pid_;
    unsigned started_;
    long long deadline_;
    long long kill_at_ = 0;
    bool termed_ = false, killed_ = false, timed_out_ = false;
};

// The interrupt count when the child was started (kept per child, small table).
struct StartMark {
    std::atomic<pid_t> pid{0};
    unsigned seq = 0;
};
StartMark g_marks[kSlots];

void mark_start(pid_t pid, unsigned seq) {
    for (auto& m : g_marks) {
        pid_t none = 0;
        if (m.pid.compare_exchange_strong(none, pid)) {
            m.seq = seq;
            return;
        }
    }
}

unsigned take_start(pid_t pid) {
    for (auto& m : g_marks)
        if (m.pid.load() == pid) {
            unsigned s = m.seq;
            m.pid.store(0);
            return s;
        }
    return g_interrupts.load();
}

unsigned peek_start(pid_t pid) {
    for (auto& m : g_marks)
        if (m.pid.load() == pid) return m.seq;
    return g_interrupts.load();
}

int decode(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

} // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const RunOptions& opt) {
    Prepared p;
    prepare(argv, opt, p);
    // Counted before the fork: a signal from here on is one the child must obey.
    unsigned seq = g_interrupts.load();
    pid_t pid = spawn_prepared(p, opt);
    if (pid > 0) mark_start(pid, seq);
    return pid;
}

namespace {

// A descriptor that becomes readable when the child ends (-1 where the
// kernel has none: the waits below then poll every cap_ms at most).
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Sleeps until the child may have ended or timeout_ms (-1: no limit) passed.
void nap(int pidfd, int timeout_ms, int cap_ms) {
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        ::poll(&p, 1, timeout_ms);
    } else {
        ::poll(nullptr, 0, timeout_ms < 0 || timeout_ms > cap_ms ? cap_ms : timeout_ms);
    }
}

// A reaped child leaves the live-child and start tables.
void forget(pid_t pid) {
    unregister_child(pid);
    take_start(pid);
}

// Waits until the child has ended, without reaping it (WNOWAIT): while it is
// a zombie its pid cannot be given to another process. 0 once it has ended,
// -1 when there is no such child.
int await_end(pid_t pid, int pidfd, Watch* w) {
    for (;;) {
        siginfo_t si;
        si.si_pid = 0;
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (w ? WNOHANG : 0));
        if (r == 0 && si.si_pid == pid) return 0;
        if (r < 0 && errno != EINTR) return -1;
        if (w) nap(pidfd, w->tick(), 50);
    }
}

// Forgets the ended child (the termination handler no longer signals its
// pid), then reaps it: a signal can never reach a process that got the pid
// after the reap.
int forget_and_reap(pid_t pid) {
    forget(pid);
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, 0);
        if (r == pid) return decode(st);
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Waits for the child under the watch (its limit, interruptions), then reaps it.
int wait_watched(pid_t pid, Watch& w) {
    UniqueFd pfd(open_pidfd(pid));
    if (await_end(pid, pfd.get(), &w) < 0) {
        forget(pid);
        return -1;
    }
    int result = forget_and_reap(pid);
    return w.timed_out() ? kTimedOut : result;
}

} // namespace

int wait_program(pid_t pid, int time_limit_s) {
    if (pid < 0) return -1;
    Watch w(pid, time_limit_s, peek_start(pid));
    return wait_watched(pid, w);
}

int drain_and_wait(pid_t pid, int fd, std::string& out, size_t max_out, int time_limit_s) {
    if (pid < 0) return -1;
    Watch w(pid, time_limit_s, peek_start(pid));
    char buf[4096];
    long long give_up = -1; // once the child is killed, a grandchild may still hold the pipe
    for (;;) {
        int timeout = w.tick();
        if (w.killed() && give_up < 0) give_up = now_ms() + 1000;
        if (give_up >= 0 && now_ms() >= give_up) break;
        if (give_up >= 0) timeout = 100;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = ::poll(&p, 1, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        size_t room = max_out > out.size() ? max_out - out.size() : 0;
        out.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
    }
    // The same watch goes on for the wait: the limit counts from the start.
    return wait_watched(pid, w);
}

int Child::wait(int time_limit_s) noexcept {
    return wait_program(release(), time_limit_s);
}

int Child::drain_and_wait(int fd, std::string& out, size_t max_out, int time_limit_s) {
    // Still owned while draining: should the output not fit in memory, the
    // owner stops the child on the way out.
    int rc = vk::drain_and_wait(pid_, fd, out, max_out, time_limit_s);
    pid_ = -1;
    return rc;
}

void Child::stop(int grace_ms) noexcept {
    pid_t pid = release();
    if (pid <= 0) return;
    int saved = errno;
    if (grace_ms > 0) {
        signal_group(pid, SIGTERM);
        // Until the child has ended, not reaped (WNOWAIT), or the grace is over.
        UniqueFd pfd(open_pidfd(pid));
        long long until = now_ms() + grace_ms;
        for (;;) {
            siginfo_t si;
            si.si_pid = 0;
            int r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || si.si_pid == pid) break;
            long long left = until - now_ms();
            if (left <= 0) break;
            nap(pfd.get(), static_cast<int>(left), 10);
        }
    }
    signal_group(pid, SIGKILL);
    if (await_end(pid, -1, nullptr) == 0)
        forget_and_reap(pid);
    else
        forget(pid);
    errno = saved;
}

int run_program(const std::vector<std::string>& argv, const RunOptions& opt) {
    return wait_program(spawn_program(argv, opt), opt.time_limit_s);
}

int capture_program(const std::vector<std::string>& argv, std::string& out, size_t max_out,
                    RunOptions opt) {
    out.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
    UniqueFd rd(fds[0]), wr(fds[1]);
    opt.out = Stream::to_fd(wr.get());
    Child child = Child::spawn(argv, opt);
    wr.reset();
    if (!child) return -1;
    return child.drain_and_wait(rd.get(), out, max_out, opt.time_limit_s);
}

int run_shell(const char* fixed_command, const RunOptions& opt) {
    return run_program({"/bin/sh", "-c", fixed_command}, opt);
}

std::string format_command(const std::vector<std::string>& argv) {
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        for (unsigned char c : argv[i]) {
            if (c >= 0x20 && c != 0x7f) {
                line += static_cast<char>(c);
            } else if (c == '\n') {
                line += "\\n";
            } else if (c == '\r') {
                line += "\\r";
            } else if (c == '\t') {
                line += "\\t";
            } else {
                line += "\\x";
                line += kHex[c >> 4];
                line += kHex[c & 15];
            }
        }
    }
    return line;
}

void install_interrupt_handlers() {
    if (g_handlers) return;
    g_handlers = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    for (int s : kTermSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0; // no SA_RESTART: a blocking wait returns and sees the signal
    for (int s : kTermSignals) {
        // A signal the caller chose to ignore (nohup) stays ignored.
        struct sigaction cur;
        if (::sigaction(s, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &sa, nullptr);
    }
}

bool interrupted() {
    return g_interrupts.load() != 0;
}

int interrupt_signal() {
    return g_signal.load();
}

void open_standard_streams() {
    for (int t = 0; t < 3; ++t) {
        if (::fcntl(t, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: t itself, the ones below being open.
        int fd = ::open("/dev/null", t == 0 ? O_RDONLY : O_WRONLY);
        if (fd >= 0 && fd != t) {
            ::dup2(fd, t);
            ::close(fd);
        }
    }
}

bool sleep_interruptible(int seconds) {
    // One wait of the whole length, resumed with what is left after a signal
    // that does not end the run.
    struct timespec ts = {static_cast<time_t>(seconds > 0 ? seconds : 0), 0};
    struct timespec rem;
    while (!interrupted()) {
        if (::nanosleep(&ts, &rem) == 0 || errno != EINTR) return true;
        ts = rem;
    }
    return false;
}

} // namespace vk
