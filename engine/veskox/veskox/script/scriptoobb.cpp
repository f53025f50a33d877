#include "veskox/script/scriptoobb.h"

#include "veskox/math/dicolor.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/vesko.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace vko {

void ScriptOOBB::push_new(lua_State *L, const OOBB &box)
{
    auto object = std::make_unique<ScriptOOBB>(box);
    object->push(L);
    object.release();  // the handle owns it now
}

ScriptOOBB *ScriptVar::to_oobb() const { return to_object<ScriptOOBB>(); }

namespace {

using script::vector3_at;

constexpr auto number = &script::Arg<float>::read;
constexpr auto integer = &script::Arg<int32_t>::read;
constexpr auto push_number = &script::Result<float>::push;
constexpr auto push_bool = &script::Result<bool>::push;

constexpr auto push_vector = &script::return_vector3;

// Another box argument: a live OOBB, else a script error.
const OOBB &box_arg(lua_State *L, int index, const char *method)
{
    const ScriptOOBB *other = script::resolve<ScriptOOBB>(L, index);
    if (other == nullptr)
        luaL_error(L, "OOBB:%s: argument %d is not a live OOBB", method, index - 1);
    return other->box();
}

bool same(const OOBB &a, const OOBB &b) { return a.matrix == b.matrix && a.half_extents == b.half_extents; }

// X, Y, Z and C by their components in turn, then the half extents.
bool less(const OOBB &a, const OOBB &b)
{
    const auto key = [](const OOBB &o) {
        std::array<float, 15> k;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c)
                k[static_cast<size_t>(r * 3 + c)] = o.matrix.m[r][c];
        k[12] = o.half_extents.x;
        k[13] = o.half_extents.y;
        k[14] = o.half_extents.z;
        return k;
    };
    const std::array<float, 15> ka = key(a), kb = key(b);
    return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
}

// OOBB(center, x, y, z): the axes are the directions of x, y and z, the
// half extents their lengths.
int construct(lua_State *L)
{
    const Vector3 &center = vector3_at(L, 2), &x = vector3_at(L, 3), &y = vector3_at(L, 4), &z = vector3_at(L, 5);
    OOBB box;
    box.matrix = Matrix4(x.normalized(), y.normalized(), z.normalized(), center);
    box.half_extents = Vector3(x.length(), y.length(), z.length());
    ScriptOOBB::push_new(L, box);
    return 1;
}

// Two live boxes compare by value; otherwise as handles do.
int equals(lua_State *L)
{
    const ScriptOOBB *a = script::resolve<ScriptOOBB>(L, 1), *b = script::resolve<ScriptOOBB>(L, 2);
    if (a != nullptr && b != nullptr)
        return push_bool(L, same(a->box(), b->box()));
    return ScriptReference<ScriptOOBB>::script_equals(L);
}

int less_than(lua_State *L, ScriptOOBB &self) { return push_bool(L, less(self.box(), box_arg(L, 2, "__lt"))); }

int less_equal(lua_State *L, ScriptOOBB &self)
{
    const OOBB &other = box_arg(L, 2, "__le");
    return push_bool(L, same(self.box(), other) || less(self.box(), other));
}

// The text names the class only, also for a box that is gone.
int text(lua_State *L)
{
    lua_pushliteral(L, "OOBB");
    return 1;
}

int area(lua_State *L, ScriptOOBB &self)
{
    const Vector3 &h = self.box().half_extents;
    return push_number(L, 4.0f * (h.x * h.y + h.y * h.z + h.z * h.x));
}

int volume(lua_State *L, ScriptOOBB &self)
{
    const Vector3 &h = self.box().half_extents;
    return push_number(L, 8.0f * h.x * h.y * h.z);
}

int center(lua_State *L, ScriptOOBB &self) { return push_vector(L, self.box().center()); }

int size(lua_State *L, ScriptOOBB &self) { return push_vector(L, self.box().half_extents * 2.0f); }

// corner(flags): +x half extent with flag 4, +y with 2, +z with 1.
int corner(lua_State *L, ScriptOOBB &self) { return push_vector(L, self.box().corner(integer(L, 2))); }

// edge(i) -> the half axis vector i, 0 to 2.
int edge(lua_State *L, ScriptOOBB &self)
{
    const double i = std::trunc(static_cast<double>(lua_tonumber(L, 2)));
    if (!(i >= 0.0 && i <= 2.0))
        luaL_argerror(L, 2, "edge index 0 to 2 expected");
    const int axis = static_cast<int>(i);
    return push_vector(L, self.box().axis(axis) * self.box().half_extents[axis]);
}

