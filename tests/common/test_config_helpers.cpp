// Stamps, mapped files, group receivers, period checks and the configuration
// lookups, against real files and the sandbox's PostgreSQL server.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common_inline.h"
#include "config_helpers.h"
#include "db_api.h"
#include "db_helpers.hpp"
#include "sandbox.hpp"

using vk::test::Postgres;
using vk::test::write_file;

namespace {

// Returns -1 when stat fails, a value no expected size can equal, so a missing file fails the
// comparison.
off_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// tzset() makes the C library take up the new TZ value. The setting holds for the whole process
// and is not restored, so a test that depends on local time sets its own zone.
void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// ---- stamps ----

TEST(ConfigTime, StampAgainstLastTime) {
    struct Case {
        const char* name;
        int kind;
        const char* path; // stamp file written first; null: none
        const char* content;
        time_t last_in;
        int result;
        time_t last_out;
    };
    // The result is 1 just when the file's stamp is greater than the last time, which then moves
    // up to it. 1700000060 against 1700000000 gives 1 and is stored; 1699999999 gives 0 and leaves
    // the stored time alone. A missing or unreadable number counts as stamp 1.
    const Case cases[] = {
        {"no file: stamp 1 once", 8, nullptr, nullptr, 0, 1, 1},
        {"no file, already at 1", 8, nullptr, nullptr, 1, 0, 1},
        {"same stamp", 8, "/home/syslog/config/device_time", "1700000000\n", 1700000000, 0,
         1700000000},
        {"newer stamp", 8, "/home/syslog/config/device_time", "1700000060\n", 1700000000, 1,
         1700000060},
        {"older stamp", 8, "/home/syslog/config/device_time", "1699999999", 1700000000, 0,
         1700000000},
        {"text after the number is ignored", 2048, "/home/syslog/config/blacklist_time",
         "1700000100 written by cli\n", 5, 1, 1700000100},
        {"no number at the start: stamp 1", 128, "/home/syslog/config/reputation_time", "soon\n", 0,
         1, 1},
        {"kind 32 has no file", 32, "/home/syslog/config/domain_time", "1700000000", 0, 1, 1},
        {"each kind its own file", 16, "/home/syslog/config/device_time", "1700000000", 0, 1, 1},
        {"dpi", 1024, "/home/syslog/config/dpi_time", "42", 41, 1, 42},
        {"country", 256, "/home/syslog/config/country_time", "43", 41, 1, 43},
        {"mac vendor", 512, "/home/syslog/config/mac_vendor_time", "44", 41, 1, 44},
        {"severity", 64, "/home/syslog/config/severity_time", "45", 41, 1, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stamp file left by an earlier case would replace the "no file" condition that several
        // cases need.
        vk::test::reset_fixed_dirs();
        if (c.path) write_file(c.path, c.content);
        // The function updates the time through the pointer, so it gets a copy and the table stays
        // constant.
        time_t last = c.last_in;
        EXPECT_EQ(check_config_time(c.kind, &last), c.result);
        EXPECT_EQ(last, c.last_out);
    }
}

TEST(ConfigTime, ReloadsOnceThenOnEachNewerStamp) {
    vk::test::reset_fixed_dirs();
    time_t last = 0;
    // Without a file the stamp is 1, so a last time of 0 triggers one reload and is raised to 1.
    // The second call then compares 1 with 1 and stays quiet.
    EXPECT_EQ(check_config_time(8, &last), 1);
    EXPECT_EQ(check_config_time(8, &last), 0);
    write_file("/home/syslog/config/device_time", "1700000000\n");
    EXPECT_EQ(check_config_time(8, &last), 1);
    EXPECT_EQ(check_config_time(8, &last), 0);
    write_file("/home/syslog/config/device_time", "1700000060\n");
    EXPECT_EQ(check_config_time(8, &last), 1);
    EXPECT_EQ(last, 1700000060);
}

// ---- periods ----

TEST(Period, UniversalAlignmentUpTo7200Seconds) {
    // A zone other than universal time shows that short periods ignore local time: the last case
    // falls on an even local hour and still gives 1.
    set_tz("JST-9");
    struct Case {
        int period;
        time_t now;
        int result;
    };
    // A result of 0 means that the time lies on a period boundary: 1700000100 is a multiple of
    // 300, and one second later is not. Period 0 gives 1 even at time 0. Local 02:00, 1699981200,
    // leaves a remainder of 3600 when divided by 7200.
    const Case cases[] = {
        {300, 1700000100, 0},
        {300, 1700000101, 1},
        {0, 1700000100, 1},
        {0, 0, 1},
        {60, 1700000040, 0},
        {7200, 1699920000, 0},
        {7200, 1699920060, 1},
        // Local 02:00 in JST is not a multiple of 7200 seconds since 1970.
        {7200, 1699981200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " at " + std::to_string(c.now));
        EXPECT_EQ(check_period(c.period, c.now), c.result);
    }
}

// Above 7200 seconds the period is cut to whole hours, and the local hour must be a multiple of
// that number. Only the first minute of such an hour gives 0.
TEST(Period, LocalHoursAboveTwoHours) {
    // Local midnight of 2023-11-15 in JST (UTC+9).
    const time_t midnight = 1699974000;
    struct Case {
        const char* tz;
        int period;
        time_t now;
        int result;
    };
    // 10800 seconds are 3 hours, so 03:00 and 21:00:30 give 0, while 04:00 (4 % 3 = 1) and 03:01
    // give 1. 86400 seconds are 24 hours, which leaves just hour 0, and 23:59:59 is still outside
    // it.
    const Case cases[] = {
        {"JST-9", 86400, midnight, 0},
        {"JST-9", 86400, midnight + 59, 0},
        {"JST-9", 86400, midnight + 60, 1},
        {"JST-9", 86400, midnight - 1, 1},
        // Midnight in universal time is 09:00 in JST.
        {"JST-9", 86400, 1699920000, 1},
        {"UTC0", 86400, 1699920000, 0},
        {"JST-9", 10800, midnight + 3 * 3600, 0},
        {"JST-9", 10800, midnight + 21 * 3600 + 30, 0},
        {"JST-9", 10800, midnight + 4 * 3600, 1},
        {"JST-9", 10800, midnight + 3 * 3600 + 60, 1},
        // 7201 / 3600 = 2: every even local hour.
        {"JST-9", 7201, midnight + 2 * 3600, 0},
        {"JST-9", 7201, midnight + 3 * 3600, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.period) + " at " +
                     std::to_string(c.now));
        // The zone is set for each case because the table switches between JST and UTC.
        set_tz(c.tz);
        EXPECT_EQ(check_period(c.period, c.now), c.result);
    }
}

// ---- mapped files ----

class Mapping : public ::testing::Test {
protected:
    // Each test must start without the map file, since the functions under test behave differently
    // for a file that already has a length.
    void SetUp() override { vk::test::reset_fixed_dirs(); }
    const std::string path_ = "/var/log/tmp/table.map";
};

TEST_F(Mapping, PersistentMappingKeepsContentToTheLastByte) {
    char* p = static_cast<char*>(create_per_mmap(const_cast<char*>(path_.c_str()), 8192));
    ASSERT_NE(p, nullptr);
    // Creating the mapping also gives the file its full length. Touching mapped pages beyond the
    // end of a file would raise SIGBUS.
    EXPECT_EQ(file_size(path_), 8192);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The text marks the start and 0x55 the very last byte. A mapping that extends the file by
    // writing its last byte would destroy the second mark if it did so on a file of the right
    // size.
    std::strcpy(p, "kept across mappings");
    p[8191] = 0x55;
    munmap(p, 8192);

    p = static_cast<char*>(create_per_mmap(const_cast<char*>(path_.c_str()), 8192));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "kept across mappings");
    // A restart maps a file that already has the size: its last byte is data.
    EXPECT_EQ(p[8191], 0x55);
    munmap(p, 8192);

