#pragma once

// The program-wide table of localized texts, keyed by text identifiers;
// made on first use and published as the global "Localizer".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class Localizer;
VKO_SCRIPT_CLASS(Localizer, "Localizer", NoScriptBase);

class Localizer : public AutoCreatedSingleton<Localizer>,
                  public ScriptReferenceBase,
                  public ScriptReference<Localizer> {
public:
    static constexpr uint32_t TYPE_ID = 0x1D846E00;
    VKO_SCRIPT_OBJECT(Localizer, push_cached_handle)
};

} // namespace vko
