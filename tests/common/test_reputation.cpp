// Reputation: export of the valid entries, load into the copy that is not
// current, lookups by address and host name, and lookups during reloads.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "test_segments_fixture.hpp"

using namespace loaders_test;
using vk::test::read_file;
using vk::test::write_file;

namespace {

const char* kIpFile = "/home/syslog/config/reputation_IP.cfg";
const char* kFqdnFile = "/home/syslog/config/reputation_FQDN.cfg";

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

struct Answer {
    int flag;
    std::string category, source;
    int score;
    bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << "{" << a.flag << "," << a.category << "," << a.source << "," << a.score << "}";
}

Answer lookup(const char* src, const char* dst, const char* src_host = nullptr,
              const char* dst_host = nullptr) {
    const char* any = src ? src : dst;
    int six = any && strchr(any, ':') ? 1 : 0;
    std::vector<uint8_t> s = src ? addr(src) : std::vector<uint8_t>(),
                         d = dst ? addr(dst) : std::vector<uint8_t>();
    OPTION_DATA_T opt;
    memset(&opt, 0x55, sizeof opt);
    int r = get_reputation(&opt, six, src ? s.data() : nullptr, dst ? d.data() : nullptr,
                           const_cast<char*>(src_host), const_cast<char*>(dst_host));
    EXPECT_EQ(r, opt.reputation_flag);
    // The whole record is cleared first, country codes and padding included:
    // nothing but the answer's fields may differ from zero.
    OPTION_DATA_T want;
    memset(&want, 0, sizeof want);
    memcpy(want.reputation_category, opt.reputation_category,
           strnlen(opt.reputation_category, sizeof opt.reputation_category));
    memcpy(want.reputation_source, opt.reputation_source,
           strnlen(opt.reputation_source, sizeof opt.reputation_source));
    want.reputation_flag = opt.reputation_flag;
    want.score = opt.score;
    EXPECT_EQ(memcmp(&opt, &want, sizeof opt), 0);
    return {r, opt.reputation_category, opt.reputation_source, opt.score};
}

class ReputationTest : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        sql("TRUNCATE conf_reputation;");
    }
    void load(const std::string& ip, const std::string& fqdn) {
        write_file(kIpFile, ip);
        write_file(kFqdnFile, fqdn);
        init_reputation(&db_, 0);
    }
};

// Runs first, while the process has never loaded: copy 1 is built first.
TEST_F(ReputationTest, LoadsAlternateBetweenTheTwoCopies) {
    ASSERT_EQ(rep_cp, 0);
    EXPECT_EQ(lookup("10.1.2.3", nullptr).flag, 0);
    load("10.0.0.0/8,First,50,FeedA\n", "");
    EXPECT_EQ(rep_cp, 1);
    EXPECT_EQ(lookup("10.1.2.3", nullptr), (Answer{1, "First", "FeedA", 50}));
    load("10.0.0.0/8,Second,60,FeedB\n", "");
    EXPECT_EQ(rep_cp, 0);
    EXPECT_EQ(lookup("10.1.2.3", nullptr), (Answer{1, "Second", "FeedB", 60}));
    // Copy 1 still holds the first load.
    REPUTATION_CONFIG_T& old = reputation_cfg[1];
    EXPECT_STREQ(old.reputation_category[0], "First");
    auto key = v4("10.1.2.3");
    PROFILE_DATA_T acc{};
    aait_walk(old.ipv4_tree, key.data(), 4, range_match_reputation, &acc);
    EXPECT_EQ(acc.priority, 50);
    // The third load reuses copy 1's memory stack.
    mstack_t* stack = old.mstack;
    load("", "");
    EXPECT_EQ(rep_cp, 1);
    EXPECT_EQ(reputation_cfg[1].mstack, stack);
    EXPECT_EQ(lookup("10.1.2.3", nullptr).flag, 0);
}

