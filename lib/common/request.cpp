// Report request parser: options into a REQUEST_T, and the extend area.
#include "request.h"

#include <getopt.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include "base64.h"
#include "criteria.h"
#include "vk_copy.hpp"
#include "vk_number.hpp"
#include "vk_parse.hpp"
#include "vk_diag.hpp"

namespace {

using std::string_view;
namespace vp = vk::parse;

// A colon after a letter means the option takes an argument. Every letter but h has one, so optarg
// is non-null for each letter that reaches the short-option handlers, and they read arg without a
// null check. A new letter without a colon would break that.
constexpr char kShortOpts[] = "ha:b:c:d:e:f:g:i:j:k:l:m:n:o:p:q:r:s:t:u:v:w:x:y:z:A:B:C:D:E:F:G:H:"
                              "I:J:K:L:M:N:O:P:Q:R:S:T:U:V:W:X:Y:Z:";
// A value that starts with these eight characters is decoded by add_request_extend before it is
// stored, whatever its type. The length leaves out the terminator, so the comparison works on
// values that are not strings.
constexpr char kBase64Mark[] = "^BASE64^";
constexpr size_t kBase64MarkLen = sizeof kBase64Mark - 1;
// Used both for a full extend area and for a Base64 value that cannot be stored.
constexpr char kExtendFull[] = "Request exceed extend length!\n";
// Longest prefix item get_prefix_arg reads.
constexpr size_t kMaxPrefixItem = 1023;
// In seconds, like the request's start and end times: 28800 s is eight hours, taken off the start
// and added to the end by match_log_time.
constexpr time_t kLogTimeSlack = 28800;

// A struct option without its flag pointer. The flag has to point at a variable of the running
// parse_request call, so that function builds the real option array from this constant table.
struct LongOpt {
    const char* name;
    int has_arg;
    // Serves twice: getopt_long hands it back to say which option was found, and for text options
    // it becomes the type of the entry in the extend area.
    int tag;
};

// Order matters: the scanner resolves abbreviations by it.
constexpr LongOpt kLongOpts[] = {
    {"filter_id", required_argument, REQ_TAG_FILTER},
    {"event_id", required_argument, REQ_TAG_EVENT_ID},
    {"time_range", required_argument, REQ_TAG_TIME_RANGE},
    {"protocol", required_argument, REQ_TAG_PROTOCOL},
    {"mac", required_argument, REQ_TAG_MAC},
    {"ssid", required_argument, REQ_TAG_SSID},
    {"host", required_argument, REQ_TAG_HOST},
    {"path", required_argument, REQ_TAG_PATH},
    {"app", required_argument, REQ_TAG_APP},
    {"station", required_argument, REQ_TAG_STATION},
    {"mail_from", required_argument, REQ_TAG_MAIL_FROM},
    {"mail_to", required_argument, REQ_TAG_MAIL_TO},
    {"category", required_argument, REQ_TAG_CATEGORY},
    {"agent", required_argument, REQ_TAG_AGENT},
    {"status", required_argument, REQ_TAG_STATUS},
    {"empty_event", no_argument, REQ_TAG_EMPTY_EVENT},
    {"src_as", required_argument, REQ_TAG_SRC_AS},
    {"dst_as", required_argument, REQ_TAG_DST_AS},
    {"either_as", required_argument, REQ_TAG_EITHER_AS},
    {"mpls_label", required_argument, REQ_TAG_MPLS_LABEL},
    {"tcp_flags", required_argument, REQ_TAG_TCP_FLAGS},
    {"full_match", required_argument, REQ_TAG_FULL_MATCH},
    {"parameter", required_argument, REQ_TAG_PARAMETER},
    {"event_type", required_argument, REQ_TAG_EVENT_TYPE},
    {"ext1", required_argument, REQ_TAG_EXT1},
    {"ext2", required_argument, REQ_TAG_EXT2},
    {"ext3", required_argument, REQ_TAG_EXT3},
    {"ext4", required_argument, REQ_TAG_EXT4},
    {"ext5", required_argument, REQ_TAG_EXT5},
    {"ext6", required_argument, REQ_TAG_EXT6},
    {"ext7", required_argument, REQ_TAG_EXT7},
    {"ext8", required_argument, REQ_TAG_EXT8},
    {"ext9", required_argument, REQ_TAG_EXT9},
    {"ext10", required_argument, REQ_TAG_EXT10},
    {"ext11", required_argument, REQ_TAG_EXT11},
    {"ext12", required_argument, REQ_TAG_EXT12},
    {"ext13", required_argument, REQ_TAG_EXT13},
    {"ext14", required_argument, REQ_TAG_EXT14},
    {"ext15", required_argument, REQ_TAG_EXT15},
    {"ext16", required_argument, REQ_TAG_EXT16},
    {"ext17", required_argument, REQ_TAG_EXT17},
    {"ext18", required_argument, REQ_TAG_EXT18},
    {"ext19", required_argument, REQ_TAG_EXT19},
    {"ext20", required_argument, REQ_TAG_EXT20},
    {"src_vlan", required_argument, REQ_TAG_SRC_VLAN},
    {"dst_vlan", required_argument, REQ_TAG_DST_VLAN},
    {"work_day", required_argument, REQ_TAG_WORK_DAY},
    {"val_op", required_argument, REQ_TAG_VAL_OP},
    {"src_user", required_argument, REQ_TAG_SRC_USER},
    {"dst_user", required_argument, REQ_TAG_DST_USER},
    {"either_user", required_argument, REQ_TAG_EITHER_USER},
    {"audit_user", required_argument, REQ_TAG_AUDIT_USER},
    {"url", required_argument, REQ_TAG_URL},
    {"device_name", required_argument, REQ_TAG_DEVICE_NAME},
    {"http_method", required_argument, REQ_TAG_HTTP_METHOD},
    {"rule_id", required_argument, REQ_TAG_RULE_ID},
    {"src_zone", required_argument, REQ_TAG_SRC_ZONE},
    {"dst_zone", required_argument, REQ_TAG_DST_ZONE},
    {"either_zone", required_argument, REQ_TAG_EITHER_ZONE},
    {"response_code", required_argument, REQ_TAG_RESPONSE_CODE},
    {"rssi", required_argument, REQ_TAG_RSSI},
    {"risk", required_argument, REQ_TAG_RISK},
    {"rawdata", required_argument, REQ_TAG_RAWDATA},
    {"topnxtopn", no_argument, REQ_TAG_TOPNXTOPN},
    {"exclude_empty", no_argument, REQ_TAG_EXCLUDE_EMPTY},
    {"audit_id", required_argument, REQ_TAG_AUDIT_ID},
    {"keyword_topn", required_argument, REQ_TAG_KEYWORD_TOPN},
    {"output_rawdata", no_argument, REQ_TAG_OUTPUT_RAWDATA},
    {"match_reputation", no_argument, REQ_TAG_MATCH_REPUTATION},
    {"reputation_category", required_argument, REQ_TAG_REPUTATION_CATEGORY},
    {"reputation_score", required_argument, REQ_TAG_REPUTATION_SCORE},
    {"nat_ipopt", required_argument, REQ_TAG_NAT_IPOPT},
    {"nat_src_ip", required_argument, REQ_TAG_NAT_SRC_IP},
    {"nat_dst_ip", required_argument, REQ_TAG_NAT_DST_IP},
    {"nat_src_ip_seg", required_argument, REQ_TAG_NAT_SRC_IP_SEG},
    {"nat_dst_ip_seg", required_argument, REQ_TAG_NAT_DST_IP_SEG},
    {"ip_version", required_argument, REQ_TAG_IP_VERSION},
    {"match_log_time", no_argument, REQ_TAG_MATCH_LOG_TIME},
    {"dpi", required_argument, REQ_TAG_DPI},
    {"dpi_category", required_argument, REQ_TAG_DPI_CATEGORY},
    {"match_blacklist", required_argument, REQ_TAG_MATCH_BLACKLIST},
};
constexpr int kNumLongOpts = sizeof kLongOpts / sizeof kLongOpts[0];
// Pins the table's size, so adding or dropping a row does not compile until this number is changed
// as well.
static_assert(kNumLongOpts == 81);

// Printed one element per line by print_usage, which adds the line breaks. Neighbouring literals
// without a comma between them form one element, so a comma put in or lost changes the line breaks
// of the output.
constexpr const char* kUsageLines[] = {
    "    -a src prefix e.g. '192.168.1.0/24,192.168.2.10-192.168.2.20'",
    "    -b dst prefix",
    "    -c either prefix (only if no -a -b)",
    "    -d device id e.g. '101,102'",
    "    -e <new><old><sub>",
    "    -f graph type e.g. 4(line)",
    "    -g aggregation field "
    "<time><device><severity><event><srcip><dstip><srcseg><dstseg><srcport><dstport>"
    "<srcloc><dstloc><hit_count><permission> e.g. 'device,severity'",
    "    -g aggregation field e.g. '1,4'",
    "    -k keyword e.g. 'SQL+Bittorent' '!SQL!Bittorent'",
    "    -l order filed (as aggregation field) only 1 field",
    "    -m order <asc><desc>",
    "    -m interval (in minute)",
    "    -n number of record to return e.g. 50",
    "    -o offset",
    "    -p permission 1=permit, 2=blocked",
    "    -q sequence id e.g. 2009060101",
    "    -r comparison sub id",
    "    -s severity e.g. '1,2'",
    "    -t data type",
    "    -u src port segment",
    "    -v dst port segment",
    "    -w either port segment",
    "    -x start time in seconds, default (now-300)",
    "    -y end time in seconds, default (now)",
    "    -z (debug) build schedule report",
    "    -A src location e.g. 'TW'",
    "    -B dst location",
    "    -C src continent 1~7",
    "    -D dst continent 1~7",
    "    -E either location",
    "    -F src ip segment",
    "    -G dst ip segment",
    "    -H either ip segment",
    "    -I src interface",
    "    -J dst interface",
    "    -K either interface",
    "    -L group id",
    "    -N username",
    "    -O policy id",
    "    -P src port e.g. 'tcp:8000-8080,*:53,icmp:*'",
    "    -Q dst port",
    "    -R either port",
    "    -S session id",
    "    -T event type e.g. 'i,t,w'",
    "    -U pkts op",
    "    -V pkts",
    "    -X bytes op",
    "    -Y bytes",
    "    -Z bytes less than",
    "Output:",
    // Each number starts under the first character of its column's name.
    "  1      2         3       4         5           6      7  8              9       10          "
    "   11           "
    "12       13        14      15             16           17       18        19          20   21 "
    "        22    "
    "23     24         25           26         27           28            29            30        "
    "31        32     "
    "    33          34          35          36            37            38       39         40    "
    "     41       "
    "42       43      44    45    46        47           48",
    "<>seqno<>datetime<>dev_id<>protocol<>event_type<>event<>X<>severity_name<>src_ip<>src_domain_"
    "id<>src_port_id"
    "<>src_loc<>src_port<>dst_ip<>dst_domain_id<>dst_port_id<>dst_loc<>dst_port<>permission<>ref<>"
    "hit_count<>pkts"
    "<>bytes<>src_sw_id<>src_sw_port<>dst_sw_id<>dst_sw_port<>src_username<>dst_username<>src_intf<"
    ">dst_intf"
    "<>policy_id<>session_id<>src_nat_ip<>dst_nat_ip<>src_nat_port<>dst_nat_port<>session<>tcp_"
    "flags<>auth_user"
    "<>src_mac<>dst_mac<>status<>host<>path<>argument<>src_mac_dev<>dst_mac_dev",
};

void print_usage(const char* prog) {
    // A null program name is printed as an empty one, because passing null for %s is undefined.
    std::printf("Useage: %s [OPTION]\n", prog ? prog : "");
    for (const char* line : kUsageLines) std::printf("%s\n", line);
    // Out before the caller's next output, whichever stream that goes to.
    std::fflush(stdout);
}

// The types whose text goes through trim_backslash on its way into the extend area. A
// Base64-marked value of these types is decoded instead and keeps its backslashes as they are.
bool folds_backslashes(int tag) {
    return tag == REQ_TAG_PATH || tag == REQ_TAG_SRC_USER || tag == REQ_TAG_DST_USER ||
           tag == REQ_TAG_EITHER_USER || tag == REQ_TAG_AUDIT_USER;
}

// A text value with its terminator; lengths past the area's room are all
// refused alike, so they are capped before the int conversion.
void add_text(REQUEST_T* req, int tag, const char* s) {
    // Options without an argument have a null optarg and store no entry. An empty string is
    // different: its length is 1, the terminator, and it is stored as an entry.
    if (s == nullptr) return;
    size_t len = std::strlen(s) + 1;
    // One more than the whole area can hold is enough for add_request_extend to refuse the value
    // even when the area is empty.
    if (len > REQ_EXT_MAX_LEN + 1) len = REQ_EXT_MAX_LEN + 1;
    add_request_extend(req, tag, static_cast<int>(len), const_cast<char*>(s));
}

// "a" or "a<sep>b": the second value only when the separator is present.
bool split_pair(const char* s, char sep, long long* a, long long* b) {
    // Only the first separator splits the text. Without one, the whole text goes to a and b is
    // left untouched, so a caller must either set its own default or use b only when the result is
    // true.
    string_view t(s ? s : "");
    size_t p = t.find(sep);
    *a = vk::num::to_ll_saturating(t.substr(0, p));
    if (p == string_view::npos) return false;
    *b = vk::num::to_ll_saturating(t.substr(p + 1));
    return true;
}

// Minutes of "hh:mm"; false when there is no ":".
bool hour_minute(string_view s, uint32_t* minutes) {
    // "08:30" gives 8 * 60 + 30 = 510 and "24:00" gives 1440. Without a colon, minutes keeps its
    // old value.
    size_t c = s.find(':');
    if (c == string_view::npos) return false;
    *minutes = static_cast<uint32_t>(vk::num::to_int_wrapping(s.substr(0, c)) * 60LL +
                                     vk::num::to_int_wrapping(s.substr(c + 1)));
    return true;
}

// Taking the array by reference makes the compiler supply its real size; a plain pointer as
// destination does not compile. A null s is handled as an empty string.
template <size_t N> void copy_field(char (&dst)[N], const char* s) {
    vk::copy_bounded(dst, N, s ? string_view(s) : string_view());
}

// The number saturates at the limits of long long and is then cast to T, which for the unsigned
// field types keeps the low bits only: "300" read as uint8_t becomes 44.
template <class T> T num(const char* s) {
    return static_cast<T>(vk::num::to_ll_saturating(s));
}

} // namespace

