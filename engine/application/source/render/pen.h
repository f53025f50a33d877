#pragma once

// Debug drawing from scripts: a pen draws wire-frame shapes in its colour
// into the engine root's general debug line object. Scripts own their pens
// (Draw:pen makes them); a pen forgotten by every script is deleted.

#include "veskox/script/scriptclass.h"

#include <cstdint>

struct lua_State;

namespace vko {

class LineObject3D;
class Pen;
VKO_SCRIPT_CLASS(Pen, "Pen", NoScriptBase);

class Pen final : public ScriptReferenceBase, public ScriptReference<Pen> {
public:
    static constexpr uint32_t TYPE_ID = 0xEF829858;
    VKO_SCRIPT_OBJECT(Pen, push_new_handle)
    // Script counts above this (segments, rings, grid lines) are script errors:
    // a stray number must not make one call draw for minutes.
    static constexpr int MAX_COUNT = 10000;

    void on_last_reference() override { delete this; }

    // Pushes a new script-owned pen, opaque white, after set(...) with the
    // arguments from first on, when there are any.
    static int push_new(lua_State *L, int first);

    uint32_t color() const { return _color; }
    void set_color(uint32_t color) { _color = color; }
    // Null without an engine root: the pen then draws nothing.
    LineObject3D *lines() const;

private:
    uint32_t _color = 0xFFFFFFFF;
};

} // namespace vko
