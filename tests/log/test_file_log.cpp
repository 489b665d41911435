// File logs: line formats, size rotation, and messages written verbatim.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "debug_log.h"
#include "sandbox.hpp"
#include "system_log.h"
#include "vk_proc.hpp"

using vk::test::exists;
using vk::test::read_file;
using vk::test::write_file;

namespace {

// Runs the three log writers against real files in one directory and judges them by return value,
// file size, content and captured stderr. Each test first brings a file to a chosen state, often
// with a size right at or just past a limit, then writes and checks what became of the live file
// and of its `.old` or `.1` neighbour. The fixture resets the directories before each test, so
// fixed file names can be used again without leftovers.
const std::string kDir = "/var/log/debug";

// A failed stat gives -1, which keeps a missing file apart from an empty one.
long long size_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A file of exactly n bytes (sparse, so large sizes cost nothing).
void file_of_size(const std::string& p, long long n) {
    write_file(p, "");
    // In a helper, a failed ASSERT leaves only the helper, so the calling test goes on after it.
    ASSERT_EQ(truncate(p.c_str(), n), 0);
}

class FileLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This check has to come before the reset: when it fails, SetUp ends here and neither the
        // reset nor the test body runs.
        ASSERT_TRUE(vk::test::in_sandbox());
        vk::test::reset_fixed_dirs();
    }
    std::string path(const char* n) { return kDir + "/" + n; }
};

