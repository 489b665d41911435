// Starting programs: from an argument vector, never through a shell, except
// for the fixed command texts that are run by the system shell on purpose.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vk {

// Where a standard stream of the child goes.
struct Stream {
    enum Kind { Inherit, Null, Fd, File };
    Kind kind = Inherit;
    int fd = -1;          // Fd: descriptor of the parent, duplicated onto the stream
    std::string path;     // File: opened for the child (stdout/stderr: created, appended)
    bool append = true;   // File: append (true) or truncate (false)
    static Stream inherit() { return {}; }
    static Stream null() { Stream s; s.kind = Null; return s; }
    static Stream to_fd(int fd) { Stream s; s.kind = Fd; s.fd = fd; return s; }
    static Stream to_file(std::string p, bool append = true) {
        Stream s; s.kind = File; s.path = std::move(p); s.append = append; return s;
    }
};

struct RunOptions {
    Stream in = Stream::null();
    Stream out = Stream::inherit();
    Stream err = Stream::inherit();
    bool err_to_out = false;        // stderr joins stdout, after stdout is set up
    std::vector<int> keep_fds;      // parent descriptors the child keeps, same numbers
    std::string cwd;                // empty: the parent's
    bool clear_env = false;         // true: the child gets env only
    std::vector<std::string> env;   // NAME=VALUE added (or the whole env when clear_env)
    std::vector<std::string> unset_env;  // names removed from the inherited environment
};

// Exit status 0..255; 128 + signal number when killed by a signal; -1 when
// the program could not be started (fork failed, or exec failed: then the
// child exits 127, reported as 127).
int run_program(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Starts the program and returns its pid (or -1); the caller waits with wait_program.
pid_t spawn_program(const std::vector<std::string>& argv, const RunOptions& opt = {});
int wait_program(pid_t pid);

// Runs argv with stdout captured (at most max_out bytes kept, the rest read and dropped).
int capture_program(const std::vector<std::string>& argv, std::string& out,
                    size_t max_out = 1 << 20, RunOptions opt = {});

// A fixed command text for /bin/sh -c. Never build this text from outside data.
int run_shell(const char* fixed_command, const RunOptions& opt = {});

// The argument vector as one log line: arguments joined by single spaces.
std::string format_command(const std::vector<std::string>& argv);

}  // namespace vk