TEST_F(ReputationTest, ExportWritesTheValidEntriesAndTheyLoad) {
    sql("INSERT INTO conf_reputation (type, cidr, hostname, category, score, source, expire_time) "
        "VALUES"
        " (1,'10.0.0.0/8',NULL,'Botnet',50,'FeedA',NULL),"
        " (1,'10.1.0.0/16',NULL,'Spam',80,'FeedB',now() + interval '1 day'),"
        " (1,'10.2.0.0/16',NULL,'Old',90,'FeedC',now() - interval '1 day'),"
        " (1,'2001:db8::/32',NULL,E'Two\\nLines',30,'Feed X',NULL),"
        " (1,'10.3.0.0/16',NULL,'Spam, bulk',95,'Feed,Y',NULL),"
        " (2,NULL,'bad.example','Phishing',70,'FeedC',NULL),"
        " (2,NULL,'gone.example','Phishing',70,'FeedC',now() - interval '1 hour');");
    write_file(kIpFile, "stale\n");
    init_reputation(&db_, 1);
    EXPECT_EQ(lines_of(read_file(kIpFile)),
              (std::set<std::string>{"10.0.0.0/8,Botnet,50,FeedA", "10.1.0.0/16,Spam,80,FeedB",
                                     "2001:db8::/32,TwoLines,30,Feed X",
                                     "10.3.0.0/16,Spam bulk,95,FeedY"}));
    EXPECT_EQ(read_file(kFqdnFile), "bad.example,Phishing,70,FeedC\n");
    EXPECT_FALSE(vk::test::exists(std::string(kIpFile) + ".tmp"));

    init_reputation(&db_, 0);
    EXPECT_EQ(lookup("10.1.2.3", nullptr), (Answer{1, "Spam", "FeedB", 80}));
    EXPECT_EQ(lookup("2001:db8::1", nullptr), (Answer{1, "TwoLines", "Feed X", 30}));
    EXPECT_EQ(lookup("10.2.0.1", nullptr), (Answer{1, "Botnet", "FeedA", 50}));
    EXPECT_EQ(lookup("10.3.0.1", nullptr), (Answer{1, "Spam bulk", "FeedY", 95}));
    EXPECT_EQ(lookup("192.0.2.1", nullptr, "bad.example"), (Answer{3, "Phishing", "FeedC", 70}));

    // A failed query keeps the files as they were.
    std::string ip_before = read_file(kIpFile), fqdn_before = read_file(kFqdnFile);
    sql("ALTER TABLE conf_reputation RENAME TO conf_reputation_x;");
    testing::internal::CaptureStderr();
    init_reputation(&db_, 1);
    testing::internal::GetCapturedStderr();
    sql("ALTER TABLE conf_reputation_x RENAME TO conf_reputation;");
    EXPECT_NE(ip_before, "");
    EXPECT_EQ(read_file(kIpFile), ip_before);
    EXPECT_EQ(read_file(kFqdnFile), fqdn_before);
}

