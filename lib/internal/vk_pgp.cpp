/*
 * Encrypts or decrypts one file by running gpg as a child process with a throwaway home directory.
 * convert() opens the source and an AtomicFile for the result and hands both to gpg as its
 * standard input and output. The passphrase travels over one pipe and gpg's status lines come back
 * over another. For decryption, parse_status() turns those lines into flags and decrypt_accepted()
 * judges them together with the exit status. The result is committed to the destination path only
 * after that verdict, so gpg's output must not be treated as final earlier.
 */
#include "vk_pgp.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"

namespace vk::pgp {
namespace {

constexpr const char* kCipher = "BLOWFISH";
constexpr const char* kGpg = "gpg";
constexpr const char* kGpgconf = "gpgconf";
constexpr size_t kMaxStatus = 1 << 20;

// A private gpg home for one run: gpg must not read or write root's keyrings,
// and an agent it starts belongs to this run only.
class GpgHome {
public:
    GpgHome() {
        const char* tmp = ::getenv("TMPDIR");
        // A relative or empty TMPDIR is passed over for /tmp, so the path given to --homedir is
        // absolute.
        std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
        std::string templ = base + "/sealkit.XXXXXX";
        // mkdtemp fills in the X's in place and creates the directory with mode 0700; on failure
        // path_ stays empty, which is what callers test.
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;
    ~GpgHome() {
        if (path_.empty()) return;
        // gpg 2.2 starts an agent on its own (it asks it for the key-derivation
        // count); it must not outlive the run.
        RunOptions o;
        o.out = Stream::null();
        o.err = Stream::null();
        run_program({kGpgconf, "--homedir", path_, "--kill", "gpg-agent"}, o);
        std::string sock = path_ + "/S.gpg-agent";
        // The socket's disappearance is taken as the sign that the agent has ended. The wait is
        // bounded at 100 tries of 10 ms, about 1 s, and the removal goes ahead after that.
        for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) == 0; ++i) ::usleep(10000);
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing a
        // filesystem error out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// umask() can only be read by setting it, hence the second call that puts it back. With a umask of
// 022 the result is 0644.
mode_t default_file_mode() {
    mode_t um = ::umask(0);
    ::umask(um);
    return 0666 & ~um;
}

// write() may take only part of the data, so the loop carries on from where it stopped; an
// interrupted call is repeated.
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

// Flags are only ever raised here, so a failure line counts whether it comes before or after
// DECRYPTION_OKAY.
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
                // Stopping once v exceeds 1000 keeps v at 10009 or less, so a long run of digits
                // cannot overflow the int.
                if (c < '0' || c > '9' || v > 1000) break;
                v = v * 10 + (c - '0');
            }
            field[i] = v;
            args = e == std::string_view::npos ? std::string_view{} : args.substr(e + 1);
        }
        // For "DECRYPTION_INFO 2 9" the fields are 2, 9 and 0: MDC method 2 and, the third field
        // being absent, no AEAD.
        st.mdc_method = field[0];
        st.aead_algo = field[2];
    }
}

}  // namespace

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

// Exit status 0 is necessary but not sufficient: the status lines must also report success, no
// failure and the protection used. With MDC method 2 and AEAD 0, for example, GOODMDC must have
// been seen as well.
bool decrypt_accepted(int gpg_status, const DecryptStatus& st) {
    if (gpg_status != 0 || !st.okay || st.failed || !st.info) return false;
    if (st.aead_algo != 0) return true;  // AEAD failures make gpg fail outright
    return st.mdc_method == 0 || st.good_mdc;
}

int convert(Mode mode, const std::string& src_path, const std::string& dst_path,
            const std::string& passphrase, std::string& err) {
    err.clear();
    const bool decrypt = mode == Mode::Decrypt;
    // Reads errno when called, so it has to follow the failed call before anything else changes
    // errno.
    auto sys_fail = [&](const std::string& what) {
        err = what + ": " + strerror(errno);
        return -1;
    };

    UniqueFd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!src) return sys_fail(src_path);
    struct stat sst;
    if (::fstat(src.get(), &sst) < 0) return sys_fail(src_path);
    if (S_ISDIR(sst.st_mode)) {
        // Opening a directory read-only succeeds, so no failed call has set errno and it is set by
        // hand for the message.
        errno = EISDIR;
        return sys_fail(src_path);
    }

    AtomicFile dst;
    if (dst.open(dst_path, default_file_mode()) < 0) return sys_fail(dst_path);

    GpgHome home;
    if (home.path().empty()) return sys_fail("cannot make a gpg home directory");

    int pp[2], sp[2];
    if (::pipe2(pp, O_CLOEXEC) < 0) return sys_fail("pipe");
    UniqueFd pass_rd(pp[0]), pass_wr(pp[1]);
    if (::pipe2(sp, O_CLOEXEC) < 0) return sys_fail("pipe");
    UniqueFd stat_rd(sp[0]), stat_wr(sp[1]);

    // The command line names the passphrase's descriptor, never the value.
    std::vector<std::string> argv = {kGpg,
                                     "--homedir", home.path(),
                                     "--no-keyring",
                                     "--batch", "--no-tty",
                                     "--pinentry-mode", "loopback",
                                     "--passphrase-fd", std::to_string(pass_rd.get()),
                                     "--status-fd", std::to_string(stat_wr.get()),
                                     "--cipher-algo", kCipher};
    if (decrypt) {
        // This turns gpg's MDC failure into a warning, so the exit status alone does not settle
        // the matter; decrypt_accepted() decides from the status lines.
        argv.push_back("--ignore-mdc-error");
        argv.push_back("-d");
    } else {
        argv.push_back("-c");
    }

    RunOptions opt;
    opt.in = Stream::to_fd(src.get());
    opt.out = Stream::to_fd(dst.fd());
    // The child closes other descriptors above 2 and clears close-on-exec on these two, so the
    // numbers written into argv stay valid in gpg.
    opt.keep_fds = {pass_rd.get(), stat_wr.get()};
    // Nothing from our environment may point gpg at another home, agent or terminal.
    opt.unset_env = {"GNUPGHOME", "GPG_AGENT_INFO", "GPG_TTY"};
    pid_t pid = spawn_program(argv, opt);
    pass_rd.reset();
    // The parent's copy of the write end must go, or the read loop below would never see end of
    // file.
    stat_wr.reset();
    if (pid < 0) return sys_fail(std::string("cannot start ") + kGpg);

    std::string line = passphrase + "\n";
    write_all(pass_wr.get(), line.data(), line.size());
    // Wipes the local copy with a call the compiler may not drop as a dead store; the caller's
    // string is untouched.
    explicit_bzero(line.data(), line.size());
    pass_wr.reset();

    std::string status;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(stat_rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the cap the data is still read but dropped, so gpg does not block on a full pipe.
        // The size is tested before appending, so status can exceed kMaxStatus by up to 4095
        // bytes.
        if (status.size() < kMaxStatus) status.append(buf, static_cast<size_t>(n));
    }
    stat_rd.reset();
    int rc = wait_program(pid);

    // A failed exec shows up here and not as a negative pid: the fork has succeeded by then, and
    // the child exits with 127.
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
// Defaulted here, where Impl is a complete type, which deleting it requires.
PrivateHome::~PrivateHome() = default;
const std::string& PrivateHome::path() const { return impl_->home.path(); }

}  // namespace vk::pgp
