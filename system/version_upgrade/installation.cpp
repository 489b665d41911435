// Installation: unpack and verify an image, make room, store it and move the boot link.
#include "installation.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.hpp"
#include "qx_util.h"
#include "signing.hpp"
#include "steps.hpp"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"
#include "vk_sign.hpp"
#include "trust.hpp"

namespace {

constexpr const char* kSpecialMarker = "/home/syslog/cli/config/special_ova_version_handle";
constexpr const char* kSpecialVersion = "7.2.04";

// A kill or power cut in the middle of a copy or link switch leaves a temporary
// behind in the configuration directory; it is never an image, so it goes.
void remove_leftover_temporaries() {
    vk::Dir cfg;
    if (cfg.open(kConfigDir, true) != 0) return;
    vk::UniqueDir d(::fdopendir(::fcntl(cfg.fd(), F_DUPFD_CLOEXEC, 3)));
    if (!d) return;
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d.get()))
        if (vk::is_temp_name(e->d_name)) stale.emplace_back(e->d_name);
    for (const auto& n : stale) {
        struct stat st;
        if (cfg.stat_at(n, st) == 0 && !S_ISDIR(st.st_mode)) cfg.remove_if_same(n, st);
    }
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Leftovers of an earlier, interrupted run must not stand in for files the
// image lacks when its manifest is checked. The source image is kept, and so is
// any entry it is reached through (a subdirectory, a link).
void empty_scratch(const std::string& src, const struct stat* src_st) {
    vk::Dir scratch;
    if (scratch.open(kScratchDir) != 0) return;
    vk::UniqueDir d(::fdopendir(::fcntl(scratch.fd(), F_DUPFD_CLOEXEC, 3)));
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    const std::string real_src = src_st != nullptr ? resolved(src) : std::string();
    const std::string scratch_prefix = std::string(kScratchDir) + "/";
    auto leads_to_source = [&](const std::string& entry, const std::string& name) {
        if (src_st == nullptr) return false;
        if (src.compare(0, scratch_prefix.size() + name.size(), scratch_prefix + name) == 0 &&
            (src.size() == scratch_prefix.size() + name.size() ||
             src[scratch_prefix.size() + name.size()] == '/'))
            return true;
        std::string real = resolved(entry);
        return !real.empty() && !real_src.empty() &&
               (real == real_src ||
                (real_src.size() > real.size() && real_src.compare(0, real.size(), real) == 0 &&
                 real_src[real.size()] == '/'));
    };
    for (const auto& n : names) {
        std::string p = join(kScratchDir, n.c_str());
        struct stat st;
        if (scratch.stat_at(n, st) != 0) continue;
        if (src_st != nullptr && same_file(st, *src_st)) continue;
        if (leads_to_source(p, n)) continue;
        if (S_ISDIR(st.st_mode)) {
            vk::RunOptions opt;
            opt.out = vk::Stream::null();
            vk::run_program({"rm", "-rf", "--", p}, opt);
        } else {
            scratch.remove_if_same(n, st);
        }
    }
}

// tar takes an archive name with a ':' that has no '/' before it for host:file.
bool names_remote_archive(std::string_view name) {
    size_t colon = name.find(':');
    return colon != std::string_view::npos && colon > 0 &&
           name.substr(0, colon).find('/') == std::string_view::npos;
}

