#pragma once

// The deflection service scripts call; its calls take any arguments and change nothing.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class DeflectionManager;
VKO_SCRIPT_CLASS(DeflectionManager, "DeflectionManager", NoScriptBase);

class DeflectionManager : public AutoCreatedSingleton<DeflectionManager>, public ScriptReferenceBase, public ScriptReference<DeflectionManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x2A46F84D;
    VKO_SCRIPT_OBJECT(DeflectionManager, push_cached_handle)
};

} // namespace vko
