#include "vk_proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace vk {
namespace {

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_fail() { _exit(127); }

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
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool use_env = false;
};

void prepare(const std::vector<std::string>& argv, const RunOptions& opt, Prepared& p) {
    for (const auto& a : argv) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    if (opt.clear_env || !opt.env.empty() || !opt.unset_env.empty()) {
        p.use_env = true;
        auto removed = [&](std::string_view entry) {
            auto eq = entry.find('=');
            std::string_view name = entry.substr(0, eq);
            for (const auto& u : opt.unset_env)
                if (name == u) return true;
            for (const auto& e : opt.env) {
                auto eq2 = e.find('=');
                if (name == std::string_view(e).substr(0, eq2)) return true;
            }
            return false;
        };
        if (!opt.clear_env)
            for (char** e = environ; e && *e; ++e)
                if (!removed(*e)) p.env_store.emplace_back(*e);
        for (const auto& e : opt.env) p.env_store.push_back(e);
        for (auto& e : p.env_store) p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
    }
}

pid_t spawn_prepared(Prepared& p, const RunOptions& opt) {
    if (p.argv.size() < 2) return -1;
    std::vector<int> keep = opt.keep_fds;
    std::sort(keep.begin(), keep.end());
    pid_t pid = ::fork();
    if (pid != 0) return pid;  // parent (or -1)

    // Child.
    ::signal(SIGPIPE, SIG_DFL);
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
    // Close everything else but the descriptors the child is meant to keep.
    int next = 3;
    for (int k : keep) {
        if (k < next) continue;
        if (k > next) ::close_range(next, k - 1, 0);
        int fl = ::fcntl(k, F_GETFD);
        if (fl >= 0) ::fcntl(k, F_SETFD, fl & ~FD_CLOEXEC);
        next = k + 1;
    }
    ::close_range(next, ~0U, 0);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) < 0) child_fail();
    if (p.use_env)
        ::execvpe(p.argv[0], p.argv.data(), p.envp.data());
    else
        ::execvp(p.argv[0], p.argv.data());
    child_fail();
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const RunOptions& opt) {
    Prepared p;
    prepare(argv, opt, p);
    return spawn_prepared(p, opt);
}

int wait_program(pid_t pid) {
    if (pid < 0) return -1;
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &st, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

int run_program(const std::vector<std::string>& argv, const RunOptions& opt) {
    return wait_program(spawn_program(argv, opt));
}

int capture_program(const std::vector<std::string>& argv, std::string& out, size_t max_out,
                    RunOptions opt) {
    out.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return -1;
    opt.out = Stream::to_fd(fds[1]);
    pid_t pid = spawn_program(argv, opt);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = max_out > out.size() ? max_out - out.size() : 0;
        out.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
    }
    ::close(fds[0]);
    return wait_program(pid);
}

int run_shell(const char* fixed_command, const RunOptions& opt) {
    return run_program({"/bin/sh", "-c", fixed_command}, opt);
}

std::string format_command(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

}  // namespace vk
