// IPv4 and IPv6 prefix trees: longest-prefix match, item lists, removal,
// walks, refused input, and 100,000 random prefixes against a reference.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "patricia_tree_ipv4.h"
#include "patricia_tree_ipv6.h"

namespace {

// Values are ints; data_func copies, or adds on a repeated insertion.
int set_int(void* dst, void* src) {
    // Overwrites whatever the buffer holds, so with this callback a prefix inserted twice answers
    // with its newest value. The random tests rely on that when they store the latest value in the
    // reference.
    std::memcpy(dst, src, sizeof(int));
    return 0;
}

// Global because the data callback receives just the two buffers and has no argument for context.
// A test that reads it must clear it first.
std::vector<int> g_seen_dst; // what data_func found in its buffer
// Records the old buffer content before adding to it, so a test can tell a fresh buffer from a
// reused one. Inserting 5 and then 7 under one prefix logs 0 and 5 and leaves 12.
int log_and_add(void* dst, void* src) {
    int d, s;
    std::memcpy(&d, dst, sizeof d);
    std::memcpy(&s, src, sizeof s);
    g_seen_dst.push_back(d);
    d += s;
    std::memcpy(dst, &d, sizeof d);
    return 0;
}

// Passed as the arg of a remove or delete call and filled by count_cleanup. The values show which
// items were released, the count how many.
struct Cleanups {
    int count = 0;
    std::vector<int> values;
};
void count_cleanup(void* data, void* arg) {
    auto* c = static_cast<Cleanups*>(arg);
    if (c == nullptr) // the fixtures' own teardown
        return;
    c->count++;
    // The value is read out during the callback and kept as a copy, so the test does not touch the
    // buffer after the tree has let go of it.
    int v;
    std::memcpy(&v, data, sizeof v);
    c->values.push_back(v);
}

// Parses dotted text into the four network-order bytes the tree takes as a key. EXPECT is used
// because the ASSERT macros need a function returning void, so a bad literal marks the test failed
// but does not stop it.
std::array<char, 4> v4(const char* s) {
    std::array<char, 4> k{};
    EXPECT_EQ(inet_pton(AF_INET, s, k.data()), 1) << s;
    return k;
}
// The 16-byte counterpart of v4, with the same handling of a bad literal.
std::array<char, 16> v6(const char* s) {
    std::array<char, 16> k{};
    EXPECT_EQ(inet_pton(AF_INET6, s, k.data()), 1) << s;
    return k;
}

// Owns one IPv4 tree for the length of a test and takes addresses as text. Do not copy an
// instance: both destructors would delete the same tree.
struct T4 {
    PATRICIA_TREE_IPV4 t;
    explicit T4(ptree_data_func f = set_int, ptree_cleanup_func c = nullptr)
        : t(CreatePatriciaTree_IPV4(sizeof(int), f, c)) {}
    // Hands over a null arg, so values still in the tree at the end of a test are not added to its
    // Cleanups.
    ~T4() { DeletePatriciaTreeIPV4(&t, nullptr); }
    int insert(const char* a, short len, int v) {
        auto k = v4(a);
        return InsertPatriciaTreeNodeIPV4(t, k.data(), len, &v);
    }
    // -1 for no match.
    int match(const char* a) {
        auto k = v4(a);
        void* p = MatchPatriciaTreeNodeIPV4(t, k.data());
        // Since -1 stands for no match, tests must store values that are not negative, or a hit
        // could not be told from a miss.
        int v = -1;
        if (p) std::memcpy(&v, p, sizeof v);
        return v;
    }
    // Passes arg on to the tree's cleanup callback. A return of 0 does not prove that something
    // was removed, because an absent length gives 0 as well.
    int remove(const char* a, short len, void* arg = nullptr) {
        auto k = v4(a);
        return RemovePatriciaTreeNode_IPV4(t, k.data(), len, arg);
    }
};

// The IPv6 twin of T4, with the same ownership rule, plus a lookup by exact length.
struct T6 {
    PATRICIA_TREE_IPV6 t;
    explicit T6(ptree_data_func f = set_int, ptree_cleanup_func c = nullptr)
        : t(CreatePatriciaTree_IPV6(sizeof(int), f, c)) {}
    ~T6() { DeletePatriciaTreeIPV6(&t, nullptr); }
    int insert(const char* a, short len, int v) {
        auto k = v6(a);
        return InsertPatriciaTreeNodeIPV6(t, k.data(), len, &v);
    }
    // Turns a result pointer into a number, with -1 for null, so that match and equal report a
    // miss in the same way.
    static int value(void* p) {
        int v = -1;
        if (p) std::memcpy(&v, p, sizeof v);
        return v;
    }
    int match(const char* a) {
        auto k = v6(a);
        return value(MatchPatriciaTreeNodeIPV6(t, k.data()));
    }
    // Finds only an item of exactly this length whose network contains the address. A longer or
    // shorter prefix that also covers it does not count.
    int equal(const char* a, short len) {
        auto k = v6(a);
        return value(EqualMatchPatriciaTreeNodeIPV6(t, k.data(), len));
    }
};

TEST(PatriciaIpv4, LongestPrefixWins) {
    T4 t;
    ASSERT_EQ(t.insert("10.0.0.0", 8, 1), 0);
    ASSERT_EQ(t.insert("10.1.0.0", 16, 2), 0);
    ASSERT_EQ(t.insert("10.0.0.0", 16, 3), 0);
    ASSERT_EQ(t.insert("192.168.1.7", 32, 4), 0);
    ASSERT_EQ(t.insert("128.0.0.0", 1, 5), 0);
    struct {
        const char* addr;
        int want;
    } cases[] = {
        {"10.1.2.3", 2},    {"10.2.0.1", 1},        {"11.0.0.1", -1},        {"10.0.5.5", 3},
        {"10.1.5.5", 2},    {"10.255.0.0", 1},      {"192.168.1.7", 4},      {"192.168.1.6", 5},
        {"192.168.1.8", 5}, {"255.255.255.255", 5}, {"127.255.255.255", -1}, {"0.0.0.0", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(t.match(c.addr), c.want) << c.addr;
}

// The node whose key is the given address, found along downward links.
const PTREE_NODE_IPV4_T* node_with_key(const PTREE_NODE_IPV4_T* x, int from, const char key[4]) {
    // Bit indexes grow on the way down, so a link to a node whose index is not above the caller's
    // points back up. Stopping there ends the recursion; following it would go round in circles.
    // Callers start with -1 so that a top node with index 0 still passes.
    if (x->index <= from) return nullptr;
    // The key alone is not enough, as the caller wants the node that holds items. A node with a
    // matching key but no item list is passed over and the search goes on below it.
    if (std::memcmp(x->key, key, 4) == 0 && x->value) return x;
    if (const auto* l = node_with_key(x->left, x->index, key)) return l;
    return node_with_key(x->right, x->index, key);
}

// Inserted as 8, 24, 16, so neither the order of insertion nor its reverse gives the expected
// list. The items must be sorted by length for a walk from the front to meet the longest
// qualifying prefix first.
TEST(PatriciaIpv4, PrefixesOfOneAddressShareANodeLongestFirst) {
    T4 t;
    t.insert("10.0.0.0", 8, 1);
    t.insert("10.0.0.0", 24, 3);
    t.insert("10.0.0.0", 16, 2);
    auto k = v4("10.0.0.0");
    const PTREE_NODE_IPV4_T* n = node_with_key(t.t->root.left, -1, k.data());
    ASSERT_NE(n, nullptr);
    std::vector<short> masks;
    for (const items_t* it = n->value; it; it = it->next) masks.push_back(it->item.mask);
    // An item's mask field holds the prefix length minus one: /24, /16 and /8 appear as 23, 15 and
    // 7.
    EXPECT_EQ(masks, (std::vector<short>{23, 15, 7}));
    EXPECT_EQ(t.match("10.0.5.5"), 2);
    EXPECT_EQ(t.match("10.1.5.5"), 1);
    EXPECT_EQ(t.match("10.0.0.9"), 3);
}

// A match answers from a node's first item when no longer item of the node
// qualifies; the first item changes as items come and go.
TEST(PatriciaIpv4, FirstItemFollowsInsertsAndRemoves) {
    T4 t;
    struct Step {
        char op; // i insert, r remove
        const char* addr;
        short len;
        int value;
        int m32, m24, m8, m1; // matches of 10.0.0.9, 10.0.0.200, 10.200.0.1, 200.0.0.1
    } steps[] = {
        {'i', "10.0.0.9", 32, 32, 32, -1, -1, -1},    {'i', "10.0.0.0", 8, 8, 32, 8, 8, -1},
        {'i', "10.0.0.0", 24, 24, 32, 24, 8, -1},     {'r', "10.0.0.9", 32, 0, 24, 24, 8, -1},
        {'r', "10.0.0.0", 24, 0, 8, 8, 8, -1},        {'r', "10.0.0.0", 8, 0, -1, -1, -1, -1},
        {'i', "10.0.0.0", 24, 124, 124, 124, -1, -1}, {'i', "10.0.0.9", 32, 132, 132, 124, -1, -1},
        {'i', "128.0.0.0", 1, 1, 132, 124, -1, 1},    {'r', "10.0.0.0", 24, 0, 132, -1, -1, 1},
        {'i', "0.0.0.0", 1, 2, 132, 2, 2, 1},         {'r', "10.0.0.9", 32, 0, 2, 2, 2, 1},
    };
    // Row number for the failure messages, counted from 0.
    int n = 0;
    for (const auto& s : steps) {
        if (s.op == 'i')
            ASSERT_EQ(t.insert(s.addr, s.len, s.value), 0);
        else
            ASSERT_EQ(t.remove(s.addr, s.len), 0);
        EXPECT_EQ(t.match("10.0.0.9"), s.m32) << "step " << n;
        EXPECT_EQ(t.match("10.0.0.200"), s.m24) << "step " << n;
        EXPECT_EQ(t.match("10.200.0.1"), s.m8) << "step " << n;
        EXPECT_EQ(t.match("200.0.0.1"), s.m1) << "step " << n;
        n++;
    }
}

TEST(PatriciaIpv4, RepeatedInsertMergesIntoOneBuffer) {
    // Drops entries an earlier test in the same process may have logged.
    g_seen_dst.clear();
    T4 t(log_and_add);
    t.insert("10.0.0.0", 8, 5);
    t.insert("10.0.0.0", 8, 7);
    // The first call must find a zeroed buffer and the second the 5 left by the first. A new
    // buffer for the repeated insertion would log 0 twice.
    EXPECT_EQ(g_seen_dst, (std::vector<int>{0, 5}));
    EXPECT_EQ(t.match("10.9.9.9"), 12);
}

TEST(PatriciaIpv4, RemoveTakesOnlyTheExactLength) {
    Cleanups c;
    T4 t(set_int, count_cleanup);
    t.insert("10.0.0.0", 8, 1);
    t.insert("10.0.0.0", 16, 2);
    // No /24 is stored, so nothing may be released, yet the call reports success. The /8 and /16
    // at the same address must survive it.
    EXPECT_EQ(t.remove("10.0.0.0", 24, &c), 0);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(t.match("10.0.5.5"), 2);
    EXPECT_EQ(t.remove("10.0.0.0", 16, &c), 0);
    // The released value is compared as well as the count, since freeing the /8 instead of the /16
    // would also give a count of one.
    EXPECT_EQ(c.values, (std::vector<int>{2}));
    EXPECT_EQ(t.match("10.0.5.5"), 1);
    // Any address inside the prefix names it.
    EXPECT_EQ(t.remove("10.77.1.2", 8, &c), 0);
    EXPECT_EQ(t.match("10.0.5.5"), -1);
    EXPECT_EQ(c.count, 2);
    // Nodes stay: the prefix can come back.
    EXPECT_EQ(t.insert("10.0.0.0", 16, 9), 0);
    EXPECT_EQ(t.match("10.0.5.5"), 9);
    auto k = v4("10.0.0.0");
    // A null tree or a null key is an error and gives -1, unlike an absent prefix, which gives 0.
    EXPECT_EQ(RemovePatriciaTreeNode_IPV4(nullptr, k.data(), 8, nullptr), -1);
    EXPECT_EQ(RemovePatriciaTreeNode_IPV4(t.t, nullptr, 8, nullptr), -1);
}

struct Touched {
    std::vector<std::string> seen;
};
// Walk callback, where para is the Touched to append to. The key is formatted as four IPv4 bytes,
// so it does not suit an IPv6 tree. The len it receives is the real prefix length, 8 for a /8, not
// the reduced number kept in the item's mask.
void touch_record(char* key, short len, void* data, void* para) {
    char buf[INET6_ADDRSTRLEN];
    int v;
    std::memcpy(&v, data, sizeof v);
    inet_ntop(AF_INET, key, buf, sizeof buf);
    static_cast<Touched*>(para)->seen.push_back(std::string(buf) + "/" + std::to_string(len) + "=" +
                                                std::to_string(v));
}

TEST(PatriciaIpv4, TouchReportsEveryPrefix) {
    T4 t;
    Touched none;
    // Walking an empty tree must not call back at all, not even for the head.
    TouchPatriciaTreeIPV4(t.t, touch_record, &none);
    EXPECT_TRUE(none.seen.empty());
    t.insert("10.0.0.0", 8, 1);
    Touched one;
    TouchPatriciaTreeIPV4(t.t, touch_record, &one);
    EXPECT_EQ(one.seen, (std::vector<std::string>{"10.0.0.0/8=1"}));
    t.insert("10.0.0.0", 16, 2);
    t.insert("172.16.0.0", 12, 3);
    t.insert("255.0.0.0", 8, 4);
    Touched all;
    TouchPatriciaTreeIPV4(t.t, touch_record, &all);
    // The order of the walk is left open, so the results are compared as a multiset. Unlike a set,
    // it still catches a prefix reported twice.
    std::multiset<std::string> got(all.seen.begin(), all.seen.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"10.0.0.0/16=2", "10.0.0.0/8=1", "172.16.0.0/12=3",
                                               "255.0.0.0/8=4"}));
}

TEST(PatriciaIpv4, DeleteCleansUpEveryValue) {
    Cleanups c;
    PATRICIA_TREE_IPV4 t = CreatePatriciaTree_IPV4(sizeof(int), set_int, count_cleanup);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 300; i++) {
        uint32_t a = htonl(static_cast<uint32_t>(i) << 20);
        InsertPatriciaTreeNodeIPV4(t, reinterpret_cast<char*>(&a), static_cast<short>(12 + i % 20),
                                   &i);
    }
    DeletePatriciaTreeIPV4(&t, &c);
    // Delete takes the address of the handle and sets it to null, which makes the second call
    // below harmless.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(c.count, 300);
    DeletePatriciaTreeIPV4(&t, &c); // null handle: nothing
    DeletePatriciaTreeIPV4(nullptr, &c);
    EXPECT_EQ(c.count, 300);
}

