// Lists, the Jenkins hash family and the memory stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_util.h"

namespace {

// Turns pairs of hex digits into bytes, so "616263" becomes "abc". The loop condition needs two
// digits, so a single one left at the end is ignored.
std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Reference values from a separate implementation of lookup2 written from its
// published description (not from this code).
struct HashCase {
    const char* hex;
    u32 len;
    u32 initval;
    u32 expect;
};
// The lengths 11, 12, 13 and 24 lie around the 12-byte blocks in which lookup2 consumes its key,
// so both the block loop and the handling of the remaining bytes are exercised.
const HashCase kHashCases[] = {
    {"", 0, 0x00000000u, 0xbd49d10du},
    {"", 0, 0xdeadbeefu, 0x1153f4beu},
    {"61", 1, 0x00000000u, 0x29eec818u},
    {"616263", 3, 0x00000001u, 0x52188305u},
    {"68656c6c6f20776f726c64", 11, 0x00000000u, 0x1aa919e6u},
    {"68656c6c6f20776f726c6421", 12, 0x00000000u, 0x1eccb293u},
    {"68656c6c6f20776f726c642121", 13, 0x00000007u, 0x3f03d6d6u},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", 24, 0x12345678u, 0x75dd7704u},
    {"54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67", 43,
     0x00000000u, 0xfc1558deu},
    {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0dfdedddcdb", 37, 0x0000002au,
     0x1fac0c4du},
};

TEST(Jhash, MatchesIndependentReference) {
    for (const auto& c : kHashCases) {
        std::string key = unhex(c.hex);
        ASSERT_EQ(key.size(), c.len);
        EXPECT_EQ(jhash(key.data(), c.len, c.initval), c.expect) << c.hex;
        // The same bytes at an odd address hash the same (no aligned-load assumption).
        std::string shifted = "x" + key;
        EXPECT_EQ(jhash(shifted.data() + 1, c.len, c.initval), c.expect) << c.hex;
    }
}

TEST(Jhash, WordFormsAgreeWithReferenceAndEachOther) {
    EXPECT_EQ(jhash_3words(1, 2, 3, 4), 0xd1222a50u);
    EXPECT_EQ(jhash_3words(0xffffffffu, 0x80000000u, 7, 0x9e3779b9u), 0xe6ee3d21u);
    // With all words zero only the starting state is mixed. The results would differ if the
    // three-word form added its 12 bytes of length to the state.
    EXPECT_EQ(jhash_3words(0, 0, 0, 0), jhash("", 0, 0));
    EXPECT_EQ(jhash_1word(0xabcdef01u, 99), jhash_3words(0xabcdef01u, 0, 0, 99));
    EXPECT_EQ(jhash_2words(5, 6, 99), jhash_3words(5, 6, 0, 99));
    const u32 w5[] = {1, 2, 3, 4, 5};
    const u32 w1[] = {0xdeadbeefu};
    EXPECT_EQ(jhash2(w5, 5, 9), 0xc48838b7u);
    EXPECT_EQ(jhash2(w1, 1, 0), 0xfb598ccbu);
    // With a count of zero the null pointer must not be read, and the result depends on the
    // initial value alone.
    EXPECT_EQ(jhash2(nullptr, 0, 3), 0x2ed7b55u);
    // On a little-endian host the byte and word forms agree for whole words.
    u32 words[3] = {0x03020100u, 0x07060504u, 0x0b0a0908u};
    unsigned char bytes[12];
    for (int i = 0; i < 12; ++i) bytes[i] = static_cast<unsigned char>(i);
    // 0x03020100 lies in little-endian memory as 00 01 02 03, so the three words hold the same
    // twelve bytes as the array.
    EXPECT_EQ(jhash2(words, 3, 5), jhash(bytes, 12, 5));
}

TEST(Jhash, LengthEntersTheHash) {
    std::string k12(12, 'q');
    EXPECT_NE(jhash(k12.data(), 11, 0), jhash(k12.data(), 12, 0));
    // Zero bytes add nothing to the state, so only the length can tell these two keys apart.
    std::string zeros(12, '\0');
    EXPECT_NE(jhash(zeros.data(), 11, 0), jhash(zeros.data(), 12, 0));
}

// The link sits inside the element and not at its start, so list_entry has to subtract the
// member's offset to get back to the Item.
struct Item {
    int value;
    list_head_t link;
};

// Follows the links from the head until they return to it. The head is not part of an Item and
// must not be passed to list_entry.
std::vector<int> walk(list_head_t* head) {
    std::vector<int> v;
    list_head_t* pos;
    list_for_each(pos, head) v.push_back(list_entry(pos, Item, link)->value);
    return v;
}

TEST(List, AddOrderRemovalAndEmptiness) {
    Item x{1, {}}, y{2, {}}, z{3, {}};
    list_head_t head;
    INIT_LIST_HEAD(&head);
    EXPECT_EQ(list_empty(&head), 1);
    list_add(&x.link, &head);
    list_add(&y.link, &head);
    list_add(&z.link, &head);
    // list_add inserts directly behind the head, so the newest element comes first and x, added
    // first, ends up as head.prev.
    EXPECT_EQ(walk(&head), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(head.prev, &x.link);

    list_head_t q;
    INIT_LIST_HEAD(&q);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    list_add_tail(&a.link, &q);
    list_add_tail(&b.link, &q);
    list_add_tail(&c.link, &q);
    EXPECT_EQ(walk(&q), (std::vector<int>{1, 2, 3}));
    list_del(&b.link);
    EXPECT_EQ(walk(&q), (std::vector<int>{1, 3}));
    // Removal joins the two neighbours in both directions, so a and c now point at each other.
    EXPECT_EQ(a.link.next, &c.link);
    EXPECT_EQ(c.link.prev, &a.link);
    list_del(&a.link);
    list_del(&c.link);
    EXPECT_EQ(list_empty(&q), 1);

    // Removal while walking with the safe form.
    list_head_t r, *pos, *n;
    INIT_LIST_HEAD(&r);
    Item items[5];
    for (int i = 0; i < 5; ++i) {
        items[i].value = i;
        list_add_tail(&items[i].link, &r);
    }
    // The safe form keeps the next node in n before the body runs, so the walk does not depend on
    // the links of a node just removed.
    list_for_each_safe(pos, n, &r) if (list_entry(pos, Item, link)->value % 2) list_del(pos);
    EXPECT_EQ(walk(&r), (std::vector<int>{0, 2, 4}));
}

// The typed helpers, on a record whose link is not its first member, so a
// wrong offset shows as wrong values.
TEST(List, TypedIterationHelpers) {
    list_head_t head;
    INIT_LIST_HEAD(&head);
    Item* it;
    Item* next;
    int visits = 0;
    list_for_each_entry(it, &head, Item, link) visits++;
    list_for_each_entry_safe(it, next, &head, Item, link) visits++;
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(list_first_entry_or_null(&head, Item, link), nullptr);

    Item items[6];
    for (int i = 0; i < 6; ++i) {
        items[i].value = 10 + i;
        list_add_tail(&items[i].link, &head);
    }
    EXPECT_EQ(list_first_entry_or_null(&head, Item, link), &items[0]);
    std::vector<int> seen;
    const Item* c;
    list_for_each_entry(c, &head, Item, link) seen.push_back(c->value);
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 12, 13, 14, 15}));

    // Removal of the current record, including the first and the last.
    list_for_each_entry_safe(it, next, &head, Item, link) {
        if (it->value % 2 == 0 || it->value == 15) list_del(&it->link);
    }
    EXPECT_EQ(walk(&head), (std::vector<int>{11, 13}));
    EXPECT_EQ(list_first_entry_or_null(&head, Item, link), &items[1]);
    list_for_each_entry_safe(it, next, &head, Item, link) list_del(&it->link);
    EXPECT_EQ(list_empty(&head), 1);
    EXPECT_EQ(list_first_entry_or_null(&head, Item, link), nullptr);
}