extern "C" {

// Folds each pair of backslashes into one and returns the number of bytes written, which is at
// most len. It works by length and not by terminator, so a terminator counted in len is copied
// like any other byte. As the write position does not pass the read position, dst and src may be
// the same buffer.
int trim_backslash(char* dst, char* src, int len) {
    if (dst == nullptr || src == nullptr) return 0;
    int out = 0;
    bool after_backslash = false;
    for (int i = 0; i < len; i++) {
        char c = src[i];
        if (after_backslash) {
            // Clearing the mark after the second backslash makes pairs count separately: four
            // backslashes become two, and three also become two. A single backslash before another
            // character stays, so a\b is unchanged.
            after_backslash = false;
            if (c == '\\') continue;
            dst[out++] = c;
        } else {
            dst[out++] = c;
            after_backslash = c == '\\';
        }
    }
    return out;
}

// Appends one entry to the request: the bytes go to v at offset ext_len, the type to t and the
// offset to o. The value is stored in one of three ways: decoded when it carries the Base64 mark,
// with paired backslashes folded for path and user types, or copied unchanged. A refused value
// leaves the counters as they were.
void add_request_extend(REQUEST_T* req, int type, int len, void* data) {
    if (req == nullptr || len < 0 || (len > 0 && data == nullptr)) return;
    // The check uses the incoming length, before decoding or folding. That is enough because both
    // only shrink the value. The sum is made in 64 bits so that it cannot wrap around.
    if (req->num_ext >= REQ_EXT_MAX_ENTRIES ||
        uint64_t(req->ext_len) + uint64_t(len) > REQ_EXT_MAX_LEN) {
        vk::say(vk::kSevWarning, kExtendFull);
        return;
    }
    char* dst = req->v + req->ext_len;
    auto* src = static_cast<char*>(data);
    int stored;
    // The length is tested first, so that memcmp does not read past a value shorter than the mark.
    if (static_cast<size_t>(len) >= kBase64MarkLen &&
        std::memcmp(src, kBase64Mark, kBase64MarkLen) == 0) {
        // At most 3 bytes per 4 input characters: the area's size is enough.
        char buf[REQ_EXT_MAX_LEN + 1];
        int n = unbase64(src + kBase64MarkLen, buf, len - static_cast<int>(kBase64MarkLen));
        // Decoding goes to a separate buffer, so a value refused here has not touched the area.
        if (n < 0 || n > REQ_BASE64_MAX) {
            vk::say(vk::kSevWarning, kExtendFull);
            return;
        }
        std::memcpy(dst, buf, static_cast<size_t>(n));
        // Decoded text gets a terminator of its own, counted in stored. It still fits in the
        // length checked above: with 8 mark characters and 12 encoded ones, at most 9 bytes and a
        // terminator replace 20.
        dst[n] = '\0';
        stored = n + 1;
    } else if (folds_backslashes(type)) {
        stored = trim_backslash(dst, src, len);
    } else {
        if (len > 0) std::memcpy(dst, src, static_cast<size_t>(len));
        stored = len;
    }
    // Entries are recorded only after their bytes are in place. Offsets are kept in 16 bits, so
    // the area's limit has to stay within what a uint16_t can hold.
    req->t[req->num_ext] = static_cast<uint16_t>(type);
    req->o[req->num_ext] = static_cast<uint16_t>(req->ext_len);
    req->ext_len += static_cast<uint32_t>(stored);
    req->num_ext++;
}

void get_time_range(REQUEST_T* req, char* s) {
    if (req == nullptr || s == nullptr || *s == '\0') return;
    // Each option's windows fill the list from its first slot while the count
    // adds up; the count never passes the list's room, so no reader walks past it.
    constexpr size_t kRoom = sizeof req->time_range / sizeof req->time_range[0];
    size_t slot = 0;
    // An item without "-" is skipped and uses no slot. "09:00-12:30" sets start_minute to 540 and
    // end_minute to 750.
    vp::for_each_field(s, [&](string_view item) {
        size_t d = item.find('-');
        if (d == string_view::npos) return true;
        if (slot >= kRoom) return false;
        TIME_RANGE_T& w = req->time_range[slot++];
        uint32_t m;
        // A side without a colon leaves that bound of the slot as it was; the window is still
        // counted.
        if (hour_minute(item.substr(0, d), &m)) w.start_minute = m;
        if (hour_minute(item.substr(d + 1), &m)) w.end_minute = m;
        if (req->num_time_range < kRoom) req->num_time_range++;
        return true;
    });
}

// Parses a list of address prefixes straight into the caller's trees, with nodes taken from
// mstack, instead of into the request. Each item carries the same profile, made from idx and the
// request's group. Either tree pointer may be null, and items of that family are then skipped.
void get_prefix_arg(REQUEST_T* req, char* s, int idx, int dir, aait_t** ipv4_tree,
                    aait_t** ipv6_tree, mstack_t* mstack, uint8_t* range_match) {
    if (req == nullptr || s == nullptr || *s == '\0' || mstack == nullptr) return;
    PROFILE_DATA_T profile;
    std::memset(&profile, 0, sizeof profile);
    profile.id = static_cast<uint32_t>(idx);
    profile.idx = static_cast<uint32_t>(idx);
    profile.group_id = req->group_id;
    if (req->group_id == 0) profile.flag = 4;
    vp::for_each_field(s, [&](string_view item) {
        if (item.size() > kMaxPrefixItem) return true; // no range text is that long
        // The range parsers take a terminated string, while item is only a view into the list, so
        // each one is copied. The size check above leaves room for the terminator.
        char buf[kMaxPrefixItem + 1];
        std::memcpy(buf, item.data(), item.size());
        buf[item.size()] = '\0';
        int n = 0;
        uint8_t permit = 0;
        // A colon is what tells an IPv6 item from an IPv4 one.
        if (item.find(':') != string_view::npos) {
            if (ipv6_tree == nullptr) return true;
            RANGE_T r;
            // The last argument limits the parser to one range, which is all that r holds. When n
            // stays 0 the item gave no range, and the loop goes on with the next.
            get_range(buf, &r, &n, dir, 1);
            if (n == 0) return true;
            insert_range_tree(ipv6_tree, mstack, 1, n, &r, &profile);
            permit = r.permit;
        } else {
            if (ipv4_tree == nullptr) return true;
            RANGE_V4_T r;
            get_range_v4(buf, &r, &n, dir, 1);
            if (n == 0) return true;
            insert_range_tree(ipv4_tree, mstack, 0, n, &r, &profile);
            permit = r.permit;
        }
        // Only an item whose permit is 1 adds its direction to the mask. Others are put into the
        // tree without marking it.
        if (permit == 1 && range_match) *range_match |= static_cast<uint8_t>(dir);
        return true;
    });
}

void get_port_arg(REQUEST_T* req, char* s, int dir) {
    if (req == nullptr || s == nullptr || *s == '\0') return;
    // The side is marked before the list is looked at, so it is set even when the port list is
    // full and nothing can be added.
    req->port_dir |= static_cast<uint8_t>(dir);
    int held = req->num_port;
    if (held >= PORT_MAX_ENTRIES) return;
    // get_port is told how many entries are held, and its result becomes the new total. This
    // differs from append_bounded, whose parser returns only the number it added.
    req->num_port = static_cast<uint8_t>(get_port(s, dir, held, req->port + held, 0));
}

} // extern "C"

