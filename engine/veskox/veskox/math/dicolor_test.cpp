/*
 * Checks the colour conversions with tables of inputs and expected channels. Hexadecimal text is
 * tested directly first, then again through parse_color beside names and number lists, and last
 * comes packing to and from 32-bit ARGB. The comparisons differ in strictness: the direct
 * hexadecimal table must match exactly, parsed text within float rounding, packed values as whole
 * integers.
 */
#include "veskox/math/dicolor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vko::DIColor;

// The same factors color_from_hex multiplies by, so products such as 255 * BYTE round exactly as
// its own do.
constexpr float BYTE = 0.003921569f;
constexpr float NIBBLE = 0.06666667f;

// The length picks the layout, not the digit count. "0xff" has length 4, so 0x00ff splits into the
// ARGB digits 0, 0, f, f and alpha comes out 0. "-1" wraps to 0xFFFFFFFF, and its length of 2
// keeps the low three digits with alpha 1.
TEST(DIColor, FromHexadecimalTextByItsLength)
{
    const struct {
        std::string text;
        DIColor expected;
    } cases[] = {
        {"ff0000", {255 * BYTE, 0, 0, 1}},
        {"80ff0000", {255 * BYTE, 0, 0, 128 * BYTE}},
        {"f00", {15 * NIBBLE, 0, 0, 1}},
        {"8f00", {15 * NIBBLE, 0, 0, 8 * NIBBLE}},
        {"12345678", {0x34 * BYTE, 0x56 * BYTE, 0x78 * BYTE, 0x12 * BYTE}},
        {"123456", {0x12 * BYTE, 0x34 * BYTE, 0x56 * BYTE, 1}},
        {"1234567", {0x23 * BYTE, 0x45 * BYTE, 0x67 * BYTE, 1}},     // 7: RRGGBB of what was read
        {"12345", {3 * NIBBLE, 4 * NIBBLE, 5 * NIBBLE, 2 * NIBBLE}},  // 5: ARGB
        {"1", {0, 0, NIBBLE, 1}},
        {"", {0, 0, 0, 1}},
        // What the "%x" scan accepts: blanks, a 0x prefix, a sign; the
        // length is always the whole text's.
        {"0xff", {0, 15 * NIBBLE, 15 * NIBBLE, 0}},
        {"  ff", {0, 15 * NIBBLE, 15 * NIBBLE, 0}},
        {"0x80ff0000", {255 * BYTE, 0, 0, 128 * BYTE}},
        {"ff0000zz", {255 * BYTE, 0, 0, 0}},
        {"-1", {15 * NIBBLE, 15 * NIBBLE, 15 * NIBBLE, 1}},
        {"0x", {0, 0, 0, 1}},
        // Digits past the eighth push the first ones out.
        {"1ff000080", {0, 0, 128 * BYTE, 255 * BYTE}},
        // No number at all: opaque black.
        {"#ff0000", {0, 0, 0, 1}},
        {"xyz", {0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const DIColor got = vko::color_from_hex(c.text);
        EXPECT_EQ(got.r, c.expected.r);
        EXPECT_EQ(got.g, c.expected.g);
        EXPECT_EQ(got.b, c.expected.b);
        EXPECT_EQ(got.a, c.expected.a);
    }
    // Literal values tie the results down independently of the two constants above.
    EXPECT_FLOAT_EQ(vko::color_from_hex("80ff0000").a, 0.5019608f);
    EXPECT_FLOAT_EQ(vko::color_from_hex("8f00").a, 0.53333336f);
}

// Every form of colour text; names only where allowed, and only in their
// exact case.
TEST(DIColor, ColourTextInEachForm)
{
    // A '.' anywhere in a number list sets the range to 1, otherwise it is 255. "64 128" leaves
    // blue at its preset 255, which divides to 1; "0.5 x" stops after one number, so green and
    // blue keep their preset 1.
    const struct {
        std::string text;
        bool names;
        DIColor expected;
    } cases[] = {
        {"ff0000", false, {255 * BYTE, 0, 0, 1}},
        {"80ff0000", false, {255 * BYTE, 0, 0, 128 * BYTE}},
        {"f00", false, {15 * NIBBLE, 0, 0, 1}},
        {"8f00", false, {15 * NIBBLE, 0, 0, 8 * NIBBLE}},
        {"255 128 0", false, {1, 128.0f / 255, 0, 1}},
        {"128 255 0 0", false, {1, 0, 0, 128.0f / 255}},
        {"1.0 0.5 0.0", false, {1, 0.5f, 0, 1}},
        {"0.5 1.0 0.0 0.0", false, {1, 0, 0, 0.5f}},
        {"0\t255 0", false, {0, 1, 0, 1}},
        // Missing numbers are full intensity in their range.
        {"64 128", false, {64.0f / 255, 128.0f / 255, 1, 1}},
        {"0.5 x", false, {0.5f, 1, 1, 1}},
        {"red", true, {1, 0, 0, 1}},
        {"purple", true, {1, 0, 1, 1}},
        {"red", false, {0, 0, 0, 1}}, // a hex scan that finds no digit
        {"Red", true, {0, 0, 0, 1}},
        {"bad", true, {11 * NIBBLE, 10 * NIBBLE, 13 * NIBBLE, 1}}, // not a name: hexadecimal
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + (c.names ? " with names" : ""));
        const DIColor got = vko::parse_color(c.text, c.names);
        EXPECT_FLOAT_EQ(got.r, c.expected.r);
        EXPECT_FLOAT_EQ(got.g, c.expected.g);
        EXPECT_FLOAT_EQ(got.b, c.expected.b);
        EXPECT_FLOAT_EQ(got.a, c.expected.a);
    }
    EXPECT_NEAR(vko::parse_color("255 128 0", false).g, 0.50196f, 1e-5f);
}

// Scaling truncates: 0.5 gives 127.5 and packs as 0x7F, 0.999 gives 254.745 and packs as 0xFE.
TEST(DIColor, PackedAsArgbBytes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        DIColor color;
        uint32_t argb;
    } cases[] = {
        {{1, 0, 0, 1}, 0xFFFF0000},
        {{0, 1, 0, 0.5f}, 0x7F00FF00},
        {{0.999f, 0.5f, 0.01f, 0}, 0x00FE7F02},
        {{2, -1, 1e30f, -0.0f}, 0x00FF00FF},
        {{nan, nan, nan, nan}, 0x00000000},
        {{std::numeric_limits<float>::infinity(), 0, 0, 1}, 0xFFFF0000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.color.to_argb(), c.argb) << std::hex << c.argb;
        EXPECT_EQ(DIColor::from_argb(c.argb).to_argb(), c.argb) << std::hex << c.argb; // bytes survive unpacking
    }
    EXPECT_EQ(DIColor().to_argb(), 0xFF000000u);
    // Exact equality works here because from_argb divides by 255, just as the expected values do.
    EXPECT_EQ(DIColor::from_argb(0x80FF0102), DIColor(1, 1 / 255.0f, 2 / 255.0f, 128 / 255.0f));
}

} // namespace
