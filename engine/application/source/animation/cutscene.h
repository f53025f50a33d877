#pragma once

// A cut scene: animation chunks of the resource database played on the
// bones of units. Its script class is recorded when the Application first
// publishes its globals.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class CutScene;
VKO_SCRIPT_CLASS(CutScene, "CutScene", NoScriptBase);

class CutScene : public ScriptReferenceBase, public ScriptReference<CutScene> {
public:
    static constexpr uint32_t TYPE_ID = 0x724764AD;
    VKO_SCRIPT_OBJECT(CutScene, push_new_handle)
};

} // namespace vko
