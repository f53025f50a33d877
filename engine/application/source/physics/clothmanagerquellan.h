#pragma once

// The cloth queries of the scripts: finding cloths and casting rays at them.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class ClothManagerQuellan;
VKO_SCRIPT_CLASS(ClothManagerQuellan, "ClothManagerQuellan", NoScriptBase);

class ClothManagerQuellan : public AutoCreatedSingleton<ClothManagerQuellan>, public ScriptReferenceBase, public ScriptReference<ClothManagerQuellan> {
public:
    static constexpr uint32_t TYPE_ID = 0xF8D4734D;
    VKO_SCRIPT_OBJECT(ClothManagerQuellan, push_cached_handle)
};

} // namespace vko