// Names that fit the table's columns but make a line longer than the reader
// takes: the export cuts them to what the loader keeps and the entries load
// back; a line the loader has to skip is reported once, with its number.
// Two programs export the same 200,000 rows at once, round after round, while
// a third reads the published file: every file it finds, and the one left
// after each round, is one whole export (the lines of a single export, each
// once, in full).
TEST_F(ReputationTest, TwoExportsAtOncePublishOneWholeFile) {
    sql("INSERT INTO conf_reputation (type, cidr, category, score, source) "
        "SELECT 1, '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256) || '/32', "
        "'Category' || (i % 97), i % 100, 'Source' || (i % 13) "
        "FROM generate_series(0, 199999) AS i;");
    const auto t0 = std::chrono::steady_clock::now();
    init_reputation(&db_, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::vector<std::string> whole;
    {
        std::istringstream in(read_file(kIpFile));
        for (std::string l; std::getline(in, l);) whole.push_back(l);
    }
    ASSERT_EQ(whole.size(), 200000u);
    std::sort(whole.begin(), whole.end());
    auto is_whole = [&](const std::string& text) {
        if (text.empty() || text.back() != '\n') return false;
        std::vector<std::string> got;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) got.push_back(l);
        std::sort(got.begin(), got.end());
        return got == whole;
    };
    // The second export starts later in each round, from at once to when the
    // first is about done: its temporary is opened while the first writes.
    auto exporter = [](std::chrono::steady_clock::duration delay) {
        std::this_thread::sleep_for(delay);
        DB_CONNECT db{};
        if (db_init(&db, "127.0.0.1", 1) != 0) _exit(2);
        init_reputation(&db, 1);
        db_close(&db);
        _exit(0);
    };
    int bad_rounds = 0, bad_reads = 0, reads = 0;
    for (int round = 0; round < 12; ++round) {
        fflush(nullptr);
        pid_t a = fork();
        if (a == 0) exporter({});
        pid_t b = fork();
        if (b == 0) exporter(took * round / 12);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        int left = 2;
        while (left > 0) {
            bool ok = false;
            std::string text = read_file(kIpFile, &ok);
            if (ok) {
                ++reads;
                if (!is_whole(text)) ++bad_reads;
            }
            for (pid_t* p : {&a, &b}) {
                int st = 0;
                if (*p > 0 && waitpid(*p, &st, WNOHANG) == *p) {
                    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
                    *p = 0;
                    --left;
                }
            }
        }
        if (!is_whole(read_file(kIpFile))) ++bad_rounds;
    }
    EXPECT_EQ(bad_rounds, 0);
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
    EXPECT_FALSE(vk::test::exists(std::string(kIpFile) + ".tmp"));
}

TEST_F(ReputationTest, LongNamesAreCutSoThatExportedLinesLoadBack) {
    const std::string cat60(60, 'c'), src60(60, 's'), host100 = std::string(90, 'h') + ".example";
    sql("INSERT INTO conf_reputation (type, cidr, hostname, category, score, source, expire_time) "
        "VALUES"
        " (1,'10.0.0.0/8',NULL,'" +
        cat60 + "',50,'" + src60 +
        "',NULL),"
        " (1,'10.1.0.0/16',NULL,'" +
        std::string(64, 'k') + "',60,'" + std::string(64, 'f') +
        "',NULL),"
        " (2,NULL,'" +
        host100 + "','" + cat60 + "',70,'" + src60 + "',NULL);");
    init_reputation(&db_, 1);
    std::istringstream in(read_file(kIpFile));
    for (std::string l; std::getline(in, l);) EXPECT_LE(l.size(), 99u) << l;
    testing::internal::CaptureStderr();
    init_reputation(&db_, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Answer a = lookup("10.2.0.1", nullptr);
    EXPECT_EQ(a.flag, 1);
    EXPECT_EQ(a.category, cat60);
    EXPECT_EQ(a.score, 50);
    EXPECT_EQ(a.source, src60.substr(0, 99 - 10 - 60 - 2 - 3));
    a = lookup("10.1.0.1", nullptr);
    EXPECT_EQ(a.flag, 1);
    EXPECT_EQ(a.score, 60);
    EXPECT_EQ(a.category, std::string(63, 'k'));
    EXPECT_EQ(a.source, std::string(99 - 11 - 63 - 2 - 3, 'f'));
    a = lookup(nullptr, nullptr, host100.c_str());
    EXPECT_EQ(a, (Answer{3, cat60, src60, 70}));

    write_file(kIpFile, "10.0.0.0/8,Botnet,50,FeedA\n" + std::string(120, 'x') +
                            "\n10.9.0.0/16,Other,90,F\n" + std::string(100, 'y') + "\n");
    testing::internal::CaptureStderr();
    init_reputation(&db_, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kIpFile) +
                  ": 2 lines longer than 99 characters skipped, the first at line 2\n");
    EXPECT_EQ(lookup("10.9.1.1", nullptr).category, "Other");
}

