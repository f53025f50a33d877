#include "animation/cutscene.h"

namespace vko {

// Its script methods come with the cut scenes.
void ScriptBinding<CutScene>::methods(ScriptMethods<CutScene> &) {}

} // namespace vko
