// Flat configuration files of the analysis loaders: a bounded line reader, a
// writer that replaces the file through its fixed ".tmp" name, and the small
// field readers the line formats need.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk_number.hpp"
#include "vk_raii.hpp"
#include "vk_replace.hpp"

namespace vk::loader {

// What a line longer than the reader's limit becomes.
enum class LongLine {
    skip, // dropped whole, never split into pieces
    cut,  // its first max_len characters are the line, the rest is dropped
};

// Reads a text file line by line, through a read-ahead buffer. Only a regular
// file is opened (a FIFO or a device in its place reads as a missing file).
// The tail of an over-long line never passes for a line of its own, whatever
// the policy, and a zero byte inside a line does not hide where it ends.
class LineReader {
public:
    // strip_cr: a carriage return before the newline is not part of the line.
    LineReader(const char* path, size_t max_len, LongLine policy = LongLine::skip,
               bool strip_cr = true);
    explicit operator bool() const { return static_cast<bool>(f_); }
    // The open failed although the file may well be there (no descriptor
    // left, no permission, an I/O error): not a missing file. A loader then
    // keeps what it holds instead of loading nothing.
    bool unreadable() const { return open_errno_ != 0; }
    // Says so on standard error, with what stays in use; true when unreadable.
    bool report_unreadable(const char* kept) const;
    // Next line, newline removed, NUL-terminated and writable; len is its
    // length as a C string (up to a zero byte inside it). False at the end.
    bool next(char*& line, size_t& len);
    bool next(std::string_view& line);
    // Whether the line last returned ended with a newline (not with the file).
    bool ended_by_newline() const { return newline_; }
    // Says on standard error, once, how many lines were too long and which
    // was the first of them (by line number); nothing when none was.
    void report_skipped() const;

private:
    bool fill();

    int open_errno_ = 0; // set while f_ is opened: declared before it
    UniqueFile f_;
    std::string path_;
    std::vector<char> buf_;
    size_t max_len_;
    LongLine policy_;
    bool strip_cr_;
    bool newline_ = false;
    unsigned long line_no_ = 0, skipped_ = 0, first_skipped_ = 0;
    std::vector<char> chunk_; // read-ahead, scanned for line ends
    size_t pos_ = 0, end_ = 0;
};

// Writes the fixed temporary file through a stream and replaces the target
// with it (see AtomicFile), so a reader sees the old file or the new one whole.
// Two writers of one file take turns (the second waits at its open).
class FlatFileWriter {
public:
    FlatFileWriter(const char* tmp_path, const char* final_path);
    ~FlatFileWriter();
    FlatFileWriter(const FlatFileWriter&) = delete;
    FlatFileWriter& operator=(const FlatFileWriter&) = delete;
    // Whether the temporary could be created for writing.
    bool is_open() const { return static_cast<bool>(f_); }
    FILE* file() const { return f_.get(); }
    // Flushes, closes and renames over the target. A write that failed at any
    // point, or a failed flush, keeps the previous file, removes the temporary
    // and is said on standard error. 0 or -1.
    int commit();

private:
    AtomicFile out_;
    UniqueFile f_; // over a duplicate of out_'s descriptor
    std::string final_;
};

// Renames tmp_path over final_path and flushes the directory (the step that
// follows an export even when its temporary could not be written); waits for
// a writer that holds the temporary, whose file is then its own to move.
// 0 or -1.
int move_into_place(const char* tmp_path, const char* final_path);

// Splits whitespace-separated tokens off the front of s.
std::optional<std::string_view> next_token(std::string_view& s);

// A line of group_receiver.cfg read as the scan "%d %s %s" reads it: a
// group number after any blanks, then up to two lists, each after a run of
// blanks (tabs and spaces alike). The number of fields read, 0 to 3; a group
// number that is no int reads as none.
int scan_receiver_line(std::string_view line, int& group_id, std::string_view& first,
                       std::string_view& second);

// Copies a database text, dropping the characters that a one-line field
// cannot carry: line breaks always, and blanks too when strip_blanks is set.
std::string line_field(const char* s, bool strip_blanks);

} // namespace vk::loader