TEST_F(ReputationTest, LookupRules) {
    load("10.0.0.0/8,Botnet,50,FeedA\n"
         "10.1.0.0/16,Spam,80,FeedB\n"
         "10.3.0.0/16,Zero,0,FeedA\n"
         "!10.4.0.0/16,Hidden,90,FeedA\n"
         "10.4.5.0/24,Lower,70,FeedB\n"
         "11.5.0.0/16,,,Scan,,40,,FeedD\n" // runs of commas are one separator
         "1.2.3.4,Spam,,FeedA\n"           // the empty score is not seen: score FeedA = 0
         "5.6.7.8,Spam,80,FeedA\n"
         "5.6.7.9,Spam\n"         // no score: 0, not the line before's 80
         "x.y.z.w,Bad,90,FeedA\n" // no address: skipped, not 255.255.255.255
         "2001:db8::/32,Six,20\n"
         "11.6.0.0-11.6.0.9,Range,33,FeedE\n"
         // Equal scores: the first met wins, in ascending (first, last) order
         // and, within one block, in line order.
         "12.0.0.0/8,Wide,60,FeedA\n"
         "12.0.0.0/16,Narrow,60,FeedB\n"
         "13.0.0.0/16,Early,60,FeedA\n"
         "13.0.0.0/16,Late,60,FeedB\n",
         "bad.example,Phishing,70,FeedC\n"
         "bad.example,Other,10,FeedD\n"
         "tiny.example,Malware,5\n"
         "short,X\n");
    struct Case {
        const char* src;
        const char* dst;
        const char* sh;
        const char* dh;
        Answer want;
    };
    const Case cases[] = {
        {"10.1.2.3", nullptr, nullptr, nullptr, {1, "Spam", "FeedB", 80}},
        {"10.2.0.1", nullptr, nullptr, nullptr, {1, "Botnet", "FeedA", 50}},
        {"192.0.2.1", "10.2.0.1", nullptr, nullptr, {2, "Botnet", "FeedA", 50}},
        {"10.1.2.3", "10.2.0.1", nullptr, nullptr, {1, "Spam", "FeedB", 80}},
        {"10.3.0.1", nullptr, nullptr, nullptr, {1, "Botnet", "FeedA", 50}}, // score 0 never taken
        {"10.4.5.1", nullptr, nullptr, nullptr, {0, "", "", 0}}, // the exclusion hides it
        {"11.5.0.1", nullptr, nullptr, nullptr, {1, "Scan", "FeedD", 40}},
        {"1.2.3.4", nullptr, nullptr, nullptr, {0, "", "", 0}},
        {"5.6.7.8", nullptr, nullptr, nullptr, {1, "Spam", "FeedA", 80}},
        {"5.6.7.9", nullptr, nullptr, nullptr, {0, "", "", 0}},
        {"255.255.255.255", nullptr, nullptr, nullptr, {0, "", "", 0}},
        {"2001:db8::1", nullptr, nullptr, nullptr, {1, "Six", "", 20}},
        {"11.6.0.9", nullptr, nullptr, nullptr, {1, "Range", "FeedE", 33}},
        {"12.0.0.1", nullptr, nullptr, nullptr, {1, "Narrow", "FeedB", 60}},
        {"12.1.0.1", nullptr, nullptr, nullptr, {1, "Wide", "FeedA", 60}},
        {"13.0.0.1", nullptr, nullptr, nullptr, {1, "Early", "FeedA", 60}},
        {"192.0.2.1", nullptr, "bad.example", nullptr, {3, "Phishing", "FeedC", 70}},
        {"192.0.2.1", "192.0.2.2", "ok.example", "bad.example", {4, "Phishing", "FeedC", 70}},
        {"10.1.2.3",
         nullptr,
         "bad.example",
         nullptr,
         {1, "Spam", "FeedB", 80}}, // addresses come first
        {"192.0.2.1", nullptr, "BAD.example", nullptr, {0, "", "", 0}},
        {nullptr, nullptr, "tiny.example", nullptr, {3, "Malware", "", 5}},
        {nullptr, nullptr, "short", nullptr, {0, "", "", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "-") + " " + (c.dst ? c.dst : "-") + " " +
                     (c.sh ? c.sh : "-") + " " + (c.dh ? c.dh : "-"));
        EXPECT_EQ(lookup(c.src, c.dst, c.sh, c.dh), c.want);
    }
}

