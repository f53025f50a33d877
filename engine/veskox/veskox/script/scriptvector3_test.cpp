/*
 * Runs short Lua snippets through the MathScriptTest fixture and compares the text they return,
 * covering the Vector3 script class, the mvector3 functions that change a vector in place, and the
 * C++ calls that push, store and read vectors. Plain value checks are pairs of snippet and
 * expected text handed to expect_results. Tests with several steps call run and error_of instead
 * and keep their values in Lua globals between calls. The last two tests also work on the
 * lua_State directly.
 */
#include "veskox/script/scriptvector3.h"

#include "veskox/script/convert.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/variant.h"
#include "veskox/utility/error.h"
#include "veskox/utility/random.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using vko::ScriptVector3;
using vko::Vector3;

using Vector3Scripts = vko::testing::MathScriptTest;

// A component that is missing or does not convert to a number becomes 0, and a fourth argument is
// dropped. Number keys count from 1 and lose their fraction: v[1.9] reads x, while v[0.5] becomes
// 0 and answers nil. mvector3.get_index counts from 0, so get_index(v, 0) and v[1] are the same
// component.
TEST_F(Vector3Scripts, ConstructionAndFields)
{
    expect_results({
        {"return Vector3() == Vector3(0, 0, 0)", "true"},
        {"return tostring(Vector3('3', 4))", "Vector3(3, 4, 0)"},
        {"return tostring(Vector3(1, 2, 3, 4))", "Vector3(1, 2, 3)"},
        {"return tostring(Vector3('a', {}, nil))", "Vector3(0, 0, 0)"},
        // Fields read as components; assigning one changes nothing.
        {"local v = Vector3(1, 2, 3) v.x = 5 v[2] = 7 v.w = 1 return tostring(v) .. tostring(rawget(Vector3, 'w'))",
         "Vector3(1, 2, 3)nil"},
        {"local v = Vector3(4, 5, 6) return v[1] .. v.x .. mvector3.get_index(v, 0)", "444"},
        {"local v = Vector3(4, 5, 6) return v[1.9] .. v[2] .. v[3] .. v.y .. v.z", "45656"},
        {"local v = Vector3(4, 5, 6) return tostring(v[4]) .. tostring(v[0]) .. tostring(v[0.5]) .. tostring(v[-1]) "
         ".. tostring(v.w) .. tostring(v.xy) .. tostring(v[true])",
         "nilnilnilnilnilnilnil"},
        {"return type(Vector3(1, 2, 3).length) .. ' ' .. tostring(Vector3(1, 2, 3).script_value)", "function true"},
        {"return getmetatable(Vector3(1, 2, 3)) == Vector3 and Vector3.type_name", "Vector3"},
        {"local v = Vector3(1, 2, 3) return v:save() == v and select('#', v:temp())", "0"},
    });
}

// A scalar may stand on either side of * but only to the right of /, and a numeric string counts
// as a number. Division by zero gives the zero vector here, unlike mvector3.divide, which lets
// infinities through. The last row needs rawequal because == compares components, not objects.
TEST_F(Vector3Scripts, Arithmetic)
{
    expect_results({
        {"return tostring(Vector3(1, 2, 3) + Vector3(0.5, -2, 1))", "Vector3(1.5, 0, 4)"},
        {"return tostring(Vector3(1, 2, 3) - Vector3(0.5, -2, 1))", "Vector3(0.5, 4, 2)"},
        {"return tostring(-Vector3(1, -2, 3))", "Vector3(-1, 2, -3)"},
        {"return tostring(Vector3(1, 2, 3) * 2)", "Vector3(2, 4, 6)"},
        {"return tostring(2 * Vector3(1, 2, 3))", "Vector3(2, 4, 6)"},
        {"return tostring(Vector3(1, 2, 3) * '2')", "Vector3(2, 4, 6)"},
        // Any other pair of operands gives the zero vector.
        {"return tostring(Vector3(1, 2, 3) * Vector3(1, 1, 1))", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(1, 2, 3) * 'x')", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(1, 2, 3) * Rotation())", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(2, 4, 8) / 4)", "Vector3(0.5, 1, 2)"},
        {"return tostring(Vector3(1, 2, 3) / 0)", "Vector3(0, 0, 0)"},
        {"return tostring(2 / Vector3(1, 2, 3))", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(1, 2, 3) / Vector3(1, 2, 3))", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(1, 2, 3) / {})", "Vector3(0, 0, 0)"},
        {"local a = Vector3(1, 2, 3) return rawequal(a, a * 1) or rawequal(a, a + Vector3())", "false"},
    });
}

