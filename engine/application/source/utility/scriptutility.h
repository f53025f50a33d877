#pragma once

// General helpers for scripts.

#include "veskox/utility/singleton.h"

namespace vko {

class ScriptUtility : public Singleton<ScriptUtility> {
public:
    ScriptUtility() { publish_instance(); }
};

} // namespace vko
