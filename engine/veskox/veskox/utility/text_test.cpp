/*
 * Runs tables of inputs and expected results through the text routines, from number texts and
 * UTF-8 to fitting and splitting. For failing UTF-8 checks the message is compared and not just
 * the type of the error; where it carries a real line of the source file, a helper passes over
 * that number. Multi-byte texts are built from lists of byte values, which lets malformed
 * sequences be written in the same way as good ones.
 */
#include "veskox/utility/text.h"

#include "veskox/collections/symboltable.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

// How the message of a plain VKO_ASSERT in that file begins; the line number follows the colon.
const std::string SOURCE = "engine/veskox/veskox/utility/text.cpp:";

// An engine check failed in text.cpp with exactly this condition and text.
void expect_check(const std::function<void()> &call, const std::string &condition, const std::string &text)
{
    try {
        call();
        ADD_FAILURE() << "no error raised; expected " << condition;
    } catch (const vko::ErrorWithCStack &e) {
        const std::string what = e.what();
        // With position 0, rfind looks at the start of the text only, which makes this a prefix
        // test.
        ASSERT_EQ(what.rfind(SOURCE, 0), 0u) << what;
        size_t pos = SOURCE.size();
        // The line number may be any, so that moving code in text.cpp does not break the tests,
        // but at least one digit must be there.
        const size_t digits = what.find_first_not_of("0123456789", pos);
        ASSERT_NE(digits, pos) << what;
        EXPECT_EQ(what.substr(digits), " " + condition + " " + text);
    }
}

// Takes ints so that values such as 0xC3 can be listed without a cast at each place.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(Text, NumbersAndFlags)
{
    EXPECT_STREQ(vko::bool_to_text(true), "TRUE");
    EXPECT_STREQ(vko::bool_to_text(false), "FALSE");

    // INT_MIN has no positive counterpart in 32 bits, so a conversion that negated first would
    // fail on it.
    const std::pair<int32_t, const char *> decimals[] = {{INT_MIN, "-2147483648"}, {0, "0"}, {-7, "-7"}, {1000, "1000"}};
    for (const auto &[value, text] : decimals)
        EXPECT_EQ(vko::int_to_string(value), text);

    const std::pair<uint32_t, const char *> hex[] = {{0, "0"}, {0x1A2B, "1a2b"}, {0xFFFFFFFF, "ffffffff"}, {0x10, "10"}};
    for (const auto &[value, text] : hex)
        EXPECT_EQ(vko::to_hex_string(value), text);
}

TEST(Text, GeneralNumberTextHasThreeExponentDigits)
{
    // "%g" changes to the exponent form when the exponent is below -4 or reaches the precision:
    // 0.0001 and 123456 stay plain, 0.00001 and 1234567 do not, and 1e7 is plain again at
    // precision 50. A precision of 0 counts as 1, which rounds 1.5 to "2". Exponents such as +100
    // already have three digits and get no zero.
    const struct {
        double value;
        int precision;
        const char *text;
    } cases[] = {
        {1.0, 6, "1"},           {0.5, 6, "0.5"},          {-2.0, 6, "-2"},
        {1e7, 6, "1e+007"},      {123456.0, 6, "123456"},  {1234567.0, 6, "1.23457e+006"},
        {0.0001, 6, "0.0001"},   {0.00001, 6, "1e-005"},   {1e100, 6, "1e+100"},
        {1e-300, 6, "1e-300"},   {3.4028234663852886e38, 6, "3.40282e+038"},
        {1.5, 0, "2"},           {0.1, 17, "0.10000000000000001"}, {-0.0, 6, "-0"},
        {1.0 / 0.0, 6, "inf"},   {1e7, 50, "10000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vko::general_number_text(c.value, c.precision), c.text);
    }
}

TEST(Text, BytesToHexWritesNoTerminatorAndNothingForNoBytes)
{
    const uint8_t source[] = {0x00, 0xAB, 0x7F, 0xF0};
    struct Case {
        int count;
        std::string expected;
    } cases[] = {{4, "00ab7ff0**"}, {1, "00********"}, {0, "**********"}, {-3, "**********"}};
    for (const Case &c : cases) {
        // Ten stars for at most eight digits: the stars left over show where writing stopped, and
        // a terminator would have replaced one of them.
        std::string dest(10, '*');
        vko::bytes_to_hex(source, dest.data(), c.count);
        EXPECT_EQ(dest, c.expected) << c.count;
    }
}

TEST(Utf8, EncodeTakesOneToFourBytes)
{
    // The values sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800,
    // 0xFFFF and 0x10000.
    struct Case {
        int32_t code_point;
        std::string expected;
    } cases[] = {
        {0x41, "A"},
        {-1, bytes({0xFF})},                   // negative: its low 8 bits
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},   // surrogates encode like any value
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const Case &c : cases) {
        char buf[8];
        char *end = vko::utf8_encode(c.code_point, buf);
        // The text runs up to the returned position, so a wrong length fails as well as a wrong
        // byte.
        EXPECT_EQ(std::string(buf, end), c.expected) << std::hex << c.code_point;
    }
    char buf[8];
    // The first value above U+10FFFF, the highest one that is encoded.
    expect_check([&] { vko::utf8_encode(0x110000, buf); }, "false", "Undefined character");
}

