#include "vk_loader.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vk_replace.hpp"
#include "vk_smallfile.hpp"

namespace vk::loader {

LineReader::LineReader(const char* path, size_t max_len)
    : f_(fopen_regular(path)), path_(path ? path : ""), max_len_(max_len) {
    if (f_) {
        buf_.resize(max_len + 2);
        chunk_.resize(64 * 1024);
    }
}

bool LineReader::fill() {
    pos_ = 0;
    end_ = ::fread(chunk_.data(), 1, chunk_.size(), f_.get());
    return end_ > 0;
}

bool LineReader::next(char*& line, size_t& len) {
    if (!f_) return false;
    char* b = buf_.data();
    // Lines are measured by their end, not by strlen: a zero byte inside an
    // over-long line must not hide its length and let its tail pass for a
    // line of its own.
    const size_t keep = max_len_ + 1;  // room for a trailing CR
    for (;;) {
        size_t n = 0;
        bool any = false, over = false;
        for (;;) {
            if (pos_ == end_ && !fill()) break;
            any = true;
            const char* s = chunk_.data() + pos_;
            size_t avail = end_ - pos_;
            const char* nl = static_cast<const char*>(::memchr(s, '\n', avail));
            size_t take = nl ? static_cast<size_t>(nl - s) : avail;
            size_t room = keep - n;
            if (take > room) over = true;
            size_t copy = take < room ? take : room;
            ::memcpy(b + n, s, copy);
            n += copy;
            pos_ += take + (nl ? 1 : 0);
            if (nl) break;
        }
        if (!any) return false;
        ++line_no_;
        if (n > 0 && b[n - 1] == '\r') --n;
        if (over || n > max_len_) {  // longer than the reader's buffer: skipped whole
            if (skipped_++ == 0) first_skipped_ = line_no_;
            continue;
        }
        b[n] = '\0';
        line = b;
        len = ::strlen(b);
        return true;
    }
}

void LineReader::report_skipped() const {
    if (skipped_ == 0) return;
    fprintf(stderr, "%s: %lu line%s longer than %zu characters skipped, the first at line %lu\n", path_.c_str(),
            skipped_, skipped_ == 1 ? "" : "s", max_len_, first_skipped_);
}

FlatFileWriter::FlatFileWriter(const char* tmp_path, const char* final_path)
    : tmp_(tmp_path), final_(final_path) {
    // Non-blocking, and only a regular file is written: a FIFO in the
    // temporary's place would wait for a reader for ever, a device would
    // swallow the export.
    int fd = ::open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return;
    }
    f_.reset(f);
}

FlatFileWriter::~FlatFileWriter() {
    if (f_ && !committed_) {
        f_.reset();
        ::unlink(tmp_.c_str());
    }
}

int FlatFileWriter::commit() {
    if (!f_) return -1;
    committed_ = true;
    FILE* f = f_.release();
    bool ok = ::fflush(f) == 0;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    ok = ::fclose(f) == 0 && ok;
    if (!ok) {
        ::unlink(tmp_.c_str());
        return -1;
    }
    return move_into_place(tmp_.c_str(), final_.c_str());
}

int move_into_place(const char* tmp_path, const char* final_path) {
    // Something other than a regular file at the temporary's name is no export.
    struct stat st;
    if (::lstat(tmp_path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (::rename(tmp_path, final_path) != 0) return -1;
    fsync_parent_dir(final_path);
    return 0;
}

std::optional<std::string_view> next_token(std::string_view& s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' ||
                            s[b] == '\v' || s[b] == '\f'))
        ++b;
    if (b == s.size()) {
        s = {};
        return std::nullopt;
    }
    size_t e = b;
    while (e < s.size() && !(s[e] == ' ' || s[e] == '\t' || s[e] == '\n' || s[e] == '\r' ||
                             s[e] == '\v' || s[e] == '\f'))
        ++e;
    std::string_view tok = s.substr(b, e - b);
    s.remove_prefix(e);
    return tok;
}

std::optional<int64_t> parse_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t v = 0;
    bool over = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) over = true;
        if (!over) v = v * 10 + d;
    }
    if (over) return neg ? INT64_MIN : INT64_MAX;
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

int to_int(const char* s) {
    if (!s) return 0;
    auto v = parse_number(s);
    if (!v) return 0;
    if (*v > INT_MAX) return INT_MAX;
    if (*v < INT_MIN) return INT_MIN;
    return static_cast<int>(*v);
}

uint32_t to_u32(const char* s) {
    if (!s) return 0;
    auto v = parse_number(s);
    return v ? static_cast<uint32_t>(static_cast<uint64_t>(*v)) : 0;
}

std::string line_field(const char* s, bool strip_blanks) {
    std::string out;
    if (!s) return out;
    for (const char* p = s; *p; ++p) {
        char c = *p;
        if (c == '\n' || c == '\r') continue;
        if (strip_blanks && (c == ' ' || c == '\t' || c == '\v' || c == '\f')) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace vk::loader
