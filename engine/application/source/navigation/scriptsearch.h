#pragma once

// Spatial search: search maps, search graphs and navigation graphs by
// name. Empty until scripts make maps; scripts reach it as the global
// "Search".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class ScriptSearch;
VKO_SCRIPT_CLASS(ScriptSearch, "ScriptSearch", NoScriptBase);

class ScriptSearch : public Singleton<ScriptSearch>, public ScriptReferenceBase, public ScriptReference<ScriptSearch> {
public:
    static constexpr uint32_t TYPE_ID = 0xF2FD4145;
    VKO_SCRIPT_OBJECT(ScriptSearch, push_cached_handle)

    ScriptSearch() { publish_instance(); }
    // Every map's and graph's update.
    void update() {}
    // Empties the name maps.
    void clear() {}
};

} // namespace vko
