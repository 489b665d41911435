// Report request parser: options into REQUEST_T fields, the extend area,
// list rooms, the usage text, and the helper functions used after parsing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <getopt.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common_util.h"
#include "sandbox.hpp"

namespace {

using ReqPtr = std::unique_ptr<REQUEST_T>;

// Value-initialised by make_unique, then cleared again with memset so that padding bytes are zero
// as well; several tests compare whole requests with memcmp. The request lives on the heap because
// its lists are large (the device list alone has 8192 slots).
ReqPtr new_req() {
    ReqPtr r = std::make_unique<REQUEST_T>();
    std::memset(r.get(), 0, sizeof *r);
    return r;
}

// Runs the parser on "report" + args, with the scanner reset first.
void parse(REQUEST_T* req, const std::vector<std::string>& args, int kind = 0,
           CMD_HEADER_T* hdr = nullptr) {
    // The strings are copied because the parser takes non-const char pointers. store must stay
    // unchanged once argv points into it, since growing it could move the strings. "report" fills
    // slot 0 and is the name the scanner puts in front of its messages.
    std::vector<std::string> store = {"report"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    // The closing null pointer is not counted: argc comes from store.size(), so "-o 3" gives argc
    // 3 and a four-element argv.
    argv.push_back(nullptr);
    CMD_HEADER_T local{};
    // With the GNU scanner, zero forces a full restart, including its position inside a cluster of
    // short options and its permutation state. Setting 1 would leave that hidden state over from
    // the previous parse in the same process.
    optind = 0;
    // A test that passes no header gets a throwaway one, so "-z" always has a header to write to.
    parse_request(kind, static_cast<int>(store.size()), argv.data(), hdr ? hdr : &local, req);
}

// The request starts all zero, so a test that expects 0 in a field is checking that the parser
// left it alone or stored a zero there. To parse on top of earlier results, tests call parse()
// again on the same request.
ReqPtr parsed(const std::vector<std::string>& args, int kind = 0) {
    ReqPtr r = new_req();
    parse(r.get(), args, kind);
    return r;
}

// One extend entry taken out of a request: its tag and its raw bytes, including the closing zero
// byte that text values carry.
struct Ext {
    int tag;
    std::string value;
};

// Only start offsets are stored, so an entry ends where the next one starts and the last ends at
// ext_len. With "first" and "second", each plus a zero byte, o is {0, 6} and ext_len is 13, which
// gives the spans 0 to 6 and 6 to 13.
std::vector<Ext> extends(const REQUEST_T* r) {
    std::vector<Ext> out;
    for (uint32_t i = 0; i < r->num_ext; i++) {
        uint32_t b = r->o[i], e = i + 1 < r->num_ext ? r->o[i + 1] : r->ext_len;
        // The two-pointer constructor keeps embedded zero bytes. Building from a plain char
        // pointer would cut a binary RANGE_T value at its first zero.
        out.push_back({r->t[i], std::string(r->v + b, r->v + e)});
    }
    return out;
}

// Adds the zero byte as a counted character, because extend entries store it and the comparisons
// cover the full length.
std::string z(const std::string& s) {
    return s + std::string(1, '\0');
}

std::string v4(const uint8_t* a) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, a, buf, sizeof buf);
}

std::string list(const std::string& item, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + item + std::to_string(i + 1);
    return s;
}

TEST(ParseRequest, NoOptionsChangeNothing) {
    ReqPtr r = new_req();
    // A non-zero pattern makes stray writes visible: on a zeroed request, a parser that cleared a
    // field without being asked would go unnoticed.
    std::memset(r.get(), 0x5A, sizeof *r);
    // These counts say how much of the extend area and the range lists is in use, so they must
    // start valid. Left at the pattern they would claim far more entries than there is room for.
    r->num_ext = 0;
    r->ext_len = 0;
    r->num_range = 0;
    r->num_nat_range = 0;
    ReqPtr before = new_req();
    std::memcpy(before.get(), r.get(), sizeof *r);
    parse(r.get(), {});
    EXPECT_EQ(std::memcmp(before.get(), r.get(), sizeof *r), 0);
}

TEST(ParseRequest, AddressListsBecomeOneExtendEntry) {
    ReqPtr r = parsed({"-a", "10.0.0.0/8", "-b", "192.168.1.1", "-c", "!1.1.1.1"});
    EXPECT_EQ(r->num_range, 3);
    // The mask collects one bit per side: 1 for -a, 2 for -b and 4 for -c, so all three give 1 + 2
    // + 4 = 7. Each range carries its own side in dir.
    EXPECT_EQ(r->range_dir, 7);
    EXPECT_EQ(r->range_match, 3); // the either-side list holds only an exclusion
    auto e = extends(r.get());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].tag, REQ_TAG_IP);
    ASSERT_EQ(e[0].value.size(), 3 * sizeof(RANGE_T));
    // Copied out rather than cast, because the bytes of a string have no guaranteed alignment for
    // RANGE_T.
    RANGE_T rs[3];
    std::memcpy(rs, e[0].value.data(), sizeof rs);
    EXPECT_EQ(rs[0].dir, 1);
    EXPECT_EQ(v4(rs[0].first), "10.0.0.0");
    EXPECT_EQ(v4(rs[0].last), "10.255.255.255");
    EXPECT_EQ(rs[1].dir, 2);
    EXPECT_EQ(v4(rs[1].first), "192.168.1.1");
    EXPECT_EQ(rs[2].dir, 4);
    // A leading "!" makes the item an exclusion, recorded as permit 2.
    EXPECT_EQ(rs[2].permit, 2);

    // Plain and translated lists: two entries, plain first.
    ReqPtr n = parsed({"--nat_src_ip", "2.2.2.2", "-a", "1.1.1.1", "--nat_dst_ip", "3.3.3.3"});
    // The translated list comes first on the command line, yet the plain entry comes first here.
    // The ranges are gathered during the scan and turned into entries afterwards, so option order
    // does not decide entry order.
    auto ne = extends(n.get());
    ASSERT_EQ(ne.size(), 2u);
    EXPECT_EQ(ne[0].tag, REQ_TAG_IP);
    EXPECT_EQ(ne[1].tag, REQ_TAG_NAT_IP);
    EXPECT_EQ(ne[1].value.size(), 2 * sizeof(RANGE_T));
    EXPECT_EQ(n->nat_range_dir, 3);
    EXPECT_EQ(n->nat_range_match, 3);
    EXPECT_EQ(n->num_nat_range, 2);
}

TEST(ParseRequest, WorkingListRoomIsSixtyFour) {
    // Eighty addresses are offered over two options. The list stops at its room, and the entry
    // written from it holds exactly as many records as num_range says.
    ReqPtr r = parsed({"-a", list("10.0.0.", 40), "-b", list("10.0.1.", 40)});
    EXPECT_EQ(r->num_range, RANGE_MAX_ENTRIES);
    auto e = extends(r.get());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value.size(), RANGE_MAX_ENTRIES * sizeof(RANGE_T));
}

