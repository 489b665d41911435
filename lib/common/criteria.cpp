// Criteria value parsers: comma-separated option texts into criteria records.
#include "criteria.h"

#include <arpa/inet.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "vk_copy.hpp"
#include "vk_number.hpp"
#include "vk_parse.hpp"

namespace {

using std::string_view;
namespace vp = vk::parse;

// The size test comes first because a string_view has no terminator: strncasecmp must not compare
// beyond the view's end.
bool starts_with_ci(string_view s, string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Splits "a-b" into its bounds; a single value gives both. True for a range.
bool split_bounds(string_view s, int* lo, int* hi) {
    // The first "-" splits, so "10-20" gives 10 and 20. A text that starts with "-" counts as a
    // range with an empty lower bound: "-5" gives 0 and 5.
    size_t d = s.find('-');
    if (d == string_view::npos) {
        *lo = *hi = vk::num::to_int_wrapping(s);
        return false;
    }
    *lo = vk::num::to_int_wrapping(s.substr(0, d));
    *hi = vk::num::to_int_wrapping(s.substr(d + 1));
    return true;
}

bool empty_text(const char* s) {
    return s == nullptr || *s == '\0';
}

// Shared by the device and severity parsers. Returning false from the callback ends the walk, and
// the room test comes before the store, so max of 0 or less writes nothing.
template <class T> int number_tokens(char* s, T* list, int max) {
    int n = 0;
    if (list == nullptr) return 0;
    vp::for_each_token(s, [&](string_view e) {
        if (n >= max) return false;
        list[n++] = static_cast<T>(vk::num::to_int_wrapping(e));
        return true;
    });
    return n;
}

template <class T> int first_chars(char* s, T* list, int max) {
    int n = 0;
    if (list == nullptr) return 0;
    vp::for_each_token(s, [&](string_view e) {
        if (n >= max) return false;
        // front() needs a non-empty element; token-style splitting provides this by treating a run
        // of commas as one separator.
        list[n++] = e.front();
        return true;
    });
    return n;
}

} // namespace

extern "C" {

int get_port(char* s, int dir, int num_port, PORT_T* port_p, int permit) {
    // The count comes back unchanged on unusable input or a full list, so a caller can chain calls
    // and keep passing the result on.
    if (empty_text(s) || port_p == nullptr || num_port < 0 || num_port >= PORT_MAX_ENTRIES)
        return num_port;
    // port_p already points at the first free slot, so num_port is never added to it; it only
    // counts towards the limit.
    PORT_T* slot = port_p;
    vp::for_each_field(s, [&](string_view e) {
        // The entry is built in a zeroed local and copied out only once a ":" has been found, so
        // an ignored element uses no slot and leaves the array untouched.
        PORT_T p{};
        // An imposed permit wins; the "!" prefix is looked at only when permit is 0 or below.
        if (permit > 0) {
            p.permit = static_cast<uint8_t>(permit);
        } else if (!e.empty() && e.front() == '!') {
            p.permit = 2;
            e.remove_prefix(1);
        } else {
            p.permit = 1;
        }
        size_t c = e.find(':');
        if (c == string_view::npos) return true;
        string_view prot = e.substr(0, c), port = e.substr(c + 1);
        if (starts_with_ci(prot, "tcp") || (!prot.empty() && prot.front() == '6'))
            p.protocol = 6;
        else if (starts_with_ci(prot, "udp") || prot.substr(0, 2) == "17")
            p.protocol = 17;
        else if (starts_with_ci(prot, "icmp"))
            p.protocol = 1;
        else
            p.protocol = static_cast<uint8_t>(vk::num::to_int_wrapping(prot));
        p.dir = static_cast<uint8_t>(dir);
        // "8000-8080" gives lo 8000, hi 8080 and priority 1; "53" gives 53 twice and priority 0.
        // The 16-bit casts keep the low bits only, so 65536 becomes 0.
        int lo, hi;
        p.priority = split_bounds(port, &lo, &hi) ? 1 : 0;
        p.port = static_cast<uint16_t>(lo);
        p.port_max = static_cast<uint16_t>(hi);
        *slot++ = p;
        // Counts the stored entry and stops at 32. With 30 entries held on entry, two more are
        // written and the walk ends, which keeps slot inside the room the caller promised.
        return ++num_port < PORT_MAX_ENTRIES;
    });
    return num_port;
}

int get_port_range(char* s, RANGE_V4_T* rx, int* n) {
    if (empty_text(s) || rx == nullptr || n == nullptr) return 0;
    *n = 0;
    // Counts ports, not ranges: "tcp:8000-8080,*:53" gives 81 + 1 = 82, while *n becomes 3 because
    // "*" stores two ranges.
    int total = 0;
    // Writes one range at rx[*n] without testing the room, so each call must be preceded by a
    // check of *n.
    auto store = [&](uint16_t prot, uint16_t lo, uint16_t hi) {
        RANGE_V4_T& r = rx[*n];
        r.permit = 1;
        r.dir = 4;
        // The port goes into the key in network byte order while the protocol keeps host order.
        // Code that builds a key to search these ranges must use the same mix.
        PORT_AAIT_T a{prot, htons(lo)}, b{prot, htons(hi)};
        std::memcpy(&r.first, &a, sizeof a);
        std::memcpy(&r.last, &b, sizeof b);
        (*n)++;
    };
    vp::for_each_field(s, [&](string_view e) {
        if (*n >= RANGE_V4_MAX_ENTRIES) return false;
        size_t c = e.find(':');
        if (c == string_view::npos) return true;
        string_view prot = e.substr(0, c);
        bool both = false;
        uint16_t p;
        if (!prot.empty() && prot.front() == '*') {
            p = 6;
            both = true;
        } else if (prot.substr(0, 3) == "tcp") {
            p = 6;
        } else if (prot.substr(0, 3) == "udp") {
            p = 17;
        } else {
            p = static_cast<uint16_t>(vk::num::to_int_wrapping(prot));
        }
        int lo, hi;
        split_bounds(e.substr(c + 1), &lo, &hi);
        const auto l = static_cast<uint16_t>(lo), h = static_cast<uint16_t>(hi);
        total += int(h) - int(l) + 1;
        store(p, l, h);
        // The second range of "*" needs its own room test, since the first may have taken the last
        // slot. In that case only the TCP range is kept, and the port total is the same.
        if (both && *n < RANGE_V4_MAX_ENTRIES) store(17, l, h);
        return true;
    });
    return total;
}

int get_event_type(char* s, char* event_type) {
    return first_chars(s, event_type, EVENT_TYPE_MAX);
}

void get_range_arg(char* s, int dir, uint8_t* num_range, RANGE_T* range, uint8_t* range_dir,
                   uint8_t* range_match) {
    if (num_range == nullptr || range == nullptr) return;
    // The count is widened to int because get_range updates it through an int pointer; it is
    // narrowed again when written back.
    int n = *num_range;
    if (n < RANGE_MAX_ENTRIES) {
        // Remembers where the new entries begin, so that inclusions stored by earlier calls,
        // perhaps for another direction, do not add this dir to *range_match.
        const int before = n;
        get_range(s, range + n, &n, dir, 1);
        if (range_match)
            for (int i = before; i < n; i++)
                if (range[i].permit == 1) *range_match |= static_cast<uint8_t>(dir);
        *num_range = static_cast<uint8_t>(n);
    }
    // Outside the room test on purpose of the mask: the direction is recorded even when the list
    // is full or the text added no entry.
    if (range_dir) *range_dir |= static_cast<uint8_t>(dir);
}

// The closing brace is optional: "{1,4" also gives "1,4", and "{" alone gives an empty text. The
// result points into s, so it is not a pointer to free.
char* remove_brackets(char* s) {
    if (s == nullptr || s[0] != '{') return s;
    size_t len = std::strlen(s);
    if (len > 1 && s[len - 1] == '}') s[len - 1] = '\0';
    return s + 1;
}

// The list parsers with the room left at the destination; the fixed-room
// ones below fill their whole array through them.
int get_loc_n(char* s, int dir, LOC_T* loc, int max) {
    int n = 0;
    if (loc == nullptr) return 0;
    vp::for_each_token(s, [&](string_view e) {
        if (n >= max) return false;
        // The slot's fields are assigned one by one, so the array needs no clearing beforehand.
        LOC_T& l = loc[n++];
        l.permit = 1;
        if (e.front() == '!') {
            l.permit = 2;
            e.remove_prefix(1);
        }
        // The sizes are tested because "!" alone leaves nothing after the prefix is removed.
        // Missing characters become zero bytes and those after the second are ignored: "!US"
        // stores permit 2 with 'U' and 'S'.
        l.loc[0] = e.size() > 0 ? e[0] : '\0';
        l.loc[1] = e.size() > 1 ? e[1] : '\0';
        l.dir = static_cast<uint8_t>(dir);
        return true;
    });
    return n;
}

int get_interface_n(char* s, int dir, INTERFACE_T* intf_p, int max) {
    int n = 0;
    if (intf_p == nullptr) return 0;
    vp::for_each_token(s, [&](string_view e) {
        if (n >= max) return false;
        size_t c = e.find(':');
        if (c == string_view::npos) return true;
        // The slot is taken only after the ":" test, so ignored elements use up no room. "3:12"
        // stores router_id 3 and ifindex 12.
        INTERFACE_T& i = intf_p[n++];
        i.router_id = static_cast<uint32_t>(vk::num::to_int_wrapping(e.substr(0, c)));
        i.ifindex = static_cast<uint32_t>(vk::num::to_int_wrapping(e.substr(c + 1)));
        i.dir = static_cast<uint32_t>(dir);
        i.pad = 0;
        return true;
    });
    return n;
}

int get_interface_arg_n(char* s, int dir, INTF_T* intf_p, int max) {
    int n = 0;
    if (intf_p == nullptr) return 0;
    vp::for_each_token(s, [&](string_view e) {
        if (n >= max) return false;
        INTF_T& i = intf_p[n++];
        i.dir = static_cast<uint32_t>(dir);
        i.pad = 0;
        vk::copy_bounded(i.name, sizeof i.name, e); // long names are cut to 39
        return true;
    });
    return n;
}

int get_device_n(char* s, uint32_t* dev_list, int max) {
    return number_tokens(s, dev_list, max);
}

int get_nseverity_n(char* s, uint32_t* severity, int max) {
    return number_tokens(s, severity, max);
}

int get_char_list_n(char* s, char* list, int max) {
    return first_chars(s, list, max);
}

int get_int_list_n(char* s, uint32_t* list, int max) {
    if (empty_text(s) || list == nullptr || max <= 0) return 0;
    // The view covers the text inside the braces. Only a closing brace is overwritten; the commas
    // stay in place.
    string_view t(remove_brackets(s));
    int n = 0;
    size_t pos = 0;
    for (;;) {
        if (n >= max) break;
        // The whole rest of the text is passed, and number reading stops at the comma. "1,2," is
        // read at positions 0, 2 and 4; position 4 is the end, so it reads as 0 and the loop
        // breaks with three values. pos can equal the size but not exceed it, which substr
        // requires.
        list[n++] = static_cast<uint32_t>(vk::num::to_int_wrapping(t.substr(pos)));
        // The comma search starts one past the element's first character, so
        // an empty element's own comma is passed over; never past the end.
        if (pos >= t.size()) break;
        size_t c = t.find(',', pos + 1);
        if (c == string_view::npos) break;
        pos = c + 1;
    }
    return n;
}

int get_id_list_n(char* s, int dir, ID_T* id_list, uint8_t* match, int max) {
    int n = 0;
    if (id_list == nullptr) return 0;
    vp::for_each_token(s, [&](string_view e) {
        if (n >= max) return false;
        ID_T& id = id_list[n++];
        if (e.front() == '!') {
            id.permit = 2;
            e.remove_prefix(1);
        } else {
            id.permit = 1;
            // Only inclusions reach the mask: "3,!5" with dir 1 stores both ids, but only the 3
            // sets bit 1 in *match.
            if (match) *match |= static_cast<uint8_t>(dir);
        }
        id.id = static_cast<uint32_t>(vk::num::to_int_wrapping(e));
        id.dir = static_cast<uint8_t>(dir);
        id.pad = 0;
        return true;
    });
    return n;
}

int get_vlan_n(char* s, int dir, PORT_T* port_p, int max) {
    int n = 0;
    if (empty_text(s) || port_p == nullptr) return 0;
    vp::for_each_field(s, [&](string_view e) {
        if (n >= max) return false;
        // Filled in place, unlike in get_port: permit and protocol keep whatever the caller's
        // array held, so set them before or after the call. An empty field still takes a slot,
        // with port 0.
        PORT_T& p = port_p[n++];
        p.dir = static_cast<uint8_t>(dir);
        int lo, hi;
        p.priority = split_bounds(e, &lo, &hi) ? 1 : 0;
        p.port = static_cast<uint16_t>(lo);
        p.port_max = static_cast<uint16_t>(hi);
        return true;
    });
    return n;
}

int get_loc(char* s, int dir, LOC_T* loc) {
    return get_loc_n(s, dir, loc, LOC_MAX_ENTRIES);
}

int get_interface(char* s, int dir, INTERFACE_T* intf_p) {
    return get_interface_n(s, dir, intf_p, INTERFACE_MAX_ENTRIES);
}

int get_interface_arg(char* s, int dir, INTF_T* intf_p) {
    return get_interface_arg_n(s, dir, intf_p, INTF_MAX_ENTRIES);
}

int get_device(char* s, uint32_t* dev_list) {
    return get_device_n(s, dev_list, DEVICE_MAX_ENTRIES);
}

int get_nseverity(char* s, uint32_t* severity) {
    return get_nseverity_n(s, severity, SEVERITY_MAX_ENTRIES);
}

int get_int_list(char* s, uint32_t* list) {
    return get_int_list_n(s, list, INT_LIST_MAX_ENTRIES);
}

int get_id_list(char* s, int dir, ID_T* id_list, uint8_t* match) {
    return get_id_list_n(s, dir, id_list, match, ID_LIST_MAX_ENTRIES);
}

// The caller sizes the list by the text: one character per element.
int get_char_list(char* s, char* list) {
    return get_char_list_n(s, list, INT_MAX);
}

int get_vlan(char* s, int dir, PORT_T* port_p) {
    return get_vlan_n(s, dir, port_p, VLAN_MAX_ENTRIES);
}

int get_keyword(char** s, char** token) {
    // The -1 for an exhausted text is what ends a caller's loop, since 0 still comes with a valid
    // last keyword.
    if (s == nullptr || *s == nullptr || **s == '\0' || token == nullptr) return -1;
    if (**s == '+' || **s == '!') (*s)++;
    *token = *s;
    // "SQL+Bittorent!P2P" yields "SQL" with 1, "Bittorent" with 2 and "P2P" with 0; the fourth
    // call returns -1. The returned operator is the one that applies between this keyword and the
    // next.
    for (char* p = *s;; p++) {
        if (*p == '\0') {
            *s = p;
            return 0;
        }
        if (*p == '+' || *p == '!') {
            int op = *p == '+' ? 1 : 2;
            *p = '\0';
            *s = p + 1;
            return op;
        }
    }
}

int get_agg_event(char* dst, const char* src, int max_len) {
    if (dst == nullptr || max_len <= 0) return 0;
    int count = 0;
    if (src != nullptr) {
        // Read as unsigned so that bytes from 0x80 up do not compare as negative.
        const auto* p = reinterpret_cast<const unsigned char*>(src);
        while (count < max_len - 1 && *p != 0) {
            if (*p < 0x80) {
                dst[count++] = static_cast<char>(*p++);
                continue;
            }
            // Needs three bytes plus the terminator. With max_len 8, a character may start at 4
            // (bytes 4 to 6, terminator at 7) but not at 5.
            if (count >= max_len - 3) break;
            // A three-byte character, but never past the source's end.
            dst[count++] = static_cast<char>(*p++);
            for (int k = 0; k < 2 && *p != 0; k++) dst[count++] = static_cast<char>(*p++);
        }
    }
    dst[count] = '\0';
    return count;
}

void copy_event(char* dst, const char* src, int max_len) {
    if (dst == nullptr || src == nullptr || max_len <= 0) return;
    size_t len = std::strlen(src);
    // Compared as signed values, because max_len - 3 can be negative and would wrap to a huge
    // unsigned number. With max_len 10, up to 6 bytes are copied unchanged; from 7 on, the
    // trimming below applies even if the text fits.
    if (static_cast<long long>(len) < static_cast<long long>(max_len) - 3) {
        std::memcpy(dst, src, len + 1);
        return;
    }
    size_t n = len < static_cast<size_t>(max_len - 1) ? len : static_cast<size_t>(max_len - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    // Drop a trailing multi-byte character, cut or not; byte 0 is never looked at.
    for (size_t i = n; i-- > 1;) {
        // Walks back from the end until an ASCII byte or a three-byte lead. "ab" followed by E4 BD
        // A0 with max_len 6 is copied whole, then A0, BD and E4 are cleared, leaving "ab".
        auto b = static_cast<unsigned char>(dst[i]);
        if (b < 0x80) break;
        if (b <= 0xBF) {
            dst[i] = '\0';
            continue;
        }
        if (b >= 0xE0 && b <= 0xEF) {
            dst[i] = '\0';
            break;
        }
    }
}

} // extern "C"
