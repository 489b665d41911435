// Installation: unpack and verify an image, make room, store it and move the boot link.
#include "stepgate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qx_util.h"
#include "vk_proc.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"

namespace {

constexpr const char *kSpecialMarker = "/home/syslog/cli/config/special_ova_version_handle";
constexpr const char *kSpecialVersion = "7.2.04";

std::string join(const char *dir, const char *name) {
    std::string p(dir);
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A kill or power cut in the middle of a copy or link switch leaves a temporary
// behind in the configuration directory; it is never an image, so it goes.
void remove_leftover_temporaries() {
    vk::UniqueDir d(::opendir(kConfigDir));
    if (!d) return;
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d.get()))
        if (vk::is_temp_name(e->d_name)) stale.emplace_back(e->d_name);
    for (const auto &n : stale) ::unlink(join(kConfigDir, n.c_str()).c_str());
}

std::string resolved(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Leftovers of an earlier, interrupted run must not stand in for files the
// image lacks when its manifest is checked. The source image is kept, and so is
// any entry it is reached through (a subdirectory, a link).
void empty_scratch(const std::string &src, const struct stat *src_st) {
    vk::UniqueDir d(::opendir(kScratchDir));
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d.get())) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    const std::string real_src = src_st != nullptr ? resolved(src) : std::string();
    const std::string scratch_prefix = std::string(kScratchDir) + "/";
    auto leads_to_source = [&](const std::string &entry, const std::string &name) {
        if (src_st == nullptr) return false;
        if (src.compare(0, scratch_prefix.size() + name.size(), scratch_prefix + name) == 0 &&
            (src.size() == scratch_prefix.size() + name.size() || src[scratch_prefix.size() + name.size()] == '/'))
            return true;
        std::string real = resolved(entry);
        return !real.empty() && !real_src.empty() &&
               (real == real_src || (real_src.size() > real.size() && real_src.compare(0, real.size(), real) == 0 &&
                                     real_src[real.size()] == '/'));
    };
    for (const auto &n : names) {
        std::string p = join(kScratchDir, n.c_str());
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (src_st != nullptr && same_file(st, *src_st)) continue;
        if (leads_to_source(p, n)) continue;
        if (S_ISDIR(st.st_mode)) {
            vk::RunOptions opt;
            opt.out = vk::Stream::null();
            vk::run_program({"rm", "-rf", "--", p}, opt);
        } else {
            ::unlink(p.c_str());
        }
    }
}

// tar takes an archive name with a ':' that has no '/' before it for host:file.
bool names_remote_archive(std::string_view name) {
    size_t colon = name.find(':');
    return colon != std::string_view::npos && colon > 0 && name.substr(0, colon).find('/') == std::string_view::npos;
}

bool ensure_scratch_dir() {
    struct stat st;
    if (::stat(kScratchDir, &st) == 0) return true;
    if (::mkdir(kScratchDir, 0775) != 0) return false;
    ::chmod(kScratchDir, 0775);
    return true;
}

// The first line of text that contains needle, or an empty view.
std::string_view first_line_with(std::string_view text, std::string_view needle) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.find(needle) != std::string_view::npos) return line;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return {};
}

bool has_build_id(const char *file) {
    vk::RunOptions opt;
    opt.cwd = kScratchDir;
    opt.err = vk::Stream::null();
    std::string out;
    if (vk::capture_program({"file", "--", file}, out, 1 << 16, opt) < 0) return false;
    return !first_line_with(out, "BuildID").empty();
}

bool first_checksum_ok() {
    vk::RunOptions opt;
    opt.cwd = kScratchDir;
    opt.err = vk::Stream::null();
    std::string out;
    if (vk::capture_program({"md5sum", "-c", "--", "image.qx.md5"}, out, 1 << 16, opt) < 0) return false;
    std::string_view line(out);
    line = line.substr(0, line.find('\n'));
    // Second blank-separated field: the status after the file name.
    size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) return false;
    size_t e = line.find(' ', b);
    if (e == std::string_view::npos) return false;
    size_t s = line.find_first_not_of(' ', e);
    return s != std::string_view::npos && line.substr(s, 2) == "OK";
}

uint64_t free_space(const char *dir, bool &ok) {
    struct statfs sf;
    ok = ::statfs(dir, &sf) == 0;
    if (!ok) return 0;
    return static_cast<uint64_t>(sf.f_bavail) * static_cast<uint64_t>(sf.f_bsize);
}

