/*
 * Runs short Lua snippets against the script type Polar and compares the text they return. The
 * fixture adds a formatter to the interpreter, and the tables of snippets and expected strings use
 * it for construction, arithmetic, ordering and conversion to and from Vector3. Bad input is
 * covered twice: engine checks surface as C++ exceptions whose whole text is compared, while wrong
 * argument kinds surface as script errors matched by a fragment. The last test leaves the snippets
 * and works on the archive bytes, the clone and the Lua stack directly, where angles are radians
 * instead of degrees.
 */
#include "veskox/script/scriptpolar.h"

#include "veskox/utility/error.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vko::Polar;
using vko::ScriptPolar;

class PolarScripts : public vko::testing::MathScriptTest {
protected:
    // The base SetUp has to come first, because run needs the interpreter it prepares. The global
    // polar goes through num for each field, so expectations compare four decimals and not raw
    // floats.
    void SetUp() override
    {
        MathScriptTest::SetUp();
        run("function polar(p) return num(p.r) .. ' ' .. num(p.pitch) .. ' ' .. num(p.spin) end");
    }
};

TEST_F(PolarScripts, ConstructionAndFields)
{
    // Missing constructor arguments read as 0 and numeric strings are accepted, as in Polar(2,
    // '90'). The rawget in the assignment case shows that p.foo = 9 does not land in the class
    // table either. Each with_ method replaces one field in a new value and keeps the other two.
    expect_results({
        {"return polar(Polar(10, 30, 45))", "10.0000 30.0000 45.0000"},
        {"return polar(Polar())", "0.0000 0.0000 0.0000"},
        {"return polar(Polar(2, '90'))", "2.0000 90.0000 0.0000"},
        // A pure value: assignments change nothing.
        {"local p = Polar(1, 2, 3) p.r = 9 p.pitch = 9 p.foo = 9 return polar(p) .. tostring(rawget(Polar, 'foo'))",
         "1.0000 2.0000 3.0000nil"},
        // Other keys, numbers by their text, come from the class table.
        {"return type(Polar(1, 2, 3).to_vector) .. tostring(Polar(1, 2, 3)[1]) .. tostring(Polar(1, 2, 3).x)",
         "functionnilnil"},
        {"Polar['7'] = 'seven' local v = Polar(1, 2, 3)[7] Polar['7'] = nil return v", "seven"},
        {"return polar(Polar(1, 2, 3):with_r(5)) .. ' / ' .. polar(Polar(1, 2, 3):with_pitch(-45)) .. ' / ' .. "
         "polar(Polar(1, 2, 3):with_spin(270))",
         "5.0000 2.0000 3.0000 / 1.0000 -45.0000 3.0000 / 1.0000 2.0000 270.0000"},
        {"return tostring(Polar(10, 30, -45))", "Polar(10, 30, -45)"},
        {"return Polar(1e7, 0, 0):tostring()", "Polar(1e+007, 0, 0)"},
        {"return getmetatable(Polar(1, 2, 3)) == Polar and Polar.type_name", "Polar"},
    });
}

