#include "render/draw.h"

#include "render/brush.h"

namespace vko {

namespace {

// brush(color | template | persistence, ...) -> Brush
int script_brush(lua_State *L, Draw &) { return Brush::push_new(L, 2); }

} // namespace

void ScriptBinding<Draw>::methods(ScriptMethods<Draw> &m)
{
    m.custom<&script_brush>("brush");  // brush(...) -> Brush, white, then set(...)
}

} // namespace vko
