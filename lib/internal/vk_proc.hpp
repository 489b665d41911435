// Starting programs: from an argument vector, never through a shell, except
// for the fixed command texts that are run by the system shell on purpose.
//
// Every start gets the same safeguards, whatever the caller's environment:
// the program is looked up in the fixed system directories only and the child
// gets that fixed PATH; it runs in a process group of its own, dies with its
// parent (SIGTERM as parent-death signal; the kernel ties it to the thread
// that started the child, so start and wait in one thread) and is stopped once
// its time limit has passed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vk {

// The only directories programs are looked up in, and the PATH every child gets.
inline constexpr const char* kFixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Default time limit of a child, in seconds: generous enough for unpacking or
// hashing a large image on slow storage.
inline constexpr int kDefaultTimeLimit = 1800;

// Result of a child that was stopped because its time limit passed.
inline constexpr int kTimedOut = -2;

// Where a standard stream of the child goes.
struct Stream {
    enum Kind { Inherit, Null, Fd, File };
    Kind kind = Inherit;
    int fd = -1;        // Fd: descriptor of the parent, duplicated onto the stream
    std::string path;   // File: opened for the child (stdout/stderr: created, appended)
    bool append = true; // File: append (true) or truncate (false)
    static Stream inherit() { return {}; }
    static Stream null() {
        Stream s;
        s.kind = Null;
        return s;
    }
    static Stream to_fd(int fd) {
        Stream s;
        s.kind = Fd;
        s.fd = fd;
        return s;
    }
    static Stream to_file(std::string p, bool append = true) {
        Stream s;
        s.kind = File;
        s.path = std::move(p);
        s.append = append;
        return s;
    }
};

// A standard stream left to Inherit that is closed in the parent is /dev/null
// in the child: a child never starts with a closed standard descriptor.
struct RunOptions {
    Stream in = Stream::null();
    Stream out = Stream::inherit();
    Stream err = Stream::inherit();
    bool err_to_out = false;   // stderr joins stdout, after stdout is set up
    std::vector<int> keep_fds; // parent descriptors the child keeps, same numbers
    std::string cwd;           // empty: the parent's
    bool clear_env = false;    // true: the child gets env only (and the fixed PATH)
    // NAME=VALUE added (or the whole env when clear_env). An explicit PATH here
    // replaces the fixed one in the child's environment; the program itself is
    // still looked up in the fixed directories.
    std::vector<std::string> env;
    std::vector<std::string> unset_env;   // names removed from the inherited environment
    int time_limit_s = kDefaultTimeLimit; // 0: none
    // >= 0: start the program held open by this descriptor (the file that was
    // checked, not whatever its name points at now); argv[0] only names it.
    int exec_fd = -1;
    // The child cannot create device nodes (the capability is dropped before exec).
    bool no_device_nodes = false;
};

// Exit status 0..255; 128 + signal number when killed by a signal; kTimedOut
// when stopped at its time limit; -1 when the program could not be started
// (fork failed, or exec failed: then the child exits 127, reported as 127).
int run_program(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Starts the program and returns its pid (or -1); the caller waits with
// wait_program (or drain_and_wait), passing the time limit.
pid_t spawn_program(const std::vector<std::string>& argv, const RunOptions& opt = {});
int wait_program(pid_t pid, int time_limit_s = 0);

// Reads fd (the read end of a pipe the child writes) until its end, keeping at
// most max_out bytes in out, then waits for the child; both bounded by the time
// limit and by interruption. Closes nothing. Result as wait_program.
int drain_and_wait(pid_t pid, int fd, std::string& out, size_t max_out, int time_limit_s);

// Grace between SIGTERM and SIGKILL when an owner stops its child.
inline constexpr int kStopGraceMs = 1000;

// Owner of a started child: its pid, and the process group it leads. wait()
// and drain_and_wait() reap it as the free functions do (same limits, same
// results) and leave the owner empty; an owner that still holds its child when
// it goes away stops the group (SIGTERM, SIGKILL after kStopGraceMs) and reaps
// the child, so that no way out of the caller leaves a running child or a zombie.
class Child {
public:
    Child() noexcept = default;
    // Takes over a child from spawn_program (pid -1: an empty owner).
    explicit Child(pid_t pid) noexcept : pid_(pid > 0 ? pid : -1) {}
    Child(Child&& o) noexcept : pid_(o.release()) {}
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = o.release();
        }
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    static Child spawn(const std::vector<std::string>& argv, const RunOptions& opt = {}) {
        return Child(spawn_program(argv, opt));
    }

    explicit operator bool() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }

    // As wait_program and drain_and_wait; -1 for an empty owner.
    int wait(int time_limit_s = 0) noexcept;
    int drain_and_wait(int fd, std::string& out, size_t max_out, int time_limit_s);

    // Stops the group now (SIGTERM, then SIGKILL once the child has ended or
    // grace_ms have passed; 0: SIGKILL at once) and reaps the child. The SIGKILL
    // reaches what is left of the group before the child is reaped, while its
    // pid still keeps the group's number from being reused.
    void stop(int grace_ms = kStopGraceMs) noexcept;

    // Hands the child to the caller, who then waits for it; the owner is empty.
    pid_t release() noexcept {
        pid_t p = pid_;
        pid_ = -1;
        return p;
    }

private:
    pid_t pid_ = -1;
};

// Runs argv with stdout captured (at most max_out bytes kept, the rest read and dropped).
int capture_program(const std::vector<std::string>& argv, std::string& out,
                    size_t max_out = 1 << 20, RunOptions opt = {});

// A fixed command text for /bin/sh -c. Never build this text from outside data.
int run_shell(const char* fixed_command, const RunOptions& opt = {});

// The argument vector as one log line: arguments joined by single spaces;
// control characters are written escaped (\n, \r, \t, \xHH), so the line
// stays one line whatever the arguments hold.
std::string format_command(const std::vector<std::string>& argv);

// Termination signals (SIGTERM, SIGINT, SIGHUP). Once installed, such a signal
// stops every child started before it (SIGTERM to its process group, SIGKILL
// a few seconds later), and interrupted() turns true: the program then unwinds
// its steps, removing what they made, and ends with its failure outcome.
// Children started afterwards (the clean-up) run normally.
void install_interrupt_handlers();
bool interrupted();
int interrupt_signal(); // the last such signal, or 0

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes one of those numbers (and gets a
// child's diagnostics, or the program's own). The first thing main does.
void open_standard_streams();

// Sleeps; returns early (false) when interrupted.
bool sleep_interruptible(int seconds);

} // namespace vk
