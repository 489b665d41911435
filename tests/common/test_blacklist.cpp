// Blacklist through its flat file and the white list from the database.
#include <memory>
#include <set>
#include <sstream>

#include "test_segments_fixture.hpp"

using namespace loaders_test;
using vk::test::read_file;
using vk::test::write_file;

namespace {

const char* kBlack = "/home/syslog/config/ip_blacklist.cfg";

// A set, so the comparison does not depend on the order in which the export writes its rows.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

// The address family is read from src, or from dst when src is null, so one of them must be given.
// A missing side reaches the matcher as a null pointer; its 16 zero bytes are never passed on.
int black(BLACK_CONFIG_T* p, int group, const char* src, const char* dst) {
    bool six = strchr(src ? src : dst, ':') != nullptr;
    std::vector<uint8_t> s = src ? addr(src) : std::vector<uint8_t>(16),
                         d = dst ? addr(dst) : std::vector<uint8_t>(16);
    return match_blacklist(p, group, six, src ? s.data() : nullptr, dst ? d.data() : nullptr);
}

int white(WHITE_CONFIG_T* p, int group, const char* ip) {
    auto a = addr(ip);
    return check_white_ip(p, group, strchr(ip, ':') ? 1 : 0, a.data());
}

// Both tables are emptied before each test, so rows of an earlier one cannot leak in. The two
// records start zeroed, which lets TearDown free mstack even when a test loaded nothing.
class BlacklistTest : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        sql("TRUNCATE conf_ip_black, conf_white_list;");
    }
    void TearDown() override {
        free(black_.mstack);
        free(white_->mstack);
        DbFixture::TearDown();
    }
    BLACK_CONFIG_T black_{};
    std::unique_ptr<WHITE_CONFIG_T> white_ = std::make_unique<WHITE_CONFIG_T>();
};

TEST_F(BlacklistTest, ExportThenLoadAndMatch) {
    // The last row has type 2 and is missing from the expected file: six rows give five lines.
    sql("INSERT INTO conf_ip_black (group_id, type, hostname) VALUES"
        " (3,1,'10.0.0.0/8'),(3,1,'!10.1.0.0/16'),(0,1,'172.16.0.0/12'),(5,1,'2001:db8::/32'),"
        " (3,1,'192.0.2.1, 192.0.2.9'),(3,2,'198.51.100.0/24');");
    // Old content that the export must replace, not append to; the last case below probes for it.
    write_file(kBlack, "3 203.0.113.0/24\n");
    // A last argument of 1 writes the table to the file; 0 loads the file into the record.
    init_blacklist(&db_, &black_, 1);
    // The space after the comma in the two-address row is gone in the file.
    EXPECT_EQ(lines_of(read_file(kBlack)),
              (std::set<std::string>{"3 10.0.0.0/8", "3 !10.1.0.0/16", "0 172.16.0.0/12",
                                     "5 2001:db8::/32", "3 192.0.2.1,192.0.2.9"}));
    EXPECT_EQ(black_.mstack, nullptr); // export loads nothing

    init_blacklist(&db_, &black_, 0);
    struct Case {
        int group;
        const char* src;
        const char* dst;
        // 1 when the source matches, 2 when the destination does, 3 for both, 0 for neither.
        int want;
    };
    const Case cases[] = {
        {3, "10.1.2.3", nullptr, 1}, // the /8 is met first and stays at a tie
        {3, "192.168.0.1", nullptr, 0},    {3, "10.1.2.3", "10.9.9.9", 3},
        {3, "192.168.0.1", "10.9.9.9", 2}, {3, "172.16.0.1", nullptr, 0}, // group 0 is not global
        {0, "172.16.0.1", nullptr, 1},     {5, "2001:db8::1", "2001:db9::1", 1},
        {3, "2001:db8::1", nullptr, 0},    {3, "192.0.2.9", nullptr, 1},
        {3, "198.51.100.1", nullptr, 0},   {3, "203.0.113.1", nullptr, 0}, // replaced file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + " " + (c.src ? c.src : "-") + " " +
                     (c.dst ? c.dst : "-"));
        EXPECT_EQ(black(&black_, c.group, c.src, c.dst), c.want);
    }
    // Reload in place: the old ranges are gone.
    mstack_t* stack = black_.mstack;
    write_file(kBlack, "3 203.0.113.0/24\n");
    init_blacklist(&db_, &black_, 0);
    // The reload reuses the block allocated by the first load.
    EXPECT_EQ(black_.mstack, stack);
    EXPECT_EQ(black(&black_, 3, "10.9.9.9", nullptr), 0);
    EXPECT_EQ(black(&black_, 3, "203.0.113.7", nullptr), 1);
}

