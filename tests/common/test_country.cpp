// Country and AS-number lookup: paging through the country table, the AS
// switch, a public-scale table against a plain longest-prefix reference, and
// lookups on other threads while the trees are replaced.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "patricia_tree_ipv4.h"
#include "test_segments_fixture.hpp"
#include "vk_readers.hpp"
#include "waits.hpp"

using namespace loaders_test;
using vk::test::query1;

namespace {

// Looks up one address pair and returns the codes as "SRC|DST", with two spaces for a side that
// has no match. The family is read from src alone, so both addresses must be of the same one.
std::string loc(const char* src, const char* dst, int* score_kept = nullptr) {
    int six = strchr(src, ':') ? 1 : 0;
    auto s = addr(src), d = addr(dst);
    OPTION_DATA_T o;
    // The buffer starts as 0x55 bytes, so a terminator the lookup leaves unwritten fails the two
    // checks on byte 2 instead of passing by luck.
    memset(&o, 0x55, sizeof o);
    o.score = 77;
    get_opt_data(&o, six, s.data(), d.data());
    EXPECT_EQ(o.src_loc[2], 0);
    EXPECT_EQ(o.dst_loc[2], 0);
    if (score_kept) *score_kept = o.score;
    // The codes are taken by length, not up to the first NUL, because a one-letter code comes back
    // as the letter followed by a zero byte.
    return std::string(o.src_loc, 2) + "|" + std::string(o.dst_loc, 2);
}

// Runs the AS lookup on a zeroed flow record whose two AS fields are preset to 999. A side without
// a matching block keeps its value, so 999 in the result means "not found".
FLOW_BODY_T flow(const char* src, const char* dst) {
    FLOW_BODY_T b{};
    bool six = strchr(src, ':') != nullptr;
    b.ip_flag = six;
    auto s = addr(src), d = addr(dst);
    memcpy(&b.srcaddr, s.data(), s.size());
    memcpy(&b.dstaddr, d.data(), d.size());
    b.src_as = 999;
    b.dst_as = 999;
    get_as_number(&b);
    return b;
}

// A row filter on conf_country_cidr that, in each session, holds the scan at the first row
// whose cidr is `at` ("*": the first row) until the advisory lock 77 is free. It acts after
// the statement has taken its snapshot.
constexpr const char* kGateSql =
    "CREATE TABLE IF NOT EXISTS vk_gate_at (at text);"
    "GRANT SELECT ON vk_gate_at TO syslog;"
    "CREATE OR REPLACE FUNCTION vk_gate(c text) RETURNS boolean LANGUAGE plpgsql AS $$"
    " DECLARE a text := current_setting('vk.gate_at', true); BEGIN"
    "  IF a IS NULL THEN a := coalesce((SELECT g.at FROM vk_gate_at g LIMIT 1), '');"
    "   PERFORM set_config('vk.gate_at', a, false); END IF;"
    "  IF a <> '' AND (a = '*' OR a = c) THEN PERFORM set_config('vk.gate_at', '', false);"
    "   PERFORM pg_advisory_lock_shared(77); PERFORM pg_advisory_unlock_shared(77); END IF;"
    "  RETURN true; END $$;"
    "ALTER TABLE conf_country_cidr ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE conf_country_cidr FORCE ROW LEVEL SECURITY;"
    "DROP POLICY IF EXISTS vk_gate ON conf_country_cidr;"
    "CREATE POLICY vk_gate ON conf_country_cidr USING (vk_gate(cidr));";
constexpr const char* kUngateSql = "DROP POLICY IF EXISTS vk_gate ON conf_country_cidr;"
                                   "ALTER TABLE conf_country_cidr NO FORCE ROW LEVEL SECURITY;"
                                   "ALTER TABLE conf_country_cidr DISABLE ROW LEVEL SECURITY;";

class CountryTest : public DbFixture {
protected:
    std::string loader_err_;
    void SetUp() override {
        DbFixture::SetUp();
        sql("TRUNCATE conf_country_cidr, conf_as_cidr;");
    }
    void TearDown() override {
        if (Postgres::instance().running()) sql(kUngateSql);
        DbFixture::TearDown();
    }
    // Arms the row filter at `at`; `holder` takes the lock that the loader's scan waits for.
    void gate(const char* at, DB_CONNECT& holder) {
        sql(std::string(kGateSql) + "TRUNCATE vk_gate_at; INSERT INTO vk_gate_at VALUES ('" + at +
            "');");
        ASSERT_EQ(db_init(&holder, "127.0.0.1", 1), 0);
        ASSERT_EQ(query1(&holder, "SELECT pg_advisory_lock(77)"), "");
    }
    // Waits until another session waits for the lock of gate().
    static bool loader_held(DB_CONNECT& holder) {
        return vk::test::eventually(
            [&] {
                return query1(&holder, "SELECT count(*) FROM pg_locks WHERE locktype = "
                                       "'advisory' AND NOT granted") == "1";
            },
            60);
    }
    // Rows "code<TAB>cidr<TAB>ip_version" through the client's copy.
    void copy_countries(const std::string& rows) {
        sql("TRUNCATE conf_country_cidr;\nCOPY conf_country_cidr (code2, cidr, ip_version) FROM "
            "STDIN;\n" +
            rows + "\\.\n");
    }
};

// Runs first: before any load every handle is null and nothing is found.
TEST_F(CountryTest, RowsBecomeLongestPrefixLookups) {
    EXPECT_EQ(loc("1.2.3.4", "1.2.3.4"), "  |  ");
    copy_countries("TW\t1.160.0.0/11\t4\n"
                   "US\t1.0.0.0/8\t4\n"
                   "DE\t2001:db8::/32\t6\n"
                   "FR\t2001:db9::\t6\n"  // no length: /32 for IPv6 too
                   "JP\t9.9.9.9\t4\n"     // no length: a host route
                   "C\t8.0.0.0/8\t4\n"    // a one-letter code
                   "GB\t3.3.3.99/24\t4\n" // host bits set in the block
                   "XX\tzz/8\t4\n"        // no address: skipped
                   "YY\t5.0.0.0/40\t4\n");
    vk::test::take_waits();
    init_country(&db_);
    EXPECT_EQ(vk::test::take_waits(vk::test::kWaitLog, true), std::vector<double>{})
        << "the first load has no old trees to wait for";
    int score = 0;
    EXPECT_EQ(loc("1.161.2.3", "1.2.3.4", &score), "TW|US");
    EXPECT_EQ(score, 77); // the reputation part is left alone
    struct Case {
        const char* src;
        const char* dst;
        const char* want;
    };
    for (Case c : {Case{"2.2.2.2", "1.191.255.255", "  |TW"},
                   Case{"2001:db8:1::1", "2001:db9:ffff::1", "DE|FR"},
                   Case{"2001:dba::1", "2001:db8::", "  |DE"}, Case{"9.9.9.9", "9.9.9.8", "JP|  "},
                   Case{"9.1.1.1", "5.1.1.1", "  |  "}, Case{"3.3.3.1", "3.3.4.1", "GB|  "}}) {
        SCOPED_TRACE(c.src);
        EXPECT_EQ(loc(c.src, c.dst), c.want);
    }
    EXPECT_EQ(loc("8.1.1.1", "8.1.1.1"), std::string("C\0|C\0", 5));

    // A reload publishes the new set whole, and deletes the old trees after
    // the grace period.
    copy_countries("KR\t1.0.0.0/8\t4\n");
    init_country(&db_);
    EXPECT_EQ(vk::test::take_waits(vk::test::kWaitLog, true), std::vector<double>{2.0});
    EXPECT_EQ(loc("1.161.2.3", "2.2.2.2"), "KR|  ");
    // A failed query publishes nothing: the current trees stay, and the
    // failure is reported.
    sql("ALTER TABLE conf_country_cidr RENAME TO conf_country_cidr_x;");
    testing::internal::CaptureStderr();
    init_country(&db_);
    std::string err = testing::internal::GetCapturedStderr();
    sql("ALTER TABLE conf_country_cidr_x RENAME TO conf_country_cidr;");
    EXPECT_EQ(loc("1.161.2.3", "1.1.1.1"), "KR|KR");
    EXPECT_NE(err.find("Country reload failed: the current country lookup stays in use\n"),
              std::string::npos)
        << err;
    // An empty table is a complete one: it empties the lookup.
    sql("TRUNCATE conf_country_cidr;");
    init_country(&db_);
    EXPECT_EQ(loc("1.161.2.3", "1.1.1.1"), "  |  ");
}

// A lookup still inside its read section when a reload publishes: the
// reload's grace wait (shortened here by the sleep stand-in) is over long
// before the lookup ends, and the old trees are freed only once it has.
TEST_F(CountryTest, PublishWaitsForAReaderStillInsideItsSection) {
    copy_countries("KR\t1.0.0.0/8\t4\n");
    init_country(&db_);
    copy_countries("US\t1.0.0.0/8\t4\n");
    const PATRICIA_TREE_IPV4 old4 = __atomic_load_n(&country_ipv4, __ATOMIC_SEQ_CST);
    ASSERT_NE(old4, nullptr);
    std::atomic<int> step{0};
    std::string seen_inside;
    std::thread reader([&] {
        vk::readers::Section section;
        step.store(1);
        while (step.load() != 2) std::this_thread::yield();
        // Still the old tree, whole: it was replaced but not freed.
        auto ip = v4("1.2.3.4");
        auto* v = static_cast<const char*>(
            MatchPatriciaTreeNodeIPV4(old4, reinterpret_cast<char*>(ip.data())));
        seen_inside = v ? std::string(v, 2) : "none";
    });
    while (step.load() != 1) std::this_thread::yield();
    std::atomic<bool> loaded{false};
    std::thread loader([&] {
        init_country(&db_);
        loaded.store(true);
    });
    // The new trees are published at once; the reload then waits.
    while (__atomic_load_n(&country_ipv4, __ATOMIC_SEQ_CST) == old4) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(loaded.load()) << "the reload ended while a reader was inside its section";
    EXPECT_EQ(loc("1.2.3.4", "2.2.2.2"), "US|  ");
    step.store(2);
    reader.join();
    loader.join();
    EXPECT_TRUE(loaded.load());
    EXPECT_EQ(seen_inside, "KR");
    EXPECT_EQ(loc("1.2.3.4", "2.2.2.2"), "US|  ");
}

// The server stops while the loader pages through 250,000 rows (a row filter holds its
// scan half-way, then the server is killed): the pages read so far are not published, and
// the earlier data stays in use.
TEST_F(CountryTest, ServerLostDuringPagingKeepsTheCurrentData) {
    copy_countries("KR\t11.0.0.0/8\t4\n");
    init_country(&db_);
    ASSERT_EQ(loc("11.0.0.1", "11.3.0.1"), "KR|KR");
    sql("TRUNCATE conf_country_cidr;"
        "INSERT INTO conf_country_cidr (code2, cidr, ip_version) SELECT 'US',"
        " '11.' || (i >> 16) || '.' || ((i >> 8) & 255) || '.' || (i & 255) || '/32', 4"
        " FROM generate_series(0, 249999) AS i;");
    DB_CONNECT holder{};
    gate("11.2.73.240/32", holder); // row 150000
    std::thread loader([this] {
        testing::internal::CaptureStderr();
        init_country(&db_);
        loader_err_ = testing::internal::GetCapturedStderr();
    });
    EXPECT_TRUE(loader_held(holder));
    Postgres::instance().kill_hard();
    loader.join();
    db_close(&holder);
    ASSERT_TRUE(Postgres::instance().start());
    ASSERT_TRUE(Postgres::instance().load_schema());
    EXPECT_EQ(loc("11.0.0.1", "11.3.0.1"), "KR|KR");
    EXPECT_NE(loader_err_.find("Country reload failed"), std::string::npos) << loader_err_;
}

// An update committed while a reload pages through the table (1,000 blocks that sort
// first dropped, while the first page is being read): the reload publishes the version
// its first page saw, whole, and the next reload the new one.
TEST_F(CountryTest, ReloadReadsOneSnapshot) {
    sql("INSERT INTO conf_country_cidr (code2, cidr, ip_version) SELECT 'ST',"
        " '12.' || (i >> 16) || '.' || ((i >> 8) & 255) || '.' || (i & 255) || '/32', 4"
        " FROM generate_series(0, 100499) AS i;"
        "INSERT INTO conf_country_cidr (code2, cidr, ip_version) SELECT 'OL',"
        " '1.0.' || (i >> 8) || '.' || (i & 255) || '/32', 4 FROM generate_series(0, 999) AS i;");
    auto count_found = [] {
        std::map<std::string, int> n;
        auto tally = [&n](uint8_t a, uint32_t i) {
            uint8_t ip[4] = {a, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                             static_cast<uint8_t>(i)};
            OPTION_DATA_T o;
            get_opt_data(&o, 0, ip, ip);
            ++n[o.src_loc];
        };
        for (uint32_t i = 0; i < 100500; ++i) tally(12, i);
        for (uint32_t i = 0; i < 1000; ++i) tally(1, i);
        return n;
    };
    DB_CONNECT holder{};
    gate("*", holder);
    std::thread loader([this] { init_country(&db_); });
    EXPECT_TRUE(loader_held(holder));
    sql("DELETE FROM conf_country_cidr WHERE code2 = 'OL';");
    EXPECT_EQ(query1(&holder, "SELECT pg_advisory_unlock(77)"), "t");
    loader.join();
    db_close(&holder);
    EXPECT_EQ(count_found(), (std::map<std::string, int>{{"OL", 1000}, {"ST", 100500}}));
    init_country(&db_);
    EXPECT_EQ(count_found(), (std::map<std::string, int>{{"  ", 1000}, {"ST", 100500}}));
    // The reload left no transaction open on the connection.
    EXPECT_EQ(PQtransactionStatus(db_.db_conn), PQTRANS_IDLE);
}

// 250,000 host routes: three full pages and an empty fourth one.
TEST_F(CountryTest, PagesThroughTheWholeTable) {
    // The code changes from row to row and repeats after 676 rows: i = 0 is "AA", i = 1 is "BA", i
    // = 26 is "AB". A row skipped or shifted at a page border therefore shows up as a wrong code
    // or a missing one.
    sql("INSERT INTO conf_country_cidr (code2, cidr, ip_version) SELECT chr(65 + i % 26) || chr(65 "
        "+ (i / 26) % 26),"
        " '11.' || (i >> 16) || '.' || ((i >> 8) & 255) || '.' || (i & 255) || '/32', 4"
        " FROM generate_series(0, 249999) AS i;");
    init_country(&db_);
    int wrong = 0;
    for (uint32_t i = 0; i < 250000; ++i) {
        // The casts keep the low 8 bits, which rebuilds the address the SQL made for row i with
        // its "& 255".
        uint8_t a[4] = {11, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i)};
        OPTION_DATA_T o;
        get_opt_data(&o, 0, a, a);
        // The same formula as in the INSERT, so the expected code needs no second copy of the
        // table.
        char want[2] = {static_cast<char>('A' + i % 26), static_cast<char>('A' + (i / 26) % 26)};
        if (memcmp(o.src_loc, want, 2) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    // 250000 is 3 * 65536 + 208 * 256 + 144, the address right after the last row. It must be
    // blank, which also rules out a broader block left by an earlier load.
    uint8_t past[4] = {11, 3, 208, 144}; // row 250000 does not exist
    OPTION_DATA_T o;
    get_opt_data(&o, 0, past, past);
    EXPECT_EQ(std::string(o.src_loc), "  ");
}

TEST_F(CountryTest, AsNumbersAndTheirSwitch) {
    sql("DELETE FROM conf_code_text WHERE code='DB' AND name='AS';"
        "INSERT INTO conf_as_cidr (id, cidr, ip_version) VALUES "
        "(100,'1.0.0.0/8',4),(200,'2001:db8::/32',6),"
        " (300,'5.5.5.5',4),(4200000000,'7.0.0.0/8',4),(400,'1.2.0.0/16',4),(500,'bad/8',4);");
    EXPECT_EQ(init_as_number(&db_), 0); // no switch row
    sql("INSERT INTO conf_code_text (code, name, value) VALUES ('DB','AS','0');");
    EXPECT_EQ(init_as_number(&db_), 0);
    FLOW_BODY_T b = flow("1.2.3.4", "1.9.9.9");
    EXPECT_EQ(b.src_as, 999u); // nothing loaded: fields keep their values

    sql("UPDATE conf_code_text SET value='1' WHERE code='DB' AND name='AS';");
    vk::test::take_waits();
    EXPECT_EQ(init_as_number(&db_), 1);
    EXPECT_EQ(vk::test::take_waits(vk::test::kWaitLog, true), std::vector<double>{})
        << "the first load has no old trees to wait for";
    struct Case {
        const char* src;
        const char* dst;
        uint32_t src_as, dst_as;
    };
    for (Case c :
         {Case{"1.2.3.4", "1.9.9.9", 400, 100}, Case{"5.5.5.5", "7.1.1.1", 999, 4200000000u},
          Case{"2001:db8::1", "2001:db9::1", 200, 999}, Case{"9.9.9.9", "1.0.0.1", 999, 100}}) {
        SCOPED_TRACE(c.src);
        FLOW_BODY_T f = flow(c.src, c.dst);
        EXPECT_EQ(f.src_as, c.src_as);
        EXPECT_EQ(f.dst_as, c.dst_as);
    }
    // A block query that fails publishes nothing: the lookup stays on, with
    // the trees it has.
    sql("ALTER TABLE conf_as_cidr RENAME TO conf_as_cidr_x;");
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_as_number(&db_), 1);
    std::string err = testing::internal::GetCapturedStderr();
    sql("ALTER TABLE conf_as_cidr_x RENAME TO conf_as_cidr;");
    EXPECT_EQ(flow("1.9.9.9", "1.9.9.9").src_as, 100u);
    EXPECT_NE(err.find("AS number reload failed: the current AS lookup stays in use\n"),
              std::string::npos)
        << err;
    // Switched off again: the loaded trees stay in use.
    sql("UPDATE conf_code_text SET value='0' WHERE code='DB' AND name='AS'; TRUNCATE "
        "conf_as_cidr;");
    EXPECT_EQ(init_as_number(&db_), 0);
    EXPECT_EQ(flow("1.9.9.9", "1.9.9.9").src_as, 100u);
    sql("UPDATE conf_code_text SET value='1' WHERE code='DB' AND name='AS';");
    // A reload over loaded trees keeps the grace period.
    vk::test::take_waits();
    EXPECT_EQ(init_as_number(&db_), 1);
    EXPECT_EQ(vk::test::take_waits(vk::test::kWaitLog, true), std::vector<double>{2.0});
    EXPECT_EQ(flow("1.9.9.9", "1.9.9.9").src_as, 999u);
}

// A generated table of public scale against a straightforward reference.
TEST_F(CountryTest, LargeTableMatchesAReferenceLongestPrefixMatch) {
    // A fixed seed gives the same table and the same probes on each run, so a mismatch can be
    // repeated.
    std::mt19937_64 rng(20240607);
    std::vector<std::string> codes;
    for (char a = 'A'; a <= 'Z'; ++a)
        for (char b = 'A'; b <= 'J'; ++b) codes.push_back(std::string{a, b});
    auto code = [&] { return codes[rng() % codes.size()]; };

    // One map per prefix length, keyed by the masked address. The longest match is then found by
    // trying lengths from the longest down, with no tree involved.
    std::array<std::unordered_map<uint32_t, std::string>, 33> ref4;
    std::array<std::map<std::pair<uint64_t, uint64_t>, std::string>, 129> ref6;
    std::vector<std::pair<uint32_t, int>> p4;
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, int>> p6;
    std::string rows;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For length 13
    // the mask is 0xFFFFFFFF << 19, or 0xFFF80000.
    auto mask4 = [](uint32_t a, int len) {
        return len == 0 ? 0u : a & (0xFFFFFFFFu << (32 - len));
    };
    // An address is a pair of its high and low 64 bits. Up to length 64 the low half is cleared
    // whole, and length 0 is split off because a shift by 64 is undefined.
    auto mask6 = [](std::pair<uint64_t, uint64_t> a, int len) {
        if (len <= 64)
            return std::pair<uint64_t, uint64_t>{len == 0 ? 0 : a.first & (~0ULL << (64 - len)), 0};
        return std::pair<uint64_t, uint64_t>{
            a.first, len == 128 ? a.second : a.second & (~0ULL << (128 - len))};
    };
    // A repeated length is drawn more often: 24 stands here four times among 23 entries, so about
    // one draw in six is a /24.
    const int lens4[] = {8,  10, 12, 13, 14, 15, 16, 16, 17, 18, 19, 20,
                         20, 21, 22, 22, 23, 24, 24, 24, 24, 28, 32};
    while (p4.size() < 400000) {
        int len = lens4[rng() % std::size(lens4)];
        // Setting bit 24 keeps the first octet odd and so nonzero. The bit survives the mask
        // because no length in the list is below 8.
        uint32_t a = mask4(static_cast<uint32_t>(rng()) | 0x01000000u, len);
        // A block already drawn keeps its first code and is not written again, so no two rows give
        // different codes for the same block.
        if (!ref4[len].emplace(a, code()).second) continue;
        p4.push_back({a, len});
        char t[40];
        snprintf(t, sizeof t, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                 len);
        rows += ref4[len][a] + "\t" + t + "\t4\n";
    }
    const int lens6[] = {19, 20, 24, 28, 29, 32, 32, 32, 33, 36, 40, 44, 48, 48, 56, 64};
    while (p6.size() < 100000) {
        int len = lens6[rng() % std::size(lens6)];
        // Clears the top three bits and sets them to 001, which puts every generated IPv6 block
        // inside 2000::/3.
        auto a = mask6({(rng() & 0x1FFFFFFFFFFFFFFFULL) | 0x2000000000000000ULL, rng()}, len);
        if (!ref6[len].emplace(a, code()).second) continue;
        p6.push_back({a, len});
        uint8_t b[16];
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<uint8_t>(a.first >> (56 - 8 * i));
            b[8 + i] = static_cast<uint8_t>(a.second >> (56 - 8 * i));
        }
        char t[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, b, t, sizeof t);
        rows += ref6[len][a] + "\t" + t + "/" + std::to_string(len) + "\t6\n";
    }
    copy_countries(rows);
    init_country(&db_);