// Returns the lines without their breaks. b ends just past the last break, so it equals the size
// only if nothing follows that break; a trailing piece without one fails the check and is not
// returned. Empty text gives no lines and passes.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1)
        out.push_back(s.substr(b, e - b));
    EXPECT_EQ(b, s.size()) << "the text ends with a line break";
    return out;
}

// The usage text is tests/common/request_usage.txt, byte for byte.
TEST(ParseRequest, HelpPrintsTheUsageAndStops) {
    ReqPtr r = new_req();
    testing::internal::CaptureStdout();
    // "-a" stands before "-h" and "-n" after it, to show both effects of stopping: the range
    // already read never becomes an extend entry, and the later count is never stored.
    parse(r.get(), {"-a", "10.0.0.0/8", "-h", "-n", "5"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r->num_ext, 0u) << "the range entry is not added";
    EXPECT_EQ(r->num_topn, 0) << "options after -h are not read";

    const std::string golden =
        vk::test::read_file(vk::test::source_dir() + "/tests/common/request_usage.txt");
    // Stops here when the expected text could not be loaded, so that the comparison never runs
    // against nothing.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(out, golden);

    // Each number starts where its column's name starts; nothing follows 48.
    auto lines = split_lines(out);
    // The code below takes the first line and the last two by position, so fewer than three lines
    // would index outside the vector or use one line twice.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Useage: report [OPTION]");
    const std::string& nums = lines[lines.size() - 2];
    const std::string& cols = lines.back();
    // Rebuilds the number row from the name row and compares the two. Each column is marked by
    // "<>" and its name starts two characters later, so a marker at position 10 puts the number at
    // position 12, with blanks filling the gap.
    size_t at = 0;
    std::string rebuilt;
    for (int k = 1; k <= 48; k++) {
        at = cols.find("<>", at);
        ASSERT_NE(at, std::string::npos);
        at += 2;
        // resize() would silently cut digits already written if the previous number reached past
        // this column. This check makes such an overlap fail instead.
        ASSERT_LE(rebuilt.size(), at) << k;
        rebuilt.resize(at, ' ');
        rebuilt += std::to_string(k);
    }
    // at still points just behind the 48th marker, so the search covers only what follows the last
    // numbered column.
    EXPECT_EQ(cols.find("<>", at), std::string::npos);
    EXPECT_EQ(nums, rebuilt);
}

// One option (or a few) and the field it sets.
struct FieldCase {
    std::vector<std::string> args;
    // The request kind handed to parse_request. It changes what some options mean: "-m 15" sets
    // unit for kind 3, and "-n 50" sets num_res for kind 2 but num_topn for kind 0.
    int kind;
    std::function<void(const REQUEST_T&)> check;
};

// Each row parses into a fresh request. Options that build a mask accumulate: "--keyword_topn 0,3"
// sets bits 0 and 3, giving 1 + 8 = 9, and a repeated option adds its bits to those already set.
// Numbers outside 0 to 63 set nothing. "--nat_ipopt 2" stores side 4, while 3 leaves the side at
// 0.
TEST(ParseRequest, SingleValuedOptions) {
    // "-e" maps old, new, sub and all to 0, 1, 2 and 3. An unknown word such as "newer" keeps the
    // earlier value, which is why its row first sets 3. "--topnxtopn" forces type 1 even after "-e
    // all".
    const std::vector<FieldCase> cases = {
        {{"-e", "old"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.type, 0); }},
        {{"-e", "new"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.type, 1); }},
        {{"-e", "sub"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.type, 2); }},
        {{"-e", "all", "-e", "newer"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.type, 3); }},
        {{"-e", "all", "--topnxtopn"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.type, 1); }},
        {{"-m", "15"},
         3,
         [](const REQUEST_T& r) {
             // For kind 3 the argument is a number for unit and order is not touched.
             EXPECT_EQ(r.unit, 15);
             EXPECT_EQ(r.order, 0);
         }},
        {{"-m", "desc"},
         3,
         [](const REQUEST_T& r) {
             // The word is still read as a number for kind 3, so "desc" yields 0 and does not
             // select an order.
             EXPECT_EQ(r.unit, 0);
             EXPECT_EQ(r.order, 0);
         }},
        {{"-m", "desc"},
         0,
         [](const REQUEST_T& r) {
             // For the other kinds tested, "asc" gives 1 and "desc" gives 2. The whole word must
             // match: "ascending" leaves order at 0.
             EXPECT_EQ(r.order, 2);
             EXPECT_EQ(r.unit, 0);
         }},
        {{"-m", "asc"}, 2, [](const REQUEST_T& r) { EXPECT_EQ(r.order, 1); }},
        {{"-m", "ascending"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.order, 0); }},
        {{"-n", "50"},
         2,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.num_res, 50u);
             EXPECT_EQ(r.num_topn, 0);
         }},
        {{"-n", "50"},
         0,
         [](const REQUEST_T& r) {
             // num_topn keeps sixteen bits, so the 70000 in the next row is stored as 70000 -
             // 65536 = 4464.
             EXPECT_EQ(r.num_topn, 50);
             EXPECT_EQ(r.num_res, 0u);
         }},
        {{"-n", "70000"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.num_topn, 70000 & 0xFFFF); }},
        {{"-f", "4", "-l", "3", "-o", "7", "-p", "2", "-t", "9", "-L", "12"},
         0,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.graph_type, 4);
             EXPECT_EQ(r.order_field, 3);
             EXPECT_EQ(r.offset, 7u);
             EXPECT_EQ(r.permission, 2);
             EXPECT_EQ(r.data_type, 9);
             EXPECT_EQ(r.group_id, 12u);
         }},
        {{"-q", "2009060101123", "-x", "100", "-y", "x200"},
         0,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.seq_id, 2009060101123u);
             EXPECT_EQ(r.start_time, 100);
             EXPECT_EQ(r.end_time, 0); // not a number
         }},
        {{"-i", "whatever", "-r", "1", "-C", "2", "-D", "3", "-W", "4"},
         0,
         [](const REQUEST_T& r) { EXPECT_EQ(r.has_event, 1); }},
        {{"-j", "5-9", "-Z", "100"},
         0,
         [](const REQUEST_T& r) {
             // "5-9" fills both ends of the range. A single number fills both ends with itself, as
             // "-Z 100" does below, so the upper end is never left at zero for a single value.
             EXPECT_EQ(r.bpp.dir, 1);
             EXPECT_EQ(r.bpp.port, 5);
             EXPECT_EQ(r.bpp.port_max, 9);
             EXPECT_EQ(r.rtt_flag, 1);
             EXPECT_EQ(r.rtt_min, 100u);
             EXPECT_EQ(r.rtt_max, 100u);
         }},
        {{"-j", "5", "-Z", "1-2"},
         0,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.bpp.port_max, 5);
             EXPECT_EQ(r.rtt_max, 2u);
         }},
        {{"-U", "1^2", "-V", "10^20", "-X", "3", "-Y", "30"},
         0,
         [](const REQUEST_T& r) {
             // "^" separates a pair, first half into slot 0 and second into slot 1. Without it
             // only slot 0 is written, so "-X 3" leaves the second comparison at 0.
             EXPECT_EQ(r.pkts_compare[0], 1);
             EXPECT_EQ(r.pkts_compare[1], 2);
             EXPECT_EQ(r.pkts[0], 10u);
             EXPECT_EQ(r.pkts[1], 20u);
             EXPECT_EQ(r.bytes_compare[0], 3);
             EXPECT_EQ(r.bytes_compare[1], 0);
             EXPECT_EQ(r.bytes[0], 30u);
         }},
        {{"--tcp_flags", "18"},
         0,
         [](const REQUEST_T& r) {
             // A value without a mask gets the mask 63, the low six bits. In the next row "2/2"
             // supplies its own mask after the slash.
             EXPECT_EQ(r.tcp_flags, 18);
             EXPECT_EQ(r.tcp_mask, 63);
         }},
        {{"--tcp_flags", "2/2"},
         0,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.tcp_flags, 2);
             EXPECT_EQ(r.tcp_mask, 2);
         }},
        {{"--reputation_score", "30-70"},
         0,
         [](const REQUEST_T& r) {
             // Giving a score also switches on reputation matching, not only score matching. A
             // single score such as 50 becomes the range 50 to 50.
             EXPECT_EQ(r.match_reputation, 1);
             EXPECT_EQ(r.match_score, 1);
             EXPECT_EQ(r.min_score, 30);
             EXPECT_EQ(r.max_score, 70);
         }},
        {{"--reputation_score", "50"},
         0,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.min_score, 50);
             EXPECT_EQ(r.max_score, 50);
         }},
        {{"--keyword_topn", "0,3"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.keyword_topn, 9u); }},
        {{"--keyword_topn", "1", "--keyword_topn", "2,63"},
         0,
         [](const REQUEST_T& r) { EXPECT_EQ(r.keyword_topn, 6u | (uint64_t(1) << 63)); }},
        {{"--keyword_topn", "64,-1,100"},
         0,
         [](const REQUEST_T& r) { EXPECT_EQ(r.keyword_topn, 0u); }},
        {{"--keyword_topn", "0,1,2,3,4,5,6,7,8"},
         0,
         [](const REQUEST_T& r) { EXPECT_EQ(r.keyword_topn, 0xFFu); }}, // eight numbers at most
        {{"--nat_ipopt", "3"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.nat_range_dir, 0); }},
        {{"--nat_ipopt", "2"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.nat_range_dir, 4); }},
        {{"--ip_version", "6", "--val_op", "2", "--match_blacklist", "1", "--event_id", "77"},
         0,
         [](const REQUEST_T& r) {
             EXPECT_EQ(r.ip_version, 6);
             EXPECT_EQ(r.val_op, 2);
             EXPECT_EQ(r.match_blacklist, 1);
             EXPECT_EQ(r.event_id, 77u);
         }},
        {{"--empty_event", "--exclude_empty", "--output_rawdata", "--match_reputation"},
         0,
         [](const REQUEST_T& r) {
             // These options are plain switches: each sets its field to 1 and adds nothing to the
             // extend area.
             EXPECT_EQ(r.empty_event, 1);
             EXPECT_EQ(r.exclude_empty, 1);
             EXPECT_EQ(r.output_rawdata, 1);
             EXPECT_EQ(r.match_reputation, 1);
             EXPECT_EQ(r.num_ext, 0u);
         }},
        {{"--reputation_category", "botnet"},
         0,
         [](const REQUEST_T& r) {
             // The category text goes to the extend area, and the option also turns on
             // match_reputation by itself.
             EXPECT_EQ(r.match_reputation, 1);
             EXPECT_EQ(r.t[0], REQ_TAG_REPUTATION_CATEGORY);
         }},
        // Permutation: operands do not end the scan.
        {{"operand", "-o", "3"}, 0, [](const REQUEST_T& r) { EXPECT_EQ(r.offset, 3u); }},
        // An unknown option and a missing argument are reported and skipped.
        {{"--no_such_option", "-?", "-o", "4", "-p"},
         0,
         [](const REQUEST_T& r) { EXPECT_EQ(r.offset, 4u); }},
    };
    for (const auto& c : cases) {
        std::string what;
        for (auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what + "kind " + std::to_string(c.kind));
        // Some rows contain bad options on purpose and the scanner reports them on stderr. The
        // text is caught and dropped here, since these rows only check that the remaining options
        // still take effect.
        testing::internal::CaptureStderr();
        ReqPtr r = parsed(c.args, c.kind);
        testing::internal::GetCapturedStderr();
        c.check(*r);
    }
}

