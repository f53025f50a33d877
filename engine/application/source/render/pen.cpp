/*
 * Gives scripts a pen that draws debug lines. Each method finds the pen at stack index 1 and its
 * own arguments from index 2, then adds to the engine root's line object 0 in the pen's colour.
 * Without an engine root, drawing does nothing. Apart from line, which reads its points only once
 * there is a line object, the drawing methods check their arguments first, so a bad argument
 * raises a script error even when nothing can be drawn.
 */
#include "render/pen.h"

#include "veskox/render/lineobject3d.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/vesko.h"

#include "lauxlib.h"
#include "lua.h"

#include <memory>

namespace vko {

namespace {

using script::vector3_at;

// Pi / 180. Scripts give arc angles in degrees while add_arc is handed radians, so 90 becomes
// about 1.5708.
constexpr float DEGREES_TO_RADIANS = 0.017453292f;
const Vector3 UP(0, 0, 1);

// The pen's own defaults, those of the Application's drawing where it has one.
constexpr int CIRCLE_SEGMENTS = 32;
constexpr int SEGMENTS = 20;
constexpr int SPHERE_RINGS = 2;
constexpr int CYLINDER_CIRCLES = 4;
constexpr int SIDE_LINES = 10;
constexpr int PLANE_LINES = 10;
constexpr int TESSELATION_LEVEL = 2;
// Used for both the tube and the ring, as is TORUS_SEGMENTS below.
constexpr int TORUS_CIRCLES = 8;
constexpr int TORUS_SEGMENTS = 16;
constexpr float PLANE_HALF_SIZE = 1.0f;
constexpr float CROSS_HALF_SIZE = 1.0f;

// Only a missing or nil argument takes the fallback; a value that Lua cannot convert to a number
// raises a script error.
float number_or(lua_State *L, int index, float fallback)
{
    return static_cast<float>(luaL_optnumber(L, index, fallback));
}

Vector3 vector_or(lua_State *L, int index, const Vector3 &fallback)
{
    return lua_isnoneornil(L, index) ? fallback : vector3_at(L, index);
}

// A count of segments, rings or lines: a script error above MAX_COUNT.
int count_or(lua_State *L, int index, int fallback)
{
    const lua_Number n = luaL_optnumber(L, index, fallback);
    // Written as a negated <= so that NaN, which fails every comparison, is refused too and never
    // reaches the cast to int.
    if (!(n <= Pen::MAX_COUNT))
        luaL_error(L, "Pen: a count of %f is above %d", static_cast<double>(n), Pen::MAX_COUNT);
    // Testing the sign before the cast keeps huge negative numbers away from a conversion that int
    // could not hold. Fractions are cut, so 7.9 becomes 7, while -0.5 already counts as negative
    // and becomes -1.
    return n < 0 ? -1 : static_cast<int>(n);  // every negative count draws nothing
}

// The 0 returned is the number of script results: drawing methods return nothing, whether or not
// there was a line object to draw on.
template <class Draw> int draw_with(Pen &pen, Draw draw)
{
    if (LineObject3D *lines = pen.lines())
        draw(*lines, pen.color());
    return 0;
}

// set(color): what Draw:pen(...) applies too
void apply_set(lua_State *L, int first, Pen &pen)
{
    // An absent or nil colour leaves the pen's present one. The index differs by caller: set
    // passes 2, after the pen itself, while push_new passes on the one it was given.
    if (!lua_isnoneornil(L, first))
        pen.set_color(script::color_at(L, first).to_argb());
}

int set(lua_State *L, Pen &pen)
{
    apply_set(L, 2, pen);
    return 0;
}

// line(from, to)
int line(lua_State *L, Pen &pen)
{
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_line(vector3_at(L, 2), vector3_at(L, 3), c); });
}

// circle(centre, radius, axis = (0, 0, 1), segments = 32)
int circle(lua_State *L, Pen &pen)
{
    const Vector3 centre = vector3_at(L, 2), axis = vector_or(L, 4, UP);
    const float radius = static_cast<float>(luaL_checknumber(L, 3));
    const int segments = count_or(L, 5, CIRCLE_SEGMENTS);
    // The line object takes its arguments in another order than the script: here the axis comes
    // last, after segments and colour. The order varies between the calls below, so each has to be
    // matched against its own method.
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_circle(centre, radius, segments, c, axis); });
}

// arc(centre, start, degrees, axis = (0, 0, 1), segments = 20)
int arc(lua_State *L, Pen &pen)
{
    const Vector3 centre = vector3_at(L, 2), start = vector3_at(L, 3), axis = vector_or(L, 5, UP);
    const float angle = static_cast<float>(luaL_checknumber(L, 4)) * DEGREES_TO_RADIANS;
    const int segments = count_or(L, 6, SEGMENTS);
    return draw_with(pen,
                     [&](LineObject3D &l, uint32_t c) { l.add_arc(centre, start, angle, segments, c, axis); });
}

// plane(point, normal, half_size = 1, lines = 10)
int plane(lua_State *L, Pen &pen)
{
    // Unlike the axis of a circle or torus, the normal has no default and must be given.
    const Vector3 point = vector3_at(L, 2), normal = vector3_at(L, 3);
    const float half_size = number_or(L, 4, PLANE_HALF_SIZE);
    const int lines = count_or(L, 5, PLANE_LINES);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_plane(point, normal, half_size, c, lines); });
}

// sphere(centre, radius, segments = 20, rings = 2)
int sphere(lua_State *L, Pen &pen)
{
    const Vector3 centre = vector3_at(L, 2);
    const float radius = static_cast<float>(luaL_checknumber(L, 3));
    const int segments = count_or(L, 4, SEGMENTS), rings = count_or(L, 5, SPHERE_RINGS);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_sphere(centre, radius, c, segments, rings); });
}

