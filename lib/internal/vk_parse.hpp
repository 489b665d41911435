// Bounded text helpers for the parsers of the library: numbers read the
// way atoi/atoll read them, but from a string_view, and comma splitting.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vk::parse {

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A leading decimal number as the "%d" scan reads it (blanks, sign, digits),
// from pos on; saturates at INT_MAX in magnitude. False, and pos unchanged,
// when there is none; else pos moves past the digits.
inline bool scan_int(std::string_view s, size_t &pos, int &out)
{
    size_t i = pos;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i]))
        return false;
    long long v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        if (v <= INT_MAX)
            v = v * 10 + (s[i] - '0');
    if (v > INT_MAX)
        v = INT_MAX;
    out = static_cast<int>(neg ? -v : v);
    pos = i;
    return true;
}

// strtoll rules: leading blanks, optional sign, digits; saturates on overflow.
inline long long to_ll(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        i++;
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
    if (over)
        v = lim;
    if (neg)
        return v == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN
                                                                 : -static_cast<long long>(v);
    return static_cast<long long>(v);
}

// atoi as the C library does it: (int)strtol, so out-of-range values wrap.
inline int to_int(std::string_view s)
{
    return static_cast<int>(to_ll(s));
}

inline int to_int(const char *s)
{
    return s ? to_int(std::string_view(s)) : 0;
}

inline long long to_ll(const char *s)
{
    return s ? to_ll(std::string_view(s)) : 0;
}

// True when the text starts (after blanks and a sign) with a digit.
inline bool starts_number(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        i++;
    return i < s.size() && is_digit(s[i]);
}

// Field style: every comma ends an element, empty ones included. f returns
// false to stop early.
template <class F> void for_each_field(std::string_view s, F &&f)
{
    for (;;) {
        size_t c = s.find(',');
        if (!f(s.substr(0, c)))
            return;
        if (c == std::string_view::npos)
            return;
        s.remove_prefix(c + 1);
    }
}

// Token style, in place: runs of commas are one separator, empty elements
// never appear, and the separator after each token is cut with a terminator
// (the caller's text is left cut, as strtok leaves it).
template <class F> void for_each_token(char *s, F &&f)
{
    if (s == nullptr)
        return;
    char *p = s;
    for (;;) {
        while (*p == ',')
            p++;
        if (*p == '\0')
            return;
        char *b = p;
        while (*p != '\0' && *p != ',')
            p++;
        std::string_view tok(b, static_cast<size_t>(p - b));
        bool more = *p != '\0';
        if (more)
            *p++ = '\0';
        if (!f(tok) || !more)
            return;
    }
}

// Copies at most room - 1 bytes of s into dst (room bytes) and terminates.
inline void copy_cut(char *dst, size_t room, std::string_view s)
{
    if (room == 0)
        return;
    size_t n = s.size() < room - 1 ? s.size() : room - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

} // namespace vk::parse