TEST_F(ReputationTest, NameTablesAtTheirLimits) {
    std::string ip, fqdn;
    // 257 categories: the last one cannot be recorded and its line is skipped.
    for (int i = 0; i < 257; ++i)
        ip += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",Cat" +
              std::to_string(i) + ",9,S\n";
    // 31 named sources fit beside the empty one; the 32nd reads as no source.
    for (int i = 0; i < 32; ++i)
        ip += "10.9.0." + std::to_string(i) + ",Cat0,9,Src" + std::to_string(i) + "\n";
    // Names agreeing in their first 39 characters are one name; names keep 63.
    std::string long1 = std::string(39, 'a') + "-one-" + std::string(40, 'x');
    std::string long2 = std::string(39, 'a') + "-two";
    ip += "10.8.0.1,Cat0,9," + long1 + "\n";
    ip += "10.8.0.2,Cat0,9," + long2 + "\n";
    std::string host(70, 'h');
    fqdn += host + ",Cat1,7,S\n";
    load(ip, fqdn);
    REPUTATION_CONFIG_T& c = reputation_cfg[rep_cp];
    EXPECT_EQ(c.category_num, 256);
    EXPECT_EQ(c.source_num, 32);
    EXPECT_EQ(lookup("10.0.0.255", nullptr), (Answer{1, "Cat255", "S", 9}));
    EXPECT_EQ(lookup("10.0.1.0", nullptr).flag, 0);
    EXPECT_EQ(lookup("10.9.0.29", nullptr), (Answer{1, "Cat0", "Src29", 9}));
    EXPECT_EQ(lookup("10.9.0.30", nullptr), (Answer{1, "Cat0", "", 9}));
    // The table is full, so the long names get no index of their own either.
    EXPECT_EQ(lookup("10.8.0.1", nullptr).source, "");
    // Host names are cut to 63 characters, on load and on lookup.
    EXPECT_EQ(lookup(nullptr, nullptr, host.c_str()), (Answer{3, "Cat1", "S", 7}));
    EXPECT_EQ(lookup(nullptr, nullptr, host.substr(0, 63).c_str()).flag, 3);
    EXPECT_EQ(lookup(nullptr, nullptr, host.substr(0, 62).c_str()).flag, 0);

    load("10.8.0.1,C,9," + long1 + "\n10.8.0.2,C,9," + long2 + "\n", "");
    EXPECT_EQ(lookup("10.8.0.1", nullptr).source, long1.substr(0, 63));
    EXPECT_EQ(lookup("10.8.0.2", nullptr).source, long1.substr(0, 63));
}

// A line's category and source are recorded before its block is read: a
// line whose block does not parse still takes its names' indexes, so the
// names of later lines come after them, and a full table refuses a later
// line's new category.
TEST_F(ReputationTest, NamesOfALineAreRecordedBeforeItsBlock) {
    load("bogus,First,10,SrcA\n"
         "10.0.0.0/8,Second,20,SrcB\n"
         "zz::zz::1,Third,30,SrcC\n"
         "2001:db8::/32,First,40,SrcC\n",
         "");
    const REPUTATION_CONFIG_T& c = reputation_cfg[rep_cp];
    ASSERT_EQ(c.category_num, 3);
    EXPECT_STREQ(c.reputation_category[0], "First");
    EXPECT_STREQ(c.reputation_category[1], "Second");
    EXPECT_STREQ(c.reputation_category[2], "Third");
    ASSERT_EQ(c.source_num, 4);
    EXPECT_STREQ(c.reputation_source[1], "SrcA");
    EXPECT_STREQ(c.reputation_source[2], "SrcB");
    EXPECT_STREQ(c.reputation_source[3], "SrcC");
    EXPECT_EQ(lookup("10.1.2.3", nullptr), (Answer{1, "Second", "SrcB", 20}));
    EXPECT_EQ(lookup("2001:db8::1", nullptr), (Answer{1, "First", "SrcC", 40}));

    std::string ip;
    for (int i = 0; i < REPUTATION_MAX_CATEGORY; ++i)
        ip += "no-address,Cat" + std::to_string(i) + ",5,S\n";
    ip += "10.0.0.0/8,Late,50,S\n10.1.0.0/16,Cat7,60,S\n";
    load(ip, "");
    EXPECT_EQ(reputation_cfg[rep_cp].category_num, REPUTATION_MAX_CATEGORY);
    EXPECT_EQ(lookup("10.2.0.1", nullptr).flag, 0);
    EXPECT_EQ(lookup("10.1.0.1", nullptr), (Answer{1, "Cat7", "S", 60}));
}

