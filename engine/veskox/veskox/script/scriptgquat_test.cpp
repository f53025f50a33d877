/*
 * Checks the Rotation script type by running Lua expressions and looking at the text or the raw
 * quaternion they give. Fixed tables cover the constructor forms, the members that return new
 * values and the mrotation functions that overwrite an argument. A further test covers the archive
 * bytes, and the last one feeds random cases from an external reference tool through the script
 * functions and keeps the worst error of each aspect. Some checks tell q from -q and others treat
 * them as equal, so the choice of comparison matters when adding a case.
 */
#include "veskox/script/scriptgquat.h"

#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptvector3.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/referencetool.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::GQuat;
using vko::ScriptGQuat;
using vko::Vector3;

class RotationScripts : public vko::testing::MathScriptTest {
protected:
    // The components of the Rotation the expression gives.
    GQuat rotation_of(const std::string &expression)
    {
        // The result goes through the global r, which also keeps the userdata alive while its
        // bytes are copied below.
        run("r = " + expression);
        lua_getglobal(state(), "r");
        const void *data = vko::script::find_value_data(state(), -1, vko::script::class_index<ScriptGQuat>, 16);
        // NaN is the answer when the expression gives no Rotation. Every EXPECT_NEAR against NaN
        // fails, so a wrong type cannot pass as some valid quaternion.
        GQuat q(NAN, NAN, NAN, NAN);
        if (data != nullptr)
            q = *static_cast<const GQuat *>(data);
        lua_pop(state(), 1);
        return q;
    }
};