    // Length 0 is not tried because no default route is generated. Two spaces stand for no match,
    // the same text the lookup gives.
    auto want4 = [&](uint32_t a) -> std::string {
        for (int len = 32; len >= 1; --len) {
            auto it = ref4[len].find(mask4(a, len));
            if (it != ref4[len].end()) return it->second;
        }
        return "  ";
    };
    auto want6 = [&](std::pair<uint64_t, uint64_t> a) -> std::string {
        for (int len = 128; len >= 1; --len) {
            auto it = ref6[len].find(mask6(a, len));
            if (it != ref6[len].end()) return it->second;
        }
        return "  ";
    };
    int checked = 0, found = 0, wrong = 0;
    for (int i = 0; i < 300000; ++i) {
        // Half near a stored block, half anywhere.
        uint32_t a = static_cast<uint32_t>(rng());
        if (i % 2) {
            auto [base, len] = p4[rng() % p4.size()];
            // Keeps the block's prefix and fills its host bits: for a /24 the shift leaves 8
            // random bits. A longer stored block may cover the result, so the expected code comes
            // from want4 and not from the chosen block.
            a = base | (len == 32 ? 0 : static_cast<uint32_t>(rng()) >> len);
        }
        uint8_t k[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                        static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        OPTION_DATA_T o;
        get_opt_data(&o, 0, k, k);
        std::string w = want4(a);
        if (std::string(o.src_loc, 2) != w) ++wrong;
        found += w != "  ";
        ++checked;
    }
    for (int i = 0; i < 100000; ++i) {
        std::pair<uint64_t, uint64_t> a{rng(), rng()};
        if (i % 2) {
            auto [base, len] = p6[rng() % p6.size()];
            auto r = std::pair<uint64_t, uint64_t>{rng(), rng()};
            a = base;
            if (len < 64) a.first |= r.first >> len;
            // Up to length 64 the whole low half is host bits and may be random; beyond that the
            // shift leaves the prefix bits alone.
            a.second |= len <= 64 ? r.second : r.second >> (len - 64);
        }
        uint8_t k[16];
        for (int j = 0; j < 8; ++j) {
            k[j] = static_cast<uint8_t>(a.first >> (56 - 8 * j));
            k[8 + j] = static_cast<uint8_t>(a.second >> (56 - 8 * j));
        }
        OPTION_DATA_T o;
        get_opt_data(&o, 1, k, k);
        std::string w = want6(a);
        if (std::string(o.src_loc, 2) != w) ++wrong;
        found += w != "  ";
        ++checked;
    }
    EXPECT_EQ(wrong, 0) << "of " << checked;
    // Odd rounds, half of all probes, fall inside a stored block and must be found. The count has
    // to go above that half, so some of the free random probes must hit too.
    EXPECT_GT(found, checked / 2); // the sample reaches deep into the table
}

// Many nested blocks in a small space, long ones sharing their /24s, loaded
// twice with different sets: every address of the space gets the answer of
// a plain longest-prefix reference after each load, for countries and AS ids.
TEST_F(CountryTest, DenseNestedBlocksMatchAReferenceAcrossReloads) {
    std::mt19937 rng(77);
    const uint32_t base = 0x0A000000u; // 10.0.0.0
    const uint32_t span = 1u << 19; // checked: 10.0.0.0/13; blocks in its lower half and above it
    const int lens[] = {8, 12, 14, 16, 18, 20, 22, 23, 24, 24, 25, 26, 27, 28, 29, 30, 31, 32, 32};
    // Generated ids run from 1 to 0xF0000000, so this value cannot be mistaken for one of them.
    const uint32_t kKept = 0xFFFFFFF7u; // no AS id: marks a field left alone
    // The generator runs on between rounds, so the second set differs from the first and anything
    // left from the old trees gives wrong answers.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::set<std::pair<uint32_t, int>> seen;
        struct Block {
            uint32_t addr;
            int len;
            std::string code;
            uint32_t as;
        };
        std::vector<Block> blocks;
        std::string crows, arows;
        while (blocks.size() < 3000) {
            int len = lens[rng() % std::size(lens)];
            uint32_t a = (base | (rng() & 0x3FFFFu)) & (len == 0 ? 0 : 0xFFFFFFFFu << (32 - len));
            if (!seen.insert({a, len}).second) continue;
            Block b{a,
                    len,
                    {static_cast<char>('A' + rng() % 26), static_cast<char>('A' + rng() % 26)},
                    1 + static_cast<uint32_t>(rng() % 0xF0000000u)};
            char t[40];
            snprintf(t, sizeof t, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                     a & 255, len);
            crows += b.code + "\t" + t + "\t4\n";
            // Both tables get the same blocks, so one painted reference serves the country check
            // and the AS check.
            arows += std::to_string(b.as) + "\t" + t + "\t4\n";
            blocks.push_back(b);
        }
        copy_countries(crows);
        sql("TRUNCATE conf_as_cidr;\nCOPY conf_as_cidr (id, cidr, ip_version) FROM STDIN;\n" +
            arows + "\\.\n");
        init_country(&db_);
        ASSERT_EQ(init_as_number(&db_), 1);

        // Reference: paint the checked space, shorter blocks first.
        std::vector<int> ref(span, -1);
        std::vector<size_t> order(blocks.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Longer blocks are painted later and overwrite the shorter ones around them. Blocks of
        // equal length do not overlap, so their order among themselves makes no difference.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return blocks[x].len < blocks[y].len; });
        for (size_t i : order) {
            uint64_t lo = blocks[i].addr, hi = lo + (uint64_t{1} << (32 - blocks[i].len));
            lo = std::max<uint64_t>(lo, base);
            hi = std::min<uint64_t>(hi, base + uint64_t{span});
            for (uint64_t a = lo; a < hi; ++a) ref[a - base] = static_cast<int>(i);
        }
        long wrong_loc = 0, wrong_as = 0, found = 0;
        for (uint32_t off = 0; off < span; ++off) {
            // Both lookups read the address in network byte order, so the counter is swapped
            // before its bytes are passed on.
            uint32_t a = base + off, n = htonl(a);
            OPTION_DATA_T o;
            get_opt_data(&o, 0, reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n));
            FLOW_BODY_T f{};
            f.srcaddr.v4 = n;
            f.dstaddr.v4 = n;
            f.src_as = f.dst_as = kKept;
            get_as_number(&f);
            int r = ref[off];
            std::string want = r < 0 ? "  " : blocks[static_cast<size_t>(r)].code;
            uint32_t want_as = r < 0 ? kKept : blocks[static_cast<size_t>(r)].as;
            if (std::string(o.src_loc, 2) != want || std::string(o.dst_loc, 2) != want) ++wrong_loc;
            if (f.src_as != want_as || f.dst_as != want_as) ++wrong_as;
            found += r >= 0;
        }
        EXPECT_EQ(wrong_loc, 0);
        EXPECT_EQ(wrong_as, 0);
        // With few addresses covered, blank answers would match almost everywhere; over a quarter
        // of the space must lie in some block.
        EXPECT_GT(found, static_cast<long>(span / 4));
    }
}