TEST_F(BlacklistTest, EntryCountsAreNotCarriedFromAnEarlierLine) {
    // The IPv6 line's count (its IPv4 element) must not reach the /8 below,
    // where it would let the /16 exclusion win the tie.
    write_file(kBlack, "3 !10.1.0.0/16\n"
                       "3 2001:db8::/32,1.0.0.0/8\n"
                       "3 10.0.0.0/8\n");
    init_blacklist(&db_, &black_, 0);
    EXPECT_EQ(black(&black_, 3, "10.1.2.3", nullptr), 1);
    EXPECT_EQ(black(&black_, 3, "2001:db8::5", nullptr), 1);
}

TEST_F(BlacklistTest, BadLinesMissingFileAndFailedExport) {
    // 133 characters with the newline; the valid range at its end must not load.
    std::string longline = "3 " + std::string(120, ',') + "10.0.0.0/8\n";
    // A group without an address, the over-long line and a line without a group are passed over.
    // The last line has no newline and must load all the same.
    write_file(kBlack, "3\n" + longline + "ab\n4 10.4.0.0/16");
    init_blacklist(&db_, &black_, 0);
    EXPECT_EQ(black(&black_, 3, "10.0.0.1", nullptr), 0);
    EXPECT_EQ(black(&black_, 4, "10.4.0.1", nullptr), 1);

    // An over-long line whose zero byte comes early: neither its head nor the
    // tail past the reader's buffer may pass for a line.
    std::string head = std::string("3 10.0.0.0/8") + '\0';
    std::string nul_line = head + std::string(100 - head.size(), 'x') + "5 10.5.0.0/16\n";
    write_file(kBlack, nul_line + "6 10.6.0.0/16\n");
    init_blacklist(&db_, &black_, 0);
    EXPECT_EQ(black(&black_, 3, "10.0.0.1", nullptr), 0);
    EXPECT_EQ(black(&black_, 5, "10.5.0.1", nullptr), 0);
    // The line after the over-long one loads, so reading resumes at the next newline.
    EXPECT_EQ(black(&black_, 6, "10.6.0.1", nullptr), 1);

    // A file that does not exist empties the blacklist, unlike one that is there but cannot be
    // opened.
    unlink(kBlack);
    init_blacklist(&db_, &black_, 0);
    EXPECT_EQ(black_.ipv4_tree, nullptr);
    EXPECT_EQ(black(&black_, 4, "10.4.0.1", nullptr), 0);

    write_file(kBlack, "4 10.4.0.0/16\n");
    // Without its table the export query fails. The name is put back below, since the next SetUp
    // truncates the table under it.
    sql("ALTER TABLE conf_ip_black RENAME TO conf_ip_black_x;");
    testing::internal::CaptureStderr();
    init_blacklist(&db_, &black_, 1);
    testing::internal::GetCapturedStderr();
    sql("ALTER TABLE conf_ip_black_x RENAME TO conf_ip_black;");
    // A failed query keeps the file as it was.
    bool ok = false;
    EXPECT_EQ(read_file(kBlack, &ok), "4 10.4.0.0/16\n");
    EXPECT_TRUE(ok);
}