// The < operator orders by x, then y, then z, and stops at the first difference: (1, 5, 0) < (2,
// 0, 0) holds on x alone. mvector3.less asks for each component to be smaller, so the same pair
// fails on 5 against 0.
TEST_F(Vector3Scripts, Comparisons)
{
    // NaN differs from itself, so two vectors holding it are unequal. The row with a single n goes
    // through mvector3.equal because Lua answers n == n with true for one and the same userdata,
    // without asking the metamethod.
    expect_results({
        {"return Vector3(1, 2, 3) == Vector3(1, 2, 3)", "true"},
        {"return Vector3(1, 2, 3) ~= Vector3(1, 2, 3.5)", "true"},
        {"return Vector3(0 / 0, 0, 0) == Vector3(0 / 0, 0, 0)", "false"},
        {"local n = Vector3(0 / 0, 0, 0) return tostring(mvector3.equal(n, n)) .. tostring(mvector3.not_equal(n, n))",
         "falsetrue"},
        {"return Vector3(1, 2, 3) < Vector3(1, 2, 4)", "true"},
        {"return Vector3(1, 5, 0) < Vector3(2, 0, 0)", "true"},
        {"return mvector3.less(Vector3(1, 5, 0), Vector3(2, 0, 0))", "false"},
        {"return mvector3.less(Vector3(1, 2, 3), Vector3(2, 3, 4))", "true"},
        {"return mvector3.less(Vector3(1, 2, 3), Vector3(2, 3, 3))", "false"},
        {"return Vector3(2, 0, 0) < Vector3(1, 5, 0)", "false"},
        {"return Vector3(1, 2, 3) < Vector3(1, 2, 3)", "false"},
        {"return Vector3(1, 5, 0) < Vector3(1, 6, -3)", "true"}, // y decides before z
        {"return Vector3(1, 6, 0) < Vector3(1, 6, 0)", "false"},
        {"return Vector3(1, 2, 3) <= Vector3(1, 2, 3)", "true"},
        {"return Vector3(1, 2, 4) <= Vector3(1, 2, 3)", "false"},
        {"return Vector3(1, 3, 0) > Vector3(1, 2, 9)", "true"},
    });
}

// These methods return new values and leave their vector alone. Results that carry rounding go
// through near or are rounded in the snippet: 45 degrees times 1000 plus 0.5, floored, is 45000.
TEST_F(Vector3Scripts, Methods)
{
    // A length of 0.00005 counts as too short to normalize and gives zero. 1e20 squared is 1e40,
    // past the range of a float, so that row passes only when the length is worked out without
    // overflowing. An angle to a zero vector is 90, not NaN.
    expect_results({
        {"return Vector3(3, 0, 4):length()", "5"},
        {"return near(Vector3(3, 0, 4):normalized())", "0.6000 0.0000 0.8000"},
        {"return tostring(Vector3(0.00005, 0, 0):normalized())", "Vector3(0, 0, 0)"},
        {"return tostring(Vector3(1e20, 0, 0):normalized())", "Vector3(1, 0, 0)"},
        {"local v = Vector3(1, 2, 3) return tostring(v:with_x(7)) .. tostring(v:with_y(7)) .. tostring(v:with_z('7'))",
         "Vector3(7, 2, 3)Vector3(1, 7, 3)Vector3(1, 2, 7)"},
        {"return tostring(Vector3(1, 0, 0):cross(Vector3(0, 1, 0)))", "Vector3(0, 0, 1)"},
        {"return Vector3(1, 2, 3):dot(Vector3(4, -5, 6))", "12"},
        {"return Vector3(1, 0, 0):angle(Vector3(0, 0, 0))", "90"},
        {"return Vector3(0, 0, 0):angle(Vector3(0, 0, 0))", "90"},
        {"return Vector3(1, 0, 0):angle(Vector3(3, 0, 0))", "0"},
        {"return Vector3(1, 0, 0):angle(Vector3(-2, 0, 0))", "180"},
        {"return math.floor(Vector3(1, 0, 0):angle(Vector3(1, 1, 0)) * 1000 + 0.5)", "45000"},
        {"return near(Vector3(1, 0, 0):rotate_with(Rotation(Vector3(0, 0, 1), 90)))", "0.0000 1.0000 0.0000"},
        {"return near(Vector3(0, 1, 0):rotate_with(Rotation(90, 0, 0)))", "0.0000 0.0000 1.0000"},
        {"return near(Vector3(1, 0, 0):rotate_with(Rotation(0, 90, 0)))", "0.0000 0.0000 -1.0000"},
        {"local v = Vector3(1, 2, 3) v:normalized() v:with_x(0) v:spread(10) return tostring(v)", "Vector3(1, 2, 3)"},
        {"return select('#', Vector3(1, 2, 3):length())", "1"},
    });
}