TEST(PatriciaIpv4, RefusedAndCorrectedInput) {
    T4 t;
    auto k = v4("10.0.0.0");
    int v = 1;
    struct {
        short len;
        const char* addr;
    } refused[] = {{0, "10.0.0.0"}, {-1, "10.0.0.0"}, {33, "10.0.0.0"}, {32, "255.255.255.255"}};
    for (const auto& r : refused)
        EXPECT_EQ(t.insert(r.addr, r.len, 1), -1) << r.addr << "/" << r.len;
    EXPECT_EQ(InsertPatriciaTreeNodeIPV4(nullptr, k.data(), 8, &v), -1);
    EXPECT_EQ(InsertPatriciaTreeNodeIPV4(t.t, nullptr, 8, &v), -1);
    EXPECT_EQ(InsertPatriciaTreeNodeIPV4(t.t, k.data(), 8, nullptr), -1);
    EXPECT_EQ(MatchPatriciaTreeNodeIPV4(nullptr, k.data()), nullptr);
    EXPECT_EQ(MatchPatriciaTreeNodeIPV4(t.t, nullptr), nullptr);
    // After the refusals the tree is still empty, so the head's own key must not come back as a
    // match.
    EXPECT_EQ(t.match("255.255.255.255"), -1);

    // Host bits past the length are cleared: the value is stored under the network address.
    EXPECT_EQ(t.insert("10.1.2.3", 8, 7), 0);
    EXPECT_EQ(t.match("10.200.0.1"), 7);
    Touched seen;
    TouchPatriciaTreeIPV4(t.t, touch_record, &seen);
    EXPECT_EQ(seen.seen, (std::vector<std::string>{"10.0.0.0/8=7"}));
    // The all-ones network of a shorter length is an ordinary prefix.
    EXPECT_EQ(t.insert("255.255.255.255", 24, 8), 0);
    EXPECT_EQ(t.match("255.255.255.255"), 8);
    EXPECT_EQ(t.match("255.255.254.255"), -1);
}

