// Decimal numbers read from text the way the C library reads them. The names
// say what happens to a value out of range: *_wrapping keeps the low bits, as
// atoi does ((int)strtol), *_saturating stops at the type's limit.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::num {

// The C locale's isspace.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True when the text starts (after blanks and a sign) with a digit.
inline bool starts_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    return i < s.size() && is_digit(s[i]);
}

// strtoll: leading blanks, optional sign, digits; no digits read as 0; an
// out-of-range value saturates at LLONG_MAX or LLONG_MIN.
inline long long to_ll_saturating(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        i++;
    }
    unsigned long long v = 0;
    const unsigned long long lim = neg ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    bool over = false;
    for (; i < s.size() && is_digit(s[i]); i++) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (over || v > (lim - d) / 10) {
            over = true;
            continue;
        }
        v = v * 10 + d;
    }
    if (over) v = lim;
    if (neg)
        return v == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN
                                                                   : -static_cast<long long>(v);
    return static_cast<long long>(v);
}

inline long long to_ll_saturating(const char* s) {
    return s ? to_ll_saturating(std::string_view(s)) : 0;
}

// atoi as the C library does it, (int)strtol: out-of-range values wrap.
inline int to_int_wrapping(std::string_view s) {
    return static_cast<int>(to_ll_saturating(s));
}

inline int to_int_wrapping(const char* s) {
    return s ? to_int_wrapping(std::string_view(s)) : 0;
}

// A leading number as the "%d" scan reads it (blanks, sign, digits), from pos
// on; the magnitude saturates at INT_MAX (so the most negative is -INT_MAX).
// False, and pos unchanged, when there is none; else pos moves past the digits.
inline bool scan_int_saturating(std::string_view s, size_t& pos, int& out) {
    size_t i = pos;
    while (i < s.size() && is_blank(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) return false;
    long long v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        if (v <= INT_MAX) v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) v = INT_MAX;
    out = static_cast<int>(neg ? -v : v);
    pos = i;
    return true;
}

// A number of a database text or a flat-file field: blanks (space and tab
// only), optional sign, digits; trailing text is ignored. Nothing when no
// digit starts it; values beyond 64 bits saturate at INT64_MAX or INT64_MIN.
inline std::optional<int64_t> parse_i64_saturating(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    uint64_t v = 0;
    bool over = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) over = true;
        if (!over) v = v * 10 + d;
    }
    if (over) return neg ? INT64_MIN : INT64_MAX;
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The same text read as an int (no number reads as 0), saturated to the
// int range.
inline int to_int_saturating(const char* s) {
    if (!s) return 0;
    auto v = parse_i64_saturating(s);
    if (!v) return 0;
    if (*v > INT_MAX) return INT_MAX;
    if (*v < INT_MIN) return INT_MIN;
    return static_cast<int>(*v);
}

// The same text's 64-bit (saturated) value reduced to its low 32 bits.
inline uint32_t to_u32_wrapping(const char* s) {
    if (!s) return 0;
    auto v = parse_i64_saturating(s);
    return v ? static_cast<uint32_t>(static_cast<uint64_t>(*v)) : 0;
}

} // namespace vk::num
