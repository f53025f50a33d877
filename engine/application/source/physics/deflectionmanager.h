#pragma once

// The deflection service scripts call; its calls take any arguments and change nothing.

#include "veskox/script/scripthandleclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class DeflectionManager;
VKO_SCRIPT_CLASS(DeflectionManager, "DeflectionManager", NoScriptBase);

class DeflectionManager : public AutoCreatedSingleton<DeflectionManager>,
                          public ScriptHandleClass<DeflectionManager, 0x2A46F84D, HandlePush::CACHED> {};

} // namespace vko