TEST(PatriciaIpv4, PrefixesUnderTheHeadKeyAreStored) {
    // Keys that agree with the head's all-ones key past their length.
    T4 t;
    ASSERT_EQ(t.insert("255.0.0.0", 8, 1), 0);
    ASSERT_EQ(t.insert("255.128.0.0", 9, 2), 0);
    ASSERT_EQ(t.insert("254.0.0.0", 7, 3), 0);
    ASSERT_EQ(t.insert("255.255.255.254", 31, 4), 0);
    EXPECT_EQ(t.match("255.0.0.1"), 1);
    EXPECT_EQ(t.match("255.127.255.255"), 1);
    EXPECT_EQ(t.match("255.200.0.0"), 2);
    EXPECT_EQ(t.match("254.3.2.1"), 3);
    EXPECT_EQ(t.match("255.255.255.255"), 4);
    EXPECT_EQ(t.match("255.255.255.253"), 2);
}

TEST(PatriciaIpv6, LongestAndExactLength) {
    T6 t;
    ASSERT_EQ(t.insert("2001:db8::", 32, 1), 0);
    ASSERT_EQ(t.insert("2001:db8:1234::", 48, 2), 0);
    ASSERT_EQ(t.insert("2001:db8:1234:5678::1", 128, 3), 0);
    ASSERT_EQ(t.insert("ffff:ffff::", 32, 4), 0);
    EXPECT_EQ(t.match("2001:db8:1234::9"), 2);
    EXPECT_EQ(t.match("2001:db8:1235::9"), 1);
    EXPECT_EQ(t.match("2001:db8:1234:5678::1"), 3);
    EXPECT_EQ(t.match("2001:db9::"), -1);
    EXPECT_EQ(t.match("ffff:ffff:1::"), 4);
    // The bits after the given length are ignored, so any address inside the /48 finds it.
    EXPECT_EQ(t.equal("2001:db8:1234::77", 48), 2);
    EXPECT_EQ(t.equal("2001:db8:1235::77", 48), -1); // only the /32 contains it
    EXPECT_EQ(t.equal("2001:db8:1235::77", 32), 1);
    // Both a /32 and a /48 are stored around this address, yet neither has length 40, so the exact
    // lookup must miss.
    EXPECT_EQ(t.equal("2001:db8:1234::77", 40), -1);
    for (short bad : {0, -5, 129}) EXPECT_EQ(t.insert("2001:db8::", bad, 9), -1) << bad;
    EXPECT_EQ(t.insert("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, 9), -1);
    EXPECT_EQ(EqualMatchPatriciaTreeNodeIPV6(t.t, nullptr, 48), nullptr);
    auto k = v6("2001:db8::");
    EXPECT_EQ(EqualMatchPatriciaTreeNodeIPV6(nullptr, k.data(), 48), nullptr);
    // Removing the outer /32 must leave the nested /48 in place: an address under the /48 still
    // answers 2, and one covered by the /32 alone now misses.
    EXPECT_EQ(RemovePatriciaTreeNode_IPV6(t.t, k.data(), 32, nullptr), 0);
    EXPECT_EQ(t.match("2001:db8:1235::9"), -1);
    EXPECT_EQ(t.match("2001:db8:1234::9"), 2);
}

// ---- random prefixes against a plain reference ----

template <int BYTES> struct Ref;

// Keys are held as host-order integers so that masks and comparisons are plain arithmetic. They
// become network-order bytes only at the call into the tree.
template <> struct Ref<4> {
    using K = uint32_t;
    static constexpr int W = 32;
    // Length 0 is handled apart because shifting by the full width of the type is undefined.
    // mask(8) is 0xff000000.
    static K mask(int len) { return len == 0 ? 0 : ~K{0} << (W - len); }
    static std::array<char, 4> bytes(K k) {
        uint32_t n = htonl(k);
        std::array<char, 4> b;
        std::memcpy(b.data(), &n, 4);
        return b;
    }
    static K random(std::mt19937_64& rng) { return static_cast<K>(rng()); }
    static K hash(K k) { return k; }
};

template <> struct Ref<16> {
    using K = unsigned __int128;
    static constexpr int W = 128;
    static K mask(int len) { return len == 0 ? 0 : ~K{0} << (W - len); }
    static std::array<char, 16> bytes(K k) {
        std::array<char, 16> b;
        // Fills from the last byte backwards, taking the low eight bits each time, which gives
        // network order on any host.
        for (int i = 15; i >= 0; i--, k >>= 8) b[i] = static_cast<char>(k & 0xff);
        return b;
    }
    // One draw gives 64 bits, so two are joined for a full key.
    static K random(std::mt19937_64& rng) { return (static_cast<K>(rng()) << 64) | rng(); }
};

// Supplies a hash for 128-bit keys by combining their two halves. The upper half is multiplied
// first, since a plain XOR would send every key with equal halves to 0.
struct K128Hash {
    size_t operator()(unsigned __int128 k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k)) ^
               (std::hash<uint64_t>()(static_cast<uint64_t>(k >> 64)) * 0x9e3779b97f4a7c15ULL);
    }
};

