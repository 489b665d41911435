// Atomic replacement of files and links, and the names of its temporaries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox.hpp"
#include "vk_replace.hpp"

using namespace vk::test;

namespace {

// A temporary is nobody else's while it is written; the mode comes at commit.
TEST(Replace, TemporaryIsPrivateUntilCommitted) {
    vk::AtomicFile f;
    ASSERT_EQ(f.open("/var/log/tmp/private.txt", 0644), 0);
    ASSERT_EQ(f.write("secret part", 11), 0);
    struct stat st;
    ASSERT_EQ(fstat(f.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(f.commit(), 0);
    ASSERT_EQ(stat("/var/log/tmp/private.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Replace, FilesAndLinksAreReplacedWholeWithNoTemporaryLeft) {
    const std::string dir = "/var/log/tmp/replace";
    make_dirs(dir);
    write_file(dir + "/target", "old content");
    ASSERT_EQ(vk::replace_file(dir + "/target", "new", 0640), 0);
    EXPECT_EQ(read_file(dir + "/target"), "new");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    {
        vk::AtomicFile f; // abandoned: the target keeps its content
        ASSERT_EQ(f.open(dir + "/target"), 0);
        ASSERT_EQ(f.write("half", 4), 0);
        // Nameless while it is written: a run killed now leaves nothing.
        EXPECT_EQ(f.temp_path(), "");
        EXPECT_EQ(vk::test::dir_names(dir), std::vector<std::string>{"target"});
    }
    EXPECT_EQ(read_file(dir + "/target"), "new");
    EXPECT_EQ(vk::test::dir_names(dir), std::vector<std::string>{"target"});
    EXPECT_EQ(vk::replace_file("/var/log/tmp/no/such/dir/file", "x"), -1);

    write_file(dir + "/a.img", "a");
    write_file(dir + "/b.img", "b");
    ASSERT_EQ(vk::replace_symlink("a.img", dir + "/start-point.img"), 0);
    ASSERT_EQ(vk::replace_symlink("b.img", dir + "/start-point.img"), 0);
    char buf[64] = {};
    ASSERT_GT(::readlink((dir + "/start-point.img").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "b.img");
    EXPECT_EQ(sh_out("ls -A " + dir + " | tr '\\n' ' '"), "a.img b.img start-point.img target ");
}

// Only what a replacement leaves counts as its temporary: the sweeps of the
// working directories remove exactly those, never a user's file.
TEST(Replace, TemporaryNamesAreMatchedExactly) {
    struct Case {
        const char* name;
        bool temp;
    } cases[] = {
        {".image.tar.gz.vktmp.Ab12Cd", true},
        {".velkor-1.0.3.img.vktmp.zzzzzz", true},
        {".a.vktmp.000000", true},
        {".notes.vktmp.backup1", false}, // seven after the tag
        {".notes.vktmp.back-1", false},  // not a letter or digit
        {".notes.vktmp.back.1", false},
        {".notes.vktmp.", false},
        {".vktmp.Ab12Cd", false}, // no name before the tag
        {"..vktmp.Ab12Cd", false},
        {"image.tar.gz.vktmp.Ab12Cd", false}, // not a dot name
        {".x.vktmp.Ab12Cd.old", false},
        {".x.vktmp.Ab12Cd/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vk::is_temp_name(c.name), c.temp) << c.name;
}

} // namespace
