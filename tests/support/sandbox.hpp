// Test harness: everything a test needs inside the sandbox (tests/sandbox/vsandbox).
// Each test program runs in a sandbox of its own, so tests may use the fixed
// paths, port 5432 and the interface names freely.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vk::test {

struct RunResult {
    int status = -1; // exit status; 128 + signal when killed; -1 when not started
    std::string out;
    std::string err;
};

// True when running inside the sandbox (every test program checks this at start).
bool in_sandbox();

// Path of a program built by this build tree: "stepgate", "sealkit", "qx_dec.sbin",
// or any other target name (tests/, bench/ targets included).
std::string bin(std::string_view name);
std::string source_dir();
std::string binary_dir();

// Runs a program directly (no shell) with input on stdin; output captured.
// extra_env entries NAME=VALUE are added; timeout_s kills it (status 128+9).
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              const std::vector<std::string>& extra_env = {}, int timeout_s = 300);

// Setup commands through the shell (fixed test texts only); returns the exit status.
int sh(const std::string& command);
// The same, with stdout captured.
std::string sh_out(const std::string& command, int* status = nullptr);

// Files: parents created as needed.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path, bool* ok = nullptr);
bool exists(const std::string& path);
void make_dirs(const std::string& path, mode_t mode = 0755);
void remove_tree(const std::string& path);
// Names in a directory (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> dir_names(const std::string& dir);

// Live (not zombie) processes whose command line contains text, as "pid: command line".
std::vector<std::string> live_processes(const std::string& text);

// Empties /home/syslog (keeping config/ and cli/config/ as empty
// directories; /home/syslog/signature, the version file, is left absent), /var/log/tmp, /var/log/debug, /var/lib/download, and removes
// /kernel.version, /kernel.changelog and /usr/sbin/qx_dec.sbin. The database
// password file is written again when the server runs.
void reset_fixed_dirs();

// A throwaway PostgreSQL server: 127.0.0.1:5432 and /var/run/postgresql,
// database "velkor", role "syslog" (scram password in /home/syslog/config/db_password).
class Postgres {
public:
    static Postgres& instance();
    bool start();     // idempotent; false (with a message on stderr) on failure
    void stop();      // fast shutdown
    void kill_hard(); // immediate shutdown, as a crash
    bool restart();
    bool running() const { return running_; }
    const std::string& password() const { return password_; }
    // Writes the password setting file (0600) again, e.g. after reset_fixed_dirs().
    void write_password_file() const;
    // Adds a loopback address to lo and to listen_addresses (restarts when running).
    bool add_listen_address(const std::string& addr);
    // Runs SQL as the superuser in database velkor; returns psql's output
    // (unaligned, tuples only, fields separated by '|'); ok=false on error.
    std::string psql(const std::string& sql, bool* ok = nullptr, const std::string& db = "velkor");
    // Loads the shipped schema (share/schema.sql), then tests/schema/*.sql (the
    // fixture's rows) in name order, into velkor as role syslog's tables.
    bool load_schema();

private:
    bool running_ = false;
    std::string password_;
    std::vector<std::string> listen_ = {"127.0.0.1"};
};

// A hot standby of Postgres::instance(), fed by streaming replication from a fresh
// base backup (pg_basebackup -R): the same database, role and password setting, on
// its own loopback address (port 5432) and its own socket directory.
class PgStandby {
public:
    static PgStandby& instance();
    // The primary must run; a running standby is stopped and made again.
    bool start(const std::string& addr = "127.0.0.2");
    void stop(); // fast shutdown; its data directory is removed
    // Ends recovery (pg_ctl promote -w): the standby becomes a primary.
    bool promote();
    bool running() const { return running_; }
    const std::string& address() const { return addr_; }
    // As Postgres::psql, on the standby.
    std::string psql(const std::string& sql, bool* ok = nullptr);
    // Waits until the standby has replayed all the primary has written so far.
    bool caught_up(int timeout_s = 30);

private:
    bool running_ = false;
    std::string addr_;
};

// Creates a test interface in the sandbox's network namespace.
// kind "veth" (the peer is named NAME-p and is up) or "tap" (up without carrier).
// mac empty: kernel's choice; addr "127.x.y.z/len" or empty.
bool make_iface(const std::string& name, const std::string& kind, const std::string& mac,
                const std::string& addr, bool up = true);
void delete_iface(const std::string& name);

// A program started in the background (no shell), its standard output and
// error in files /tmp/bg-TAG.out and /tmp/bg-TAG.err.
struct Background {
    pid_t pid = -1;
    int status = -1;
    Background(const std::vector<std::string>& argv, const std::string& tag,
               const std::vector<std::string>& extra_env = {});
    int wait(int timeout_s = 280); // the exit status (as RunResult::status)
    std::string out() const;
    std::string err() const;

private:
    std::string out_path_, err_path_;
};

// Pids of live (not zombie) processes whose command line starts with argv0;
// with syscall_nr >= 0 only those held at the entry of that system call (as a
// tracer's injected delay holds them).
std::vector<pid_t> processes_of(const std::string& argv0, long syscall_nr = -1);

// Polls cond every 20 ms for up to seconds; its last value.
template <class F> bool eventually(F cond, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

} // namespace vk::test
