// Small-file reading and the bounded copy into a fixed buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "sandbox.hpp"
#include "vk_smallfile.hpp"

using namespace vk::test;

namespace {

TEST(SmallFile, BoundedReadTrimsTrailingNewlines) {
    write_file("/var/log/tmp/small", "7.2.04\r\n\n");
    std::string out;
    EXPECT_EQ(vk::read_small_file("/var/log/tmp/small", 64, out), 0);
    EXPECT_EQ(out, "7.2.04");
    EXPECT_EQ(vk::read_small_file("/var/log/tmp/small", 3, out), 0);
    EXPECT_EQ(out, "7.2");
    EXPECT_EQ(vk::read_small_file("/var/log/tmp/none", 64, out), -1);
    EXPECT_EQ(out, "");

    char buf[5];
    memset(buf, 'x', sizeof buf);
    vk::copy_to_buffer("abcdefgh", buf, sizeof buf);
    EXPECT_STREQ(buf, "abcd");
    vk::copy_to_buffer("", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(5, '\0'));
}

// The source of a conversion or signature: a directory is refused with
// EISDIR, whatever else can be read is taken.
TEST(SmallFile, SourceFileRefusesOnlyADirectory) {
    write_file("/var/log/tmp/source", "payload");
    int fd = vk::open_source_file("/var/log/tmp/source");
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "payload");
    ::close(fd);

    errno = 0;
    EXPECT_EQ(vk::open_source_file("/var/log/tmp"), -1);
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    EXPECT_EQ(vk::open_source_file("/var/log/tmp/none"), -1);
    EXPECT_EQ(errno, ENOENT);

    fd = vk::open_source_file("/dev/null"); // not regular, still readable
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

} // namespace