namespace {

// One parse_request call: the request, the caller's kind and header, and the
// two working address lists.
struct Scan {
    // The kind passed to parse_request. It changes what two options mean: with 3, -m is a unit
    // instead of a sort order, and with 2, -n is a number of results instead of a top-n.
    int type;
    // May be null; only -z writes through it.
    CMD_HEADER_T* cmd_header;
    REQUEST_T* req;
    // Both lists are arrays on parse_request's stack, so a Scan must not outlive that call. The
    // request counts their entries, and the entries themselves are put into the extend area after
    // the scan.
    RANGE_T* ranges;
    RANGE_T* nat_ranges;
};

// The room of a request's list: its array's length, never a repeated literal.
template <class A> constexpr int cap_of(const A& a) {
    return static_cast<int>(std::size(a));
}

// Appends to a list of cap entries after those it holds (a count above cap is
// taken as cap): parse(held, room) stores at most room entries after the
// first held and returns how many it stored.
template <class Parse> void append_bounded(uint8_t& count, int cap, Parse&& parse) {
    // With a cap of 10 and 7 entries held, the parser gets room for 3, and the count ends at 10 or
    // less. With a full list the room is 0, so a parser has to accept that and return 0. The count
    // is 8 bits wide, so cap must not exceed 255.
    const int held = count < cap ? count : cap;
    count = static_cast<uint8_t>(held + parse(held, cap - held));
}

// Directions of the options that come in source / destination / either forms.
int side(bool src, bool dst) {
    // The values are bits: source and destination together make 3, while 4 stands for a value that
    // may match on either side.
    return src ? 1 : dst ? 2 : 4;
}

// The mask of a criterion: the either form replaces it, the others add their side.
void mark_side(uint8_t& mask, int dir) {
    // A source option followed by a destination option gives 1 | 2 = 3. An either option after
    // them discards both and leaves 4.
    if (dir == 4)
        mask = 4;
    else
        mask |= static_cast<uint8_t>(dir);
}

// "n" or "n-m" into a pair of bounds, the upper one n when there is no "-".
void bounds(const char* arg, long long* lo, long long* hi) {
    // "80-90" gives 80 and 90, and "80" gives 80 for both, so a single value acts as a range of
    // one.
    if (!split_pair(arg, '-', lo, hi)) *hi = *lo;
}

// -a -b -c address lists; -F -G -H address segment ids.
void address_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    switch (c) {
    case 'a':
    case 'b':
    case 'c':
        // The addresses go to the working list, not to the request. The count and both masks are
        // passed by pointer for get_range_arg to update.
        get_range_arg(arg, side(c == 'a', c == 'b'), &req->num_range, s.ranges, &req->range_dir,
                      &req->range_match);
        break;
    case 'F':
    case 'G': {
        int dir = c == 'F' ? 1 : 2;
        req->range_dir |= static_cast<uint8_t>(dir);
        // Source and destination segments share one list, each appended after what is there, so -F
        // and -G can be combined and repeated.
        append_bounded(req->num_ip_seg, cap_of(req->ip_seg), [&](int h, int room) {
            return get_id_list_n(arg, dir, req->ip_seg + h, &req->range_match, room);
        });
        break;
    }
    case 'H':
        // The either form replaces: the mask becomes 4 and the list is filled again from its first
        // slot, which drops segments given by earlier -F or -G options.
        req->range_dir = 4;
        req->num_ip_seg = static_cast<uint8_t>(
            get_id_list_n(arg, 4, req->ip_seg, &req->range_match, cap_of(req->ip_seg)));
        break;
    }
}