TEST(Utf8, DecodeNextReadsOneCharacter)
{
    // "Az" and C3 A9 41 hold a second character, which has to stay unread: the expected length
    // ends before it.
    struct Case {
        std::string text;
        int32_t code_point;
        size_t length;
    } cases[] = {
        {"Az", 0x41, 1},
        {bytes({0xC3, 0xA9, 0x41}), 0xE9, 2},
        {bytes({0xE2, 0x82, 0xAC}), 0x20AC, 3},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 0x1F600, 4},
        {bytes({0xC0, 0x80}), 0, 2},                 // overlong forms pass
        {bytes({0xED, 0xA0, 0x80}), 0xD800, 3},      // and so do surrogates
    };
    for (const Case &c : cases) {
        // No character decodes to -1, so a code point that was never set would be noticed.
        int32_t cp = -1;
        const char *next = vko::utf8_decode_next(c.text.c_str(), cp);
        EXPECT_EQ(cp, c.code_point) << c.text;
        EXPECT_EQ(next - c.text.c_str(), static_cast<ptrdiff_t>(c.length)) << c.text;
    }
}

TEST(Utf8, DecodeErrorsNameTheFailedTestAndTheRestOfTheText)
{
    // Each kind of lead byte reports its own place, which script errors show.
    struct Case {
        // In E2 82 the terminating NUL stands where the third byte should be and fails the second
        // half of the condition.
        std::string text;
        const char *check;
    } cases[] = {
        {bytes({0xC3, 0x41, 0x42}), "utility/utility:1108 (d&0xC0)==0x80"},
        {bytes({0xE2, 0x82}), "utility/utility:1113 ((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80)"},  // ends early
        {bytes({0xE2, 0x41, 0x82}), "utility/utility:1113 ((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80)"},
        {bytes({0xF0, 0x9F, 0x98, 0x41}),
         "utility/utility:1121 ((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80)"},
        {bytes({0x80, 0x41}), "utility/utility:1129 false"},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), "utility/utility:1129 false"},
    };
    // Hands back a text even when nothing was raised, so the comparison fails with a readable
    // value and the remaining cases still run.
    const auto message_of = [](const std::function<void()> &call) -> std::string {
        try {
            call();
        } catch (const vko::ErrorWithCStack &e) {
            return e.what();
        }
        return "(no error)";
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.check);
        // Built from the place, the condition as spelled in the source and the bytes of the text,
        // in that order.
        const std::string expected = std::string(c.check) + " Archive not utf-8 encoded " + c.text;
        int32_t cp = 0;
        EXPECT_EQ(message_of([&] { vko::utf8_decode_next(c.text.c_str(), cp); }), expected);
        // Converting a longer text reports from the bad character on.
        EXPECT_EQ(message_of([&] { vko::utf8_to_wstring("ok" + c.text); }), expected);
        EXPECT_EQ(message_of([&] { vko::utf8_to_code_points("ok" + c.text); }), expected);
    }
}

TEST(Utf8, CodePointsKeepEveryCharacterWhole)
{
    const std::string grin = bytes({0xF0, 0x9F, 0x98, 0x80});
    struct Case {
        std::string utf8;
        std::u32string code_points;
        std::string back;  // what the code points encode to
    } cases[] = {
        {"A" + bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}) + grin, {0x41, 0xE9, 0x20AC, 0x1F600}, ""},
        // Surrogates written in UTF-8 and values past U+10FFFF go through as they are.
        {bytes({0xED, 0xA0, 0xBD}), {0xD83D}, ""},
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), {0x1FFFFF}, ""},
        // An overlong form decodes; it comes back short, and a zero ends the text.
        {bytes({0xC1, 0x81, 0x42}), {0x41, 0x42}, "AB"},
        {bytes({0x61, 0xC0, 0x80, 0x62}), {0x61, 0, 0x62}, "a"},
        {std::string("a\0b", 3), {0x61}, "a"},
        {"", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(vko::utf8_to_code_points(c.utf8), c.code_points);
        // An empty back means that the same bytes are expected again; only the cases that change
        // name their result.
        EXPECT_EQ(vko::code_points_to_utf8(c.code_points), c.back.empty() ? c.utf8 : c.back);
    }
    // 0x200000 needs a 22nd bit, one more than the four-byte form holds.
    expect_check([] { vko::code_points_to_utf8(std::u32string(1, char32_t(0x200000))); }, "c < 0x200000",
                 "Undefined character");
}

