#include "veskox/script/scriptvector3.h"

#include "veskox/files/archive.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/polar.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/utility/random.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vko {

void ScriptVector3::read(Archive &archive) { archive.checked_read(data(), DATA_SIZE); }

void ScriptVector3::write(Archive &archive) const
{
    archive.checked_write(static_cast<const Vector3 *>(this), DATA_SIZE);
}

namespace script {

void push_vector3(lua_State *L, const Vector3 &v)
{
    register_value_class_once<ScriptVector3>();
    push_value(L, class_index<ScriptVector3>, &v, sizeof v);
}

Vector3 *find_vector3(lua_State *L, int index)
{
    return static_cast<Vector3 *>(find_value_data(L, index, class_index<ScriptVector3>, ScriptVector3::DATA_SIZE));
}

Vector3 random_in_cone(const Vector3 &v, float half_angle)
{
    const float theta = random_float() * half_angle * 3.1415927f / 180.0f;
    const float phi = random_float() * 6.2831855f;
    const Vector3 n = v.perpendicular().normalized();
    return v * std::cos(theta) + (n * std::cos(phi) + cross(v, n) * std::sin(phi)) * std::sin(theta);
}

Vector3 random_orthogonal(const Vector3 &v)
{
    const float phi = random_float() * 6.2831855f;
    const Vector3 n = v.perpendicular().normalized();
    return n * std::cos(phi) + cross(v, n) * std::sin(phi);
}

Vector3 step_toward(const Vector3 &from, const Vector3 &to, float distance, bool *reached)
{
    const Vector3 delta = to - from;
    const bool near = delta.length_squared() <= distance * distance;
    if (reached != nullptr)
        *reached = near;
    return near ? to : from + delta.normalized() * distance;
}

} // namespace script

