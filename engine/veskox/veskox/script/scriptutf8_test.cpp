/*
 * Runs the script table "utf8" through short Lua chunks and compares the text of the first result
 * with expected UTF-8 bytes. The fixture defines two sample texts and a helper in the script
 * state, and the tests feed tables of chunk and expected text to one shared loop. Invalid texts
 * are checked by their whole error message instead.
 */
#include "veskox/script/scriptutf8.h"

#include "veskox/utility/error.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "A", "é", "€" and "😀": one to four bytes each.
const std::string A = "A";
// The chunks write the same bytes as decimal Lua escapes: C3 A9 is \195\169, E2 82 AC is
// \226\130\172, and F0 9F 98 80 is \240\159\152\128.
const std::string E_ACUTE = "\xC3\xA9";
const std::string EURO = "\xE2\x82\xAC";
const std::string GRIN = "\xF0\x9F\x98\x80";

class Utf8Library : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        MathScriptTest::SetUp();
        // s has 3 characters in 6 bytes and mixed has 4 in 10. As run gives back only a first
        // result, list folds all its arguments into one text with their count in front: no values
        // give "0:", two give "2:97,98". It counts with select, so nil arguments would count too.
        run("s = 'A\\195\\169\\226\\130\\172'\n"
            "mixed = s .. '\\240\\159\\152\\128'\n"
            "function list(...) local t = {...} for i = 1, select('#', ...) do t[i] = tostring(t[i]) end "
            "return select('#', ...) .. ':' .. table.concat(t, ',') end");
    }

    // Each chunk's first result; the expected texts hold raw UTF-8 bytes.
    template <size_t N> void expect_texts(const std::pair<const char *, std::string> (&cases)[N])
    {
        for (const auto &[code, expected] : cases) {
            // The expected texts often look alike, so the trace names the chunk that failed; the
            // loop then goes on to the remaining cases.
            SCOPED_TRACE(code);
            EXPECT_EQ(run(code), expected);
        }
    }
};

// byte clamps its range and does not count from the end: for 'ab', positions 0 to 9 become 1 to 2,
// while -1 gives the range 1 to -1, which is empty. Fractions are cut, so 2.9 to 3.5 reads
// characters 2 to 3.
TEST_F(Utf8Library, CharactersOfOneToFourBytes)
{
    // sub does count from the end, by adding the length plus one. In mixed, -2 becomes 3 and gives
    // the last two characters, while -10 becomes -5 and is raised to 1. In s, an end of -4 becomes
    // 0 and leaves nothing.
    const std::pair<const char *, std::string> cases[] = {
        {"return utf8.len(s) .. ' ' .. utf8.len(mixed) .. ' ' .. utf8.len('') .. ' ' .. utf8.len(12345)", "3 4 0 5"},
        {"return list(utf8.byte(s, 1, 3))", "3:65,233,8364"},
        {"return list(utf8.byte(mixed, 1, -1 + 5))", "4:65,233,8364,128512"},
        {"return list(utf8.byte(s)) .. ' ' .. list(utf8.byte(s, 3)) .. ' ' .. list(utf8.byte(s, 2.9, 3.5))",
         "1:65 1:8364 2:233,8364"},
        // Positions outside the text, negative ones too, give nothing.
        {"return list(utf8.byte('ab', 5)) .. ' ' .. list(utf8.byte('ab', -1)) .. ' ' .. list(utf8.byte('ab', 2, 1)) .. "
         "' ' .. list(utf8.byte('ab', 0, 9))",
         "0: 0: 0: 2:97,98"},
        {"return utf8.sub(s, 2, 2)", E_ACUTE},
        {"return utf8.sub(mixed, -2)", EURO + GRIN},
        {"return utf8.sub(mixed, 2)", E_ACUTE + EURO + GRIN},
        {"return utf8.sub(mixed, 4, 4)", GRIN},
        {"return utf8.sub(mixed, -10, 2)", A + E_ACUTE},
        {"return utf8.sub(mixed, 2, 100)", E_ACUTE + EURO + GRIN},
        {"return '[' .. utf8.sub(s, 0, 0) .. '][' .. utf8.sub(s, 2, 1) .. '][' .. utf8.sub(s, 4) .. ']['"
         " .. utf8.sub(s, 1, -4) .. ']'",
         "[][][][]"},
        {"return utf8.sub(s)", A + E_ACUTE + EURO},
        {"return utf8.reverse(s)", EURO + E_ACUTE + A},
        {"return utf8.reverse(mixed)", GRIN + EURO + E_ACUTE + A},
        {"local t = utf8.characters(mixed) return #t .. table.concat(t, '|')",
         "4A|" + E_ACUTE + "|" + EURO + "|" + GRIN},
        {"return #utf8.characters('')", "0"},
        // A zero ends the text.
        {"return utf8.len('ab\\0cd') .. utf8.reverse('ab\\0cd')", "2ba"},
    };
    expect_texts(cases);
}