// A file of several read-ahead blocks: lines that straddle a block end load
// like the others, each exactly once.
TEST_F(BlacklistTest, EveryLineOfALargeFileLoads) {
    std::string text;
    for (int i = 0; i < 9000; ++i)
        text += std::to_string(100 + i % 7) + " 10." + std::to_string(i / 256) + "." +
                std::to_string(i % 256) + ".0/24\n";
    // Guards the test itself: a shorter file might not cross the block ends it is about.
    ASSERT_GT(text.size(), 2u * 64 * 1024);
    write_file(kBlack, text);
    init_blacklist(&db_, &black_, 0);
    // Failures are counted, so that one broken load does not print thousands of messages.
    int missing = 0, stray = 0;
    for (int i = 0; i < 9000; ++i) {
        std::string ip = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
        if (black(&black_, 100 + i % 7, ip.c_str(), nullptr) != 1) ++missing;
        if (black(&black_, 100 + (i + 1) % 7, ip.c_str(), nullptr) != 0) ++stray;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(stray, 0);
}

// A reload at the descriptor limit cannot open the file, which is there: the
// blacklist loaded before keeps answering, and the failure is said.
TEST_F(BlacklistTest, ReloadThatCannotOpenTheFileKeepsTheBlacklist) {
    write_file(kBlack, "3 10.0.0.0/8\n5 2001:db8::/32\n");
    init_blacklist(&db_, &black_, 0);
    ASSERT_EQ(black(&black_, 3, "10.1.2.3", nullptr), 1);
    // The new content shares no range with the old, so the answers tell which load is in force.
    write_file(kBlack, "3 192.168.0.0/16\n");
    // Capturing starts before the descriptors run out because it needs a temporary file of its
    // own.
    testing::internal::CaptureStderr();
    {
        // Lives only to the end of this block, so the load at the end of the test has descriptors
        // again.
        DescriptorsExhausted full;
        ASSERT_TRUE(full.full());
        init_blacklist(&db_, &black_, 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kBlack) +
                  ": cannot be opened (Too many open files): the blacklist loaded before stays "
                  "in use\n");
    EXPECT_EQ(black(&black_, 3, "10.1.2.3", nullptr), 1);
    EXPECT_EQ(black(&black_, 5, "2001:db8::1", nullptr), 1);
    EXPECT_EQ(black(&black_, 3, "192.168.0.1", nullptr), 0);
    // With descriptors again, the file loads.
    init_blacklist(&db_, &black_, 0);
    EXPECT_EQ(black(&black_, 3, "10.1.2.3", nullptr), 0);
    EXPECT_EQ(black(&black_, 3, "192.168.0.1", nullptr), 1);
}

TEST_F(BlacklistTest, ExportWithoutATemporaryFileLoadsTheFile) {
    sql("INSERT INTO conf_ip_black (group_id, type, hostname) VALUES (3,1,'10.0.0.0/8');");
    write_file(kBlack, "3 192.168.0.0/16\n");
    // A directory under the temporary file's name keeps the export from creating that file.
    vk::test::make_dirs(std::string(kBlack) + ".tmp");
    init_blacklist(&db_, &black_, 1);
    // A successful export loads nothing; this failed one falls back to loading the file as it
    // stands, so the group's range comes from the file and not from the table.
    ASSERT_NE(black_.mstack, nullptr);
    EXPECT_EQ(read_file(kBlack), "3 192.168.0.0/16\n");
    EXPECT_EQ(black(&black_, 3, "192.168.1.1", nullptr), 1);
    EXPECT_EQ(black(&black_, 3, "10.0.0.1", nullptr), 0);
}

TEST_F(BlacklistTest, WhiteAddressesByGroup) {
    sql("INSERT INTO conf_white_list (group_id, type, src_ip) VALUES"
        " (0,9,'10.0.0.0/8'),(5,9,'192.168.1.0/24'),(7,9,'!172.16.0.0/12'),(5,9,'2001:db8::/32'),"
        " (5,9,''),(5,1,'198.51.100.0/24');");
    init_white_ip(&db_, white_.get());
    // This counts the rules that check_white_list goes through; addresses loaded from the table do
    // not add to it.
    EXPECT_EQ(white_->num_white_list, 0u);
    EXPECT_EQ(white_->group_id[1], 5u);
    // The row of group 7 was inserted third, yet index 2 belongs to group 5.
    EXPECT_EQ(white_->group_id[2], 5u);
    struct Case {
        int group;
        const char* ip;
        int want;
    };
    for (Case c : {Case{3, "10.1.1.1", 1}, Case{5, "10.1.1.1", 1}, Case{5, "192.168.1.9", 1},
                   Case{3, "192.168.1.9", 0}, Case{7, "172.16.0.1", 0}, Case{5, "2001:db8::1", 1},
                   Case{3, "2001:db8::1", 0}, Case{5, "198.51.100.1", 0}}) {
        SCOPED_TRACE(std::to_string(c.group) + " " + c.ip);
        EXPECT_EQ(white(white_.get(), c.group, c.ip), c.want);
    }
    // No rules yet: no flow is white-listed.
    auto s = v4("10.1.1.1");
    EXPECT_EQ(check_white_list(white_.get(), 5, 0, s.data(), s.data(), 53, 53, 17), 0);

    // A failed query leaves the rebuilt record empty.
    sql("ALTER TABLE conf_white_list RENAME TO conf_white_list_x;");
    testing::internal::CaptureStderr();
    init_white_ip(&db_, white_.get());
    testing::internal::GetCapturedStderr();
    sql("ALTER TABLE conf_white_list_x RENAME TO conf_white_list;");
    // This address matched before the reload: a failed query drops the old white list, whereas a
    // blacklist whose file cannot be opened stays.
    EXPECT_EQ(white(white_.get(), 3, "10.1.1.1"), 0);
}

// Rules filled as their outside loader would: criteria, groups, ports, and
// tree entries whose id is the rule index.
TEST_F(BlacklistTest, WhiteListRules) {
    // The table is empty, so this only prepares the record, with the mstack that the tree
    // insertions below are given.
    init_white_ip(&db_, white_.get());
    WHITE_CONFIG_T& w = *white_;
    w.num_white_list = 3;
    w.group_id[0] = 0;
    // Only the flagged criteria are compared, so rule 0 leaves addresses, protocol and destination
    // port open.
    w.criteria[0] = WHITE_CRIT_SRC_PORT;
    w.src_port[0].port = w.src_port[0].port_max = 53;
    w.group_id[1] = 5;
    // Rule 1 needs all three at once: a source in its range, protocol 6 and a destination port
    // from 8000 to 8080, both ends included.
    w.criteria[1] = WHITE_CRIT_SRC_IP | WHITE_CRIT_PROTOCOL | WHITE_CRIT_DST_PORT;
    w.src_port[1].protocol = 6;
    w.dst_port[1].port = 8000;
    w.dst_port[1].port_max = 8080;
    w.group_id[2] = 0;
    w.criteria[2] = WHITE_CRIT_SRC_IP | WHITE_CRIT_DST_IP;
    // Parses text into at most four ranges and inserts them under the rule's index. The text is
    // copied first because get_range_v4 is given a writable buffer.
    auto add = [&](const char* text, uint32_t rule, uint32_t group) {
        std::string t = text;
        RANGE_V4_T r[4];
        int n = 0;
        get_range_v4(t.data(), r, &n, 4, 1);
        PROFILE_DATA_T d{};
        d.id = rule;
        d.group_id = group;
        d.flag = group == 0 ? 4 : 0;
        insert_range_tree(&w.white_ipv4, w.mstack, 0, n, r, &d);
    };
    add("10.0.0.0/8", 1, 5);
    add("172.16.0.0/12", 2, 0);
    // Shares id 2 with the range above. The entries do not say which side they are for; the rule's
    // two address criteria make both source and destination hit it.
    add("192.168.0.0/16", 2, 0);
    struct Case {
        int group;
        const char* src;
        const char* dst;
        u16 sport, dport;
        u8 prot;
        int want;
    };
    // Group 9 has no rule of its own and matches through those of group 0. The rows for rule 1
    // change one thing at a time: port 8081 is just past the range, then protocol, group and
    // source are wrong in turn.
    const Case cases[] = {
        {9, "8.8.8.8", "8.8.4.4", 53, 1, 17, 1},     // rule 0: any flow from port 53
        {5, "10.1.1.1", "8.8.8.8", 999, 8080, 6, 1}, // rule 1
        {5, "10.1.1.1", "8.8.8.8", 999, 8081, 6, 0},
        {5, "10.1.1.1", "8.8.8.8", 999, 8080, 17, 0},
        {6, "10.1.1.1", "8.8.8.8", 999, 8080, 6, 0}, // rule 1 is group 5's
        {5, "11.1.1.1", "8.8.8.8", 999, 8080, 6, 0},
        {9, "172.16.1.1", "192.168.1.1", 1, 1, 6, 1}, // rule 2: both sides
        {9, "172.16.1.1", "8.8.8.8", 1, 1, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + " " + c.src + " " + c.dst + " " +
                     std::to_string(c.dport));
        auto s = v4(c.src), d = v4(c.dst);
        EXPECT_EQ(check_white_list(&w, c.group, 0, s.data(), d.data(), c.sport, c.dport, c.prot),
                  c.want);
    }
}

} // namespace