TEST(ParseRequest, HeaderCodeAndFilterId) {
    struct {
        std::vector<std::string> args;
        // Only "1" gives 34; "0" and a non-number both give 32. Without "-z" the caller's code
        // stays as it was.
        int code;
    } cases[] = {{{"-z", "1"}, 34}, {{"-z", "0"}, 32}, {{"-z", "x"}, 32}, {{}, 77}};
    for (const auto& c : cases) {
        ReqPtr r = new_req();
        CMD_HEADER_T h{};
        // 77 differs from both values "-z" can store, so the last case can tell an untouched code
        // from a written one.
        h.code = 77;
        h.seq_id = 5;
        parse(r.get(), c.args, 0, &h);
        EXPECT_EQ(h.code, c.code);
        EXPECT_EQ(h.seq_id, 5u);
    }

    // "--filter_id" also stamps the request's seq_id with the current time in microseconds. The
    // exact value is unknown, so it is bracketed by two clock readings. The seconds are widened to
    // 64 bits before the multiplication; 100 s and 5 us make 100000005.
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    ReqPtr r = parsed({"--filter_id", "9"});
    gettimeofday(&b, nullptr);
    EXPECT_EQ(r->filter_id, 9u);
    EXPECT_GE(r->seq_id, uint64_t(a.tv_sec) * 1000000 + a.tv_usec);
    EXPECT_LE(r->seq_id, uint64_t(b.tv_sec) * 1000000 + b.tv_usec);
}

