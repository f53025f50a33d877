#pragma once

// Navigation graphs: nodes with links, searched for paths and kept up to
// date with dynamic obstacles. The search service owns them by name and
// runs their per-frame work; for now a graph is made with its defaults,
// owned, updated and handed to scripts, and holds no nodes yet.

#include "veskox/script/scripthandleclass.h"

namespace vko {

class NavGraph;
VKO_SCRIPT_CLASS(NavGraph, "NavGraph", NoScriptBase);

class NavGraph : public ScriptHandleClass<NavGraph, 0x582AB0AC, HandlePush::CACHED> {
public:
    // Once a frame, paused or not: a graph without links or obstacles has
    // nothing to do.
    void update() {}
};

} // namespace vko
