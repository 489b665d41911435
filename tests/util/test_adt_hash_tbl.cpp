// Fixed-size hash table: chains, probing, move-back on removal, the standard
// key callbacks and long random sequences with chain invariants checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "adt_hash_tbl.h"
#include "vk_adt_hash.hpp"
#include "common_inline.h"
#include "keyword_hash.h"

namespace {

// The hash value is carried in the record so tests place records at will.
struct Rec {
    // The key: cmp_id looks at this field alone, so h and payload never decide whether two records
    // match.
    uint32_t id;
    // hash_h reduces this modulo the table size, so a lookup has to carry the same h as the stored
    // record or it searches another chain.
    uint32_t h;
    uint32_t payload;
};

unsigned int hash_h(void* data, int total) {
    return static_cast<Rec*>(data)->h % static_cast<unsigned>(total);
}
// Zero means a match, as with memcmp. The stored record is the second argument here but the first
// in add_payload.
int cmp_id(void* data, void* stored) {
    return static_cast<Rec*>(data)->id == static_cast<Rec*>(stored)->id ? 0 : 1;
}
int add_payload(void* stored, void* data) {
    static_cast<Rec*>(stored)->payload += static_cast<Rec*>(data)->payload;
    return 0;
}
// Globals because the cleanup callback receives just the stored record, with no user pointer to
// carry a counter.
int g_cleanups;
std::vector<uint32_t> g_cleaned;
int cleanup_rec(void* stored) {
    g_cleanups++;
    g_cleaned.push_back(static_cast<Rec*>(stored)->id);
    return 0;
}

// Owns one table; the destructor deletes it even when an ASSERT leaves the test early. The
// counters are shared by the file, so two live Tbl objects would mix their counts.
struct Tbl {
    ADT_HASH_TBL t;
    explicit Tbl(int n, adt_add_func add = nullptr, adt_cleanup_func clean = nullptr)
        : t(CreateHashTbl(n, sizeof(Rec), hash_h, cmp_id, add, clean)) {
        g_cleanups = 0;
        g_cleaned.clear();
    }
    ~Tbl() { DeleteHashTbl(&t); }
    // Returns the index of the entry that took the record, or -1 when it was refused. r dies on
    // return, so the table has to keep its own copy.
    int put(uint32_t id, uint32_t h, uint32_t payload = 0) {
        Rec r{id, h, payload};
        return PutHashNode(t, &r);
    }
    // Returns the entry vacated in the key's chain, or -1 for a missing key. That need not be
    // where the key was: freeing A from entry 1 can return 2 after B moves up.
    int free(uint32_t id, uint32_t h) {
        Rec r{id, h, 0};
        return FreeHashNode(t, &r);
    }
    // The pointer leads into the table's storage. A later removal may move records, so it should
    // not be kept across free.
    Rec* ptr(uint32_t id, uint32_t h) {
        Rec r{id, h, 0};
        return static_cast<Rec*>(GetHashPointer(t, &r));
    }
    // Indexed by hash value, not by where a record sits: gives the first entry of the chain for
    // hash i, or -1 if there is none.
    int head(int i) { return adt_hash_entry(t, i)->head_idx; }
    // Indexed by entry: -1 marks a free entry, the table size marks the last one of a chain, other
    // values link onward.
    int next(int i) { return adt_hash_entry(t, i)->next_idx; }
    uint32_t id_at(int i) { return static_cast<Rec*>(adt_hash_entry_data(t, i))->id; }
};

enum : uint32_t { A = 1, B, C, D, E };

TEST(AdtHashTbl, CollisionsChainAndDisplacedChainProbes) {
    Tbl x(4);
    EXPECT_EQ(x.put(A, 1), 1);
    EXPECT_EQ(x.put(B, 1), 2);
    EXPECT_EQ(x.put(C, 1), 3);
    EXPECT_EQ(x.next(1), 2);
    EXPECT_EQ(x.next(2), 3);
    EXPECT_EQ(x.next(3), 4);
    // D hashes to 2, taken by B: its chain starts where probing lands.
    EXPECT_EQ(x.put(D, 2), 0);
    // Probing on from 2 finds 2 and 3 taken and wraps round to 0, so head 2 points away from its
    // home.
    EXPECT_EQ(x.head(2), 0);
    EXPECT_EQ(x.head(1), 1);
    EXPECT_EQ(GetHashTblUsedSize(x.t), 4);
    EXPECT_EQ(HashTblFull(x.t), 0);

    // Removing A moves B up into 1, frees 2, and D comes home to 2.
    EXPECT_EQ(x.free(A, 1), 2);
    EXPECT_EQ(GetHashTblUsedSize(x.t), 3);
    EXPECT_EQ(x.id_at(1), B);
    EXPECT_EQ(x.next(1), 3);
    EXPECT_EQ(x.id_at(2), D);
    EXPECT_EQ(x.head(2), 2);
    EXPECT_EQ(x.next(2), 4);
    EXPECT_EQ(x.next(0), -1);
    EXPECT_EQ(x.head(0), -1);
    EXPECT_EQ(x.ptr(A, 1), nullptr);
    EXPECT_EQ(x.ptr(D, 2)->id, D);
    EXPECT_EQ(x.ptr(C, 1)->id, C);
}

TEST(AdtHashTbl, FullTableRefusesNewKeysButReplacesStoredOnes) {
    Tbl x(4, nullptr, cleanup_rec);
    x.put(A, 1, 10);
    x.put(B, 1);
    x.put(C, 1);
    x.put(D, 2);
    EXPECT_EQ(x.put(E, 3), -1);
    EXPECT_EQ(x.put(E, 1), -1); // at the end of a chain too
    Rec e{E, 0, 0};
    EXPECT_EQ(UpdateNode(x.t, &e), nullptr);
    EXPECT_EQ(GetHashTblUsedSize(x.t), 4);
    EXPECT_EQ(g_cleanups, 0);
    // Replacing: same entry, old record cleaned up, count unchanged.
    EXPECT_EQ(x.put(C, 1, 77), 3);
    EXPECT_EQ(x.put(D, 2, 5), 0);
    EXPECT_EQ(g_cleaned, (std::vector<uint32_t>{C, D}));
    EXPECT_EQ(GetHashTblUsedSize(x.t), 4);
    EXPECT_EQ(x.ptr(C, 1)->payload, 77u);
}

TEST(AdtHashTbl, FullAndEmptyReportZero) {
    Tbl x(2);
    EXPECT_EQ(HashTblEmpty(x.t), 0);
    EXPECT_EQ(HashTblFull(x.t), 1);
    x.put(A, 0);
    EXPECT_EQ(HashTblEmpty(x.t), 1);
    EXPECT_EQ(HashTblFull(x.t), 1);
    x.put(B, 0);
    EXPECT_EQ(HashTblFull(x.t), 0);
}

TEST(AdtHashTbl, GetCopiesTheWholeStoredRecord) {
    Tbl x(8);
    x.put(A, 3, 1234);
    Rec q{A, 3, 0};
    EXPECT_EQ(GetHashNode(x.t, &q), 3);
    EXPECT_EQ(q.payload, 1234u);
    // Chain 3 exists but holds no B, while hash 5 below has no chain at all; both misses return
    // -1, and this one leaves the caller's record untouched.
    Rec miss{B, 3, 9};
    EXPECT_EQ(GetHashNode(x.t, &miss), -1);
    EXPECT_EQ(miss.payload, 9u);
    Rec other{B, 5, 0};
    EXPECT_EQ(GetHashNode(x.t, &other), -1);
    EXPECT_EQ(x.free(B, 3), -1);
    EXPECT_EQ(x.free(B, 6), -1);
}

TEST(AdtHashTbl, UpdateMergesOrStores) {
    Tbl x(8, add_payload);
    Rec r{A, 2, 5};
    // The first call finds no key and stores r; the second passes the stored record to
    // add_payload, giving 5 + 5 = 10 at the same address.
    Rec* p = static_cast<Rec*>(UpdateNode(x.t, &r));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->payload, 5u);
    EXPECT_EQ(UpdateNode(x.t, &r), p);
    EXPECT_EQ(p->payload, 10u);
    Rec s{B, 2, 1}; // same chain, new key
    Rec* q = static_cast<Rec*>(UpdateNode(x.t, &s));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(GetHashTblUsedSize(x.t), 2);
}