// -P -Q -R port lists; -u -v -w port segment ids.
void port_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    switch (c) {
    case 'P':
    case 'Q': {
        int dir = c == 'P' ? 1 : 2;
        req->port_dir |= static_cast<uint8_t>(dir);
        // A leading N makes this side the request's nat_port and is removed before parsing: with
        // -P, "N8080" sets nat_port to 1 and leaves "8080" for get_port.
        if (arg[0] == 'N') {
            req->nat_port = static_cast<uint16_t>(dir);
            arg++;
        }
        int h = req->num_port;
        // A full list is left alone. As in get_port_arg, the result of get_port is the new total
        // and not the number added.
        if (h < PORT_MAX_ENTRIES)
            req->num_port = static_cast<uint8_t>(get_port(arg, dir, h, req->port + h, 0));
        break;
    }
    case 'R':
        // Replaces the port list from its first slot.
        req->port_dir = 4;
        req->num_port = static_cast<uint8_t>(get_port(arg, 4, 0, req->port, 0));
        break;
    case 'u':
    case 'v': {
        int dir = c == 'u' ? 1 : 2;
        req->port_dir |= static_cast<uint8_t>(dir);
        append_bounded(req->num_port_seg, cap_of(req->port_seg), [&](int h, int room) {
            return get_id_list_n(arg, dir, req->port_seg + h, nullptr, room);
        });
        break;
    }
    case 'w':
        // Like -R for ports, this replaces the segment list and the mask, where -u and -v add to
        // them.
        req->port_dir = 4;
        req->num_port_seg = static_cast<uint8_t>(
            get_id_list_n(arg, 4, req->port_seg, nullptr, cap_of(req->port_seg)));
        break;
    }
}