// The file-type tool's strict verdict on one of the two programs: a regular
// file of the scratch directory (no link) that is an ELF executable with a
// build id, as for the downloaded tool.
bool is_manifest_program(int scratch, const char* name) {
    vk::UniqueFd f(
        ::openat(scratch, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string why;
    return is_elf_with_build_id(f.get(), why);
}

// One name of the check list stands for a regular file inside the scratch
// directory: relative, no "..", no links on the way.
bool names_scratch_file(int scratch, const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    vk::UniqueFd dir(::fcntl(scratch, F_DUPFD_CLOEXEC, 3));
    size_t b = 0;
    for (;;) {
        size_t e = name.find('/', b);
        std::string part = name.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (part == "..") return false;
        if (e == std::string::npos) {
            struct stat st;
            return !part.empty() && part != "." &&
                   ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode);
        }
        if (!part.empty() && part != ".") {
            dir.reset(
                ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir) return false;
        }
        b = e + 1;
    }
}

bool is_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The file name of one check-list line in md5sum's formats ("HASH  name",
// "HASH *name", "HASH name", "MD5 (name) = HASH", a leading backslash for
// escaped names),
// or false for a line that is none of them.
bool check_list_name(std::string_view line, std::string& name) {
    bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    std::string_view raw;
    if (line.substr(0, 5) == "MD5 (") {
        size_t close = line.rfind(") = ");
        if (close == std::string_view::npos || close < 5 || !is_hex(line.substr(close + 4)))
            return false;
        raw = line.substr(5, close - 5);
    } else {
        // The hash, a blank, then a mode mark (blank: text, '*': binary) that
        // md5sum also lets go missing.
        size_t sp = line.find(' ');
        if (sp != 32 || !is_hex(line.substr(0, sp)) || line.size() < sp + 2) return false;
        size_t at = line[sp + 1] == ' ' || line[sp + 1] == '*' ? sp + 2 : sp + 1;
        raw = line.substr(at);
    }
    name.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (escaped && raw[i] == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            name += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            name += raw[i];
        }
    }
    return true;
}

// md5sum opens whatever the check list names: only regular files of the
// scratch directory may be named (a device would be read for ever, a file
// elsewhere is not part of the image).
bool check_list_is_sound(int scratch) {
    constexpr size_t kMaxList = 1 << 20;
    vk::UniqueFd f(::openat(scratch, "image.qx.md5",
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxList)
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(f.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    std::string_view rest(text);
    int entries = 0;
    std::string name;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (!check_list_name(line, name) || !names_scratch_file(scratch, name)) return false;
        ++entries;
    }
    return entries > 0;
}

bool first_checksum_ok() {
    vk::RunOptions opt;
    opt.cwd = kScratchDir;
    opt.err = vk::Stream::null();
    std::string out;
    if (vk::capture_program({"md5sum", "-c", "--", "image.qx.md5"}, out, 1 << 16, opt) < 0)
        return false;
    std::string_view line(out);
    line = line.substr(0, line.find('\n'));
    // "<name>: <status>": the status follows the last ": ", whatever blanks
    // or ": " the name itself holds (a name never holds a newline unescaped).
    size_t colon = line.rfind(": ");
    return colon != std::string_view::npos && line.substr(colon + 2, 2) == "OK";
}

uint64_t free_space(const char* dir, bool& ok) {
    struct statfs sf;
    ok = ::statfs(dir, &sf) == 0;
    if (!ok) return 0;
    return static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize);
}

// Copies the open source to dst through a temporary beside dst: readers see
// the old file or the whole new one, never a part. The source is read from
// its start through its descriptor; an interruption stops the copy.
int copy_file_atomic(int in, const std::string& dst) {
    constexpr size_t kChunk = 64 << 20;
    vk::AtomicFile out;
    if (out.open(dst, 0644) != 0) return -1;
    bool kernel_copy = true;
    loff_t off = 0;
    std::vector<char> buf;
    for (;;) {
        if (vk::interrupted()) return -1;
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, &off, out.fd(), nullptr, kChunk, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return -1;
            kernel_copy = false; // fall back to plain reads and writes from here on
            buf.resize(1 << 20);
        }
        ssize_t n = ::pread(in, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        off += n;
        if (out.write(buf.data(), static_cast<size_t>(n)) != 0) return -1;
    }
    return out.commit();
}

// The source image, opened once: unpacked, checked and stored through this
// one descriptor, so the file stored is the file checked whatever happens to
// its name meanwhile.
struct SourceImage {
    std::string path;
    vk::UniqueFd fd;
    struct stat st {};
    std::string error; // why it is not usable (fd closed then)
};