TEST_F(PolarScripts, ArithmeticAndSpinWrap)
{
    // Only subtraction wraps, and only the spin: 20 + 350 stays 370, while 350 - 10 = 340 becomes
    // -20. With several turns, 750 - (-750) = 1500, and 1500 - 4 * 360 = 60. An infinite spin
    // difference has no wrapped value and gives NaN, which d ~= d detects. Ordering compares r
    // first, then pitch, then spin, so a smaller r wins whatever the angles are.
    expect_results({
        {"return polar(Polar(1, 10, 20) + Polar(2, 30, 350))", "3.0000 40.0000 370.0000"},
        // The spin difference is taken into [-180, 180] by whole turns.
        {"return polar(Polar(1, 0, 350) - Polar(1, 0, 10))", "0.0000 0.0000 -20.0000"},
        {"return polar(Polar(1, 0, 10) - Polar(1, 0, 350))", "0.0000 0.0000 20.0000"},
        {"return polar(Polar(3, 50, 720 + 30) - Polar(1, 10, -720 - 30))", "2.0000 40.0000 60.0000"},
        {"return polar(Polar(1, 0, 100) - Polar(1, 0, -70))", "0.0000 0.0000 170.0000"},
        {"return polar(Polar(1, 0, 100) - Polar(1, 0, -90))", "0.0000 0.0000 -170.0000"},
        // Pitch differences are not wrapped.
        {"return polar(Polar(1, 300, 0) - Polar(1, -100, 0))", "0.0000 400.0000 0.0000"},
        // Huge and infinite spins end at once instead of walking turn by turn.
        {"local d = (Polar(1, 0, 1e30) - Polar(1, 0, 0)).spin return d >= -180 and d <= 180", "true"},
        {"local d = (Polar(1, 0, 1/0) - Polar(1, 0, 0)).spin return d ~= d", "true"},
        {"local d = (Polar(1, 0, 0) - Polar(1, 0, -1/0)).spin return d ~= d", "true"},
        // Products scale every component, the angles too.
        {"return polar(Polar(2, 10, 20) * 3) .. ' / ' .. polar(3 * Polar(2, 10, 20)) .. ' / ' .. "
         "polar(Polar(2, 10, 20) * '0.5')",
         "6.0000 30.0000 60.0000 / 6.0000 30.0000 60.0000 / 1.0000 5.0000 10.0000"},
        {"return polar(Polar(2, 10, 20) / 4)", "0.5000 2.5000 5.0000"},
        {"local p = Polar(1, 0, 0) / 0 return p.r", "inf"},
        {"return Polar(1, 2, 3) == Polar(1, 2, 3)", "true"},
        {"return Polar(1, 2, 3) == Polar(1, 2, 3.001)", "false"},
        {"return Polar(1, 9, 9) < Polar(2, 0, 0)", "true"},
        {"return Polar(1, 2, 9) < Polar(1, 3, 0)", "true"},
        {"return Polar(1, 2, 3) < Polar(1, 2, 3)", "false"},
        {"return Polar(1, 2, 3) <= Polar(1, 2, 3)", "true"},
        {"return Polar(1, 2, 4) <= Polar(1, 2, 3)", "false"},
    });
}

