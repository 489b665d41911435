// The number module: the atoi-like readers wrap out-of-range values, the
// saturating ones stop at the limit, and each keeps its own blank rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "vk_number.hpp"

namespace {

using namespace vk::num;

TEST(NumberWrapping, AtoiRule) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {
        {"42", 42},
        {"  -17x", -17},
        {"+5", 5},
        {"\n\t\v\f\r 9", 9},
        {"x12", 0},
        {"", 0},
        {"-", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Beyond int the low 32 bits are kept.
        {"2147483648", INT_MIN},
        {"4294967297", 1},
        {"-2147483649", INT_MAX},
        // Beyond 64 bits the value first stops at the 64-bit limit, as strtol does.
        {"99999999999999999999", -1},
        {"-99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_int_wrapping(c.text), c.value) << c.text;
        EXPECT_EQ(to_int_wrapping(std::string_view(c.text)), c.value) << c.text;
    }
    EXPECT_EQ(to_int_wrapping(static_cast<const char*>(nullptr)), 0);
    // A view ends where its length says, not at a terminator.
    EXPECT_EQ(to_int_wrapping(std::string_view("12345", 2)), 12);
}

TEST(NumberSaturating, SixtyFourBitStrtoll) {
    EXPECT_EQ(to_ll_saturating("9223372036854775807"), LLONG_MAX);
    EXPECT_EQ(to_ll_saturating("9223372036854775808"), LLONG_MAX);
    EXPECT_EQ(to_ll_saturating("-9223372036854775808"), LLONG_MIN);
    EXPECT_EQ(to_ll_saturating("-99999999999999999999"), LLONG_MIN);
    EXPECT_EQ(to_ll_saturating(" \n-12ab"), -12);
    EXPECT_EQ(to_ll_saturating(static_cast<const char*>(nullptr)), 0);
}

TEST(NumberSaturating, DatabaseTextRule) {
    struct Case {
        const char* text;
        int value;
        uint32_t u32;
    };
    const Case cases[] = {
        {"42", 42, 42u},
        {" \t-7 rest", -7, 4294967289u},
        // Only spaces and tabs lead a database number.
        {"\n5", 0, 0u},
        {"abc", 0, 0u},
        {"2147483648", INT_MAX, 2147483648u},
        {"-2147483649", INT_MIN, 2147483647u},
        {"4294967297", INT_MAX, 1u},
        {"99999999999999999999", INT_MAX, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_int_saturating(c.text), c.value) << c.text;
        EXPECT_EQ(to_u32_wrapping(c.text), c.u32) << c.text;
    }
    EXPECT_EQ(to_int_saturating(nullptr), 0);
    EXPECT_EQ(to_u32_wrapping(nullptr), 0u);
    EXPECT_FALSE(parse_i64_saturating("  +").has_value());
    EXPECT_EQ(parse_i64_saturating("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(parse_i64_saturating("9223372036854775808").value(), INT64_MAX);
}

TEST(NumberSaturating, ScanIntMovesPastTheDigits) {
    std::string_view s = "  12 x -3000000000 +";
    size_t pos = 0;
    int v = -1;
    ASSERT_TRUE(scan_int_saturating(s, pos, v));
    EXPECT_EQ(v, 12);
    EXPECT_EQ(pos, 4u);
    size_t before = pos;
    EXPECT_FALSE(scan_int_saturating(s, pos, v)); // " x": no number
    EXPECT_EQ(pos, before);
    EXPECT_EQ(v, 12);
    pos = 6;
    ASSERT_TRUE(scan_int_saturating(s, pos, v));
    EXPECT_EQ(v, -INT_MAX); // the magnitude saturates
    EXPECT_EQ(pos, 18u);
    EXPECT_FALSE(scan_int_saturating(s, pos, v)); // a sign alone
}

TEST(NumberText, StartsNumber) {
    EXPECT_TRUE(starts_number(" -1"));
    EXPECT_TRUE(starts_number("7a"));
    EXPECT_FALSE(starts_number("-"));
    EXPECT_FALSE(starts_number("a7"));
    EXPECT_FALSE(starts_number(""));
}

} // namespace
