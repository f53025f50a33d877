/*
 * Runs short Lua chunks against the Color script type and compares the text they return, then
 * handles the same type from C++. The fixture defines a script function that prints a colour's
 * channels, and most expectation tables rest on it. Colours are shared userdata, so a chunk that
 * changes a named colour affects the chunks that follow it in the same script state.
 */
#include "veskox/script/scriptcolor.h"

#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::DIColor;
using vko::ScriptColor;

class ColorScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the next line already runs a script. The function
        // prints alpha last, although the four-number constructor takes it first.
        MathScriptTest::SetUp();
        run("function rgba(c) return num(c.r) .. ' ' .. num(c.g) .. ' ' .. num(c.b) .. ' ' .. num(c.a) end");
    }
};

TEST_F(ColorScripts, ConstructionByArgumentCount)
{
    // Argument counts other than three or four give opaque black, unless a single string reads as
    // hexadecimal. Eight digits are alpha, red, green, blue: 80 is 128, and 128 * 0.003921569
    // prints as 0.5020. Four digits work alike with one digit each, so 8 * 0.06666667 prints as
    // 0.5333. The rows using == pin those factors more closely than four decimals can.
    expect_results({
        {"return rgba(Color())", "0.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color(1, 0, 0))", "1.0000 0.0000 0.0000 1.0000"},
        // Four numbers: alpha first.
        {"return rgba(Color(0.5, 1, 0, 0))", "1.0000 0.0000 0.0000 0.5000"},
        {"return rgba(Color(1, 0))", "0.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color(1, 2, 3, 4, 5))", "0.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color(0.5))", "0.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color({}))", "0.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color('0.5', 1, 'x'))", "0.5000 1.0000 0.0000 1.0000"},
        // From hexadecimal text, laid out by its length.
        {"return rgba(Color('ff0000'))", "1.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color('80ff0000'))", "1.0000 0.0000 0.0000 0.5020"},
        {"return Color('80ff0000').a == 128 * 0.003921569", "true"},
        {"return rgba(Color('f00'))", "1.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color('8f00'))", "1.0000 0.0000 0.0000 0.5333"},
        {"return Color('8f00').alpha == 8 * 0.06666667", "true"},
        {"return rgba(Color('  0x00ff00'))", "0.0000 1.0000 0.0000 0.0000"},
        {"return rgba(Color('#ff0000'))", "0.0000 0.0000 0.0000 1.0000"},
    });
}

TEST_F(ColorScripts, FieldsAndNamedColours)
{
    // The first row reads each channel by its short and long name, so the numbers come in pairs:
    // 0.5 0.5, 0.75 0.75, 1 1, 0.25 0.25. Writing an unknown key such as w is silently dropped and
    // does not reach the class table. Multiplying by 1 gives a separate value that later writes to
    // the original leave alone.
    expect_results({
        {"local c = Color(0.25, 0.5, 0.75, 1) return c.r .. c.red .. c.g .. c.green .. c.b .. c.blue .. c.a .. c.alpha",
         "0.50.50.750.75110.250.25"},
        // Assigning a channel changes the value for every holder.
        {"local c = Color(1, 1, 1) local d = c c.alpha = 0.5 c.g = 0 return rgba(d)", "1.0000 0.0000 1.0000 0.5000"},
        {"local c = Color(1, 1, 1) local t = {c} c.red = '0.25' return rgba(t[1])", "0.2500 1.0000 1.0000 1.0000"},
        {"local c = Color(1, 1, 1) c.w = 5 c[1] = 5 return rgba(c) .. tostring(rawget(Color, 'w'))",
         "1.0000 1.0000 1.0000 1.0000nil"},
        {"local c = Color(1, 1, 1) local d = c * 1 c.r = 0 return rgba(d)", "1.0000 1.0000 1.0000 1.0000"},
        // Other keys come from the class table: methods and the named colours.
        {"return type(Color().with_red) .. ' ' .. rgba(Color().white) .. ' ' .. tostring(Color().x)",
         "function 1.0000 1.0000 1.0000 1.0000 nil"},
        {"local c = Color(0.1, 0.2, 0.3) return rgba(c:with_red(1)) .. ' / ' .. rgba(c:with_green(1)) .. ' / ' .. "
         "rgba(c:with_blue(1)) .. ' / ' .. rgba(c:with_alpha(0)) .. ' / ' .. rgba(c)",
         "1.0000 0.2000 0.3000 1.0000 / 0.1000 1.0000 0.3000 1.0000 / 0.1000 0.2000 1.0000 1.0000 / "
         "0.1000 0.2000 0.3000 0.0000 / 0.1000 0.2000 0.3000 1.0000"},
        {"return rgba(Color.red) .. ' / ' .. rgba(Color.green) .. ' / ' .. rgba(Color.blue)",
         "1.0000 0.0000 0.0000 1.0000 / 0.0000 1.0000 0.0000 1.0000 / 0.0000 0.0000 1.0000 1.0000"},
        {"return rgba(Color.yellow) .. ' / ' .. rgba(Color.purple) .. ' / ' .. rgba(Color.cyan)",
         "1.0000 1.0000 0.0000 1.0000 / 1.0000 0.0000 1.0000 1.0000 / 0.0000 0.0000 1.0000 1.0000"},
        {"return rgba(Color.white) .. ' / ' .. rgba(Color.black) .. ' / ' .. rgba(Color.transparent) .. ' / ' .. "
         "rgba(Color.transparent_white)",
         "1.0000 1.0000 1.0000 1.0000 / 0.0000 0.0000 0.0000 1.0000 / 0.0000 0.0000 0.0000 0.0000 / "
         "1.0000 1.0000 1.0000 0.0000"},
        {"return Color.cyan == Color.blue", "true"},
        {"return tostring(Color(1, 0, 0))", "Color(1 * (1, 0, 0))"},
        {"return Color(0.5, 0.25, 1e-5, 2):tostring()", "Color(0.5 * (0.25, 1e-005, 2))"},
    });
    // A named colour is one value: changing its channel changes every later use.
    EXPECT_EQ(run("Color.red.r = 0.5 return rgba(Color.red)"), "0.5000 0.0000 0.0000 1.0000");
    // A second chunk still sees the change. Both checks come after the table because its rows
    // expect Color.red to be full red.
    EXPECT_EQ(run("return rgba(Color.red)"), "0.5000 0.0000 0.0000 1.0000");
}

