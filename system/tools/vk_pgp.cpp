#include "vk_pgp.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"
#include "vk_smallfile.hpp"

namespace vk::pgp {
namespace {

constexpr const char* kCipher = "BLOWFISH";
constexpr const char* kGpg = "gpg";
constexpr const char* kGpgconf = "gpgconf";
constexpr const char* kGpgAgent = "gpg-agent";
constexpr size_t kMaxStatus = 1 << 20;

// Where the private homes live: a fixed, short path of root's own (gpg-agent's
// socket path must fit in a socket address, and the caller's TMPDIR is no
// business of a root tool). Other users get a fresh directory in /tmp.
constexpr const char* kRootHomes = "/run/sealkit";

// Makes kRootHomes root's own directory, mode 0700; false when it cannot be.
bool prepare_root_homes() {
    struct stat st;
    if (::lstat(kRootHomes, &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(kRootHomes) != 0)
        return false;
    if (::mkdir(kRootHomes, 0700) != 0 && errno != EEXIST) return false;
    UniqueFd d(::open(kRootHomes, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d || ::fstat(d.get(), &st) != 0) return false;
    if (st.st_uid != 0 && ::fchown(d.get(), 0, 0) != 0) return false;
    if ((st.st_mode & 07777) != 0700 && ::fchmod(d.get(), 0700) != 0) return false;
    return true;
}

// Processes started for this home (gpg-agent, and helpers such as dirmngr or
// scdaemon): they name it after "--homedir". The home's name is unique.
void end_home_processes(const std::string& home) {
    UniqueDir proc(::opendir("/proc"));
    if (!proc) return;
    const pid_t self = ::getpid();
    while (struct dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = ::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        std::string path = std::string("/proc/") + e->d_name + "/cmdline";
        UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) continue;
        char buf[8192];
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n <= 0) continue;
        std::string_view cmd(buf, static_cast<size_t>(n));
        bool after_homedir = false;
        while (!cmd.empty()) {
            size_t z = cmd.find('\0');
            std::string_view arg = cmd.substr(0, z);
            if (after_homedir && arg == home) {
                ::kill(static_cast<pid_t>(pid), SIGTERM);
                break;
            }
            after_homedir = arg == "--homedir";
            if (z == std::string_view::npos) break;
            cmd.remove_prefix(z + 1);
        }
    }
}

// Ends what gpg started for a home and removes the home.
void dispose_home(const std::string& path) {
    // gpg 2.2 starts an agent on its own (it asks it for the key-derivation
    // count); it must not outlive the run.
    RunOptions o;
    o.out = Stream::null();
    o.err = Stream::null();
    o.time_limit_s = 30;
    run_program({kGpgconf, "--homedir", path, "--kill", "gpg-agent"}, o);
    std::string sock = path + "/S.gpg-agent";
    for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) == 0; ++i) ::usleep(10000);
    // An agent that was only coming up when gpg was stopped has no socket
    // gpgconf could reach.
    end_home_processes(path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A live run holds a lock on its home (taken under the lock of kRootHomes, as
// the sweep is): a home whose lock can be had is what a run killed outright
// left behind, agent and all.
void sweep_stale_homes() {
    UniqueDir d(::opendir(kRootHomes));
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
        std::string p = std::string(kRootHomes) + "/" + n;
        UniqueFd h(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!h) {
            ::unlink(p.c_str()); // nothing but homes belongs there
            continue;
        }
        if (::flock(h.get(), LOCK_EX | LOCK_NB) == 0) dispose_home(p);
    }
}

// Nothing from our environment may point gpg at another home, agent or terminal.
const std::vector<std::string> kForeignEnv = {"GNUPGHOME", "GPG_AGENT_INFO", "GPG_TTY"};

// A private gpg home for one run: gpg must not read or write root's keyrings,
// and an agent in it belongs to this run only.
class GpgHome {
public:
    GpgHome() {
        if (::geteuid() == 0 && prepare_root_homes()) {
            UniqueFd all(::open(kRootHomes, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!all || ::flock(all.get(), LOCK_EX) != 0) return;
            sweep_stale_homes();
            std::string templ = std::string(kRootHomes) + "/XXXXXX";
            if (!::mkdtemp(templ.data())) return;
            lock_.reset(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
                ::rmdir(templ.c_str());
                return;
            }
            path_ = templ;
            return;
        }
        std::string templ = "/tmp/sealkit.XXXXXX";
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;
    ~GpgHome() {
        if (!path_.empty()) dispose_home(path_);
    }
    const std::string& path() const { return path_; }

    // Starts the home's agent, one that cannot outlive the run: gpg-agent
    // runs a command as its parent process and ends a tick (seconds) after
    // that has ended. The command reads a pipe only this process holds
    // open, so it ends when the run does, however it ends (the parent-death
    // signal ends it too). gpg itself then never starts an agent
    // (--no-autostart), which would live on detached.
    bool start_agent() {
        if (agent_) return true;
        if (path_.empty()) return false;
        int life[2], ready[2];
        if (::pipe2(life, O_CLOEXEC) != 0) return false;
        UniqueFd life_rd(life[0]), life_wr(life[1]);
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        UniqueFd ready_rd(ready[0]), ready_wr(ready[1]);
        RunOptions o;
        o.in = Stream::to_fd(life_rd.get());
        o.out = Stream::to_fd(ready_wr.get());
        o.err = Stream::null();
        o.unset_env = kForeignEnv;
        o.time_limit_s = 0;
        agent_ = Child::spawn({kGpgAgent, "--homedir", path_, "--quiet", "--daemon", "--",
                               "/bin/sh", "-c", "echo; exec cat"},
                              o);
        life_rd.reset();
        ready_wr.reset();
        if (!agent_) return false;
        // The command runs once the agent listens on its socket.
        struct pollfd p = {ready_rd.get(), POLLIN, 0};
        char c;
        int rc;
        while ((rc = ::poll(&p, 1, 30000)) < 0 && errno == EINTR && !interrupted()) {}
        if (rc != 1 || ::read(ready_rd.get(), &c, 1) != 1) {
            agent_.stop();
            return false;
        }
        lifeline_ = std::move(life_wr);
        return true;
    }

private:
    std::string path_;
    UniqueFd lock_;     // held for the run: the home is in use
    Child agent_;       // the agent's parent command
    UniqueFd lifeline_; // its standard input's other end
};

mode_t default_file_mode() {
    mode_t um = ::umask(0);
    ::umask(um);
    return 0666 & ~um;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void parse_status_line(std::string_view line, DecryptStatus& st) {
    constexpr std::string_view kPrefix = "[GNUPG:] ";
    if (line.substr(0, kPrefix.size()) != kPrefix) return;
    line.remove_prefix(kPrefix.size());
    size_t sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view args = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    if (key == "DECRYPTION_OKAY") {
        st.okay = true;
    } else if (key == "DECRYPTION_FAILED" || key == "BADMDC" || key == "FAILURE") {
        st.failed = true;
    } else if (key == "GOODMDC") {
        st.good_mdc = true;
    } else if (key == "DECRYPTION_INFO") {
        st.info = true;
        int field[3] = {0, 0, 0};
        for (int i = 0; i < 3 && !args.empty(); ++i) {
            size_t e = args.find(' ');
            int v = 0;
            for (char c : args.substr(0, e)) {
                if (c < '0' || c > '9' || v > 1000) break;
                v = v * 10 + (c - '0');
            }
            field[i] = v;
            args = e == std::string_view::npos ? std::string_view{} : args.substr(e + 1);
        }
        st.mdc_method = field[0];
        st.aead_algo = field[2];
    }
}

} // namespace

DecryptStatus parse_status(std::string_view text) {
    DecryptStatus st;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        parse_status_line(text.substr(0, nl), st);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return st;
}

bool decrypt_accepted(int gpg_status, const DecryptStatus& st) {
    if (gpg_status != 0 || !st.okay || st.failed || !st.info) return false;
    if (st.aead_algo != 0) return true; // AEAD failures make gpg fail outright
    return st.mdc_method == 0 || st.good_mdc;
}

int convert(Mode mode, const std::string& src_path, const std::string& dst_path,
            const std::string& passphrase, std::string& err) {
    err.clear();
    const bool decrypt = mode == Mode::Decrypt;
    auto sys_fail = [&](const std::string& what) {
        err = what + ": " + strerror(errno);
        return -1;
    };

    UniqueFd src(open_source_file(src_path.c_str()));
    if (!src) return sys_fail(src_path);

    AtomicFile dst;
    if (dst.open(dst_path, default_file_mode()) < 0) return sys_fail(dst_path);

    GpgHome home;
    if (home.path().empty()) return sys_fail("cannot make a gpg home directory");
    // gpg asks the agent for the key-derivation count when it encrypts.
    if (!decrypt && !home.start_agent()) {
        err = interrupted() ? "interrupted" : std::string("cannot start ") + kGpgAgent;
        return -1;
    }

    int pp[2], sp[2];
    if (::pipe2(pp, O_CLOEXEC) < 0) return sys_fail("pipe");
    UniqueFd pass_rd(pp[0]), pass_wr(pp[1]);
    if (::pipe2(sp, O_CLOEXEC) < 0) return sys_fail("pipe");
    UniqueFd stat_rd(sp[0]), stat_wr(sp[1]);

    // The command line names the passphrase's descriptor, never the value.
    std::vector<std::string> argv = {kGpg,
                                     "--homedir",
                                     home.path(),
                                     "--no-keyring",
                                     "--no-autostart",
                                     "--batch",
                                     "--no-tty",
                                     "--pinentry-mode",
                                     "loopback",
                                     "--passphrase-fd",
                                     std::to_string(pass_rd.get()),
                                     "--status-fd",
                                     std::to_string(stat_wr.get()),
                                     "--cipher-algo",
                                     kCipher};
    if (decrypt) {
        argv.push_back("--ignore-mdc-error");
        argv.push_back("-d");
    } else {
        argv.push_back("-c");
    }

    RunOptions opt;
    opt.in = Stream::to_fd(src.get());
    opt.out = Stream::to_fd(dst.fd());
    opt.keep_fds = {pass_rd.get(), stat_wr.get()};
    opt.unset_env = kForeignEnv;
    Child gpg = Child::spawn(argv, opt);
    pass_rd.reset();
    stat_wr.reset();
    if (!gpg) return sys_fail(std::string("cannot start ") + kGpg);

    std::string line = passphrase + "\n";
    write_all(pass_wr.get(), line.data(), line.size());
    explicit_bzero(line.data(), line.size());
    pass_wr.reset();

    std::string status;
    int rc = gpg.drain_and_wait(stat_rd.get(), status, kMaxStatus, opt.time_limit_s);
    stat_rd.reset();

    if (interrupted()) {
        err = "interrupted";
        return -1;
    }
    if (rc == kTimedOut) {
        err = std::string(kGpg) + " stopped at its time limit";
        return -1;
    }
    if (rc == 127 || rc < 0) {
        err = std::string(kGpg) + " could not be run";
        return -1;
    }
    if (decrypt) {
        if (!decrypt_accepted(rc, parse_status(status))) {
            err = rc == 0 ? src_path + ": integrity check failed, package refused"
                          : "decryption of " + src_path + " failed";
            return -1;
        }
    } else if (rc != 0) {
        err = "encryption of " + src_path + " failed";
        return -1;
    }
    if (dst.commit() < 0) return sys_fail(dst_path);
    return 0;
}

struct PrivateHome::Impl {
    GpgHome home;
};

PrivateHome::PrivateHome() : impl_(std::make_unique<Impl>()) {}
PrivateHome::~PrivateHome() = default;
const std::string& PrivateHome::path() const {
    return impl_->home.path();
}
bool PrivateHome::start_agent() {
    return impl_->home.start_agent();
}

void sweep_private_homes() {
    if (::geteuid() != 0) return;
    UniqueFd all(::open(kRootHomes, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!all || ::flock(all.get(), LOCK_EX) != 0) return;
    sweep_stale_homes();
}

} // namespace vk::pgp
