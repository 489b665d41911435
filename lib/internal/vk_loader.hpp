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

#include "vk_raii.hpp"

namespace vk::loader {

// Reads a text file line by line. A line longer than max_len characters
// (newline not counted) is skipped whole, never split into pieces.
class LineReader {
public:
    LineReader(const char* path, size_t max_len);
    explicit operator bool() const { return static_cast<bool>(f_); }
    // Next line, newline removed, NUL-terminated and writable; false at the end.
    bool next(char*& line, size_t& len);
    // Says on standard error, once, how many lines were too long and which
    // was the first of them (by line number); nothing when none was.
    void report_skipped() const;

private:
    bool fill();

    UniqueFile f_;
    std::string path_;
    std::vector<char> buf_;
    size_t max_len_;
    unsigned long line_no_ = 0, skipped_ = 0, first_skipped_ = 0;
    std::vector<char> chunk_;  // read-ahead, scanned for line ends
    size_t pos_ = 0, end_ = 0;
};

// Writes the temporary file and renames it over the target, so a reader sees
// the old file or the new one whole.
class FlatFileWriter {
public:
    FlatFileWriter(const char* tmp_path, const char* final_path);
    ~FlatFileWriter();
    FlatFileWriter(const FlatFileWriter&) = delete;
    FlatFileWriter& operator=(const FlatFileWriter&) = delete;
    // Whether the temporary could be created for writing.
    bool is_open() const { return static_cast<bool>(f_); }
    FILE* file() const { return f_.get(); }
    // Flushes, closes and renames over the target. 0 or -1.
    int commit();

private:
    UniqueFile f_;
    std::string tmp_;
    std::string final_;
    bool committed_ = false;
};

// Renames tmp_path over final_path and flushes the directory (the step that
// follows an export even when its temporary could not be written). 0 or -1.
int move_into_place(const char* tmp_path, const char* final_path);

// Splits whitespace-separated tokens off the front of s.
std::optional<std::string_view> next_token(std::string_view& s);

// A decimal number with optional sign and leading blanks, as the scan formats
// read it; trailing text is ignored. Nothing when no digit starts it.
// Values beyond 64 bits saturate.
std::optional<int64_t> parse_number(std::string_view s);

// The C library's atoi rule over a database text (no number reads as 0),
// saturated to the int range.
int to_int(const char* s);

// The same, reduced to 32 unsigned bits.
uint32_t to_u32(const char* s);

// Copies a database text, dropping the characters that a one-line field
// cannot carry: line breaks always, and blanks too when strip_blanks is set.
std::string line_field(const char* s, bool strip_blanks);

}  // namespace vk::loader
