#pragma once

// Spatial search: search maps, search graphs and navigation graphs by
// name. Empty until scripts make maps.

#include "veskox/utility/singleton.h"

namespace vko {

class ScriptSearch : public Singleton<ScriptSearch> {
public:
    ScriptSearch() { publish_instance(); }
    // Every map's and graph's update.
    void update() {}
    // Empties the name maps.
    void clear() {}
};

} // namespace vko