// Gives the IPv4 and IPv6 functions one set of names, so that Property is written once for both.
template <int BYTES> struct Api;
template <> struct Api<4> {
    using Tree = PATRICIA_TREE_IPV4;
    static Tree create() { return CreatePatriciaTree_IPV4(sizeof(int), set_int, nullptr); }
    static int insert(Tree t, char* k, short l, int* v) {
        return InsertPatriciaTreeNodeIPV4(t, k, l, v);
    }
    static void* match(Tree t, char* k) { return MatchPatriciaTreeNodeIPV4(t, k); }
    static int remove(Tree t, char* k, short l) {
        return RemovePatriciaTreeNode_IPV4(t, k, l, nullptr);
    }
    static void* equal(Tree, char*, short) { return nullptr; }
    static void destroy(Tree* t) { DeletePatriciaTreeIPV4(t, nullptr); }
    static constexpr bool has_equal = false;
};
template <> struct Api<16> {
    using Tree = PATRICIA_TREE_IPV6;
    static Tree create() { return CreatePatriciaTree_IPV6(sizeof(int), set_int, nullptr); }
    static int insert(Tree t, char* k, short l, int* v) {
        return InsertPatriciaTreeNodeIPV6(t, k, l, v);
    }
    static void* match(Tree t, char* k) { return MatchPatriciaTreeNodeIPV6(t, k); }
    static int remove(Tree t, char* k, short l) {
        return RemovePatriciaTreeNode_IPV6(t, k, l, nullptr);
    }
    static void* equal(Tree t, char* k, short l) { return EqualMatchPatriciaTreeNodeIPV6(t, k, l); }
    static void destroy(Tree* t) { DeletePatriciaTreeIPV6(t, nullptr); }
    static constexpr bool has_equal = true;
};