// Readers on other threads look up without pause while the trees of both
// pairs are replaced; each answer comes from the old set or the new one.
TEST_F(CountryTest, ConcurrentLookupsDuringReloads) {
    // Both sets hold the same blocks with different answers, so an address has a match in either
    // one and a blank code counts as an error.
    const char* sets[2] = {"US\t1.0.0.0/8\t4\nDE\t2001:db8::/32\t6\n",
                           "JP\t1.0.0.0/8\t4\nFR\t2001:db8::/32\t6\n"};
    const char* as_sets[2] = {
        "INSERT INTO conf_as_cidr VALUES (100,'1.0.0.0/8',4),(101,'2001:db8::/32',6);",
        "INSERT INTO conf_as_cidr VALUES (200,'1.0.0.0/8',4),(201,'2001:db8::/32',6);"};
    copy_countries(sets[0]);
    sql(std::string("TRUNCATE conf_as_cidr;") + as_sets[0]);
    init_country(&db_);
    ASSERT_EQ(init_as_number(&db_), 1);

    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, done{0};
    std::atomic<int> saw_new{0};
    // Odd readers use IPv6 and even ones IPv4. Everything but k is captured by reference, so the
    // threads must be joined before these locals go away.
    auto reader = [&](int k) {
        auto a4 = v4("1.2.3.4");
        auto a6 = v6("2001:db8::42");
        while (!stop.load(std::memory_order_relaxed)) {
            OPTION_DATA_T o;
            FLOW_BODY_T f{};
            f.ip_flag = k % 2;
            memcpy(&f.srcaddr, k % 2 ? a6.data() : a4.data(), k % 2 ? 16 : 4);
            f.dstaddr = f.srcaddr;
            get_opt_data(&o, k % 2, k % 2 ? a6.data() : a4.data(), k % 2 ? a6.data() : a4.data());
            get_as_number(&f);
            std::string s(o.src_loc, 2);
            bool ok_loc = k % 2 ? (s == "DE" || s == "FR") : (s == "US" || s == "JP");
            uint32_t base = k % 2 ? 101 : 100;
            bool ok_as = (f.src_as == base || f.src_as == base + 100) && f.dst_as == f.src_as;
            // Source and destination are the same address, so within one call both sides must
            // agree; a difference would mean the call took them from two different sets. Country
            // and AS are judged apart, since they are reloaded one after the other.
            if (!ok_loc || !ok_as || memcmp(o.src_loc, o.dst_loc, 3) != 0) bad.fetch_add(1);
            if (s == "JP" || s == "FR") saw_new.store(1, std::memory_order_relaxed);
            done.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (int k = 0; k < 6; ++k) readers.emplace_back(reader, k);
    // The sets go 1, 0, 1, so the last country load leaves JP and FR in place for saw_new. In the
    // third round the AS trees are not reloaded and keep set 0.
    for (int i = 1; i <= 3; ++i) {
        copy_countries(sets[i % 2]);
        sql(std::string("TRUNCATE conf_as_cidr;") + as_sets[i % 2]);
        init_country(&db_);
        if (i < 3) { EXPECT_EQ(init_as_number(&db_), 1); }
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Guards against a run in which the readers hardly worked and zero bad answers would say
    // little.
    EXPECT_GT(done.load(), 1000);
    EXPECT_EQ(saw_new.load(), 1);
}

} // namespace