// -A -B -E locations, -d devices, -g -M number lists, -s severities, -T event types.
void list_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    switch (c) {
    case 'A':
    case 'B': {
        int dir = c == 'A' ? 1 : 2;
        req->loc_dir |= static_cast<uint8_t>(dir);
        // Locations follow the pattern of the segments: -A and -B append to one shared list, and
        // -E starts it again with the mask at 4.
        append_bounded(req->num_loc, cap_of(req->loc),
                       [&](int h, int room) { return get_loc_n(arg, dir, req->loc + h, room); });
        break;
    }
    case 'E':
        req->loc_dir = 4;
        req->num_loc = static_cast<uint8_t>(get_loc_n(arg, 4, req->loc, cap_of(req->loc)));
        break;
    case 'd':
        // The device, field, value and severity lists are filled from their first slot, so
        // repeating one of these options replaces its earlier list instead of extending it.
        req->num_dev =
            static_cast<uint16_t>(get_device_n(arg, req->dev_list, cap_of(req->dev_list)));
        break;
    case 'g':
        req->num_agg =
            static_cast<uint8_t>(get_int_list_n(arg, req->agg_field, cap_of(req->agg_field)));
        break;
    case 'M':
        req->num_val =
            static_cast<uint8_t>(get_int_list_n(arg, req->show_val, cap_of(req->show_val)));
        break;
    case 's':
        // "=text" is stored as a text criterion without its equals sign and leaves the numeric
        // severity list unchanged; other values are parsed into that list.
        if (arg[0] == '=')
            add_text(req, REQ_TAG_SEVERITY, arg + 1);
        else
            req->num_severity =
                static_cast<uint8_t>(get_nseverity_n(arg, req->severity, cap_of(req->severity)));
        break;
    case 'T':
        req->num_event_type = static_cast<uint8_t>(get_event_type(arg, req->event_type));
        break;
    }
}

// -I -J -K interfaces, -k keyword, -N user, -O policy, -S session id.
void text_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    switch (c) {
    case 'I':
        req->intf_dir |= 1;
        // An interface name is kept twice: as an entry in the extend area and in a field of the
        // request limited to that field's size. The second copy is made even if the extend area
        // refuses the first.
        add_text(req, REQ_TAG_SRC_INTF, arg);
        copy_field(req->src_intf, arg);
        break;
    case 'J':
        req->intf_dir |= 2;
        add_text(req, REQ_TAG_DST_INTF, arg);
        copy_field(req->dst_intf, arg);
        break;
    case 'K':
        req->intf_dir = 4;
        add_text(req, REQ_TAG_EITHER_INTF, arg);
        // The either form uses the source field for its name; intf_dir 4 is what tells it from a
        // source interface.
        copy_field(req->src_intf, arg);
        break;
    case 'k':
        add_text(req, REQ_TAG_KEYWORD, arg);
        break;
    case 'N':
        add_text(req, REQ_TAG_USER, arg);
        break;
    case 'O':
        add_text(req, REQ_TAG_POLICY, arg);
        break;
    case 'S':
        copy_field(req->session_id, arg);
        break;
    }
}

// -e -f -l -m -n -o: the kind and the shape of the answer.
void shape_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    switch (c) {
    case 'e':
        // Any other word leaves the type as it was. The long option topnxtopn writes the same
        // field, so the later of the two on the command line decides.
        if (std::strcmp(arg, "new") == 0)
            req->type = 1;
        else if (std::strcmp(arg, "sub") == 0)
            req->type = 2;
        else if (std::strcmp(arg, "all") == 0)
            req->type = 3;
        break;
    case 'f':
        req->graph_type = num<uint8_t>(arg);
        break;
    case 'l':
        req->order_field = num<uint8_t>(arg);
        break;
    case 'm':
        // For kind 3 the argument is a number for unit. For other kinds only "asc" and "desc" have
        // an effect, and other words keep the order already set.
        if (s.type == 3)
            req->unit = num<uint16_t>(arg);
        else if (std::strcmp(arg, "asc") == 0)
            req->order = 1;
        else if (std::strcmp(arg, "desc") == 0)
            req->order = 2;
        break;
    case 'n':
        if (s.type == 2)
            req->num_res = num<uint32_t>(arg);
        else
            req->num_topn = num<uint16_t>(arg);
        break;
    case 'o':
        req->offset = num<uint32_t>(arg);
        break;
    }
}

// -i -p -q -t -x -y -z -L: the remaining single values of the request.
void value_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    switch (c) {
    case 'i':
        req->has_event = 1;
        break;
    case 'p':
        req->permission = num<uint8_t>(arg);
        break;
    case 'q':
        req->seq_id = num<uint64_t>(arg);
        break;
    case 't':
        req->data_type = num<uint16_t>(arg);
        break;
    case 'x':
        req->start_time = num<time_t>(arg);
        break;
    case 'y':
        req->end_time = num<time_t>(arg);
        break;
    case 'z':
        // The only option that changes the command header instead of the request: an argument of 1
        // selects code 34, any other value code 32. Without a header it does nothing.
        if (s.cmd_header) s.cmd_header->code = vk::num::to_int_wrapping(arg) == 1 ? 34 : 32;
        break;
    case 'L':
        req->group_id = num<uint32_t>(arg);
        break;
    }
}

// -j -U -V -X -Y -Z: bounds, thresholds and their comparison codes.
void threshold_option(Scan& s, int c, char* arg) {
    REQUEST_T* req = s.req;
    long long a, b;
    switch (c) {
    case 'j':
        // One port is stored as a range whose two ends are equal, so readers need no separate case
        // for it.
        bounds(arg, &a, &b);
        req->bpp.dir = 1;
        req->bpp.port = static_cast<uint16_t>(a);
        req->bpp.port_max = static_cast<uint16_t>(b);
        break;
    case 'U':
    case 'X': {
        uint8_t* cmp = c == 'U' ? req->pkts_compare : req->bytes_compare;
        // "1^2" sets both elements, while "1" sets the first and leaves the second as it was. The
        // -V and -Y thresholds are split the same way: "100^200" gives 100 and 200.
        bool two = split_pair(arg, '^', &a, &b);
        cmp[0] = static_cast<uint8_t>(a);
        if (two) cmp[1] = static_cast<uint8_t>(b);
        break;
    }
    case 'V':
    case 'Y': {
        uint32_t* val = c == 'V' ? req->pkts : req->bytes;
        bool two = split_pair(arg, '^', &a, &b);
        val[0] = static_cast<uint32_t>(a);
        if (two) val[1] = static_cast<uint32_t>(b);
        break;
    }
    case 'Z':
        // Fills the rtt limits: "50-200" gives 50 and 200, and "50" gives 50 for both. The flag
        // records that limits were given, so a limit of 0 can be told from none.
        bounds(arg, &a, &b);
        req->rtt_flag = 1;
        req->rtt_min = static_cast<uint32_t>(a);
        req->rtt_max = static_cast<uint32_t>(b);
        break;
    }
}