TEST(AdtHashTbl, CleanupOnResetAndDelete) {
    ADT_HASH_TBL t = CreateHashTbl(16, sizeof(Rec), hash_h, cmp_id, nullptr, cleanup_rec);
    ASSERT_NE(t, nullptr);
    g_cleanups = 0;
    for (uint32_t i = 0; i < 5; i++) {
        Rec r{i, i * 3, 0};
        PutHashNode(t, &r);
    }
    ResetHashTbl(&t);
    EXPECT_EQ(g_cleanups, 5);
    EXPECT_EQ(GetHashTblUsedSize(t), 0);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(adt_hash_entry(t, i)->next_idx, -1);
        EXPECT_EQ(adt_hash_entry(t, i)->head_idx, -1);
    }
    Rec r{9, 9, 0};
    EXPECT_EQ(PutHashNode(t, &r), 9);
    DeleteHashTbl(&t);
    EXPECT_EQ(t, nullptr);
    // Five cleanups from the reset plus one for the record stored since; the delete does not
    // repeat the earlier five.
    EXPECT_EQ(g_cleanups, 6);
}

void count_visit(void* stored, void* para) {
    static_cast<std::vector<uint32_t>*>(para)->push_back(static_cast<Rec*>(stored)->id);
}

TEST(AdtHashTbl, TouchVisitsInEntryOrder) {
    Tbl x(8);
    x.put(A, 5);
    x.put(B, 1);
    x.put(C, 5); // lands in 6
    std::vector<uint32_t> seen;
    TouchHashTbl(x.t, count_visit, &seen);
    // Entries 1, 5 and 6 give B, A, C, whereas insertion order would be A, B, C.
    EXPECT_EQ(seen, (std::vector<uint32_t>{B, A, C}));
}

