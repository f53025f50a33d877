#include "input/emptymouse.h"

#include "veskox/script/scriptvector3.h"

#include <string>

namespace vko {

EmptyMouse::EmptyMouse()
{
    add_buttons(BUTTON_COUNT);
    add_axes(1);
    axis_names().set(0, idstring("mouse"));
    for (int32_t i = 0; i < WHEEL_UP; ++i)
        button_names().set(i, idstring(std::to_string(i)));
    // A wheel click is one frame's value, not something held: no edges.
    for (int32_t wheel : {WHEEL_UP, WHEEL_DOWN})
        buttons()[static_cast<size_t>(wheel)].report_edges = 0;
    button_names().set(WHEEL_UP, idstring("mouse wheel up"));
    button_names().set(WHEEL_DOWN, idstring("mouse wheel down"));
}

namespace {

int script_scale(lua_State *L, EmptyMouse &self) { return script::return_vector3(L, self.scale()); }

int script_set_scale(lua_State *L, EmptyMouse &self)
{
    self.set_scale(script::Arg<ScriptVector3>::read(L, 2));
    return 0;
}

// Takes any arguments and does nothing: the server's mouse has nothing to smooth.
int ignore(lua_State *, EmptyMouse &) { return 0; }

} // namespace

void ScriptBinding<EmptyMouse>::methods(ScriptMethods<EmptyMouse> &m)
{
    m.custom<&script_scale>("scale");          // scale() -> Vector3
    m.custom<&script_set_scale>("set_scale");  // set_scale(Vector3)
    m.custom<&ignore>("set_smoothing");        // set_smoothing(anything)
    m.custom<&ignore>("set_deviceless");       // set_deviceless(anything)
}

} // namespace vko
