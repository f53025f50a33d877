#pragma once

// Optimised helpers scripts call in their inner loops.

#include "veskox/utility/singleton.h"

namespace vko {

class ScriptOpt : public Singleton<ScriptOpt> {
public:
    ScriptOpt() { publish_instance(); }
};

} // namespace vko
