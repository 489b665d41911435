// Criteria value parsers: element syntax, splitting styles, rooms, and the
// multi-byte event-name helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common_util.h"

namespace {

// Expected content of one PORT_T slot. In the cases below a real range such as 8000-8080 has
// priority 1 and a single port 0, with port_max equal to port. A permit of 1 means a plain
// element, 2 a negated one.
struct PortWant {
    int protocol, port, port_max, priority, permit;
};

// One call of get_port and the slots it must fill. With permit_arg 0 the element's own "!" decides
// the permit; with 1 the permit is imposed.
struct PortCase {
    const char* text;
    int permit_arg;
    std::vector<PortWant> want;
};

// Runs each text through get_port into a zeroed table and compares slot by slot. A "*" protocol is
// stored as 0, and names match in any case, while an unknown name such as "x" also reads as 0.
TEST(GetPort, ElementSyntax) {
    const std::vector<PortCase> cases = {
        {"tcp:8000-8080,*:53,icmp:*",
         0,
         {{6, 8000, 8080, 1, 1}, {0, 53, 53, 0, 1}, {1, 0, 0, 0, 1}}},
        {"!udp:53", 0, {{17, 53, 53, 0, 2}}},
        {"udp:53", 1, {{17, 53, 53, 0, 1}}},
        {"!udp:53",
         1,
         {{0, 53, 53, 0, 1}}}, // an imposed permit keeps the "!": "!udp" reads as protocol 0
        {"TCP:1,Tcp:2,6:3,60:4,61:5,17:6,170:7,UDP:8,ICMP:9,47:10,x:11",
         0,
         {{6, 1, 1, 0, 1},
          {6, 2, 2, 0, 1},
          {6, 3, 3, 0, 1},
          {6, 4, 4, 0, 1},
          {6, 5, 5, 0, 1},
          {17, 6, 6, 0, 1},
          {17, 7, 7, 0, 1},
          {17, 8, 8, 0, 1},
          {1, 9, 9, 0, 1},
          {47, 10, 10, 0, 1},
          {0, 11, 11, 0, 1}}},
        {"80,,tcp:443,", 0, {{6, 443, 443, 0, 1}}},                    // no ":" uses no slot
        {"tcp:70000", 0, {{6, 70000 & 0xFFFF, 70000 & 0xFFFF, 0, 1}}}, // cut to 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser takes a writable char*, so it gets a copy; comparing that copy with c.text at
        // the end shows that the text was put back.
        std::string t = c.text;
        PORT_T p[PORT_MAX_ENTRIES];
        std::memset(p, 0, sizeof p);
        // The 2 is the direction, copied into each slot, and the 0 is the number of slots already
        // filled, so the returned total equals the number parsed here.
        int n = get_port(t.data(), 2, 0, p, c.permit_arg);
        // This must stop the test on a mismatch, because the loop below indexes c.want with n.
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(p[i].protocol, c.want[i].protocol) << i;
            EXPECT_EQ(p[i].port, c.want[i].port) << i;
            EXPECT_EQ(p[i].port_max, c.want[i].port_max) << i;
            EXPECT_EQ(p[i].priority, c.want[i].priority) << i;
            EXPECT_EQ(p[i].permit, c.want[i].permit) << i;
            EXPECT_EQ(p[i].dir, 2) << i;
        }
        EXPECT_EQ(t, c.text) << "field-style parsers give the text back";
    }
}

// Offers 40 elements to a table of 32. The extra slot at index 32 is a guard filled with 0xEE, so
// a write past the room shows up as a changed byte.
TEST(GetPort, RoomOfThirtyTwo) {
    std::string many;
    for (int i = 0; i < 40; i++) many += "tcp:" + std::to_string(i) + ",";
    PORT_T p[PORT_MAX_ENTRIES + 1];
    std::memset(p, 0xEE, sizeof p);
    EXPECT_EQ(get_port(many.data(), 1, 0, p, 0), 32);
    EXPECT_EQ(p[32].protocol, 0xEE);
    // Element i carries port i, so port 31 in the last slot shows that the first 32 elements were
    // kept in order.
    EXPECT_EQ(p[31].port, 31);

    // Appending: port_p is the slot at num_port.
    std::memset(p, 0xEE, sizeof p);
    // Two slots are left: tcp:0 goes to slot 30 and tcp:1 to slot 31. The result is the new total,
    // 32, and not the two that were added.
    EXPECT_EQ(get_port(many.data(), 1, 30, p + 30, 0), 32);
    EXPECT_EQ(p[31].port, 1);
    EXPECT_EQ(p[32].protocol, 0xEE);
    // With a full table, port_p points at the guard slot itself, which must stay as it was.
    EXPECT_EQ(get_port(many.data(), 1, 32, p + 32, 0), 32);
    EXPECT_EQ(p[32].protocol, 0xEE);
    // A null text adds nothing and hands the given count back.
    EXPECT_EQ(get_port(nullptr, 1, 5, p, 0), 5);
}

