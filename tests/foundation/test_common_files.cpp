// File, directory and disk helpers, on directories and file systems the test makes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common_util.h"
#include "sandbox.hpp"

using namespace vk::test;

namespace {

// Collects the names in the order the directory stream gives them. The 256-byte buffer fits the
// longest name the tests create, 255 characters plus the terminator. After the last entry the
// buffer must come back as an empty string, which is checked before the stream is closed.
std::vector<std::string> list_all(const char* dir) {
    std::vector<std::string> names;
    DIR* d = dir_file_init(dir);
    EXPECT_NE(d, nullptr);
    if (!d) return names;
    char name[256];
    while (get_dir_file(d, name) == 0) names.push_back(name);
    EXPECT_EQ(name[0], '\0');
    dir_file_close(d);
    return names;
}

TEST(DirFiles, EmptyDirectoryYieldsDotEntriesThenEnd) {
    make_dirs("/var/log/tmp/empty");
    auto names = list_all("/var/log/tmp/empty");
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(dir_file_init("/var/log/tmp/nothing-here"), nullptr);
}

TEST(DirFiles, NamesComeBackVerbatimWithEveryType) {
    const std::string d = "/var/log/tmp/list";
    make_dirs(d + "/sub");
    // The percent signs show that a name is copied as it is and not used as a format string.
    write_file(d + "/100%done%s.img", "x");
    write_file(d + "/.hidden", "x");
    write_file(d + "/" + std::string(255, 'n'), "x");
    symlink("sub", (d + "/link").c_str());
    auto names = list_all(d.c_str());
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{".", "..", "sub", "100%done%s.img", ".hidden",
                                          std::string(255, 'n'), "link"}));
    // The set would hide a name returned twice; comparing the sizes brings it to light.
    EXPECT_EQ(names.size(), got.size());
}

TEST(DirFiles, GetDirPassesOverNonDirectoriesAndKeepsTheLastName) {
    const std::string d = "/var/log/tmp/dirs";
    make_dirs(d + "/only-dir");
    write_file(d + "/file.img", "x");
    // A symbolic link to a directory is not counted as a directory, so "dirlink" must be missing
    // from the result.
    symlink("only-dir", (d + "/dirlink").c_str());
    DIR* s = dir_file_init(d.c_str());
    ASSERT_NE(s, nullptr);
    std::set<std::string> dirs;
    char name[256];
    while (get_dir(s, name) == 0) dirs.insert(name);
    dir_file_close(s);
    EXPECT_EQ(dirs, (std::set<std::string>{".", "..", "only-dir"}));
    // Unlike get_dir_file, get_dir leaves the buffer alone at the end of the stream, so name still
    // equals one of the collected entries.
    EXPECT_TRUE(dirs.count(name)) << "buffer must still hold the last directory name";
}

TEST(Existence, FilesAndDirectories) {
    write_file("/var/log/tmp/f", "x");
    EXPECT_EQ(is_file_existing("/var/log/tmp/f"), 1);
    EXPECT_EQ(is_file_existing("/var/log/tmp"), 1);
    EXPECT_EQ(is_file_existing("/var/log/tmp/none"), 0);
    EXPECT_EQ(is_dir_existing("/var/log/tmp"), 1);
    EXPECT_EQ(is_dir_existing("/var/log/tmp/f"), 0);
    EXPECT_EQ(is_dir_existing("/var/log/tmp/none"), 0);
}

TEST(FileSize, SizesAndMissingFiles) {
    write_file("/var/log/tmp/sized", std::string(12345, 'z'));
    EXPECT_EQ(get_filesize("/var/log/tmp/sized"), 12345);
    EXPECT_EQ(get_filesize("/var/log/tmp/absent"), -1);
    // Narrowed to the low 32 bits: 4 GiB + 7 reads as 7.
    ASSERT_EQ(sh("truncate -s 4294967303 /var/log/tmp/sparse"), 0);
    EXPECT_EQ(get_filesize("/var/log/tmp/sparse"), 7);
}

