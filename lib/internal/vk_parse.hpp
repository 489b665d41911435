// Comma splitting for the parsers of the library (numbers: vk_number.hpp).
#pragma once

#include <string_view>

#include "vk_number.hpp"

namespace vk::parse {

using num::is_blank;
using num::is_digit;

// Field style: every comma ends an element, empty ones included. f returns
// false to stop early.
template <class F> void for_each_field(std::string_view s, F&& f) {
    for (;;) {
        size_t c = s.find(',');
        if (!f(s.substr(0, c))) return;
        if (c == std::string_view::npos) return;
        s.remove_prefix(c + 1);
    }
}

// Token style, in place: runs of commas are one separator, empty elements
// never appear, and the separator after each token is cut with a terminator
// (the caller's text is left cut, as strtok leaves it).
template <class F> void for_each_token(char* s, F&& f) {
    if (s == nullptr) return;
    char* p = s;
    for (;;) {
        while (*p == ',') p++;
        if (*p == '\0') return;
        char* b = p;
        while (*p != '\0' && *p != ',') p++;
        std::string_view tok(b, static_cast<size_t>(p - b));
        bool more = *p != '\0';
        if (more) *p++ = '\0';
        if (!f(tok) || !more) return;
    }
}

} // namespace vk::parse
