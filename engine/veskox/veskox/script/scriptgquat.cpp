#include "veskox/script/scriptgquat.h"

#include "veskox/files/archive.h"
#include "veskox/math/matrix4.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <cmath>
#include <string>

namespace vko {

void ScriptGQuat::read(Archive &archive) { archive.checked_read(data(), DATA_SIZE); }

void ScriptGQuat::write(Archive &archive) const { archive.checked_write(static_cast<const GQuat *>(this), DATA_SIZE); }

namespace {

// Both factors are floats, applied in this order, as scripts have always
// been converted.
float radians(float degrees) { return degrees * 0.0055555557f * 3.1415927f; }
float degrees(float radians) { return radians * 57.295776f; }

GQuat from_rows(const Vector3 &x, const Vector3 &y, const Vector3 &z)
{
    GQuat q;
    q.from_matrix(Matrix4(x, y, z, Vector3()));
    return q;
}

} // namespace

namespace script {

void push_rotation(lua_State *L, const GQuat &q)
{
    register_value_class_once<ScriptGQuat>();
    push_value(L, class_index<ScriptGQuat>, &q, sizeof q);
}

GQuat rotation_from_euler(float yaw, float pitch, float roll)
{
    Matrix4 m;
    m.set_euler(radians(yaw), radians(pitch), radians(roll));
    GQuat q;
    q.from_matrix(m);
    return q;
}

GQuat rotation_from_axis_angle(const Vector3 &axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis.normalized(), radians(angle));
    return q;
}

GQuat rotation_from_axes(const Vector3 &x, const Vector3 &y, const Vector3 &z)
{
    return from_rows(x.normalized(), y.normalized(), z.normalized());
}

// The up row keeps the length it has after losing its forward part; the
// matrix conversion normalises it.
GQuat rotation_looking(const Vector3 &forward, const Vector3 &up)
{
    const Vector3 f = forward.normalized();
    const Vector3 u = up.normalized();
    const Vector3 side = u - f * dot(f, u);
    return from_rows(cross(f, side), f, side);
}

} // namespace script