// A tmpfs of exactly 1000 blocks, filled to leave `free_blocks` free.
class SmallFs : public ::testing::Test {
protected:
    const std::string mnt = "/var/log/tmp/smallfs";
    long bsize = 0;
    void SetUp() override {
        make_dirs(mnt);
        ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1000k,nr_blocks=1000"), 0)
            << strerror(errno);
        struct statfs sf;
        ASSERT_EQ(statfs(mnt.c_str(), &sf), 0);
        bsize = sf.f_bsize;
        // The block counts in the tests are parts of exactly 1000, so one block is 0.1 % of the
        // file system.
        ASSERT_EQ(sf.f_blocks, 1000u);
    }
    void TearDown() override { umount(mnt.c_str()); }
    // Removes the old fill file first, so that each call starts from an empty file system, then
    // writes whole blocks: leave_free(201) writes 799 of them. With 1000 the file is empty and
    // takes no block. The free count is read back to confirm that the target was met.
    void leave_free(long free_blocks) {
        sh("rm -f " + mnt + "/fill");
        struct statfs sf;
        statfs(mnt.c_str(), &sf);
        long used = 1000 - free_blocks;
        write_file(mnt + "/fill", std::string(static_cast<size_t>(used * bsize), 'f'));
        ASSERT_EQ(statfs(mnt.c_str(), &sf), 0);
        ASSERT_EQ(static_cast<long>(sf.f_bfree), free_blocks);
    }
};

TEST_F(SmallFs, WatermarkUsesSinglePrecisionFreeRatio) {
    char* dir = const_cast<char*>(mnt.c_str());
    struct Case {
        float wm;
        long free_blocks;
        int over;
    };
    // 10 % at exactly 900 free: 1.0 - 0.1f is exact in double and lies above
    // 0.9f; a float subtraction would round it onto 0.9f and say 0.
    const Case cases[] = {{90.0f, 95, 1},   {90.0f, 100, 1}, {90.0f, 101, 0}, {90.0f, 150, 0},
                          {90.0f, 1000, 0}, {10.0f, 900, 1}, {10.0f, 901, 0}, {0.0f, 999, 1},
                          {0.0f, 1000, 0},  {100.0f, 0, 0}};
    for (const auto& c : cases) {
        leave_free(c.free_blocks);
        // Usage exactly on the watermark is not over at 0 % or 100 %, where the arithmetic is
        // exact. At 90 % with 100 blocks free it does count as over: 0.1f is about 0.1000000015,
        // just below 1.0 - 0.9f, about 0.1000000238.
        EXPECT_EQ(is_disk_usage_over(dir, c.wm), c.over)
            << c.wm << "% with " << c.free_blocks << " free";
    }
}

TEST_F(SmallFs, UsageTruncatesTowardZero) {
    char* dir = const_cast<char*>(mnt.c_str());
    leave_free(201);
    // 799 of 1000 blocks used is 79.9 %, which is cut to 79 and not rounded to 80.
    EXPECT_EQ(get_disk_usage(dir), 79);
    leave_free(1000);
    EXPECT_EQ(get_disk_usage(dir), 0);
    leave_free(0);
    EXPECT_EQ(get_disk_usage(dir), 100);
}