TEST_F(PolarScripts, VectorsAndBack)
{
    // Pitch lifts from the xy plane toward z and spin turns from x toward y. For Polar(10, 30,
    // 45), z is 10 * sin 30 = 5 and the flat part is 10 * cos 30 = 8.6603, which times cos 45
    // gives 6.1237 for both x and y. In the skewed case, up (1, 0, 1) loses its share along
    // forward (1, 0, 0) and leaves (0, 0, 1). The degenerate up cases check r alone, the square
    // root of 14 or 3.7417, since no particular angles are promised there.
    expect_results({
        {"return near(Polar(1, 90, 0):to_vector())", "0.0000 0.0000 1.0000"},
        {"return near(Polar(2, 0, 90):to_vector())", "0.0000 2.0000 0.0000"},
        {"return near(Polar(10, 30, 45):to_vector())", "6.1237 6.1237 5.0000"},
        {"return tostring(Vector3(0, 0, 0):to_polar())", "Polar(0, 0, 0)"},
        {"return polar(Vector3(0, 1, 0):to_polar())", "1.0000 0.0000 90.0000"},
        {"return polar(Vector3(0, 0, -5):to_polar())", "5.0000 -90.0000 0.0000"},
        {"return polar(Vector3(-1, -1, 0):to_polar())", "1.4142 0.0000 -135.0000"},
        {"return polar(Polar(10, 30, 45):to_vector():to_polar())", "10.0000 30.0000 45.0000"},
        // Forward x and up z are the world axes.
        {"local p = Polar(3, 20, 70) return near(p:to_vector_with_reference(Vector3(1, 0, 0), Vector3(0, 0, 1))) == "
         "near(p:to_vector())",
         "true"},
        {"local v = Vector3(1, 2, 3) return polar(v:to_polar_with_reference(Vector3(5, 0, 0), Vector3(0, 0, 9))) == "
         "polar(v:to_polar())",
         "true"},
        // Forward y and up z: the side axis is up × forward, -x; a spin of 90 turns toward it.
        {"return near(Polar(1, 0, 0):to_vector_with_reference(Vector3(0, 2, 0), Vector3(0, 0, 1)))",
         "0.0000 1.0000 0.0000"},
        {"return near(Polar(1, 0, 90):to_vector_with_reference(Vector3(0, 1, 0), Vector3(0, 0, 1)))",
         "-1.0000 0.0000 0.0000"},
        {"return polar(Vector3(-1, 0, 0):to_polar_with_reference(Vector3(0, 1, 0), Vector3(0, 0, 1)))",
         "1.0000 0.0000 90.0000"},
        // Up is only what is left of it across forward.
        {"return near(Polar(1, 90, 0):to_vector_with_reference(Vector3(1, 0, 0), Vector3(1, 0, 1)))",
         "0.0000 0.0000 1.0000"},
        // A zero forward gives zero; an up along forward still gives a finite Polar.
        {"return tostring(Polar(1, 2, 3):to_vector_with_reference(Vector3(), Vector3(0, 0, 1)))", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(1, 2, 3):to_polar_with_reference(Vector3(), Vector3(0, 0, 1)))", "Polar(0, 0, 0)"},
        {"local p = Vector3(1, 2, 3):to_polar_with_reference(Vector3(1, 0, 0), Vector3(2, 0, 0)) "
         "return math.nice(p) and num(p.r)",
         "3.7417"},
        {"local p = Vector3(1, 2, 3):to_polar_with_reference(Vector3(0, 0, 1), Vector3()) "
         "return math.nice(p) and num(p.r)",
         "3.7417"},
    });
}

TEST_F(PolarScripts, BadNumbersAndKindsAreErrors)
{
    // The engine checks name their place, the test and the value.
    const auto check_of = [&](const std::string &code) -> std::string {
        // Catches just the engine's own exception type, so another kind of failure escapes the
        // lambda and fails the test instead of passing as check text.
        try {
            run(code);
        } catch (const vko::ErrorWithCStack &e) {
            return e.what();
        }
        // A fixed text for success lets snippets that must not fail share the table with those
        // that must.
        return "(no error)";
    };
    // The values sit near the float limit of about 3.4e38. Vector3(3e38, 3e38, 0) is finite and
    // passes the check on the input, but its length of about 4.2e38 is not, so the check on the
    // result reports it. Polar(3e38, 0, 0) alone still fits and converts without error.
    const std::pair<const char *, const char *> checks[] = {
        {"return Vector3(1/0, 0, 0):to_polar()", "utility/polar:77 nice(v) rect_to_polar (inf ,0 ,0)"},
        {"return Vector3(3e38, 3e38, 0):to_polar()", "utility/polar:90 nice(p) rect_to_polar Polar {inf, 0, 0.785398}"},
        {"return Polar(1/0, 0, 0):to_vector()", "utility/polar:106 nice(p) polar_to_rect Polar {inf, 0, 0}"},
        {"return (Polar(3e38, 0, 0) * 2):to_vector()", "utility/polar:106 nice(p) polar_to_rect Polar {inf, 0, 0}"},
        {"return Polar(3e38, 0, 0):to_vector():length()", "(no error)"},
        {"return Polar(3e38, 0, 0):to_vector_with_reference(Vector3(1, 1, 0), Vector3(0, 0, 1))",
         "(no error)"},
    };
    for (const auto &[code, expected] : checks) {
        SCOPED_TRACE(code);
        EXPECT_EQ(check_of(code), expected);
    }
    const std::string nan_check = check_of("return Vector3(0/0, 1, 2):to_polar()");
    // The printed form of NaN may carry a sign, so the start and the end of the message are
    // matched separately and whatever stands before nan is left open. A result of 0 from rfind
    // with position 0 means the message starts with that text.
    EXPECT_EQ(nan_check.rfind("utility/polar:77 nice(v) rect_to_polar (", 0), 0u) << nan_check;
    EXPECT_NE(nan_check.find("nan ,1 ,2)"), std::string::npos) << nan_check;

    // A product takes its number from either side, so the operand that is neither Polar nor number
    // is the one named. Division accepts a Polar only on the left, which is why 2 / Polar
    // complains about the 2.
    const std::pair<const char *, const char *> errors[] = {
        {"return Polar(1, 2, 3) + 1", "(Polar expected, got number)"},
        {"return 1 - Polar(1, 2, 3)", "(Polar expected, got number)"},
        {"return Polar(1, 2, 3) * Polar(1, 2, 3)", "(number expected, got userdata)"},
        {"return Polar(1, 2, 3) * 'x'", "(number expected, got string)"},
        {"return {} * Polar(1, 2, 3)", "(number expected, got table)"},
        {"return Polar(1, 2, 3) / Vector3()", "(number expected, got userdata)"},
        {"return 2 / Polar(1, 2, 3)", "(Polar expected, got number)"},
        {"return Polar(1, 2, 3) + Vector3()", "(Polar expected, got userdata)"},
        {"return Polar(1, 2, 3):to_vector_with_reference(Vector3(1, 0, 0))", "(Vector3 expected, got no value)"},
        {"return Polar.with_r(Vector3(), 1)", "(Polar expected, got userdata)"},
        {"return Vector3(1, 0, 0):to_polar_with_reference(Polar(), Vector3())", "(Vector3 expected, got userdata)"},
    };
    expect_errors(errors);
}