TEST_F(ReputationTest, MissingFilesMakeAnEmptyCopyCurrent) {
    load("10.0.0.0/8,Botnet,50,FeedA\n", "bad.example,Phishing,70,FeedC\n");
    ASSERT_EQ(lookup("10.1.1.1", nullptr).flag, 1);
    int before = rep_cp;
    unlink(kIpFile);
    unlink(kFqdnFile);
    init_reputation(&db_, 0);
    EXPECT_NE(rep_cp, before);
    EXPECT_EQ(lookup("10.1.1.1", nullptr, "bad.example").flag, 0);
}

// A reload at the descriptor limit: the files are there but cannot be opened.
// Either file failing keeps the current copy; nothing is published.
TEST_F(ReputationTest, ReloadThatCannotOpenTheFilesKeepsTheCurrentCopy) {
    load("10.0.0.0/8,Botnet,50,FeedA\n", "bad.example,Phishing,70,FeedC\n");
    const int before = rep_cp;
    write_file(kIpFile, "192.168.0.0/16,Spam,60,FeedB\n");
    write_file(kFqdnFile, "");
    testing::internal::CaptureStderr();
    {
        DescriptorsExhausted full;
        ASSERT_TRUE(full.full());
        init_reputation(&db_, 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kIpFile) +
                  ": cannot be opened (Too many open files): the current reputation stays in "
                  "use\n");
    EXPECT_EQ(rep_cp, before);
    EXPECT_EQ(lookup("10.1.2.3", nullptr), (Answer{1, "Botnet", "FeedA", 50}));
    EXPECT_EQ(lookup("192.0.2.1", nullptr, "bad.example").flag, 3);
    EXPECT_EQ(lookup("192.168.0.1", nullptr).flag, 0);
    init_reputation(&db_, 0);
    EXPECT_NE(rep_cp, before);
    EXPECT_EQ(lookup("10.1.2.3", nullptr, "bad.example").flag, 0);
    EXPECT_EQ(lookup("192.168.0.1", nullptr), (Answer{1, "Spam", "FeedB", 60}));
}