TEST(AdtHashTbl, StatPrintsCounts) {
    Tbl x(8);
    x.put(A, 1);
    x.put(B, 2);
    testing::internal::CaptureStdout();
    StatHashTbl(x.t, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\ncurrent entries:     2\ncollision list:      0\ncollision entries:   0\n"
              "maximun hop:         1\n\n");
    x.put(C, 1); // entry 3 through probing from the end of chain 1
    x.put(D, 1);
    testing::internal::CaptureStdout();
    // The callback prints the records of chains longer than one, so B in entry 2 is left out.
    // Collision entries counts the whole chain of three, including its first record.
    StatHashTbl(x.t, [](void* stored) { std::printf("<%u>", static_cast<Rec*>(stored)->id); });
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "\n\nidx 1 collision list:\n<1><3><4>\n\ncurrent entries:     4\ncollision list:      1\n"
        "collision entries:   3\nmaximun hop:         3\n\n");
}

TEST(KeyCallbacks, IntegerKeysHashWithJenkins) {
    uint32_t w[4] = {0xdeadbeef, 0x01234567, 0x89abcdef, 0x55};
    // Powers of two and other sizes alike: the plain unsigned remainder.
    std::mt19937 rng(11);
    for (int n : {1, 2, 3, 32, 256, 1000, 4096, 65535, 65536, 1 << 20, 0x7fffffff}) {
        for (int i = 0; i < 64; i++) {
            const uint32_t u = static_cast<uint32_t>(n);
            EXPECT_EQ(hash_int32(w, n), jhash_1word(w[0], 0) % u) << n;
            EXPECT_EQ(hash_int64(w, n), jhash_2words(w[0], w[1], 0) % u) << n;
            EXPECT_EQ(hash_intf(w, n), jhash2(w, 3, 0) % u) << n;
            for (auto& x : w) x = rng();
        }
    }
    w[0] = 0xdeadbeef, w[1] = 0x01234567, w[2] = 0x89abcdef, w[3] = 0x55;
    uint32_t v[4] = {w[0], w[1], w[2], 0};
    struct Case {
        int (*cmp)(void*, void*);
        int changed_word; // the first word that the key does not cover
    } cases[] = {{cmp_int32, 1}, {cmp_int64, 2}, {cmp_intf, 3}};
    for (const auto& c : cases) {
        uint32_t a[4], b[4];
        std::memcpy(a, v, sizeof(a));
        std::memcpy(b, v, sizeof(b));
        // A flip just past the key must go unnoticed and a flip in its last word must not:
        // cmp_int64 ignores word 2 but sees word 1.
        b[c.changed_word] ^= 1;
        EXPECT_EQ(c.cmp(a, b), 0) << c.changed_word;
        b[c.changed_word - 1] ^= 1;
        EXPECT_EQ(c.cmp(a, b), 1) << c.changed_word;
    }
}

