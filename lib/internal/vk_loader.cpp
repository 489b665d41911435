#include "vk_loader.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vk_dir.hpp"
#include "vk_replace.hpp"
#include "vk_smallfile.hpp"
#include "vk_diag.hpp"

namespace vk::loader {

namespace {

// Only "no such file" (a non-regular file reads as one) is a missing file.
FILE* open_lines(const char* path, int& err) {
    FILE* f = fopen_regular(path);
    err = f == nullptr && errno != ENOENT ? (errno ? errno : EIO) : 0;
    return f;
}

} // namespace

LineReader::LineReader(const char* path, size_t max_len, LongLine policy, bool strip_cr)
    : f_(open_lines(path, open_errno_)), path_(path ? path : ""), max_len_(max_len),
      policy_(policy), strip_cr_(strip_cr) {
    if (f_) {
        buf_.resize(max_len + 2);
        chunk_.resize(64 * 1024);
    }
}

// A read error ends the input just as end of file does, since both give 0 bytes.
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
    const size_t keep = max_len_ + 1; // room for a trailing CR
    for (;;) {
        size_t n = 0;
        bool any = false, over = false, nl_seen = false;
        for (;;) {
            if (pos_ == end_ && !fill()) break;
            any = true;
            const char* s = chunk_.data() + pos_;
            size_t avail = end_ - pos_;
            const char* nl = static_cast<const char*>(::memchr(s, '\n', avail));
            size_t take = nl ? static_cast<size_t>(nl - s) : avail;
            size_t room = keep - n;
            // Bytes beyond the room are consumed but not stored, so the next call starts at the
            // following line. With max_len 5 and CR stripping, "abcde\r" fills all 6 bytes and
            // passes, while "abcdefg" sets over.
            if (take > room) over = true;
            size_t copy = take < room ? take : room;
            ::memcpy(b + n, s, copy);
            n += copy;
            pos_ += take + (nl ? 1 : 0);
            if (nl) {
                nl_seen = true;
                break;
            }
        }
        // A last line without a newline still counts, because any is set once a byte has arrived.
        if (!any) return false;
        ++line_no_;
        if (strip_cr_ && n > 0 && b[n - 1] == '\r') --n;
        if (over || n > max_len_) { // longer than the reader's buffer
            // Counts cut lines as well as skipped ones.
            if (skipped_++ == 0) first_skipped_ = line_no_;
            if (policy_ == LongLine::skip) continue;
            n = max_len_;
        }
        newline_ = nl_seen;
        b[n] = '\0';
        line = b;
        // With a zero byte inside the line, len stops there, although the limit was checked
        // against the full length.
        len = ::strlen(b);
        return true;
    }
}

bool LineReader::next(std::string_view& line) {
    char* p = nullptr;
    size_t n = 0;
    if (!next(p, n)) return false;
    line = std::string_view(p, n);
    return true;
}

bool LineReader::report_unreadable(const char* kept) const {
    if (open_errno_ == 0) return false;
    vk::sayf(vk::kSevError, "%s: cannot be opened (%s): %s\n", path_.c_str(), strerror(open_errno_),
             kept);
    return true;
}

void LineReader::report_skipped() const {
    if (skipped_ == 0) return;
    vk::sayf(vk::kSevWarning,
             "%s: %lu line%s longer than %zu characters %s, the first at line %lu\n", path_.c_str(),
             skipped_, skipped_ == 1 ? "" : "s", max_len_,
             policy_ == LongLine::skip ? "skipped" : "cut", first_skipped_);
}

FlatFileWriter::FlatFileWriter(const char* tmp_path, const char* final_path) : final_(final_path) {
    if (out_.open_fixed(final_path, tmp_path) < 0) return;
    vk::UniqueFd fd(::fcntl(out_.fd(), F_DUPFD_CLOEXEC, 0));
    FILE* f = fd ? ::fdopen(fd.get(), "w") : nullptr;
    if (!f) {
        out_.abort();
        return;
    }
    fd.release(); // the stream owns it now
    f_.reset(f);
}

FlatFileWriter::~FlatFileWriter() {
    f_.reset();
    out_.abort(); // nothing once committed
}

int FlatFileWriter::commit() {
    if (!f_) return -1;
    FILE* f = f_.release();
    int e = 0;
    errno = 0;
    // ferror also keeps a write that failed while the stream emptied its
    // buffer early, which a later flush of the rest would not show.
    if (::fflush(f) != 0 || ::ferror(f)) e = errno ? errno : EIO;
    if (::fclose(f) != 0 && !e) e = errno;
    if (!e && out_.commit() < 0) e = errno;
    if (e) {
        out_.abort();
        vk::sayf(vk::kSevError, "%s: not replaced: %s\n", final_.c_str(), strerror(e));
        return -1;
    }
    return 0;
}

namespace {

// The directory of path (opened here) and the name in it.
bool split_path(const char* path, Dir& dir, std::string& name) {
    std::string_view p(path ? path : "");
    size_t slash = p.rfind('/');
    name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    std::string d = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                    ? std::string("/")
                                                    : std::string(p.substr(0, slash));
    return !name.empty() && dir.open(d, true) == 0;
}

} // namespace

int move_into_place(const char* tmp_path, const char* final_path) {
    Dir from, to;
    std::string tmp_name, final_name;
    if (!split_path(tmp_path, from, tmp_name) || !split_path(final_path, to, final_name)) return -1;
    // Something other than a regular file at the temporary's name is no
    // export. Another export that is writing the temporary holds its lock:
    // its file is moved only once it is whole, which that export does itself.
    // What is renamed is the entry that was opened and locked.
    UniqueFd fd(from.open_file(tmp_name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int r;
    do { r = ::flock(fd.get(), LOCK_EX); } while (r < 0 && errno == EINTR);
    if (r < 0 || from.rename_if_same(tmp_name, st, to, final_name) != 0) return -1;
    fsync_parent_dir(final_path);
    return 0;
}

// Takes the next blank-separated word off the front of s: "  ab cd" yields "ab" and leaves " cd".
// The token points into the caller's text and copies nothing.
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

int scan_receiver_line(std::string_view line, int& group_id, std::string_view& first,
                       std::string_view& second) {
    group_id = 0;
    first = second = {};
    size_t i = 0;
    auto space = [&](size_t k) {
        char c = line[k];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < line.size() && space(i)) ++i;
    size_t start = i;
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
    size_t digits = i;
    long long v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (v <= INT_MAX) v = v * 10 + (line[i] - '0');
        ++i;
    }
    if (i == digits) return 0;
    if (line[start] == '-') v = -v;
    if (v > INT_MAX || v < INT_MIN) return 0;
    group_id = static_cast<int>(v);
    std::string_view rest = line.substr(i);
    std::string_view* out[2] = {&first, &second};
    int n = 1;
    for (std::string_view* o : out) {
        auto tok = next_token(rest);
        if (!tok) break;
        *o = *tok;
        ++n;
    }
    return n;
}

// Drops CR and LF wherever they stand, not just at the end; with strip_blanks, " a b\r\n" becomes
// "ab". Null gives an empty string.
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

} // namespace vk::loader