TEST(ParseRequest, TextFieldsAreCutAndTerminated) {
    // 700 characters exceed every fixed text field tested here, so each one has to cut. Reading
    // the fields as C strings also proves the terminator: the 39 characters kept in session_id end
    // at a zero byte.
    std::string longtext(700, 'q');
    ReqPtr r = parsed(
        {"-S", longtext, "--mac", longtext, "--ssid", longtext, "-J", longtext, "-I", "eth1"});
    EXPECT_EQ(std::string(r->session_id), longtext.substr(0, 39));
    EXPECT_EQ(std::string(r->mac), longtext.substr(0, 31));
    EXPECT_EQ(std::string(r->ssid), longtext.substr(0, 63));
    EXPECT_EQ(std::string(r->dst_intf), longtext.substr(0, 511));
    EXPECT_STREQ(r->src_intf, "eth1");
    // "-I" contributes 1 and "-J" contributes 2, so both together give 3. The extend entries
    // follow option order, which puts the destination first here.
    EXPECT_EQ(r->intf_dir, 3);
    auto e = extends(r.get());
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].tag, REQ_TAG_DST_INTF);
    EXPECT_EQ(e[0].value, z(longtext)); // the extend entry keeps the whole text
    EXPECT_EQ(e[1].tag, REQ_TAG_SRC_INTF);
    EXPECT_EQ(e[1].value, z("eth1"));

    // "-K" writes to the same field as "-I" and sets the side to 4 outright. It does not combine
    // with the earlier 1, which would give 5.
    ReqPtr k = parsed({"-I", "a", "-K", "b"});
    EXPECT_STREQ(k->src_intf, "b");
    EXPECT_EQ(k->intf_dir, 4);

    ReqPtr w = new_req();
    // Filling with "X" shows that the parser writes the terminator itself and does not rely on a
    // cleared request.
    std::memset(w->work_day, 'X', sizeof w->work_day);
    parse(w.get(), {"--work_day", "1,2,3,4,5,6"});
    // The 11-character text is cut to seven characters plus a zero byte.
    EXPECT_EQ(std::string(w->work_day, 8), std::string("1,2,3,4") + '\0');
    parse(w.get(), {"--work_day", "1,2"});
    // The shorter second text must also clear the rest of the eight bytes. Otherwise ",3,4" from
    // the first parse would remain behind "1,2".
    EXPECT_EQ(std::string(w->work_day, 8), std::string("1,2") + std::string(5, '\0'));
}

TEST(ParseRequest, ListsFromTheStartAndAppended) {
    ReqPtr r = parsed({"-s",
                       "1,2",
                       "-d",
                       "101,102",
                       "-T",
                       "i,t,w",
                       "-g",
                       "{1,4}",
                       "-M",
                       "2,3",
                       "--protocol",
                       "6,17",
                       "--full_match",
                       "5",
                       "--audit_id",
                       "8",
                       "--dpi",
                       "7,8,9",
                       "--dpi_category",
                       "3"});
    EXPECT_EQ(r->num_severity, 2);
    EXPECT_EQ(r->severity[1], 2u);
    EXPECT_EQ(r->num_dev, 2);
    EXPECT_EQ(r->dev_list[1], 102u);
    EXPECT_EQ(r->num_event_type, 3);
    // One character is kept per event type, and they are read by count here, not up to a
    // terminator.
    EXPECT_EQ(std::string(r->event_type, 3), "itw");
    // The braces around "{1,4}" are not part of the items: two numbers are read.
    EXPECT_EQ(r->num_agg, 2);
    EXPECT_EQ(r->agg_field[1], 4u);
    EXPECT_EQ(r->num_val, 2);
    EXPECT_EQ(r->prot_flag, 1);
    EXPECT_EQ(r->num_protocol, 2);
    EXPECT_EQ(r->protocol[1], 17u);
    EXPECT_EQ(r->num_full_match, 1);
    EXPECT_EQ(r->num_audit_id, 1);
    EXPECT_EQ(r->num_dpi, 3);
    EXPECT_EQ(r->dpi[2], 9u);
    EXPECT_EQ(r->num_dpi_category, 1);

    // From the start: a second option replaces the first's items.
    ReqPtr s = parsed({"-s", "1,2,3", "-s", "9"});
    EXPECT_EQ(s->num_severity, 1);
    EXPECT_EQ(s->severity[0], 9u);

    // A leading "=" turns the severity from a number list into text: the list stays empty and the
    // rest of the argument becomes an extend entry without the "=".
    ReqPtr t = parsed({"-s", "=abc"});
    EXPECT_EQ(t->num_severity, 0);
    auto e = extends(t.get());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].tag, REQ_TAG_SEVERITY);
    EXPECT_EQ(e[0].value, z("abc"));

    ReqPtr l = parsed({"-A", "CN", "-B", "!US,JP"});
    EXPECT_EQ(l->loc_dir, 3);
    ASSERT_EQ(l->num_loc, 3);
    EXPECT_EQ(l->loc[0].dir, 1);
    EXPECT_EQ(l->loc[1].dir, 2);
    EXPECT_EQ(l->loc[1].permit, 2);
    // Parsing again on the same request shows that "-E" starts the list over: the three locations
    // from "-A" and "-B" are gone and the mask is 4, not 7.
    parse(l.get(), {"-E", "TW"});
    EXPECT_EQ(l->loc_dir, 4);
    ASSERT_EQ(l->num_loc, 1);
    EXPECT_EQ(std::string(l->loc[0].loc, 2), "TW");

    // Segment options share range_dir and range_match with the address options. "1,!2" and "3"
    // make three entries, so index 2 is the one from "-G". Both sides hold at least one item that
    // is not an exclusion, hence a match of 1 + 2 = 3.
    ReqPtr g = parsed({"-F", "1,!2", "-G", "3", "-u", "4", "-v", "!5"});
    EXPECT_EQ(g->range_dir, 3);
    EXPECT_EQ(g->range_match, 3);
    EXPECT_EQ(g->num_ip_seg, 3);
    EXPECT_EQ(g->ip_seg[2].dir, 2);
    EXPECT_EQ(g->port_dir, 3);
    EXPECT_EQ(g->num_port_seg, 2);
    // "-H" and "-w" replace their lists and direction masks, but range_match is not cleared: the 3
    // seen below is left from the first parse.
    parse(g.get(), {"-H", "!9", "-w", "6"});
    EXPECT_EQ(g->range_dir, 4);
    EXPECT_EQ(g->num_ip_seg, 1);
    EXPECT_EQ(g->ip_seg[0].dir, 4);
    EXPECT_EQ(g->range_match, 3); // an exclusion marks nothing
    EXPECT_EQ(g->port_dir, 4);
    EXPECT_EQ(g->num_port_seg, 1);

    // Here the either-side option appends instead of replacing: 1 + 2 + 1 = 4 entries remain. Only
    // as_dir is overwritten with 4, while each entry keeps the side it was given with.
    ReqPtr as = parsed({"--src_as", "1", "--dst_as", "2,3", "--either_as", "4"});
    EXPECT_EQ(as->as_dir, 4);
    ASSERT_EQ(as->num_as, 4);
    EXPECT_EQ(as->as_list[2].dir, 2);
    EXPECT_EQ(as->as_list[3].dir, 4);
    ReqPtr as2 = parsed({"--src_as", "1", "--dst_as", "2"});
    EXPECT_EQ(as2->as_dir, 3);

    // A repeated option appends, so the label from the second one lands at index 2.
    ReqPtr mp = parsed({"--mpls_label", "10,11", "--mpls_label", "12"});
    ASSERT_EQ(mp->num_mpls, 3);
    EXPECT_EQ(mp->mpls_list[2].id, 12u);
    EXPECT_EQ(mp->mpls_list[2].dir, 4);

    ReqPtr vl = parsed({"--src_vlan", "10", "--dst_vlan", "20-30"});
    ASSERT_EQ(vl->num_vlan, 2);
    EXPECT_EQ(vl->vlan[0].dir, 1);
    EXPECT_EQ(vl->vlan[0].port, 10);
    EXPECT_EQ(vl->vlan[1].dir, 2);
    EXPECT_EQ(vl->vlan[1].port_max, 30);
    // "--src_vlan" starts the list from its first slot while "--dst_vlan" appends. The two entries
    // of the first parse shrink to one, so a destination given before a source would be lost.
    parse(vl.get(), {"--src_vlan", "5"});
    EXPECT_EQ(vl->num_vlan, 1);
}

