#include "render/brush.h"

#include "physics/body.h"
#include "render/draw.h"
#include "render/unitbounds.h"

#include "veskox/fonts/font.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/math/dicolor.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vko {

namespace {

// The draw-state words of the blend modes: switch, source, destination.
struct BlendMode {
    const char *name;
    int32_t words[3];
    bool clears_last_word;
};
constexpr BlendMode BLEND_MODES[] = {
    {"opacity", {1, 4, 5}, true},
    {"add", {1, 1, 1}, true},
    {"opacity_add", {1, 4, 1}, true},
    {"solid", {2, 1, 0}, false},
};

// Script defaults of the shapes.
const Vector3 UP(0, 0, 1);
constexpr int SEGMENTS = 20;
constexpr int SPHERE_LEVEL = 2;
constexpr int TORUS_MINOR_SEGMENTS = 8;
constexpr int TORUS_MAJOR_SEGMENTS = 16;
constexpr float LINE_WIDTH = 0.1f;
// Text runs right and, as the font's glyph offsets do, down: down the screen
// in screen space, down the world's z axis elsewhere.
const Vector3 TEXT_RIGHT(1, 0, 0), SCREEN_DOWN(0, -1, 0), WORLD_DOWN(0, 0, -1);

using script::vector3_at;

float number_at(lua_State *L, int index) { return static_cast<float>(lua_tonumber(L, index)); }

Vector3 vector_or(lua_State *L, int index, const Vector3 &fallback)
{
    return lua_isnoneornil(L, index) ? fallback : vector3_at(L, index);
}

// A segment count: a script error above MAX_SEGMENTS; negatives draw nothing.
int32_t segments_or(lua_State *L, int index, int fallback)
{
    const lua_Number n = luaL_optnumber(L, index, fallback);
    if (!(n <= Brush::MAX_SEGMENTS))
        luaL_error(L, "Brush: a count of %f is above %d", static_cast<double>(n), Brush::MAX_SEGMENTS);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t level_or(lua_State *L, int index)
{
    const lua_Number n = luaL_optnumber(L, index, SPHERE_LEVEL);
    if (!(n >= 0))
        luaL_error(L, "Brush: a sphere needs 0 or more subdivisions, not %f", static_cast<double>(n));
    return script::number_to<int32_t>(n);
}

// The drawer's checks (room, sphere levels, fonts) become script errors.
template <class Call> int script_errors(lua_State *L, Call call)
{
    std::string message;
    try {
        call();
        return 0;
    } catch (const ErrorWithCStack &error) {
        message = error.what();
    }
    return luaL_error(L, "%s", message.c_str());
}

// What set(...) and Draw:brush(...) apply: a colour, a template name or a
// persistence per argument.
void apply_set(lua_State *L, int first, Brush &brush)
{
    for (int index = first; index <= lua_gettop(L); ++index) {
        if (const DIColor *color = script::find_color(L, index))
            brush.set_color(color->to_argb());
        else if (lua_type(L, index) == LUA_TSTRING)
            brush.set_render_template(idstring(lua_tostring(L, index)));
        else if (lua_type(L, index) == LUA_TNUMBER)
            brush.set_persistence(number_at(L, index));
    }
}

int set(lua_State *L, Brush &brush)
{
    apply_set(L, 2, brush);
    return 0;
}

// set_color(color) or set_color(r, g, b, a = 1)
int set_color(lua_State *L, Brush &brush)
{
    if (const DIColor *color = script::find_color(L, 2))
        brush.set_color(color->to_argb());
    else
        brush.set_color(number_at(L, 2), number_at(L, 3), number_at(L, 4),
                        static_cast<float>(luaL_optnumber(L, 5, 1)));
    return 0;
}

int set_font(lua_State *L, Brush &brush)
{
    const idstring name = script::Arg<idstring>::read(L, 2);
    bool found = false;
    script_errors(L, [&] { found = brush.set_font(name, number_at(L, 3)); });
    if (!found)
        return luaL_error(L, "Brush: no font named '%s'", name.c_str());
    return 0;
}

// A shape looks for its batch by its reserve; one that draws more than that
// asks for what it draws, so that the batch it is given can hold it.
template <class Draw> int shape(lua_State *L, Brush &brush, size_t vertices, Draw draw)
{
    return script_errors(L, [&] { draw(brush.atom(std::max(vertices, Brush::SHAPE_RESERVE)), brush.color()); });
}

size_t count(int32_t n) { return n < 0 ? 0 : static_cast<size_t>(n); }

// line(from, to, width = 0.1, normal = (0, 0, 1))
int line(lua_State *L, Brush &brush)
{
    const Vector3 from = vector3_at(L, 2), to = vector3_at(L, 3), normal = vector_or(L, 5, UP);
    const float width = static_cast<float>(luaL_optnumber(L, 4, LINE_WIDTH));
    return shape(L, brush, 6, [&](TriDrawerAtom &a, uint32_t c) { a.line(from, to, width, normal, c); });
}

// disc(centre, radius, normal = (0, 0, 1), segments = 20)
int disc(lua_State *L, Brush &brush)
{
    const Vector3 centre = vector3_at(L, 2), normal = vector_or(L, 4, UP);
    const float radius = number_at(L, 3);
    const int32_t n = segments_or(L, 5, SEGMENTS);
    return shape(L, brush, 3 * count(n), [&](TriDrawerAtom &a, uint32_t c) { a.disc(centre, radius, n, c, normal); });
}

// circle(centre, radius, thickness, normal = (0, 0, 1), segments = 20)
int circle(lua_State *L, Brush &brush)
{
    const Vector3 centre = vector3_at(L, 2), normal = vector_or(L, 5, UP);
    const float radius = number_at(L, 3), thickness = number_at(L, 4);
    const int32_t n = segments_or(L, 6, SEGMENTS);
    return shape(L, brush, 6 * count(n),
                 [&](TriDrawerAtom &a, uint32_t c) { a.circle(centre, radius, thickness, n, c, normal); });
}

// triangle(a, b, c)
int triangle(lua_State *L, Brush &brush)
{
    const Vector3 p0 = vector3_at(L, 2), p1 = vector3_at(L, 3), p2 = vector3_at(L, 4);
    return shape(L, brush, 3, [&](TriDrawerAtom &a, uint32_t c) { a.triangle(p0, p1, p2, c); });
}

// quad(p0, p1, p2, p3)
int quad(lua_State *L, Brush &brush)
{
    const Vector3 p0 = vector3_at(L, 2), p1 = vector3_at(L, 3), p2 = vector3_at(L, 4), p3 = vector3_at(L, 5);
    return shape(L, brush, 6, [&](TriDrawerAtom &a, uint32_t c) { a.quad(p0, p1, p2, p3, c); });
}

// convex({point, ...})
int convex(lua_State *L, Brush &brush)
{
    luaL_checktype(L, 2, LUA_TTABLE);
    std::vector<Vector3> points;
    const size_t n = lua_objlen(L, 2);
    for (size_t i = 1; i <= n && points.size() < TriDrawerAtom::VERTEX_LIMIT; ++i) {
        lua_rawgeti(L, 2, static_cast<int>(i));
        points.push_back(vector3_at(L, -1));
        lua_pop(L, 1);
    }
    const size_t vertices = points.size() > 2 ? 3 * (points.size() - 2) : 0;
    return shape(L, brush, vertices, [&](TriDrawerAtom &a, uint32_t c) { a.convex(points, c); });
}

// sphere(centre, radius, subdivisions = 2)
int sphere(lua_State *L, Brush &brush)
{
    const Vector3 centre = vector3_at(L, 2);
    const float radius = number_at(L, 3);
    const int32_t level = level_or(L, 4);
    return shape(L, brush, Brush::SPHERE_RESERVE, [&](TriDrawerAtom &a, uint32_t c) { a.sphere(centre, radius, c, level); });
}

// half_sphere(centre, radius, direction = (0, 0, 1), subdivisions = 2)
int half_sphere(lua_State *L, Brush &brush)
{
    const Vector3 centre = vector3_at(L, 2), direction = vector_or(L, 4, UP);
    const float radius = number_at(L, 3);
    const int32_t level = level_or(L, 5);
    return shape(L, brush, Brush::SPHERE_RESERVE,
                 [&](TriDrawerAtom &a, uint32_t c) { a.half_sphere(centre, radius, direction, c, level); });
}

int draw_box(lua_State *L, Brush &brush, const OOBB &box)
{
    return shape(L, brush, 36, [&](TriDrawerAtom &a, uint32_t c) { a.box(box, c); });
}

// box(min, max): an axis-aligned box
int box(lua_State *L, Brush &brush)
{
    return draw_box(L, brush, OOBB::from_box(vector3_at(L, 2), vector3_at(L, 3), Matrix4()));
}

// oobb(OOBB)
int oobb(lua_State *L, Brush &brush)
{
    ScriptOOBB *box = script::resolve<ScriptOOBB>(L, 2);
    if (box == nullptr)
        return luaL_error(L, "Brush:oobb: an OOBB is needed");
    return draw_box(L, brush, box->box());
}

// object(Object3D), draw(Object3D): the bounding volume placed by the world matrix
int object(lua_State *L, Brush &brush)
{
    Object3D *object = script::is_handle(L, 2) ? script::resolve<Object3D>(L, 2) : nullptr;
    if (object == nullptr)
        return luaL_error(L, "Brush: an Object3D is needed");
    return draw_box(L, brush, object->world_oobb());
}

int unit(lua_State *L, Brush &brush)
{
    const UnitBounds *unit = script::is_handle(L, 2) ? script::resolve<UnitBounds>(L, 2) : nullptr; // only units
    if (unit == nullptr)
        return luaL_error(L, "Brush: a Unit is needed");
    return draw_box(L, brush, unit->bounding_box());
}

int body(lua_State *L, Brush &brush)
{
    auto *body = script::is_handle(L, 2) ? script::resolve<ps3_name_collision::Body>(L, 2) : nullptr;
    if (body == nullptr)
        return luaL_error(L, "Brush: a Body is needed");
    return draw_box(L, brush, body->oobb());
}

// pyramid(apex, b1, b2, b3, b4): with three base points a tetrahedron
int pyramid(lua_State *L, Brush &brush)
{
    const Vector3 apex = vector3_at(L, 2), b1 = vector3_at(L, 3), b2 = vector3_at(L, 4), b3 = vector3_at(L, 5);
    if (lua_isnoneornil(L, 6))
        return shape(L, brush, 12, [&](TriDrawerAtom &a, uint32_t c) { a.tetrahedron(apex, b1, b2, b3, c); });
    const Vector3 b4 = vector3_at(L, 6);
    return shape(L, brush, 18, [&](TriDrawerAtom &a, uint32_t c) { a.pyramid(apex, b1, b2, b3, b4, c); });
}

// cylinder(from, to, radius, segments = 20)
int cylinder(lua_State *L, Brush &brush)
{
    const Vector3 from = vector3_at(L, 2), to = vector3_at(L, 3);
    const float radius = number_at(L, 4);
    const int32_t n = segments_or(L, 5, SEGMENTS);
    return shape(L, brush, 12 * count(n), [&](TriDrawerAtom &a, uint32_t c) { a.cylinder(from, to, radius, c, n); });
}

// cone(tip, base, radius, segments = 20)
int cone(lua_State *L, Brush &brush)
{
    const Vector3 tip = vector3_at(L, 2), base = vector3_at(L, 3);
    const float radius = number_at(L, 4);
    const int32_t n = segments_or(L, 5, SEGMENTS);
    return shape(L, brush, 6 * count(n), [&](TriDrawerAtom &a, uint32_t c) { a.cone(tip, base, radius, c, n); });
}

// torus(centre, major, minor, axis = (0, 0, 1), minor_segments = 8, major_segments = 16)
int torus(lua_State *L, Brush &brush)
{
    const Vector3 centre = vector3_at(L, 2), axis = vector_or(L, 5, UP);
    const float major = number_at(L, 3), minor = number_at(L, 4);
    const int32_t m = segments_or(L, 6, TORUS_MINOR_SEGMENTS), n = segments_or(L, 7, TORUS_MAJOR_SEGMENTS);
    return shape(L, brush, 6 * count(m) * count(n),
                 [&](TriDrawerAtom &a, uint32_t c) { a.torus(centre, major, minor, c, axis, m, n); });
}

Vector3 text_down(const Brush &brush) { return brush.draw_state().screen_space ? SCREEN_DOWN : WORLD_DOWN; }

// text(position, text, x_direction = (1, 0, 0), y_direction = down)
int text(lua_State *L, Brush &brush)
{
    const Vector3 position = vector3_at(L, 2), x = vector_or(L, 4, TEXT_RIGHT), y = vector_or(L, 5, text_down(brush));
    const std::string line = script::Arg<std::string>::read(L, 3);
    return script_errors(L, [&] { brush.text(position, line, x, y); });
}

// center_text(position, text, x_direction = (1, 0, 0), y_direction = down):
// centred on the position along the x direction
int center_text(lua_State *L, Brush &brush)
{
    const std::string line = script::Arg<std::string>::read(L, 3);
    const Vector3 position = vector3_at(L, 2), x = vector_or(L, 4, TEXT_RIGHT), y = vector_or(L, 5, text_down(brush));
    return script_errors(L, [&] { brush.text(position - x * (brush.string_width(line) * 0.5f), line, x, y); });
}

// string_width(text) -> width in the units of the text height
int string_width(lua_State *L, Brush &brush)
{
    const std::string line = script::Arg<std::string>::read(L, 2);
    float width = 0;
    script_errors(L, [&] { width = brush.string_width(line); });
    lua_pushnumber(L, width);
    return 1;
}

} // namespace

Brush::Brush(TriDrawer &drawer, uint32_t color, bool script_owned)
    : _drawer(drawer), _color(color), _script_owned(script_owned)
{
    set_blend_mode("opacity");
}

Brush::~Brush()
{
    if (_font != nullptr)
        FontCache::instance()->release(_font);
}

void Brush::on_last_reference()
{
    if (_script_owned)
        delete this;
}

int Brush::push_new(lua_State *L, int first)
{
    auto brush = std::make_unique<Brush>(Draw::instance()->drawer(), 0xFFFFFFFF, true);
    apply_set(L, first, *brush);
    brush->push(L);
    brush.release();  // the handle owns it now
    return 1;
}

void Brush::set_color(float r, float g, float b, float a) { _color = DIColor(r, g, b, a).to_argb(); }

void Brush::set_render_template(idstring name)
{
    _state.render_template = name;
    _atom.reset();
}

void Brush::set_persistence(float seconds)
{
    _persistence = seconds;
    _atom.reset();
}

void Brush::set_screen(bool screen)
{
    _state.screen_space = screen ? 1 : 0;
    _atom.reset();
}

void Brush::set_blend_mode(const std::string &mode)
{
    for (const BlendMode &blend : BLEND_MODES) {
        if (mode != blend.name)
            continue;
        std::copy(std::begin(blend.words), std::end(blend.words), _state.rasterizer);
        if (blend.clears_last_word)
            _state.rasterizer[3] = 0;
    }
}

bool Brush::set_font(idstring name, float height)
{
    Font *font = FontCache::instance()->get(name);
    if (font == nullptr)
        return false;
    if (_font != nullptr)
        FontCache::instance()->release(_font);
    _font = font;
    if (font->num_textures() > 1)
        throw ErrorWithCStack("Does not support multitextured fonts");
    if (font->num_textures() == 0)
        return true;  // kept, but nothing to draw text with
    _state.texture = font->texture(0);
    _state.render_template = idstring("Text");
    _state.rasterizer[0] = 1;
    _text_height = height;
    return true;
}

TriDrawerAtom &Brush::atom(size_t vertices)
{
    TriDrawerAtom::check_room(0, vertices);  // too big for any batch: no empty one is handed out
    TriDrawerAtom *atom = _atom.get();
    if (atom && atom->drawn() && atom->game().settings == _state &&
        atom->game().vertices.size() + vertices < TriDrawerAtom::VERTEX_LIMIT &&
        0.5f * _persistence <= atom->lifetime() && atom->lifetime() <= 2.0f * _persistence)
        return *atom;
    atom = _drawer.atom_for(_state, vertices, _persistence);
    _atom.assign(atom);
    return *atom;
}

bool Brush::can_draw_text() const { return _font != nullptr && _font->num_textures() == 1; }

const Font &Brush::checked_font() const
{
    if (_font == nullptr)
        throw ErrorWithCStack("Brush: no font set for text");
    return *_font;
}

void Brush::text(const Vector3 &origin, const std::string &text, const Vector3 &x_direction,
                 const Vector3 &y_direction)
{
    const Font &font = checked_font();
    atom(std::max(6 * utf8_to_code_points(text).size(), SHAPE_RESERVE))
        .text(origin, x_direction, y_direction, _text_height, font, text, _color);
}

float Brush::string_width(const std::string &text) const
{
    const Font &font = checked_font();
    return static_cast<float>(text_width(font, text)) * _text_height / static_cast<float>(font.line_height());
}

void ScriptBinding<Brush>::methods(ScriptMethods<Brush> &m)
{
    m.custom<&set>("set");                                          // set(color | template | persistence, ...)
    m.custom<&set_color>("set_color");                              // set_color(color) | set_color(r, g, b, a)
    m.method<&Brush::set_render_template>("set_render_template");  // set_render_template(name)
    m.method<&Brush::set_persistence>("set_persistance");          // set_persistance(seconds)
    m.method<&Brush::set_screen>("set_screen");                    // set_screen(flag)
    m.method<&Brush::set_blend_mode>("set_blend_mode");            // set_blend_mode(name)
    m.custom<&set_font>("set_font");                                // set_font(name, height)
    m.method<&Brush::set_font_height>("set_font_height");          // set_font_height(height)
    m.custom<&line>("line");                                        // line(from, to, width, normal)
    m.custom<&disc>("disc");                                        // disc(centre, radius, normal, segments)
    m.custom<&circle>("circle");                    // circle(centre, radius, thickness, normal, segments)
    m.custom<&triangle>("triangle");                // triangle(a, b, c)
    m.custom<&quad>("quad");                        // quad(p0, p1, p2, p3)
    m.custom<&convex>("convex");                    // convex({point, ...})
    m.custom<&sphere>("sphere");                    // sphere(centre, radius, subdivisions)
    m.custom<&half_sphere>("half_sphere");          // half_sphere(centre, radius, direction, subdivisions)
    m.custom<&box>("box");                          // box(min, max)
    m.custom<&oobb>("oobb");                        // oobb(OOBB)
    m.custom<&object>("object");                    // object(Object3D)
    m.custom<&object>("draw");                      // draw(Object3D)
    m.custom<&unit>("unit");                        // unit(Unit): its model's box
    m.custom<&body>("body");                        // body(Body): its box
    m.custom<&pyramid>("pyramid");                  // pyramid(apex, b1, b2, b3, b4)
    m.custom<&cylinder>("cylinder");                // cylinder(from, to, radius, segments)
    m.custom<&cone>("cone");                        // cone(tip, base, radius, segments)
    m.custom<&torus>("torus");                      // torus(centre, major, minor, axis, minor_segments, major_segments)
    m.custom<&text>("text");                        // text(position, text, x_direction, y_direction)
    m.custom<&center_text>("center_text");          // center_text(position, text, x_direction, y_direction)
    m.custom<&string_width>("string_width");        // string_width(text) -> width
}

} // namespace vko