// Reads the protocol out of a range key by copying its four bytes into a PORT_AAIT_T. Unlike the
// port, it needs no byte swap.
uint16_t key_prot(uint32_t k) {
    PORT_AAIT_T a;
    std::memcpy(&a, &k, 4);
    return a.prot;
}

// The port inside a key is in network byte order, high byte first, which is what lets memcmp order
// keys by port; ntohs turns it back for comparison.
uint16_t key_port(uint32_t k) {
    PORT_AAIT_T a;
    std::memcpy(&a, &k, 4);
    return ntohs(a.port);
}

// Covers the segment form of the port parser, which builds first/last keys and expands "*" into
// one TCP entry and one UDP entry.
TEST(GetPortRange, SegmentSyntaxAndKeys) {
    std::string t = "tcp:8000-8080,*:53";
    RANGE_V4_T r[8];
    // Starting from -1 shows that the count is set by the call and not added to.
    int n = -1;
    // The result counts ports, not entries: 8000-8080 is 81 ports and "*:53" counts once although
    // it fills two entries, which gives 82.
    EXPECT_EQ(get_port_range(t.data(), r, &n), 82);
    ASSERT_EQ(n, 3);
    const int want[3][3] = {{6, 8000, 8080}, {6, 53, 53}, {17, 53, 53}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r[i].permit, 1);
        // The caller passes no direction to this function; its entries carry 4.
        EXPECT_EQ(r[i].dir, 4);
        EXPECT_EQ(key_prot(r[i].first), want[i][0]);
        EXPECT_EQ(key_prot(r[i].last), want[i][0]);
        EXPECT_EQ(key_port(r[i].first), want[i][1]);
        EXPECT_EQ(key_port(r[i].last), want[i][2]);
    }
    // Keys order by protocol, then port, as byte strings.
    EXPECT_LT(std::memcmp(&r[1].first, &r[0].first, 4), 0);
    // Protocol outweighs port: TCP 8080 sorts before UDP 53 because 6 is less than 17.
    EXPECT_LT(std::memcmp(&r[0].last, &r[2].first, 4), 0);

    // "80" has no colon and yields no entry, so three entries remain, with 1, 2 and 1 ports.
    // get_port, in contrast, does know "TCP".
    std::string u = "TCP:80,80,udp:1-2,47:5";
    n = 0;
    EXPECT_EQ(get_port_range(u.data(), r, &n), 1 + 2 + 1);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(key_prot(r[0].first), 0); // upper-case names are not known here
    EXPECT_EQ(key_prot(r[1].first), 17);
    EXPECT_EQ(key_prot(r[2].first), 47);

    // A null text returns 0 and does not touch the count, so a caller must set it beforehand.
    n = 7;
    EXPECT_EQ(get_port_range(nullptr, r, &n), 0);
    EXPECT_EQ(n, 7);
}

TEST(GetPortRange, RoomCountsBothEntriesOfAStar) {
    // One entry more than the room, filled with 0xEE below, serves as the guard.
    std::vector<RANGE_V4_T> r(RANGE_V4_MAX_ENTRIES + 1);
    std::memset(r.data(), 0xEE, r.size() * sizeof r[0]);
    std::string t;
    // Each "*" needs two entries, so this many elements ask for six entries more than the room
    // holds.
    for (int i = 0; i < RANGE_V4_MAX_ENTRIES / 2 + 3; i++) t += "*:" + std::to_string(i) + ",";
    int n = 0;
    get_port_range(t.data(), r.data(), &n);
    EXPECT_EQ(n, RANGE_V4_MAX_ENTRIES);
    EXPECT_EQ(r.back().permit, 0xEE);
    // An odd start leaves room for the TCP half of a "*" only.
    std::string odd = "1:1," + t;
    n = 0;
    get_port_range(odd.data(), r.data(), &n);
    EXPECT_EQ(n, RANGE_V4_MAX_ENTRIES);
    // "1:1" takes entry 0, so each pair starts at an odd index. The last index is odd too, and the
    // TCP half lands there while the UDP half is dropped.
    EXPECT_EQ(key_prot(r[RANGE_V4_MAX_ENTRIES - 1].first), 6);
    EXPECT_EQ(r.back().permit, 0xEE);
}

