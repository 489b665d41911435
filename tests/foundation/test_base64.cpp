#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base64.h"

namespace {

std::string enc(const std::string& in) {
    std::string out(in.size() / 3 * 4 + 8, '#');
    int n = base64(in.c_str(), out.data(), static_cast<int>(in.size())); // input may be read-only
    EXPECT_EQ(out[n], '#') << "encoder wrote past its count";
    out.resize(n);
    return out;
}

// Decodes text followed by its terminating zero, with the given range length
// (default: the whole text plus the terminator, as callers pass it).
std::string dec(const std::string& text, int length = -1) {
    std::string in = text;
    in.push_back('\0');
    if (length < 0) length = static_cast<int>(in.size());
    std::string out(in.size() + 8, '#');
    int n = unbase64(in.data(), out.data(), length);
    EXPECT_EQ(out[n], '#') << "decoder wrote past its count";
    out.resize(n);
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> v[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
    };
    for (auto& [plain, coded] : v) {
        EXPECT_EQ(enc(plain), coded) << plain;
        EXPECT_EQ(dec(coded), plain) << coded;
    }
    EXPECT_EQ(enc(std::string("\xfb\xff\xfe", 3)), "+//+");
    EXPECT_EQ(dec("+//+"), std::string("\xfb\xff\xfe", 3));
}

TEST(Base64, LastByteOfTheRangeIsTheEndMark) {
    static const char in[] = "YWJj"; // read-only input, terminator included
    char out[8];
    EXPECT_EQ(unbase64(in, out, 5), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    // With length 4 the 'j' is the end mark: three characters count, two bytes.
    EXPECT_EQ(unbase64(in, out, 4), 2);
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(unbase64(in, out, 0), 0);
    EXPECT_EQ(unbase64(in, out, 1), 0);

    // Longer text: whatever the range length, only the characters before its last byte count.
    const std::pair<int, const char*> cuts[] = {
        {13, "foobarbaz"}, {12, "foobarba"}, {9, "foobar"}, {8, "fooba"}, {5, "foo"}, {2, ""},
    };
    for (auto [length, plain] : cuts) {
        char got[16];
        int n = unbase64("Zm9vYmFyYmF6", got, length);
        EXPECT_EQ(std::string(got, static_cast<size_t>(n)), plain) << length;
    }
}

TEST(Base64, DecoderSkipsEverythingOutsideTheAlphabet) {
    EXPECT_EQ(dec("YW Jj\n"), "abc");
    EXPECT_EQ(dec("Y\x80W\xffJ-j"),
              "abc"); // high bytes and '-' (inside '+'..'z', not in the alphabet)
    EXPECT_EQ(dec("YWI="), "ab");
    EXPECT_EQ(dec("YQ=="), "a");
    EXPECT_EQ(dec("Y"), ""); // one valid character yields nothing
    EXPECT_EQ(dec("!!==  \t\n{}|~"), "");
    EXPECT_EQ(dec("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, RoundTripsRandomBuffersOfEveryTailLength) {
    std::mt19937 rng(20261222);
    for (int len = 0; len < 300; ++len) {
        std::string s(len, '\0');
        for (auto& ch : s) ch = static_cast<char>(rng());
        std::string e = enc(s);
        EXPECT_EQ(e.size(), static_cast<size_t>((len + 2) / 3 * 4));
        EXPECT_EQ(dec(e), s) << len;
    }
}

TEST(Base64, BlockPrimitives) {
    unsigned char in[3] = {'M', 'a', 'n'}, out[4];
    encodeblock(in, out, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "TWFu");
    unsigned char one[3] = {'M', 0, 0}; // callers zero the bytes past the real ones
    encodeblock(one, out, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "TQ==");
    unsigned char six[4] = {19, 22, 5, 46}, bytes[3];
    decodeblock(six, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "Man");
}

} // namespace