// Sends each letter to the handler of its group. The handlers have no default case, so a letter
// listed under the wrong group is dropped without a message. A new option needs its letter in
// kShortOpts, in this switch and in the handler.
void short_option(Scan& s, int c, char* arg) {
    switch (c) {
    case 'a':
    case 'b':
    case 'c':
    case 'F':
    case 'G':
    case 'H':
        address_option(s, c, arg);
        break;
    case 'P':
    case 'Q':
    case 'R':
    case 'u':
    case 'v':
    case 'w':
        port_option(s, c, arg);
        break;
    case 'A':
    case 'B':
    case 'E':
    case 'd':
    case 'g':
    case 'M':
    case 's':
    case 'T':
        list_option(s, c, arg);
        break;
    case 'I':
    case 'J':
    case 'K':
    case 'k':
    case 'N':
    case 'O':
    case 'S':
        text_option(s, c, arg);
        break;
    case 'j':
    case 'U':
    case 'V':
    case 'X':
    case 'Y':
    case 'Z':
        threshold_option(s, c, arg);
        break;
    case 'e':
    case 'f':
    case 'l':
    case 'm':
    case 'n':
    case 'o':
        shape_option(s, c, arg);
        break;
    default: // the single values; -r, -C, -D, -W are accepted and ignored there
        value_option(s, c, arg);
        break;
    }
}

// The long options with number lists: protocol, full_match, audit_id,
// keyword_topn, dpi, dpi_category, the VLANs, AS numbers and MPLS labels.
// False for any other tag.
bool long_list_option(Scan& s, int tag, char* arg) {
    // This handler and the next three return whether the tag was theirs, which long_option uses to
    // stop at the right one. True means recognised, even if the argument gave no entries.
    REQUEST_T* req = s.req;
    switch (tag) {
    case REQ_TAG_PROTOCOL:
        req->prot_flag = 1;
        req->num_protocol =
            static_cast<uint8_t>(get_int_list_n(arg, req->protocol, cap_of(req->protocol)));
        return true;
    case REQ_TAG_FULL_MATCH:
        req->num_full_match = static_cast<uint8_t>(
            get_int_list_n(arg, req->full_match_list, cap_of(req->full_match_list)));
        return true;
    case REQ_TAG_AUDIT_ID:
        req->num_audit_id =
            static_cast<uint8_t>(get_int_list_n(arg, req->audit_id, cap_of(req->audit_id)));
        return true;
    case REQ_TAG_DPI:
        req->num_dpi = static_cast<uint8_t>(get_int_list_n(arg, req->dpi, cap_of(req->dpi)));
        return true;
    case REQ_TAG_DPI_CATEGORY:
        req->num_dpi_category =
            static_cast<uint8_t>(get_int_list_n(arg, req->dpi_category, cap_of(req->dpi_category)));
        return true;
    case REQ_TAG_KEYWORD_TOPN: {
        uint32_t k[8];
        int n = get_int_list_n(arg, k, cap_of(k));
        // Each number sets the bit of that position: 1 and 3 give 2 + 8 = 10. Bits of earlier
        // options are kept. Numbers from 64 up are left out because shifting a 64-bit value that
        // far is undefined.
        uint64_t bits = req->keyword_topn;
        for (int i = 0; i < n; i++)
            if (k[i] < 64) bits |= uint64_t(1) << k[i];
        req->keyword_topn = bits;
        return true;
    }
    case REQ_TAG_SRC_VLAN:
        // The source list is written from the first slot and replaces what is held, while the
        // destination list below is appended. Both are kept when the source option comes first.
        req->num_vlan = static_cast<uint8_t>(get_vlan_n(arg, 1, req->vlan, cap_of(req->vlan)));
        return true;
    case REQ_TAG_DST_VLAN:
        append_bounded(req->num_vlan, cap_of(req->vlan),
                       [&](int h, int room) { return get_vlan_n(arg, 2, req->vlan + h, room); });
        return true;
    case REQ_TAG_SRC_AS:
    case REQ_TAG_DST_AS:
    case REQ_TAG_EITHER_AS: {
        int dir = side(tag == REQ_TAG_SRC_AS, tag == REQ_TAG_DST_AS);
        // The mask is updated even when the list is full or the argument gives no entries.
        mark_side(req->as_dir, dir);
        append_bounded(req->num_as, cap_of(req->as_list), [&](int h, int room) {
            return get_id_list_n(arg, dir, req->as_list + h, nullptr, room);
        });
        return true;
    }
    case REQ_TAG_MPLS_LABEL:
        // A second list is appended after the labels already held.
        append_bounded(req->num_mpls, cap_of(req->mpls_list), [&](int h, int room) {
            return get_id_list_n(arg, 4, req->mpls_list + h, nullptr, room);
        });
        return true;
    }
    return false;
}

// The translated-address options; nat_ipopt 2 switches the later ones to the
// either side. False for any other tag.
bool long_nat_option(Scan& s, int tag, char* arg) {
    REQUEST_T* req = s.req;
    // Read afresh for each option, so nat_ipopt affects only the address options that follow it on
    // the command line.
    const bool either = req->nat_range_dir == 4;
    switch (tag) {
    case REQ_TAG_NAT_IPOPT:
        if (vk::num::to_int_wrapping(arg) == 2) req->nat_range_dir = 4;
        return true;
    case REQ_TAG_NAT_SRC_IP:
        get_range_arg(arg, either ? 4 : 1, &req->num_nat_range, s.nat_ranges, &req->nat_range_dir,
                      &req->nat_range_match);
        return true;
    case REQ_TAG_NAT_DST_IP:
        // Once the either form is chosen, the source option supplies the address for both sides
        // and the destination option is accepted but ignored. The segment options below follow the
        // same rule.
        if (!either)
            get_range_arg(arg, 2, &req->num_nat_range, s.nat_ranges, &req->nat_range_dir,
                          &req->nat_range_match);
        return true;
    case REQ_TAG_NAT_SRC_IP_SEG:
    case REQ_TAG_NAT_DST_IP_SEG: {
        const bool dst = tag == REQ_TAG_NAT_DST_IP_SEG;
        if (dst && either) return true;
        if (dst) req->nat_range_dir |= 2;
        // Destination gives 2. A source segment gives 4 in the either form and 1 otherwise.
        int dir = dst ? 2 : either ? 4 : 1;
        append_bounded(req->num_nat_ip_seg, cap_of(req->nat_ip_seg), [&](int h, int room) {
            return get_id_list_n(arg, dir, req->nat_ip_seg + h, &req->nat_range_match, room);
        });
        return true;
    }
    }
    return false;
}