// Each block feeds one parser. Where a text has empty elements, they are skipped and use no slot,
// unlike in get_int_list and get_vlan below.
TEST(TokenParsers, SplittingAndValues) {
    {
        std::string t = ",CN,,!US,";
        LOC_T l[LOC_MAX_ENTRIES];
        ASSERT_EQ(get_loc(t.data(), 2, l), 2);
        EXPECT_EQ(std::string(l[0].loc, 2), "CN");
        EXPECT_EQ(l[0].permit, 1);
        EXPECT_EQ(l[0].dir, 2);
        EXPECT_EQ(std::string(l[1].loc, 2), "US");
        EXPECT_EQ(l[1].permit, 2);
    }
    {
        // "12" has no colon and is dropped, while the explicit 0 in "9:0" is a valid ifindex and
        // is kept.
        std::string t = "3:7,,9:0,12";
        INTERFACE_T i[INTERFACE_MAX_ENTRIES];
        ASSERT_EQ(get_interface(t.data(), 1, i), 2);
        EXPECT_EQ(i[0].router_id, 3u);
        EXPECT_EQ(i[0].ifindex, 7u);
        EXPECT_EQ(i[1].router_id, 9u);
        EXPECT_EQ(i[1].ifindex, 0u);
        EXPECT_EQ(i[1].dir, 1u);
    }
    {
        std::string longname(60, 'e');
        std::string t = "eth0,," + longname;
        INTF_T f[INTF_MAX_ENTRIES];
        // The fill is not zero, so the names below end where expected only if the parser writes
        // the terminators itself. It also shows that the third slot stays untouched.
        std::memset(f, 0x7F, sizeof f);
        ASSERT_EQ(get_interface_arg(t.data(), 4, f), 2);
        EXPECT_STREQ(f[0].name, "eth0");
        EXPECT_EQ(f[1].dir, 4u);
        EXPECT_EQ(std::string(f[1].name), longname.substr(0, 39)); // cut and terminated
        EXPECT_EQ(f[2].dir, 0x7F7F7F7Fu);
    }
    {
        // Text that is no number still takes a slot, as 0, and a negative number wraps: -3 is
        // stored as 4294967293.
        std::string t = "101,102,,x,-3";
        std::vector<uint32_t> d(DEVICE_MAX_ENTRIES);
        ASSERT_EQ(get_device(t.data(), d.data()), 4);
        EXPECT_EQ(d[0], 101u);
        EXPECT_EQ(d[1], 102u);
        EXPECT_EQ(d[2], 0u);
        EXPECT_EQ(d[3], uint32_t(-3));
    }
    {
        std::string t = "1, 2,3x";
        uint32_t s[SEVERITY_MAX_ENTRIES];
        ASSERT_EQ(get_nseverity(t.data(), s), 3);
        EXPECT_EQ(s[1], 2u); // atoi skips the blank
        EXPECT_EQ(s[2], 3u);
    }
    {
        // Each element contributes its first character: info, trap and warn become i, t and w.
        std::string t = "info,,trap,warn";
        char c[4] = {'x', 'x', 'x', 'x'};
        ASSERT_EQ(get_char_list(t.data(), c), 3);
        EXPECT_EQ(std::string(c, 4), "itwx"); // no terminator written
    }
}

TEST(TokenParsers, EventTypesStopAtSixteen) {
    std::string t;
    // Builds seventeen one-letter elements, a to q; the last one must not be stored.
    for (char c = 'a'; c < 'a' + 17; c++) t += std::string(1, c) + ",";
    char ev[17];
    std::memset(ev, '#', sizeof ev);
    EXPECT_EQ(get_event_type(t.data(), ev), 16);
    EXPECT_EQ(std::string(ev, 16), "abcdefghijklmnop");
    EXPECT_EQ(ev[16], '#');
}

