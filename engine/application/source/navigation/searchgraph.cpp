#include "navigation/searchgraph.h"

namespace vko {

void ScriptBinding<SearchGraph>::methods(ScriptMethods<SearchGraph> &) {}

} // namespace vko
