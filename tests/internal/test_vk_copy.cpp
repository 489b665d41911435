// The bounded copy: never past the field, always terminated, and per mode what
// the field keeps after the text and whether an over-long text is cut or refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vk_copy.hpp"

namespace {

using vk::CopyMode;

// An 8-byte field in a larger block filled with 'X', so a write past it shows.
struct Field {
    char block[16];
    char* f = block + 4;
    Field() { std::memset(block, 'X', sizeof block); }
    bool guards_intact() const {
        for (int i = 0; i < 4; i++)
            if (block[i] != 'X' || block[12 + i] != 'X') return false;
        return true;
    }
};

TEST(CopyBounded, ModesTable) {
    struct Case {
        const char* text;
        CopyMode mode;
        bool fits;
        const char* bytes; // the 8 field bytes afterwards ('X' = untouched)
    };
    const Case cases[] = {
        {"abc", CopyMode::cut, true, "abc\0XXXX"},
        {"abcdefg", CopyMode::cut, true, "abcdefg\0"},
        {"abcdefgh", CopyMode::cut, false, "abcdefg\0"},
        {"", CopyMode::cut, true, "\0XXXXXXX"},
        {"abc", CopyMode::clear_cut, true, "abc\0\0\0\0\0"},
        {"abcdefghij", CopyMode::clear_cut, false, "abcdefg\0"},
        {"abcdefg", CopyMode::clear_whole, true, "abcdefg\0"},
        {"abcdefgh", CopyMode::clear_whole, false, "\0\0\0\0\0\0\0\0"},
    };
    for (const Case& c : cases) {
        Field fl;
        EXPECT_EQ(vk::copy_bounded(fl.f, 8, c.text, c.mode), c.fits) << c.text;
        EXPECT_EQ(std::string(fl.f, 8), std::string(c.bytes, 8))
            << c.text << " mode " << int(c.mode);
        EXPECT_TRUE(fl.guards_intact()) << c.text;
    }
}

TEST(CopyBounded, NoRoomWritesNothing) {
    Field fl;
    for (CopyMode m : {CopyMode::cut, CopyMode::clear_cut, CopyMode::clear_whole}) {
        EXPECT_FALSE(vk::copy_bounded(fl.f, 0, "abc", m));
        EXPECT_FALSE(vk::copy_bounded(nullptr, 8, "abc", m));
    }
    EXPECT_EQ(std::string(fl.block, 16), std::string(16, 'X'));
    // A room of one holds the terminator only.
    EXPECT_FALSE(vk::copy_bounded(fl.f, 1, "abc"));
    EXPECT_EQ(fl.f[0], '\0');
    EXPECT_EQ(fl.f[1], 'X');
}

TEST(CopyBounded, TextWithInnerZeroIsCopiedByLength) {
    Field fl;
    EXPECT_TRUE(vk::copy_bounded(fl.f, 8, std::string_view("a\0b", 3), CopyMode::cut));
    EXPECT_EQ(std::string(fl.f, 5), std::string("a\0b\0X", 5));
}

} // namespace