// No list ever holds more than its room, and the count is what it holds.
TEST(ParseRequest, ListRoomsHold) {
    // Each row offers more items than the room. Rows with two options also check the boundary
    // across them: ten source and ten destination locations make 20, and the second option must
    // stop once 16 are held.
    struct {
        std::vector<std::string> args;
        std::function<int(const REQUEST_T&)> count;
        int room;
    } cases[] = {
        {{"-d", list("", 9000)}, [](const REQUEST_T& r) { return int(r.num_dev); }, 8192},
        {{"-s", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_severity); }, 16},
        {{"-T", list("e", 40)}, [](const REQUEST_T& r) { return int(r.num_event_type); }, 16},
        {{"-g", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_agg); }, 16},
        {{"-M", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_val); }, 6},
        {{"--protocol", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_protocol); }, 8},
        {{"--full_match", list("", 40)},
         [](const REQUEST_T& r) { return int(r.num_full_match); },
         16},
        {{"--audit_id", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_audit_id); }, 8},
        {{"--dpi", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_dpi); }, 8},
        {{"--dpi_category", list("", 40)},
         [](const REQUEST_T& r) { return int(r.num_dpi_category); },
         8},
        {{"-A", list("C", 10), "-B", list("D", 10)},
         [](const REQUEST_T& r) { return int(r.num_loc); },
         16},
        {{"-E", list("C", 40)}, [](const REQUEST_T& r) { return int(r.num_loc); }, 16},
        {{"-F", list("", 40), "-G", list("", 40)},
         [](const REQUEST_T& r) { return int(r.num_ip_seg); },
         64},
        {{"-H", list("", 100)}, [](const REQUEST_T& r) { return int(r.num_ip_seg); }, 64},
        {{"-u", list("", 20), "-v", list("", 20)},
         [](const REQUEST_T& r) { return int(r.num_port_seg); },
         32},
        {{"-w", list("", 40)}, [](const REQUEST_T& r) { return int(r.num_port_seg); }, 32},
        {{"--nat_src_ip_seg", list("", 40), "--nat_dst_ip_seg", list("", 40)},
         [](const REQUEST_T& r) { return int(r.num_nat_ip_seg); },
         64},
        {{"--src_as", list("", 10), "--either_as", list("", 10)},
         [](const REQUEST_T& r) { return int(r.num_as); },
         16},
        {{"--mpls_label", list("", 10), "--mpls_label", list("", 10)},
         [](const REQUEST_T& r) { return int(r.num_mpls); },
         16},
        {{"--src_vlan", list("", 10), "--dst_vlan", list("", 10)},
         [](const REQUEST_T& r) { return int(r.num_vlan); },
         16},
        {{"-P", list("tcp:", 20), "-Q", list("udp:", 20)},
         [](const REQUEST_T& r) { return int(r.num_port); },
         32},
        {{"--time_range", list("1:00-2:0", 5), "--time_range", list("3:00-4:0", 5)},
         [](const REQUEST_T& r) { return int(r.num_time_range); },
         8},
    };
    // The first option names the row in a failure message. Its argument is left out because a list
    // can hold thousands of items.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ReqPtr r = new_req();
        parse(r.get(), c.args);
        EXPECT_EQ(c.count(*r), c.room);
    }

    // The slots past a room stay as the caller left them.
    ReqPtr r = new_req();
    std::memset(r->agg_field, 0, sizeof r->agg_field);
    r->show_val[0] = 0;
    std::memset(r->multi_num_topn, 0xAB, sizeof r->multi_num_topn); // follows show_val
    // Forty values go to a list with room for six. Value 6 must be in the last slot, and the bytes
    // set to 0xAB behind it must survive; a seventh write would change them.
    parse(r.get(), {"-M", list("", 40)});
    EXPECT_EQ(r->show_val[5], 6u);
    EXPECT_EQ(r->multi_num_topn[0], 0xABABABABu);
}

TEST(ParseRequest, PortOptions) {
    // The leading "N" is taken off before the protocol is read and sets nat_port to 1 for "-P".
    // Protocol names become IP protocol numbers: tcp 6, udp 17, icmp 1.
    ReqPtr r = parsed({"-P", "Ntcp:80"});
    EXPECT_EQ(r->nat_port, 1);
    EXPECT_EQ(r->port_dir, 1);
    ASSERT_EQ(r->num_port, 1);
    EXPECT_EQ(r->port[0].protocol, 6);
    EXPECT_EQ(r->port[0].port, 80);
    EXPECT_EQ(r->port[0].dir, 1);

    // "N" comes before "!" and both take effect. For "-Q" it sets nat_port to 2. Its entry follows
    // the two from "-P", so it sits at index 2.
    ReqPtr q = parsed({"-P", "tcp:1,tcp:2", "-Q", "N!udp:53"});
    EXPECT_EQ(q->nat_port, 2);
    EXPECT_EQ(q->port_dir, 3);
    ASSERT_EQ(q->num_port, 3);
    EXPECT_EQ(q->port[2].protocol, 17);
    EXPECT_EQ(q->port[2].permit, 2);
    EXPECT_EQ(q->port[2].dir, 2);

    // -R replaces whatever -P and -Q held.
    parse(q.get(), {"-R", "icmp:*"});
    EXPECT_EQ(q->port_dir, 4);
    ASSERT_EQ(q->num_port, 1);
    EXPECT_EQ(q->port[0].protocol, 1);
    EXPECT_EQ(q->port[0].dir, 4);
}

