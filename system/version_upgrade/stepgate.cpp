// stepgate: command line, run lock and the run outcome; the flows are the
// installation and deployment units.
#include "stepgate.hpp"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "catalogue.hpp"
#include "deploy.hpp"
#include "installation.hpp"
#include "qx_util.h"
#include "steps.hpp"
#include "vk_copy.hpp"
#include "vk_pgp.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"

namespace {

// Held for the whole run: two runs at once would share the scratch and
// configuration directories. In root's own /run, so nobody else can hold it.
// The file is the lock others know (and may hold to keep runs off), but its
// name can be deleted or given to another file while a run holds it (by an
// operator taking it for stale), and the next run would lock the new file
// beside the one held. So the directory beside it is locked too: root's
// alone (nobody else can open it, so nobody else can hold it), no file that
// removing a stale lock takes away, and left alone by the unpacking.
constexpr const char* kRunLock = "/run/stepgate.lock";
constexpr const char* kRunLockDir = "/run/stepgate.lock.d";

// Opens the lock object at path (creating it): a regular file, or a directory,
// owned by this user; -1 when there is no usable one.
int open_lock(const char* path, bool dir) {
    vk::UniqueFd fd;
    if (dir) {
        if (::mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
        fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        fd.reset(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    }
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) ||
        st.st_uid != ::geteuid() ||
        (dir && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0))
        return -1;
    return fd.release();
}

// Locks the object at path, waiting while another run holds it (said once per
// run, in said). A lock on what the name no longer names (deleted or replaced
// while waiting) keeps nothing off: then the object the name names now is
// locked instead. The descriptor, or -1 (interrupted while waiting, or no
// usable lock object).
int lock_object(const char* path, bool dir, bool& said) {
    for (;;) {
        vk::UniqueFd fd(open_lock(path, dir));
        if (!fd) {
            std::fprintf(stderr, "stepgate: no usable lock file %s\n", path);
            return -1;
        }
        bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno == EWOULDBLOCK) {
            if (!said)
                std::fprintf(stderr, "stepgate: another run holds %s; waiting for it to end\n",
                             kRunLock);
            said = true;
            for (;;) {
                if (::flock(fd.get(), LOCK_EX) == 0) {
                    locked = true;
                    break;
                }
                if (errno != EINTR || vk::interrupted()) break;
            }
        }
        if (!locked) return -1;
        struct stat held, named;
        if (::fstat(fd.get(), &held) == 0 && ::lstat(path, &named) == 0 && same_file(held, named))
            return fd.release();
        if (vk::interrupted()) return -1;
    }
}

// Takes the run lock: the file, then the directory. The file's descriptor
// (the directory's stays open with it for the run), or -1 when the lock
// cannot be had.
int take_run_lock() {
    bool said = false;
    vk::UniqueFd fd(lock_object(kRunLock, false, said));
    if (!fd) return -1;
    if (lock_object(kRunLockDir, true, said) < 0) return -1;
    return fd.release();
}

// Copies src into a field of size bytes; false (field left empty) when it does not fit.
bool copy_field(char* dst, size_t size, const char* src) {
    return vk::copy_bounded(dst, size, src, vk::CopyMode::clear_whole);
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

} // namespace

void usage(const char* prog) {
    std::fprintf(stderr, "Useage: %s [OPTION]\n", prog);
    std::fputs("    -d decrypt and extract image to /home/syslog\n", stderr);
    std::fputs("    -v specify image version, for example: 1.0.3\n", stderr);
    std::fputs("    -p specify the path which has this img.file\n", stderr);
    std::fputs("    -t [syslog|velkor]\n", stderr);
    std::fputs("    -h display this help and exit\n", stderr);
}

int parse_arg(int argc, char** argv, para_t* para) {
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
            break; // getopt has already said what was wrong
        }
    }
    if (para->overlong) {
        std::fputs("option argument too long\n", stderr);
        return OUTCOME_USAGE;
    }
    // Stored images are plain names in the configuration directory.
    if (std::strchr(IMAGE_PREFIX, '/') != nullptr) return OUTCOME_USAGE;
    for (const char* p = para->version; *p != '\0'; ++p)
        if ((*p < '0' || *p > '9') && *p != '.') return OUTCOME_USAGE;
    return 0;
}

int main(int argc, char** argv) {
    // No file of the run (the lock file first) may take the number of a
    // closed standard stream and get the run's messages.
    vk::open_standard_streams();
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
    // What a cipher or signing run killed outright left: its gpg home.
    vk::pgp::sweep_private_homes();
    if (lock < 0)
        return finish(out_fd, outcome != 0   ? outcome
                              : para.extract ? OUTCOME_DECRYPT
                                             : OUTCOME_UNPACK);
    // The names built from cut arguments are not the ones asked for: nothing
    // of them is opened, nothing removed.
    if (!para.overlong) open_source_dir(para);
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
    if (!para.overlong && !vk::interrupted()) remove_source_image();
    return finish(out_fd, outcome);
}