TEST_F(RotationScripts, ConstructionForms)
{
    // The sine and cosine of 45 degrees, half of the 90-degree turns used below. A quaternion
    // holds the half angle, so 90 degrees about z is (0, 0, s, s).
    const float s = 0.70710677f;
    const struct {
        const char *expression;
        GQuat expected;
    } cases[] = {
        // The identity quaternion, and the identity matrix through the
        // engine's conversion, which gives w = -1.
        {"Rotation()", {0, 0, 0, 1}},
        {"Rotation(0, 0, 0)", {0, 0, 0, -1}},
        {"Rotation(0)", {0, 0, 0, -1}},
        {"Rotation(Vector3(2, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 4))", {0, 0, 0, -1}},
        {"Rotation(Vector3(0, 1, 0), Vector3(0, 0, 1))", {0, 0, 0, -1}},
        {"Rotation:look_at(Vector3(0, 1, 0), Vector3(0, 0, 1))", {0, 0, 0, -1}},
        {"Rotation:look_at(Vector3(1, 1, 1), Vector3(1, 5, 1), Vector3(0, 0, 9))", {0, 0, 0, -1}},
        // Anything else is the identity.
        {"Rotation('30')", {0, 0, 0, 1}},
        {"Rotation({})", {0, 0, 0, 1}},
        {"Rotation(Vector3(1, 0, 0), 'x')", {0, 0, 0, 1}},
        {"Rotation(Vector3(1, 0, 0), Vector3(0, 1, 0), 5)", {0, 0, 0, 1}},
        {"Rotation(Rotation(10, 0, 0))", {0, 0, 0, 1}},
        // The axis is normalised; a zero axis gives a zero vector part.
        {"Rotation(Vector3(0, 0, 2), 90)", {0, 0, s, s}},
        {"Rotation:vector_rotation(Vector3(0, 0, 2), 90)", {0, 0, s, s}},
        {"Rotation(Vector3(0, 0, 0), 90)", {0, 0, 0, s}},
        {"Rotation(Vector3(0, 0, 1), 90):inverse()", {0, 0, -s, s}},
        // Hamilton product, the left operand turning last.
        {"Rotation(Vector3(0, 0, 1), 90) * Rotation(Vector3(1, 0, 0), 90)", {0.5f, 0.5f, 0.5f, 0.5f}},
        // q and -q: the second operand is negated first.
        {"Rotation():slerp(Rotation(0, 0, 0), 0.5)", {0, 0, 0, 1}},
        {"Rotation():slerp(Rotation(Vector3(0, 0, 1), 90), 0.5)", {0, 0, 0.38268343f, 0.92387953f}},
        {"Rotation(Vector3(1, 2, 3), 40):slerp(Rotation(Vector3(1, 2, 3), 400), 0.3)",
         {0.091408730f, 0.18281746f, 0.27422619f, 0.93969262f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        const GQuat q = rotation_of(c.expression);
        // Components are compared with their sign, so this tells w = 1 from w = -1 although both
        // describe the same turn.
        EXPECT_NEAR(q.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(q.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(q.z, c.expected.z, 1e-6f);
        EXPECT_NEAR(q.w, c.expected.w, 1e-6f);
    }
}

TEST_F(RotationScripts, Members)
{
    // Globals, so that the separate chunks in the table can all use the three axes.
    run("a, b, c = Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)");
    // Equality compares components, which is why Rotation() differs from Rotation(0, 0, 0): their
    // w is 1 and -1. Exact == is used where both sides take the same computation; results reached
    // by different routes are compared through near, whose rounded text hides float noise. For the
    // up vector (0, 5, 1) with forward along y, removing the forward part leaves only z, and the
    // matrix conversion scales that to length 1. With three vectors, look_at means from, to, up,
    // while the constructor takes them as axes, hence the ~= in that row.
    expect_results({
        {"return Rotation() == Rotation(0, 0, 0)", "false"},
        {"return Rotation(10) == Rotation(10, 0, 0)", "true"},
        {"return Rotation(10, 20, 30) == Rotation(10, 20, 30.001)", "false"},
        {"return math.abs(Rotation(30, 0, 0):yaw() - 30) < 1e-4", "true"},
        {"local q = Rotation(10, 20, 30) return string.format('%.3f %.3f %.3f', q:yaw(), q:pitch(), q:roll())",
         "10.000 20.000 30.000"},
        // At the pole the yaw reads 0.
        {"return Rotation(0, 90, 0):pitch() .. ' ' .. Rotation(0, 90, 0):yaw()", "90 0"},
        {"return Rotation(40, 90, 0):yaw() .. ' ' .. Rotation(0, -90, 0):pitch()", "0 -90"},
        {"return Rotation(a, 90) == Rotation:vector_rotation(a, 90)", "true"},
        {"return Rotation(b, c) == Rotation:look_at(b, c)", "true"},
        {"return Rotation(a, b, c) == Rotation:xyz(a, b, c) and Rotation(a, b, c) ~= Rotation:look_at(a, b, c)",
         "true"},
        {"return Rotation(5, 5, 5):yaw_pitch_roll(10, 20, 30) == Rotation:yaw_pitch_roll(10, 20, 30) "
         "and Rotation:yaw_pitch_roll(10, 20, 30) == Rotation(10, 20, 30)",
         "true"},
        {"return Rotation(1, 2, 3):look_at(a, b, c) == Rotation:look_at(b - a, c)", "true"},
        {"return near(Rotation:look_at(b, c):y()) .. ' / ' .. near(Rotation:look_at(b, c):z())",
         "0.0000 1.0000 0.0000 / 0.0000 0.0000 1.0000"},
        {"local q = Rotation(c, 90) return near(q:x()) .. ' / ' .. near(q:y()) .. ' / ' .. near(q:z())",
         "0.0000 1.0000 0.0000 / -1.0000 0.0000 0.0000 / 0.0000 0.0000 1.0000"},
        {"local q = Rotation:look_at(Vector3(1, 1, 0), c) return near(q:y()) .. ' / ' .. near(q:x())",
         "0.7071 0.7071 0.0000 / 0.7071 -0.7071 0.0000"},
        // The up vector loses its part along forward.
        {"return near(Rotation:look_at(b, Vector3(0, 5, 1)):z())", "0.0000 0.0000 1.0000"},
        // a·b turns by b first; the difference of a and b turns a into b.
        {"local q, r, v = Rotation(10, 20, 30), Rotation(Vector3(1, 1, 0), 50), Vector3(1, 2, 3) "
         "return near(v:rotate_with(q * r)) == near(v:rotate_with(r):rotate_with(q))",
         "true"},
        {"local q, r, v = Rotation(10, 20, 30), Rotation(-40, 5, 70), Vector3(1, 2, 3) "
         "return near(v:rotate_with(Rotation:rotation_difference(q, r) * q)) == near(v:rotate_with(r))",
         "true"},
        {"local q, v = Rotation(10, 20, 30), Vector3(1, 2, 3) return near(v:rotate_with(q):rotate_with(q:inverse()))",
         "1.0000 2.0000 3.0000"},
        {"return tostring(Rotation(10, 20, 30)) .. ' ' .. Rotation(10, 20, 30):tostring()",
         "Rotation(10, 20, 30) Rotation(10, 20, 30)"},
        {"return tostring(Rotation(c, 0.001))", "Rotation(0, -0, 0.001)"},
        {"return type(Rotation().x) .. tostring(Rotation().w)", "functionnil"},
        {"return getmetatable(Rotation()) == Rotation and Rotation.type_name", "Rotation"},
    });
}

TEST_F(RotationScripts, InPlaceLibrary)
{
    run("a, b, c = Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)");
    // Each writer is compared with the member or constructor that returns the same rotation as a
    // new value. The multiply and invert rows compute the expected value first, because the call
    // overwrites q. The last row counts results with select('#', ...): two calls that return
    // nothing add up to 0.
    expect_results({
        {"local q = Rotation(10, 0, 0) local alias = q mrotation.set_zero(q) return alias == Rotation()", "true"},
        {"local q = Rotation() mrotation.set_yaw_pitch_roll(q, 10, 20, 30) return q == Rotation(10, 20, 30)", "true"},
        {"local q = Rotation() mrotation.set_axis_angle(q, a, 30) return q == Rotation(a, 30)", "true"},
        {"local q = Rotation() mrotation.set_xyz(q, b, c, a) return q == Rotation(b, c, a)", "true"},
        {"local q = Rotation() mrotation.set_look_at(q, a, c) return q == Rotation:look_at(a, c)", "true"},
        {"local q = Rotation() mrotation.set_look_from_to(q, b, a, c) return q == Rotation:look_at(b, a, c)", "true"},
        {"local q, r = Rotation(10, 20, 30), Rotation(5, 6, 7) local out = Rotation() "
         "mrotation.rotation_difference(out, q, r) return out == Rotation:rotation_difference(q, r)",
         "true"},
        {"local q, r = Rotation(10, 20, 30), Rotation(5, 6, 7) local p = q * r mrotation.multiply(q, r) return q == p",
         "true"},
        {"local q = Rotation(10, 20, 30) local i = q:inverse() mrotation.invert(q) return mrotation.equal(q, i)",
         "true"},
        {"return mrotation.equal(Rotation(), Rotation(0, 0, 0))", "false"},
        {"local q = Rotation(10, 20, 30) return mrotation.yaw(q) == q:yaw() and mrotation.pitch(q) == q:pitch() "
         "and mrotation.roll(q) == q:roll()",
         "true"},
        // The axis readers write their second argument, for every holder.
        {"local q, out = Rotation(c, 90), Vector3() local alias = out mrotation.x(q, out) local x = near(alias) "
         "mrotation.y(q, out) local y = near(alias) mrotation.z(q, out) return x .. ' / ' .. y .. ' / ' .. near(alias)",
         "0.0000 1.0000 0.0000 / -1.0000 0.0000 0.0000 / 0.0000 0.0000 1.0000"},
        {"local q, r, out = Rotation(10, 20, 30), Rotation(-40, 5, 70), Rotation() mrotation.slerp(out, q, r, 0.3) "
         "return out == q:slerp(r, 0.3)",
         "true"},
        {"return select('#', mrotation.invert(Rotation())) + select('#', mrotation.x(Rotation(), Vector3()))", "0"},
    });
}

TEST_F(RotationScripts, ArchiveFormIsTheSixteenBytes)
{
    vko::Archive archive = vko::testing::writable_archive();
    ScriptGQuat(GQuat(1, -2, 0.5f, 0)).write(archive);
    // Components are stored in the order x, y, z, w as little-endian floats, so -2 is 00 00 00 c0.
    // The length is passed because the bytes contain zeros.
    EXPECT_EQ(vko::testing::archive_bytes(archive),
              std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f\x00\x00\x00\x00", 16));
    ScriptGQuat read;
    read.read(archive);
    EXPECT_EQ(static_cast<const GQuat &>(read), GQuat(1, -2, 0.5f, 0));
    // clone returns a newly allocated object that the caller owns, hence the unique_ptr.
    std::unique_ptr<vko::ScriptValueBase> clone(read.clone());
    // The identifier and size are spelled out as literals, so a change to either constant in the
    // class fails here.
    EXPECT_EQ(clone->type_id(), 0x80A63668u);
    EXPECT_EQ(clone->data_size(), 16u);
    EXPECT_EQ(static_cast<const GQuat &>(*static_cast<ScriptGQuat *>(clone.get())), GQuat(1, -2, 0.5f, 0));
}

// The largest difference of two quaternions, whichever sign the second has.
double quaternion_error(const GQuat &q, const double *e)
{
    // One sign is tried for all four components together. Choosing the better sign for each
    // component alone would accept quaternions of different rotations. For (0, 0, 0, 1) against
    // (0, 0, 0, -1), same is 2 and opposite is 0, so the error is 0.
    const double same = std::max({std::fabs(q.x - e[0]), std::fabs(q.y - e[1]), std::fabs(q.z - e[2]), std::fabs(q.w - e[3])});
    const double opposite =
        std::max({std::fabs(q.x + e[0]), std::fabs(q.y + e[1]), std::fabs(q.z + e[2]), std::fabs(q.w + e[3])});
    return std::min(same, opposite);
}

double vector_error(const Vector3 &v, const double *e)
{
    // The largest error of a single component, not the length of the difference.
    return std::max({std::fabs(v.x - e[0]), std::fabs(v.y - e[1]), std::fabs(v.z - e[2])});
}

// Degrees against radians, a whole turn apart counting as equal.
double angle_error(float degrees, double radians)
{
    // Adding 3π before fmod keeps its argument positive for angles within a half turn of zero,
    // since fmod keeps the sign of its first argument; taking π off again centres the result on 0.
    // For 180 degrees against -π the difference is 2π, so 5π leaves π after fmod and the error is
    // 0.
    const double d = std::fmod(degrees * M_PI / 180.0 - radians + 3 * M_PI, 2 * M_PI) - M_PI;
    return std::fabs(d);
}

TEST_F(RotationScripts, RandomRotationsAgreeWithAnIndependentReference)
{
    const std::string reference = vko::testing::reference_tool_output("rotation_reference.py", {"10000"});
    // One call returns everything to be checked, and the order of its eleven results fixes the
    // stack positions read below.
    run("function case(yaw, pitch, roll, axis, angle, t, v)\n"
        "  local a, b = Rotation(yaw, pitch, roll), Rotation(axis, angle)\n"
        "  return a, a:x(), a:y(), a:z(), a:yaw(), a:pitch(), a:roll(), b, a:slerp(b, t), a * b, v:rotate_with(a)\n"
        "end");

    // The names follow the order of the errors array; both are indexed by the same i.
    const char *aspects[] = {"quaternion", "matrix", "Euler angles", "axis and angle", "slerp", "product", "turned vector"};
    double worst[7] = {};
    int worst_case[7] = {};
    lua_State *L = state();
    std::istringstream lines(reference);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<double> f;
        for (double value; fields >> value;)
            f.push_back(value);
        // A line holds 11 inputs and 31 expected values: a quaternion (4), three axes (9), Euler
        // angles (3), then the axis-angle, slerp and product quaternions (12) and a turned vector
        // (3). ASSERT stops the test here because the code below indexes into f without checking.
        ASSERT_EQ(f.size(), 42u) << line;
        const int top = lua_gettop(L);
        lua_getglobal(L, "case");
        for (int i = 0; i < 3; ++i)
            lua_pushnumber(L, static_cast<float>(f[i]));
        vko::script::push_vector3(L, Vector3(f[3], f[4], f[5]));
        lua_pushnumber(L, static_cast<float>(f[6]));
        lua_pushnumber(L, static_cast<float>(f[7]));
        vko::script::push_vector3(L, Vector3(f[8], f[9], f[10]));
        // Seven arguments, because each vector counts as one, and eleven results. The call
        // consumes the function and its arguments, so the results start at top + 1.
        vko::script::call(L, 7, 11);
        // Both helpers copy the value out of the userdata, whose script data starts at its first
        // byte.
        auto rotation = [&](int result) { return *static_cast<GQuat *>(lua_touserdata(L, top + result)); };
        auto vector = [&](int result) { return *static_cast<Vector3 *>(lua_touserdata(L, top + result)); };
        const double *expected = f.data() + 11;
        const double errors[7] = {
            quaternion_error(rotation(1), expected),
            std::max({vector_error(vector(2), expected + 4), vector_error(vector(3), expected + 7),
                      vector_error(vector(4), expected + 10)}),
            std::max({angle_error(lua_tonumber(L, top + 5), expected[13]),
                      angle_error(lua_tonumber(L, top + 6), expected[14]),
                      angle_error(lua_tonumber(L, top + 7), expected[15])}),
            quaternion_error(rotation(8), expected + 16),
            quaternion_error(rotation(9), expected + 20),
            quaternion_error(rotation(10), expected + 24),
            vector_error(vector(11), expected + 28),
        };
        // Dropping the results keeps the stack from growing over thousands of lines. It comes
        // after the errors are computed, as the userdata may be collected once it is off the
        // stack.
        lua_settop(L, top);
        for (int i = 0; i < 7; ++i) {
            // The strict comparison keeps the first case that reached the worst error, counted
            // from 0.
            if (errors[i] > worst[i]) {
                worst[i] = errors[i];
                worst_case[i] = count;
            }
        }
        ++count;
    }
    // Without this, empty output from the tool would leave every worst error at 0 and pass.
    EXPECT_EQ(count, 10000);
    // One bound serves all aspects; for the Euler angles it is in radians.
    for (int i = 0; i < 7; ++i)
        EXPECT_LE(worst[i], 1e-5) << aspects[i] << ", case " << worst_case[i];
}

} // namespace