TEST(ParseRequest, NatOptionsFollowNatIpopt) {
    // With "--nat_ipopt 2" given first, the destination options are ignored altogether: no range,
    // no segment and no extend entry. The side stays at the 4 that nat_ipopt stored.
    ReqPtr r = parsed({"--nat_ipopt", "2", "--nat_dst_ip", "1.1.1.1", "--nat_dst_ip_seg", "3"});
    EXPECT_EQ(r->num_nat_range, 0);
    EXPECT_EQ(r->num_ext, 0u);
    EXPECT_EQ(r->num_nat_ip_seg, 0);
    EXPECT_EQ(r->nat_range_dir, 4);

    // In the same mode the source options stand for either side, so their ranges and segments get
    // side 4 instead of 1.
    ReqPtr s = parsed({"--nat_ipopt", "2", "--nat_src_ip", "1.1.1.1", "--nat_src_ip_seg", "5,!6"});
    ASSERT_EQ(s->num_nat_range, 1);
    auto e = extends(s.get());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].tag, REQ_TAG_NAT_IP);
    RANGE_T rr;
    std::memcpy(&rr, e[0].value.data(), sizeof rr);
    EXPECT_EQ(rr.dir, 4);
    EXPECT_EQ(s->nat_range_match, 4);
    ASSERT_EQ(s->num_nat_ip_seg, 2);
    EXPECT_EQ(s->nat_ip_seg[0].dir, 4);

    // Without nat_ipopt each segment keeps its own side. The match mask still collects both, 1 + 2
    // = 3, although the direction mask holds only the destination's 2.
    ReqPtr t = parsed({"--nat_src_ip_seg", "5", "--nat_dst_ip_seg", "7"});
    EXPECT_EQ(t->nat_range_dir, 2); // the source list leaves the mask alone
    EXPECT_EQ(t->nat_range_match, 3);
    EXPECT_EQ(t->nat_ip_seg[0].dir, 1);
    EXPECT_EQ(t->nat_ip_seg[1].dir, 2);
}

TEST(ParseRequest, MatchLogTimeWidensTheWindow) {
    // The given times are saved in the log fields first, then the window grows by 28800 seconds at
    // each end: 100000 - 28800 = 71200 and 200000 + 28800 = 228800.
    ReqPtr r = parsed({"-x", "100000", "-y", "200000", "--match_log_time"});
    EXPECT_EQ(r->match_log_time, 1);
    EXPECT_EQ(r->log_start_time, 100000);
    EXPECT_EQ(r->log_end_time, 200000);
    EXPECT_EQ(r->start_time, 71200);
    EXPECT_EQ(r->end_time, 228800);

    // Before -x and -y it works on the caller's values.
    ReqPtr b = new_req();
    b->start_time = 50;
    b->end_time = 0;
    parse(b.get(), {"--match_log_time", "-x", "100000", "-y", "200000"});
    EXPECT_EQ(b->log_start_time, 50);
    EXPECT_EQ(b->log_end_time, 0);
    EXPECT_EQ(b->start_time, 100000);
    EXPECT_EQ(b->end_time, 200000);

    // An end one minute ago plus 28800 seconds would lie in the future, so it is cut to the
    // current time. The parser reads the clock itself, so the result is checked between two
    // readings taken around the call.
    time_t now = std::time(nullptr);
    ReqPtr f = parsed({"-y", std::to_string(now - 60), "--match_log_time"});
    EXPECT_GE(f->end_time, now);
    EXPECT_LE(f->end_time, std::time(nullptr));
    EXPECT_EQ(f->start_time, 0); // zero stays zero

    // An end near the largest time is cut to now without overflowing.
    ReqPtr h = parsed({"-y", "99999999999999999999", "-x", "-5", "--match_log_time"});
    // The twenty-digit number is beyond 64 bits and is stored as the largest value, to which
    // nothing could be added without overflow.
    EXPECT_EQ(h->log_end_time, INT64_MAX);
    EXPECT_GE(h->end_time, now);
    EXPECT_LE(h->end_time, std::time(nullptr));
    EXPECT_EQ(h->start_time, -5); // only a positive start is lowered
}

TEST(ParseRequest, TextOptionsAndTheirTags) {
    ReqPtr r = parsed({"--either_zone", "dmz",    "--src_user", "a\\\\b",        "--host",
                       "h\\\\x",        "--ext1", "e1",         "--ext20",       "e20",
                       "--src_a",       "9",      "-k",         "SQL+Bittorent", "-N",
                       "bob",           "-O",     "12",         "--event_type",  "login",
                       "--url",         "/x"});
    EXPECT_EQ(r->zone_dir, 4);
    EXPECT_EQ(r->user_dir, 1);
    ASSERT_EQ(r->num_as, 1); // "--src_a" abbreviates src_as
    auto e = extends(r.get());
    // Entries come in option order, and "--src_a" adds none. Mind the C++ escapes: the user is
    // passed with two backslashes and stored with one, while the host keeps both. Folding
    // therefore depends on the option.
    std::vector<Ext> want = {
        {REQ_TAG_EITHER_ZONE, z("dmz")},  {REQ_TAG_SRC_USER, z("a\\b")},
        {REQ_TAG_HOST, z("h\\\\x")},      {REQ_TAG_EXT1, z("e1")},
        {REQ_TAG_EXT20, z("e20")},        {REQ_TAG_KEYWORD, z("SQL+Bittorent")},
        {REQ_TAG_USER, z("bob")},         {REQ_TAG_POLICY, z("12")},
        {REQ_TAG_EVENT_TYPE, z("login")}, {REQ_TAG_URL, z("/x")},
    };
    ASSERT_EQ(e.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(e[i].tag, want[i].tag) << i;
        EXPECT_EQ(e[i].value, want[i].value) << i;
    }
    // The comparisons above use names on both sides and would still pass if the tags were
    // renumbered. Pinning one number makes such a shift visible.
    EXPECT_EQ(REQ_TAG_EITHER_ZONE, 55);

    // Source and destination combine to 1 + 2 = 3, but an either-side option overwrites: user_dir
    // ends as 4, not 2 + 4 = 6.
    ReqPtr zn =
        parsed({"--src_zone", "a", "--dst_zone", "b", "--dst_user", "c", "--either_user", "d"});
    EXPECT_EQ(zn->zone_dir, 3);
    EXPECT_EQ(zn->user_dir, 4);

    ReqPtr p = parsed({"--path", "^BASE64^YVxcXGI="}); // a\\\b encoded: decoded, not folded
    auto pe = extends(p.get());
    ASSERT_EQ(pe.size(), 1u);
    // Three backslashes must come out as three. Folding would have turned the first pair into one
    // and left two.
    EXPECT_EQ(pe[0].value, z("a\\\\\\b"));
}

TEST(TrimBackslash, FoldsPairs) {
    // Each pair of backslashes becomes one and a single one is kept, scanning from the left: three
    // become two (one for the pair, one left over) and four become two. A lone backslash at the
    // end stays, and empty input gives length 0.
    struct {
        std::string in, out;
    } cases[] = {
        {"a\\\\b", "a\\b"},   {"a\\\\\\b", "a\\\\b"}, {"\\\\\\\\", "\\\\"},
        {"\\n\\t", "\\n\\t"}, {"plain", "plain"},     {"", ""},
        {"x\\", "x\\"},
    };
    for (const auto& c : cases) {
        std::string src = c.in;
        char dst[32];
        int n = trim_backslash(dst, src.data(), static_cast<int>(src.size()));
        // The result is taken by the returned length, so the test does not depend on a terminator
        // in dst.
        EXPECT_EQ(std::string(dst, n), c.out) << c.in;
    }
}

