// Address range parsers, range trees under the three combination rules, and
// the criteria comparators.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common_util.h"

namespace {

// A single free releases the whole stack. The tree nodes, list heads and entries carved from it go
// with it, so a tree must not be walked once its stack is gone.
struct StackDeleter {
    void operator()(mstack_t* m) const { std::free(m); }
};
using Stack = std::unique_ptr<mstack_t, StackDeleter>;

// The size counts usable bytes and leaves out the stack's own header; StackOfNRangesHoldsNRanges
// depends on this when it expects an exact number of bytes to remain.
Stack make_stack(size_t size) {
    return Stack(mstack_create(size));
}

// Reads four bytes in network order. The text is copied into the returned string before the local
// buffer goes out of scope.
std::string v4(const uint8_t* a) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, a, buf, sizeof buf);
}

std::string v6(const uint8_t* a) {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, buf, sizeof buf);
}

// The argument is already in network order: its bytes are printed as they lie in memory, with no
// swap. Callers that hold a host-order number apply htonl first.
std::string v4u(uint32_t net) {
    return v4(reinterpret_cast<const uint8_t*>(&net));
}

// The result stays in network order, so its address can be handed straight to a tree walk as the
// 4-byte key.
uint32_t ip4(const char* s) {
    uint32_t a;
    EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
    return a;
}

std::array<uint8_t, 16> ip6(const char* s) {
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1) << s;
    return a;
}

// ---- get_range ----

struct RangeWant {
    // 1 includes the range and 2 excludes it; a leading '!' in the text gives 2.
    int permit;
    // 0 for IPv4 bounds, 1 for IPv6 bounds. It also selects which formatter the test uses to
    // compare them.
    int ip_flag;
    // Both bounds are inclusive, so a single address has first equal to last.
    const char* first;
    const char* last;
};

struct GetRangeCase {
    const char* text;
    int permit_arg;
    // The expected return value: last minus first, added up over the IPv4 elements modulo 2^32.
    // IPv6 elements add nothing, and a single address adds 0.
    uint32_t sum;
    std::vector<RangeWant> want;
};

