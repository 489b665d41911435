/*
 * Supplies the test programs with what they need inside the sandbox: running commands and
 * capturing their output, files, a throwaway PostgreSQL server with a hot standby, network
 * interfaces and searches of /proc. A guard registered before main ends the program outside the
 * sandbox and stops the server after the last test. The server starts from a cluster template kept
 * in the build tree and shared under a lock; load_schema and the standby need it running. Both
 * servers are single instances, so all suites of a program share their state.
 */
#include "sandbox.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "vk_proc.hpp"

namespace fs = std::filesystem;

namespace vk::test {
namespace {

const char* kPgData = "/var/lib/vk-postgres/data";
const char* kPgSock = "/var/run/postgresql";
const char* kPwFile = "/home/syslog/config/db_password";

// A variable that is set but empty counts as not set.
std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// The paths are compared as text, so of 15 and 16 the latter wins. The result is empty when no
// server is found, also when the directory cannot be read.
std::string pg_bindir() {
    std::string best;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        std::string b = e.path().string() + "/bin";
        if (fs::exists(b + "/postgres") && b > best) best = b;
    }
    return best;
}

// Every test program refuses to run outside the sandbox: it would touch the host.
class SandboxGuard : public ::testing::Environment {
public:
    void SetUp() override {
        if (!in_sandbox()) {
            fprintf(stderr, "this test must run inside tests/sandbox/vsandbox (as ctest does)\n");
            // _exit runs no exit handlers, no static destructors and no TearDown, so nothing more
            // happens on the host.
            _exit(2);
        }
    }
    void TearDown() override { Postgres::instance().stop(); }
};
// Initialising this variable registers the guard in every program that links the file. GoogleTest
// owns the object from then on and deletes it, hence the bare new.
[[maybe_unused]] ::testing::Environment* const g_guard =
    ::testing::AddGlobalTestEnvironment(new SandboxGuard);

// Quotes one word for the shell. A single quote cannot stand inside single quotes, so it ends
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string shq(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

} // namespace

bool in_sandbox() {
    return env_or("VK_SANDBOX", "") == "1";
}

std::string source_dir() {
    return env_or("VK_SOURCE_DIR", VK_SOURCE_DIR);
}
std::string binary_dir() {
    return env_or("VK_BINARY_DIR", VK_BINARY_DIR);
}

// The first executable match wins. When there is none the path in the top directory is returned,
// and starting it then fails.
std::string bin(std::string_view name) {
    std::string n(name);
    for (const char* sub : {"", "/tests", "/bench", "/fuzz"}) {
        std::string p = binary_dir() + sub + "/" + n;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return binary_dir() + "/" + n;
}

// Feeds the input and collects both outputs in one poll loop. Doing them one after the other could
// hang: the child would block on a full output pipe while this side waits on another one.
RunResult run(const std::vector<std::string>& argv, std::string_view input,
              const std::vector<std::string>& extra_env, int timeout_s) {
    RunResult r;
    int in[2], out[2], err[2];
    // Close-on-exec keeps this side's ends out of the child. A child that held the writing end of
    // its own standard input would never see it end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    vk::RunOptions opt;
    opt.in = vk::Stream::to_fd(in[0]);
    opt.out = vk::Stream::to_fd(out[1]);
    opt.err = vk::Stream::to_fd(err[1]);
    opt.env = extra_env;
    pid_t pid = vk::spawn_program(argv, opt);
    // The child has its own copies now. If this side kept the writing ends, the reads below would
    // never report end of file and the loop would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return r;
    }
    // A child may exit without reading all its input. The write must then fail with EPIPE, handled
    // below, and not end the test program by a signal.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // POLLOUT promises some room, not room for the whole rest; a blocking write could wait for
        // a child that is itself waiting for its output to be read.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    int open_out = 2;
    // The end is both outputs at end of file and the input closed, not the exit of the child, so
    // what it wrote last is still collected.
    while (open_out > 0 || in[1] >= 0) {
        struct pollfd p[3];
        int n = 0;
        // The slot of each pipe in this round, -1 for one that is closed. With the input done,
        // standard output gets slot 0 and standard error slot 1.
        int io = -1, oo = -1, eo = -1;
        if (in[1] >= 0) {
            io = n;
            p[n++] = {in[1], POLLOUT, 0};
        }
        if (out[0] >= 0) {
            oo = n;
            p[n++] = {out[0], POLLIN, 0};
        }
        if (err[0] >= 0) {
            eo = n;
            p[n++] = {err[0], POLLIN, 0};
        }
        // Wakes every 200 ms even when the child is silent, so that the time limit below gets
        // checked.
        int rc = poll(p, n, 200);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared, so the limit is exact to about a second. After the kill
        // the loop goes on until the outputs end.
        if (!killed && now.tv_sec - start.tv_sec >= timeout_s) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;
        if (io >= 0 && (p[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // Any error but a full pipe means that nobody will read the rest, so the input counts
            // as written and gets closed.
            if (w < 0 && errno != EAGAIN) written = input.size();
            if (written >= input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        // A hangup can be reported while data is still in the pipe, so it only leads to a read;
        // the descriptor is closed once read returns 0 or fails for a reason other than EINTR.
        auto drain = [&](int idx, int& fd, std::string& dst) {
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                dst.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
                --open_out;
            }
        };
        drain(oo, out[0], r.out);
        drain(eo, err[0], r.err);
    }
    r.status = vk::wait_program(pid);
    return r;
}

int sh(const std::string& command) {
    return vk::run_shell(command.c_str());
}

std::string sh_out(const std::string& command, int* status) {
    std::string out;
    int st = vk::capture_program({"/bin/sh", "-c", command}, out, 64 << 20);
    if (status) *status = st;
    return out;
}

// The mode is set on the last directory only, also when it existed before; parents made on the way
// get the default one.
void make_dirs(const std::string& path, mode_t mode) {
    std::error_code ec;
    fs::create_directories(path, ec);
    chmod(path.c_str(), mode);
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
    auto parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
    }
    // The path always gets a new file: a link there is replaced and not followed, and neither
    // owner nor mode of the old file is kept.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path << ": " << strerror(errno);
        return;
    }
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The umask cuts the mode given to open: 0666 under umask 022 would become 0644. This sets it
    // as asked.
    fchmod(fd, mode);
    close(fd);
}

// A file that cannot be opened gives an empty string, like an empty file; ok tells the two apart.
std::string read_file(const std::string& path, bool* ok) {
    std::ifstream f(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(f);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still exists.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Sorted, because a directory has no order of its own and tests compare whole lists. A directory
// that cannot be read gives an empty list.
std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> live_processes(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& pid : dir_names("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file("/proc/" + pid + "/stat");
        // The program name stands in parentheses and may contain one itself, so the last one is
        // sought. The state letter comes two characters after it; Z is a zombie, which no longer
        // runs.
        auto rp = stat.rfind(')');
        if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z') continue;
        std::string cmd = read_file("/proc/" + pid + "/cmdline");
        // The arguments are separated by zero bytes. With spaces in their place the searched text
        // can span several of them, such as "stepgate -v 1.0.3".
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(text) != std::string::npos) found.push_back(pid + ": " + cmd);
    }
    return found;
}

void reset_fixed_dirs() {
    auto empty_dir = [](const std::string& d) {
        std::error_code ec;
        fs::create_directories(d, ec);
        for (auto& e : fs::directory_iterator(d, ec)) fs::remove_all(e.path(), ec);
    };
    for (const char* d : {"/home/syslog", "/var/log/tmp", "/var/log/debug", "/var/lib/download"})
        empty_dir(d);
    for (const char* d : {"/home/syslog/config", "/home/syslog/cli/config"}) make_dirs(d);
    for (const char* f : {"/kernel.version", "/kernel.changelog", "/usr/sbin/qx_dec.sbin"})
        unlink(f);
    // The password file lies under /home/syslog, which was emptied above, so a running server
    // needs it written again.
    if (Postgres::instance().running()) Postgres::instance().write_password_file();
}

// ---- PostgreSQL ----

Postgres& Postgres::instance() {
    static Postgres pg;
    return pg;
}

void Postgres::write_password_file() const {
    make_dirs("/home/syslog/config");
    // password_ is filled by start, so this is of use only from then on.
    write_file(kPwFile, password_ + "\n", 0600);
}

namespace {

// The server programs refuse to run as root. The command passes through two shells, so it is
// quoted once more for the outer one.
int as_postgres(const std::string& cmd) {
    return sh("runuser -u postgres -- sh -c " + shq(cmd));
}

std::string random_password() {
    static const char k[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string s;
    // Only letters and digits, so the password fits into the quoted SQL and shell text below
    // without escaping. The -1 leaves out the terminating zero of the array.
    for (int i = 0; i < 6; ++i) s += k[rd() % (sizeof k - 1)];
    return s;
}

// Builds a ready cluster (role, database, settings) in dir; returns false on failure.
bool init_cluster(const std::string& bindir, const std::string& dir, std::string& password) {
    password = random_password();
    remove_tree(dir);
    make_dirs(dir, 0700);
    sh("chown postgres:postgres " + shq(dir));
    // The log goes beside the data directory, since initdb does not accept one that already has
    // files in it.
    if (as_postgres(bindir + "/initdb -D " + shq(dir) +
                    " -U postgres -E UTF8 --locale=C --no-sync --auth-local=trust"
                    " --auth-host=scram-sha-256 >" +
                    shq(dir + "/../initdb.log") + " 2>&1") != 0) {
        fprintf(stderr, "initdb failed, see %s/../initdb.log\n", dir.c_str());
        return false;
    }
    // The first matching line decides. The superuser therefore gets in over the socket without a
    // password, while every other role needs one; with the first two lines swapped, these helpers
    // would need it too.
    std::string hba = "local all postgres trust\n"
                      "local all all scram-sha-256\n"
                      "host all all 127.0.0.0/8 scram-sha-256\n"
                      "host all all ::1/128 scram-sha-256\n";
    write_file(dir + "/pg_hba.conf", hba, 0600);
    std::string conf = read_file(dir + "/postgresql.conf");
    // Of several settings with the same name the last one counts, so these override the file made
    // by initdb, and the included file overrides these. Giving up durability is bearable for data
    // that is thrown away.
    conf += "\nport = 5432\n"
            "unix_socket_directories = '/var/run/postgresql'\n"
            "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
            "max_connections = 200\nshared_buffers = 64MB\n"
            "password_encryption = 'scram-sha-256'\n"
            "include_if_exists = 'vk_listen.conf'\n";
    write_file(dir + "/postgresql.conf", conf, 0600);
    write_file(dir + "/vk_listen.conf", "listen_addresses = '127.0.0.1'\n", 0600);
    // Kept in the data directory so that it travels with each copy of the cluster; start reads it
    // back from there.
    write_file(dir + "/vk_password", password, 0600);
    // The files above were written by root with mode 0600, and the server could not read them
    // without this.
    sh("chown -R postgres:postgres " + shq(dir));
    return true;
}

} // namespace

bool Postgres::start() {
    if (running_) return true;
    std::string bindir = pg_bindir();
    if (bindir.empty()) {
        fprintf(stderr, "PostgreSQL server binaries not found under /usr/lib/postgresql\n");
        return false;
    }
    make_dirs(kPgSock);
    sh(std::string("chown postgres:postgres ") + kPgSock);
    make_dirs("/var/lib/vk-postgres", 0755);
    sh("chown postgres:postgres /var/lib/vk-postgres");

    // One initialised cluster per build tree, copied into each sandbox: initdb is the slow part.
    std::string tmpl = binary_dir() + "/pg-template";
    bool have_template = false;
    {
        make_dirs(binary_dir());
        int lock =
            open((binary_dir() + "/pg-template.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Test programs running at once wait here until the first has built the template, then
        // find it ready. Closing the descriptor releases the lock.
        if (lock >= 0) flock(lock, LOCK_EX);
        // The marker is written only after every checked step has succeeded. A build that broke
        // off leaves none, and the next program starts it afresh.
        if (!exists(tmpl + "/ready")) {
            std::string pw;
            make_dirs(tmpl);
            // The redirections into this directory are opened by a shell running as postgres,
            // which must be able to create files here.
            sh("chown postgres:postgres " + shq(tmpl));
            std::string dir = tmpl + "/data";
            bool ok = init_cluster(bindir, dir, pw);
            if (ok) {
                // Role and database are made once, in the template.
                ok = as_postgres(bindir + "/pg_ctl -D " + shq(dir) + " -w -t 60 -l " +
                                 shq(tmpl + "/start.log") + " start >/dev/null") == 0;
                if (ok) {
                    ok = sh("psql -X -q -h /var/run/postgresql -U postgres -d postgres -v "
                            "ON_ERROR_STOP=1"
                            " -c \"CREATE ROLE syslog LOGIN PASSWORD '" +
                            pw +
                            "'\""
                            " -c 'CREATE DATABASE velkor OWNER syslog' >/dev/null") == 0;
                    // Also reached when psql failed, so no server is left on the template. The
                    // copies have to be taken from a cluster that is shut down.
                    as_postgres(bindir + "/pg_ctl -D " + shq(dir) + " -w -m fast stop >/dev/null");
                }
            }
            if (ok) write_file(tmpl + "/ready", "");
        }
        have_template = exists(tmpl + "/ready");
        if (lock >= 0) close(lock);
    }
    if (!have_template) return false;
    // If the directory were still there, cp would put the copy inside it as another data
    // directory.
    remove_tree(kPgData);
    if (sh(std::string("cp -a ") + shq(tmpl + "/data") + " " + kPgData) != 0) return false;
    // The server does not start on a data directory that other users can access.
    sh(std::string("chown -R postgres:postgres ") + kPgData + "; chmod 0700 " + kPgData);
    password_ = read_file(std::string(kPgData) + "/vk_password");
    std::string listen;
    for (auto& a : listen_) listen += (listen.empty() ? "" : ",") + a;
    write_file(std::string(kPgData) + "/vk_listen.conf", "listen_addresses = '" + listen + "'\n",
               0600);
    sh(std::string("chown postgres:postgres ") + kPgData + "/vk_listen.conf");
    if (as_postgres(bindir + "/pg_ctl -D " + kPgData +
                    " -w -t 60 -l /var/lib/vk-postgres/server.log start >/dev/null") != 0) {
        fprintf(stderr, "PostgreSQL did not start; log:\n%s\n",
                read_file("/var/lib/vk-postgres/server.log").c_str());
        return false;
    }
    running_ = true;
    write_password_file();
    return true;
}

// A fast stop disconnects the clients, rolls back their open transactions and shuts down cleanly.
void Postgres::stop() {
    if (!running_) return;
    as_postgres(pg_bindir() + "/pg_ctl -D " + kPgData + " -w -m fast stop >/dev/null 2>&1");
    running_ = false;
}

// An immediate stop skips the orderly shutdown, which looks like a crash to connected clients.
void Postgres::kill_hard() {
    if (!running_) return;
    as_postgres(pg_bindir() + "/pg_ctl -D " + kPgData + " -m immediate stop >/dev/null 2>&1");
    running_ = false;
}

bool Postgres::restart() {
    // A stopped server goes through start and gets a new copy of the template, so tables and rows
    // made before are gone. Only the restart of a running one keeps them.
    if (!running_) return start();
    std::string listen;
    for (auto& a : listen_) listen += (listen.empty() ? "" : ",") + a;
    write_file(std::string(kPgData) + "/vk_listen.conf", "listen_addresses = '" + listen + "'\n",
               0600);
    sh(std::string("chown postgres:postgres ") + kPgData + "/vk_listen.conf");
    // The listening addresses are read only when the server starts, so a reload would not do. stop
    // also clears running_, which stays false if the start below fails.
    stop();
    if (as_postgres(pg_bindir() + "/pg_ctl -D " + kPgData +
                    " -w -t 60 -l /var/lib/vk-postgres/server.log start >/dev/null") != 0)
        return false;
    running_ = true;
    return true;
}

bool Postgres::add_listen_address(const std::string& addr) {
    if (std::find(listen_.begin(), listen_.end(), addr) != listen_.end()) return true;
    // 127.0.0.0/8 routes to lo already; the address must be on lo for the server to bind it.
    sh("ip addr add " + addr + "/32 dev lo 2>/dev/null");
    listen_.push_back(addr);
    // This drops all open connections. On a server that is not running, the address waits in
    // listen_ for the next start.
    if (running_) return restart();
    return true;
}

std::string Postgres::psql(const std::string& sql, bool* ok, const std::string& db) {
    int st = 0;
    // Passing the SQL in a file spares it the shell's quoting; the process number keeps programs
    // sharing /tmp apart.
    std::string path = "/tmp/vk_psql_" + std::to_string(getpid()) + ".sql";
    write_file(path, sql, 0644);
    std::string out =
        sh_out("psql -X -q -A -t -F '|' -v ON_ERROR_STOP=1 -h /var/run/postgresql -U postgres -d " +
                   shq(db) + " -f " + path + " 2>&1",
               &st);
    unlink(path.c_str());
    if (ok) *ok = st == 0;
    // Removes one line end, so a single value compares directly: "5\n" becomes "5". After a
    // failure the text holds psql's error message.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool Postgres::load_schema() {
    // The schema the library ships, so the tests see the tables a user's
    // database has; then the fixture's own rows (tests/schema, in name order).
    std::vector<std::string> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(source_dir() + "/tests/schema", ec))
        if (e.path().extension() == ".sql") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    // Inserted after the sort, so it runs first whatever the other files are called.
    files.insert(files.begin(), source_dir() + "/share/schema.sql");
    for (auto& f : files) {
        bool ok = false;
        // Tables belong to the application's role, as on the appliance.
        std::string out = psql("SET ROLE syslog;\n" + read_file(f), &ok);
        if (!ok) {
            fprintf(stderr, "schema %s failed: %s\n", f.c_str(), out.c_str());
            return false;
        }
    }
    return true;
}

// ---- hot standby ----

namespace {

const char* kStandbyData = "/var/lib/vk-postgres/standby";
const char* kStandbySock = "/var/run/vk-standby";
const char* kStandbyLog = "/var/lib/vk-postgres/standby.log";

// Both servers use port 5432, so the socket directory alone selects the one to ask.
std::string psql_at(const char* sock, const std::string& sql, bool* ok) {
    int st = 0;
    std::string path = "/tmp/vk_psql_sb_" + std::to_string(getpid()) + ".sql";
    write_file(path, sql, 0644);
    std::string out = sh_out(std::string("psql -X -q -A -t -F '|' -v ON_ERROR_STOP=1 -h ") + sock +
                                 " -U postgres -d velkor -f " + path + " 2>&1",
                             &st);
    unlink(path.c_str());
    if (ok) *ok = st == 0;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

} // namespace

PgStandby& PgStandby::instance() {
    static PgStandby sb;
    return sb;
}

bool PgStandby::start(const std::string& addr) {
    // Clears away an earlier standby, promoted or not, together with its data.
    stop();
    Postgres& pg = Postgres::instance();
    if (!pg.running()) {
        fprintf(stderr, "standby: the primary is not running\n");
        return false;
    }
    std::string bindir = pg_bindir();
    // The base backup and the stream come over the primary's socket, as the superuser.
    std::string hba = read_file(std::string(kPgData) + "/pg_hba.conf");
    // The word all in the database column does not cover replication connections, so they need a
    // line of their own. It is added once per copy of the cluster, and a reload is enough for this
    // file.
    if (hba.find("local replication postgres trust") == std::string::npos) {
        write_file(std::string(kPgData) + "/pg_hba.conf",
                   "local replication postgres trust\n" + hba, 0600);
        sh(std::string("chown postgres:postgres ") + kPgData + "/pg_hba.conf");
        if (as_postgres(bindir + "/pg_ctl -D " + kPgData + " reload >/dev/null") != 0) return false;
    }
    // The address must not be one the primary listens on, since the port is the same. The result
    // is ignored because it may be on lo already.
    sh("ip addr add " + addr + "/32 dev lo 2>/dev/null");
    make_dirs(kStandbySock);
    sh(std::string("chown postgres:postgres ") + kStandbySock);
    remove_tree(kStandbyData);
    // -R writes the settings that make the copy start as a standby of this primary, and -X stream
    // brings along the log needed to make it consistent.
    if (as_postgres(bindir + "/pg_basebackup -D " + kStandbyData + " -R -X stream -c fast -h " +
                    kPgSock + " -p 5432 -U postgres >" + kStandbyLog + " 2>&1") != 0) {
        fprintf(stderr, "pg_basebackup failed:\n%s\n", read_file(kStandbyLog).c_str());
        return false;
    }
    // The backup contains the primary's own file of this name. It has to be replaced before the
    // first start, or the standby would try for the primary's address and socket directory.
    write_file(std::string(kStandbyData) + "/vk_listen.conf",
               "listen_addresses = '" + addr + "'\nunix_socket_directories = '" + kStandbySock +
                   "'\n",
               0600);
    sh(std::string("chown -R postgres:postgres ") + kStandbyData + "; chmod 0700 " + kStandbyData);
    if (as_postgres(bindir + "/pg_ctl -D " + kStandbyData + " -w -t 60 -l " + kStandbyLog +
                    " start >/dev/null") != 0) {
        fprintf(stderr, "standby did not start; log:\n%s\n", read_file(kStandbyLog).c_str());
        return false;
    }
    // Set before the wait, so that stop shuts the server down even when it did not catch up in
    // time.
    running_ = true;
    addr_ = addr;
    return caught_up();
}

void PgStandby::stop() {
    if (running_)
        as_postgres(pg_bindir() + "/pg_ctl -D " + kStandbyData +
                    " -w -m fast stop >/dev/null 2>&1");
    running_ = false;
    // Done even when nothing runs, because a start that failed may have left a partial copy.
    remove_tree(kStandbyData);
}

// running_ stays true: the promoted server still runs from the same directory, and stop ends it as
// before.
bool PgStandby::promote() {
    if (!running_) return false;
    return as_postgres(pg_bindir() + "/pg_ctl -D " + kStandbyData +
                       " -w -t 60 promote >/dev/null") == 0;
}

std::string PgStandby::psql(const std::string& sql, bool* ok) {
    return psql_at(kStandbySock, sql, ok);
}

bool PgStandby::caught_up(int timeout_s) {
    bool ok = false;
    // A transaction committed and flushed after everything so far: once the standby has
    // replayed its commit, it has replayed all before it.
    std::string xid =
        Postgres::instance().psql("SET synchronous_commit = on; SELECT txid_current()", &ok);
    if (!ok) return false;
    // Ten tries a second, so a timeout of 30 gives 300 tries, plus the time the queries take.
    for (int i = 0; i < timeout_s * 10; ++i) {
        std::string r = psql("SELECT txid_status(" + xid + ")", &ok);
        // Until the standby has heard of the transaction the query fails, as its number lies in
        // the future there; that counts as not yet and is tried again.
        if (ok && r == "committed") return true;
        usleep(100000);
    }
    fprintf(stderr, "standby did not catch up; log:\n%s\n", read_file(kStandbyLog).c_str());
    return false;
}

// ---- interfaces ----

bool make_iface(const std::string& name, const std::string& kind, const std::string& mac,
                const std::string& addr, bool up) {
    // A veth end has a carrier only while its peer is up, so the peer is raised at once. It is
    // named by adding -p, eth7-p for eth7; names end at 15 characters, which leaves 13 for the
    // caller's.
    int rc;
    if (kind == "tap")
        rc = sh("ip tuntap add dev " + shq(name) + " mode tap");
    else
        rc = sh("ip link add " + shq(name) + " type veth peer name " + shq(name + "-p") +
                " && ip link set " + shq(name + "-p") + " up");
    if (rc != 0) return false;
    if (!mac.empty() && sh("ip link set dev " + shq(name) + " address " + shq(mac)) != 0)
        return false;
    if (!addr.empty() && sh("ip addr add " + shq(addr) + " dev " + shq(name)) != 0) return false;
    if (up && sh("ip link set dev " + shq(name) + " up") != 0) return false;
    return true;
}

void delete_iface(const std::string& name) {
    // Removing one end of a veth pair removes the other with it.
    sh("ip link del " + shq(name) + " 2>/dev/null");
}

// ---- background programs and processes ----

Background::Background(const std::vector<std::string>& argv, const std::string& tag,
                       const std::vector<std::string>& extra_env)
    : out_path_("/tmp/bg-" + tag + ".out"), err_path_("/tmp/bg-" + tag + ".err") {
    // Files take the output, not pipes, so a program that nobody reads from never blocks, and out
    // and err can be looked at while it runs. Programs running at the same time need different
    // tags.
    vk::RunOptions o;
    o.out = vk::Stream::to_file(out_path_, false);
    o.err = vk::Stream::to_file(err_path_, false);
    o.env = extra_env;
    pid = vk::spawn_program(argv, o);
}

int Background::wait(int timeout_s) {
    if (pid > 0) status = vk::wait_program(pid, timeout_s);
    // A second call then skips the wait and returns the kept status; the number could belong to
    // another process by that time.
    pid = -1;
    return status;
}

std::string Background::out() const {
    return read_file(out_path_);
}
std::string Background::err() const {
    return read_file(err_path_);
}

std::vector<pid_t> processes_of(const std::string& argv0, long syscall_nr) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file("/proc/" + n + "/stat");
        auto rp = stat.rfind(')');
        if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z') continue;
        std::string cmd = read_file("/proc/" + n + "/cmdline");
        // The zero byte is part of the comparison, so the whole first argument must match: a
        // search for /b/stepgate does not find /b/stepgate2.
        if (cmd.compare(0, argv0.size() + 1, argv0 + std::string(1, '\0')) != 0) continue;
        // The file starts with the number of the system call the process is blocked in. The space
        // after it keeps 13 from matching 137; a negative syscall_nr accepts every process.
        if (syscall_nr >= 0 &&
            read_file("/proc/" + n + "/syscall").rfind(std::to_string(syscall_nr) + " ", 0) != 0)
            continue;
        found.push_back(static_cast<pid_t>(std::stol(n)));
    }
    return found;
}

} // namespace vk::test
