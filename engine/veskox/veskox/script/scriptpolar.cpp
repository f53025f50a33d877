#include "veskox/script/scriptpolar.h"

#include "veskox/files/archive.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstring>
#include <string>

namespace vko {

void ScriptPolar::read(Archive &archive) { archive.checked_read(data(), DATA_SIZE); }

void ScriptPolar::write(Archive &archive) const { archive.checked_write(static_cast<const Polar *>(this), DATA_SIZE); }

namespace script {

void push_polar(lua_State *L, const Polar &p)
{
    register_value_class_once<ScriptPolar>();
    push_value(L, class_index<ScriptPolar>, &p, sizeof p);
}

Polar *find_polar(lua_State *L, int index)
{
    return static_cast<Polar *>(find_value_data(L, index, class_index<ScriptPolar>, ScriptPolar::DATA_SIZE));
}

} // namespace script

namespace {

// The factors scripts' angles have always been converted with.
constexpr float RADIANS_PER_DEGREE = 0.017453292f;
constexpr float DEGREES_PER_RADIAN = 57.295776f;

constexpr auto number = &script::Arg<float>::read;
constexpr auto push_number = &script::Result<float>::push;
constexpr auto push_bool = &script::Result<bool>::push;

int push(lua_State *L, const Polar &p)
{
    script::push_polar(L, p);
    return 1;
}

constexpr auto push_vector = &script::return_vector3;

// The receiver and Polar operands, copied through the argument cache.
const Polar &polar(lua_State *L, int index) { return script::arg_polar(L, index); }
const Polar &self(lua_State *L) { return polar(L, 1); }

Polar scaled(const Polar &p, float factor) { return {p.r * factor, p.pitch * factor, p.spin * factor}; }

bool less(const Polar &a, const Polar &b)
{
    if (a.r != b.r)
        return a.r < b.r;
    if (a.pitch != b.pitch)
        return a.pitch < b.pitch;
    return a.spin < b.spin;
}

int push_text(lua_State *L, const Polar &p)
{
    const std::string text = "Polar(" + general_number_text(p.r) + ", " +
                             general_number_text(p.pitch * DEGREES_PER_RADIAN) + ", " +
                             general_number_text(p.spin * DEGREES_PER_RADIAN) + ")";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// Polar(r, pitch, spin), the angles in degrees; missing arguments are 0.
int construct(lua_State *L)
{
    return push(L, Polar(number(L, 2), number(L, 3) * RADIANS_PER_DEGREE, number(L, 4) * RADIANS_PER_DEGREE));
}

// Polar and number in either order; any other pair is a script error.
int multiply(lua_State *L)
{
    if (script::is_polar(L, 1)) {
        if (!lua_isnumber(L, 2))
            luaL_typerror(L, 2, "number");
        return push(L, scaled(self(L), number(L, 2)));
    }
    if (!lua_isnumber(L, 1))
        luaL_typerror(L, 1, "number");
    return push(L, scaled(polar(L, 2), number(L, 1)));
}

// Polar by a number, times its float reciprocal (no test for zero).
int divide(lua_State *L)
{
    const Polar &p = self(L);
    if (!lua_isnumber(L, 2))
        luaL_typerror(L, 2, "number");
    return push(L, scaled(p, 1.0f / number(L, 2)));
}

// p.r, p.pitch and p.spin (degrees); other keys, a number by its text, are
// looked up in the class table.
int index(lua_State *L)
{
    const Polar &p = self(L);
    if (lua_type(L, 2) == LUA_TSTRING) {
        const char *key = lua_tostring(L, 2);
        if (std::strcmp(key, "r") == 0)
            return push_number(L, p.r);
        if (std::strcmp(key, "pitch") == 0)
            return push_number(L, p.pitch * DEGREES_PER_RADIAN);
        if (std::strcmp(key, "spin") == 0)
            return push_number(L, p.spin * DEGREES_PER_RADIAN);
    }
    lua_getmetatable(L, 1);
    lua_pushvalue(L, 2);
    if (lua_type(L, -1) == LUA_TNUMBER)
        lua_tostring(L, -1);  // the copy becomes its text
    lua_rawget(L, -2);
    return 1;
}

const luaL_Reg MEMBERS[] = {
    // a + b -> Polar
    {"__add",
     [](lua_State *L) {
         const Polar &a = self(L), &b = polar(L, 2);
         return push(L, Polar(a.r + b.r, a.pitch + b.pitch, a.spin + b.spin));
     }},
    // The spin difference is taken into [-180, 180] degrees.
    // a - b -> Polar
    {"__sub",
     [](lua_State *L) {
         const Polar &a = self(L), &b = polar(L, 2);
         return push(L, Polar(a.r - b.r, a.pitch - b.pitch, spin_difference(a.spin, b.spin)));
     }},
    // p * n, n * p -> Polar; any other pair a script error
    {"__mul", &multiply},
    // p / n -> Polar
    {"__div", &divide},
    // a == b -> boolean
    {"__eq", [](lua_State *L) { return push_bool(L, self(L) == polar(L, 2)); }},
    // a < b, a <= b -> boolean
    {"__lt", [](lua_State *L) { return push_bool(L, less(self(L), polar(L, 2))); }},
    {"__le", [](lua_State *L) { return push_bool(L, less(self(L), polar(L, 2)) || self(L) == polar(L, 2)); }},
    // p.r -> number, p.pitch, p.spin -> degrees; other names the members
    {"__index", &index},
    // p.r = n: accepted, and changes nothing
    {"__newindex", [](lua_State *) { return 0; }},
    // tostring(p) / p:tostring() -> "Polar(r, pitch, spin)"
    {"__tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    {"tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    // with_r(number), with_pitch(degrees), with_spin(degrees) -> Polar
    {"with_r", [](lua_State *L) { return push(L, Polar(number(L, 2), self(L).pitch, self(L).spin)); }},
    {"with_pitch",
     [](lua_State *L) { return push(L, Polar(self(L).r, number(L, 2) * RADIANS_PER_DEGREE, self(L).spin)); }},
    {"with_spin",
     [](lua_State *L) { return push(L, Polar(self(L).r, self(L).pitch, number(L, 2) * RADIANS_PER_DEGREE)); }},
    // to_vector() -> Vector3 from the origin
    {"to_vector", [](lua_State *L) { return push_vector(L, polar_to_rect(self(L), Vector3())); }},
    // to_vector_with_reference(Vector3 forward, Vector3 up) -> Vector3
    {"to_vector_with_reference",
     [](lua_State *L) {
         const Polar p = self(L);
         return push_vector(L, polar_to_rect_with_reference(p, script::vector3_at(L, 2), script::vector3_at(L, 3)));
     }},
    {nullptr, nullptr},
};

} // namespace

const script::ValueTypeEntry<ScriptPolar> polar_entry;

void ScriptBinding<ScriptPolar>::methods(ScriptMethods<ScriptPolar> &m)
{
    // Polar(r, pitch, spin) -> Polar, the angles in degrees; the methods are MEMBERS above
    script::add_value_members(m.state(), m.table(), MEMBERS, &construct);
}

} // namespace vko
