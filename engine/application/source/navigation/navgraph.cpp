#include "navigation/navgraph.h"

namespace vko {

void ScriptBinding<NavGraph>::methods(ScriptMethods<NavGraph> &) {}

} // namespace vko