// Zeroing first matters: the hash reads whole words, so bytes past the terminator must be the same
// for equal keys. key_len is taken from the stored text, so it holds even if snprintf cut s short.
KEYWORD_HASH_T kw(const char* s) {
    KEYWORD_HASH_T k{};
    std::snprintf(k.key, sizeof(k.key), "%s", s);
    k.key_len = static_cast<uint16_t>(std::strlen(k.key));
    return k;
}

TEST(KeyCallbacks, KeywordHashesWholeWordsAndComparesCaseBlind) {
    KEYWORD_HASH_T a = kw("abcd5"), b = kw("abcd56"), c = kw("abcd567"), d = kw("abcd");
    const int n = 4096;
    // Lengths 5, 6, 7 and 4 give one whole word by integer division, so the four keys hash "abcd"
    // and meet in one chain.
    EXPECT_EQ(hash_keyword(&a, n), hash_keyword(&b, n));
    EXPECT_EQ(hash_keyword(&a, n), hash_keyword(&c, n));
    EXPECT_EQ(hash_keyword(&a, n), hash_keyword(&d, n));
    EXPECT_EQ(cmp_keyword(&a, &b), 1);
    KEYWORD_HASH_T e = kw("ab"), f = kw("ab");
    f.key[3] = 'x'; // bytes past the terminator of a short key still enter its one word
    EXPECT_EQ(cmp_keyword(&e, &f), 0);
    EXPECT_NE(hash_keyword(&e, n), hash_keyword(&f, n));
    KEYWORD_HASH_T up = kw("MALWARE"), low = kw("malware");
    EXPECT_EQ(cmp_keyword(&up, &low), 0);
    EXPECT_NE(hash_keyword(&up, n), hash_keyword(&low, n));
    KEYWORD_HASH_T longer = kw("malwares");
    EXPECT_EQ(cmp_keyword(&low, &longer), 1);
    // The hash is jhash2 over key_len / 4 words (8 for a 39-byte key), reduced.
    KEYWORD_HASH_T full = kw("abcdefghijklmnopqrstuvwxyz0123456789ABC");
    for (KEYWORD_HASH_T* k : {&up, &longer, &full}) {
        uint32_t kwords[10];
        // Ten words are 40 bytes, room for 39 characters and the terminator. A key of 7 bytes
        // gives 1 word to the hash, one of 8 gives 2 and one of 39 gives 9.
        std::memcpy(kwords, k->key, sizeof(kwords));
        for (int m : {32, 256, 1000, 4096})
            EXPECT_EQ(hash_keyword(k, m),
                      jhash2(kwords, k->key_len / 4u, 0) % static_cast<uint32_t>(m))
                << k->key << " " << m;
    }

    // Keyword table: the case-blind key still misses through another chain.
    ADT_HASH_TBL t =
        CreateHashTbl(256, sizeof(KEYWORD_HASH_T), hash_keyword, cmp_keyword, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    for (const char* s : {"abcd5", "abcd56", "abcd567", "malware"}) {
        KEYWORD_HASH_T k = kw(s);
        EXPECT_NE(PutHashNode(t, &k), -1);
    }
    EXPECT_EQ(GetHashTblUsedSize(t), 4);
    KEYWORD_HASH_T q = kw("abcd56");
    auto* p = static_cast<KEYWORD_HASH_T*>(GetHashPointer(t, &q));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->key, "abcd56");
    EXPECT_EQ(GetHashPointer(t, &up), nullptr);
    DeleteHashTbl(&t);
}