// The text has six significant digits in the manner of printf's %g, but with three exponent
// digits: 1234567 becomes 1.23457e+006. 0.0001 is still written out, while 0.00001 becomes 1e-005.
TEST_F(Vector3Scripts, Text)
{
    expect_results({
        {"return tostring(Vector3(1, 0.5, -2))", "Vector3(1, 0.5, -2)"},
        {"return Vector3(10000000, 0, 0):tostring()", "Vector3(1e+007, 0, 0)"},
        {"return tostring(Vector3(0.1, 123456, 1234567))", "Vector3(0.1, 123456, 1.23457e+006)"},
        {"return tostring(Vector3(0.00001, -0.0001, 1e-30))", "Vector3(1e-005, -0.0001, 1e-030)"},
    });
}

// Script variables hold references to one vector object, so a change through mvector3 reaches
// other variables and table elements alike; a * 1 or mvector3.copy makes a separate object. add
// and set_zero return no value, while normalize returns the length from before the change.
TEST_F(Vector3Scripts, InPlaceLibrary)
{
    // The cross row shows why a result must be complete before it is stored: with a = (1, 0, 0) as
    // output and operand, writing x = 0 first would make z = 0 * 1 - 0 * 0 = 0 instead of 1. step
    // moves a fixed distance and stops at the target: over a distance of 10, 3 gives 3 and 20
    // gives 10. set_index and get_index drop fractions, so 0.5 means x and 2.9 means z.
    expect_results({
        // A second variable holding the same value sees every change.
        {"local a = Vector3(1, 2, 3) local b = a mvector3.set_x(a, 9) return tostring(b)", "Vector3(9, 2, 3)"},
        {"local a = Vector3(1, 2, 3) local b = a * 1 mvector3.set_x(a, 9) return tostring(b)", "Vector3(1, 2, 3)"},
        {"local a = Vector3(1, 2, 3) local t = {a} mvector3.add(a, a) return tostring(t[1])", "Vector3(2, 4, 6)"},
        {"local a = Vector3() mvector3.set(a, Vector3(4, 5, 6)) return tostring(a)", "Vector3(4, 5, 6)"},
        {"local a = Vector3(9, 9, 9) mvector3.set_static(a, 1, '2') return tostring(a)", "Vector3(1, 2, 0)"},
        {"local a = Vector3(4, 5, 6) return mvector3.x(a) .. mvector3.y(a) .. mvector3.z(a)", "456"},
        {"local a = Vector3() mvector3.set_x(a, 1) mvector3.set_y(a, 2) mvector3.set_z(a, 3) return tostring(a)",
         "Vector3(1, 2, 3)"},
        {"local a = Vector3(4, 5, 6) mvector3.set_index(a, 2, 9) mvector3.set_index(a, 0.5, 7) "
         "return tostring(a) .. mvector3.get_index(a, 1) .. mvector3.get_index(a, 2.9)",
         "Vector3(7, 5, 9)59"},
        {"local a = Vector3(1, -2, 3) mvector3.negate(a) return tostring(a)", "Vector3(-1, 2, -3)"},
        {"local a = Vector3(1, 2, 3) mvector3.set_zero(a) return mvector3.is_zero(a) and tostring(a)",
         "Vector3(0, 0, 0)"},
        {"return mvector3.is_zero(Vector3(0, 0, 1e-30))", "false"},
        {"local a = Vector3(1, 5, 3) mvector3.min(a, Vector3(2, 4, 3)) return tostring(a)", "Vector3(1, 4, 3)"},
        {"local a = Vector3(1, 5, 3) mvector3.max(a, Vector3(2, 4, 3)) return tostring(a)", "Vector3(2, 5, 3)"},
        {"local a = Vector3(1, 2, 3) mvector3.add(a, Vector3(1, 1, 1)) mvector3.subtract(a, Vector3(0, 2, 0)) "
         "return tostring(a)",
         "Vector3(2, 1, 4)"},
        {"local a = Vector3(1, 2, 3) mvector3.multiply(a, 2) mvector3.divide(a, 4) return tostring(a)",
         "Vector3(0.5, 1, 1.5)"},
        {"local a = Vector3(1, -1, 2) mvector3.divide(a, 0) return tostring(a)", "Vector3(inf, -inf, inf)"},
        {"local a = Vector3(0.00005, 0, 0) return mvector3.normalize(a) == 0.00005 and tostring(a)",
         "Vector3(0, 0, 0)"},
        {"local a = Vector3(3, 0, 4) return mvector3.normalize(a) .. ' ' .. near(a)", "5 0.6000 0.0000 0.8000"},
        {"return mvector3.length(Vector3(3, 0, 4)) .. ' ' .. mvector3.distance(Vector3(1, 1, 1), Vector3(4, 1, 5))",
         "5 5"},
        {"local a = Vector3() mvector3.set_length(a, 5) return tostring(a)", "Vector3(0, 0, 0)"},
        {"local a = Vector3(3, 0, 4) mvector3.set_length(a, 10) return tostring(a)", "Vector3(6, 0, 8)"},
        {"return mvector3.dot(Vector3(1, 2, 3), Vector3(4, -5, 6))", "12"},
        // The output may be one of the operands.
        {"local a = Vector3(1, 0, 0) mvector3.cross(a, a, Vector3(0, 1, 0)) return tostring(a)", "Vector3(0, 0, 1)"},
        {"local a = Vector3(1, 0, 0) mvector3.rotate_with(a, Rotation(Vector3(0, 0, 1), 90)) return near(a)",
         "0.0000 1.0000 0.0000"},
        {"return mvector3.angle(Vector3(1, 0, 0), Vector3(0, 3, 0))", "90"},
        {"local out = Vector3() mvector3.lerp(out, Vector3(0, 0, 0), Vector3(10, 20, -4), 0.25) return tostring(out)",
         "Vector3(2.5, 5, -1)"},
        {"local out = Vector3() mvector3.step(out, Vector3(), Vector3(10, 0, 0), 3) return tostring(out)",
         "Vector3(3, 0, 0)"},
        {"local out = Vector3() mvector3.step(out, Vector3(), Vector3(10, 0, 0), 20) return tostring(out)",
         "Vector3(10, 0, 0)"},
        {"local a = Vector3() local to = Vector3(0, 4, 0) mvector3.step(a, a, to, 1) mvector3.step(a, a, to, 1) "
         "return tostring(a)",
         "Vector3(0, 2, 0)"},
        {"local a = Vector3(1, 2, 3) local c = mvector3.copy(a) mvector3.set_x(a, 0) "
         "return tostring(c) .. tostring(rawequal(a, c))",
         "Vector3(1, 2, 3)false"},
        {"return select('#', mvector3.add(Vector3(), Vector3())) + select('#', mvector3.set_zero(Vector3()))", "0"},
    });
}

