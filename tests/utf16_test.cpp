// The conversions between UTF-16 and UTF-8 that the Windows build makes of
// names, values and messages: valid text both ways, what each refuses, and
// lone surrogates kept in names as the system gave them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expand/utf16.hpp"

namespace {

using units = std::vector<wchar_t>;

// One row of the table below. `name` also becomes the last part of the generated test's name, so
// it must be unique among the rows and hold only letters, digits and underscores.
struct both_ways {
    const char *name;
    units wide;
    // Kept as a string with its own length, since a row may hold a NUL: "a\0b" is built with the
    // explicit length 3, where a plain literal would end at "a".
    std::string utf8;
};

// Each pair converts into the other, whatever is done with lone surrogates.
const both_ways VALID[] = {
    {"empty", {}, ""},
    {"ascii", {'a', '=', '~'}, "a=~"},
    {"two_bytes", {0xE9, 0x3A9}, "\xC3\xA9\xCE\xA9"},
    {"three_bytes", {0x65E5, 0x221E, 0xFF0F}, "\xE6\x97\xA5\xE2\x88\x9E\xEF\xBC\x8F"},
    {"pair_is_four_bytes", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"highest_code_point", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    {"replacement_character_itself", {0xFFFD}, "\xEF\xBF\xBD"},
    {"nul_inside", {'a', 0, 'b'}, std::string("a\0b", 3)},
};

class ValidText : public testing::TestWithParam<both_ways> {};

TEST_P(ValidText, ConvertsBothWays)
{
    const both_ways &row = GetParam();
    for (lone_surrogates lone : {lone_surrogates::Refused, lone_surrogates::Kept}) {
        char bytes[64];
        std::size_t length = utf16_to_utf8(row.wide.data(), row.wide.size(), bytes, sizeof bytes, lone);
        // Must stop the test here, because `length` is used next to build a string from `bytes`.
        ASSERT_NE(length, NOT_CONVERTED);
        EXPECT_EQ(std::string(bytes, length), row.utf8);
        wchar_t wide[32];
        std::size_t count = utf8_to_utf16(row.utf8.data(), row.utf8.size(), wide, 32, lone);
        ASSERT_NE(count, NOT_CONVERTED);
        EXPECT_EQ(units(wide, wide + count), row.wide);
    }
}

INSTANTIATE_TEST_SUITE_P(Utf16, ValidText, testing::ValuesIn(VALID),
                         [](const testing::TestParamInfo<both_ways> &info) { return info.param.name; });

TEST(Utf16, LoneSurrogatesAreRefusedInValuesAndKeptInNames)
{
    // A high surrogate alone, a low one between letters, a pair in the wrong order, and a high one
    // followed by a letter.
    const units lone_rows[] = {{0xD800}, {'a', 0xDC00, 'b'}, {0xDC00, 0xD800}, {0xD83D, 'x'}};
    for (const units &wide : lone_rows) {
        char bytes[32];
        EXPECT_EQ(utf16_to_utf8(wide.data(), wide.size(), bytes, sizeof bytes, lone_surrogates::Refused),
                  NOT_CONVERTED);
        std::size_t length = utf16_to_utf8(wide.data(), wide.size(), bytes, sizeof bytes, lone_surrogates::Kept);
        ASSERT_NE(length, NOT_CONVERTED);
        wchar_t back[32];
        std::size_t count = utf8_to_utf16(bytes, length, back, 32, lone_surrogates::Kept);
        ASSERT_NE(count, NOT_CONVERTED);
        EXPECT_EQ(units(back, back + count), wide);
        // The same bytes that just converted back are refused here: a surrogate written on its own
        // is not valid UTF-8, so only the `Kept` mode reads it.
        EXPECT_EQ(utf8_to_utf16(bytes, length, back, 32, lone_surrogates::Refused), NOT_CONVERTED);
    }
}

TEST(Utf16, BytesThatAreNotUtf8AreRefused)
{
    const std::string invalid[] = {
        "\x80",             // a continuation alone
        "\xC3",             // cut short
        "\xE6\x97",         // cut short
        "\xC0\xAF",         // overlong "/"
        "\xE0\x80\xAF",     // overlong "/"
        "\xF0\x80\x80\xAF", // overlong "/"
        "\xF4\x90\x80\x80", // past U+10FFFF
        "\xF5\x80\x80\x80", // no such lead
        "\xFF\xFE",         // a UTF-16 byte-order mark
        "a\xE9z",           // Latin-1
    };
    // `Kept` is the more lenient mode, so a refusal here shows that the leniency covers surrogates
    // and not malformed bytes in general.
    for (const std::string &bytes : invalid) {
        wchar_t wide[16];
        EXPECT_EQ(utf8_to_utf16(bytes.data(), bytes.size(), wide, 16, lone_surrogates::Kept), NOT_CONVERTED)
            << testing::PrintToString(bytes);
    }
}

TEST(Utf16, OutputThatDoesNotFitIsRefused)
{
    // Needs 1 + 3 = 4 bytes: a capacity of 3 is refused, and 4 is enough because no terminator is
    // counted.
    const units wide = {'a', 0x65E5};
    char bytes[4];
    EXPECT_EQ(utf16_to_utf8(wide.data(), wide.size(), bytes, 3, lone_surrogates::Refused), NOT_CONVERTED);
    EXPECT_EQ(utf16_to_utf8(wide.data(), wide.size(), bytes, 4, lone_surrogates::Refused), 4U);
    wchar_t back[2];
    // This character takes two UTF-16 units, so room for one must give a refusal and not half a
    // pair.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, back, 1, lone_surrogates::Refused), NOT_CONVERTED);
}

TEST(Utf16, CrLfInsideAValueBecomesLfForATextModeWriter)
{
    // Only a CR directly before an LF is dropped, so these 9 units give 8 bytes. The CR before "d"
    // and the one at the very end, with nothing after it, both stay.
    const units wide = {'a', '\r', '\n', 'b', '\n', 'c', '\r', 'd', '\r'};
    char bytes[16];
    std::size_t length = utf16_to_utf8(wide.data(), wide.size(), bytes, sizeof bytes, lone_surrogates::Refused, true);
    EXPECT_EQ(std::string(bytes, length), "a\nb\nc\rd\r");
}

TEST(Utf16, NextCharacterWaitsForACutSequenceAndReplacesABadOne)
{
    std::uint32_t code_point = 0;
    // 0 means that the bytes so far could still begin a character, so the caller has to bring more
    // before anything is consumed.
    EXPECT_EQ(next_utf8_character("\xE6\x97", 2, code_point), 0U);
    EXPECT_EQ(next_utf8_character("\xE6\x97\xA5", 3, code_point), 3U);
    EXPECT_EQ(code_point, 0x65E5U);
    // Only the bad lead is consumed, as U+FFFD, which leaves "x" to be read as the next character.
    EXPECT_EQ(next_utf8_character("\xE6x", 2, code_point), 1U);
    EXPECT_EQ(code_point, 0xFFFDU);
    // These three bytes would encode the surrogate 0xD800, so the sequence counts as bad although
    // its length is complete.
    EXPECT_EQ(next_utf8_character("\xED\xA0\x80", 3, code_point), 1U);
    EXPECT_EQ(code_point, 0xFFFDU);
}

} // namespace