// Checks every chain and home-entry rule against the reference.
void check_invariants(Tbl& x, int n, const std::map<uint32_t, Rec>& ref, std::string* err) {
    // Counts how many chains pass through an entry. Findings are collected in err rather than
    // asserted here, so the caller can add seed and step.
    std::vector<int> in_chain(n, 0);
    int used = 0;
    for (int i = 0; i < n; i++) {
        if (x.next(i) != -1)
            used++;
        else if (x.head(i) != -1)
            *err += "free entry with a chain;";
    }
    if (used != GetHashTblUsedSize(x.t) || used != static_cast<int>(ref.size()))
        *err += "used count;";
    // The ids expected in each chain, grouped by the same remainder that hash_h uses.
    std::map<int, std::set<uint32_t>> by_hash;
    for (const auto& [id, r] : ref) by_hash[static_cast<int>(r.h % n)].insert(id);
    for (int h = 0; h < n; h++) {
        int s = x.head(h);
        auto want = by_hash.count(h) ? by_hash[h] : std::set<uint32_t>{};
        if (s == -1) {
            if (!want.empty()) *err += "missing chain;";
            continue;
        }
        if (want.empty()) *err += "chain without records;";
        // Home rule: a chain lives elsewhere only while its home holds another chain's record.
        if (s != h) {
            if (x.next(h) == -1)
                *err += "chain away from a free home;";
            else if (static_cast<int>(static_cast<Rec*>(adt_hash_entry_data(x.t, h))->h % n) == h)
                *err += "home holds own record but chain starts elsewhere;";
        }
        std::set<uint32_t> got;
        int e = s, hops = 0;
        // The bound ends the walk if links form a loop; entries met twice then show up in
        // in_chain.
        while (hops++ <= n) {
            if (x.next(e) == -1) {
                *err += "free entry in chain;";
                break;
            }
            in_chain[e]++;
            auto* r = static_cast<Rec*>(adt_hash_entry_data(x.t, e));
            got.insert(r->id);
            auto it = ref.find(r->id);
            if (it == ref.end() || it->second.payload != r->payload || it->second.h != r->h)
                *err += "record differs from reference;";
            if (x.next(e) == n) break;
            e = x.next(e);
        }
        if (got != want) *err += "chain " + std::to_string(h) + " holds the wrong records;";
    }
    // A used entry belongs to exactly one chain and a free one to none, which exposes loops,
    // shared tails and entries no chain reaches.
    for (int i = 0; i < n; i++)
        if (in_chain[i] != (x.next(i) != -1 ? 1 : 0))
            *err +=
                "entry " + std::to_string(i) + " in " + std::to_string(in_chain[i]) + " chains;";
}

TEST(AdtHashTblProperty, RandomPutsAndFreesKeepChainsAndHomes) {
    for (uint32_t seed : {7u, 8u, 9u}) {
        std::mt19937 rng(seed);
        const int n = 64;
        Tbl x(n);
        std::map<uint32_t, Rec> ref;
        // Hash values drawn from a narrow band: long chains and displaced chains.
        for (int step = 0; step < 20000; step++) {
            uint32_t id = rng() % 120;
            // h follows from id alone, so a key stays with one chain. It is 0 to 23, or 40 to 63
            // for multiples of 5: id 6 gives 18, id 5 gives 11 + 40 = 51.
            Rec r{id, (id * 7) % 24 + (id % 5 == 0 ? 40 : 0), static_cast<uint32_t>(rng())};
            if (rng() % 2) {
                int rc = PutHashNode(x.t, &r);
                if (ref.count(id) || static_cast<int>(ref.size()) < n) {
                    ASSERT_NE(rc, -1) << "step " << step;
                    ref[id] = r;
                    ASSERT_EQ(static_cast<Rec*>(adt_hash_entry_data(x.t, rc))->id, id);
                } else {
                    ASSERT_EQ(rc, -1);
                }
            } else {
                int rc = FreeHashNode(x.t, &r);
                // erase updates the reference and tells whether the key was there, so both sides
                // must agree in one step.
                ASSERT_EQ(rc != -1, ref.erase(id) == 1) << "step " << step;
            }
            std::string err;
            check_invariants(x, n, ref, &err);
            ASSERT_EQ(err, "") << "seed " << seed << " step " << step;
        }
    }
}

} // namespace