TEST(GetRange, ParsesElementsAsTheSyntaxSays) {
    const std::vector<GetRangeCase> cases = {
        {"10.0.0.5/24", 1, 250, {{1, 0, "10.0.0.5", "10.0.0.255"}}},
        {"!192.168.1.0/24", 1, 255, {{2, 0, "192.168.1.0", "192.168.1.255"}}},
        {"!192.168.1.0/24", 2, 255, {{2, 0, "192.168.1.0", "192.168.1.255"}}},
        {"1.2.3.4,x,5.6.7.8", 1, 0, {{1, 0, "1.2.3.4", "1.2.3.4"}, {1, 0, "5.6.7.8", "5.6.7.8"}}},
        {"10.0.0.1-10.0.0.9", 1, 8, {{1, 0, "10.0.0.1", "10.0.0.9"}}},
        // No ordering check here; the sum wraps.
        {"10.0.0.9-10.0.0.1", 1, 0xFFFFFFF8u, {{1, 0, "10.0.0.9", "10.0.0.1"}}},
        {"1.2.3.4/0", 1, 0xFFFFFFFFu - 0x01020304u, {{1, 0, "1.2.3.4", "255.255.255.255"}}},
        {"1.2.3.4/32", 1, 0, {{1, 0, "1.2.3.4", "1.2.3.4"}}},
        {"1.2.3.4/40", 1, 0, {{1, 0, "1.2.3.4", "1.2.3.4"}}},
        // A length that is no number is 0: the element reaches the family's
        // highest address. A negative length is skipped, never widened.
        {"1.2.3.4/-3", 1, 0, {}},
        {"10.0.0.1/abc", 1, 0xFFFFFFFFu - 0x0A000001u, {{1, 0, "10.0.0.1", "255.255.255.255"}}},
        {"10.0.0.1/", 1, 0xFFFFFFFFu - 0x0A000001u, {{1, 0, "10.0.0.1", "255.255.255.255"}}},
        // Strict dotted quad only.
        {"10.1,1.2.3.256,01.2.3.4.5", 1, 0, {}},
        {",1.2.3.4\n", 1, 0, {{1, 0, "1.2.3.4", "1.2.3.4"}}},
        {"1.2.3.4,,5.6.7.8,", 1, 0, {{1, 0, "1.2.3.4", "1.2.3.4"}, {1, 0, "5.6.7.8", "5.6.7.8"}}},
        {"::ffff:1.2.3.4", 1, 0, {{1, 1, "::ffff:1.2.3.4", "::ffff:1.2.3.4"}}},
        {"2001:db8::/32", 1, 0, {{1, 1, "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}}},
        {"2001:db8::1/127", 1, 0, {{1, 1, "2001:db8::1", "2001:db8::1"}}},
        {"!fe80::1-fe80::ff,1.1.1.1",
         1,
         0,
         {{2, 1, "fe80::1", "fe80::ff"}, {1, 0, "1.1.1.1", "1.1.1.1"}}},
        {"fe80::/-1,::1-zz", 1, 0, {}},
        {"fe80::1/x,!fe80::/",
         1,
         0,
         {{1, 1, "fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
          {2, 1, "fe80::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser takes a writable buffer, so each row is parsed from its own copy and not from
        // the literal.
        std::string text = c.text;
        RANGE_T r[8];
        // The array is filled with a non-zero pattern so that the later checks for a zero pad and
        // zero address tails show that the parser wrote those bytes.
        std::memset(r, 0xAB, sizeof r);
        int n = 0;
        uint32_t sum = get_range(text.data(), r, &n, 2, c.permit_arg);
        EXPECT_EQ(sum, c.sum);
        // This has to stop the test on a mismatch, because the loop below indexes the expected
        // list with n.
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(r[i].permit, c.want[i].permit);
            EXPECT_EQ(r[i].dir, 2);
            EXPECT_EQ(r[i].pad, 0);
            EXPECT_EQ(r[i].ip_flag, c.want[i].ip_flag);
            if (c.want[i].ip_flag) {
                EXPECT_EQ(v6(r[i].first), c.want[i].first);
                EXPECT_EQ(v6(r[i].last), c.want[i].last);
            } else {
                EXPECT_EQ(v4(r[i].first), c.want[i].first);
                EXPECT_EQ(v4(r[i].last), c.want[i].last);
                // An IPv4 bound takes the first 4 of the 16 address bytes; the remaining 12 must
                // be cleared by the parser.
                static const uint8_t zeros[12] = {};
                EXPECT_EQ(std::memcmp(r[i].first + 4, zeros, 12), 0);
                EXPECT_EQ(std::memcmp(r[i].last + 4, zeros, 12), 0);
            }
        }
    }
}

// Null and empty text both return 0 and leave the count as it was, so a caller can pass an unset
// field.
TEST(GetRange, EmptyAndOverlongText) {
    RANGE_T r[2];
    int n = 0;
    EXPECT_EQ(get_range(nullptr, r, &n, 1, 1), 0u);
    char empty[] = "";
    EXPECT_EQ(get_range(empty, r, &n, 1, 1), 0u);
    EXPECT_EQ(n, 0);
    // One element of 75 characters: 7 for the address, 60 spaces, and 8 for the dash and the
    // second address. It is dropped whole, with no entry and nothing added to the sum.
    std::string longaddr = "1.2.3.4" + std::string(60, ' ') + "-1.2.3.5";
    EXPECT_EQ(get_range(longaddr.data(), r, &n, 1, 1), 0u);
    EXPECT_EQ(n, 0);
}

// Seventy elements are offered against a limit of 64. The array has one slot beyond the limit,
// filled with 0xCD, so that a write past the end shows up.
TEST(GetRange, StopsAtSixtyFourEntries) {
    std::string text;
    for (int i = 0; i < 70; i++)
        text += (i ? "," : "") + std::string("10.0.0.") + std::to_string(i) + "-10.0.0.255";
    RANGE_T r[RANGE_MAX_ENTRIES + 1];
    std::memset(r, 0xCD, sizeof r);
    int n = 0;
    get_range(text.data(), r, &n, 1, 1);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(r[64].permit, 0xCD) << "written past the room";

    // With 63 held exactly one more fits; with 64 held none.
    std::memset(r, 0xCD, sizeof r);
    // The count is input as well as output: it states how many entries are already held, and the
    // limit applies to the total, not to what one call adds.
    n = 63;
    char two[] = "1.1.1.1-1.1.1.3,2.2.2.2";
    EXPECT_EQ(get_range(two, r, &n, 1, 1), 2u);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(r[1].permit, 0xCD);
    n = 64;
    EXPECT_EQ(get_range(two, r, &n, 1, 1), 0u);
    EXPECT_EQ(n, 64);
}

// ---- get_range_v4 ----

struct V4Case {
    const char* text;
    uint32_t sum;
    std::vector<RangeWant> want; // ip_flag unused
};

TEST(GetRangeV4, ParsesWithClassicConversion) {
    const std::vector<V4Case> cases = {
        {"10.0.0.5/24", 251, {{1, 0, "10.0.0.5", "10.0.0.255"}}},
        {"1.2.3.4,x,5.6.7.8",
         3,
         {{1, 0, "1.2.3.4", "1.2.3.4"},
          {1, 0, "255.255.255.255", "255.255.255.255"},
          {1, 0, "5.6.7.8", "5.6.7.8"}}},
        {"0.0.0.0/0", 0, {{1, 0, "0.0.0.0", "255.255.255.255"}}},
        {"10.1,0x0a.010.0.1", 2, {{1, 0, "10.0.0.1", "10.0.0.1"}, {1, 0, "10.8.0.1", "10.8.0.1"}}},
        {"!10.0.0.1-10.0.0.10", 10, {{2, 0, "10.0.0.1", "10.0.0.10"}}},
        // Negative or missing prefix lengths read as the single address.
        {"1.2.3.4/-3,1.2.3.4/x", 2, {{1, 0, "1.2.3.4", "1.2.3.4"}, {1, 0, "1.2.3.4", "1.2.3.4"}}},
        {"1.2.3.4/33", 1, {{1, 0, "1.2.3.4", "1.2.3.4"}}},
        {",1.1.1.1,",
         2,
         {{1, 0, "1.1.1.1", "1.1.1.1"}, {1, 0, "255.255.255.255", "255.255.255.255"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        RANGE_V4_T r[8];
        // ip_flag and mask must still hold this pattern afterwards: the parser leaves both fields
        // alone, so a caller that needs them has to set them itself.
        std::memset(r, 0xAA, sizeof r);
        int n = 0;
        EXPECT_EQ(get_range_v4(text.data(), r, &n, 4, 1), c.sum);
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(r[i].permit, c.want[i].permit);
            EXPECT_EQ(r[i].dir, 4);
            EXPECT_EQ(r[i].ip_flag, 0xAA);
            EXPECT_EQ(r[i].mask, 0xAA);
            EXPECT_EQ(v4u(r[i].first), c.want[i].first);
            EXPECT_EQ(v4u(r[i].last), c.want[i].last);
        }
        EXPECT_EQ(text, c.text) << "the text is given back as it was";
    }
}

TEST(GetRangeV4, OverlongPartAndRoom) {
    RANGE_V4_T r[2];
    int n = 0;
    std::string t = "1.2.3.4" + std::string(30, ' ');
    EXPECT_EQ(get_range_v4(t.data(), r, &n, 1, 1), 1u);
    EXPECT_EQ(r[0].first, 0xFFFFFFFFu);

    // The extra last slot keeps its 0xEE pattern unless the parser writes beyond its limit.
    std::vector<RANGE_V4_T> big(RANGE_V4_MAX_ENTRIES + 1);
    std::memset(big.data(), 0xEE, big.size() * sizeof big[0]);
    std::string many;
    // Ten more elements than the limit, each a single address, so the returned sum equals the
    // number of entries stored and shows that the dropped ones add nothing.
    for (int i = 0; i < RANGE_V4_MAX_ENTRIES + 10; i++) many += "1.1.1.1,";
    n = 0;
    EXPECT_EQ(get_range_v4(many.data(), big.data(), &n, 1, 1), uint32_t(RANGE_V4_MAX_ENTRIES));
    EXPECT_EQ(n, RANGE_V4_MAX_ENTRIES);
    EXPECT_EQ(big.back().permit, 0xEE);
}

// ---- trees and combination rules ----

// A small owner of two trees in one stack, as the loaders keep them.
struct Trees {
    // Both trees take their memory from this stack. It may be replaced while the trees are still
    // empty, as ExitTree does, but not after the first insertion, because the nodes would be freed
    // with the old one.
    Stack stack = make_stack(1 << 20);
    // A null root is an empty tree; the insertion receives the pointer's address and sets it with
    // the first node.
    aait_t* v4 = nullptr;
    aait_t* v6 = nullptr;

    // Parses the text and inserts each element with a copy of the template. Permission comes from
    // the text and the side from dir (1 source, 2 destination, 4 either); both override the
    // template. The local array holds 16 entries, so the text must not have more elements than
    // that.
    void add_v4(const char* text, PROFILE_DATA_T tpl, int dir = 4) {
        std::string t = text;
        RANGE_V4_T r[16];
        int n = 0;
        get_range_v4(t.data(), r, &n, dir, 1);
        insert_range_tree(&v4, stack.get(), 0, n, r, &tpl);
    }
    // The IPv6 counterpart: it uses get_range and passes 1 as the family flag, so the tree is
    // keyed on 16 bytes. The same limit of 16 elements applies.
    void add_v6(const char* text, PROFILE_DATA_T tpl, int dir = 4) {
        std::string t = text;
        RANGE_T r[16];
        int n = 0;
        get_range(t.data(), r, &n, dir, 1);
        insert_range_tree(&v6, stack.get(), 1, n, r, &tpl);
    }
};

// Builds an entry template. permit and dir stay 0 because insertion fills them from the range.
// num_ip is whatever the test passes and is not derived from the range, which lets a test set the
// tie-break independently of the bounds.
PROFILE_DATA_T tpl(uint32_t id, uint8_t priority = 0, uint32_t group = 0, uint32_t num_ip = 0,
                   uint16_t flag = 0) {
    PROFILE_DATA_T p;
    std::memset(&p, 0, sizeof p);
    p.id = id;
    // The offset of 100 keeps idx different from id, so a mix-up of the two fields when an entry
    // is copied would be noticed.
    p.idx = id + 100;
    p.priority = priority;
    p.group_id = group;
    p.num_ip = num_ip;
    p.flag = flag;
    return p;
}

// Walk callback: the slot holds the head of a circular list of the entries that share one pair of
// bounds, so the loop ends on coming back to the head. Returning 1 lets the walk go on to the next
// node. The copies keep link pointers into the tree's list, so use their data fields and not their
// links.
int collect(void** slot, void* arg) {
    auto* out = static_cast<std::vector<PROFILE_DATA_T>*>(arg);
    auto* head = static_cast<list_head_t*>(*slot);
    for (list_head_t* p = head->next; p != head; p = p->next)
        out->push_back(*list_entry(p, PROFILE_DATA_T, list));
    return 1;
}

// Returns the entries whose range covers ip, which is in network order: nodes in walk order, and
// within a node in insertion order.
std::vector<PROFILE_DATA_T> entries_at(aait_t* tree, uint32_t ip) {
    std::vector<PROFILE_DATA_T> out;
    aait_walk(tree, &ip, 4, collect, &out);
    return out;
}

// The starting value for range_match_group. Priority and address count are at their maximum, so a
// first qualifying entry with lower values replaces them; permit and id stay 0 if nothing matches.
PROFILE_DATA_T group_acc(uint32_t group, uint8_t global_flag) {
    PROFILE_DATA_T a;
    std::memset(&a, 0, sizeof a);
    a.priority = 255;
    a.num_ip = 0xFFFFFFFFu;
    a.group_id = group;
    a.global_flag = global_flag;
    return a;
}

// The two /24 insertions have equal bounds and so land in one node's list. The second differs in
// permission and side, which shows that those belong to the entry and not to the node.
TEST(RangeTree, SameBoundsShareOneNodeInInsertionOrder) {
    Trees t;
    t.add_v4("10.0.0.0/24", tpl(1, 3, 7, 256, 1));
    t.add_v4("!10.0.0.0/24", tpl(2, 4, 8, 256, 2), 1);
    t.add_v4("10.0.0.9-10.0.0.1", tpl(3)); // reversed: left out
    auto e = entries_at(t.v4, ip4("10.0.0.5"));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, 1u);
    EXPECT_EQ(e[0].idx, 101u);
    EXPECT_EQ(e[0].group_id, 7u);
    EXPECT_EQ(e[0].priority, 3);
    EXPECT_EQ(e[0].num_ip, 256u);
    EXPECT_EQ(e[0].flag, 1);
    EXPECT_EQ(e[0].permit, 1);
    EXPECT_EQ(e[0].dir, 4);
    EXPECT_EQ(e[1].id, 2u);
    EXPECT_EQ(e[1].permit, 2); // from the range, not the template
    EXPECT_EQ(e[1].dir, 1);
    EXPECT_TRUE(entries_at(t.v4, ip4("10.0.1.0")).empty());
}

TEST(RangeTree, StopsAtTheReserveAndKeepsWhatItHas) {
    // Room for a few insertions only; the rest is dropped silently.
    Stack stack = make_stack(1024);
    aait_t* tree = nullptr;
    std::vector<RANGE_V4_T> r(50);
    for (uint32_t i = 0; i < r.size(); i++) {
        r[i].permit = 1;
        r[i].dir = 4;
        // Each range is a single address of its own, so each insertion needs a new node and the
        // stack runs down steadily.
        r[i].first = r[i].last = htonl(0x0A000000u + i);
    }
    PROFILE_DATA_T p = tpl(9);
    insert_range_tree(&tree, stack.get(), 0, static_cast<int>(r.size()), r.data(), &p);
    // Insertion goes on while at least 256 bytes are free, so the stop is seen as a free size
    // below that.
    EXPECT_LT(mstack_free_size(stack.get()), 256u);
    int held = 0;
    // Counts how many addresses were stored. The loop further down then finds the first held
    // addresses all present, which shows that insertion stops at the limit instead of skipping
    // single ranges.
    for (uint32_t i = 0; i < r.size(); i++)
        held += entries_at(tree, htonl(0x0A000000u + i)).size() == 1;
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 50);
    for (int i = 0; i < held; i++)
        EXPECT_EQ(entries_at(tree, htonl(0x0A000000u + i)).size(), 1u)
            << "not a prefix of the array";
    // A stack below the reserve takes nothing at all.
    aait_t* none = nullptr;
    // One byte below the 256 that an insertion needs to find free, so even the first range is
    // refused and the root stays null.
    Stack tiny = make_stack(255);
    insert_range_tree(&none, tiny.get(), 0, 1, r.data(), &p);
    EXPECT_EQ(none, nullptr);
}

// What one range of its own interval takes from the stack: the node (its
// keys and record, one block, on its alignment), the list head and the entry.
// A stack of n such ranges and the reserve holds all n.
TEST(RangeTree, StackOfNRangesHoldsNRanges) {
    constexpr int kN = 1000;
    for (int six : {0, 1}) {
        SCOPED_TRACE(six);
        // 16-byte keys keep every block aligned; 4-byte keys need 4 bytes
        // before each node's block to put its record on its alignment.
        const size_t per = six ? 48 + sizeof(aait_t) + 16 + 40 : 4 + 12 + sizeof(aait_t) + 16 + 40;
        Stack stack = make_stack(kN * per + RANGE_TREE_RESERVE);
        aait_t* tree = nullptr;
        PROFILE_DATA_T t = tpl(1);
        for (int i = 0; i < kN; i++) {
            // Each text must name a different address, or two ranges would share a node and use
            // less memory. The IPv6 suffix is printed in decimal but read as hexadecimal, so ::10
            // is address 16; the addresses have gaps but stay distinct. For IPv4, i = 999 gives
            // 10.0.3.231.
            std::string text =
                six ? "2001:db8::" + std::to_string(i + 1)
                    : "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            int n = 0;
            if (six) {
                RANGE_T r[1];
                get_range(text.data(), r, &n, 4, 1);
                insert_range_tree(&tree, stack.get(), 1, n, r, &t);
            } else {
                RANGE_V4_T r[1];
                get_range_v4(text.data(), r, &n, 4, 1);
                insert_range_tree(&tree, stack.get(), 0, n, r, &t);
            }
        }
        // Equality checks both directions: a smaller rest would mean that a range costs more than
        // computed, a larger one that some range was not stored.
        EXPECT_EQ(mstack_free_size(stack.get()), size_t{RANGE_TREE_RESERVE});
        int nodes = 0;
        aait_walk_all(
            tree, six ? 16 : 4, [](void**, void* arg) { return ++*static_cast<int*>(arg), 1; },
            &nodes);
        EXPECT_EQ(nodes, kN);
    }
}

TEST(RangeMatchGroup, PriorityThenFewerAddressesThenFirstMet) {
    Trees t;
    t.add_v4("10.0.0.0/8", tpl(1, 5, 7, 1000));
    t.add_v4("10.1.0.0/16", tpl(2, 5, 7, 10)); // same priority, fewer addresses: wins
    t.add_v4("10.1.2.0/24", tpl(3, 5, 7, 10)); // exact tie: the one met first stays
    t.add_v4("10.1.2.3", tpl(4, 6, 7, 1));     // worse priority
    t.add_v4("10.1.2.0/24", tpl(5, 5, 9, 1));  // other group
    PROFILE_DATA_T a = group_acc(7, 0);
    uint32_t ip = ip4("10.1.2.3");
    aait_walk(t.v4, &ip, 4, range_match_group, &a);
    EXPECT_EQ(a.id, 2u);
    EXPECT_EQ(a.permit, 1);
    EXPECT_EQ(a.num_ip, 10u);
    EXPECT_EQ(a.priority, 5);

    t.add_v4("10.1.2.3", tpl(6, 1, 7, 5000)); // better priority beats fewer addresses
    // The accumulator must be set up again before each walk, since an old result would compete
    // with the new entries.
    a = group_acc(7, 0);
    aait_walk(t.v4, &ip, 4, range_match_group, &a);
    EXPECT_EQ(a.id, 6u);
}

// Bit 4 in an entry's flag marks it as global. Such an entry of group 0 counts for another group
// only if the query's global_flag has bit 1.
TEST(RangeMatchGroup, GlobalEntriesNeedTheFlag) {
    Trees t;
    t.add_v4("192.168.0.0/16", tpl(11, 1, 0, 0, 4)); // global entry of group 0
    t.add_v4("192.168.1.0/24", tpl(12, 1, 0, 0, 0)); // group 0, not global
    uint32_t ip = ip4("192.168.1.1");
    // In the last row both entries qualify with equal priority and address count, so id 11 wins
    // because its range starts lower and is met first.
    struct {
        uint32_t group;
        uint8_t flag;
        int permit;
        uint32_t id;
    } cases[] = {
        {7, 0, 0, 0},  // global_flag bit 1 clear: only group 7 entries count
        {7, 1, 1, 11}, // with the bit, the global entry qualifies
        {7, 2, 0, 0},  // another bit is not enough
        {0, 0, 1, 11}, // group 0 asks for group 0 entries directly
    };
    for (const auto& c : cases) {
        PROFILE_DATA_T a = group_acc(c.group, c.flag);
        aait_walk(t.v4, &ip, 4, range_match_group, &a);
        EXPECT_EQ(a.permit, c.permit) << c.group << "/" << int(c.flag);
        EXPECT_EQ(a.id, c.id) << c.group << "/" << int(c.flag);
    }
}

TEST(CheckRangeMatch, BothFamiliesAndExclusions) {
    Trees t;
    t.add_v4("10.0.0.0/8", tpl(1, 2, 3));
    t.add_v4("!10.9.0.0/16", tpl(2, 1, 3)); // better-priority exclusion
    t.add_v6("2001:db8::/32", tpl(3, 1, 3));
    uint32_t in = ip4("10.1.1.1"), ex = ip4("10.9.1.1"), out = ip4("11.0.0.1");
    EXPECT_EQ(check_range_match(t.v4, t.v6, 0, reinterpret_cast<uint8_t*>(&in), 3), 1);
    EXPECT_EQ(check_range_match(t.v4, t.v6, 0, reinterpret_cast<uint8_t*>(&ex), 3), 0);
    EXPECT_EQ(check_range_match(t.v4, t.v6, 0, reinterpret_cast<uint8_t*>(&out), 3), 0);
    EXPECT_EQ(check_range_match(t.v4, t.v6, 0, reinterpret_cast<uint8_t*>(&in), 4), 0);
    auto a6 = ip6("2001:db8:1::1"), b6 = ip6("2001:db9::1");
    EXPECT_EQ(check_range_match(t.v4, t.v6, 1, a6.data(), 3), 1);
    EXPECT_EQ(check_range_match(t.v4, t.v6, 1, b6.data(), 3), 0);
    EXPECT_EQ(check_range_match(nullptr, nullptr, 0, reinterpret_cast<uint8_t*>(&in), 3), 0);
}

// Brute force over random configurations: the tree walk plus the rule must
// pick what an exhaustive scan in (first, last, insertion) order picks.
TEST(CheckRangeMatch, AgreesWithExhaustiveScan) {
    // A fixed seed repeats the same configurations on every run, so a failing round can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        Trees t;
        struct Cfg {
            uint32_t first, last;
            PROFILE_DATA_T p;
            uint8_t permit;
            int order;
        };
        std::vector<Cfg> cfg;
        for (int i = 0; i < 60; i++) {
            // Ranges start at 0 to 199 and end at 238 at most, so the addresses tried below, 0 to
            // 249, include some that no range covers.
            uint32_t a = rng() % 200, b = a + rng() % 40;
            // Few distinct values for priority, group and address count make ties frequent, which
            // is where the order of the walk decides.
            PROFILE_DATA_T p = tpl(i + 1, rng() % 4, rng() % 3, rng() % 5);
            uint8_t permit = rng() % 5 == 0 ? 2 : 1;
            std::string text =
                std::string(permit == 2 ? "!" : "") + v4u(htonl(a)) + "-" + v4u(htonl(b));
            t.add_v4(text.c_str(), p);
            cfg.push_back({a, b, p, permit, i});
        }
        // The sort must be stable: ranges with equal bounds share a node and are met in insertion
        // order, and the model has to keep that order.
        std::stable_sort(cfg.begin(), cfg.end(), [](const Cfg& x, const Cfg& y) {
            return x.first != y.first ? x.first < y.first : x.last < y.last;
        });
        for (uint32_t ip = 0; ip < 250; ip++) {
            for (uint32_t g = 0; g < 3; g++) {
                int best = -1;
                for (int i = 0; i < static_cast<int>(cfg.size()); i++) {
                    const Cfg& c = cfg[i];
                    if (ip < c.first || ip > c.last || c.p.group_id != g) continue;
                    // Both comparisons are strict, so on a full tie the earlier range stays, as in
                    // range_match_group.
                    if (best < 0 || c.p.priority < cfg[best].p.priority ||
                        (c.p.priority == cfg[best].p.priority && c.p.num_ip < cfg[best].p.num_ip))
                        best = i;
                }
                // The best entry is chosen without regard to permission; an exclusion that wins
                // gives 0, the same as no match.
                int want = best >= 0 && cfg[best].permit == 1;
                uint32_t key = htonl(ip);
                ASSERT_EQ(check_range_match(t.v4, nullptr, 0, reinterpret_cast<uint8_t*>(&key), g),
                          want)
                    << "round " << round << " ip " << ip << " group " << g;
            }
        }
    }
}

// A tree large enough for a thread's lookups to get a cached index: the
// /26 blocks 10.0.0.0, 10.0.0.128, ... each answer 1, the others 0.
struct ExitTree {
    Trees t;
    ExitTree() {
        // The new stack is put in place before the first insertion, so no node is lost with the
        // one it replaces.
        t.stack = make_stack(8 << 20);
        for (uint32_t i = 0; i < 4000; i++) {
            // Blocks start every 128 addresses but a /26 covers 64, so offsets 0 to 63 of each
            // step are inside and 64 to 127 are a gap.
            std::string text = v4u(htonl(0x0A000000u + i * 128)) + "/26";
            t.add_v4(text.c_str(), tpl(1));
        }
    }
};
// Set in the child process and not deleted there, so the tree is still valid in destructors and
// exit handlers that run at the very end.
ExitTree* exit_tree = nullptr;

// Enough lookups, of covered and uncovered addresses, to build a thread's
// index and use it; false when an answer is wrong.
bool exit_lookups() {
    bool ok = true;
    for (uint32_t i = 0; i < 20000; i++) {
        uint32_t key = htonl(0x0A000000u + (i % 4000) * 128 + (i % 2 ? 70 : 5));
        int want = i % 2 ? 0 : 1;
        if (check_range_match(exit_tree->t.v4, nullptr, 0, reinterpret_cast<uint8_t*>(&key), 0) !=
            want)
            ok = false;
    }
    return ok;
}

void say(const char* what) {
    // Writes to the descriptor directly because this also runs while a thread or the process is
    // being torn down, and so that the text reaches the pipe without buffering.
    ssize_t w = write(2, what, strlen(what));
    (void)w;
}

void say_if_wrong(const char* where) {
    if (!exit_lookups()) say(where);
}

struct LooksUpWhenDestroyed {
    // Off by default so that an instance in another thread, such as the child's main thread, makes
    // no lookups when destroyed.
    bool armed = false;
    ~LooksUpWhenDestroyed() {
        if (armed) say_if_wrong("wrong answer in a thread_local destructor\n");
    }
};
// Thread-local objects are destroyed in reverse order of construction, so one constructed before
// the thread's first lookup outlives thread-local state that the lookups create.
thread_local LooksUpWhenDestroyed t_looks_up;

// Lookups after a thread's cached indexes are gone: from a thread_local
// destructor and a thread-specific key's destructor while the thread ends,
// and from an exit handler after main made lookups. They walk the tree and
// answer as before (the address sanitizer sees no freed index read).
TEST(CheckRangeMatch, LookupsWhileTheThreadEndsAndAtExit) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Flushes buffered output before the fork; otherwise the child's exit would print the parent's
    // pending text a second time.
    fflush(nullptr);
    // The lookups at exit need a process that really ends, so a child does the work and reports
    // through its status and its standard error.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        // Standard error goes into the pipe, so the messages from say, and a sanitizer's report,
        // reach the parent.
        dup2(out[1], 2);
        exit_tree = new ExitTree();
        // Builds the main thread's state before the exit handler is registered. _exit leaves with
        // a distinct status and without running handlers.
        if (!exit_lookups()) _exit(2);
        pthread_key_t key;
        if (pthread_key_create(
                &key, [](void*) { say_if_wrong("wrong answer in a key destructor\n"); }) != 0)
            _exit(3);
        std::thread th([key] {
            t_looks_up.armed = true; // constructed before the thread's first lookup
            // A key's destructor runs only for a non-null value; the tree pointer merely serves as
            // one, and the destructor ignores it.
            pthread_setspecific(key, exit_tree);
            if (!exit_lookups()) say("wrong answer in the thread\n");
        });
        // The join returns once the thread has ended, so both of its destructors have made their
        // lookups by then.
        th.join();
        atexit([] { say_if_wrong("wrong answer in an exit handler\n"); });
        // exit destroys the main thread's thread-local objects first and then runs the handler
        // registered above, which is the order under test. It also keeps the child from returning
        // into the test runner.
        exit(0);
    }
    // The parent must close its write end, or the read loop would never see the end of the stream.
    // Reading to the end before waitpid also keeps the child from blocking on a full pipe.
    close(out[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // A child killed by a signal fails here, with what it had written as the message.
    ASSERT_TRUE(WIFEXITED(st)) << err;
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    EXPECT_EQ(err, "");
}

// With side 1, id 1 sets permit 1 and priority 1, id 4 is passed over, and id 2 raises permit to 2
// while its worse priority leaves id and priority alone. id 3 is then ignored despite priority 0,
// since its permit is lower. So permit and id in the result can come from different entries.
TEST(RangeMatchF, ExclusionDominatesAndDirectionFilters) {
    // Walk order for 10.0.0.1: /8, the single address, ...-.200, ...-.250.
    Trees t;
    t.add_v4("10.0.0.0/8", tpl(1, 1));
    t.add_v4("!10.0.0.1-10.0.0.200", tpl(2, 5)); // worse priority, still raises permit
    t.add_v4("10.0.0.1-10.0.0.250", tpl(3, 0));  // inclusion below the permit now
    t.add_v4("!10.0.0.1", tpl(4, 9), 2);         // destination side only
    PROFILE_DATA_T a;
    std::memset(&a, 0, sizeof a);
    a.priority = 255;
    a.dir = 1;
    uint32_t ip = ip4("10.0.0.1");
    aait_walk(t.v4, &ip, 4, range_match_f, &a);
    EXPECT_EQ(a.permit, 2);
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(a.priority, 1);

    // The source-side query never saw entry 4; without entry 2 it would end included.
    Trees s2;
    s2.add_v4("10.0.0.0/8", tpl(1, 1));
    s2.add_v4("!10.0.0.1", tpl(4, 9), 2);
    std::memset(&a, 0, sizeof a);
    a.priority = 255;
    a.dir = 1;
    aait_walk(s2.v4, &ip, 4, range_match_f, &a);
    EXPECT_EQ(a.permit, 1);
    std::memset(&a, 0, sizeof a);
    a.priority = 255;
    // The same tree asked for the destination side: the exclusion now applies and raises permit to
    // 2, but its priority 9 leaves id 1 in the result.
    a.dir = 2;
    aait_walk(s2.v4, &ip, 4, range_match_f, &a);
    EXPECT_EQ(a.permit, 2);
    EXPECT_EQ(a.id, 1u);

    // Equal priorities: the entry met later replaces the earlier one.
    Trees u;
    // This tie rule is the opposite of range_match_group, where the entry met first stays.
    u.add_v4("10.0.0.0/8", tpl(21, 3));
    u.add_v4("10.0.0.1-10.0.0.9", tpl(22, 3));
    std::memset(&a, 0, sizeof a);
    a.priority = 255;
    a.dir = 4;
    aait_walk(u.v4, &ip, 4, range_match_f, &a);
    EXPECT_EQ(a.permit, 1);
    EXPECT_EQ(a.id, 22u);
}

// Flag bit 2 marks an entry as home and bit 4 as global. Home is noted even for an entry of an
// unrelated group, which is not itself collected.
TEST(RangeMatchMultiple, CollectsUpToTheRoomAndMarksHome) {
    Trees t;
    t.add_v4("10.0.0.0/8", tpl(1, 0, 9, 0, 2));  // other group, home flag
    t.add_v4("10.0.0.0/16", tpl(2, 0, 0, 0, 4)); // global
    t.add_v4("10.0.0.0/24", tpl(3, 0, 5, 0, 0)); // asked group
    auto res = std::make_unique<PROFILE_RES_T>();
    std::memset(res.get(), 0, sizeof *res);
    res->group_id = 5;
    uint32_t ip = ip4("10.0.0.1");
    aait_walk(t.v4, &ip, 4, range_match_multiple, res.get());
    EXPECT_EQ(res->home, 1);
    // Walk order: /24, /16, /8 (same first, growing last).
    ASSERT_EQ(res->num_data, 2);
    EXPECT_EQ(res->data[0].id, 3u);
    EXPECT_EQ(res->data[1].id, 2u);
    EXPECT_EQ(res->data[1].idx, 102u);
    EXPECT_EQ(res->data[1].flag, 4);

    // group_flag set: global entries no longer count.
    std::memset(res.get(), 0, sizeof *res);
    res->group_id = 5;
    res->group_flag = 1;
    aait_walk(t.v4, &ip, 4, range_match_multiple, res.get());
    ASSERT_EQ(res->num_data, 1);
    EXPECT_EQ(res->data[0].id, 3u);

    Trees big;
    // All entries sit on the same address and so in one list, with ids counting up from 0. The
    // last kept id being PROFILE_RES_MAX - 1 shows that the first ones are kept and the five extra
    // ones dropped.
    for (int i = 0; i < PROFILE_RES_MAX + 5; i++) big.add_v4("10.0.0.1", tpl(i, 0, 5));
    std::memset(res.get(), 0, sizeof *res);
    res->group_id = 5;
    aait_walk(big.v4, &ip, 4, range_match_multiple, res.get());
    EXPECT_EQ(res->num_data, PROFILE_RES_MAX);
    EXPECT_EQ(res->data[PROFILE_RES_MAX - 1].id, uint32_t(PROFILE_RES_MAX - 1));
}

// ---- comparators ----

PORT_T port(uint8_t prot, uint16_t lo, uint16_t hi, uint8_t dir, uint8_t permit) {
    return PORT_T{prot, dir, uint8_t(lo != hi), permit, lo, hi};
}

// The result is the side of the matching entry, or 0. A hit narrows the wanted side to that
// entry's side for the rest of the list, and an exclusion that still applies ends with 0. After a
// hit on side 2 a side-4 exclusion still applies, but after a hit on side 4 a side-2 exclusion
// does not.
TEST(ComparePort, DirectionsNarrowAndExclusionsEnd) {
    struct {
        std::vector<PORT_T> list;
        uint8_t prot;
        uint16_t port;
        int dir;
        int want;
    } cases[] = {
        {{port(6, 80, 80, 4, 1), port(6, 80, 80, 4, 2)}, 6, 80, 4, 0},
        {{port(0, 1, 1024, 4, 1)}, 17, 53, 1, 4},
        {{port(0, 1, 1024, 1, 1)}, 17, 53, 2, 0}, // wrong side
        {{port(0, 1, 1024, 1, 1)}, 17, 53, 4, 0}, // an either-side query needs an either-side entry
        {{port(0, 1, 1024, 1, 1)}, 17, 53, 1, 1},
        {{port(6, 1, 1024, 4, 1)}, 17, 53, 1, 0}, // wrong protocol
        {{port(0, 1, 52, 4, 1)}, 17, 53, 1, 0},   // outside the bounds
        {{port(0, 53, 53, 4, 1), port(0, 53, 53, 2, 1)},
         17,
         53,
         1,
         4}, // narrowed to 4: side 2 no longer hits
        {{port(0, 53, 53, 4, 1), port(0, 1, 99, 2, 2)},
         17,
         53,
         2,
         4}, // nor does a side-2 exclusion
        {{port(0, 53, 53, 2, 1), port(0, 1, 100, 4, 2)}, 17, 53, 2, 0},
        {{port(0, 53, 53, 1, 2), port(0, 53, 53, 2, 1)},
         17,
         53,
         2,
         2}, // exclusion on the other side
        {{}, 6, 80, 4, 0},
    };
    // The rows have no names, so the message gives the index of the failing one.
    for (auto& c : cases)
        EXPECT_EQ(
            compare_port(c.prot, c.port, c.dir, static_cast<int>(c.list.size()), c.list.data()),
            c.want)
            << &c - cases;
}

TEST(CompareLocAndAs, ExclusionsMatchEveryOtherValue) {
    // The fields are side, permission and country code. An exclusion of CN is a match for every
    // other country, so US returns the entry's side 1 and CN returns 0.
    LOC_T cn_ex{1, 2, {'C', 'N'}};
    EXPECT_EQ(compare_loc("US", 1, 1, &cn_ex), 1);
    EXPECT_EQ(compare_loc("CN", 1, 1, &cn_ex), 0);
    LOC_T list[] = {{2, 1, {'C', 'N'}}, {1, 1, {'U', 'S'}}, {4, 2, {'J', 'P'}}};
    EXPECT_EQ(compare_loc("CN", 1, 3, list), 4); // side-2 CN passed over; JP exclusion counts
    EXPECT_EQ(compare_loc("CN", 2, 3, list), 2);
    // compare_loc returns at the first match: the later JP exclusion would also accept US, yet its
    // side 4 is not added to the result.
    EXPECT_EQ(compare_loc("US", 1, 3, list), 1);
    EXPECT_EQ(compare_loc("DE", 1, 3, list), 4); // only the JP exclusion counts
    EXPECT_EQ(compare_loc("JP", 1, 3, list), 0);

    // Here permission comes before side. compare_as adds up the sides of matching entries, so 200
    // asked on side 2 gets 4 from the exclusion of 100 and 2 from its own entry, 6 in all.
    ID_T as[] = {{100, 2, 4, 0}, {200, 1, 2, 0}};
    EXPECT_EQ(compare_as(100, 1, 2, as), 0);
    EXPECT_EQ(compare_as(200, 2, 2, as), 4 | 2); // bits from the exclusion, then the match
    EXPECT_EQ(compare_as(300, 1, 2, as), 4);
    EXPECT_EQ(compare_as(200, 1, 2, as), 4); // side-2 match passed over
}

// The first two fields of an entry are compared with the first two arguments, and a 0 in the
// second field accepts any value. The result can be non-zero without the wanted side, so a caller
// has to test the bit it needs.
TEST(CompareIntf, AccumulatesUntilTheWantedSide) {
    INTERFACE_T list[] = {{7, 3, 2, 0}, {7, 0, 1, 0}, {8, 1, 4, 0}};
    EXPECT_EQ(compare_intf(7, 3, 1, 3, list), 3); // side 2 first, then the any-interface entry
    EXPECT_EQ(compare_intf(7, 3, 2, 3, list), 2); // stops at the first entry
    EXPECT_EQ(compare_intf(7, 9, 2, 3, list), 1); // bits without the wanted side
    EXPECT_EQ(compare_intf(8, 2, 1, 3, list), 0);
    EXPECT_EQ(compare_intf(9, 1, 1, 3, list), 0);
}

// The result is reversed compared with the other comparators: 0 means that an entry matched and 1
// that none did, which includes an empty list. A side-1 entry is checked against the first
// argument and a side-2 entry against the second.
TEST(CompareVlan, SidesAndEmptyList) {
    PORT_T list[] = {port(0, 10, 20, 1, 1), port(0, 30, 30, 2, 2), port(0, 0, 4095, 4, 1)};
    EXPECT_EQ(compare_vlan(15, 0, 3, list), 0);
    EXPECT_EQ(compare_vlan(25, 30, 3, list), 0); // permission is not consulted
    EXPECT_EQ(compare_vlan(25, 31, 3, list), 1); // the side-4 entry never matches
    EXPECT_EQ(compare_vlan(1, 1, 0, list), 1);
}

TEST(CompareIp, WordsInNetworkOrder) {
    uint32_t a = ip4("10.0.0.2"), b = ip4("9.255.255.255");
    EXPECT_EQ(compare_ip(0, &a, &b), 1);
    EXPECT_EQ(compare_ip(0, &b, &a), -1);
    EXPECT_EQ(compare_ip(0, &a, &a), 0);
    auto x = ip6("2001:db8::1"), y = ip6("2001:db8::ffff:0"), z = ip6("8000::");
    EXPECT_EQ(compare_ip(1, x.data(), y.data()), -1);
    EXPECT_EQ(compare_ip(1, z.data(), y.data()), 1); // unsigned words
    EXPECT_EQ(compare_ip(1, x.data(), x.data()), 0);
    // IPv4 compares the first word only.
    EXPECT_EQ(compare_ip(0, x.data(), y.data()), 0);
}

// In the IPv6 rows, addresses with a zero first group count as empty, even ::1 and 0:ff::1, while
// mapped IPv4 addresses count as present, even ::ffff:0.0.0.0.
TEST(NonEmptyIp, Table) {
    struct {
        int flag;
        const char* addr;
        int want;
    } cases[] = {
        {0, "0.0.0.0", 0}, {0, "0.0.0.1", 1},    {0, "255.0.0.0", 1},      {1, "::", 0},
        {1, "::1", 0},     {1, "0:ff::1", 0},    {1, "::ffff:1.2.3.4", 1}, {1, "::ffff:0.0.0.0", 1},
        {1, "100::", 1},   {1, "2001:db8::", 1},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 16> a{};
        ASSERT_EQ(inet_pton(c.flag ? AF_INET6 : AF_INET, c.addr, a.data()), 1);
        EXPECT_EQ(non_empty_ip(c.flag, a.data()), c.want) << c.addr;
    }
}

} // namespace
