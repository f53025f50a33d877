#pragma once

// The script value type Color: red, green, blue and alpha copied into a
// userdata as four floats. The one value type whose fields scripts assign:
// an assignment changes the value in place, for every holder of it. The
// class table also holds the named colours.

#include "veskox/math/dicolor.h"
#include "veskox/script/scriptvalue.h"

#include <cstdint>

struct lua_State;

namespace vko {

class ScriptColor;
VKO_SCRIPT_CLASS(ScriptColor, "Color", NoScriptBase);

class ScriptColor final : public ScriptValue<ScriptColor>, public DIColor {
public:
    static constexpr uint32_t TYPE_ID = 0x9CF6D6B8;
    static constexpr size_t DATA_SIZE = sizeof(DIColor);

    ScriptColor() = default;
    explicit ScriptColor(const DIColor &c) : DIColor(c) {}

    ScriptValueBase *clone() const override { return new ScriptColor(*this); }
    // r, g, b, a as little-endian floats.
    void read(Archive &archive) override;
    void write(Archive &archive) const override;
    void *data() override { return static_cast<DIColor *>(this); }
    size_t data_size() const override { return DATA_SIZE; }
};

namespace script {

void push_color(lua_State *L, const DIColor &c);
inline bool is_color(lua_State *L, int index) { return ScriptColor::is_value(L, index); }
// The script data of the Color at index; a script error for any other value.
inline DIColor &color_at(lua_State *L, int index)
{
    return *static_cast<DIColor *>(value_data<ScriptColor>(L, index));
}
// The same, or null for any other value.
DIColor *find_color(lua_State *L, int index);
// A copy in this thread's argument slot of that index.
inline ScriptColor &arg_color(lua_State *L, int index) { return arg_value<ScriptColor>(L, index); }

} // namespace script

} // namespace vko