// Copies src to dst through a temporary beside dst: readers see the old file or
// the whole new one, never a part.
int copy_file_atomic(const std::string &src, const std::string &dst) {
    vk::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return -1;
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    vk::AtomicFile out;
    if (out.open(dst, 0644) != 0) return -1;
    bool kernel_copy = true;
    std::vector<char> buf;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in.get(), nullptr, out.fd(), nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
            kernel_copy = false;  // fall back to plain reads and writes from here on
            buf.resize(1 << 20);
        }
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (out.write(buf.data(), static_cast<size_t>(n)) != 0) return -1;
    }
    return out.commit();
}

}  // namespace

bool is_boot_target(const char *dir, const char *name) {
    std::string path = dir != nullptr ? join(dir, name) : std::string(name);
    std::string link = join(kConfigDir, kBootLink);
    struct stat cand;
    if (::lstat(path.c_str(), &cand) != 0) return false;
    // A short prefix can make the link itself match the image pattern.
    struct stat self;
    if (::lstat(link.c_str(), &self) == 0 && same_file(self, cand)) return true;
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        // The link's own target name, relative to its directory or absolute.
        std::string named = target[0] == '/' ? std::string(target) : join(kConfigDir, target);
        struct stat t;
        if (::lstat(named.c_str(), &t) == 0 && same_file(t, cand)) return true;
    }
    // Whatever the link finally resolves to.
    struct stat boot;
    return ::stat(link.c_str(), &boot) == 0 && same_file(boot, cand);
}

void remove_stored_image(const char *dir, const char *name) {
    if (is_boot_target(dir, name)) return;
    std::string path = join(dir, name);
    if (::unlink(path.c_str()) == 0) std::fprintf(stderr, "remove image=%s\n", path.c_str());
}

int is_checksum_ok(void) {
    if (!has_build_id("stepgate.sbin")) return 0;
    if (!has_build_id("sealkit.sbin")) return 0;
    return first_checksum_ok() ? 1 : 0;
}

int upgrade_image(para_t *para) {
    int generation = qx_get_linux_version();
    int n = para->total_image;
    std::string image = std::string(IMAGE_PREFIX) + "-" + para->version + ".img";
    std::string src = std::string(para->path) + "/" + image;
    struct stat src_st;
    bool have_src = ::stat(src.c_str(), &src_st) == 0;
    uint64_t need = have_src ? static_cast<uint64_t>(src_st.st_size) : 0;

    struct stat marker;
    if (::stat(kSpecialMarker, &marker) == 0 && std::strncmp(para->version, kSpecialVersion, 6) != 0)
        return OUTCOME_LINK;

    remove_leftover_temporaries();
    ensure_scratch_dir();
    empty_scratch(src, have_src ? &src_st : nullptr);

    std::vector<std::string> unpack;
    if (generation == LINUX_VER_MAJOR_ELEVEN)
        unpack = {kDecryptor, "-a", "2", "-s", src, "-d", kScratchDir};
    else
        unpack = {"tar", "zxvf", src, "-C", kScratchDir};
    // tar reads "host:file" as a remote archive and would start a remote shell.
    if (generation != LINUX_VER_MAJOR_ELEVEN && names_remote_archive(src)) unpack.push_back("--force-local");
    log_step((vk::format_command(unpack) + "\n").c_str());
    vk::RunOptions quiet;
    quiet.out = vk::Stream::null();  // tar lists every file: not for our standard output
    int rc = vk::run_program(unpack, quiet);
    if (rc != 0) return image_return_check(rc, OUTCOME_UNPACK);

    if (!is_checksum_ok()) return image_return_check(1, OUTCOME_MANIFEST);

    for (;;) {
        bool ok;
        uint64_t avail = free_space(kConfigDir, ok);
        if (!ok || avail >= need || n <= 1) break;
        filestat_t &slot = filelist[n - 1];
        if (slot.valid) {
            // The image about to be stored is never given up to make room for itself.
            std::string p = join(slot.path, slot.filename);
            struct stat st;
            bool is_src = have_src && ::lstat(p.c_str(), &st) == 0 && same_file(st, src_st);
            if (!is_src) remove_stored_image(slot.path, slot.filename);
        }
        --n;
    }

    get_image_files(para);

    std::string dst = join(kConfigDir, image.c_str());
    log_step((vk::format_command({"cp", src, dst}) + "\n").c_str());
    if (copy_file_atomic(src, dst) != 0) return image_return_check(1, OUTCOME_COPY);

    std::string link = join(kConfigDir, kBootLink);
    std::string link_line = vk::format_command({"ln", "-sf", image, link}) + "\n";
    log_step(link_line.c_str());
    if (vk::replace_symlink(image, link) != 0) return image_return_check(1, OUTCOME_LINK);
    log_step(link_line.c_str());
    return OUTCOME_OK;
}
