// The directory handle: children are reached below it without links, and an
// entry is removed or renamed only while it is still the file that was checked.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox.hpp"
#include "vk_dir.hpp"

namespace {

const std::string kTop = "/tmp/vkdir";

class DirHandle : public ::testing::Test {
protected:
    void SetUp() override {
        vk::test::remove_tree(kTop);
        vk::test::make_dirs(kTop + "/d");
        vk::test::make_dirs(kTop + "/elsewhere");
        vk::test::write_file(kTop + "/d/a", "a");
        vk::test::write_file(kTop + "/d/b", "b");
        vk::test::write_file(kTop + "/elsewhere/secret", "secret");
        ASSERT_EQ(dir.open(kTop + "/d"), 0);
    }
    void TearDown() override { vk::test::remove_tree(kTop); }
    struct stat lst(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    vk::Dir dir;
};

TEST_F(DirHandle, RemovesOnlyTheFileChecked) {
    struct stat a = lst(kTop + "/d/a");
    // Swapped with another entry since the check: neither name goes.
    ASSERT_EQ(renameat2(AT_FDCWD, (kTop + "/d/a").c_str(), AT_FDCWD, (kTop + "/d/b").c_str(),
                        RENAME_EXCHANGE),
              0);
    EXPECT_EQ(dir.remove_if_same("a", a), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(vk::test::read_file(kTop + "/d/a"), "b");
    // Under its new name it is still the file checked: that entry goes.
    EXPECT_EQ(dir.remove_if_same("b", a), 0);
    EXPECT_FALSE(vk::test::exists(kTop + "/d/b"));
    EXPECT_EQ(dir.remove_if_same("b", a), -1);
    EXPECT_EQ(errno, ENOENT);
    // A link that leads to the file checked is not that file.
    struct stat secret = lst(kTop + "/elsewhere/secret");
    ASSERT_EQ(symlink((kTop + "/elsewhere/secret").c_str(), (kTop + "/d/s").c_str()), 0);
    EXPECT_EQ(dir.remove_if_same("s", secret), -1);
    EXPECT_TRUE(vk::test::exists(kTop + "/elsewhere/secret"));
    // Only single names of the held directory.
    for (const char* bad : {"", ".", "..", "../elsewhere/secret", "x/y"})
        EXPECT_EQ(dir.remove_if_same(bad, secret), -1) << bad;
    EXPECT_TRUE(vk::test::exists(kTop + "/elsewhere/secret"));
}

TEST_F(DirHandle, TheHeldDirectoryStaysWhateverItsNameBecomes) {
    struct stat a = lst(kTop + "/d/a");
    // The directory's name now leads elsewhere (a swap with a link to another directory).
    ASSERT_EQ(symlink((kTop + "/elsewhere").c_str(), (kTop + "/link").c_str()), 0);
    ASSERT_EQ(renameat2(AT_FDCWD, (kTop + "/d").c_str(), AT_FDCWD, (kTop + "/link").c_str(),
                        RENAME_EXCHANGE),
              0);
    struct stat secret = lst(kTop + "/elsewhere/secret");
    EXPECT_EQ(dir.remove_if_same("secret", secret), -1);
    EXPECT_TRUE(vk::test::exists(kTop + "/elsewhere/secret"));
    EXPECT_EQ(dir.remove_if_same("a", a), 0);
    EXPECT_FALSE(vk::test::exists(kTop + "/link/a"));
    // A link in place of the directory is not opened as one.
    vk::Dir other;
    EXPECT_EQ(other.open(kTop + "/d"), -1);
    EXPECT_EQ(other.open(kTop + "/d", true), 0);
    EXPECT_TRUE(other.is(lst(kTop + "/elsewhere")));
}

TEST_F(DirHandle, OpensBelowWithoutLinks) {
    vk::test::make_dirs(kTop + "/d/sub");
    vk::test::write_file(kTop + "/d/sub/f", "f");
    ASSERT_EQ(symlink((kTop + "/elsewhere/secret").c_str(), (kTop + "/d/to_secret").c_str()), 0);
    ASSERT_EQ(symlink((kTop + "/elsewhere").c_str(), (kTop + "/d/to_dir").c_str()), 0);
    struct Case {
        const char* name;
        bool opens;
    };
    const Case cases[] = {
        {"a", true},          {"sub/f", true},          {"./sub/f", true},
        {"to_secret", false}, {"to_dir/secret", false}, {"../elsewhere/secret", false},
        {"sub/../a", false},  {"/etc/passwd", false},   {"", false},
    };
    for (const Case& c : cases) {
        vk::UniqueFd fd(dir.open_file(c.name, O_RDONLY));
        EXPECT_EQ(static_cast<bool>(fd), c.opens) << c.name;
        if (fd) { EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name; }
    }
    vk::Dir sub, via;
    EXPECT_EQ(sub.open_below(dir, "sub"), 0);
    EXPECT_TRUE(sub.is(lst(kTop + "/d/sub")));
    EXPECT_EQ(via.open_below(dir, "to_dir"), -1);
    struct stat st;
    EXPECT_EQ(dir.stat_at("to_secret", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DirHandle, RenamesOnlyTheFileChecked) {
    vk::Dir other;
    ASSERT_EQ(other.open(kTop + "/elsewhere"), 0);
    struct stat a = lst(kTop + "/d/a");
    struct stat b = lst(kTop + "/d/b");
    EXPECT_EQ(dir.rename_if_same("a", b, other, "moved"), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_FALSE(vk::test::exists(kTop + "/elsewhere/moved"));
    EXPECT_EQ(dir.rename_if_same("a", a, other, "moved"), 0);
    EXPECT_EQ(vk::test::read_file(kTop + "/elsewhere/moved"), "a");
    EXPECT_EQ(dir.rename_if_same("b", b, other, "../b"), -1);
    EXPECT_TRUE(vk::test::exists(kTop + "/d/b"));
}

TEST_F(DirHandle, NamelessFileGetsItsNameWhole) {
    vk::UniqueFd fd(dir.open_nameless(0600));
    ASSERT_TRUE(fd) << strerror(errno);
    ASSERT_EQ(write(fd.get(), "whole", 5), 5);
    EXPECT_EQ(vk::test::dir_names(kTop + "/d").size(), 2u); // a and b only
    EXPECT_EQ(dir.link_nameless(fd.get(), "a"), -1);        // never over an entry
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dir.link_nameless(fd.get(), "c"), 0);
    EXPECT_EQ(vk::test::read_file(kTop + "/d/c"), "whole");
    EXPECT_EQ(lst(kTop + "/d/c").st_mode & 07777, 0600u);
}

} // namespace