// The options that widen the query window by the log-time slack.
void match_log_time(REQUEST_T* req) {
    req->match_log_time = 1;
    // The window as asked for is saved before it is widened, so both stay available. It takes the
    // times as they stand at this moment: -x and -y have to come before this option, since later
    // ones overwrite the widened values.
    req->log_start_time = req->start_time;
    req->log_end_time = req->end_time;
    time_t now = std::time(nullptr);
    // A time of 0 counts as not set and stays 0. With now at 1000000, a start of 900000 becomes
    // 871200 and an end of 900000 becomes 928800. An end of 990000 lies above 971200 and becomes
    // now, so widening does not reach into the future.
    if (req->start_time > 0) req->start_time = req->start_time - kLogTimeSlack;
    // Compared before adding, so a huge end cannot overflow.
    if (req->end_time > 0)
        req->end_time = req->end_time > now - kLogTimeSlack ? now : req->end_time + kLogTimeSlack;
}

// The long options that set single fields and flags. False for any other tag.
bool long_value_option(Scan& s, int tag, char* arg) {
    REQUEST_T* req = s.req;
    long long a, b;
    switch (tag) {
    case REQ_TAG_FILTER: {
        req->filter_id = num<uint32_t>(arg);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // Microseconds since the epoch: 1700000000 s and 250000 us give 1700000000250000. This
        // overwrites a sequence id from an earlier -q, and a later -q overwrites this one.
        req->seq_id =
            static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
        return true;
    }
    case REQ_TAG_EVENT_ID:
        req->event_id = num<uint32_t>(arg);
        return true;
    case REQ_TAG_TIME_RANGE:
        get_time_range(req, arg);
        return true;
    case REQ_TAG_MAC:
        copy_field(req->mac, arg);
        return true;
    case REQ_TAG_SSID:
        copy_field(req->ssid, arg);
        return true;
    case REQ_TAG_TCP_FLAGS:
        // "2/18" gives flags 2 and mask 18. Without a mask, 63 is used, which has the six lowest
        // bits set.
        if (!split_pair(arg, '/', &a, &b)) b = 63;
        req->tcp_flags = static_cast<uint8_t>(a);
        req->tcp_mask = static_cast<uint8_t>(b);
        return true;
    case REQ_TAG_WORK_DAY:
        // Seven characters, and unlike a bare copy, always terminated.
        vk::copy_bounded(req->work_day, sizeof req->work_day, arg, vk::CopyMode::clear_cut);
        return true;
    case REQ_TAG_VAL_OP:
        req->val_op = num<uint8_t>(arg);
        return true;
    case REQ_TAG_IP_VERSION:
        req->ip_version = num<uint8_t>(arg);
        return true;
    case REQ_TAG_MATCH_BLACKLIST:
        req->match_blacklist = num<uint8_t>(arg);
        return true;
    case REQ_TAG_REPUTATION_SCORE:
        // "20-80" accepts that range and "50" only the score 50. Giving a score also turns on
        // reputation matching, so match_reputation need not be given separately.
        bounds(arg, &a, &b);
        req->match_reputation = 1;
        req->match_score = 1;
        req->min_score = static_cast<uint8_t>(a);
        req->max_score = static_cast<uint8_t>(b);
        return true;
    case REQ_TAG_MATCH_LOG_TIME:
        match_log_time(req);
        return true;
    }
    return false;
}

// The long options without an argument that set a flag. False for any other tag.
bool long_flag_option(Scan& s, int tag) {
    REQUEST_T* req = s.req;
    switch (tag) {
    case REQ_TAG_EMPTY_EVENT:
        req->empty_event = 1;
        return true;
    case REQ_TAG_TOPNXTOPN:
        // The same value that "-e new" sets.
        req->type = 1;
        return true;
    case REQ_TAG_EXCLUDE_EMPTY:
        req->exclude_empty = 1;
        return true;
    case REQ_TAG_OUTPUT_RAWDATA:
        req->output_rawdata = 1;
        return true;
    case REQ_TAG_MATCH_REPUTATION:
        req->match_reputation = 1;
        return true;
    }
    return false;
}

// Every other long option is a text criterion of its own tag; the user and
// zone ones also mark their side, and a reputation category asks for
// reputation matching.
void long_text_option(Scan& s, int tag, char* arg) {
    REQUEST_T* req = s.req;
    switch (tag) {
    case REQ_TAG_SRC_USER:
    case REQ_TAG_DST_USER:
    case REQ_TAG_EITHER_USER:
        // The side is marked here and the text stored below, so the mark stands even if the extend
        // area has no room for the text.
        mark_side(req->user_dir, side(tag == REQ_TAG_SRC_USER, tag == REQ_TAG_DST_USER));
        break;
    case REQ_TAG_SRC_ZONE:
    case REQ_TAG_DST_ZONE:
    case REQ_TAG_EITHER_ZONE:
        mark_side(req->zone_dir, side(tag == REQ_TAG_SRC_ZONE, tag == REQ_TAG_DST_ZONE));
        break;
    case REQ_TAG_REPUTATION_CATEGORY:
        req->match_reputation = 1;
        break;
    }
    // The tag is stored as the entry's type, which also decides whether backslashes are folded.
    add_text(req, tag, arg);
}

void long_option(Scan& s, int tag, char* arg) {
    // The handlers are tried in turn until one accepts the tag. The text handler must come last
    // because it takes any tag: an option added to the table without a case elsewhere becomes a
    // text criterion.
    if (!long_list_option(s, tag, arg) && !long_nat_option(s, tag, arg) &&
        !long_value_option(s, tag, arg) && !long_flag_option(s, tag))
        long_text_option(s, tag, arg);
}

