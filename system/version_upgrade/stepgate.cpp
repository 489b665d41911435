// stepgate: command line, image catalogue, keep-three pass and the run outcome.
#include "stepgate.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common_files.h"
#include "qx_util.h"
#include "system_log.h"
#include "vk_proc.hpp"

filestat_t filelist[STEPGATE_MAX_IMAGES];
char IMAGE_PREFIX[STEPGATE_NAME_LEN];

const char *const kConfigDir = "/home/syslog/cli/config";
const char *const kScratchDir = "/var/log/tmp";
const char *const kDebugLog = "/var/log/debug/velkor6.log";
const char *const kBootLink = "start-point.img";
const char *const kDecryptor = "/usr/sbin/qx_dec.sbin";

namespace {

// Held for the whole run: two runs at once would share the scratch and
// configuration directories. In root's own /run, so nobody else can hold it.
constexpr const char *kRunLock = "/run/stepgate.lock";

// Takes the run lock, waiting (said once on standard error) while another run
// holds it. The descriptor, or -1 when the lock cannot be had (interrupted
// while waiting, or no usable lock file).
int take_run_lock() {
    int fd = ::open(kRunLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        std::fprintf(stderr, "stepgate: no usable lock file %s\n", kRunLock);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) {
        std::fprintf(stderr, "stepgate: another run holds %s; waiting for it to end\n", kRunLock);
        for (;;) {
            if (::flock(fd, LOCK_EX) == 0) return fd;
            if (errno != EINTR || vk::interrupted()) break;
        }
    }
    ::close(fd);
    return -1;
}

// Copies src into a field of size bytes; false (field left empty) when it does not fit.
bool copy_field(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    std::memset(dst, 0, size);
    if (n >= size) return false;
    std::memcpy(dst, src, n);
    return true;
}

struct Version {
    unsigned a = 0, b = 0, c = 0;
};

// Reads up to three dot-separated decimal numbers; the first one that cannot be
// read counts as 0, and so do the ones after it.
unsigned read_number(std::string_view &s, bool &ok) {
    if (!ok || s.empty() || s.front() < '0' || s.front() > '9') {
        ok = false;
        return 0;
    }
    unsigned long long v = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        v = v * 10 + static_cast<unsigned>(s.front() - '0');
        if (v > 0xffffffffULL) v = 0xffffffffULL;
        s.remove_prefix(1);
    }
    return static_cast<unsigned>(v);
}

Version image_version(const char *filename) {
    Version v;
    const char *dash = std::strchr(filename, '-');
    if (dash == nullptr) return v;  // no version: reads as 0.0.0
    std::string_view s(dash + 1);
    bool ok = true;
    v.a = read_number(s, ok);
    if (ok && !s.empty() && s.front() == '.') s.remove_prefix(1); else ok = false;
    v.b = read_number(s, ok);
    if (ok && !s.empty() && s.front() == '.') s.remove_prefix(1); else ok = false;
    v.c = read_number(s, ok);
    return v;
}

// Negative when A sorts first (A newer, or A used and B empty).
int compare_slots(const filestat_t &x, const filestat_t &y) {
    if (x.valid != y.valid) return x.valid ? -1 : 1;
    if (!x.valid) return 0;
    Version a = image_version(x.filename), b = image_version(y.filename);
    if (a.a != b.a) return a.a > b.a ? -1 : 1;
    if (a.b != b.b) return a.b > b.b ? -1 : 1;
    if (a.c != b.c) return a.c > b.c ? -1 : 1;
    return 0;
}

void remove_source_image(const para_t &para) {
    std::string src = std::string(para.path) + "/" + IMAGE_PREFIX + "-" + para.version + ".img";
    // Installing from the configuration directory makes the source the boot image.
    if (is_boot_target(nullptr, src.c_str())) return;
    ::unlink(src.c_str());
}

void keep_three_pass() {
    int used = 0;
    for (auto &slot : filelist) {
        if (!slot.valid) continue;
        if (++used > 3) remove_stored_image(slot.path, slot.filename);
    }
}

// Standard output carries only the outcome line: everything else that would
// write to it (child programs above all) goes to /dev/null instead.
int reserve_stdout() {
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // With standard output closed, open() hands out descriptor 1 itself: it then
    // stays, so that no later file of the run takes that number.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDOUT_FILENO) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    return fd;
}

int finish(int out_fd, int outcome) {
    char line[16];
    int n = std::snprintf(line, sizeof line, "%d\n", outcome);
    int fd = out_fd >= 0 ? out_fd : STDOUT_FILENO;
    for (int off = 0; off < n;) {
        ssize_t w = ::write(fd, line + off, static_cast<size_t>(n - off));
        if (w <= 0) break;
        off += static_cast<int>(w);
    }
    return outcome;
}

}  // namespace