namespace {

using script::vector3_at;

// Numbers as Lua converts them, 0 for anything else.
constexpr auto number = &script::Arg<float>::read;
constexpr auto push_number = &script::Result<float>::push;
constexpr auto push_bool = &script::Result<bool>::push;

int push(lua_State *L, const Vector3 &v)
{
    script::push_vector3(L, v);
    return 1;
}

// The receiver, copied through the argument cache.
const Vector3 &self(lua_State *L) { return script::arg_vector3(L, 1); }

int push_text(lua_State *L, const Vector3 &v)
{
    const std::string text = "Vector3(" + general_number_text(v.x) + ", " + general_number_text(v.y) + ", " +
                             general_number_text(v.z) + ")";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// In degrees; a zero vector on either side gives 90.
float angle_between(const Vector3 &a, const Vector3 &b)
{
    return std::acos(std::clamp(dot(a.normalized(), b.normalized()), -1.0f, 1.0f)) * 57.295776f;
}

Vector3 rotated(const Vector3 &v, const GQuat &q)
{
    Matrix4 m;
    q.to_matrix(m);
    return m.transform_vector(v);
}

bool less(const Vector3 &a, const Vector3 &b)
{
    if (a.x != b.x)
        return a.x < b.x;
    if (a.y != b.y)
        return a.y < b.y;
    return a.z < b.z;
}

// Vector3(x, y, z): missing or non-numeric components are 0.
int construct(lua_State *L) { return push(L, Vector3(number(L, 2), number(L, 3), number(L, 4))); }

// Vector3 and number in either order; anything else gives the zero vector.
int multiply(lua_State *L)
{
    const Vector3 *v = script::find_vector3(L, 1);
    if (v != nullptr && lua_isnumber(L, 2))
        return push(L, *v * number(L, 2));
    v = script::find_vector3(L, 2);
    if (v != nullptr && lua_isnumber(L, 1))
        return push(L, *v * number(L, 1));
    return push(L, Vector3());
}

// Vector3 by a non-zero number; anything else gives the zero vector.
int divide(lua_State *L)
{
    const Vector3 *v = script::find_vector3(L, 1);
    const float divisor = lua_isnumber(L, 2) ? number(L, 2) : 0.0f;
    if (v == nullptr || divisor == 0.0f)
        return push(L, Vector3());
    return push(L, *v * (1.0f / divisor));
}

// v.x, v[1] (numbers truncated), then the class table's own entries.
int index(lua_State *L)
{
    const Vector3 &v = self(L);
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const lua_Number n = lua_tonumber(L, 2);
        if (n >= 1 && n < 4)
            return push_number(L, v[static_cast<int>(n) - 1]);
    } else if (lua_type(L, 2) == LUA_TSTRING) {
        size_t length = 0;
        const char *key = lua_tolstring(L, 2, &length);
        if (length == 1 && key[0] >= 'x' && key[0] <= 'z')
            return push_number(L, v[key[0] - 'x']);
    }
    lua_getmetatable(L, 1);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

Vector3 with(const Vector3 &v, int component, float value)
{
    Vector3 r = v;
    r[component] = value;
    return r;
}

const luaL_Reg MEMBERS[] = {
    // a + b -> Vector3
    {"__add", [](lua_State *L) { return push(L, self(L) + vector3_at(L, 2)); }},
    // a - b -> Vector3
    {"__sub", [](lua_State *L) { return push(L, self(L) - vector3_at(L, 2)); }},
    // v * n, n * v -> Vector3; any other pair the zero vector
    {"__mul", &multiply},
    // v / n -> Vector3; n zero or not a number the zero vector
    {"__div", &divide},
    // -v -> Vector3
    {"__unm", [](lua_State *L) { return push(L, -self(L)); }},
    // a == b -> boolean
    {"__eq", [](lua_State *L) { return push_bool(L, self(L) == vector3_at(L, 2)); }},
    // a < b, a <= b -> boolean, by x, then y, then z
    {"__lt", [](lua_State *L) { return push_bool(L, less(self(L), vector3_at(L, 2))); }},
    {"__le", [](lua_State *L) { return push_bool(L, less(self(L), vector3_at(L, 2)) || self(L) == vector3_at(L, 2)); }},
    // v.x, v.y, v.z, v[1] to v[3] -> number; other names the members
    {"__index", &index},
    // v.x = n: accepted, and changes nothing
    {"__newindex", [](lua_State *) { return 0; }},
    // tostring(v) / v:tostring() -> "Vector3(x, y, z)"
    {"__tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    {"tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    // length() -> number
    {"length", [](lua_State *L) { return push_number(L, self(L).length()); }},
    // normalized() -> Vector3
    {"normalized", [](lua_State *L) { return push(L, self(L).normalized()); }},
    // with_x(number) -> Vector3, and the same for y and z
    {"with_x", [](lua_State *L) { return push(L, with(self(L), 0, number(L, 2))); }},
    {"with_y", [](lua_State *L) { return push(L, with(self(L), 1, number(L, 2))); }},
    {"with_z", [](lua_State *L) { return push(L, with(self(L), 2, number(L, 2))); }},
    // cross(Vector3) -> Vector3, dot(Vector3) -> number, angle(Vector3) -> degrees
    {"cross", [](lua_State *L) { return push(L, cross(self(L), vector3_at(L, 2))); }},
    {"dot", [](lua_State *L) { return push_number(L, dot(self(L), vector3_at(L, 2))); }},
    {"angle", [](lua_State *L) { return push_number(L, angle_between(self(L), vector3_at(L, 2))); }},
    // rotate_with(Rotation) -> Vector3
    {"rotate_with", [](lua_State *L) { return push(L, rotated(self(L), script::rotation_at(L, 2))); }},
    // spread(degrees) -> Vector3: the half angle is limited to 89
    {"spread",
     [](lua_State *L) { return push(L, script::random_in_cone(self(L), std::min(std::fabs(number(L, 2)), 89.0f))); }},
    // random_orthogonal() -> Vector3
    {"random_orthogonal", [](lua_State *L) { return push(L, script::random_orthogonal(self(L))); }},
    // to_polar() -> Polar from the origin
    {"to_polar",
     [](lua_State *L) {
         script::push_polar(L, rect_to_polar(self(L), Vector3()));
         return 1;
     }},
    // to_polar_with_reference(Vector3 forward, Vector3 up) -> Polar
    {"to_polar_with_reference",
     [](lua_State *L) {
         const Vector3 v = self(L);
         script::push_polar(L, rect_to_polar_with_reference(v, vector3_at(L, 2), vector3_at(L, 3)));
         return 1;
     }},
    {nullptr, nullptr},
};

// get_index(a, i) and set_index(a, i, n) count from 0.
int component(lua_State *L, int index)
{
    const float i = number(L, index);
    if (!(i > -1.0f && i < 3.0f))
        luaL_argerror(L, index, "component index 0 to 2 expected");
    return static_cast<int>(i);
}

// step(out, from, to, distance): out := from moved toward to by at most
// distance; to itself when it is that near.
int step(lua_State *L)
{
    const Vector3 from = vector3_at(L, 2);
    const Vector3 to = vector3_at(L, 3);
    vector3_at(L, 1) = script::step_toward(from, to, number(L, 4));
    return 0;
}

Vector3 component_min(const Vector3 &a, const Vector3 &b)
{
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}

Vector3 component_max(const Vector3 &a, const Vector3 &b)
{
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

// The writers overwrite their first argument and return nothing.
const luaL_Reg MVECTOR3[] = {
    // set(a, b): a := b
    {"set", [](lua_State *L) { vector3_at(L, 1) = vector3_at(L, 2); return 0; }},
    // set_static(a, x, y, z)
    {"set_static", [](lua_State *L) { vector3_at(L, 1) = Vector3(number(L, 2), number(L, 3), number(L, 4)); return 0; }},
    // x(a), y(a), z(a) -> number
    {"x", [](lua_State *L) { return push_number(L, vector3_at(L, 1).x); }},
    {"y", [](lua_State *L) { return push_number(L, vector3_at(L, 1).y); }},
    {"z", [](lua_State *L) { return push_number(L, vector3_at(L, 1).z); }},
    // set_x(a, n), set_y(a, n), set_z(a, n)
    {"set_x", [](lua_State *L) { vector3_at(L, 1).x = number(L, 2); return 0; }},
    {"set_y", [](lua_State *L) { vector3_at(L, 1).y = number(L, 2); return 0; }},
    {"set_z", [](lua_State *L) { vector3_at(L, 1).z = number(L, 2); return 0; }},
    // get_index(a, i) -> number, i from 0 to 2 (others an error)
    {"get_index", [](lua_State *L) { return push_number(L, vector3_at(L, 1)[component(L, 2)]); }},
    // set_index(a, i, n)
    {"set_index", [](lua_State *L) { vector3_at(L, 1)[component(L, 2)] = number(L, 3); return 0; }},
    // less(a, b): b is greater on every axis
    {"less",
     [](lua_State *L) {
         const Vector3 &a = vector3_at(L, 1), &b = vector3_at(L, 2);
         return push_bool(L, b.x > a.x && b.y > a.y && b.z > a.z);
     }},
    // equal(a, b), not_equal(a, b) -> boolean
    {"equal", [](lua_State *L) { return push_bool(L, vector3_at(L, 1) == vector3_at(L, 2)); }},
    {"not_equal", [](lua_State *L) { return push_bool(L, !(vector3_at(L, 1) == vector3_at(L, 2))); }},
    // negate(a)
    {"negate", [](lua_State *L) { vector3_at(L, 1) = -vector3_at(L, 1); return 0; }},
    // set_zero(a)
    {"set_zero", [](lua_State *L) { vector3_at(L, 1) = Vector3(); return 0; }},
    // is_zero(a) -> boolean
    {"is_zero", [](lua_State *L) { return push_bool(L, vector3_at(L, 1) == Vector3()); }},
    // min(a, b), max(a, b): a := each component's smaller or larger
    {"min", [](lua_State *L) { vector3_at(L, 1) = component_min(vector3_at(L, 1), vector3_at(L, 2)); return 0; }},
    {"max", [](lua_State *L) { vector3_at(L, 1) = component_max(vector3_at(L, 1), vector3_at(L, 2)); return 0; }},
    // add(a, b), subtract(a, b): a := a + b, a - b
    {"add", [](lua_State *L) { vector3_at(L, 1) += vector3_at(L, 2); return 0; }},
    {"subtract", [](lua_State *L) { vector3_at(L, 1) -= vector3_at(L, 2); return 0; }},
    // multiply(a, n): a := a * n
    {"multiply", [](lua_State *L) { vector3_at(L, 1) *= number(L, 2); return 0; }},
    // divide(a, n): no test for zero
    {"divide", [](lua_State *L) { vector3_at(L, 1) *= 1.0f / number(L, 2); return 0; }},
    // normalize(a) -> the length a had
    {"normalize",
     [](lua_State *L) {
         Vector3 &a = vector3_at(L, 1);
         const float length = a.length();
         a = a.normalized();
         return push_number(L, length);
     }},
    // length(a) -> number
    {"length", [](lua_State *L) { return push_number(L, vector3_at(L, 1).length()); }},
    // distance(a, b) -> number
    {"distance", [](lua_State *L) { return push_number(L, (vector3_at(L, 1) - vector3_at(L, 2)).length()); }},
    // set_length(a, n): a zero vector stays zero
    {"set_length",
     [](lua_State *L) {
         Vector3 &a = vector3_at(L, 1);
         const double length = a.precise_length();
         if (length > 0)
             a *= static_cast<float>(number(L, 2) / length);
         return 0;
     }},
    // dot(a, b) -> number
    {"dot", [](lua_State *L) { return push_number(L, dot(vector3_at(L, 1), vector3_at(L, 2))); }},
    // cross(out, a, b)
    {"cross", [](lua_State *L) { vector3_at(L, 1) = cross(vector3_at(L, 2), vector3_at(L, 3)); return 0; }},
    // spread(a, degrees): the angle as given, without the method's limit
    {"spread", [](lua_State *L) { vector3_at(L, 1) = script::random_in_cone(vector3_at(L, 1), number(L, 2)); return 0; }},
    // random_orthogonal(a): a := a random vector at right angles to it
    {"random_orthogonal", [](lua_State *L) { vector3_at(L, 1) = script::random_orthogonal(vector3_at(L, 1)); return 0; }},
    // rotate_with(a, Rotation)
    {"rotate_with", [](lua_State *L) { vector3_at(L, 1) = rotated(vector3_at(L, 1), script::rotation_at(L, 2)); return 0; }},
    // angle(a, b) -> degrees
    {"angle", [](lua_State *L) { return push_number(L, angle_between(vector3_at(L, 1), vector3_at(L, 2))); }},
    // lerp(out, a, b, t)
    {"lerp",
     [](lua_State *L) {
         const float t = number(L, 4);
         vector3_at(L, 1) = vector3_at(L, 3) * t + vector3_at(L, 2) * (1.0f - t);
         return 0;
     }},
    // step(out, from, to, distance): out := from moved toward to by at most distance
    {"step", &step},
    // copy(a) -> a new Vector3
    {"copy", [](lua_State *L) { return push(L, vector3_at(L, 1)); }},
    {nullptr, nullptr},
};

} // namespace

const script::ValueTypeEntry<ScriptVector3> vector3_entry;

void ScriptBinding<ScriptVector3>::methods(ScriptMethods<ScriptVector3> &m)
{
    // Vector3(x, y, z) -> Vector3; the methods are MEMBERS above
    script::add_value_members(m.state(), m.table(), MEMBERS, &construct);
}

namespace script {

void open_mvector3(lua_State *L) { set_library(L, "mvector3", MVECTOR3); }

} // namespace script

} // namespace vko