int to_local(lua_State *L, ScriptOOBB &self) { return push_vector(L, self.box().to_local(vector3_at(L, 2))); }

int point_inside(lua_State *L, ScriptOOBB &self) { return push_bool(L, self.box().point_inside(vector3_at(L, 2))); }

int distance_to_point(lua_State *L, ScriptOOBB &self)
{
    return push_number(L, self.box().distance_to_point(vector3_at(L, 2)));
}

// principal_distance(OOBB other) -> the largest separation; negative overlaps.
int principal_distance(lua_State *L, ScriptOOBB &self)
{
    return push_number(L, self.box().principal_distance(box_arg(L, 2, "principal_distance")));
}

// quad_on_plane(Vector3 normal) -> {four Vector3 corners}
int quad_on_plane(lua_State *L, ScriptOOBB &self)
{
    std::array<Vector3, 4> quad;
    self.box().quad_on_plane(vector3_at(L, 2), quad);
    lua_createtable(L, 4, 0);
    for (int i = 0; i < 4; ++i) {
        script::push_vector3(L, quad[static_cast<size_t>(i)]);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

// raycast(Vector3 from, Vector3 to) -> position, normal on a hit; nothing on a miss
int raycast(lua_State *L, ScriptOOBB &self)
{
    const RaycastHit hit = self.box().raycast(vector3_at(L, 2), vector3_at(L, 3));
    if (!hit.hit)
        return 0;
    push_vector(L, hit.position);
    return push_vector(L, hit.normal) + 1;
}

int grow(lua_State *L, ScriptOOBB &self)
{
    const float d = number(L, 2);
    self.box().half_extents += Vector3(d, d, d);
    return 0;
}

int shrink(lua_State *L, ScriptOOBB &self)
{
    const float d = number(L, 2);
    Vector3 &h = self.box().half_extents;
    h = Vector3(std::max(h.x - d, 0.0f), std::max(h.y - d, 0.0f), std::max(h.z - d, 0.0f));
    return 0;
}

// debug_draw(r, g, b): the edges in the engine root's first debug line
// object; without an engine root there is nothing to draw into.
int debug_draw(lua_State *L, ScriptOOBB &self)
{
    const DIColor color(number(L, 2), number(L, 3), number(L, 4), 1.0f);
    if (Vesko *root = Vesko::instance())
        root->add_debug_box(0, self.box(), color.to_argb());
    return 0;
}

} // namespace

void ScriptBinding<ScriptOOBB>::methods(ScriptMethods<ScriptOOBB> &m)
{
    // a == b: two live boxes by value, otherwise as handles
    m.set("__eq", &equals);
    // a < b, a <= b: an order by value
    m.custom<&less_than>("__lt");
    m.custom<&less_equal>("__le");
    // tostring(box) / box:tostring() -> "OOBB"
    m.set("__tostring", &text);
    m.set("tostring", &text);
    // area() -> number
    m.custom<&area>("area");
    // volume() -> number
    m.custom<&volume>("volume");
    // center() -> Vector3
    m.custom<&center>("center");
    // size() -> Vector3, the full extents
    m.custom<&size>("size");
    // corner(flags) -> Vector3: +x with flag 4, +y with 2, +z with 1
    m.custom<&corner>("corner");
    // edge(i) -> Vector3, the half axis i (0 to 2; others an error)
    m.custom<&edge>("edge");
    // to_local(Vector3) -> Vector3
    m.custom<&to_local>("to_local");
    // point_inside(Vector3) -> boolean
    m.custom<&point_inside>("point_inside");
    // distance_to_point(Vector3) -> number
    m.custom<&distance_to_point>("distance_to_point");
    // principal_distance(OOBB) -> number, negative when they overlap
    m.custom<&principal_distance>("principal_distance");
    // quad_on_plane(Vector3 normal) -> {four Vector3 corners}
    m.custom<&quad_on_plane>("quad_on_plane");
    // raycast(Vector3 from, Vector3 to) -> position, normal; nothing on a miss
    m.custom<&raycast>("raycast");
    // grow(d): every half extent, in place
    m.custom<&grow>("grow");
    // shrink(d): every half extent, not below 0, in place
    m.custom<&shrink>("shrink");
    // debug_draw(r, g, b)
    m.custom<&debug_draw>("debug_draw");
    // OOBB(Vector3 center, Vector3 x, Vector3 y, Vector3 z) -> OOBB: axes along x, y, z, half extents their lengths
    m.constructor(&construct);
}

} // namespace vko