TEST(Mstack, ExactFitRefusalAndZeroRequests) {
    mstack_t* m = mstack_create(100);
    ASSERT_NE(m, nullptr);
    // The area begins right behind the header in the same allocation, so a single free(m) releases
    // both.
    EXPECT_EQ(m->base, reinterpret_cast<unsigned char*>(m + 1));
    EXPECT_EQ(mstack_free_size(m), 100u);
    // A request for zero bytes returns the current position and uses nothing up.
    EXPECT_EQ(mstack_alloc(m, 0), m->base);
    EXPECT_EQ(mstack_free_size(m), 100u);
    EXPECT_EQ(mstack_alloc(m, 101), nullptr);
    // A refused request must leave the tail where it was, so that smaller ones can still succeed.
    EXPECT_EQ(mstack_free_size(m), 100u);
    unsigned char* p = static_cast<unsigned char*>(mstack_alloc(m, 30));
    unsigned char* q = static_cast<unsigned char*>(mstack_alloc_zero(m, 70));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, p + 30); // no alignment padding
    for (int i = 0; i < 70; ++i) EXPECT_EQ(q[i], 0);
    EXPECT_EQ(mstack_free_size(m), 0u);
    EXPECT_EQ(mstack_alloc(m, 1), nullptr);
    EXPECT_EQ(mstack_alloc_zero(m, 1), nullptr);
    // Emptying as a whole makes the area available again.
    m->tail = m->base;
    EXPECT_EQ(mstack_alloc(m, 100), m->base);
    // The zeroing variant clears bytes a previous user left behind.
    memset(m->base, 0xA5, 100);
    m->tail = m->base;
    ASSERT_NE(mstack_alloc(m, 10), nullptr);
    unsigned char* z = static_cast<unsigned char*>(mstack_alloc_zero(m, 90));
    ASSERT_EQ(z, m->base + 10);
    for (int i = 0; i < 90; ++i) EXPECT_EQ(z[i], 0) << i;
    // The byte before the zeroed block keeps its old value: plain mstack_alloc does not clear, and
    // the zeroing form touches only its own 90 bytes.
    EXPECT_EQ(m->base[9], 0xA5);
    free(m);
}

TEST(Mstack, LargeAreasAreAlignedAndBehaveTheSame) {
    const size_t size = (8u << 20) + 5; // not a multiple of the alignment
    mstack_t* m = mstack_create(size);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % MSTACK_HUGE_AREA, 0u);
    EXPECT_EQ(m->base, reinterpret_cast<unsigned char*>(m + 1));
    EXPECT_EQ(mstack_free_size(m), size);
    unsigned char* p = static_cast<unsigned char*>(mstack_alloc(m, size - 1));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[size - 2] = 2; // the whole area is writable
    // One byte is left after size - 1, so two are refused and one still fits.
    EXPECT_EQ(mstack_alloc(m, 2), nullptr);
    EXPECT_NE(mstack_alloc(m, 1), nullptr);
    EXPECT_EQ(mstack_free_size(m), 0u);
    free(m);
}

TEST(Mstack, ImpossibleSizeIsRefused) {
    // Adding the header to the largest size_t would wrap round to a small number, so the size has
    // to be refused before anything is allocated.
    EXPECT_EQ(mstack_create(static_cast<size_t>(-1)), nullptr);
    // A null stack gives a null block, so a failed create shows up at the first allocation too.
    EXPECT_EQ(mstack_alloc(nullptr, 1), nullptr);
}

} // namespace