TEST_F(ColorScripts, Arithmetic)
{
    // Two colours combine channel by channel, alpha included: 0.5 * 0.5 gives 0.25 and 0.5 / 0.5
    // gives 1. With * and /, an unsuitable operand gives opaque black rather than an error.
    expect_results({
        {"return rgba(Color(0.5, 0.1, 0.2, 0.3) + Color(0.25, 0.1, 0.1, 0.1))", "0.2000 0.3000 0.4000 0.7500"},
        {"return rgba(Color(0.5, 0.1, 0.2, 0.3) - Color(0.25, 0.1, 0.1, 0.1))", "0.0000 0.1000 0.2000 0.2500"},
        // Alpha is scaled as well.
        {"return rgba(Color.red * 0.5)", "0.5000 0.0000 0.0000 0.5000"},
        {"return rgba(2 * Color(0.5, 0.1, 0.2, 0.3))", "0.2000 0.4000 0.6000 1.0000"},
        {"return rgba(Color(0.5, 0.1, 0.2, 0.3) * Color(0.5, 2, 2, 2))", "0.2000 0.4000 0.6000 0.2500"},
        {"return rgba(Color(1, 1, 1) * 'x') .. ' / ' .. rgba(Color(1, 1, 1) * Vector3(1, 1, 1))",
         "0.0000 0.0000 0.0000 1.0000 / 0.0000 0.0000 0.0000 1.0000"},
        {"return rgba(Color(0.5, 0.2, 0.4, 0.6) / 2)", "0.1000 0.2000 0.3000 0.2500"},
        {"return rgba(Color(0.5, 0.2, 0.4, 0.6) / Color(0.5, 2, 2, 2))", "0.1000 0.2000 0.3000 1.0000"},
        {"return rgba(2 / Color(1, 1, 1)) .. ' / ' .. rgba(Color(1, 1, 1) / {})",
         "0.0000 0.0000 0.0000 1.0000 / 0.0000 0.0000 0.0000 1.0000"},
        {"return (Color(1, 0, 0) / 0).r", "inf"},
        {"return Color(1, 0, 0) == Color(1, 0, 0)", "true"},
        {"return Color(1, 0, 0) == Color(1, 0, 0, 0.5)", "false"},
    });
    // Here + and - raise an error where * and / do not. The check is on the class, so a Vector3 is
    // refused although it is userdata too; the message names only its Lua type.
    const std::pair<const char *, const char *> errors[] = {
        {"return Color() + 1", "(Color expected, got number)"},
        {"return Color() - Vector3()", "(Color expected, got userdata)"},
        {"return Color.with_red(Vector3(), 1)", "(Color expected, got userdata)"},
        {"return Color.__newindex(Vector3(), 'r', 1)", "(Color expected, got userdata)"},
    };
    expect_errors(errors);
}

TEST_F(ColorScripts, EngineSideAccess)
{
    vko::Archive archive = vko::testing::writable_archive();
    ScriptColor(DIColor(1, -2, 0.5f, 0)).write(archive);
    // Each channel is a little-endian float: 1 is 3f800000, stored as 00 00 80 3f. The explicit
    // length 16 is needed because the literal starts with a zero byte, which would otherwise end
    // the string.
    EXPECT_EQ(vko::testing::archive_bytes(archive),
              std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f\x00\x00\x00\x00", 16));
    ScriptColor read;
    read.read(archive);
    EXPECT_EQ(static_cast<const DIColor &>(read), DIColor(1, -2, 0.5f, 0));
    std::unique_ptr<vko::ScriptValueBase> clone(read.clone());
    EXPECT_EQ(clone->type_id(), 0x9CF6D6B8u);
    EXPECT_EQ(clone->data_size(), 16u);

    lua_State *L = state();
    vko::script::push_color(L, DIColor(0.5f, 0.25f, 1, 0.75f));
    EXPECT_EQ(static_cast<const DIColor &>(vko::script::arg_color(L, -1)), DIColor(0.5f, 0.25f, 1, 0.75f));
    // This writes to the pushed value itself, so the script below reads green as 1 instead of
    // 0.25. The result also shows that DIColor takes red first and alpha last.
    vko::script::color_at(L, -1).g = 1;
    host->main().set_global("pushed");
    EXPECT_EQ(run("return rgba(pushed)"), "0.5000 1.0000 1.0000 0.7500");
}

} // namespace
