#include "veskox/script/scriptcolor.h"

#include "veskox/files/archive.h"
#include "veskox/utility/text.h"

#include "lauxlib.h"
#include "lua.h"

#include <cstring>
#include <string>

namespace vko {

void ScriptColor::read(Archive &archive) { archive.checked_read(data(), DATA_SIZE); }

void ScriptColor::write(Archive &archive) const
{
    archive.checked_write(static_cast<const DIColor *>(this), DATA_SIZE);
}

namespace script {

void push_color(lua_State *L, const DIColor &c)
{
    register_value_class_once<ScriptColor>();
    push_value(L, class_index<ScriptColor>, &c, sizeof c);
}

DIColor *find_color(lua_State *L, int index)
{
    return static_cast<DIColor *>(find_value_data(L, index, class_index<ScriptColor>, ScriptColor::DATA_SIZE));
}

} // namespace script

namespace {

constexpr auto number = &script::Arg<float>::read;
constexpr auto push_number = &script::Result<float>::push;
constexpr auto push_bool = &script::Result<bool>::push;

int push(lua_State *L, const DIColor &c)
{
    script::push_color(L, c);
    return 1;
}

// The receiver and Color operands, copied through the argument cache.
const DIColor &color(lua_State *L, int index) { return script::arg_color(L, index); }
const DIColor &self(lua_State *L) { return color(L, 1); }

// The channel a field name stands for, or null.
float *channel(DIColor &c, lua_State *L, int key)
{
    if (lua_type(L, key) != LUA_TSTRING)
        return nullptr;
    const char *name = lua_tostring(L, key);
    const struct {
        const char *short_name, *long_name;
        float DIColor::*member;
    } fields[] = {
        {"r", "red", &DIColor::r},
        {"g", "green", &DIColor::g},
        {"b", "blue", &DIColor::b},
        {"a", "alpha", &DIColor::a},
    };
    for (const auto &field : fields)
        if (std::strcmp(name, field.short_name) == 0 || std::strcmp(name, field.long_name) == 0)
            return &(c.*field.member);
    return nullptr;
}

DIColor scaled(const DIColor &c, float f) { return {c.r * f, c.g * f, c.b * f, c.a * f}; }

DIColor with(DIColor c, float DIColor::*member, float value)
{
    c.*member = value;
    return c;
}

int push_text(lua_State *L, const DIColor &c)
{
    const std::string text = "Color(" + general_number_text(c.a) + " * (" + general_number_text(c.r) + ", " +
                             general_number_text(c.g) + ", " + general_number_text(c.b) + "))";
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// By the number of arguments after the class table: () opaque black,
// (text) from hexadecimal, (r, g, b) opaque, (a, r, g, b); any other
// count or a single non-text opaque black.
int construct(lua_State *L)
{
    switch (lua_gettop(L) - 1) {
    case 1:
        if (lua_type(L, 2) == LUA_TSTRING)
            return push(L, color_from_hex(script::Arg<std::string>::read(L, 2)));
        break;
    case 3:
        return push(L, DIColor(number(L, 2), number(L, 3), number(L, 4), 1.0f));
    case 4:
        return push(L, DIColor(number(L, 3), number(L, 4), number(L, 5), number(L, 2)));
    default:
        break;
    }
    return push(L, DIColor());
}

// Color times number in either order, or two Colors channel by channel;
// anything else gives opaque black.
int multiply(lua_State *L)
{
    const DIColor *a = script::find_color(L, 1), *b = script::find_color(L, 2);
    if (a != nullptr && b != nullptr)
        return push(L, DIColor(a->r * b->r, a->g * b->g, a->b * b->b, a->a * b->a));
    if (a != nullptr && lua_isnumber(L, 2))
        return push(L, scaled(*a, number(L, 2)));
    if (b != nullptr && lua_isnumber(L, 1))
        return push(L, scaled(*b, number(L, 1)));
    return push(L, DIColor());
}

// Color by a number (its float reciprocal, no test for zero) or by a Color
// channel by channel; anything else gives opaque black.
int divide(lua_State *L)
{
    const DIColor *a = script::find_color(L, 1), *b = script::find_color(L, 2);
    if (a != nullptr && b != nullptr)
        return push(L, DIColor(a->r / b->r, a->g / b->g, a->b / b->b, a->a / b->a));
    if (a != nullptr && lua_isnumber(L, 2))
        return push(L, scaled(*a, 1.0f / number(L, 2)));
    return push(L, DIColor());
}

int index(lua_State *L)
{
    DIColor c = self(L);
    if (const float *value = channel(c, L, 2))
        return push_number(L, *value);
    lua_getmetatable(L, 1);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
}

// Writes the channel into the value's own script data; other fields are
// ignored.
int new_index(lua_State *L)
{
    if (float *value = channel(script::color_at(L, 1), L, 2))
        *value = number(L, 3);
    return 0;
}

const luaL_Reg MEMBERS[] = {
    // a + b -> Color, channel by channel
    {"__add",
     [](lua_State *L) {
         const DIColor &a = self(L), &b = color(L, 2);
         return push(L, DIColor(a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a));
     }},
    // a - b -> Color, channel by channel
    {"__sub",
     [](lua_State *L) {
         const DIColor &a = self(L), &b = color(L, 2);
         return push(L, DIColor(a.r - b.r, a.g - b.g, a.b - b.b, a.a - b.a));
     }},
    // c * n, n * c, a * b -> Color; any other pair opaque black
    {"__mul", &multiply},
    // c / n, a / b -> Color; any other pair opaque black
    {"__div", &divide},
    // a == b -> boolean
    {"__eq", [](lua_State *L) { return push_bool(L, self(L) == color(L, 2)); }},
    // c.r or c.red, g/green, b/blue, a/alpha -> number; other names the members
    {"__index", &index},
    // c.r = n (and the other channels): the value changes; other fields are ignored
    {"__newindex", &new_index},
    // tostring(c) / c:tostring() -> "Color(a * (r, g, b))"
    {"__tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    {"tostring", [](lua_State *L) { return push_text(L, self(L)); }},
    // with_red(number) -> Color, and the same for green, blue and alpha
    {"with_red", [](lua_State *L) { return push(L, with(self(L), &DIColor::r, number(L, 2))); }},
    {"with_green", [](lua_State *L) { return push(L, with(self(L), &DIColor::g, number(L, 2))); }},
    {"with_blue", [](lua_State *L) { return push(L, with(self(L), &DIColor::b, number(L, 2))); }},
    {"with_alpha", [](lua_State *L) { return push(L, with(self(L), &DIColor::a, number(L, 2))); }},
    {nullptr, nullptr},
};

// The named colours. Scripts and data name these; cyan has always been the
// same as blue.
const struct {
    const char *name;
    DIColor color;
} NAMED_COLORS[] = {
    {"red", {1, 0, 0, 1}},
    {"green", {0, 1, 0, 1}},
    {"blue", {0, 0, 1, 1}},
    {"yellow", {1, 1, 0, 1}},
    {"purple", {1, 0, 1, 1}},
    {"cyan", {0, 0, 1, 1}},
    {"white", {1, 1, 1, 1}},
    {"black", {0, 0, 0, 1}},
    {"transparent", {0, 0, 0, 0}},
    {"transparent_white", {1, 1, 1, 0}},
};

} // namespace

const script::ValueTypeEntry<ScriptColor> color_entry;

void ScriptBinding<ScriptColor>::methods(ScriptMethods<ScriptColor> &m)
{
    lua_State *L = m.state();
    // Color(), Color(hex text), Color(r, g, b), Color(a, r, g, b) -> Color; the methods are MEMBERS above
    script::add_value_members(L, m.table(), MEMBERS, &construct);
    // Color.red, Color.white, ... -> Color. Each a value of its own:
    // assigning a channel of one changes it for every later use, as scripts
    // have always seen it.
    for (const auto &named : NAMED_COLORS) {
        push(L, named.color);
        lua_setfield(L, m.table(), named.name);
    }
}

} // namespace vko
