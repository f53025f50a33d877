#include "veskox/script/scriptpolygon2d.h"

#include "veskox/script/scriptvector3.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vko {

namespace {

using script::vector3_at;

constexpr auto push_number = &script::Result<float>::push;
constexpr auto push_bool = &script::Result<bool>::push;

using Vertices = std::vector<Vector2>;

int push_vertex(lua_State *L, const Vector2 &v)
{
    script::push_vector3(L, Vector3(v.x, v.y, 0.0f));
    return 1;
}

Vector2 flat(const Vector3 &v) { return {v.x, v.y}; }

// A position argument truncated toward zero; NaN reads 0.
double position_arg(lua_State *L, int index) { return std::trunc(static_cast<double>(lua_tonumber(L, index))); }

// The 1-based vertex a script position names, a negative one counting from
// the end; 0 when it names none.
size_t vertex_number(double position, size_t count)
{
    const double n = static_cast<double>(count);
    const double i = position < 0.0 ? n + position + 1.0 : position;
    return i >= 1.0 && i <= n ? static_cast<size_t>(i) : 0;
}

void check_room(lua_State *L, double count)
{
    if (!(count <= static_cast<double>(ScriptPolygon2D::MAX_VERTICES)))
        luaL_error(L, "ScriptPolygon2D: more than %d vertices", static_cast<int>(ScriptPolygon2D::MAX_VERTICES));
}

void add_vertex(lua_State *L, Vertices &vertices, const Vector3 &v)
{
    check_room(L, static_cast<double>(vertices.size()) + 1.0);
    vertices.push_back(flat(v));
}

// ScriptPolygon2D(...): each Vector3 argument adds a vertex, each table adds
// the Vector3 values among its elements 1 to #t; other arguments are skipped.
int construct(lua_State *L)
{
    auto object = std::make_unique<ScriptPolygon2D>();
    Vertices &vertices = object->polygon().vertices;
    const int top = lua_gettop(L);
    for (int arg = 2; arg <= top; ++arg) {
        if (const Vector3 *v = script::find_vector3(L, arg)) {
            add_vertex(L, vertices, *v);
        } else if (lua_istable(L, arg)) {
            const int length = static_cast<int>(lua_objlen(L, arg));
            for (int i = 1; i <= length; ++i) {
                lua_rawgeti(L, arg, i);
                if (const Vector3 *v = script::find_vector3(L, -1))
                    add_vertex(L, vertices, *v);
                lua_pop(L, 1);
            }
        }
    }
    object->push(L);
    object.release();  // the handle owns it now
    return 1;
}

std::string text_of(const Vertices &vertices)
{
    std::string text = "ScriptPolygon2D {";
    for (const Vector2 &v : vertices)
        text += "Vector3(" + general_number_text(v.x) + ", " + general_number_text(v.y) + "), ";
    return text + "}";
}

int length(lua_State *L, ScriptPolygon2D &self)
{
    return push_number(L, static_cast<float>(self.polygon().vertices.size()));
}

// p[i] -> vertex i (a negative i from the end), nil outside; a name finds
// a member, also on a polygon that is gone.
int index(lua_State *L)
{
    const int kind = lua_type(L, 2);
    if (kind == LUA_TSTRING) {
        if (!lua_getmetatable(L, 1))
            return 0;
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        return 1;
    }
    if (kind != LUA_TNUMBER)
        luaL_argerror(L, 2, "vertex number or member name expected");
    const Vertices &vertices = ScriptReference<ScriptPolygon2D>::self(L, "ScriptPolygon2D:__index").polygon().vertices;
    const size_t i = vertex_number(position_arg(L, 2), vertices.size());
    if (i == 0)
        return 0;
    return push_vertex(L, vertices[i - 1]);
}

// p[i] = Vector3: a negative i counts from the end; past the end the
// polygon grows to i vertices, the new ones (0, 0).
int new_index(lua_State *L)
{
    Vertices &vertices = ScriptReference<ScriptPolygon2D>::self(L, "ScriptPolygon2D:__newindex").polygon().vertices;
    if (lua_type(L, 2) != LUA_TNUMBER)
        luaL_argerror(L, 2, "vertex number expected");
    const Vector2 v = flat(vector3_at(L, 3));
    const double position = position_arg(L, 2);
    const double i = position < 0.0 ? static_cast<double>(vertices.size()) + position + 1.0 : position;
    if (!(i >= 1.0))
        luaL_argerror(L, 2, "vertex number out of range");
    check_room(L, i);
    const size_t number = static_cast<size_t>(i);
    if (number > vertices.size())
        vertices.resize(number);
    vertices[number - 1] = v;
    return 0;
}

// tostring(p) shows the vertices; a polygon that is gone shows as handles do.
int text(lua_State *L)
{
    if (const ScriptPolygon2D *polygon = script::resolve<ScriptPolygon2D>(L, 1)) {
        const std::string t = text_of(polygon->polygon().vertices);
        lua_pushlstring(L, t.data(), t.size());
        return 1;
    }
    return ScriptReference<ScriptPolygon2D>::script_tostring(L);
}

int to_string(lua_State *L, ScriptPolygon2D &self)
{
    const std::string t = text_of(self.polygon().vertices);
    lua_pushlstring(L, t.data(), t.size());
    return 1;
}

int to_table(lua_State *L, ScriptPolygon2D &self)
{
    const Vertices &vertices = self.polygon().vertices;
    lua_createtable(L, static_cast<int>(vertices.size()), 0);
    for (size_t i = 0; i < vertices.size(); ++i) {
        push_vertex(L, vertices[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// insert(Vector3) appends; insert(i, Vector3) puts it before vertex i, 1 to
// n + 1; other argument counts do nothing.
int insert(lua_State *L, ScriptPolygon2D &self)
{
    Vertices &vertices = self.polygon().vertices;
    const int arguments = lua_gettop(L) - 1;
    if (arguments == 1) {
        add_vertex(L, vertices, vector3_at(L, 2));
    } else if (arguments == 2) {
        const double i = position_arg(L, 2);
        if (!(i >= 1.0 && i <= static_cast<double>(vertices.size()) + 1.0))
            luaL_argerror(L, 2, "vertex number 1 to n + 1 expected");
        const Vector2 v = flat(vector3_at(L, 3));
        check_room(L, static_cast<double>(vertices.size()) + 1.0);
        vertices.insert(vertices.begin() + static_cast<ptrdiff_t>(i) - 1, v);
    }
    return 0;
}

// remove([i]) -> the removed vertex (the last by default); (0, 0, 0) and no
// change when i names none.
int remove(lua_State *L, ScriptPolygon2D &self)
{
    Vertices &vertices = self.polygon().vertices;
    const double i = lua_isnoneornil(L, 2) ? static_cast<double>(vertices.size()) : position_arg(L, 2);
    if (!(i >= 1.0 && i <= static_cast<double>(vertices.size())))
        return push_vertex(L, Vector2());
    const auto at = vertices.begin() + static_cast<ptrdiff_t>(i) - 1;
    const Vector2 removed = *at;
    vertices.erase(at);
    return push_vertex(L, removed);
}

int inside(lua_State *L, ScriptPolygon2D &self)
{
    return push_bool(L, self.polygon().inside(flat(vector3_at(L, 2))));
}

int closest_edge_point_to(lua_State *L, ScriptPolygon2D &self)
{
    return push_vertex(L, self.polygon().closest_edge_point(flat(vector3_at(L, 2))));
}

int distance_to_edge(lua_State *L, ScriptPolygon2D &self)
{
    const Vector2 p = flat(vector3_at(L, 2));
    return push_number(L, (self.polygon().closest_edge_point(p) - p).length());
}

} // namespace

void ScriptBinding<ScriptPolygon2D>::methods(ScriptMethods<ScriptPolygon2D> &m)
{
    // #p / p:maxn() -> the number of vertices
    m.custom<&length>("__len");
    m.custom<&length>("maxn");
    // p[i] -> Vector3 vertex i (negative from the end), nil outside
    m.set("__index", &index);
    // p[i] = Vector3: past the end the polygon grows to i vertices
    m.set("__newindex", &new_index);
    // tostring(p) -> the vertices
    m.set("__tostring", &text);
    // to_string() -> the vertices
    m.custom<&to_string>("to_string");
    // to_table() -> {Vector3, ...}
    m.custom<&to_table>("to_table");
    // insert(Vector3) appends; insert(i, Vector3) puts it before vertex i
    m.custom<&insert>("insert");
    // remove([i]) -> Vector3, the removed vertex (the last by default)
    m.custom<&remove>("remove");
    // inside(Vector3) -> boolean; z is not looked at, here and below
    m.custom<&inside>("inside");
    // closest_edge_point_to(Vector3) -> Vector3
    m.custom<&closest_edge_point_to>("closest_edge_point_to");
    // distance_to_edge(Vector3) -> number
    m.custom<&distance_to_edge>("distance_to_edge");
    // ScriptPolygon2D(Vector3 or {Vector3, ...}, ...) -> ScriptPolygon2D
    m.constructor(&construct);
}

} // namespace vko