TEST(AddRequestExtend, OffsetsLimitsAndBase64) {
    ReqPtr r = new_req();
    std::string a = z("first"), b = z("second");
    add_request_extend(r.get(), REQ_TAG_APP, static_cast<int>(a.size()), a.data());
    add_request_extend(r.get(), REQ_TAG_PATH, static_cast<int>(b.size()), b.data());
    EXPECT_EQ(r->o[0], 0);
    EXPECT_EQ(r->o[1], a.size());
    EXPECT_EQ(r->ext_len, a.size() + b.size());

    // Up to 4095 bytes in all: the exact fit is taken, one more is refused.
    std::string fill(4095 - r->ext_len, 'f');
    ReqPtr before = new_req();
    std::memcpy(before.get(), r.get(), sizeof *r);
    std::string over = fill + "g";
    testing::internal::CaptureStderr();
    add_request_extend(r.get(), REQ_TAG_APP, static_cast<int>(over.size()), over.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Request exceed extend length!\n");
    // A refused entry must leave no trace at all: neither counts, offsets and tags nor part of the
    // value may change.
    EXPECT_EQ(std::memcmp(before.get(), r.get(), sizeof *r), 0);
    add_request_extend(r.get(), REQ_TAG_APP, static_cast<int>(fill.size()), fill.data());
    EXPECT_EQ(r->ext_len, 4095u);
    EXPECT_EQ(r->num_ext, 3u);
    testing::internal::CaptureStderr();
    // A null value is fine with length 0: it takes an entry slot but no bytes, even with the area
    // full. The capture covers this call and the next, so the single message expected below also
    // shows that this one was silent.
    add_request_extend(r.get(), REQ_TAG_APP, 0, nullptr);
    EXPECT_EQ(r->num_ext, 4u) << "an empty value still fits";
    add_request_extend(r.get(), REQ_TAG_APP, 1, a.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Request exceed extend length!\n");

    // The space test measures a Base64 value by its encoded length.
    ReqPtr s = new_req();
    std::string enc = z("^BASE64^YWJj");
    add_request_extend(s.get(), REQ_TAG_HOST, static_cast<int>(enc.size()), enc.data());
    // The prefix is dropped and "YWJj" decodes to "abc"; with its closing zero byte that is 4
    // stored bytes instead of the 13 passed in.
    EXPECT_EQ(s->ext_len, 4u);
    EXPECT_EQ(std::string(s->v, 4), z("abc"));

    // Decoded values above 1023 bytes are refused like an over-long entry.
    std::vector<char> raw(1024, 'r');
    std::vector<char> b64(2000);
    // 1023 bytes is the largest decoded value accepted. With the closing zero byte it adds 1024 to
    // ext_len. Its encoding is 1364 characters, which fits the 2000-byte buffer.
    int m = base64(raw.data(), b64.data(), 1023);
    std::string ok = z("^BASE64^" + std::string(b64.data(), m));
    add_request_extend(s.get(), REQ_TAG_HOST, static_cast<int>(ok.size()), ok.data());
    EXPECT_EQ(s->num_ext, 2u);
    EXPECT_EQ(s->ext_len, 4u + 1024u);
    // One byte more encodes to 1368 characters. With 1028 bytes in use there is still plenty of
    // space below 4095, so this refusal comes from the limit on decoded length and not from a full
    // area.
    m = base64(raw.data(), b64.data(), 1024);
    std::string big = z("^BASE64^" + std::string(b64.data(), m));
    testing::internal::CaptureStderr();
    add_request_extend(s.get(), REQ_TAG_HOST, static_cast<int>(big.size()), big.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Request exceed extend length!\n");
    EXPECT_EQ(s->num_ext, 2u);

    // Thirty-two entries at most.
    ReqPtr t = new_req();
    std::string one = z("x");
    testing::internal::CaptureStderr();
    // Each entry is only two bytes, so the 32 accepted ones use 64 bytes. The remaining eight are
    // refused by the entry count alone, with the same message as for lack of space.
    for (int i = 0; i < 40; i++) add_request_extend(t.get(), REQ_TAG_APP, 2, one.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t->num_ext, 32u);
    EXPECT_EQ(t->ext_len, 64u);
    EXPECT_NE(err.find("Request exceed extend length!"), std::string::npos);
}

TEST(GetTimeRange, WindowsAppendAndSkipBadItems) {
    // Times become minutes since midnight: 08:00 is 8 * 60 = 480 and 13:30 is 13 * 60 + 30 = 810.
    // The bad item leaves no gap, so the third window lands in slot 1.
    ReqPtr r = parsed({"--time_range", "08:00-12:00,bad,13:30-18:00"});
    ASSERT_EQ(r->num_time_range, 2);
    EXPECT_EQ(r->time_range[0].start_minute, 480u);
    EXPECT_EQ(r->time_range[0].end_minute, 720u);
    EXPECT_EQ(r->time_range[1].start_minute, 810u);
    EXPECT_EQ(r->time_range[1].end_minute, 1080u);

    // A second option writes its windows from the first slot while its count
    // adds to the one held; a part without ":" keeps the slot's value.
    char more[] = "01:05-x";
    // The start 01:05 becomes 65 in slot 0, while "x" has no colon and slot 0 keeps its old end of
    // 720. The count goes from 2 to 3, so slot 2 is now counted though nothing was written to it.
    get_time_range(r.get(), more);
    ASSERT_EQ(r->num_time_range, 3);
    EXPECT_EQ(r->time_range[0].start_minute, 65u);
    EXPECT_EQ(r->time_range[0].end_minute, 720u);
    EXPECT_EQ(r->time_range[1].start_minute, 810u);
    EXPECT_EQ(r->time_range[1].end_minute, 1080u);
    EXPECT_EQ(r->time_range[2].start_minute, 0u);
    EXPECT_EQ(r->time_range[2].end_minute, 0u);
    get_time_range(r.get(), nullptr);
    EXPECT_EQ(r->num_time_range, 3);

    // The count stops at the list's room; a call holds at most eight windows.
    r->time_range[7].start_minute = 4242;
    char many[] = "0:01-0:02,0:03-0:04,0:05-0:06,0:07-0:08,0:09-0:10,0:11-0:12,0:13-0:14";
    get_time_range(r.get(), many);
    EXPECT_EQ(r->num_time_range, 8);
    EXPECT_EQ(r->time_range[6].start_minute, 13u);
    EXPECT_EQ(r->time_range[7].start_minute, 4242u);
}

// Callback for aait_walk. A tree slot holds the head of a circular list; the head itself carries
// no data, so the loop starts behind it and ends on returning to it. list_entry gets from the
// embedded link to its record. Records are copied out, but their link members still point into the
// original list and must not be followed.
int collect_ids(void** slot, void* arg) {
    auto* out = static_cast<std::vector<PROFILE_DATA_T>*>(arg);
    auto* head = static_cast<list_head_t*>(*slot);
    for (list_head_t* p = head->next; p != head; p = p->next)
        out->push_back(*list_entry(p, PROFILE_DATA_T, list));
    return 1;
}

TEST(GetPrefixArg, FillsBothTrees) {
    struct StackFree {
        void operator()(mstack_t* m) const { std::free(m); }
    };
    // The deleter uses free(), so the stack is released when the test returns, also when an ASSERT
    // ends it early.
    std::unique_ptr<mstack_t, StackFree> stack(mstack_create(1 << 20));
    ReqPtr r = new_req();
    // Both trees start as null and are passed by address, so get_prefix_arg can create them when
    // the first prefix of that family arrives.
    aait_t *v4t = nullptr, *v6t = nullptr;
    uint8_t match = 0;
    // One argument mixes both families and an exclusion. The last item is 1100 digits and no
    // address; it must not disturb the prefixes read before it.
    std::string s = "10.0.0.0/8,2001:db8::/32,!10.1.0.0/16," + std::string(1100, '1');
    get_prefix_arg(r.get(), s.data(), 5, 2, &v4t, &v6t, stack.get(), &match);
    EXPECT_EQ(match, 2);

    uint32_t in, ex;
    inet_pton(AF_INET, "10.2.0.1", &in);
    inet_pton(AF_INET, "10.1.0.1", &ex);
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8::7", a6);
    EXPECT_EQ(check_range_match(v4t, v6t, 0, reinterpret_cast<uint8_t*>(&in), 0), 1);
    EXPECT_EQ(check_range_match(v4t, v6t, 1, a6, 0), 1);

    std::vector<PROFILE_DATA_T> got;
    aait_walk(v4t, &ex, 4, collect_ids, &got);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& p : got) {
        EXPECT_EQ(p.id, 5u);
        EXPECT_EQ(p.idx, 5u);
        EXPECT_EQ(p.flag, 4); // group 0: global
        EXPECT_EQ(p.dir, 2);
    }
    EXPECT_EQ(got[1].permit, 2);

    // A request of a group: entries of that group, not global.
    ReqPtr g = new_req();
    g->group_id = 3;
    // A fresh tree keeps the entries of the first call out of this walk. v6t can be passed again
    // because the argument holds no IPv6 prefix.
    aait_t* gt = nullptr;
    match = 0;
    std::string only_ex = "!1.1.1.1";
    get_prefix_arg(g.get(), only_ex.data(), 1, 1, &gt, &v6t, stack.get(), &match);
    // An argument made only of exclusions does not mark its side as having something to match.
    EXPECT_EQ(match, 0);
    got.clear();
    inet_pton(AF_INET, "1.1.1.1", &in);
    aait_walk(gt, &in, 4, collect_ids, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].group_id, 3u);
    EXPECT_EQ(got[0].flag, 0);
}

TEST(GetPortArg, AppendsAndMarksTheSide) {
    ReqPtr r = parsed({"-P", "tcp:1"});
    // A writable array, because the function takes a non-const string. Its two items follow the
    // one already held, and side 2 joins side 1 in the mask.
    char more[] = "udp:2,!tcp:3";
    get_port_arg(r.get(), more, 2);
    EXPECT_EQ(r->port_dir, 3);
    ASSERT_EQ(r->num_port, 3);
    EXPECT_EQ(r->port[1].protocol, 17);
    EXPECT_EQ(r->port[2].permit, 2);
    // An empty argument must not mark its side either: port_dir stays 3 although side 4 was
    // passed.
    char empty[] = "";
    get_port_arg(r.get(), empty, 4);
    EXPECT_EQ(r->port_dir, 3);
    // Pretends the list is full at its room of 32. The call must then add nothing, rather than
    // write past the last slot or raise the count.
    r->num_port = 32;
    get_port_arg(r.get(), more, 1);
    EXPECT_EQ(r->num_port, 32);
}

} // namespace

