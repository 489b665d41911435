// Small-file reading and the bounded copy into a fixed buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

} // namespace
