// Flat interval table: every key gets the entry of the last interval start
// at or below it, checked against a sorted list, with blocks long enough to
// carry a guide, narrow and wide, spread and clustered.
#include <gtest/gtest.h>

#include <inttypes.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vk_bigpages.hpp"
#include "vk_intervals.hpp"

namespace {

using vk::intervals::Interval;
using vk::intervals::Table;
using vk::intervals::u128;

uint32_t expected(const std::vector<Interval>& iv, u128 key) {
    auto it = std::upper_bound(iv.begin(), iv.end(), key,
                               [](u128 k, const Interval& x) { return k < x.start; });
    return std::prev(it)->entry;
}

uint32_t lookup(const Table& t, u128 key) {
    return t.find(static_cast<uint64_t>(key >> 64), static_cast<uint64_t>(key));
}

// Starts inside a few top slots: `shift` places the varying bits (a high
// shift gives narrow blocks, a low one wide blocks), `spread` how many of
// them vary (few: every start in one part of the block).
std::vector<Interval> make(std::mt19937_64& rng, int top_bits, size_t per_slot, int shift,
                           int spread) {
    std::vector<u128> starts{0};
    for (u128 slot : {u128{3}, u128{4}, u128{1000}}) {
        const u128 base = slot << (128 - top_bits);
        starts.push_back(base);
        for (size_t i = 0; i < per_slot; i++) {
            u128 v = (static_cast<u128>(rng()) << 64 | rng()) & ((u128{1} << spread) - 1);
            starts.push_back(base | v << shift);
        }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<Interval> iv;
    for (u128 s : starts) iv.push_back({s, static_cast<uint32_t>(rng() % 5 ? rng() % 100000 : 0)});
    return iv;
}

TEST(IntervalTable, SameEntryAsASortedList) {
    std::mt19937_64 rng(5);
    struct Case {
        int top_bits;
        size_t per_slot;
        int shift, spread;
    };
    const Case cases[] = {
        {24, 5, 80, 20},      // short records: starts in the 32 bits after the slot's
        {16, 3000, 80, 32},   // short, guided
        {24, 31, 70, 30},     // just below a guide
        {24, 32, 70, 30},     // the shortest guided block
        {24, 2000, 64, 40},   // narrow, spread
        {24, 2000, 90, 6},    // narrow, all starts in a few guide groups
        {16, 300000, 64, 48}, // the largest guide
        {16, 3000, 0, 40},    // wide: starts differ in the last 64 bits only
        {16, 3000, 40, 70},   // wide, over both halves
        {8, 5000, 100, 20},   // few top bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.top_bits << " " << c.per_slot << " " << c.shift << " " << c.spread);
        std::vector<Interval> iv = make(rng, c.top_bits, c.per_slot, c.shift, c.spread);
        Table t;
        ASSERT_TRUE(t.build(iv, c.top_bits));
        for (size_t i = 0; i < iv.size(); i++) {
            const u128 s = iv[i].start;
            ASSERT_EQ(lookup(t, s), iv[i].entry);
            if (s != 0) { ASSERT_EQ(lookup(t, s - 1), expected(iv, s - 1)); }
            ASSERT_EQ(lookup(t, s + 1), expected(iv, s + 1));
        }
        for (int i = 0; i < 200000; i++) {
            // Keys near the starts, inside the blocks and anywhere.
            const Interval& near = iv[rng() % iv.size()];
            u128 k = i % 3 == 0   ? near.start + (rng() & 0xffff)
                     : i % 3 == 1 ? near.start ^ (static_cast<u128>(rng()) << (c.shift % 64))
                                  : static_cast<u128>(rng()) << 64 | rng();
            ASSERT_EQ(lookup(t, k), expected(iv, k));
        }
        ASSERT_EQ(lookup(t, ~u128{0}), expected(iv, ~u128{0}));
    }
}

// Starts that all lie on slot boundaries: every slot lies in one interval,
// so its entry sits in the direct table and no block is made. Every slot has
// an entry here, so the table holds exactly the direct table's pages; one
// start off a boundary needs a block, and more bytes.
TEST(IntervalTable, SlotAlignedStartsNeedNoBlocks) {
    constexpr int kTop = 16;
    constexpr size_t kDirect = (size_t{1} << kTop) * 4;
    std::mt19937_64 rng(11);
    std::vector<Interval> iv{{0, 1}};
    for (u128 slot = 1; slot < (u128{1} << kTop); slot += 1 + rng() % 9)
        iv.push_back({slot << (128 - kTop), static_cast<uint32_t>(iv.size() % 2 + 1)});
    iv.push_back({~u128{0} << (128 - kTop), 3}); // the last slot
    Table t;
    ASSERT_TRUE(t.build(iv, kTop));
    for (size_t i = 0; i < iv.size(); i++) {
        const u128 s = iv[i].start;
        ASSERT_EQ(lookup(t, s), iv[i].entry);
        if (s != 0) { ASSERT_EQ(lookup(t, s - 1), expected(iv, s - 1)); }
        ASSERT_EQ(lookup(t, s | (~u128{0} >> kTop)), iv[i].entry);
    }
    EXPECT_EQ(t.bytes(), kDirect);

    std::vector<Interval> off = iv;
    off[off.size() / 2].start += 1;
    Table u;
    ASSERT_TRUE(u.build(off, kTop));
    EXPECT_GT(u.bytes(), kDirect);
    const u128 moved = off[off.size() / 2].start;
    EXPECT_EQ(lookup(u, moved - 1), off[off.size() / 2 - 1].entry);
    EXPECT_EQ(lookup(u, moved), off[off.size() / 2].entry);
}

// The tables' arrays once built: an array of a big page or more moves to
// its own mapping, whole and unchanged; a smaller one keeps its storage.
TEST(BigPages, ArraysKeepTheirContentsWhereverTheyMove) {
    constexpr size_t kBig = vk::bigpages::kBigPage;
    for (size_t n : {size_t{0}, size_t{1}, kBig / 8 - 1, kBig / 8, kBig / 8 * 3 + 5}) {
        SCOPED_TRACE(n);
        std::vector<uint64_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = i * 0x9e3779b97f4a7c15u;
        const std::vector<uint64_t> want = v;
        vk::bigpages::Array<uint64_t> a;
        a.take(v);
        EXPECT_TRUE(v.empty());
        for (size_t i = 0; i < n; i++) ASSERT_EQ(a[i], want[i]) << i;
        if (n * 8 >= kBig) {
            EXPECT_EQ(a.bytes() % kBig, 0u);
            EXPECT_GE(a.bytes(), n * 8);
            EXPECT_LT(a.bytes(), n * 8 + kBig);
        } else {
            EXPECT_EQ(a.bytes(), n * 8);
        }
    }
}

// A table's mapping starts on a big-page boundary, so that all of it can be
// on huge pages, and is whole and writable after its ends are trimmed.
TEST(BigPages, MappingsStartOnABigPage) {
    constexpr size_t kBig = vk::bigpages::kBigPage;
    for (size_t bytes : {size_t{4096}, kBig, 3 * kBig + 4096 * 5}) {
        SCOPED_TRACE(bytes);
        auto* m = static_cast<unsigned char*>(vk::bigpages::map(bytes, true));
        ASSERT_NE(m, nullptr);
        if (bytes >= kBig) { EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % kBig, 0u); }
        m[0] = 1;
        m[bytes - 1] = 2;
        EXPECT_EQ(m[0] + m[bytes - 1], 3);
        EXPECT_GE(vk::bigpages::resident_pages(m, bytes, 0), bytes > 4096 ? 2u : 1u);
        EXPECT_EQ(munmap(m, bytes), 0);
    }
}

// Kilobytes on huge pages in the mapping that holds p (/proc/self/smaps).
long huge_kb(const void* p) {
    std::ifstream in("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        uintptr_t from = 0, to = 0;
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
            line.find('-') < line.find(' ')) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            return atol(line.c_str() + 14);
        }
    }
    return -1;
}