// half_sphere(centre, radius, axis = (0, 0, 1), segments = 20, rings = 2)
int half_sphere(lua_State *L, Pen &pen)
{
    const Vector3 centre = vector3_at(L, 2), axis = vector_or(L, 4, UP);
    const float radius = static_cast<float>(luaL_checknumber(L, 3));
    const int segments = count_or(L, 5, SEGMENTS), rings = count_or(L, 6, SPHERE_RINGS);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) {
        l.add_half_sphere(centre, radius, axis, c, segments, rings);
    });
}

// tesselated_sphere(centre, radius, level = 2): levels 0 to 5
int tesselated_sphere(lua_State *L, Pen &pen)
{
    const Vector3 centre = vector3_at(L, 2);
    const float radius = static_cast<float>(luaL_checknumber(L, 3));
    const int level = count_or(L, 4, TESSELATION_LEVEL);
    // Every negative level arrives here as -1. For other counts that means drawing nothing, but a
    // level has no such meaning and raises an error. luaL_error does not come back; the return
    // only satisfies the function's type.
    if (level < 0)
        return luaL_error(L, "Pen: tesselation level %d is below 0", level);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_tesselated_sphere(centre, radius, c, level); });
}

// cross(point, half_size = 1)
int cross_lines(lua_State *L, Pen &pen)
{
    const Vector3 point = vector3_at(L, 2);
    const float half_size = number_or(L, 3, CROSS_HALF_SIZE);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_cross(point, half_size, c); });
}

// cylinder(from, to, radius, segments = 20, circles = 4, side_lines = 10)
int cylinder(lua_State *L, Pen &pen)
{
    const Vector3 a = vector3_at(L, 2), b = vector3_at(L, 3);
    const float radius = static_cast<float>(luaL_checknumber(L, 4));
    const int segments = count_or(L, 5, SEGMENTS), circles = count_or(L, 6, CYLINDER_CIRCLES),
              sides = count_or(L, 7, SIDE_LINES);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_cylinder(a, b, radius, c, segments, circles, sides); });
}

// cone(tip, base, radius, segments = 20, side_lines = 10)
int cone(lua_State *L, Pen &pen)
{
    const Vector3 tip = vector3_at(L, 2), base = vector3_at(L, 3);
    const float radius = static_cast<float>(luaL_checknumber(L, 4));
    const int segments = count_or(L, 5, SEGMENTS), sides = count_or(L, 6, SIDE_LINES);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_cone(tip, base, radius, c, segments, sides); });
}

// torus(centre, ring_radius, tube_radius, axis = (0, 0, 1), tube_circles = 8,
//       ring_circles = 8, tube_segments = 16, ring_segments = 16)
int torus(lua_State *L, Pen &pen)
{
    const Vector3 centre = vector3_at(L, 2), axis = vector_or(L, 5, UP);
    const float ring = static_cast<float>(luaL_checknumber(L, 3)), tube = static_cast<float>(luaL_checknumber(L, 4));
    // Follows the signature above: p and q are the circle counts of tube and ring, a and b their
    // segment counts. Each falls back on its own, so giving only p as 4 results in 4, 8, 16, 16.
    const int p = count_or(L, 6, TORUS_CIRCLES), q = count_or(L, 7, TORUS_CIRCLES),
              a = count_or(L, 8, TORUS_SEGMENTS), b = count_or(L, 9, TORUS_SEGMENTS);
    return draw_with(pen, [&](LineObject3D &l, uint32_t c) { l.add_torus(centre, ring, tube, c, axis, p, q, a, b); });
}

// clear(): the line object's clear
int clear(lua_State *, Pen &pen)
{
    // The line object is shared by every pen, so this also removes what other pens have drawn.
    if (LineObject3D *lines = pen.lines())
        lines->clear();
    return 0;
}

} // namespace

LineObject3D *Pen::lines() const
{
    // Looked up on each call, so a pen keeps no pointer to the line object and can be created
    // before there is an engine root.
    Vesko *root = Vesko::instance();
    return root ? &root->debug_line_object(0) : nullptr;
}

int Pen::push_new(lua_State *L, int first)
{
    // Holds the pen until push has made the handle. Without the release afterwards, the pen would
    // be deleted on return while the script's handle still refers to it.
    auto pen = std::make_unique<Pen>();
    apply_set(L, first, *pen);
    pen->push(L);
    pen.release();  // the handle owns it now
    return 1;
}

// The string is the name scripts call, and it need not match the function: cross_lines is reached
// as "cross".
void ScriptBinding<Pen>::methods(ScriptMethods<Pen> &m)
{
    m.custom<&set>("set");                             // set(color)
    m.custom<&line>("line");                           // line(from, to)
    m.custom<&circle>("circle");                       // circle(centre, radius, axis, segments)
    m.custom<&arc>("arc");                             // arc(centre, start, degrees, axis, segments)
    m.custom<&plane>("plane");                         // plane(point, normal, half_size, lines)
    m.custom<&sphere>("sphere");                       // sphere(centre, radius, segments, rings)
    m.custom<&half_sphere>("half_sphere");             // half_sphere(centre, radius, axis, segments, rings)
    m.custom<&tesselated_sphere>("tesselated_sphere"); // tesselated_sphere(centre, radius, level)
    m.custom<&cross_lines>("cross");                   // cross(point, half_size)
    m.custom<&cylinder>("cylinder");                   // cylinder(from, to, radius, segments, circles, side_lines)
    m.custom<&cone>("cone");                           // cone(tip, base, radius, segments, side_lines)
    m.custom<&torus>("torus");                         // torus(centre, ring, tube, axis, p, q, a, b)
    m.custom<&clear>("clear");                         // clear()
}

} // namespace vko
