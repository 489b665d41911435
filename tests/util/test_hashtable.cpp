// Chained hash table: creation on a stack, put/get/update/remove, the time
// list, callbacks, statistics, and random sequences against a reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hashtable.h"

namespace {

struct Rec {
    // Must stay the first member: equal_rec compares the first four bytes of the record, which are
    // this field.
    uint32_t key;
    uint32_t val;
    uint32_t extra[2];
};

uint32_t hash_rec(const void* node, const uint32_t total) {
    const auto* r = static_cast<const Rec*>(node);
    // Just the key is hashed, so changing val through an update leaves the record in its bucket.
    return __hashtable_jhash(&r->key, sizeof(r->key)) % total;
}

// Everything in one bucket: collisions on demand.
uint32_t hash_zero(const void*, const uint32_t) {
    return 0;
}

// Few buckets get many records.
uint32_t hash_low_bits(const void* node, const uint32_t total) {
    // Keys that agree in their low three bits collide, 3 and 107 for one; the remainder keeps the
    // index valid for tables of fewer than 8 buckets.
    return (static_cast<const Rec*>(node)->key & 7) % total;
}

BOOLEAN equal_rec(const void* stored, const void* node) {
    return __hashtable_equal(stored, node, sizeof(uint32_t));
}

// A match result other than exactly 1 must not count as a match.
BOOLEAN equal_two(const void* stored, const void* node) {
    return __hashtable_equal(stored, node, sizeof(uint32_t)) ? 2 : 0;
}

int g_cleanups;
std::vector<uint32_t> g_cleaned;
// Reads the key from the stored record, so the table has to call it before it zeroes the slot.
void cleanup_rec(void* node) {
    g_cleanups++;
    g_cleaned.push_back(static_cast<Rec*>(node)->key);
}

// Changes val in the stored record; the key must stay, since the record's bucket was chosen by it.
void update_sum(void* stored, const void* node) {
    static_cast<Rec*>(stored)->val += static_cast<const Rec*>(node)->val;
}

struct Stack {
    mstack_t* m;
    explicit Stack(size_t size) : m(mstack_create(size)) {}
    ~Stack() { std::free(m); }
};

// The size the tests expect of a table: 72 bytes per entry beyond the record and 112 once. For 100
// records of 16 bytes that is 100 * 88 + 112 = 8912.
int alloc_mem_for(int n, int len) {
    return n * (len + 72) + 112;
}

struct Table {
    // Declared before ht because members are initialised in declaration order and hashtable_create
    // needs the stack. With no destructor of its own, Table frees the block without running
    // cleanup on records still stored.
    Stack stack;
    HASHTABLE ht;
    explicit Table(int n, hashtable_hash_func h = hash_rec, hashtable_cleanup_func c = nullptr,
                   hashtable_update_func u = nullptr, hashtable_equal_func e = equal_rec)
        : stack(static_cast<size_t>(alloc_mem_for(n, sizeof(Rec))) + 64),
          ht(hashtable_create(stack.m, n, sizeof(Rec), h, e, c, u)) {
        g_cleanups = 0;
        g_cleaned.clear();
    }
    // Returns 0 when stored or overwritten and 1 when refused.
    int put(uint32_t k, uint32_t v = 0) {
        Rec r{k, v, {}};
        return hashtable_put(ht, &r);
    }
    // Points at the stored record itself, so tests can read values and compare addresses; null for
    // a missing key.
    Rec* get(uint32_t k) {
        Rec r{k, 0, {}};
        return static_cast<Rec*>(hashtable_get(ht, &r));
    }
    int remove(uint32_t k) {
        Rec r{k, 0, {}};
        return hashtable_remove(ht, &r);
    }
};

TEST(HashtableCreate, TakesExactlyAllocMemFromTheStack) {
    const int n = 100;
    const int need = alloc_mem_for(n, sizeof(Rec));
    {
        Stack s(static_cast<size_t>(need));
        HASHTABLE ht = hashtable_create(s.m, n, sizeof(Rec), hash_rec, equal_rec, nullptr, nullptr);
        ASSERT_NE(ht, nullptr);
        EXPECT_EQ(ht->alloc_mem, need);
        EXPECT_EQ(mstack_free_size(s.m), 0u);
        EXPECT_EQ(hashtable_is_empty(ht), 1);
    }
    {
        Stack s(static_cast<size_t>(need - 1));
        EXPECT_EQ(hashtable_create(s.m, n, sizeof(Rec), hash_rec, equal_rec, nullptr, nullptr),
                  nullptr);
    }
    // Large enough for a valid table, so each refusal below comes from the one argument that is
    // wrong: no stack, zero or negative entries, no hash, no equality callback.
    Stack s(static_cast<size_t>(need));
    EXPECT_EQ(hashtable_create(nullptr, n, sizeof(Rec), hash_rec, equal_rec, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(hashtable_create(s.m, 0, sizeof(Rec), hash_rec, equal_rec, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(hashtable_create(s.m, -3, sizeof(Rec), hash_rec, equal_rec, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(hashtable_create(s.m, n, sizeof(Rec), nullptr, equal_rec, nullptr, nullptr), nullptr);
    EXPECT_EQ(hashtable_create(s.m, n, sizeof(Rec), hash_rec, nullptr, nullptr, nullptr), nullptr);
}

TEST(HashtableCreate, UnalignedStackTailStillGivesAlignedRecords) {
    Stack s(4096);
    ASSERT_NE(mstack_alloc(s.m, 3), nullptr);
    // Neither the 3 bytes taken first nor the 13-byte record size is a multiple of the alignments
    // checked below, so the table has to pad its own parts.
    HASHTABLE ht = hashtable_create(s.m, 10, 13, hash_rec, equal_rec, nullptr, nullptr);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ht) % alignof(HASHTABLE_T), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ht->buckets) % alignof(list_head_t), 0u);
    unsigned char rec[13] = {1, 2, 3, 4, 5};
    EXPECT_EQ(hashtable_put(ht, rec), 0);
    EXPECT_EQ(std::memcmp(hashtable_get(ht, rec), rec, 13), 0);
}

TEST(Hashtable, OneSlotTable) {
    Table t(1);
    EXPECT_EQ(t.put(1, 10), 0);
    // The single slot is taken, so a new key is refused; key 1 can still be overwritten because
    // that needs no slot.
    EXPECT_EQ(t.put(2, 20), 1);
    EXPECT_EQ(t.put(1, 11), 0);
    EXPECT_EQ(hashtable_size(t.ht), 1);
    EXPECT_EQ(hashtable_is_full(t.ht), 1);
    ASSERT_NE(t.get(1), nullptr);
    EXPECT_EQ(t.get(1)->val, 11u);
    EXPECT_EQ(t.get(2), nullptr);
}

TEST(Hashtable, TimeListKeepsInsertionOrder) {
    Table t(8);
    t.put(0xA);
    t.put(0xB);
    t.put(0xC);
    t.put(0xA, 99); // an overwrite keeps its place
    EXPECT_EQ(static_cast<Rec*>(hashtable_get_first(t.ht))->key, 0xAu);
    EXPECT_EQ(static_cast<Rec*>(hashtable_get_first(t.ht))->val, 99u);
    EXPECT_EQ(t.remove(0xA), 0);
    EXPECT_EQ(static_cast<Rec*>(hashtable_get_first(t.ht))->key, 0xBu);
    hashtable_remove_first(t.ht);
    EXPECT_EQ(static_cast<Rec*>(hashtable_get_first(t.ht))->key, 0xCu);
    hashtable_remove_first(t.ht);
    EXPECT_EQ(hashtable_get_first(t.ht), nullptr);
    hashtable_remove_first(t.ht); // nothing left: no effect
    EXPECT_EQ(hashtable_size(t.ht), 0);
}

TEST(Hashtable, RemovedRecordIsGoneAndItsStorageZeroed) {
    Table t(4);
    t.put(5, 0xFFFFFFFF);
    // p stays readable after the removal because the slot is part of the stack's block, which
    // lives as long as t.
    Rec* p = t.get(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.remove(5), 0);
    EXPECT_EQ(t.get(5), nullptr);
    const Rec zero{};
    EXPECT_EQ(std::memcmp(p, &zero, sizeof(Rec)), 0);
    EXPECT_EQ(t.remove(5), 1);
    // A released slot is reused last: the next record takes other storage.
    t.put(6);
    EXPECT_NE(t.get(6), p);
    Rec r{5, 0, {}};
    EXPECT_EQ(hashtable_contains_key(t.ht, &r), 0);
}

TEST(Hashtable, StoredRecordNeverMoves) {
    Table t(64, hash_low_bits);
    t.put(3, 1);
    Rec* p = t.get(3);
    // Keys such as 107 and 115 share bucket 3 with key 3, so neighbours come and go around it
    // while p must hold.
    for (uint32_t k = 100; k < 160; k++) t.put(k);
    for (uint32_t k = 100; k < 130; k++) t.remove(k);
    EXPECT_EQ(t.get(3), p);
    EXPECT_EQ(p->val, 1u);
}

TEST(Hashtable, MatchMeansExactlyOne) {
    Table t(8, hash_rec, nullptr, nullptr, equal_two);
    EXPECT_EQ(t.put(1), 0);
    EXPECT_EQ(t.put(1), 0); // not seen as the same key: a second record
    // equal_two reports 2 for equal keys, so the second put stores a duplicate and get finds
    // neither.
    EXPECT_EQ(hashtable_size(t.ht), 2);
    EXPECT_EQ(t.get(1), nullptr);
}

TEST(HashtableUpdate, MergesOrStores) {
    Table t(2, hash_rec, nullptr, update_sum);
    Rec r{7, 5, {}};
    EXPECT_EQ(hashtable_update(t.ht, &r), 0);
    EXPECT_EQ(hashtable_update(t.ht, &r), 0);
    EXPECT_EQ(t.get(7)->val, 10u);
    t.put(8);
    Rec full{9, 1, {}};
    EXPECT_EQ(hashtable_update(t.ht, &full), 1); // full: a new key is refused
    EXPECT_EQ(hashtable_update(t.ht, &r), 0);    // an existing one still merges
    EXPECT_EQ(t.get(7)->val, 15u);

    Table plain(4);
    // Without an update callback the call is refused outright, even for a new key in an empty
    // table.
    EXPECT_EQ(hashtable_update(plain.ht, &r), 1);
    EXPECT_EQ(hashtable_size(plain.ht), 0);
    EXPECT_EQ(hashtable_update(nullptr, &r), 1);
}

TEST(HashtableCallbacks, CleanupRunsOncePerDiscardedRecord) {
    Table t(16, hash_rec, cleanup_rec);
    for (uint32_t k = 1; k <= 6; k++) t.put(k);
    t.put(2, 99); // an overwrite discards nothing through the callback
    EXPECT_EQ(g_cleanups, 0);
    t.remove(3);
    hashtable_remove_first(t.ht);
    EXPECT_EQ(g_cleaned, (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(hashtable_reset(t.ht), 0);
    EXPECT_EQ(g_cleanups, 6);
    EXPECT_EQ(hashtable_size(t.ht), 0);
    EXPECT_EQ(hashtable_get_first(t.ht), nullptr);
    // After a reset every slot is free again.
    for (uint32_t k = 100; k < 116; k++) EXPECT_EQ(t.put(k), 0);
    EXPECT_EQ(hashtable_is_full(t.ht), 1);
    g_cleanups = 0;
    // destroy nulls the handle it is given, so it works on a copy; t.ht keeps the old address and
    // must not be used afterwards.
    HASHTABLE h = t.ht;
    hashtable_destroy(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(g_cleanups, 16);
    hashtable_destroy(&h); // already null: nothing
    EXPECT_EQ(g_cleanups, 16);
}

struct Victim {
    HASHTABLE ht;
    int visits;
};
void remove_given(void* node, void* para) {
    auto* v = static_cast<Victim*>(para);
    v->visits++;
    // node is the stored record itself, and the removal zeroes it, so nothing may be read from it
    // after this.
    hashtable_remove(v->ht, node);
}

TEST(HashtableCallbacks, TouchVisitorMayRemoveTheRecordItIsGiven) {
    Table t(32, hash_low_bits); // long buckets: removal in the middle of a walk
    // Thirty keys over 8 buckets give 3 or 4 per bucket. The walk has to have its next link before
    // the visitor frees the current slot.
    for (uint32_t k = 0; k < 30; k++) t.put(k);
    Victim v{t.ht, 0};
    EXPECT_EQ(hashtable_touch(t.ht, remove_given, &v), 30);
    EXPECT_EQ(v.visits, 30);
    EXPECT_EQ(hashtable_size(t.ht), 0);
    EXPECT_EQ(hashtable_touch(nullptr, remove_given, &v), 0);
    EXPECT_EQ(hashtable_touch(t.ht, nullptr, &v), 0);
}

TEST(Hashtable, ElementsNeedsTheWholeBuffer) {
    Table t(16);
    for (uint32_t k = 1; k <= 5; k++) t.put(k, k * 10);
    std::vector<Rec> out(5);
    const int exact = static_cast<int>(5 * sizeof(Rec));
    // The size is in bytes: 79 is one short of 5 * 16, and the call returns 0 instead of a partial
    // count.
    EXPECT_EQ(hashtable_elements(t.ht, out.data(), exact - 1), 0);
    EXPECT_EQ(hashtable_elements(t.ht, out.data(), exact), 5);
    std::set<uint32_t> keys;
    for (const Rec& r : out) {
        EXPECT_EQ(r.val, r.key * 10);
        keys.insert(r.key);
    }
    EXPECT_EQ(keys, (std::set<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(HashtableStat, CountsBucketsAndDepths) {
    Table t(32, hash_zero);
    for (uint32_t k = 1; k <= 3; k++) t.put(k);
    HASHTABLE_STAT_T st;
    ASSERT_EQ(hashtable_stat(t.ht, &st), 0);
    EXPECT_EQ(st.alloc_mem, alloc_mem_for(32, sizeof(Rec)));
    EXPECT_EQ(st.num_nodes, 3);
    EXPECT_EQ(st.num_used_buckets, 1);
    // Three records in one bucket: the two behind the first are the collisions, and depth counts
    // from 0, so the deepest is 2.
    EXPECT_EQ(st.num_collisions, 2);
    EXPECT_EQ(st.max_depth, 2);
    for (int i = 0; i < HASHTABLE_CHAIN_DEPTH; i++)
        EXPECT_EQ(st.chain_depth[i], i == 2 ? 1 : 0) << i;

    // A bucket longer than the cells is counted in the last cell.
    for (uint32_t k = 4; k <= 25; k++) t.put(k);
    ASSERT_EQ(hashtable_stat(t.ht, &st), 0);
    // 25 records now share bucket 0, hence depth 24. Cell 2 is back to 0 below, so a call starts
    // its counts afresh.
    EXPECT_EQ(st.max_depth, 24);
    EXPECT_EQ(st.chain_depth[HASHTABLE_CHAIN_DEPTH - 1], 1);
    EXPECT_EQ(st.chain_depth[2], 0);
    EXPECT_EQ(hashtable_stat(nullptr, &st), 1);
    EXPECT_EQ(hashtable_stat(t.ht, nullptr), 1);
}

TEST(Hashtable, NullHandles) {
    Rec r{1, 0, {}};
    EXPECT_EQ(hashtable_put(nullptr, &r), 1);
    EXPECT_EQ(hashtable_get(nullptr, &r), nullptr);
    EXPECT_EQ(hashtable_contains_key(nullptr, &r), 0);
    EXPECT_EQ(hashtable_remove(nullptr, &r), 1);
    EXPECT_EQ(hashtable_reset(nullptr), 1);
    EXPECT_EQ(hashtable_size(nullptr), 0);
    // A null table is neither empty nor full, so a 0 here does not mean that records exist.
    EXPECT_EQ(hashtable_is_empty(nullptr), 0);
    EXPECT_EQ(hashtable_is_full(nullptr), 0);
    EXPECT_EQ(hashtable_elements(nullptr, &r, sizeof(r)), 0);
    HASHTABLE h = nullptr;
    hashtable_destroy(&h);
    EXPECT_EQ(h, nullptr);
}

// Free, bucket and time lists checked against a reference after every step.
void check_invariants(HASHTABLE ht, const std::map<uint32_t, uint32_t>& ref,
                      const std::deque<uint32_t>& order, std::string* err) {
    const int n = ht->total_entry;
    // Per-slot counts that must add up to one: a slot is either free or in a bucket.
    std::vector<int> on_free(n, 0), on_bucket(n, 0);
    auto index_of = [&](HASHTABLE_SLOT_T* s) { return static_cast<int>(s - ht->slots); };
    int free_len = 0;
    // The length bound ends the walk if the links form a loop that misses the head.
    for (list_head_t* l = ht->free_slot_head.next; l != &ht->free_slot_head && free_len <= n;
         l = l->next) {
        // list_entry steps back from the link to its slot, so the member named has to match the
        // list walked: free_list, used_list or time_list.
        on_free[index_of(list_entry(l, HASHTABLE_SLOT_T, free_list))]++;
        free_len++;
    }
    int used = 0;
    for (int b = 0; b < n; b++) {
        for (list_head_t* l = ht->buckets[b].next; l != &ht->buckets[b] && used <= n; l = l->next) {
            HASHTABLE_SLOT_T* s = list_entry(l, HASHTABLE_SLOT_T, used_list);
            on_bucket[index_of(s)]++;
            used++;
            // Hashing the stored record again shows whether it sits in the bucket a lookup would
            // search.
            if (ht->hash_func(s->node, static_cast<uint32_t>(n)) != static_cast<uint32_t>(b))
                *err += "record in a foreign bucket;";
            auto it = ref.find(static_cast<Rec*>(s->node)->key);
            if (it == ref.end() || it->second != static_cast<Rec*>(s->node)->val)
                *err += "record not in reference;";
        }
    }
    for (int i = 0; i < n; i++)
        if (on_free[i] + on_bucket[i] != 1)
            *err += "slot " + std::to_string(i) + " on " +
                    std::to_string(on_free[i] + on_bucket[i]) + " lists;";
    // Runs from oldest to newest and is compared with order as a whole, so a missing, extra or
    // misplaced record shows.
    std::deque<uint32_t> time;
    for (list_head_t* l = ht->time_slot_head.next;
         l != &ht->time_slot_head && time.size() <= static_cast<size_t>(n); l = l->next) {
        HASHTABLE_SLOT_T* s = list_entry(l, HASHTABLE_SLOT_T, time_list);
        if (on_bucket[index_of(s)] != 1) *err += "time list holds an unused slot;";
        time.push_back(static_cast<Rec*>(s->node)->key);
    }
    if (time != order) *err += "time list order;";
    if (ht->num_nodes != static_cast<int>(ref.size()) || used != ht->num_nodes ||
        free_len != n - ht->num_nodes)
        *err += "counts;";
}

TEST(HashtableProperty, RandomSequenceKeepsListsConsistent) {
    std::mt19937 rng(4242);
    const int n = 256;
    Table t(n, hash_low_bits, nullptr, update_sum); // 8 buckets take every record: long chains
    std::map<uint32_t, uint32_t> ref;
    std::deque<uint32_t> order;
    for (int step = 0; step < 20000; step++) {
        // 400 keys compete for 256 slots, so refusals of new keys can occur as well.
        uint32_t k = rng() % 400, v = rng() % 1000;
        Rec r{k, v, {}};
        switch (rng() % 5) {
        case 0:
        case 1: {
            int rc = hashtable_put(t.ht, &r);
            // The stored key is tested before the full table, since overwriting succeeds even
            // then; order is left alone because the record keeps its place.
            if (ref.count(k)) {
                ASSERT_EQ(rc, 0);
                ref[k] = v;
            } else if (static_cast<int>(ref.size()) == n) {
                ASSERT_EQ(rc, 1);
            } else {
                ASSERT_EQ(rc, 0);
                ref[k] = v;
                order.push_back(k);
            }
            break;
        }
        case 2: {
            int rc = hashtable_update(t.ht, &r);
            if (ref.count(k)) {
                ASSERT_EQ(rc, 0);
                ref[k] += v;
            } else if (static_cast<int>(ref.size()) == n) {
                ASSERT_EQ(rc, 1);
            } else {
                ASSERT_EQ(rc, 0);
                ref[k] = v;
                order.push_back(k);
            }
            break;
        }
        case 3: {
            int rc = hashtable_remove(t.ht, &r);
            ASSERT_EQ(rc, ref.count(k) ? 0 : 1);
            // order is searched just when ref held the key, so find has a hit and erase gets a
            // valid iterator.
            if (ref.erase(k)) order.erase(std::find(order.begin(), order.end(), k));
            break;
        }
        default:
            // An empty table has no first record to dereference, so this step is skipped.
            if (!order.empty()) {
                ASSERT_EQ(static_cast<Rec*>(hashtable_get_first(t.ht))->key, order.front());
                if (rng() % 2) {
                    hashtable_remove_first(t.ht);
                    ref.erase(order.front());
                    order.pop_front();
                }
            }
            break;
        }
        Rec* got = t.get(k);
        ASSERT_EQ(got != nullptr, ref.count(k) == 1);
        if (got) { ASSERT_EQ(got->val, ref[k]); }
        std::string err;
        check_invariants(t.ht, ref, order, &err);
        ASSERT_EQ(err, "") << "step " << step;
    }
}

} // namespace