// Whether this system collapses a written region onto a huge page on request.
bool can_collapse() {
    constexpr size_t kBig = vk::bigpages::kBigPage;
    auto* m = static_cast<unsigned char*>(vk::bigpages::map(kBig, true));
    if (m == nullptr) return false;
    for (size_t i = 0; i < kBig; i += 4096) m[i] = 1;
    const bool ok = madvise(m, kBig, MADV_HUGEPAGE) == 0 &&
                    madvise(m, kBig, vk::bigpages::kCollapse) == 0 && huge_kb(m) >= 2048;
    munmap(m, kBig);
    return ok;
}

// A sparse direct table keeps its small pages where little is written and
// every value where it moves onto a huge page; where the system collapses
// on request, a dense region is on a huge page once settled.
TEST(BigPages, SettlingKeepsSparseRegionsSmallAndEveryValue) {
    constexpr size_t kBig = vk::bigpages::kBigPage, kPage = 4096, kPer = kBig / kPage;
    const size_t bytes = 3 * kBig;
    auto* m = static_cast<uint32_t*>(vk::bigpages::map(bytes, true));
    ASSERT_NE(m, nullptr);
    std::vector<bool> written(bytes / kPage);
    auto put = [&](size_t pg) {
        m[pg * kPage / 4 + 7] = static_cast<uint32_t>(pg * 2654435761u);
        written[pg] = true;
    };
    for (size_t pg = 0; pg < kPer; pg++) put(pg); // region 0: dense
    put(kPer + 3);                                // region 1: one page; region 2: none
    EXPECT_EQ(vk::bigpages::settle(m, bytes, written), kPer + 1);
    // Before any read: a read of an empty page would map one.
    EXPECT_EQ(vk::bigpages::resident_pages(m + kBig / 4, kBig, 0), 1u);
    EXPECT_EQ(vk::bigpages::resident_pages(m + 2 * kBig / 4, kBig, 0), 0u);
    EXPECT_EQ(vk::bigpages::resident_pages(m, kBig, 0), kPer);
    for (size_t pg = 0; pg < written.size(); pg++)
        if (written[pg]) {
            ASSERT_EQ(m[pg * kPage / 4 + 7], static_cast<uint32_t>(pg * 2654435761u)) << pg;
        }
    if (can_collapse()) {
        EXPECT_GE(huge_kb(m), 2048);
    } else {
        std::printf("no synchronous collapse here: the dense region waits for the background\n");
    }
    EXPECT_EQ(munmap(m, bytes), 0);
}

} // namespace