// On a file system with reserved blocks the two helpers part: the watermark
// counts reserved blocks as free, the usage figure counts them as used.
TEST(Disk, ReservedBlocksAreFreeForTheWatermarkAndUsedForTheUsage) {
    const std::string img = "/var/log/tmp/reserved.img", mnt = "/var/log/tmp/reserved";
    make_dirs(mnt);
    // -m 20 reserves a fifth of the blocks for the superuser. statfs counts them in f_bfree but
    // not in f_bavail, and this gap is what the test measures.
    ASSERT_EQ(sh("truncate -s 8M " + img + " && mke2fs -q -F -t ext2 -b 1024 -m 20 " + img +
                 " >/dev/null 2>&1"),
              0);
    if (sh("mount -o loop " + img + " " + mnt + " 2>/dev/null") != 0)
        GTEST_SKIP() << "no loop device here";
    write_file(mnt + "/fill", std::string(2 << 20, 'f'));
    // Flushes the fill file so that the block counts read next include it.
    sh("sync");
    struct statfs sf;
    ASSERT_EQ(statfs(mnt.c_str(), &sf), 0);
    ASSERT_GT(sf.f_bfree, sf.f_bavail + sf.f_blocks / 10) << "expected about 20 % reserved";
    const double share_bfree = 100.0 * double(sf.f_blocks - sf.f_bfree) / double(sf.f_blocks);
    const double share_bavail = 100.0 * double(sf.f_blocks - sf.f_bavail) / double(sf.f_blocks);
    const char* dir = mnt.c_str(); // read-only path
    int usage = get_disk_usage(dir);
    // The bounds allow one point below the truncated share, while the next check keeps the figure
    // well away from the share based on f_bfree.
    EXPECT_GE(usage, int(share_bavail) - 1);
    EXPECT_LE(usage, int(share_bavail));
    EXPECT_GT(usage, int(share_bfree) + 10);
    // Three points on either side of the f_bfree share keep rounding out of the result. Were
    // reserved blocks counted as used, the first call would return 1.
    EXPECT_EQ(is_disk_usage_over(dir, float(share_bfree + 3)), 0);
    EXPECT_EQ(is_disk_usage_over(dir, float(share_bfree - 3)), 1);
    umount(mnt.c_str());
}

TEST(Disk, UnqueryablePaths) {
    char missing[] = "/var/log/tmp/no/such/dir";
    // A failed query looks the same as "not over" here; only get_disk_usage reports it, with -1.
    EXPECT_EQ(is_disk_usage_over(missing, 1.0f), 0);
    EXPECT_EQ(get_disk_usage(missing), -1);
}

struct Rec {
    char name[256];
};

TEST(FilenameCmp, DescendingPlainByteOrderOverTheWholeField) {
    std::vector<Rec> v(3);
    // The comparison covers all 256 bytes, so leftovers behind the terminator would change the
    // order.
    for (auto& r : v) memset(r.name, 0, sizeof r.name);
    strcpy(v[0].name, "a-1.2.3.img");
    strcpy(v[1].name, "b");
    strcpy(v[2].name, "a-1.10.0.img");
    qsort(v.data(), v.size(), sizeof(Rec), filename_cmp_func);
    EXPECT_STREQ(v[0].name, "b");
    // Digits compare as characters, not as numbers: '2' is greater than '1', so 1.2.3 comes before
    // 1.10.0 in descending order.
    EXPECT_STREQ(v[1].name, "a-1.2.3.img");
    EXPECT_STREQ(v[2].name, "a-1.10.0.img");

    Rec x, y;
    memset(&x, 0, sizeof x);
    memset(&y, 0, sizeof y);
    strcpy(x.name, "same");
    strcpy(y.name, "same");
    EXPECT_EQ(filename_cmp_func(&x, &y), 0);
    y.name[200] = 1; // bytes after the terminator take part
    // The signs are reversed to give descending order: x is the smaller record, so it returns 1
    // and qsort moves it behind y.
    EXPECT_EQ(filename_cmp_func(&x, &y), 1);
    EXPECT_EQ(filename_cmp_func(&y, &x), -1);
    strcpy(x.name, "\xc3\xa9"); // high bytes compare as negative
    strcpy(y.name, "z");
    // As a signed char 0xC3 is -61, below 'z' at 122, so x is the smaller one and sorts last.
    EXPECT_EQ(filename_cmp_func(&x, &y), 1);
}

TEST(Misc, Stripv4AndSleep) {
    unsigned int a;
    unsigned char b[4] = {0xC0, 0xA8, 0x01, 0x01};
    // Copying the bytes keeps them in network order in memory, whatever the host's byte order, so
    // 0xC0 becomes the leading 192.
    memcpy(&a, b, 4);
    EXPECT_STREQ(stripv4(a), "192.168.1.1");
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    sleep_util(0, 150000);
    gettimeofday(&t1, nullptr);
    long us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_usec - t0.tv_usec);
    // The lower bound is the promise under test; the upper one only leaves room for a busy
    // machine.
    EXPECT_GE(us, 150000);
    EXPECT_LT(us, 1000000);
}

} // namespace