void usage(const char *prog) {
    std::fprintf(stderr, "Useage: %s [OPTION]\n", prog);
    std::fputs("    -d decrypt and extract image to /home/syslog\n", stderr);
    std::fputs("    -v specify image version, for example: 1.0.3\n", stderr);
    std::fputs("    -p specify the path which has this img.file\n", stderr);
    std::fputs("    -t [syslog|velkor]\n", stderr);
    std::fputs("    -h display this help and exit\n", stderr);
}

int parse_arg(int argc, char **argv, para_t *para) {
    copy_field(IMAGE_PREFIX, sizeof IMAGE_PREFIX,
               qx_get_linux_version() == LINUX_VER_MAJOR_ELEVEN ? "velkorAI" : "velkor");
    int opt;
    while ((opt = ::getopt(argc, argv, "hdv:p:t:")) != -1) {
        switch (opt) {
        case 'h':
            usage(argv[0]);
            return OUTCOME_USAGE;
        case 'd':
            para->extract = 1;
            break;
        case 'v':
            if (!copy_field(para->version, sizeof para->version, optarg)) para->overlong = 1;
            break;
        case 'p':
            if (!copy_field(para->path, sizeof para->path, optarg)) para->overlong = 1;
            break;
        case 't':
            if (!copy_field(IMAGE_PREFIX, sizeof IMAGE_PREFIX, optarg)) para->overlong = 1;
            break;
        default:
            break;  // getopt has already said what was wrong
        }
    }
    if (para->overlong) {
        std::fputs("option argument too long\n", stderr);
        return OUTCOME_USAGE;
    }
    // Stored images are plain names in the configuration directory.
    if (std::strchr(IMAGE_PREFIX, '/') != nullptr) return OUTCOME_USAGE;
    for (const char *p = para->version; *p != '\0'; ++p)
        if ((*p < '0' || *p > '9') && *p != '.') return OUTCOME_USAGE;
    return 0;
}

int _filename_cmp_func(const void *data1, const void *data2) {
    return compare_slots(*static_cast<const filestat_t *>(data1), *static_cast<const filestat_t *>(data2));
}

int get_image_files(para_t *para) {
    std::string pattern = std::string(IMAGE_PREFIX) + "*.img";
    para->total_image = 0;
    std::memset(filelist, 0, sizeof filelist);
    DIR *dir = dir_file_init(kConfigDir);
    if (dir == nullptr) return 0;
    char name[256];
    filestat_t cand;
    while (get_dir_file(dir, name) == 0) {
        if (::fnmatch(pattern.c_str(), name, FNM_NOESCAPE) != 0) continue;
        std::memset(&cand, 0, sizeof cand);
        cand.valid = 1;
        copy_field(cand.filename, sizeof cand.filename, name);
        copy_field(cand.path, sizeof cand.path, kConfigDir);
        if (para->total_image < STEPGATE_MAX_IMAGES) {
            filelist[para->total_image++] = cand;
            continue;
        }
        // Full: the catalogue keeps the newest versions, so a newer name takes
        // the place of the oldest one held.
        filestat_t *oldest = &filelist[0];
        for (auto &slot : filelist)
            if (compare_slots(slot, *oldest) > 0) oldest = &slot;
        if (compare_slots(cand, *oldest) < 0) *oldest = cand;
    }
    dir_file_close(dir);
    std::stable_sort(std::begin(filelist), std::end(filelist),
                     [](const filestat_t &x, const filestat_t &y) { return compare_slots(x, y) < 0; });
    return 0;
}

int image_return_check(int ret, int code) {
    if (ret == 0) return 0;
    std::fprintf(stderr, "%s; upgrade image fails, error code=%d\n", "image_return_check", code);
    return code;
}

void log_step(const char *line) {
    velkor_log2file(const_cast<char *>(kDebugLog), const_cast<char *>(line));
}

int main(int argc, char **argv) {
    int out_fd = reserve_stdout();
    // Whatever the caller's mask: nothing this run makes is writable by others.
    ::umask(022);
    // SIGTERM, SIGINT, SIGHUP stop the children; the flow then fails its step.
    vk::install_interrupt_handlers();
    if (argc < 2) {
        usage(argv[0]);
        return finish(out_fd, OUTCOME_USAGE);
    }
    static para_t para;
    std::memset(&para, 0, sizeof para);
    int outcome = parse_arg(argc, argv, &para);
    // Even a usage error removes a file: that too waits for a run under way.
    int lock = take_run_lock();
    if (lock < 0) return finish(out_fd, outcome != 0 ? outcome : para.extract ? OUTCOME_DECRYPT : OUTCOME_UNPACK);
    if (outcome == 0) {
        get_image_files(&para);
        if (para.extract) {
            outcome = upgrade_deploy(&para);
            if (outcome == STEPGATE_EXIT_NO_DB) return 1;
        } else {
            outcome = upgrade_image(&para);
            _clean_file();
            // An interrupted run deletes nothing more.
            if (!vk::interrupted()) keep_three_pass();
        }
    }
    // Names built from cut arguments would not be the ones asked for; an
    // interrupted run keeps its source for the next attempt.
    if (!para.overlong && !vk::interrupted()) remove_source_image(para);
    return finish(out_fd, outcome);
}