TEST(GetIdList, PermitsAndMatchMask) {
    std::string t = "3,!5";
    ID_T ids[ID_LIST_MAX_ENTRIES];
    uint8_t match = 0;
    ASSERT_EQ(get_id_list(t.data(), 2, ids, &match), 2);
    // The mask receives the direction, 2, because the plain id 3 is in the list. A list of
    // exclusions alone leaves it at 0, as "!5" shows below.
    EXPECT_EQ(match, 2);
    EXPECT_EQ(ids[0].id, 3u);
    EXPECT_EQ(ids[0].permit, 1);
    EXPECT_EQ(ids[1].id, 5u);
    EXPECT_EQ(ids[1].permit, 2);
    EXPECT_EQ(ids[1].dir, 2);

    std::string ex = "!5";
    match = 0;
    EXPECT_EQ(get_id_list(ex.data(), 2, ids, &match), 1);
    EXPECT_EQ(match, 0);
    std::string in = "7";
    // The match pointer is optional; null is accepted even when a plain id would set the mask.
    EXPECT_EQ(get_id_list(in.data(), 1, ids, nullptr), 1);
}

// Every list parser given the room left stores no more than it, returns
// what it stored, and leaves the slot after the room untouched.
TEST(ListParsers, StoreAtMostTheRoomLeft) {
    std::string ten = "1,2,3,4,5,6,7,8,9,10";
    // Must stay a compile-time constant: it sizes the arrays below, and the lambdas without a
    // capture list can read it only for that reason.
    const int room = 3;
    struct Guarded {
        uint32_t v[room + 1];
    };
    // Runs one uint32_t parser on a fresh copy of the text and checks the returned count, the
    // guard value and the last stored value. That value is 3 because the elements count up from 1.
    auto check_u32 = [&](auto parse, const char* what) {
        std::string t = ten;
        Guarded g;
        std::memset(&g, 0xEE, sizeof g);
        EXPECT_EQ(parse(t.data(), g.v), room) << what;
        EXPECT_EQ(g.v[room], 0xEEEEEEEEu) << what;
        EXPECT_EQ(g.v[room - 1], 3u) << what;
    };
    check_u32([](char* s, uint32_t* v) { return get_device_n(s, v, room); }, "get_device");
    check_u32([](char* s, uint32_t* v) { return get_nseverity_n(s, v, room); }, "get_nseverity");
    check_u32([](char* s, uint32_t* v) { return get_int_list_n(s, v, room); }, "get_int_list");

    // The text is set again before each parser, so no call depends on what the previous one left
    // in it.
    std::string t = ten;
    ID_T ids[room + 1];
    std::memset(ids, 0xEE, sizeof ids);
    uint8_t match = 0;
    EXPECT_EQ(get_id_list_n(t.data(), 1, ids, &match, room), room);
    EXPECT_EQ(ids[room].permit, 0xEE);

    t = "AA,BB,CC,DD,EE";
    LOC_T loc[room + 1];
    std::memset(loc, 0xEE, sizeof loc);
    EXPECT_EQ(get_loc_n(t.data(), 1, loc, room), room);
    EXPECT_EQ(loc[room].permit, 0xEE);

    t = ten;
    PORT_T vl[room + 1];
    std::memset(vl, 0xEE, sizeof vl);
    EXPECT_EQ(get_vlan_n(t.data(), 1, vl, room), room);
    EXPECT_EQ(vl[room].dir, 0xEE);

    t = "1:1,2:2,3:3,4:4";
    INTERFACE_T itf[room + 1];
    std::memset(itf, 0xEE, sizeof itf);
    EXPECT_EQ(get_interface_n(t.data(), 1, itf, room), room);
    EXPECT_EQ(itf[room].dir, 0xEEEEEEEEu);

    t = "a,b,c,d,e";
    INTF_T nm[room + 1];
    std::memset(nm, 0xEE, sizeof nm);
    EXPECT_EQ(get_interface_arg_n(t.data(), 1, nm, room), room);
    EXPECT_EQ(nm[room].dir, 0xEEEEEEEEu);
    char ch[room + 1];
    std::memset(ch, '#', sizeof ch);
    t = "a,b,c,d,e";
    EXPECT_EQ(get_char_list_n(t.data(), ch, room), room);
    EXPECT_EQ(ch[room], '#');

    // No room at all: nothing stored, nothing written.
    uint32_t one = 0xEEEEEEEEu;
    t = ten;
    // The destination is a single variable: if a room of 0 were ignored, the first element would
    // overwrite it with 1.
    EXPECT_EQ(get_int_list_n(t.data(), &one, 0), 0);
    EXPECT_EQ(get_device_n(t.data(), &one, 0), 0);
    EXPECT_EQ(one, 0xEEEEEEEEu);
}