// Codes wrap at 65536: 65601 becomes 65, which is "A", and -1 becomes 65535. The byte and char
// round trip holds for s, whose codes all fit; the last character of mixed would not survive it,
// as 128512 becomes 62976.
TEST_F(Utf8Library, CharFromCodes)
{
    const std::pair<const char *, std::string> cases[] = {
        {"return utf8.char(72, 105)", "Hi"},
        {"return utf8.char(72, 0, 105)", "H"},
        {"return utf8.char(65601)", "A"},
        {"return utf8.char(233, 8364, 65535)", E_ACUTE + EURO + "\xEF\xBF\xBF"},
        {"return utf8.char(-1) == utf8.char(65535) and utf8.char(72.9)", "H"},
        {"return '[' .. utf8.char() .. ']'", "[]"},
        {"return utf8.char(utf8.byte(s, 1, 3)) == s", "true"},
    };
    expect_texts(cases);
}

// The limit is the smaller of the argument and 127, so 200 keeps 127 of 130 bytes. A character
// that does not fit whole is dropped: mixed is 1 + 2 + 3 + 4 bytes long, so a limit of 8 leaves 6.
// A negative limit gives an empty text.
TEST_F(Utf8Library, TruncateToAByteBudget)
{
    const std::pair<const char *, std::string> cases[] = {
        {"return utf8.truncate_max_bytes(string.rep('x', 130), 200) == string.rep('x', 127)", "true"},
        {"return utf8.truncate_max_bytes('A\\226\\130\\172', 3)", "A"},
        {"return utf8.truncate_max_bytes('A\\226\\130\\172', 2)", "A"},
        {"return utf8.truncate_max_bytes('A\\226\\130\\172', 4)", A + EURO},
        {"return utf8.truncate_max_bytes(mixed, 8)", A + E_ACUTE + EURO},
        {"return utf8.truncate_max_bytes(mixed, 10)", A + E_ACUTE + EURO + GRIN},
        {"return '[' .. utf8.truncate_max_bytes(s, -3) .. ']'", "[]"},
        // Bytes are not decoded here: bad text passes.
        {"return utf8.truncate_max_bytes('\\128\\128', 5) == '\\128\\128'", "true"},
    };
    expect_texts(cases);
}

TEST_F(Utf8Library, InvalidTextNamesTheFailedCheck)
{
    // Literals such as "\xC3" "A" are split because a hex escape takes in every hex digit that
    // follows, and "A" is one. The reported bytes start at the character that failed, so the valid
    // "ok" in front of it does not appear.
    const std::pair<const char *, std::string> cases[] = {
        {"return utf8.len('\\128')", "utility/utility:1129 false Archive not utf-8 encoded \x80"},
        {"return utf8.len('ok\\195A')", "utility/utility:1108 (d&0xC0)==0x80 Archive not utf-8 encoded \xC3" "A"},
        {"return utf8.reverse('\\226\\130')",
         "utility/utility:1113 ((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80) Archive not utf-8 encoded \xE2\x82"},
        {"return utf8.sub('\\240\\159\\152A', 1)",
         "utility/utility:1121 ((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80) "
         "Archive not utf-8 encoded \xF0\x9F\x98" "A"},
        {"return utf8.byte('a\\248\\136\\128\\128\\128')",
         "utility/utility:1129 false Archive not utf-8 encoded \xF8\x88\x80\x80\x80"},
        {"return utf8.characters('\\191')", "utility/utility:1129 false Archive not utf-8 encoded \xBF"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        // The failure arrives as ErrorWithCStack rather than the LuaRuntimeError of a wrong
        // argument, and the message is compared in full, including its source label and number.
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { run(code); }), expected);
    }
    // The state goes on after a failed call.
    EXPECT_EQ(run("return utf8.len(s)"), "3");
}

} // namespace
