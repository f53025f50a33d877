#pragma once

// The script face of an effect surface's spawning parameters. Nothing is
// spawned on the server: every method accepts anything, does nothing and
// answers nothing, so scripts that read a getter get nil.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace vko {

class EffectSurfaceParameters;
VKO_SCRIPT_CLASS(EffectSurfaceParameters, "EffectSurfaceParameters", NoScriptBase);

class EffectSurfaceParameters : public ScriptReferenceBase, public ScriptReference<EffectSurfaceParameters> {
public:
    static constexpr uint32_t TYPE_ID = 0xEB246A34;
    VKO_SCRIPT_OBJECT(EffectSurfaceParameters, push_cached_handle)

    // The method names, in registration order; "EffectSurface" carries them too.
    static const char *const METHOD_NAMES[27];
};

} // namespace vko
