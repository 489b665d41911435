// Operating-system generation, kernel build stamps and the interpreter path.
#include "qx_util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/utsname.h>

#include "vk_raii.hpp"
#include "vk_copy.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"

namespace {

// qx_get_kernel_version() tries this file first and falls back to the changelog, while
// qx_get_kernel_version_str() reads only the changelog.
constexpr const char* kKernelVersionFile = "/kernel.version";
constexpr const char* kKernelChangelogFile = "/kernel.changelog";
constexpr const char* kRequiredEleven = "6.11.3(20241213-1611)";
constexpr const char* kRequiredOther = "20240129220445";
constexpr const char* kPythonEleven = "/usr/bin/python3";
constexpr const char* kPythonOther = "/usr/local/bin/python3.7";

// Leading decimal digits of s, saturating at the largest value as strtoull does.
u64 leading_number(std::string_view s) {
    // Stops at the first non-digit, so "20241213-1611" gives 20241213; text without a leading
    // digit gives 0.
    u64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tested before multiplying, because v * 10 + d would wrap: with v at 1844674407370955161
        // a digit 5 still fits exactly, a 6 saturates.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// Reads a whole line of any length; false at end of file with nothing read.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    // Kept as int so that EOF stays distinct from every byte value.
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') return true;
    }
    // A last line without a newline still counts, and true means line holds at least one
    // character.
    return !line.empty();
}

void copy_cut(char* dst, size_t size, const char* src) {
    vk::copy_bounded(dst, size, src, vk::CopyMode::clear_cut);
}

} // namespace

extern "C" int qx_get_linux_version(void) {
    struct utsname u;
    if (uname(&u) != 0) {
        vk::sayf(vk::kSevError, "uname: %s\n", std::strerror(errno));
        return -1;
    }
    // Only the leading characters are compared: "6.11.3" matches, "6.1.0" does not.
    if (std::strncmp(u.release, "6.11", 4) == 0 || std::strncmp(u.release, "6.12", 4) == 0)
        return LINUX_VER_MAJOR_ELEVEN;
    if (std::strncmp(u.release, "5.5", 3) == 0) return LINUX_VER_MAJOR_FIVE;
    return LINUX_VER_UNKNOWN;
}

// Returns the number that starts the version file when its first character is '2', otherwise that
// of the last changelog line starting with '2', or 0 when neither gives one.
extern "C" u64 qx_get_kernel_version(void) {
    {
        vk::UniqueFile f(vk::fopen_regular(kKernelVersionFile));
        if (f) {
            char buf[512];
            size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
            std::string_view text(buf, n);
            while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            if (!text.empty() && text.front() == '2') {
                u64 v = leading_number(text);
                if (v != 0) return v;
            }
        }
    }
    vk::UniqueFile f(vk::fopen_regular(kKernelChangelogFile));
    if (!f) return 0;
    u64 result = 0;
    std::string line;
    while (read_line(f.get(), line)) {
        // front() needs a non-empty line, which read_line() guarantees; later matches overwrite
        // earlier ones.
        if (line.front() == '2') result = leading_number(line);
    }
    return result;
}

// Leaves the first token of the last changelog line that has one, whatever its first character.
// The result is 0 even when the file can't be opened, so callers must look for an empty buffer.
extern "C" int qx_get_kernel_version_str(char* version, size_t len) {
    if (version == nullptr || len == 0) return 0;
    std::memset(version, 0, len);
    vk::UniqueFile f(vk::fopen_regular(kKernelChangelogFile));
    if (!f) return 0;
    std::string line;
    while (read_line(f.get(), line)) {
        // Only blanks and ':' separate tokens; a newline stays part of the token.
        size_t b = line.find_first_not_of(" :");
        if (b == std::string::npos) continue;
        size_t e = line.find_first_of(" :", b);
        // The view points into line and must be used before the next read_line() changes it.
        std::string_view tok =
            std::string_view(line).substr(b, e == std::string::npos ? std::string::npos : e - b);
        vk::copy_bounded(version, len, tok, vk::CopyMode::clear_cut);
    }
    return 0;
}

// Any result but LINUX_VER_MAJOR_ELEVEN, a failed uname() included, selects the other stamp.
extern "C" void qx_check_kernel_required_str(char* version, int size) {
    if (version == nullptr || size <= 0) return;
    copy_cut(version, static_cast<size_t>(size),
             qx_get_linux_version() == LINUX_VER_MAJOR_ELEVEN ? kRequiredEleven : kRequiredOther);
}

extern "C" void qx_get_python_path(char* python_path, int str_size) {
    // Rejects a negative size before the cast to size_t would turn it into a huge one.
    if (python_path == nullptr || str_size <= 0) return;
    copy_cut(python_path, static_cast<size_t>(str_size),
             qx_get_linux_version() == LINUX_VER_MAJOR_ELEVEN ? kPythonEleven : kPythonOther);
}