// Readers look up without pause while reloads switch between two data sets;
// every answer belongs to one of them, whole.
// Under memory pressure the copy being built cannot be allocated: the
// reload publishes nothing and the current copy keeps answering, reload
// after reload. Run in a child process whose address space is capped.
TEST_F(ReputationTest, ReloadThatCannotAllocateKeepsTheCurrentCopy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a capped address space and a sanitizer's allocator do not mix";
#else
    load("10.0.0.0/8,Botnet,50,FeedA\n", "bad.example,Phishing,70,FeedC\n");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 2);
        // The copy to be built has no memory yet, and none can be had.
        REPUTATION_CONFIG_T& next = reputation_cfg[1 - rep_cp];
        free(next.mstack);
        next.mstack = nullptr;
        next.fqdn_hash = nullptr;
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = 0;
        std::string status = read_file("/proc/self/status");
        size_t at = status.find("VmSize:");
        unsigned long kb =
            at == std::string::npos ? 0 : strtoul(status.c_str() + at + 7, nullptr, 10);
        rl.rlim_cur = rl.rlim_max = (kb + 64 * 1024) * 1024;
        if (kb == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
        int before = rep_cp;
        int bad = 0;
        for (int i = 0; i < 3; ++i) {
            init_reputation(nullptr, 0);
            if (rep_cp != before) bad |= 4;
            if (lookup("10.1.2.3", nullptr) != (Answer{1, "Botnet", "FeedA", 50})) bad |= 8;
            if (lookup("192.0.2.1", nullptr, "bad.example").flag != 3) bad |= 16;
        }
        _exit(bad);
    }
    close(pipefd[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << err;
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    std::string line =
        "Reputation reload failed (out of memory): the current reputation stays in use\n";
    EXPECT_EQ(err, line + line + line);
#endif
}

// A program forks while its other threads are inside lookups: the child's
// reloads must not wait for threads it does not have.
TEST_F(ReputationTest, ForkedChildReloadsWhileParentThreadsLookUp) {
#if defined(__SANITIZE_ADDRESS__)
    // This runtime's allocator takes no lock around fork(): a child can
    // inherit one of its locks held and hang in its first allocation.
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe with threads";
#endif
    load("10.0.0.0/8,Botnet,50,FeedA\n", "");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            auto a = v4("10.1.2.3");
            OPTION_DATA_T o;
            while (!stop.load(std::memory_order_relaxed))
                get_reputation(&o, 0, a.data(), nullptr, nullptr, nullptr);
        });
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10); // a reload that waits for ever kills the child
            write_file(kIpFile, "10.0.0.0/8,Spam,60,FeedB\n");
            init_reputation(nullptr, 0);
            init_reputation(nullptr, 0);
            auto a = v4("10.1.2.3");
            OPTION_DATA_T o;
            _exit(get_reputation(&o, 0, a.data(), nullptr, nullptr, nullptr) == 1 &&
                          std::string(o.reputation_category) == "Spam"
                      ? 0
                      : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failed, 0);
}

TEST_F(ReputationTest, ConcurrentLookupsDuringReloads) {
    const std::string ip[2] = {"10.0.0.0/8,CatA,50,SrcA\n2001:db8::/32,CatA,51,SrcA\n",
                               "10.0.0.0/8,CatB,60,SrcB\n2001:db8::/32,CatB,61,SrcB\n"};
    const std::string host[2] = {"evil.example,CatA,52,SrcA\n", "evil.example,CatB,62,SrcB\n"};
    load(ip[0], host[0]);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, done{0};
    std::atomic<int> seen_b{0};
    auto reader = [&](int k) {
        auto a4 = v4("10.20.30.40");
        auto a6 = v6("2001:db8::99");
        char h[] = "evil.example";
        while (!stop.load(std::memory_order_relaxed)) {
            OPTION_DATA_T o;
            int r;
            int base;
            switch (k % 3) {
            case 0:
                r = get_reputation(&o, 0, a4.data(), nullptr, nullptr, nullptr);
                base = 0;
                break;
            case 1:
                r = get_reputation(&o, 1, nullptr, a6.data(), nullptr, nullptr);
                base = 1;
                break;
            default:
                r = get_reputation(&o, 0, nullptr, nullptr, nullptr, h);
                base = 2;
                break;
            }
            std::string cat = o.reputation_category, src = o.reputation_source;
            bool a = cat == "CatA" && src == "SrcA" && o.score == 50 + base;
            bool b = cat == "CatB" && src == "SrcB" && o.score == 60 + base;
            int want_flag = base == 0 ? 1 : base == 1 ? 2 : 4;
            if (r != want_flag || !(a || b)) bad.fetch_add(1);
            if (b) seen_b.store(1, std::memory_order_relaxed);
            done.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (int k = 0; k < 6; ++k) readers.emplace_back(reader, k);
    for (int i = 1; i <= 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        load(ip[i % 2], host[i % 2]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(done.load(), 1000);
    EXPECT_EQ(seen_b.load(), 1);
}

} // namespace
