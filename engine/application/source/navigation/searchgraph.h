#pragma once

// Search graphs: point graphs that scripts assemble from links between
// positions and search for shortest paths. The search service owns them by
// name; for now a graph is made, owned and handed to scripts, and holds no
// nodes yet.

#include "veskox/script/scripthandleclass.h"

namespace vko {

class SearchGraph;
VKO_SCRIPT_CLASS(SearchGraph, "SearchGraph", NoScriptBase);

class SearchGraph : public ScriptHandleClass<SearchGraph, 0x9CDD5D38, HandlePush::CACHED> {};

} // namespace vko