// Parses a text of room + 3 elements ("1:1,2:2,...") into room + 1 slots of
// T and checks that exactly room were stored and the slot after them kept.
template <class T, class F> void expect_room(const char* what, int room, F parse) {
    // The colon in each element is there for get_interface, which stores nothing for an element
    // without one.
    std::string t;
    for (int i = 1; i <= room + 3; i++) t += std::to_string(i) + ":" + std::to_string(i % 7) + ",";
    std::vector<T> a(static_cast<size_t>(room) + 1);
    std::memset(static_cast<void*>(a.data()), 0, a.size() * sizeof(T));
    std::memset(static_cast<void*>(&a[room]), 0xEE, sizeof(T));
    EXPECT_EQ(parse(t.data(), a.data()), room) << what;
    // Looks at each byte of the guard slot, so a write to any field is noticed, not just to the
    // one a test happens to read.
    const auto* g = reinterpret_cast<const unsigned char*>(&a[room]);
    EXPECT_TRUE(std::all_of(g, g + sizeof(T), [](unsigned char b) { return b == 0xEE; }))
        << what << " wrote past its room";
}

// Report programs call the parsers with these argument lists; a room
// parameter added to one of them breaks every such caller.
static_assert(std::is_same_v<decltype(&get_port), int (*)(char*, int, int, PORT_T*, int)>);
// Taking the address inside decltype also stops compiling if the function gains an overload, and a
// parameter with a default value still changes the type.
static_assert(std::is_same_v<decltype(&get_port_range), int (*)(char*, RANGE_V4_T*, int*)>);
static_assert(std::is_same_v<decltype(&get_loc), int (*)(char*, int, LOC_T*)>);
static_assert(std::is_same_v<decltype(&get_interface), int (*)(char*, int, INTERFACE_T*)>);
static_assert(std::is_same_v<decltype(&get_interface_arg), int (*)(char*, int, INTF_T*)>);
static_assert(std::is_same_v<decltype(&get_device), int (*)(char*, uint32_t*)>);
static_assert(std::is_same_v<decltype(&get_event_type), int (*)(char*, char*)>);
static_assert(std::is_same_v<decltype(&get_nseverity), int (*)(char*, uint32_t*)>);
static_assert(std::is_same_v<decltype(&get_int_list), int (*)(char*, uint32_t*)>);
static_assert(std::is_same_v<decltype(&get_id_list), int (*)(char*, int, ID_T*, uint8_t*)>);
static_assert(std::is_same_v<decltype(&get_char_list), int (*)(char*, char*)>);
static_assert(std::is_same_v<decltype(&get_vlan), int (*)(char*, int, PORT_T*)>);
static_assert(std::is_same_v<decltype(&get_range_arg),
                             void (*)(char*, int, uint8_t*, RANGE_T*, uint8_t*, uint8_t*)>);

// The plain forms stop at the room of their destination.
TEST(ListParsers, PlainFormsStopAtTheirBuiltInRoom) {
    // The rooms are plain numbers, not the *_MAX_ENTRIES names, so a parser whose limit changes
    // fails here even if its constant changes with it.
    expect_room<LOC_T>("get_loc", 16, [](char* s, LOC_T* a) { return get_loc(s, 1, a); });
    expect_room<INTERFACE_T>("get_interface", 32,
                             [](char* s, INTERFACE_T* a) { return get_interface(s, 1, a); });
    expect_room<INTF_T>("get_interface_arg", 32,
                        [](char* s, INTF_T* a) { return get_interface_arg(s, 1, a); });
    expect_room<uint32_t>("get_device", 8192,
                          [](char* s, uint32_t* a) { return get_device(s, a); });
    expect_room<uint32_t>("get_nseverity", 16,
                          [](char* s, uint32_t* a) { return get_nseverity(s, a); });
    expect_room<uint32_t>("get_int_list", 16,
                          [](char* s, uint32_t* a) { return get_int_list(s, a); });
    expect_room<ID_T>("get_id_list", 64,
                      [](char* s, ID_T* a) { return get_id_list(s, 1, a, nullptr); });
    expect_room<PORT_T>("get_vlan", 16, [](char* s, PORT_T* a) { return get_vlan(s, 1, a); });
}