    // A smaller mapping of a longer file neither shortens nor touches it.
    p = static_cast<char*>(create_per_mmap(const_cast<char*>(path_.c_str()), 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(file_size(path_), 8192);
    munmap(p, 4096);
    p = static_cast<char*>(create_per_mmap(const_cast<char*>(path_.c_str()), 8192));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[4095], 0);
    // The mark lies beyond the 4096 bytes just mapped, so it survives only if the smaller mapping
    // left the rest of the file alone.
    EXPECT_EQ(p[8191], 0x55);
    munmap(p, 8192);

    // A larger mapping extends the file; the old bytes stay.
    p = static_cast<char*>(create_per_mmap(const_cast<char*>(path_.c_str()), 16384));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(file_size(path_), 16384);
    EXPECT_STREQ(p, "kept across mappings");
    munmap(p, 16384);
}

TEST_F(Mapping, PersistentMappingFailures) {
    // Both failures are reported as a null pointer, not as MAP_FAILED: first a directory that does
    // not exist, then a length of zero, which mmap does not accept.
    EXPECT_EQ(create_per_mmap(const_cast<char*>("/var/log/tmp/no/such/dir/file"), 4096), nullptr);
    EXPECT_EQ(create_per_mmap(const_cast<char*>(path_.c_str()), 0), nullptr);
}

TEST_F(Mapping, MstackKeepsCallerAreaAndEmptiesStack) {
    // The file holds the stack header, then the caller's area up to byte 256, then the stack's own
    // memory up to byte 65536.
    const size_t data_size = 256, mstack_size = 65536;
    auto* m = static_cast<mstack_t*>(
        create_mstack_mmap(const_cast<char*>(path_.c_str()), data_size, mstack_size));
    ASSERT_NE(m, nullptr);
    unsigned char* base = reinterpret_cast<unsigned char*>(m);
    EXPECT_EQ(file_size(path_), static_cast<off_t>(mstack_size));
    // The header stores absolute addresses. They must be computed anew for each mapping, since the
    // file may be mapped at another address next time.
    EXPECT_EQ(m->base, base + data_size);
    EXPECT_EQ(m->tail, m->base);
    EXPECT_EQ(m->end, base + mstack_size);
    EXPECT_EQ(m->backup, nullptr);
    // The first 32 bytes belong to the header, so the caller's pattern fills the 224 bytes from 32
    // to 255.
    std::memset(base + 32, 0xA5, data_size - 32);
    void* block = mstack_alloc(m, 1000);
    ASSERT_EQ(block, base + data_size);
    std::memset(block, 0x3C, 1000);
    // One block of 1000 bytes leaves 65536 - 256 - 1000 = 64280 bytes free.
    EXPECT_EQ(mstack_free_size(m), mstack_size - data_size - 1000);
    munmap(m, mstack_size);

    m = static_cast<mstack_t*>(
        create_mstack_mmap(const_cast<char*>(path_.c_str()), data_size, mstack_size));
    ASSERT_NE(m, nullptr);
    base = reinterpret_cast<unsigned char*>(m);
    // The caller's bytes must come through the second mapping unchanged, although the header in
    // front of them is written again.
    for (size_t i = 32; i < data_size; ++i) ASSERT_EQ(base[i], 0xA5) << i;
    // The block allocated before is forgotten: the tail is back at the base and all 65280 bytes
    // are free. Data that must outlive a mapping therefore belongs in the caller's area, not in
    // the stack.
    EXPECT_EQ(m->tail, m->base);
    EXPECT_EQ(mstack_free_size(m), mstack_size - data_size);
    munmap(m, mstack_size);
}

TEST_F(Mapping, MstackFileOfOtherLengthIsExtendedNeverShortened) {
    const size_t data_size = 64, mstack_size = 8192;
    // The file is shorter than the stack, so it has to grow from 100 to 8192 bytes before the
    // mapping is used.
    write_file(path_, std::string(100, 'x'));
    auto* m = create_mstack_mmap(const_cast<char*>(path_.c_str()), data_size, mstack_size);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(file_size(path_), static_cast<off_t>(mstack_size));
    munmap(m, mstack_size);

    write_file(path_, std::string(20000, 'y'));
    m = create_mstack_mmap(const_cast<char*>(path_.c_str()), data_size, mstack_size);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(file_size(path_), 20000);
    // The byte at mstack_size - 1 is written when the length differs.
    EXPECT_EQ(static_cast<char*>(m)[mstack_size - 1], 0);
    // The neighbouring byte keeps its 'y', so the write for a differing length touches a single
    // byte.
    EXPECT_EQ(static_cast<char*>(m)[mstack_size - 2], 'y');
    munmap(m, mstack_size);
}

TEST_F(Mapping, MstackLengthComparedIn64Bits) {
    // 4 GiB + 8192 bytes (sparse): equal to 8192 only if the length were cut to 32 bits.
    const size_t data_size = 64, mstack_size = 8192;
    write_file(path_, "");
    // The file becomes 4294975488 bytes long, and the low 32 bits of that number are exactly 8192.
    ASSERT_EQ(truncate(path_.c_str(), (off_t{1} << 32) + static_cast<off_t>(mstack_size)), 0);
    {
        // The file is closed before it is mapped, so that the buffered byte has reached it by
        // then.
        FILE* f = fopen(path_.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // The mark sits on the byte that is set to 0 when the lengths differ. If the comparison
        // lost the upper bits, the lengths would look equal and 0x77 would remain.
        fseek(f, static_cast<long>(mstack_size - 1), SEEK_SET);
        fputc(0x77, f);
        fclose(f);
    }
    auto* m = create_mstack_mmap(const_cast<char*>(path_.c_str()), data_size, mstack_size);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(m)[mstack_size - 1], 0) << "length taken as equal";
    munmap(m, mstack_size);
}

TEST_F(Mapping, MstackFailures) {
    struct Case {
        const char* name;
        const char* path;
        size_t data_size, mstack_size;
        const char* message;
    };
    // The caller's area has to begin after the header and end within the mapping: 16 is too small
    // for the first, and 8192 exceeds a stack of 4096. The exact message is checked along with the
    // null result.
    const Case cases[] = {
        {"directory missing", "/var/log/tmp/none/x.map", 64, 4096,
         "Fail to create mstack mmap file\n"},
        {"caller area overlaps the header", "/var/log/tmp/a.map", 16, 4096,
         "Bad mstack mmap sizes: data 16, stack 4096\n"},
        {"caller area past the end", "/var/log/tmp/b.map", 8192, 4096,
         "Bad mstack mmap sizes: data 8192, stack 4096\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(create_mstack_mmap(const_cast<char*>(c.path), c.data_size, c.mstack_size),
                  nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// ---- group receivers ----

class GroupReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        vk::test::reset_fixed_dirs();
        // The pattern 0x5A lets a test see whether an entry was written at all.
        std::memset(recv_, 0x5A, sizeof recv_);
    }
    // Reads the first n entries as C strings, so n must not exceed the count just returned:
    // entries beyond it still hold the fill pattern, which has no terminator.
    std::vector<std::string> ips(int n) const {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.emplace_back(recv_[i].ip);
        return v;
    }
    // The extra entry past the maximum stands guard, so a write beyond the limit lands in it and
    // can be detected.
    VELKOR_TCP_T recv_[GROUP_RECEIVER_MAX + 1];
};

TEST_F(GroupReceiver, ListsOfMatchingLinesInFileOrder) {
    // The group is compared as a whole number at the start of the line, after optional spaces, so
    // "15" and "x5" do not belong to group 5. Commas and spaces both separate addresses, and a
    // line with just the group adds none.
    write_file(GROUP_RECEIVER_CFG_FILE, "5 10.0.0.1,10.0.0.2 10.0.1.1\n"
                                        "3 10.3.0.1\n"
                                        "15 10.15.0.1\n"
                                        "\n"
                                        "5\n"
                                        "x5 10.9.9.9\n"
                                        "5 10.0.2.1\n"
                                        " 5 10.0.3.1 10.0.3.2\n");
    using V = std::vector<std::string>;
    EXPECT_EQ(get_group_receiver(5, recv_), 6);
    EXPECT_EQ(ips(6), (V{"10.0.0.1", "10.0.0.2", "10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.3.2"}));
    EXPECT_EQ(get_group_receiver(3, recv_), 1);
    EXPECT_EQ(ips(1), V{"10.3.0.1"});
    // Group 1 has no line, and the leading digit of "15" must not count as one.
    EXPECT_EQ(get_group_receiver(1, recv_), 0);
    EXPECT_EQ(get_group_receiver(7, recv_), 0);
    unlink(GROUP_RECEIVER_CFG_FILE);
    EXPECT_EQ(get_group_receiver(5, recv_), 0);
}

TEST_F(GroupReceiver, NeverWritesPastTheCallersArray) {
    write_file(GROUP_RECEIVER_CFG_FILE, "5 10.0.0.1,10.0.0.2 10.0.1.1\n");
    // The line has three addresses and the limit is 2, so the third entry must keep its fill
    // pattern.
    EXPECT_EQ(get_group_receiver_n(5, recv_, 2), 2);
    EXPECT_EQ(ips(2), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(static_cast<unsigned char>(recv_[2].ip[0]), 0x5A);

    // 300 receivers for one group: get_group_receiver stops at 256.
    std::string text;
    for (int line = 0; line < 10; ++line) {
        text += "9 ";
        for (int i = 0; i < 30; ++i) {
            char addr[32];
            snprintf(addr, sizeof addr, "%s10.9.%d.%d", i ? "," : "", line, i);
            text += addr;
        }
        text += "\n";
    }
    write_file(GROUP_RECEIVER_CFG_FILE, text);
    EXPECT_EQ(get_group_receiver(9, recv_), GROUP_RECEIVER_MAX);
    EXPECT_STREQ(recv_[GROUP_RECEIVER_MAX - 1].ip, "10.9.8.15");
    EXPECT_EQ(static_cast<unsigned char>(recv_[GROUP_RECEIVER_MAX].ip[0]), 0x5A);
}

TEST_F(GroupReceiver, LongAddressTextIsCut) {
    std::string longer(100, 'a');
    write_file(GROUP_RECEIVER_CFG_FILE, "2 " + longer + ",10.0.0.2\n");
    // The cut shortens the stored text without splitting it: the remaining 37 characters do not
    // become another receiver, and the next address is read normally.
    ASSERT_EQ(get_group_receiver(2, recv_), 2);
    EXPECT_EQ(std::string(recv_[0].ip), std::string(63, 'a'));
    EXPECT_STREQ(recv_[1].ip, "10.0.0.2");
}

// A line longer than the 1023 bytes read at a time: its tail, here one that
// reads like a line of group 5, belongs to the long line and is skipped.
TEST_F(GroupReceiver, TailOfAnOverLongLineIsNotALine) {
    write_file(GROUP_RECEIVER_CFG_FILE, "1 " + std::string(1021, 'x') + "5 10.7.7.7\n5 10.0.0.1\n");
    ASSERT_EQ(get_group_receiver(5, recv_), 1);
    EXPECT_STREQ(recv_[0].ip, "10.0.0.1");
}

TEST(RegexMask, WildcardsGiveZero) {
    unsigned char mask[8];
    std::memset(mask, 7, sizeof mask);
    // The mask has one entry per character: 0 for '*' and '?', 1 for the others. The fifth entry
    // keeps its 7, so nothing is written for the terminator.
    set_regex_mask(const_cast<char*>("a*b?"), mask);
    EXPECT_EQ(std::vector<int>(mask, mask + 5), (std::vector<int>{1, 0, 1, 0, 7}));
}

// ---- configuration lookups ----

class Lookups : public vk::test::DbFixture {
protected:
    // The password file is written before db_init opens the connection. The fatal assertion
    // matters: if the connection fails, the test body is not run.
    void SetUp() override {
        vk::test::DbFixture::SetUp();
        Postgres::instance().write_password_file();
        set_tz("JST-9");
        ASSERT_EQ(db_init(&db_, nullptr, 1), 0);
    }
};

TEST_F(Lookups, SystemLogByKeywordMachineAndLocalHourOrDay) {
    // 1700000000 is 2023-11-15 07:13:20 in JST.
    const time_t now = 1700000000;
    // Made by the application's role, as the event writers make it.
    sql("SET ROLE syslog; CREATE TABLE IF NOT EXISTS xf_20231199_system_log (seq_id int8 not null "
        "default "
        "nextval('xseq_system_log_seq'), rec_time timestamp default ('now'::text)::timestamp "
        "without time zone, "
        "machine_id int4, group_id int4, apply_type int4, severity int4, msg text, ext text, type "
        "int4 default 0, "
        "primary key (seq_id, rec_time));"
        "TRUNCATE xf_20231199_system_log;"
        "INSERT INTO xf_20231199_system_log (rec_time, machine_id, msg) VALUES "
        "('2023-11-15 07:10:00', 3, 'Disk full on /data'),"
        "('2023-11-15 01:00:00', 4, 'Link down eth1'),"
        "('2023-11-15 07:59:59', 5, 'it''s broken'),"
        "('2023-11-14 07:10:00', 6, 'Fan stopped');");
    // The machine must match, and the message must begin with the keyword. Interval 1 also asks
    // for the same local hour, whereas 0 and 2 ask for the same local day.
    struct Case {
        const char* name;
        const char* keyword;
        int machine_id;
        int interval;
        int result;
    };
    // The local time is 07:13, so the 01:00 row is found by the day rule but not by the hour rule.
    // In universal time it is still 14 November, so reading the clock without the zone would pick
    // the wrong day.
    const Case cases[] = {
        {"same hour", "Disk full", 3, 1, 1},
        {"same day", "Disk full", 3, 0, 1},
        {"other machine", "Disk full", 4, 1, 0},
        {"keyword is a prefix, not a substring", "full", 3, 1, 0},
        {"wildcards are plain characters", "Disk%", 3, 1, 0},
        {"underscore is a plain character", "Disk_full", 3, 1, 0},
        {"earlier hour of the day", "Link down", 4, 1, 0},
        {"earlier hour, day rule", "Link down", 4, 2, 1},
        {"quote in the keyword", "it's", 5, 1, 1},
        {"previous day", "Fan", 6, 0, 0},
        {"whole message", "Disk full on /data", 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            check_system_log(&db_, now, const_cast<char*>(c.keyword), c.machine_id, c.interval),
            c.result);
    }
    // No table for the month yet.
    EXPECT_EQ(check_system_log(&db_, now + 40 * 86400, const_cast<char*>("Disk"), 3, 0), 0);
    // A zeroed connection must be answered with 0, the same value as for no matching row, so a
    // caller cannot tell the two apart.
    DB_CONNECT none{};
    EXPECT_EQ(check_system_log(&none, now, const_cast<char*>("Disk"), 3, 0), 0);
}

TEST_F(Lookups, CodeTextValueAsInteger) {
    // The doubled quote is SQL escaping. The stored code is O'Brien, which the lookup must find
    // when it is given with a single quote.
    sql("TRUNCATE conf_code_text;"
        "INSERT INTO conf_code_text (code, name, value) VALUES "
        "('SYSTEM', 'KEEP_DAYS', '42 days'), ('SYSTEM', 'MODE', 'auto'), ('O''Brien', 'x', '7');");
    struct Case {
        const char* code;
        const char* name;
        int result;
    };
    // The number at the start of the value is used, so "42 days" gives 42. Text without a number
    // gives 0, and so does a missing row.
    const Case cases[] = {
        {"SYSTEM", "KEEP_DAYS", 42},
        {"SYSTEM", "MODE", 0},
        {"SYSTEM", "NONE", 0},
        {"O'Brien", "x", 7},
        {"SYSTEM' or '1'='1", "MODE", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + "/" + c.name);
        EXPECT_EQ(check_conf_code_text(&db_, const_cast<char*>(c.code), const_cast<char*>(c.name)),
                  c.result);
    }
}

TEST_F(Lookups, VendorElevenDevice) {
    // Vendors 3 and 12 do not count, so the result is 0 until a device of vendor 11 is added. The
    // other rows stay in place, so one such device among others is enough for 2.
    sql("TRUNCATE conf_device; INSERT INTO conf_device (dev_id, vender_id) VALUES (1, 3), (2, "
        "12);");
    EXPECT_EQ(get_ns_config(&db_), 0);
    sql("INSERT INTO conf_device (dev_id, vender_id) VALUES (3, 11);");
    EXPECT_EQ(get_ns_config(&db_), 2);
    DB_CONNECT none{};
    EXPECT_EQ(get_ns_config(&none), 0);
    EXPECT_EQ(check_conf_code_text(&none, const_cast<char*>("SYSTEM"), const_cast<char*>("MODE")),
              0);
}

} // namespace
