// The image catalogue: scan and order of the stored images, the boot link's
// target, and the removal of images.
#include "catalogue.hpp"

#include <errno.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common_files.h"
#include "steps.hpp"
#include "vk_copy.hpp"
#include "vk_sign.hpp"

filestat_t filelist[STEPGATE_MAX_IMAGES];
char IMAGE_PREFIX[STEPGATE_NAME_LEN];

const char* const kConfigDir = "/home/syslog/cli/config";
const char* const kBootLink = "start-point.img";

namespace {

struct Version {
    unsigned a = 0, b = 0, c = 0;
};

// Reads up to three dot-separated decimal numbers; the first one that cannot be
// read counts as 0, and so do the ones after it.
unsigned read_number(std::string_view& s, bool& ok) {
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

Version image_version(const char* filename) {
    Version v;
    const char* dash = std::strchr(filename, '-');
    if (dash == nullptr) return v; // no version: reads as 0.0.0
    std::string_view s(dash + 1);
    bool ok = true;
    v.a = read_number(s, ok);
    if (ok && !s.empty() && s.front() == '.')
        s.remove_prefix(1);
    else
        ok = false;
    v.b = read_number(s, ok);
    if (ok && !s.empty() && s.front() == '.')
        s.remove_prefix(1);
    else
        ok = false;
    v.c = read_number(s, ok);
    return v;
}

// Negative when A sorts first (A newer, or A used and B empty).
int compare_slots(const filestat_t& x, const filestat_t& y) {
    if (x.valid != y.valid) return x.valid ? -1 : 1;
    if (!x.valid) return 0;
    Version a = image_version(x.filename), b = image_version(y.filename);
    if (a.a != b.a) return a.a > b.a ? -1 : 1;
    if (a.b != b.b) return a.b > b.b ? -1 : 1;
    if (a.c != b.c) return a.c > b.c ? -1 : 1;
    return 0;
}

} // namespace

source_image_t source_image;

void open_source_dir(const para_t& para) {
    source_image_t& s = source_image;
    s.path = std::string(para.path) + "/" + IMAGE_PREFIX + "-" + para.version + ".img";
    // The operator's path is resolved here, once, up to the image's own
    // directory (a prefix may hold a directory part of its own).
    size_t slash = s.path.rfind('/');
    s.name = s.path.substr(slash + 1);
    if (s.dir.open(slash == 0 ? std::string("/") : s.path.substr(0, slash), true) != 0) {
        s.dir_errno = errno;
        return;
    }
    s.known = s.dir.stat_at(s.name, s.entry) == 0;
}

void remove_source_image() {
    source_image_t& s = source_image;
    if (!s.dir || !s.known) return;
    // Installing from the configuration directory makes the source the boot
    // image; whatever the path named or came to name, nothing there goes.
    struct stat cfg;
    if (::stat(kConfigDir, &cfg) != 0 || s.dir.is(cfg)) return;
    if (is_boot_file(s.entry)) return;
    if (s.dir.remove_if_same(s.name, s.entry) != 0) return;
    // The signature goes with its image, from the same directory.
    const std::string sig = s.name + vk::sign::kSigSuffix;
    struct stat st;
    if (s.dir.stat_at(sig, st) == 0) s.dir.remove_if_same(sig, st);
}

void keep_three_pass() {
    int used = 0;
    for (auto& slot : filelist) {
        if (!slot.valid) continue;
        if (++used > 3) remove_stored_image(slot.path, slot.filename);
    }
}

int _filename_cmp_func(const void* data1, const void* data2) {
    return compare_slots(*static_cast<const filestat_t*>(data1),
                         *static_cast<const filestat_t*>(data2));
}

int get_image_files(para_t* para) {
    std::string pattern = std::string(IMAGE_PREFIX) + "*.img";
    para->total_image = 0;
    std::memset(filelist, 0, sizeof filelist);
    DIR* dir = dir_file_init(kConfigDir);
    if (dir == nullptr) return 0;
    char name[256];
    filestat_t cand;
    while (get_dir_file(dir, name) == 0) {
        if (::fnmatch(pattern.c_str(), name, FNM_NOESCAPE) != 0) continue;
        std::memset(&cand, 0, sizeof cand);
        cand.valid = 1;
        vk::copy_bounded(cand.filename, sizeof cand.filename, name, vk::CopyMode::clear_whole);
        vk::copy_bounded(cand.path, sizeof cand.path, kConfigDir, vk::CopyMode::clear_whole);
        if (para->total_image < STEPGATE_MAX_IMAGES) {
            filelist[para->total_image++] = cand;
            continue;
        }
        // Full: the catalogue keeps the newest versions, so a newer name takes
        // the place of the oldest one held.
        filestat_t* oldest = &filelist[0];
        for (auto& slot : filelist)
            if (compare_slots(slot, *oldest) > 0) oldest = &slot;
        if (compare_slots(cand, *oldest) < 0) *oldest = cand;
    }
    dir_file_close(dir);
    std::stable_sort(
        std::begin(filelist), std::end(filelist),
        [](const filestat_t& x, const filestat_t& y) { return compare_slots(x, y) < 0; });
    return 0;
}

bool is_boot_file(const struct stat& cand) {
    std::string link = join(kConfigDir, kBootLink);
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

void remove_stored_image(const char* dir, const char* name, const struct stat* keep) {
    // The entry looked at is the entry removed.
    vk::Dir d;
    struct stat st;
    if (d.open(dir, true) != 0 || d.stat_at(name, st) != 0) return;
    if (keep != nullptr && same_file(st, *keep)) return;
    if (is_boot_file(st)) return;
    if (d.remove_if_same(name, st) != 0) return;
    std::fprintf(stderr, "remove image=%s\n", join(dir, name).c_str());
    // Its signature goes with it.
    const std::string sig = std::string(name) + vk::sign::kSigSuffix;
    if (d.stat_at(sig, st) == 0 && !S_ISDIR(st.st_mode)) d.remove_if_same(sig, st);
}