// Runs a tree and a simple reference side by side and compares their answers. Every change to the
// tree has to be made in by_len too, and in stored where the random draws use it, or the
// comparison loses its meaning. Nothing resets these members, so use a new object for each tree.
template <int BYTES> struct Property {
    using R = Ref<BYTES>;
    using K = typename R::K;
    using A = Api<BYTES>;
    static constexpr int W = R::W;
    using Map = std::conditional_t<BYTES == 4, std::unordered_map<K, int>,
                                   std::unordered_map<K, int, K128Hash>>;

    // Indexed directly by prefix length, hence W + 1 maps; the one for length 0 stays empty. Each
    // maps a masked network to its current value.
    std::vector<Map> by_len = std::vector<Map>(W + 1);
    struct Prefix {
        K net;
        int len;
    };
    // The live prefixes without duplicates, kept as a vector because random picks need an index.
    std::vector<Prefix> stored;

    int ref_match(K k) const {
        // Tries the longest length first, so the first hit is the longest match. This costs up to
        // W lookups per query but has no tree logic that could share an error with the code under
        // test.
        for (int len = W; len >= 1; len--) {
            auto it = by_len[len].find(k & R::mask(len));
            if (it != by_len[len].end()) return it->second;
        }
        return -1;
    }

    static int value(void* p) {
        int v = -1;
        if (p) std::memcpy(&v, p, sizeof v);
        return v;
    }

    // IPv6 tables crowd into a few allocation blocks, nested /29../48 under
    // /32s: the shape where matches resume below the leading 32 or 48 bits.
    bool clustered = false;

    // Lengths shaped like routing tables, plus keys under the head's all-ones key.
    int random_len(std::mt19937_64& rng) {
        if (BYTES == 16 && clustered) {
            // Of 100 draws, 35 give /48 and 20 give /32, 25 spread over 29 to 48, 8 over 16 to 28,
            // 7 over 49 to 64, and the last 5 over the full range of 1 to 128.
            int r = static_cast<int>(rng() % 100);
            return r < 35   ? 48
                   : r < 55 ? 32
                   : r < 80 ? 29 + static_cast<int>(rng() % 20)
                   : r < 88 ? 16 + static_cast<int>(rng() % 13)
                   : r < 95 ? 49 + static_cast<int>(rng() % 16)
                            : 1 + static_cast<int>(rng() % 128);
        }
        if (BYTES == 4) {
            // Half the prefixes are /24, four in ten have lengths 8 to 31, and one in ten takes
            // any length from 1 to 32.
            int r = static_cast<int>(rng() % 10);
            return r < 5   ? 24
                   : r < 9 ? 8 + static_cast<int>(rng() % 24)
                           : 1 + static_cast<int>(rng() % 32);
        }
        // Six in ten fall in 32 to 48, the rest anywhere from 1 to 128.
        int r = static_cast<int>(rng() % 10);
        return r < 6 ? 32 + static_cast<int>(rng() % 17) : 1 + static_cast<int>(rng() % 128);
    }

    K random_key(std::mt19937_64& rng) {
        K k = R::random(rng);
        // One key in eight stays outside the blocks, so the tree also has prefixes and misses
        // elsewhere.
        if (clustered && rng() % 8 != 0) {
            // Under one of three blocks; a few /32s and /40s take most of it.
            static const int block_len[] = {16, 12, 12, 32, 40};
            const int b = static_cast<int>(rng() % 5);
            // The first 16 bits are 0x2001, 0x2400 or 0x27ff, and the last two choices add 0xdb8
            // as the next 16. So b = 3 gives 2001:db8::/32 and b = 4 gives 2400:db8::/40, narrow
            // blocks that many keys share.
            const K block = static_cast<K>(0x2001 + 0x3ff * (b % 3)) << (W - 16) |
                            (b >= 3 ? static_cast<K>(0xdb8) << (W - 32) : K{0});
            // Takes the block's leading bits and keeps the random ones behind them.
            k = (block & R::mask(block_len[b])) | (k & ~R::mask(block_len[b]));
            // Zeros past some bit: prefixes nested on one address, so one
            // node's own leading bits lead through the nodes below it.
            if (rng() % 3 == 0) k &= R::mask(block_len[b] + static_cast<int>(rng() % 40));
        }
        // Three of the eight outcomes bend the key towards an edge case; the other five return it
        // as drawn.
        switch (rng() % 8) {
        case 0:
            // Sets the first 1 to W - 1 bits, which brings keys close to the head's all-ones key.
            return k | R::mask(static_cast<int>(rng() % (W - 1)) + 1); // leading ones
        case 1:
            return k & ~R::mask(static_cast<int>(rng() % 8) + 1); // leading zeros
        case 2:                                                   // near a stored prefix
            if (!stored.empty()) {
                const Prefix& p = stored[rng() % stored.size()];
                // Keeps the network bits of p and leaves the rest random, so the key lies inside a
                // stored prefix. Purely random keys would seldom hit the long ones.
                return p.net | (k & ~R::mask(p.len));
            }
            return k;
        default:
            return k;
        }
    }

    // Compares n longest-match answers with the reference and, where the tree offers it, n / 4
    // exact ones. It returns void because ASSERT_EQ requires that, and phase tells in a failure
    // which stage was running.
    void check_queries(typename A::Tree t, std::mt19937_64& rng, int n, const char* phase) {
        for (int q = 0; q < n; q++) {
            K k = random_key(rng);
            auto b = R::bytes(k);
            ASSERT_EQ(value(A::match(t, b.data())), ref_match(k)) << phase << " query " << q;
        }
        if (A::has_equal) {
            for (int q = 0; q < n / 4 && !stored.empty(); q++) {
                const Prefix& p = stored[rng() % stored.size()];
                // Half the lookups use the length of p and should hit. The others take any length,
                // which tests that a prefix of another length around the same key is not returned.
                int len = rng() % 2 ? p.len : 1 + static_cast<int>(rng() % W);
                K k = p.net | (R::random(rng) & ~R::mask(p.len));
                auto it = by_len[len].find(k & R::mask(len));
                int want = it == by_len[len].end() ? -1 : it->second;
                auto b = R::bytes(k);
                ASSERT_EQ(value(A::equal(t, b.data(), static_cast<short>(len))), want)
                    << phase << " exact " << q;
            }
        }
    }

    void run(uint64_t seed, int n) {
        // A fixed seed repeats the same sequence, so a failure can be run again.
        std::mt19937_64 rng(seed);
        typename A::Tree t = A::create();
        ASSERT_NE(t, nullptr);
        // A value buffer stays put while the tree grows around it.
        void* early = nullptr;
        Prefix early_p{};
        for (int i = 0; i < n; i++) {
            int len = random_len(rng);
            K k = random_key(rng);
            K net = k & R::mask(len);
            // Only a full-length prefix can mask to all ones, and the tree refuses that one, so it
            // is left out of the reference too.
            if (net == ~K{0}) continue;
            auto b = R::bytes(k); // host bits left set on purpose
            int v = i;
            ASSERT_EQ(A::insert(t, b.data(), static_cast<short>(len), &v), 0);
            // Must run before the assignment below, which creates the entry: afterwards count
            // would report every prefix as known and stored would stay empty.
            if (!by_len[len].count(net)) stored.push_back({net, len});
            by_len[len][net] = v;
            if (i == 10) {
                // The exact prefix: in a clustered table a longer one may hold the key.
                early = A::has_equal ? A::equal(t, b.data(), static_cast<short>(len))
                                     : A::match(t, b.data());
                early_p = {net, len};
            }
        }
        // Makes sure a buffer was captured at all, as the all-ones skip above could have passed
        // over that round.
        ASSERT_NE(early, nullptr);
        // Compared with the reference and not with the number 10, because a later insertion of the
        // same prefix copies a new value into the same buffer. It has to be read before the
        // removals start, since its prefix may be among them.
        EXPECT_EQ(value(early), by_len[early_p.len][early_p.net]);
        check_queries(t, rng, 100000, "after insert");

        // Remove about half, some by an inner address, some absent lengths.
        std::vector<Prefix> kept;
        for (const Prefix& p : stored) {
            if (rng() % 2) {
                // The removal is asked for by a random address inside p, which the tree has to
                // mask down to the network itself.
                K inside = p.net | (R::random(rng) & ~R::mask(p.len));
                auto b = R::bytes(inside);
                ASSERT_EQ(A::remove(t, b.data(), static_cast<short>(p.len)), 0);
                by_len[p.len].erase(p.net);
            } else {
                kept.push_back(p);
            }
        }
        // From here on stored must list live prefixes only, as the queries after removal draw from
        // it.
        stored.swap(kept);
        check_queries(t, rng, 100000, "after removal");
        A::destroy(&t);
        EXPECT_EQ(t, nullptr);
    }

    // A query inside p, or just outside its ends.
    K around(const Prefix& p, std::mt19937_64& rng) {
        const K span = ~R::mask(p.len);
        switch (rng() % 4) {
        case 0:
            return p.net;
        case 1:
            return p.net | span;
        case 2:
            return p.net - 1;
        default:
            return (p.net | span) + 1;
        }
    }

    // A grown tree changed one prefix at a time, every change checked at
    // once around the prefix it touched: matches read no stale state.
    void churn(uint64_t seed, int grown, int steps) {
        std::mt19937_64 rng(seed);
        typename A::Tree t = A::create();
        ASSERT_NE(t, nullptr);
        // Inserts into the tree and records the same change in stored and by_len, testing for a
        // known prefix before writing it as run does.
        auto put = [&](K net, int len) {
            auto b = R::bytes(net);
            int v = static_cast<int>(stored.size()) * 7 + len;
            ASSERT_EQ(A::insert(t, b.data(), static_cast<short>(len), &v), 0);
            if (!by_len[len].count(net)) stored.push_back({net, len});
            by_len[len][net] = v;
        };
        for (int i = 0; i < grown; i++) {
            int len = random_len(rng);
            K net = random_key(rng) & R::mask(len);
            if (net != ~K{0}) put(net, len);
        }
        for (int s = 0; s < steps; s++) {
            Prefix changed;
            if (rng() % 2 && !stored.empty()) {
                size_t i = rng() % stored.size();
                // Copied out before the slot is overwritten below, because the queries after the
                // change still need it.
                changed = stored[i];
                auto b = R::bytes(changed.net);
                ASSERT_EQ(A::remove(t, b.data(), static_cast<short>(changed.len)), 0);
                by_len[changed.len].erase(changed.net);
                // Fills the gap with the last element, so removal does not shift the vector. Order
                // does not matter, as picks are random.
                stored[i] = stored.back();
                stored.pop_back();
            } else {
                // Short prefixes and ones sharing a node with an existing
                // prefix change the nodes near the top of the tree.
                int len =
                    clustered && rng() % 2 ? random_len(rng) : 1 + static_cast<int>(rng() % 20);
                K net = random_key(rng);
                // Reusing a stored address with another length adds to or changes the item list of
                // a node already there, instead of making a new one.
                if (rng() % 2 && !stored.empty()) net = stored[rng() % stored.size()].net;
                net &= R::mask(len);
                if (net == ~K{0}) continue;
                put(net, len);
                changed = {net, len};
            }
            for (int q = 0; q < 8; q++) {
                // Four queries test the edges of the prefix just changed and four go anywhere, to
                // catch damage further away.
                K k = q < 4 ? around(changed, rng) : random_key(rng);
                auto b = R::bytes(k);
                ASSERT_EQ(value(A::match(t, b.data())), ref_match(k))
                    << "step " << s << " query " << q;
                if (A::has_equal) {
                    // Asks for the changed length exactly. After a removal, a key inside the
                    // prefix must miss here even when a shorter prefix still answers the longest
                    // match.
                    auto it = by_len[changed.len].find(k & R::mask(changed.len));
                    int want = it == by_len[changed.len].end() ? -1 : it->second;
                    ASSERT_EQ(value(A::equal(t, b.data(), static_cast<short>(changed.len))), want)
                        << "step " << s << " exact " << q;
                }
            }
        }
        // A final broad pass over the whole tree, since the checks per step mostly look near the
        // change.
        check_queries(t, rng, 20000, "after churn");
        A::destroy(&t);
    }
};

