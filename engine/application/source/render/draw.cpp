#include "render/draw.h"

#include "render/pen.h"

namespace vko {

namespace {

// pen(color) -> Pen
int script_pen(lua_State *L, Draw &) { return Pen::push_new(L, 2); }

} // namespace

void ScriptBinding<Draw>::methods(ScriptMethods<Draw> &m)
{
    m.custom<&script_pen>("pen");  // pen(color = white) -> Pen
}

} // namespace vko
