// The line reader's policies for over-long lines and the flat-file writer's
// replacement, on real files (a small tmpfs stands for a full disk).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "vk_loader.hpp"

namespace {

using vk::loader::FlatFileWriter;
using vk::loader::LineReader;
using vk::loader::LongLine;

const std::string kDir = "/var/log/tmp/flat";

struct Read {
    std::vector<std::string> lines;
    std::vector<bool> newline;
    std::string report;
};

Read read_all(const std::string& path, size_t max_len, LongLine policy, bool strip_cr) {
    Read r;
    LineReader rd(path.c_str(), max_len, policy, strip_cr);
    EXPECT_TRUE(static_cast<bool>(rd)) << path;
    std::string_view line;
    while (rd.next(line)) {
        r.lines.emplace_back(line);
        r.newline.push_back(rd.ended_by_newline());
    }
    testing::internal::CaptureStderr();
    rd.report_skipped();
    r.report = testing::internal::GetCapturedStderr();
    return r;
}

void put(const std::string& path, const std::string& content) {
    vk::test::make_dirs(kDir);
    vk::test::write_file(path, content);
}

TEST(LineReader, LongLinePolicies) {
    const std::string p = kDir + "/lines";
    put(p, std::string("abc\n0123456789AB\n12345678\n1234567\r\na\0b\nab\0cdefghijklmnop\nnext\n",
                       62) +
               "tail");
    struct Case {
        LongLine policy;
        bool strip_cr;
        std::vector<std::string> lines;
        std::string report;
    } cases[] = {
        // The tail of an over-long line, or what follows a zero byte in it,
        // is never a line of its own.
        {LongLine::skip,
         true,
         {"abc", "12345678", "1234567", "a", "next", "tail"},
         p + ": 2 lines longer than 8 characters skipped, the first at line 2\n"},
        {LongLine::cut,
         false,
         {"abc", "01234567", "12345678", "1234567\r", "a", "ab", "next", "tail"},
         p + ": 2 lines longer than 8 characters cut, the first at line 2\n"},
        // Kept, the carriage return makes "1234567\r" no longer than the limit.
        {LongLine::skip,
         false,
         {"abc", "12345678", "1234567\r", "a", "next", "tail"},
         p + ": 2 lines longer than 8 characters skipped, the first at line 2\n"},
    };
    for (const Case& c : cases) {
        Read r = read_all(p, 8, c.policy, c.strip_cr);
        EXPECT_EQ(r.lines, c.lines) << static_cast<int>(c.policy) << c.strip_cr;
        EXPECT_EQ(r.report, c.report);
        ASSERT_FALSE(r.newline.empty());
        EXPECT_FALSE(r.newline.back()); // the last line ends with the file
        EXPECT_TRUE(r.newline.front());
    }
    // Nothing too long: nothing said.
    put(p, "one\ntwo\n");
    EXPECT_EQ(read_all(p, 8, LongLine::skip, true).report, "");
}

// Lines that begin in one read-ahead block and end in the next, an over-long
// line spanning several blocks among them.
TEST(LineReader, LinesStraddlingReadAheadBlocks) {
    const std::string p = kDir + "/blocks";
    const std::string first(65530, 'x'); // the block is 64 KiB
    const std::string second = "crosses-the-block-end";
    const std::string huge(200000, 'y');
    put(p, first + "\n" + second + "\n" + huge + "\nend\n");
    Read skip = read_all(p, 100, LongLine::skip, true);
    EXPECT_EQ(skip.lines, (std::vector<std::string>{second, "end"}));
    EXPECT_EQ(skip.report,
              p + ": 2 lines longer than 100 characters skipped, the first at line 1\n");
    Read cut = read_all(p, 100, LongLine::cut, false);
    EXPECT_EQ(cut.lines,
              (std::vector<std::string>{first.substr(0, 100), second, huge.substr(0, 100), "end"}));
    // A limit beyond the block: the line is joined from its pieces.
    Read whole = read_all(p, 300000, LongLine::skip, true);
    EXPECT_EQ(whole.lines, (std::vector<std::string>{first, second, huge, "end"}));
}

TEST(LineReader, OnlyARegularFileIsRead) {
    const std::string p = kDir + "/fifo";
    vk::test::make_dirs(kDir);
    ::unlink(p.c_str());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    for (LongLine policy : {LongLine::skip, LongLine::cut}) {
        LineReader rd(p.c_str(), 64, policy); // must not wait for a writer
        EXPECT_FALSE(static_cast<bool>(rd));
        std::string_view line;
        EXPECT_FALSE(rd.next(line));
    }
    ::unlink(p.c_str());
    LineReader missing(p.c_str(), 64);
    EXPECT_FALSE(static_cast<bool>(missing));
}

TEST(FlatFileWriter, ReplacesWholeAndLeavesNoTemporary) {
    vk::test::make_dirs(kDir);
    const std::string final_path = kDir + "/out.cfg", tmp = kDir + "/out.cfg.tmp";
    vk::test::write_file(final_path, "old content\n");
    {
        FlatFileWriter w(tmp.c_str(), final_path.c_str());
        ASSERT_TRUE(w.is_open());
        fprintf(w.file(), "new %d\n", 1);
        EXPECT_EQ(vk::test::read_file(final_path), "old content\n"); // nothing seen before commit
        ASSERT_EQ(w.commit(), 0);
    }
    EXPECT_EQ(vk::test::read_file(final_path), "new 1\n");
    EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
    {
        FlatFileWriter w(tmp.c_str(), final_path.c_str()); // abandoned
        ASSERT_TRUE(w.is_open());
        fprintf(w.file(), "half\n");
    }
    EXPECT_EQ(vk::test::read_file(final_path), "new 1\n");
    EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
}

// A disk that fills while the export is written: the previous file stays
// whole, the temporary goes, the failure is said. Both a write that fails
// while the stream empties its buffer early and one that fails only at the
// final flush.
TEST(FlatFileWriter, FullDiskKeepsThePreviousFileAndSaysSo) {
    const std::string dir = kDir + "/full";
    vk::test::make_dirs(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    const std::string final_path = dir + "/seg.cfg", tmp = dir + "/seg.cfg.tmp";
    const std::string old_content = "1 2 3 old\n";
    vk::test::write_file(final_path, old_content);
    const std::string filler = dir + "/filler";
    for (bool fill_first : {false, true}) {
        size_t lines = 100000;
        if (fill_first) { // the disk full before: a few lines stay in the stream's buffer until commit
            FILE* f = fopen(filler.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::string block(1024, 'f');
            while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {}
            fclose(f);
            lines = 20;
        }
        FlatFileWriter w(tmp.c_str(), final_path.c_str());
        ASSERT_TRUE(w.is_open());
        for (size_t i = 0; i < lines; ++i)
            fprintf(w.file(), "%zu 0 0 10.0.0.0-10.255.255.255 -\n", i);
        testing::internal::CaptureStderr();
        EXPECT_EQ(w.commit(), -1) << fill_first;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(final_path + ": not replaced:"), std::string::npos) << err;
        EXPECT_EQ(vk::test::read_file(final_path), old_content);
        EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
    }
    ::unlink(filler.c_str());
    ::umount(dir.c_str());
}

} // namespace