TEST_F(FileLogTest, LineFormats) {
    std::string a = path("a.log"), d = path("d.log");
    // Shell and printf special characters in one message: expansion by a shell or use as a format
    // string would change the text.
    std::string msg = "quote' \"dq\" $HOME `id` \\back %s%n%d 100%";
    // velkor_log2file adds no newline, so the next record's stamp follows its text directly; the
    // four calls on a.log therefore give two lines, each holding two records.
    EXPECT_EQ(velkor_log2file(a.data(), msg.data()), 0);
    EXPECT_EQ(velkor_log2file_newline(a.data(), msg.data()), 0);
    std::string no_newline = "no newline";
    EXPECT_EQ(velkor_log2file(a.data(), no_newline.data()), 0);
    EXPECT_EQ(velkor_log2file_newline(a.data(), msg.data()), 0);
    debug_log(d.data(), msg.data());

    const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    // The message becomes a literal pattern: `$&` stands for the matched character and gets a
    // backslash before it, so `$HOME` turns into `\$HOME`.
    std::string m = std::regex_replace(msg, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    std::regex file_log("^" + ts + ": " + m + ts + ": " + m + "\n" + ts + ": no newline" + ts +
                        ": " + m + "\n$");
    EXPECT_TRUE(std::regex_match(read_file(a), file_log)) << read_file(a);
    EXPECT_TRUE(std::regex_match(read_file(d), std::regex("^\\[" + ts + "\\] " + m + "\n$")))
        << read_file(d);

    // The stamp is local time.
    std::string line = read_file(d);
    // Parsing starts at the second character because the line opens with '['.
    struct tm tmv {};
    ASSERT_NE(strptime(line.c_str() + 1, "%Y-%m-%d %H:%M:%S", &tmv), nullptr);
    // With -1, mktime works out itself whether daylight saving applies; the zero from the
    // initialiser would put a summer stamp an hour off.
    tmv.tm_isdst = -1;
    EXPECT_LE(std::labs(static_cast<long>(mktime(&tmv) - time(nullptr))), 5L);
}

TEST_F(FileLogTest, RotationAt20MiB) {
    for (auto writer : {velkor_log2file, velkor_log2file_newline}) {
        // Called again by hand so the second writer does not meet the r.log and r.log.old of the
        // first.
        SetUp();
        std::string p = path("r.log");
        // 20 * 1024 * 1024 bytes, the largest size that still gets appended to.
        file_of_size(p, 20971520);
        std::string msg = "x";
        EXPECT_EQ(writer(p.data(), msg.data()), 0);
        EXPECT_GT(size_of(p), 20971520) << "exactly 20 MiB is not rotated";
        EXPECT_FALSE(exists(p + ".old"));

        write_file(p + ".old", "an earlier copy");
        // The first write took the file past the limit, so the next one rotates it, and `.old`
        // must then have just this size.
        long long before = size_of(p);
        EXPECT_EQ(writer(p.data(), msg.data()), 0);
        EXPECT_EQ(size_of(p + ".old"), before) << "the live file replaces the earlier copy";
        // A fresh file holds a 19-character stamp, ": x" and perhaps a newline, 22 or 23 bytes. A
        // missing file would also pass with -1, which the content check after it rules out.
        EXPECT_LT(size_of(p), 64) << "the new line starts a fresh file";
        EXPECT_NE(read_file(p).find(": x"), std::string::npos);
    }
}

TEST_F(FileLogTest, FailedRotationWritesNothing) {
    std::string p = path("f.log");
    file_of_size(p, 20971521);
    // A plain file cannot be renamed onto a directory, so the rotation that is due at one byte
    // over the limit fails.
    vk::test::make_dirs(p + ".old/full"); // a directory in the way of the move
    std::string msg = "lost";
    EXPECT_EQ(velkor_log2file(p.data(), msg.data()), -1);
    EXPECT_EQ(velkor_log2file_newline(p.data(), msg.data()), -1);
    EXPECT_EQ(size_of(p), 20971521);
    // A file that cannot be opened is passed over without an error.
    std::string missing = kDir + "/no/such/dir.log";
    EXPECT_EQ(velkor_log2file(missing.data(), msg.data()), 0);
}

TEST_F(FileLogTest, DebugLogArchive) {
    std::string p = path("big.log");
    file_of_size(p, 100000000);
    std::string msg = "after";
    debug_log(p.data(), msg.data());
    EXPECT_FALSE(exists(p + ".1")) << "exactly 10^8 bytes is not archived";
    EXPECT_GT(size_of(p), 100000000);

    write_file(p + ".1", "an earlier archive");
    // The live file is now 100000028 bytes, the limit plus the 28 bytes of "[stamp] after\n", so
    // this call archives it before writing.
    debug_log(p.data(), msg.data());
    std::string listing;
    ASSERT_EQ(vk::capture_program({"tar", "-tvzf", p + ".1"}, listing), 0);
    EXPECT_NE(listing.find("100000"), std::string::npos) << "the archive holds the whole live file";
    // tar is given the file's path: the member is that path without its leading '/'.
    std::string members;
    ASSERT_EQ(vk::capture_program({"tar", "-tzf", p + ".1"}, members), 0);
    EXPECT_EQ(members, p.substr(1) + "\n");
    EXPECT_TRUE(std::regex_match(read_file(p), std::regex(R"(^\[[0-9: -]{19}\] after\n$)")))
        << read_file(p);
    for (auto& e : std::filesystem::directory_iterator(kDir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(FileLogTest, DebugLogArchiveFailureKeepsTheFile) {
    std::string p = path("keep.log");
    file_of_size(p, 100000001);
    // The directory blocks only the last step, putting the archive in place; the live file must
    // then keep its content and still receive the new line.
    vk::test::make_dirs(p + ".1/full"); // the archive cannot take its place
    std::string msg = "appended";
    debug_log(p.data(), msg.data());
    EXPECT_GT(size_of(p), 100000001);
    EXPECT_TRUE(exists(p + ".1/full"));
    for (auto& e : std::filesystem::directory_iterator(kDir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The writers append only to a regular file of the name they are given: a
// link is not followed (its target stays as it was) and is reported, -1 and a
// message; a FIFO or a directory is passed over at once.
TEST_F(FileLogTest, OnlyRegularFilesAreWrittenAndLinksAreNotFollowed) {
    write_file("/var/log/tmp/victim", "root:x:0:0\n");
    // `setup` is the shell command that puts something other than a regular file at l.log, and
    // `link` selects the expected result: -1 with a message, or 0 in silence.
    struct Case {
        const char* name;
        const char* setup;
        bool link;
    } cases[] = {
        {"link", "ln -s /var/log/tmp/victim /var/log/debug/l.log", true},
        {"dangling link", "ln -s /var/log/tmp/created-through-link /var/log/debug/l.log", true},
        {"FIFO", "mkfifo /var/log/debug/l.log", false},
        {"device", "ln -s /dev/null /var/log/debug/l.log", true},
        {"directory", "mkdir /var/log/debug/l.log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vk::test::sh("rm -rf /var/log/debug/l.log");
        ASSERT_EQ(vk::test::sh(c.setup), 0);
        std::string p = path("l.log");
        char msg[] = "line\n";
        const int want = c.link ? -1 : 0;
        const std::string said = c.link ? p + ": a link, not a log file; nothing written\n" : "";
        // Captured anew for each writer, so each must give the message itself and exactly once.
        testing::internal::CaptureStderr();
        EXPECT_EQ(velkor_log2file(p.data(), msg), want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        testing::internal::CaptureStderr();
        EXPECT_EQ(velkor_log2file_newline(p.data(), msg), want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        testing::internal::CaptureStderr();
        EXPECT_EQ(debug_log(p.data(), msg), want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        EXPECT_EQ(read_file("/var/log/tmp/victim"), "root:x:0:0\n");
        EXPECT_FALSE(exists("/var/log/tmp/created-through-link"));
        // symlink_status looks at the link itself; following it would report the victim, a regular
        // file, and fail the first case.
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(p)));
    }
    // A regular file is written, and says 0.
    vk::test::sh("rm -rf /var/log/debug/l.log");
    std::string p = path("l.log");
    char msg[] = "line";
    EXPECT_EQ(debug_log(p.data(), msg), 0);
    EXPECT_NE(read_file(p).find("] line\n"), std::string::npos);
}

} // namespace
