#include "gui/gui.h"

namespace vko {

// Its methods come with the workspaces.
void ScriptBinding<gui::Gui>::methods(ScriptMethods<gui::Gui> &) {}

} // namespace vko