// Changes at prefixes deep under the jump table's cut of a grown tree, each
// case applied at a few hundred stored prefixes p: a longer or a shorter
// prefix at p's address, p's longest or only item removed, a prefix hung
// under p, a merge into p. Every step is checked at once around each prefix
// of its case against the reference, so an answer kept from before the
// change shows. The last cases take short prefixes p instead, whose nodes lie
// above the cut, and hang prefixes longer than the cut at p's address: where
// nothing else lies below, the slot answers from that node's items.
TEST(PatriciaProperty, DeepChangesShowAtOnce) {
    // One step of a case, stated relative to whichever prefix p is picked, so the same case can
    // run at many places.
    struct Op {
        char op;         // '+' insert, '-' remove
        int dlen;        // length relative to p's
        bool upper_half; // in the half of p past its first free bit
    };
    const struct Case {
        const char* name;
        std::vector<Op> ops;
        bool shallow = false; // p of length 8 to 14 instead of 20 to 30
    } cases[] = {
        {"longer prefix at p's address, then removed", {{'+', 4, false}, {'-', 4, false}}},
        {"shorter prefix at p's address, then p removed", {{'+', -1, false}, {'-', 0, false}}},
        {"p removed and put back", {{'-', 0, false}, {'+', 0, false}}},
        {"longest of three removed",
         {{'+', -2, false}, {'+', -5, false}, {'-', 0, false}, {'-', -2, false}}},
        {"prefix hung under p, then p removed", {{'+', 1, true}, {'-', 0, false}}},
        {"host route hung under p", {{'+', 32, true}, {'+', 32, false}, {'-', 32, true}}},
        {"merge into p", {{'+', 0, false}}},
        {"longer prefix at short p's address, then both removed",
         {{'+', 9, false}, {'-', 0, false}, {'-', 9, false}},
         true},
        {"two longer prefixes at short p's address, the longest removed first",
         {{'+', 6, false}, {'+', 11, false}, {'-', 11, false}, {'-', 6, false}},
         true},
        {"longer prefix at short p's address merged into, p removed and put back",
         {{'+', 10, false}, {'+', 10, false}, {'-', 0, false}, {'+', 0, false}, {'-', 10, false}},
         true},
    };
    using R = Ref<4>;
    // Used only as the reference here: by_len, ref_match and around. Its stored list stays empty,
    // so the test keeps its own lists of sites.
    Property<4> ref;
    std::mt19937_64 rng(8080);
    PATRICIA_TREE_IPV4 t = Api<4>::create();
    ASSERT_NE(t, nullptr);
    // Every insertion takes a new number, so an answer left over from before a change cannot equal
    // the right one by chance.
    int next = 1;
    std::vector<Property<4>::Prefix> deep, shallow;
    for (int i = 0; i < 40000; i++) {
        const int len = ref.random_len(rng);
        const uint32_t net = R::random(rng) & R::mask(len);
        if (net == ~uint32_t{0}) continue;
        auto b = R::bytes(net);
        int v = next++;
        ASSERT_EQ(InsertPatriciaTreeNodeIPV4(t, b.data(), static_cast<short>(len), &v), 0);
        ref.by_len[len][net] = v;
        // Stopping at 30 leaves at least two free bits under p, enough for the steps that set its
        // first free bit and hang a longer prefix there.
        if (len >= 20 && len <= 30) deep.push_back({net, len});
        if (len >= 8 && len <= 14) shallow.push_back({net, len});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int site = 0; site < 300; site++) {
            const auto& sites = c.shallow ? shallow : deep;
            // The tree and the reference carry over from site to site, so p may have been removed
            // by an earlier case. That does no harm: removing an absent prefix returns 0 and erase
            // does nothing, so both sides still agree.
            const Property<4>::Prefix p = sites[rng() % sites.size()];
            std::vector<Property<4>::Prefix> touched;
            for (const Op& o : c.ops) {
                // A dlen of 32 means a host route whatever the length of p. Other sums are capped
                // at 32, so +4 on a /30 gives a /32.
                const int len = o.dlen == 32 ? 32 : std::min(p.len + o.dlen, 32);
                uint32_t net = p.net;
                if (o.upper_half) net |= uint32_t{1} << (31 - p.len);
                net &= R::mask(len);
                if (net == ~uint32_t{0}) continue;
                auto b = R::bytes(net);
                if (o.op == '+') {
                    int v = next++;
                    ASSERT_EQ(InsertPatriciaTreeNodeIPV4(t, b.data(), static_cast<short>(len), &v),
                              0);
                    ref.by_len[len][net] = v; // a merge copies the new value
                } else {
                    ASSERT_EQ(
                        RemovePatriciaTreeNode_IPV4(t, b.data(), static_cast<short>(len), nullptr),
                        0);
                    ref.by_len[len].erase(net);
                }
                touched.push_back({net, len});
                // Repeats the check around every prefix the case has touched so far, not just the
                // latest, because a later step may disturb the answer of an earlier one.
                for (const auto& x : touched)
                    for (int q = 0; q < 8; q++) {
                        // Six queries sit on or beside the ends of the prefix and two fall at
                        // random inside it.
                        const uint32_t k =
                            q < 6 ? ref.around(x, rng) : x.net | (R::random(rng) & ~R::mask(x.len));
                        auto kb = R::bytes(k);
                        ASSERT_EQ(Property<4>::value(MatchPatriciaTreeNodeIPV4(t, kb.data())),
                                  ref.ref_match(k))
                            << "site " << site << " step " << o.op << len << " query " << std::hex
                            << k;
                    }
            }
        }
    }
    Api<4>::destroy(&t);
}

TEST(PatriciaProperty, Ipv4HundredThousandPrefixes) {
    Property<4>().run(20240601, 100000);
}

TEST(PatriciaProperty, Ipv6HundredThousandPrefixes) {
    Property<16>().run(77001, 100000);
}

TEST(PatriciaProperty, ChangesToAGrownTreeShowAtOnce) {
    // Each call runs on a temporary object, so the IPv4 and IPv6 runs start with an empty
    // reference.
    Property<4>().churn(515, 20000, 20000);
    Property<16>().churn(616, 20000, 20000);
}

TEST(PatriciaProperty, Ipv6ClusteredTable) {
    // The flag has to be set before run or churn, which consult it from the first draw. The second
    // part uses a new object because run leaves its surviving prefixes in the reference.
    Property<16> grown;
    grown.clustered = true;
    grown.run(77002, 100000);
    Property<16> changed;
    changed.clustered = true;
    changed.churn(617, 100000, 20000);
}

} // namespace