// An empty element is stored as 0 and ends the list: "1,,2" gives 1 and 0, and the 2 is never
// reached. Text that is no number also reads as 0 but parsing goes on, so "x,3" gives 0 and 3. A
// wholly empty text gives nothing, yet "{" and "{}" give one 0.
TEST(GetIntList, FieldStyleWithBraces) {
    struct {
        const char* text;
        std::vector<uint32_t> want;
    } cases[] = {
        {"{1,4}", {1, 4}}, {"1,4", {1, 4}}, {"1,2,", {1, 2, 0}}, {"1,,2", {1, 0}}, {",5", {0}},
        {"{", {0}},        {"{}", {0}},     {"{7", {7}},         {"x,3", {0, 3}},  {"", {}},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        uint32_t v[INT_LIST_MAX_ENTRIES];
        int n = get_int_list(t.data(), v);
        EXPECT_EQ(std::vector<uint32_t>(v, v + n), c.want) << c.text;
    }
    EXPECT_EQ(get_int_list(nullptr, nullptr), 0);
}

// A closing brace is removed only together with an opening one, so "1,2}" stays whole and "{{1}}"
// loses just its outer pair.
TEST(RemoveBrackets, OnePairOnly) {
    std::string a = "{1,2}", b = "1,2}", c = "{{1}}", d = "{";
    EXPECT_STREQ(remove_brackets(a.data()), "1,2");
    EXPECT_STREQ(remove_brackets(b.data()), "1,2}");
    EXPECT_STREQ(remove_brackets(c.data()), "{1}");
    EXPECT_STREQ(remove_brackets(d.data()), "");
}

TEST(GetVlan, EmptyElementsReadAsZero) {
    std::string t = "10-20,30";
    PORT_T p[VLAN_MAX_ENTRIES];
    // The fill makes the fields that get_vlan leaves alone visible; a caller that needs protocol
    // or permit must set them.
    std::memset(p, 0xAA, sizeof p);
    ASSERT_EQ(get_vlan(t.data(), 1, p), 2);
    EXPECT_EQ(p[0].port, 10);
    EXPECT_EQ(p[0].port_max, 20);
    EXPECT_EQ(p[0].priority, 1);
    EXPECT_EQ(p[1].port, 30);
    EXPECT_EQ(p[1].port_max, 30);
    EXPECT_EQ(p[1].priority, 0);
    EXPECT_EQ(p[1].dir, 1);
    EXPECT_EQ(p[1].protocol, 0xAA); // not written
    EXPECT_EQ(p[1].permit, 0xAA);

    std::string u = "10,";
    // The empty element after the last comma takes a slot of its own, so "10," yields VLAN 10 and
    // VLAN 0.
    ASSERT_EQ(get_vlan(u.data(), 2, p), 2);
    EXPECT_EQ(p[1].port, 0);
    EXPECT_EQ(p[1].port_max, 0);
}

TEST(GetRangeArg, MasksAndRoomOverCalls) {
    RANGE_T r[RANGE_MAX_ENTRIES];
    uint8_t num = 0, rdir = 0, rmatch = 0;
    std::string a = "!10.0.0.0/8", b = "1.1.1.1,!2.2.2.2";
    get_range_arg(a.data(), 1, &num, r, &rdir, &rmatch);
    EXPECT_EQ(num, 1);
    EXPECT_EQ(rdir, 1);
    EXPECT_EQ(rmatch, 0);
    get_range_arg(b.data(), 2, &num, r, &rdir, &rmatch);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(rdir, 3);
    EXPECT_EQ(rmatch, 2);
    // Even without a text the direction is recorded, 3 | 4 = 7, while the count stays.
    get_range_arg(nullptr, 4, &num, r, &rdir, &rmatch);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(rdir, 7);

    std::string many;
    for (int i = 0; i < 80; i++) many += "9.9.9." + std::to_string(i % 250) + ",";
    // Three ranges are already stored, so the 80 new ones start at slot 3 and stop at the room;
    // the repeated call then finds the table full.
    get_range_arg(many.data(), 1, &num, r, &rdir, &rmatch);
    EXPECT_EQ(num, RANGE_MAX_ENTRIES);
    get_range_arg(many.data(), 1, &num, r, &rdir, &rmatch);
    EXPECT_EQ(num, RANGE_MAX_ENTRIES);
    // A count already past the room (a caller's value) writes nothing.
    num = 200;
    get_range_arg(many.data(), 1, &num, r, &rdir, &rmatch);
    EXPECT_EQ(num, 200);
}

