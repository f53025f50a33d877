#include "scene/level.h"

namespace vko {

// Its script methods come with the level files.
void ScriptBinding<Level>::methods(ScriptMethods<Level> &) {}

} // namespace vko