namespace {

// What the scanner says about a bad option, as the option scanner of the C
// library words it; parse_request goes on with the rest.
struct ScanCase {
    std::vector<std::string> args;
    // The complete stderr text expected, so an extra message fails just like a missing one. Empty
    // means the scanner must stay silent.
    std::string said;
};

const std::vector<ScanCase>& scan_cases() {
    // A bad letter does not end its cluster: "-12" is reported twice, and in "-1Qx" the scan goes
    // on to "Q", which takes "x" as its argument. Long names may be shortened while unique, and a
    // message about such an option names it in full, as "--empty" shows. An ambiguous or unknown
    // one is quoted as typed, with its "=" part.
    static const std::vector<ScanCase> cases = {
        {{"-1"}, "report: invalid option -- '1'\n"},
        {{"-a"}, "report: option requires an argument -- 'a'\n"},
        {{"-12", "-Q", "x"}, "report: invalid option -- '1'\nreport: invalid option -- '2'\n"},
        {{"-1Qx", "-:"}, "report: invalid option -- '1'\nreport: invalid option -- ':'\n"},
        {{"--nosuch=3"}, "report: unrecognized option '--nosuch=3'\n"},
        {{"--empty=1"}, "report: option '--empty_event' doesn't allow an argument\n"},
        {{"--empty_event=1", "-1"},
         "report: option '--empty_event' doesn't allow an argument\n"
         "report: invalid option -- '1'\n"},
        {{"-Q", "x", "--event_id"}, "report: option '--event_id' requires an argument\n"},
        {{"--match_"},
         "report: option '--match_' is ambiguous; possibilities: '--match_reputation' "
         "'--match_log_time' '--match_blacklist'\n"},
        {{"--ev=1", "--zzz"},
         "report: option '--ev=1' is ambiguous; possibilities: '--event_id' '--event_type'\n"
         "report: unrecognized option '--zzz'\n"},
        {{"stray", "--ext1", "v", "-9"}, "report: invalid option -- '9'\n"},
        {{"--ext1", "v", "-Q", "x"}, ""},
    };
    return cases;
}

} // namespace

TEST(ParseRequest, BadOptionsAreReportedInTheScannersWords) {
    for (const auto& c : scan_cases()) {
        std::string what;
        for (auto& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        testing::internal::CaptureStderr();
        ReqPtr r = parsed(c.args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    }
    // A caller that silenced the scanner hears nothing, and keeps its setting.
    opterr = 0;
    testing::internal::CaptureStderr();
    ReqPtr r = parsed({"-1", "--nosuch"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(opterr, 0);
    // Back to the scanner's default, since later tests in the same process expect its messages.
    opterr = 1;
}