// Each call yields one keyword and the operator that follows it: 1 for "+", 2 for "!", 0 at the
// end of the text, and -1 when nothing is left. An operator in front of the first keyword is
// skipped, but a lone "+" still gives one empty keyword.
TEST(GetKeyword, OperatorsAfterEachKeyword) {
    struct {
        const char* text;
        std::vector<std::pair<std::string, int>> want;
    } cases[] = {
        {"SQL+Bittorent", {{"SQL", 1}, {"Bittorent", 0}}},
        {"!SQL!Bittorent", {{"SQL", 2}, {"Bittorent", 0}}},
        {"+SQL", {{"SQL", 0}}},
        {"a+!b", {{"a", 1}, {"b", 0}}}, // the "!" in front of b is stepped over unreported
        {"+", {{"", 0}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        char *s = t.data(), *tok = nullptr;
        std::vector<std::pair<std::string, int>> got;
        // tok is copied into a string before the next call moves on. The limit of ten ends the
        // loop even if -1 never comes.
        for (int r; (r = get_keyword(&s, &tok)) != -1 && got.size() < 10;) got.emplace_back(tok, r);
        EXPECT_EQ(got, c.want) << c.text;
    }
    char *null_s = nullptr, *tok = nullptr;
    // A null text behind the pointer counts as the end.
    EXPECT_EQ(get_keyword(&null_s, &tok), -1);
}

TEST(EventNames, MultiByteCharactersStayWhole) {
    const std::string two = "\xE4\xB8\xAD\xE6\x96\x87"; // two 3-byte characters
    const std::string four = two + two;
    // Here max_len includes the terminator: six bytes of text do not fit in 6, so one whole
    // character of 3 bytes remains, while 7 holds both.
    struct {
        std::string src;
        int max_len;
        std::string want;
    } agg[] = {
        {two, 6, "\xE4\xB8\xAD"},          {two, 7, two},        {"abcdef", 4, "abc"},
        {"ab" + two, 6, "ab\xE4\xB8\xAD"}, {"\xE4", 10, "\xE4"}, // a cut character at the source's end: nothing read past it
        {"\xE4\xB8", 10, "\xE4\xB8"},      {"abc", 1, ""},
    };
    for (const auto& c : agg) {
        char dst[32];
        std::memset(dst, '#', sizeof dst);
        int n = get_agg_event(dst, c.src.c_str(), c.max_len);
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.max_len;
        EXPECT_EQ(std::string(dst), c.want) << c.max_len;
        EXPECT_LT(n, c.max_len);
    }

    // copy_event trims harder than get_agg_event. For 12 bytes and max_len 10, nine bytes fit,
    // which is three characters, and the last of them is dropped as well, leaving six bytes. Even
    // a character that fits exactly is lost at the end.
    struct {
        std::string src;
        int max_len;
        std::string want;
    } cp[] = {
        {"abcdefghijkl", 10, "abcdefghi"},
        {"abcdef", 10, "abcdef"},      // shorter than max_len - 3: whole
        {"abcdefg", 10, "abcdefg"},    // the long path, nothing to trim
        {four, 10, two},               // cut in the fourth character, then the third goes too
        {four, 13, four.substr(0, 9)}, // 12 bytes: exact fit of three, the last still trimmed
        {"a\xC3\xA9", 4, "a\xC3"},     // only three-byte leads end the trim; others are passed over
        {"\xE4\xB8\xAD", 3, "\xE4"},   // the first byte is never looked at
    };
    for (const auto& c : cp) {
        char dst[32];
        std::memset(dst, '#', sizeof dst);
        copy_event(dst, c.src.c_str(), c.max_len);
        EXPECT_EQ(std::string(dst), c.want) << c.max_len << " " << c.src.size();
        // Index max_len lies just past the allowed area and still inside dst, as no case exceeds
        // 13 of its 32 bytes.
        EXPECT_EQ(dst[c.max_len], '#') << "written past max_len";
    }
    char keep[4] = "xy";
    // A null source leaves the destination as it was, without even emptying it.
    copy_event(keep, nullptr, 4);
    EXPECT_STREQ(keep, "xy");
}

} // namespace