TEST_F(PolarScripts, EngineSideAccess)
{
    // The archive form is the twelve bytes, r first, angles in radians.
    vko::Archive archive = vko::testing::writable_archive();
    ScriptPolar(Polar(1, -2, 0.5f)).write(archive);
    // 1.0f is 0x3f800000, stored as 00 00 80 3f; -2 is 0xc0000000 and 0.5f is 0x3f000000. The
    // explicit length of 12 is needed because the literal contains zero bytes, the first of which
    // would otherwise end the string.
    EXPECT_EQ(vko::testing::archive_bytes(archive),
              std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f", 12));
    ScriptPolar read;
    read.read(archive);
    EXPECT_EQ(static_cast<const Polar &>(read), Polar(1, -2, 0.5f));
    // clone returns an object made with new, so the test has to own it.
    std::unique_ptr<vko::ScriptValueBase> clone(read.clone());
    EXPECT_EQ(clone->type_id(), 0xE266CFD6u);
    EXPECT_EQ(clone->data_size(), 12u);

    // Pushed values read back through the argument cache; scripts' degrees
    // are radians inside.
    lua_State *L = state();
    // The script's result stays on the stack after run_string; the saved top lets the test drop it
    // without knowing how many values were left.
    const int top = lua_gettop(L);
    host->main().run_string("return Polar(10, 30, 45)");
    const ScriptPolar &made = vko::script::arg_polar(L, -1);
    // 30 degrees times pi / 180 is 0.5235988 and 45 degrees is 0.7853982.
    EXPECT_FLOAT_EQ(made.pitch, 0.52359879f);
    EXPECT_FLOAT_EQ(made.spin, 0.78539819f);
    // From here on made is not read again, since the next arg_polar call uses the slot for the
    // same index.
    lua_settop(L, top);
    vko::script::push_polar(L, Polar(2, 0.5f, -1));
    EXPECT_EQ(static_cast<const Polar &>(vko::script::arg_polar(L, -1)), Polar(2, 0.5f, -1));
    EXPECT_NE(vko::script::find_polar(L, -1), nullptr);
    // The number now covers the Polar at index -1, so find_polar meets a wrong kind and must
    // answer null without a script error. The final pop removes both values.
    lua_pushnumber(L, 1);
    EXPECT_EQ(vko::script::find_polar(L, -1), nullptr);
    lua_pop(L, 2);
}

} // namespace
