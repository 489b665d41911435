#include "sealkit.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"
#include "vk_secret.hpp"

const char *const kPassphraseFile = "/home/syslog/config/image_passphrase";
const char *const kPassphraseEnv = "SEALKIT_PASSPHRASE_FILE";

namespace {

constexpr const char *kCipher = "BLOWFISH";
constexpr const char *kGpg = "gpg";
constexpr const char *kGpgconf = "gpgconf";
constexpr size_t kMaxStatus = 1 << 20;

// A private gpg home for one run: gpg must not read or write root's keyrings,
// and an agent it starts belongs to this run only.
class GpgHome {
public:
    GpgHome() {
        const char *tmp = ::getenv("TMPDIR");
        std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
        std::string templ = base + "/sealkit.XXXXXX";
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    GpgHome(const GpgHome &) = delete;
    GpgHome &operator=(const GpgHome &) = delete;
    ~GpgHome() {
        if (path_.empty()) return;
        // gpg 2.2 starts an agent on its own (for the key-derivation setting);
        // it must not outlive the run.
        vk::RunOptions o;
        o.out = vk::Stream::null();
        o.err = vk::Stream::null();
        vk::run_program({kGpgconf, "--homedir", path_, "--kill", "gpg-agent"}, o);
        std::string sock = path_ + "/S.gpg-agent";
        for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) == 0; ++i) ::usleep(10000);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

mode_t default_file_mode() {
    mode_t um = ::umask(0);
    ::umask(um);
    return 0666 & ~um;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Runs one gpg conversion from src to the temporary beside dst, and returns
// 0 only when the temporary was renamed over dst.
int convert(const para_t *para, bool decrypt) {
    std::string pass, err;
    if (vk::read_secret("image passphrase", kPassphraseFile, kPassphraseEnv, pass, err) < 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    struct Wipe {
        std::string &s;
        ~Wipe() { vk::wipe_secret(s); }
    } wipe{pass};

    vk::UniqueFd src(::open(para->src_file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!src) {
        fprintf(stderr, "%s: %s\n", para->src_file, strerror(errno));
        return 1;
    }
    struct stat sst;
    if (::fstat(src.get(), &sst) < 0) {
        fprintf(stderr, "%s: %s\n", para->src_file, strerror(errno));
        return 1;
    }
    if (S_ISDIR(sst.st_mode)) {
        fprintf(stderr, "%s: %s\n", para->src_file, strerror(EISDIR));
        return 1;
    }

    vk::AtomicFile dst;
    if (dst.open(para->dst_file, default_file_mode()) < 0) {
        fprintf(stderr, "%s: %s\n", para->dst_file, strerror(errno));
        return 1;
    }

    GpgHome home;
    if (home.path().empty()) {
        fprintf(stderr, "sealkit: cannot make a gpg home directory: %s\n", strerror(errno));
        return 1;
    }

    int pp[2], sp[2];
    if (::pipe2(pp, O_CLOEXEC) < 0) {
        perror("pipe");
        return 1;
    }
    vk::UniqueFd pass_rd(pp[0]), pass_wr(pp[1]);
    if (::pipe2(sp, O_CLOEXEC) < 0) {
        perror("pipe");
        return 1;
    }
    vk::UniqueFd stat_rd(sp[0]), stat_wr(sp[1]);

    // The passphrase travels only on its own pipe; the command line names the
    // descriptor, never the value.
    std::vector<std::string> argv = {kGpg,
                                     "--homedir", home.path(), "--no-keyring",
                                     "--batch", "--no-tty",
                                     "--pinentry-mode", "loopback",
                                     "--passphrase-fd", std::to_string(pass_rd.get()),
                                     "--status-fd", std::to_string(stat_wr.get()),
                                     "--cipher-algo", kCipher};
    if (decrypt) {
        argv.push_back("--ignore-mdc-error");
        argv.push_back("-d");
    } else {
        argv.push_back("-c");
    }

    vk::RunOptions opt;
    opt.in = vk::Stream::to_fd(src.get());
    opt.out = vk::Stream::to_fd(dst.fd());
    opt.keep_fds = {pass_rd.get(), stat_wr.get()};
    // Nothing from our environment may point gpg at another home or agent.
    opt.unset_env = {"GNUPGHOME", "GPG_AGENT_INFO", "GPG_TTY"};
    pid_t pid = vk::spawn_program(argv, opt);
    pass_rd.reset();
    stat_wr.reset();
    if (pid < 0) {
        fprintf(stderr, "sealkit: cannot start %s: %s\n", kGpg, strerror(errno));
        return 1;
    }

    pass.push_back('\n');
    write_all(pass_wr.get(), pass.data(), pass.size());
    pass_wr.reset();

    std::string status;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(stat_rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (status.size() < kMaxStatus) status.append(buf, static_cast<size_t>(n));
    }
    stat_rd.reset();
    int rc = vk::wait_program(pid);

    bool ok;
    if (decrypt) {
        ok = vk::sealkit::decrypt_accepted(rc, vk::sealkit::parse_status(status));
        if (!ok && rc == 0)
            fprintf(stderr, "sealkit: %s: integrity check failed, package refused\n",
                    para->src_file);
    } else {
        ok = rc == 0;
    }
    if (!ok) {
        if (rc == 127 || rc < 0)
            fprintf(stderr, "sealkit: %s could not be run\n", kGpg);
        fprintf(stderr, "sealkit: %s of %s failed\n", decrypt ? "decryption" : "encryption",
                para->src_file);
        return 1;
    }
    if (dst.commit() < 0) {
        fprintf(stderr, "%s: %s\n", para->dst_file, strerror(errno));
        return 1;
    }
    return 0;
}

bool copy_arg(char *field, const char *arg) {
    size_t n = strlen(arg);
    if (n >= SEALKIT_PATH_LEN) return false;
    memcpy(field, arg, n + 1);
    return true;
}

}  // namespace

namespace vk::sealkit {

void parse_status_line(std::string_view line, DecryptStatus &st) {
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
            std::string_view f = args.substr(0, e);
            int v = 0;
            for (char c : f) {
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

bool decrypt_accepted(int gpg_status, const DecryptStatus &st) {
    if (gpg_status != 0 || !st.okay || st.failed || !st.info) return false;
    if (st.aead_algo != 0) return true;  // AEAD failures make gpg fail outright
    return st.mdc_method == 0 || st.good_mdc;
}

}  // namespace vk::sealkit

void usage(const char *prog) {
    fprintf(stderr, "Useage: %s [OPTION]\n", prog);
    fprintf(stderr, "    -a action: 1:encrypt 2:decrypt\n");
    fprintf(stderr, "    -s source file to be ready to process(encrypt or decrypt)\n");
    fprintf(stderr, "    -d destination file to save processed result\n");
}

int parse_arg(int argc, char **argv, para_t *para) {
    int c;
    while ((c = getopt(argc, argv, "ha:s:d:")) != -1) {
        switch (c) {
        case 'a': {
            // Leading digits count; text that is not a number gives 0.
            long v = strtol(optarg, nullptr, 10);
            para->action = (v < 0 || v > 1000) ? 0 : static_cast<int>(v);
            break;
        }
        case 's':
            if (!copy_arg(para->src_file, optarg)) para->overlong = 1;
            break;
        case 'd':
            if (!copy_arg(para->dst_file, optarg)) para->overlong = 1;
            break;
        case 'h':
            usage(argv[0]);
            return -1;
        default:
            break;  // getopt has printed its diagnostic
        }
    }
    return 0;
}

int check_para(para_t *para) {
    if ((para->action != SEALKIT_ENCRYPT && para->action != SEALKIT_DECRYPT) ||
        para->src_file[0] == '\0' || para->dst_file[0] == '\0' || para->overlong) {
        fprintf(stderr, "%s: Warnning: parameters error..\n", "main");
        return -1;
    }
    return 0;
}

int encrypt_file(para_t *para) { return convert(para, false); }

int decrypt_file(para_t *para) { return convert(para, true); }

int main(int argc, char **argv) {
    // A gpg that dies before reading its passphrase must not kill us.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) usage(argv[0]);
    para_t para;
    memset(&para, 0, sizeof para);
    if (parse_arg(argc, argv, &para) < 0) return 255;
    if (check_para(&para) < 0) return 255;
    int rc = para.action == SEALKIT_ENCRYPT ? encrypt_file(&para) : decrypt_file(&para);
    return rc == 0 ? 0 : 1;
}