namespace {

using script::rotation_at;
using script::vector3_at;

// Numbers as Lua converts them, 0 for anything else.
constexpr auto number = &script::Arg<float>::read;
constexpr auto push_number = &script::Result<float>::push;
constexpr auto push_bool = &script::Result<bool>::push;

constexpr auto push = &script::return_rotation;

constexpr auto push_vector = &script::return_vector3;

// The receiver, copied through the argument cache.
const GQuat &self(lua_State *L) { return script::arg_rotation(L, 1); }

Matrix4 matrix_of(const GQuat &q)
{
    Matrix4 m;
    q.to_matrix(m);
    return m;
}

// Yaw, pitch and roll in degrees.
Vector3 euler_of(const GQuat &q)
{
    float yaw = 0, pitch = 0, roll = 0;
    matrix_of(q).get_euler(yaw, pitch, roll);
    return {degrees(yaw), degrees(pitch), degrees(roll)};
}

int push_text(lua_State *L, const GQuat &q)
{
    const Vector3 e = euler_of(q);
    const std::string text = "Rotation(" + general_number_text(e.x) + ", " + general_number_text(e.y) + ", " +
                             general_number_text(e.z) + ")";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

GQuat inverse(GQuat q)
{
    q.invert();
    return q;
}

// The rotation that turns a into b.
GQuat difference(const GQuat &a, const GQuat &b) { return b * inverse(a); }

GQuat slerped(const GQuat &a, const GQuat &b, float t)
{
    GQuat q;
    q.slerp(a, b, t);
    return q;
}

GQuat from_euler_arguments(lua_State *L, int first)
{
    return script::rotation_from_euler(number(L, first), number(L, first + 1), number(L, first + 2));
}

// From the arguments after the class table, the forms tried in order:
// (yaw[, pitch, roll]), (Vector3 axis, angle), (Vector3 x, y, z),
// (Vector3 forward, up); anything else is the identity.
int construct(lua_State *L)
{
    if (lua_type(L, 2) == LUA_TNUMBER)
        return push(L, from_euler_arguments(L, 2));
    const Vector3 *a = script::find_vector3(L, 2);
    if (a != nullptr && lua_type(L, 3) == LUA_TNUMBER)
        return push(L, script::rotation_from_axis_angle(*a, number(L, 3)));
    const Vector3 *b = a != nullptr ? script::find_vector3(L, 3) : nullptr;
    if (b != nullptr) {
        const Vector3 *c = script::find_vector3(L, 4);
        if (c != nullptr)
            return push(L, script::rotation_from_axes(*a, *b, *c));
        if (lua_gettop(L) == 3)
            return push(L, script::rotation_looking(*a, *b));
    }
    return push(L, GQuat::identity());
}

// look_at(forward, up) or look_at(from, to, up), the receiver ignored.
int look_at(lua_State *L)
{
    if (lua_isnoneornil(L, 4))
        return push(L, script::rotation_looking(vector3_at(L, 2), vector3_at(L, 3)));
    return push(L, script::rotation_looking(vector3_at(L, 3) - vector3_at(L, 2), vector3_at(L, 4)));
}

// Members marked "receiver ignored" are called as methods of the class
// table or of any Rotation; their arguments begin at the second position.
const luaL_Reg MEMBERS[] = {
    // a * b -> Rotation
    {"__mul", [](lua_State *L) { return push(L, self(L) * rotation_at(L, 2)); }},
    // a == b -> boolean
    {"__eq", [](lua_State *L) { return push_bool(L, self(L) == rotation_at(L, 2)); }},
    // tostring(q) / q:tostring() -> "Rotation(yaw, pitch, roll)"
    {"__tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    {"tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    // inverse() -> Rotation
    {"inverse", [](lua_State *L) { return push(L, inverse(self(L))); }},
    // yaw(), pitch(), roll() -> degrees
    {"yaw", [](lua_State *L) { return push_number(L, euler_of(self(L)).x); }},
    {"pitch", [](lua_State *L) { return push_number(L, euler_of(self(L)).y); }},
    {"roll", [](lua_State *L) { return push_number(L, euler_of(self(L)).z); }},
    // x(), y(), z() -> the turned axis as a Vector3
    {"x", [](lua_State *L) { return push_vector(L, matrix_of(self(L)).row(0)); }},
    {"y", [](lua_State *L) { return push_vector(L, matrix_of(self(L)).row(1)); }},
    {"z", [](lua_State *L) { return push_vector(L, matrix_of(self(L)).row(2)); }},
    // slerp(Rotation b, t)
    {"slerp", [](lua_State *L) { return push(L, slerped(self(L), rotation_at(L, 2), number(L, 3))); }},
    // yaw_pitch_roll(yaw, pitch, roll), receiver ignored
    {"yaw_pitch_roll", [](lua_State *L) { return push(L, from_euler_arguments(L, 2)); }},
    // vector_rotation(Vector3 axis, degrees), receiver ignored
    {"vector_rotation",
     [](lua_State *L) { return push(L, script::rotation_from_axis_angle(vector3_at(L, 2), number(L, 3))); }},
    // rotation_difference(Rotation a, Rotation b) -> b·a⁻¹, receiver ignored
    {"rotation_difference", [](lua_State *L) { return push(L, difference(rotation_at(L, 2), rotation_at(L, 3))); }},
    // xyz(Vector3 x, Vector3 y, Vector3 z), receiver ignored
    {"xyz",
     [](lua_State *L) {
         return push(L, script::rotation_from_axes(vector3_at(L, 2), vector3_at(L, 3), vector3_at(L, 4)));
     }},
    // look_at(Vector3 forward, Vector3 up) or look_at(from, to, up) -> Rotation, receiver ignored
    {"look_at", &look_at},
    {nullptr, nullptr},
};

// The writers overwrite their first argument and return nothing.
const luaL_Reg MROTATION[] = {
    // set_zero(q): the identity
    {"set_zero", [](lua_State *L) { rotation_at(L, 1) = GQuat::identity(); return 0; }},
    // set_yaw_pitch_roll(q, yaw, pitch, roll)
    {"set_yaw_pitch_roll", [](lua_State *L) { rotation_at(L, 1) = from_euler_arguments(L, 2); return 0; }},
    // set_axis_angle(q, Vector3 axis, degrees)
    {"set_axis_angle",
     [](lua_State *L) {
         rotation_at(L, 1) = script::rotation_from_axis_angle(vector3_at(L, 2), number(L, 3));
         return 0;
     }},
    // set_xyz(q, Vector3 x, Vector3 y, Vector3 z)
    {"set_xyz",
     [](lua_State *L) {
         rotation_at(L, 1) = script::rotation_from_axes(vector3_at(L, 2), vector3_at(L, 3), vector3_at(L, 4));
         return 0;
     }},
    // set_look_at(q, Vector3 forward, Vector3 up)
    {"set_look_at",
     [](lua_State *L) {
         rotation_at(L, 1) = script::rotation_looking(vector3_at(L, 2), vector3_at(L, 3));
         return 0;
     }},
    // set_look_from_to(q, Vector3 from, Vector3 to, Vector3 up)
    {"set_look_from_to",
     [](lua_State *L) {
         rotation_at(L, 1) = script::rotation_looking(vector3_at(L, 3) - vector3_at(L, 2), vector3_at(L, 4));
         return 0;
     }},
    // rotation_difference(out, a, b): out := b·a⁻¹
    {"rotation_difference",
     [](lua_State *L) {
         rotation_at(L, 1) = difference(rotation_at(L, 2), rotation_at(L, 3));
         return 0;
     }},
    // multiply(a, b): a := a·b
    {"multiply", [](lua_State *L) { rotation_at(L, 1) = rotation_at(L, 1) * rotation_at(L, 2); return 0; }},
    // equal(a, b) -> boolean
    {"equal", [](lua_State *L) { return push_bool(L, rotation_at(L, 1) == rotation_at(L, 2)); }},
    // invert(q)
    {"invert", [](lua_State *L) { rotation_at(L, 1).invert(); return 0; }},
    // yaw(q), pitch(q), roll(q) -> degrees
    {"yaw", [](lua_State *L) { return push_number(L, euler_of(rotation_at(L, 1)).x); }},
    {"pitch", [](lua_State *L) { return push_number(L, euler_of(rotation_at(L, 1)).y); }},
    {"roll", [](lua_State *L) { return push_number(L, euler_of(rotation_at(L, 1)).z); }},
    // x(q, Vector3 out): out := the turned x axis; y and z alike
    {"x", [](lua_State *L) { vector3_at(L, 2) = matrix_of(rotation_at(L, 1)).row(0); return 0; }},
    {"y", [](lua_State *L) { vector3_at(L, 2) = matrix_of(rotation_at(L, 1)).row(1); return 0; }},
    {"z", [](lua_State *L) { vector3_at(L, 2) = matrix_of(rotation_at(L, 1)).row(2); return 0; }},
    // slerp(out, a, b, t)
    {"slerp",
     [](lua_State *L) {
         rotation_at(L, 1) = slerped(rotation_at(L, 2), rotation_at(L, 3), number(L, 4));
         return 0;
     }},
    {nullptr, nullptr},
};

} // namespace

const script::ValueTypeEntry<ScriptGQuat> rotation_entry;

void ScriptBinding<ScriptGQuat>::methods(ScriptMethods<ScriptGQuat> &m)
{
    // Rotation(yaw[, pitch, roll]), Rotation(Vector3 axis, angle),
    // Rotation(Vector3 x, y, z), Rotation(Vector3 forward, up) -> Rotation;
    // the methods are MEMBERS above
    script::add_value_members(m.state(), m.table(), MEMBERS, &construct);
}

namespace script {

void open_mrotation(lua_State *L) { set_library(L, "mrotation", MROTATION); }

} // namespace script

} // namespace vko