// The scanner runs silent and its complaints go to the library's log in the
// scanner's own words. A '?' has just come back: the element at optind - 1 is a
// "--" option that failed, unless it already failed (its own earlier '?') or the
// failure was a short option's.
void report_scan_error(int argc, char** argv, const struct option* opts, const char*& last_long) {
    const char* prog = argv[0] ? argv[0] : "";
    // getopt_long has already moved optind past a long option that failed. The range check keeps
    // the index between 0 and argc - 1.
    const char* el = optind >= 1 && optind <= argc ? argv[optind - 1] : nullptr;
    // Pointers are compared, not text, so the same wrong option given twice is reported twice.
    // While a group of short options is being scanned, optind - 1 can still be the element before
    // it; last_long keeps a long option already reported from being blamed again. A bare "--" is
    // no option name.
    if (el != nullptr && el != last_long && el[0] == '-' && el[1] == '-' && el[2] != '\0') {
        const char* name = el + 2;
        const char* eq = std::strchr(name, '=');
        // Only the part before "=" is the name: "--host=abc" is looked up with length 4.
        const size_t len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
        int found = -1;
        bool ambiguous = false;
        // Repeats the scanner's own lookup to learn why it failed. An exact name wins at once, so
        // "ext1" is not confused with "ext10". Otherwise the first name with this beginning is
        // kept, and another one makes it ambiguous if its tag or argument rule differs: "--src"
        // fits both src_as and src_vlan.
        for (int i = 0; i < kNumLongOpts; ++i) {
            if (std::strncmp(opts[i].name, name, len) != 0) continue;
            if (std::strlen(opts[i].name) == len) {
                found = i;
                ambiguous = false;
                break;
            }
            if (found < 0)
                found = i;
            else if (opts[i].has_arg != opts[found].has_arg || opts[i].val != opts[found].val)
                ambiguous = true;
        }
        // optopt is 0 when the long name itself was unknown or ambiguous. When the name was found
        // but its argument was wrong, optopt holds the option's tag, which the second half below
        // tests.
        if (optopt == 0 && (found < 0 || ambiguous)) {
            last_long = el;
            if (found < 0) {
                vk::sayf(vk::kSevWarning, "%s: unrecognized option '%s'\n", prog, el);
                return;
            }
            // Building the list of names allocates and may throw. The exception must not leave
            // through parse_request, which has C linkage, so the shorter message is used instead.
            try {
                std::string msg =
                    std::string(prog) + ": option '" + el + "' is ambiguous; possibilities:";
                // Starts at the first match and lists only names that differ from it in tag or
                // argument rule, the same test that made the name ambiguous.
                for (int i = found; i < kNumLongOpts; ++i)
                    if (std::strncmp(opts[i].name, name, len) == 0 &&
                        (i == found || opts[i].has_arg != opts[found].has_arg ||
                         opts[i].val != opts[found].val))
                        msg = msg + " '--" + opts[i].name + "'";
                msg += "\n";
                vk::say(vk::kSevWarning, msg.c_str());
            } catch (...) { vk::sayf(vk::kSevWarning, "%s: option '%s' is ambiguous\n", prog, el); }
            return;
        }
        if (found >= 0 && !ambiguous && optopt == opts[found].val) {
            // Two argument errors are possible: a value attached to an option that takes none, as
            // in "--topnxtopn=1", or a required value missing because the option is the last
            // element, as in a final "--host".
            if (eq != nullptr && opts[found].has_arg == no_argument) {
                last_long = el;
                vk::sayf(vk::kSevWarning, "%s: option '--%s' doesn't allow an argument\n", prog,
                         opts[found].name);
                return;
            }
            if (eq == nullptr && opts[found].has_arg == required_argument && optind == argc) {
                last_long = el;
                vk::sayf(vk::kSevWarning, "%s: option '--%s' requires an argument\n", prog,
                         opts[found].name);
                return;
            }
        }
    }
    // What is left is a short option, with its letter in optopt. Zero is excluded because strchr
    // would find the string's terminator, and ':' because in kShortOpts it is a marker and not an
    // option. A letter found with a colon after it lacked its argument; any other is unknown.
    const int c = optopt;
    const char* at = c != 0 && c != ':' ? std::strchr(kShortOpts, c) : nullptr;
    if (at != nullptr && at[1] == ':')
        vk::sayf(vk::kSevWarning, "%s: option requires an argument -- '%c'\n", prog, c);
    else
        vk::sayf(vk::kSevWarning, "%s: invalid option -- '%c'\n", prog, c);
}

} // namespace

extern "C" {

// Applies the options to req in command-line order, so later ones may replace or add to earlier
// ones. Addresses are gathered in local lists and stored at the end. The getopt variables are
// shared by the whole process: calls must not overlap, and the scan starts at the optind in force
// on entry.
void parse_request(int type, int argc, char** argv, CMD_HEADER_T* cmd_header, REQUEST_T* req) {
    if (req == nullptr || argv == nullptr || argc <= 0) return;

    // Each option's flag points here, which makes getopt_long return 0 for a long option and leave
    // its tag in this variable. Tags therefore cannot be mistaken for option letters.
    int long_tag = 0;
    struct option opts[kNumLongOpts + 1];
    for (int i = 0; i < kNumLongOpts; i++)
        opts[i] = {kLongOpts[i].name, kLongOpts[i].has_arg, &long_tag, kLongOpts[i].tag};
    // getopt_long finds the end of the array by this all-zero element.
    opts[kNumLongOpts] = {nullptr, 0, nullptr, 0};

    RANGE_T ranges[RANGE_MAX_ENTRIES];
    RANGE_T nat_ranges[RANGE_MAX_ENTRIES];
    // The working lists append after what the request already counts; keep
    // those counts within the lists' room.
    if (req->num_range > RANGE_MAX_ENTRIES) req->num_range = RANGE_MAX_ENTRIES;
    if (req->num_nat_range > RANGE_MAX_ENTRIES) req->num_nat_range = RANGE_MAX_ENTRIES;
    // The entries are later copied into the request as raw bytes, so parts that no parser fills
    // must not hold stack contents.
    std::memset(ranges, 0, sizeof ranges);
    std::memset(nat_ranges, 0, sizeof nat_ranges);
    Scan scan{type, cmd_header, req, ranges, nat_ranges};

    // Silences getopt's own messages on stderr while keeping the caller's choice: if opterr was
    // already 0, report_scan_error is not called either. Both ways out of the loop restore it.
    const int report = opterr;
    opterr = 0;
    const char* last_long = nullptr;
    for (;;) {
        int c = getopt_long(argc, argv, kShortOpts, opts, nullptr);
        if (c == -1) break;
        // Help ends the parse at once. Options before it have already changed the request, but the
        // address lists gathered so far are not stored.
        if (c == 'h') {
            print_usage(argv[0]);
            opterr = report;
            return;
        }
        // Letters start at 65, '?' is 63 and long options give 0, so this one comparison separates
        // the short options from the other results.
        if (c > 64)
            short_option(scan, c, optarg);
        else if (c == 0)
            long_option(scan, long_tag, optarg);
        else if (c == '?' && report != 0)
            report_scan_error(argc, argv, opts, last_long);
    }
    opterr = report;

    // All ranges from -a, -b and -c become one binary entry of num_range times sizeof(RANGE_T)
    // bytes, accepted or refused as a whole. With no range there is no entry. The translated
    // addresses follow in an entry of their own.
    if (req->num_range != 0)
        add_request_extend(req, REQ_TAG_IP, req->num_range * static_cast<int>(sizeof(RANGE_T)),
                           ranges);
    if (req->num_nat_range != 0)
        add_request_extend(req, REQ_TAG_NAT_IP,
                           req->num_nat_range * static_cast<int>(sizeof(RANGE_T)), nat_ranges);
}

} // extern "C"