// A value counts as a Vector3 by its class, not by being a userdata: a Rotation, a newproxy and
// the class table itself are refused. Lua leaves self out of the count in a method call, so
// v:cross(q) reports q as argument 1 although it is the second value passed.
TEST_F(Vector3Scripts, WrongKindsAreScriptErrorsThatChangeNothing)
{
    // The globals v and q serve all the cases, so each snippet must fail before it writes to them.
    // Lua tries the left operand's metamethod first, which is why q * v asks for a Rotation; in 1
    // - v the number has none and the Vector3 one runs. v < q reaches no metamethod, because Lua
    // wants both sides to share it.
    run("v = Vector3(1, 2, 3) q = Rotation()");
    const std::pair<const char *, const char *> cases[] = {
        {"mvector3.set_x(q, 5)", "bad argument #1 to 'set_x' (Vector3 expected, got userdata)"},
        {"mvector3.set(v, q)", "bad argument #2 to 'set' (Vector3 expected, got userdata)"},
        {"mvector3.add(v, 5)", "bad argument #2 to 'add' (Vector3 expected, got number)"},
        {"mvector3.cross(v, v, nil)", "bad argument #3 to 'cross' (Vector3 expected, got nil)"},
        {"mvector3.set_zero({})", "bad argument #1 to 'set_zero' (Vector3 expected, got table)"},
        {"mvector3.set_zero()", "bad argument #1 to 'set_zero' (Vector3 expected, got no value)"},
        {"mvector3.set_zero(newproxy(true))", "bad argument #1 to 'set_zero' (Vector3 expected, got userdata)"},
        {"mvector3.set_zero(Vector3)", "bad argument #1 to 'set_zero' (Vector3 expected, got table)"},
        {"mvector3.set_zero('abc')", "bad argument #1 to 'set_zero' (Vector3 expected, got string)"},
        {"mvector3.get_index(v, 3)", "bad argument #2 to 'get_index' (component index 0 to 2 expected)"},
        {"mvector3.set_index(v, -1, 0)", "bad argument #2 to 'set_index' (component index 0 to 2 expected)"},
        {"mvector3.set_index(v, 0 / 0, 0)", "bad argument #2 to 'set_index' (component index 0 to 2 expected)"},
        {"mvector3.rotate_with(v, v)", "bad argument #2 to 'rotate_with' (Rotation expected, got userdata)"},
        {"mrotation.set_zero(v)", "bad argument #1 to 'set_zero' (Rotation expected, got userdata)"},
        {"mrotation.x(q, q)", "bad argument #2 to 'x' (Vector3 expected, got userdata)"},
        {"Vector3.length(q)", "bad argument #1 to 'length' (Vector3 expected, got userdata)"},
        {"v:cross(q)", "bad argument #1 to 'cross' (Vector3 expected, got userdata)"},
        {"q.yaw(v)", "bad argument #1 to 'yaw' (Rotation expected, got userdata)"},
        {"v:yaw()", "attempt to call method 'yaw' (a nil value)"},
        {"return v + 1", "(Vector3 expected, got number)"},
        {"return 1 - v", "(Vector3 expected, got number)"},
        {"return q * v", "(Rotation expected, got userdata)"},
        {"return v < q", "attempt to compare two userdata values"},
        {"q.x = 5", "attempt to index global 'q' (a userdata value)"},
        {"Vector3.__index(5, 'x')", "(Vector3 expected, got number)"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        const std::string message = error_of(code);
        EXPECT_NE(message.find(expected), std::string::npos) << message.substr(0, 300);
        // Checked after each case, so a snippet that changed v or q before failing shows up under
        // its own trace and not in a later one.
        EXPECT_EQ(run("return tostring(v) .. ' ' .. tostring(q == Rotation())"), "Vector3(1, 2, 3) true");
    }
}

// Scripts and engine code share one random state, so setting it to a known number makes two
// expressions comparable. The Lua functions in the table work on v * 1, because the mvector3 forms
// overwrite their argument and v is needed unchanged to the end.
TEST_F(Vector3Scripts, RandomDirectionsDrawFromTheEngineState)
{
    run("v = Vector3(1, 2, 3):normalized()");
    // The same state gives the same direction: the method limits the half
    // angle to 89 and takes its size.
    const std::pair<const char *, const char *> same[] = {
        {"v:spread(120)", "v:spread(89)"},
        {"v:spread(-30)", "v:spread(30)"},
        {"(function() local a = v * 1 mvector3.spread(a, 40) return a end)()", "v:spread(40)"},
        {"(function() local a = v * 1 mvector3.random_orthogonal(a) return a end)()", "v:random_orthogonal()"},
    };
    // Both expressions start from state 12345. Equal end states show that the two forms use up the
    // random sequence alike, so swapping one for the other does not shift later draws.
    for (const auto &[expression, other] : same) {
        SCOPED_TRACE(expression);
        vko::set_random_state(12345);
        run(std::string("r = ") + expression);
        const uint32_t after = vko::random_state();
        vko::set_random_state(12345);
        run(std::string("s = ") + other);
        // Guards the next check: if neither expression drew anything, both states would still be
        // 12345 and compare equal.
        EXPECT_NE(after, 12345u);
        EXPECT_EQ(vko::random_state(), after);
        EXPECT_EQ(run("return r == s"), "true");
    }
    // A zero angle gives v itself and still takes two draws.
    vko::set_random_state(7);
    EXPECT_EQ(run("return v:spread(0) == v"), "true");
    // The expected end state is measured by drawing two floats from 7, not written down as a
    // number, so the check counts draws whatever values the generator yields.
    vko::set_random_state(7);
    vko::random_float();
    vko::random_float();
    const uint32_t two_draws = vko::random_state();
    vko::set_random_state(7);
    run("v:spread(0)");
    EXPECT_EQ(vko::random_state(), two_draws);

    // Unit directions inside the cone; without the method's limit the
    // library's spread goes past 89 degrees.
    EXPECT_EQ(run("for i = 1, 2000 do\n"
                  "  local d = v:spread(30)\n"
                  "  if math.abs(d:length() - 1) > 1e-5 or v:angle(d) > 30.001 then return tostring(d) end\n"
                  "  local o = v:random_orthogonal()\n"
                  "  if math.abs(o:length() - 1) > 1e-5 or math.abs(o:dot(v)) > 1e-5 then return tostring(o) end\n"
                  "end\n"
                  "return 'inside'"),
              "inside");
    // spread changes a in place, so a is set to v again on each pass; otherwise the turns would
    // pile up from one pass to the next. The margin of 0.001 is for rounding.
    EXPECT_EQ(run("local widest, a = 0, Vector3()\n"
                  "for i = 1, 200 do mvector3.set(a, v) mvector3.spread(a, 120) widest = math.max(widest, v:angle(a)) end\n"
                  "return widest > 89 and widest <= 120.001"),
              "true");
}

TEST_F(Vector3Scripts, EngineSideAccess)
{
    lua_State *L = state();
    // The pusher, a table and a variant read back what a script holds.
    vko::ScriptPusher pusher(L);
    pusher.push_vector3(Vector3(1, 2, 3));
    host->main().set_global("pushed");
    EXPECT_EQ(run("return tostring(pushed)"), "Vector3(1, 2, 3)");

    vko::ScriptTable table(L);
    table.append_vector3(Vector3(4, 5, 6));
    // A literal, an idstring and a std::string are all taken as keys, and a script finds each as a
    // plain string field. The vector appended before stays at t[1].
    table.set_vector3("at", Vector3(7, 8, 9));
    table.set_vector3(vko::idstring("id"), Vector3(1, 0, 0));
    table.set_vector3(std::string("text"), Vector3(0, 1, 0));
    table.push(L);
    host->main().set_global("t");
    EXPECT_EQ(run("return tostring(t[1]) .. tostring(t.at) .. tostring(t.id) .. tostring(t.text)"),
              "Vector3(4, 5, 6)Vector3(7, 8, 9)Vector3(1, 0, 0)Vector3(0, 1, 0)");

    // A variant read from a table holding a Vector3 holds that value and
    // pushes it back equal.
    host->main().run_string("return {Vector3(1, 2, 3), {at = Vector3(-1, 0.5, 8)}}");
    const vko::Variant variant(L, -1);
    // The stack slot goes before the variant is looked at, so what follows must come from the
    // variant's own contents.
    lua_pop(L, 1);
    ASSERT_EQ(variant.kind(), vko::Variant::LIST);
    const vko::Variant &first = variant.as_list()->at(0);
    ASSERT_EQ(first.kind(), vko::Variant::VALUE);
    EXPECT_TRUE(first.is_value(ScriptVector3::TYPE_ID));
    EXPECT_EQ(static_cast<const Vector3 &>(*first.as_vector3()), Vector3(1, 2, 3));
    variant.push(L);
    host->main().set_global("back");
    EXPECT_EQ(run("return back[1] == Vector3(1, 2, 3) and back[2].at == Vector3(-1, 0.5, 8)"), "true");
    host->main().run_string("return Rotation()");
    const vko::Variant rotation(L, -1);
    lua_pop(L, 1);
    // as_vector3 on a variant holding another class throws a C++ error. The text is matched whole,
    // including its source position and trailing space.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { rotation.as_vector3(); }),
              "script/variant:120 is_value(T::TYPE_ID) ");

    // The archive form is the twelve bytes, x first.
    vko::Archive archive = vko::testing::writable_archive();
    ScriptVector3(Vector3(1, -2, 0.5f)).write(archive);
    // The length 12 is given because the bytes contain zeros; built from the pointer alone, the
    // string would end at the first.
    EXPECT_EQ(vko::testing::archive_bytes(archive),
              std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f", 12));
    ScriptVector3 read;
    read.read(archive);
    EXPECT_EQ(static_cast<const Vector3 &>(read), Vector3(1, -2, 0.5f));
    std::unique_ptr<vko::ScriptValueBase> clone(read.clone());
    EXPECT_EQ(clone->type_id(), 0x02B4DAB5u);
    EXPECT_EQ(clone->data_size(), 12u);
}

// Reads its last argument, so the number of arguments chooses the cache slot. The comma expression
// pushes x and then yields 1, the count of results.
int last_vector_x(lua_State *L) { return lua_pushnumber(L, vko::script::arg_vector3(L, lua_gettop(L)).x), 1; }
// Packs two vectors into one number: x values of 1 and 2 give 1 * 10 + 2 = 12. If -1 were not
// resolved to index 2 and both reads shared a slot, the answer would be 22.
int first_two_vectors(lua_State *L)
{
    // Both references stay valid through the call: each index has its slot.
    const ScriptVector3 &a = vko::script::arg_vector3(L, 1);
    const ScriptVector3 &b = vko::script::arg_vector3(L, -1);
    lua_pushnumber(L, a.x * 10 + b.x);
    return 1;
}

// The cache serves argument indices below 32. After thirty numbers the vector is argument 31 and
// is read as usual; one number more moves it to 32, and the call ends in the stack error.
TEST_F(Vector3Scripts, ArgumentCache)
{
    lua_register(state(), "last_x", &last_vector_x);
    lua_register(state(), "first_two", &first_two_vectors);
    std::string args30;
    for (int i = 1; i <= 30; ++i)
        args30 += std::to_string(i) + ", ";
    EXPECT_EQ(run("return last_x(" + args30 + "Vector3(7, 0, 0))"), "7");
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>(
                  [&] { run("return last_x(" + args30 + "31, Vector3(7, 0, 0))"); }),
              "script/var:813 x<LUA_MINSTACK Lua C stack smashed");
    EXPECT_EQ(run("return first_two(Vector3(1, 0, 0), Vector3(2, 0, 0))"), "12");
    EXPECT_NE(error_of("return last_x(Rotation())").find("(Vector3 expected, got userdata)"), std::string::npos);
}

} // namespace