// Opened through the source directory's handle. A link in the image's place
// is followed as the command line's name would be; the entry removed at the
// end is the one that stood there when the file was opened (the file itself,
// or that link).
SourceImage open_source_image() {
    SourceImage s;
    source_image_t& at = source_image;
    s.path = at.path;
    if (!at.dir) {
        s.error = std::strerror(at.dir_errno);
        return s;
    }
    struct stat before;
    bool have_entry = at.dir.stat_at(at.name, before) == 0;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    s.fd.reset(
        ::openat(at.dir.fd(), at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!s.fd || ::fstat(s.fd.get(), &s.st) != 0) {
        s.error = std::strerror(errno);
        s.fd.reset();
        return s;
    }
    // What may be removed is what was opened: the file, or the link that led to it.
    at.known = have_entry && at.known && same_file(before, at.entry) &&
               (S_ISLNK(before.st_mode) || same_file(before, s.st));
    if (!S_ISREG(s.st.st_mode)) {
        s.error = "not a regular file";
        s.fd.reset();
        return s;
    }
    int fl = ::fcntl(s.fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(s.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return s;
}

bool only_root_can_write(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// With keys configured, "<image>.sig" must be there and readable before
// anything else is done with the image; it is read from the directory opened
// at the start. Its check over the data follows.
bool signature_readable(const SourceImage& src) {
    const source_image_t& at = source_image;
    std::string bytes;
    vk::sign::Result r;
    if (!at.dir) {
        r.detail = std::strerror(at.dir_errno);
    } else {
        const std::string via =
            "/proc/self/fd/" + std::to_string(at.dir.fd()) + "/" + at.name + vk::sign::kSigSuffix;
        r = vk::sign::Verifier::read_signature(via, bytes);
    }
    if (r.verdict == vk::sign::Verdict::Good) return true;
    std::fprintf(stderr, "upgrade_image: %s\n",
                 vk::sign::describe(src.path + vk::sign::kSigSuffix, r).c_str());
    return false;
}

// Copies the first size bytes of in into out, holes staying holes (only the
// data the file system holds is read and written). Stops when interrupted,
// when the step's time limit has passed, or before more than room bytes
// would be written. False with the reason in why.
bool copy_keeping_holes(int in, int out, off_t size, uint64_t room, std::string& why) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t kChunk = 8 << 20; // a signal is seen within one chunk
    const auto until = Clock::now() + std::chrono::seconds(vk::kDefaultTimeLimit);
    if (::ftruncate(out, size) != 0) {
        why = std::strerror(errno);
        return false;
    }
    uint64_t written = 0;
    std::vector<char> buf;
    bool kernel_copy = true;
    off_t pos = 0;
    while (pos < size) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break; // only a hole from here on
        if (data < 0) data = pos;              // no hole search here: all of it is data
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole <= data || hole > size) hole = size;
        for (off_t off = data; off < hole;) {
            if (vk::interrupted()) {
                why = "interrupted";
                return false;
            }
            if (Clock::now() >= until) {
                why = "time limit passed";
                return false;
            }
            size_t len = static_cast<size_t>(std::min<off_t>(hole - off, kChunk));
            if (written + len > room) {
                why = std::strerror(ENOSPC);
                return false;
            }
            ssize_t n = -1;
            if (kernel_copy) {
                loff_t from = off, to = off;
                n = ::copy_file_range(in, &from, out, &to, len, 0);
                if (n < 0 &&
                    (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                    kernel_copy = false;
                    buf.resize(1 << 20);
                }
            }
            if (!kernel_copy) {
                n = ::pread(in, buf.data(), std::min(len, buf.size()), off);
                for (ssize_t w = 0; n > 0 && w < n;) {
                    ssize_t k = ::pwrite(out, buf.data() + w, static_cast<size_t>(n - w), off + w);
                    if (k < 0 && errno == EINTR) continue;
                    if (k < 0) {
                        n = -1;
                        break;
                    }
                    w += k;
                }
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::strerror(errno);
                return false;
            }
            if (n == 0) break; // the file got shorter meanwhile: the copy is what was read
            off += n;
            written += static_cast<uint64_t>(n);
        }
        pos = hole;
    }
    if (::lseek(in, 0, SEEK_SET) != 0 || ::lseek(out, 0, SEEK_SET) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Replaces src.fd by a nameless copy of root's in the scratch directory,
// taken of the size the file had when it was opened and no larger than the
// free space there. False after a message.
bool make_private_copy(SourceImage& src) {
    std::string why;
    vk::Dir scratch;
    vk::UniqueFd copy;
    if (scratch.open(kScratchDir) == 0) {
        copy.reset(scratch.open_nameless(0600));
        if (!copy && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // No nameless files here: a named one, gone as soon as it is open.
            std::string tmpl = std::string(kScratchDir) + "/.private.XXXXXX";
            copy.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
            if (copy) ::unlink(tmpl.c_str());
        }
    }
    struct statfs sf;
    if (!copy || ::fstatfs(copy.get(), &sf) != 0) {
        why = std::strerror(errno);
    } else {
        const uint64_t room =
            static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize);
        if (static_cast<uint64_t>(src.st.st_blocks) * 512 > room)
            why = std::strerror(ENOSPC);
        else if (copy_keeping_holes(src.fd.get(), copy.get(), src.st.st_size, room, why))
            why.clear();
        else if (why.empty())
            why = "failed";
    }
    if (!why.empty()) {
        std::fprintf(stderr, "upgrade_image: private copy of a file others can change: %s\n",
                     why.c_str());
        return false;
    }
    src.fd = std::move(copy);
    return true;
}

// Unpacks the open source into the scratch directory. The log line names the
// source as the command would; the unpacker reads the descriptor as its
// standard input. Files get root as owner and no special permissions, the
// scratch directory keeps its own owner and mode, and no device node can be made.
int unpack_image(const SourceImage& src, int generation) {
    constexpr const char* kRootOwnedNoSpecial =
        "--no-same-owner --no-same-permissions --no-overwrite-dir";
    const bool newer = generation == LINUX_VER_MAJOR_ELEVEN;
    std::vector<std::string> shown, argv;
    if (newer) {
        shown = {kDecryptor, "-a", "2", "-s", src.path, "-d", kScratchDir};
        // Our own descriptor by a name any process of the decryptor can open.
        argv = {kDecryptor,
                "-a",
                "2",
                "-s",
                "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(src.fd.get()),
                "-d",
                kScratchDir};
    } else {
        shown = {"tar", "zxvf", src.path, "-C", kScratchDir};
        // tar reads "host:file" as a remote archive and would start a remote shell.
        if (names_remote_archive(src.path)) shown.push_back("--force-local");
        // By name rather than "-": tar then reads the file as a file (its stream
        // form copies the archive through a pipe in 512-byte writes).
        argv = {"tar",
                "zxvf",
                "/dev/stdin",
                "-C",
                kScratchDir,
                "--no-same-owner",
                "--no-same-permissions",
                "--no-overwrite-dir"};
    }
    log_step((vk::format_command(shown) + "\n").c_str());
    if (!src.fd) {
        std::fprintf(stderr, "upgrade_image: %s: %s\n", src.path.c_str(), src.error.c_str());
        return 1;
    }
    if (::lseek(src.fd.get(), 0, SEEK_SET) != 0) return 1;
    vk::RunOptions opt;
    opt.in = vk::Stream::to_fd(src.fd.get());
    opt.out = vk::Stream::null(); // tar lists every file: not for our standard output
    opt.no_device_nodes = true;
    // The image decryptor unpacks with tar of its own.
    opt.env = {std::string("TAR_OPTIONS=") + kRootOwnedNoSpecial};
    return vk::run_program(argv, opt);
}

} // namespace

int is_checksum_ok(void) {
    vk::UniqueFd scratch(::open(kScratchDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!scratch) return 0;
    if (!is_manifest_program(scratch.get(), "stepgate.sbin")) return 0;
    if (!is_manifest_program(scratch.get(), "sealkit.sbin")) return 0;
    if (!check_list_is_sound(scratch.get())) return 0;
    return first_checksum_ok() ? 1 : 0;
}

int upgrade_image(para_t* para) {
    int generation = qx_get_linux_version();
    int n = para->total_image;
    std::string image = std::string(IMAGE_PREFIX) + "-" + para->version + ".img";
    SourceImage src = open_source_image();
    const bool have_src = static_cast<bool>(src.fd);
    const struct stat& src_st = src.st;
    uint64_t need = have_src ? static_cast<uint64_t>(src_st.st_size) : 0;

    struct stat marker;
    if (::stat(kSpecialMarker, &marker) == 0 &&
        std::strncmp(para->version, kSpecialVersion, 6) != 0)
        return OUTCOME_LINK;

    // With verification keys configured, an image without a readable
    // signature goes no further: nothing of it is copied or unpacked.
    if (have_src && signatures_required() &&
        !(signature_keys_fit("upgrade_image") && signature_readable(src)))
        return image_return_check(1, OUTCOME_MANIFEST);
    // An image someone other than root could rewrite is checked, unpacked and
    // stored from a private copy, keys or not.
    if (have_src && !only_root_can_write(src_st) &&
        !(prepare_scratch_dir() && make_private_copy(src)))
        return image_return_check(1, OUTCOME_MANIFEST);
    // The signature checked is the one stored.
    std::string sig;
    if (have_src && !signature_ok("upgrade_image", src.fd.get(), src.path, &sig))
        return image_return_check(1, OUTCOME_MANIFEST);
    // The signature is stored beside the image: room for it too (a block).
    if (!sig.empty()) need += (sig.size() + 4095) / 4096 * 4096;

    remove_leftover_temporaries();
    if (!prepare_scratch_dir()) {
        std::fprintf(stderr, "upgrade_image: %s cannot be made root's own directory\n",
                     kScratchDir);
        return image_return_check(1, OUTCOME_UNPACK);
    }
    empty_scratch(src.path, have_src ? &src_st : nullptr);

    int rc = unpack_image(src, generation);
    if (rc == 0 && vk::interrupted()) rc = 1;
    if (rc != 0) return image_return_check(rc, OUTCOME_UNPACK);

    if (!is_checksum_ok() || vk::interrupted()) return image_return_check(1, OUTCOME_MANIFEST);

    for (;;) {
        bool ok;
        uint64_t avail = free_space(kConfigDir, ok);
        if (!ok || avail >= need || n <= 1 || vk::interrupted()) break;
        filestat_t& slot = filelist[n - 1];
        if (slot.valid) {
            // The image about to be stored is never given up to make room for itself.
            remove_stored_image(slot.path, slot.filename, have_src ? &src_st : nullptr);
        }
        --n;
    }

    get_image_files(para);

    std::string dst = join(kConfigDir, image.c_str());
    log_step((vk::format_command({"cp", src.path, dst}) + "\n").c_str());
    if (copy_file_atomic(src.fd.get(), dst) != 0) return image_return_check(1, OUTCOME_COPY);
    if (store_signature(dst, sig) != 0) return image_return_check(1, OUTCOME_COPY);

    std::string link = join(kConfigDir, kBootLink);
    std::string link_line = vk::format_command({"ln", "-sf", image, link}) + "\n";
    log_step(link_line.c_str());
    if (vk::replace_symlink(image, link) != 0) return image_return_check(1, OUTCOME_LINK);
    log_step(link_line.c_str());
    return OUTCOME_OK;
}