TEST(Utf8, WideConversionKeepsCharactersBeyondTheBasicPlane)
{
    // DBFF DFFF is the highest pair: 0x10000 + (0x3FF << 10) + 0x3FF is 0x10FFFF.
    struct Case {
        vko::WideString wide;
        std::string utf8;
    } cases[] = {
        {u"A", "A"},
        {{0xE9}, bytes({0xC3, 0xA9})},
        {{0x61, 0x20AC}, bytes({0x61, 0xE2, 0x82, 0xAC})},
        {{0xD83D, 0xDE00}, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {{0xDBFF, 0xDFFF}, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {{}, ""},
    };
    // Each case is run in both directions, so the two conversions must be exact inverses on these
    // texts.
    for (const Case &c : cases) {
        EXPECT_EQ(vko::wstring_to_utf8(c.wide), c.utf8);
        EXPECT_EQ(vko::utf8_to_wstring(c.utf8), c.wide);
    }
    // Both stop at the first zero.
    EXPECT_EQ(vko::wstring_to_utf8(vko::WideString{u'a', 0, u'b'}), "a");
    // The length is given because a string made from the bare literal would end at the zero by
    // itself and prove nothing.
    EXPECT_EQ(vko::utf8_to_wstring(std::string("a\0b", 3)), u"a");
    EXPECT_EQ(vko::wstring_to_utf8(static_cast<const char16_t *>(nullptr)), "");
}

TEST(Utf8, EveryCodePointSurvivesTheRoundTrip)
{
    char buf[4];
    // Starts at 1, since 0 would end the text and come back empty.
    for (int32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Jumps over the surrogates, which utf8_to_wstring refuses.
        if (cp == 0xD800)
            cp = 0xE000;
        const std::string utf8(buf, vko::utf8_encode(cp, buf));
        const vko::WideString wide = vko::utf8_to_wstring(utf8);
        // One unit up to U+FFFF, a pair above. ASSERT ends the test at the first failure; a
        // general fault would otherwise be reported for over a million values.
        ASSERT_EQ(wide.size(), cp < 0x10000 ? 1u : 2u) << cp;
        ASSERT_EQ(vko::wstring_to_utf8(wide), utf8) << cp;
    }
}

TEST(Utf8, UnpairedSurrogatesAreRejected)
{
    const std::string unpaired = "Unpaired surrogate in wide text";
    // Here the string's terminating NUL is what gets tested as the low half.
    const vko::WideString lone_high_at_end{0x61, 0xD83D};
    const vko::WideString high_then_letter{0xD83D, 0x41};
    // A low half in first place goes through the other check, the one for units that begin no
    // pair.
    const vko::WideString lone_low{0xDE00, 0x41};
    expect_check([&] { vko::wstring_to_utf8(lone_high_at_end); }, "(low & 0xFC00) == 0xDC00", unpaired);
    expect_check([&] { vko::wstring_to_utf8(high_then_letter); }, "(low & 0xFC00) == 0xDC00", unpaired);
    expect_check([&] { vko::wstring_to_utf8(lone_low); }, "(code_point & 0xFC00) != 0xDC00", unpaired);

    // A surrogate or a value no pair can hold, written in UTF-8.
    const std::string condition = "cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF)";
    // The first text is the pair D83D DE00 written as two three-byte characters, the second is
    // 0x110000. The "x" in front shows that the message starts at the bad character and not at the
    // beginning of the text.
    for (const std::string &bad : {bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), bytes({0xF4, 0x90, 0x80, 0x80})})
        expect_check([&] { vko::utf8_to_wstring("x" + bad); }, condition, "Archive not utf-8 encoded " + bad);
}

TEST(Utf8, TruncateNeverEndsInAPartialCharacter)
{
    const std::string euro = bytes({0xE2, 0x82, 0xAC});
    const std::string grin = bytes({0xF0, 0x9F, 0x98, 0x80});
    const std::string e_acute = bytes({0xC3, 0xA9});
    // "a" with the euro sign takes 4 bytes: a budget of 4 keeps both, while 2 and 3 end inside the
    // sign and drop it whole. The last two cases meet the fixed limit of 127 bytes. After 126
    // letters only the lead byte of the accented letter would fit, so that byte goes too and 126
    // remain.
    struct Case {
        std::string text;
        int budget;
        std::string expected;
    } cases[] = {
        {"a" + euro, 3, "a"},
        {"a" + euro, 4, "a" + euro},
        {"a" + euro, 2, "a"},
        {"a" + e_acute, 2, "a"},
        {"a" + e_acute, 3, "a" + e_acute},
        {grin, 2, ""},
        {grin, 3, ""},
        {grin + "x", 4, grin},
        {"abc", 0, ""},
        {"abc", -5, ""},
        {std::string("ab\0cd", 5), 5, "ab"},
        {std::string(200, 'a'), 200, std::string(127, 'a')},
        {std::string(126, 'a') + e_acute, 1000, std::string(126, 'a')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::utf8_truncate(c.text, c.budget), c.expected) << c.text.size() << " / " << c.budget;
}

TEST(Text, TrimPadAndDirectory)
{
    // The vertical tab is not one of the blanks that trim removes, so it stays.
    const std::pair<const char *, const char *> trims[] = {
        {"  a b \t\r\n", "a b"}, {" \t\r\n", ""}, {"", ""}, {"x", "x"}, {"\va\v", "\va\v"}};
    for (const auto &[text, expected] : trims)
        EXPECT_EQ(vko::trim(text), expected);

    EXPECT_EQ(vko::pad_left("7", 3, '0'), "007");
    EXPECT_EQ(vko::pad_left("1234", 3, '0'), "1234");
    // A negative width counts as 0 and leaves the text as it is.
    EXPECT_EQ(vko::pad_left("ab", -2, ' '), "ab");

    const std::pair<const char *, const char *> dirs[] = {
        {"a/b\\c.dll", "a/b\\"}, {"c.dll", "c.dll"}, {"dir/", "dir/"}, {"", ""}};
    for (const auto &[path, expected] : dirs)
        EXPECT_EQ(vko::directory_of(path), expected);
}

TEST(Text, FitToWidth)
{
    // The text has 6 characters, so at width 6 nothing is cut or filled. Below that, cutting shows
    // the first letter from width 4 on, since three places go to the dots. Without cut, the width
    // only ever adds fill.
    struct Case {
        const char *text;
        int width;
        char fill;
        bool cut;
        const char *expected;
    } cases[] = {
        {"abcdef", 5, ' ', true, "ab..."},
        {"abcdef", 2, ' ', true, ".."},
        {"abcdef", 3, ' ', true, "..."},
        {"abcdef", 4, ' ', true, "a..."},
        {"abcdef", 8, ' ', false, "  abcdef"},
        {"abcdef", 8, '*', true, "**abcdef"},
        {"abcdef", 6, ' ', true, "abcdef"},
        {"abcdef", 0, ' ', true, ""},
        {"abcdef", -3, ' ', true, ""},
        {"abcdef", 2, ' ', false, "abcdef"},
        {"abcdef", -3, ' ', false, "abcdef"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::fit_to_width(c.text, c.width, c.fill, c.cut), c.expected) << c.width << ' ' << c.cut;
}

TEST(Text, SplitStringAppendsPieces)
{
    using Pieces = std::vector<std::string>;
    // A separator at the end leaves an empty last piece, seen with keep_empty in "a," and
    // "a::b::". The separator counts only as a whole: the single colon in "a:b" does not split at
    // "::".
    struct Case {
        const char *text;
        const char *separator;
        bool keep_empty;
        Pieces expected;
    } cases[] = {
        {"a,,b", ",", false, {"a", "b"}},
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,", ",", false, {"a"}},
        {"a,", ",", true, {"a", ""}},
        {",a", ",", true, {"", "a"}},
        {"", ",", true, {""}},
        {"", ",", false, {}},
        {"abc", ",", false, {"abc"}},
        {"a::b::", "::", true, {"a", "b", ""}},
        {"a:b", "::", false, {"a:b"}},
        {" a , b ", ",", false, {" a ", " b "}},  // pieces are not trimmed
    };
    for (const Case &c : cases) {
        // The entry put in beforehand has to survive: pieces are appended and the list is not
        // cleared.
        Pieces out{"before"};
        vko::split_string(out, c.text, c.separator, c.keep_empty);
        Pieces expected{"before"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << '"' << c.text << "\" keep " << c.keep_empty;
    }
    Pieces out;
    EXPECT_THROW(vko::split_string(out, "abc", "", true), vko::ErrorWithCStack);
}

TEST(Text, DebugOutputCutsLongTexts)
{
    // Nothing to observe without a debugger; the point is that a text far past
    // the buffer is cut rather than overrun (the sanitizers watch).
    const std::string long_text(5000, 'x');
    // The 5000 characters alone overfill the buffer, so the 42 behind them falls past the cut.
    vko::debug_output("%s %d\n", long_text.c_str(), 42);
}

} // namespace
