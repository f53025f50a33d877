#include "scene/effectsurface.h"

#include "veskox/script/weakpointer.h"

namespace vko {

bool EffectSurfaceAnimatable::is_kind_of(uint32_t type_id) const
{
    return type_id == EffectSurface::TYPE_ID || type_id == EffectSurfaceParameters::TYPE_ID ||
           type_id == CanHaveWeakPointer::TYPE_ID;
}

bool EffectSurfaceRenderable::is_kind_of(uint32_t type_id) const { return type_id == EffectSurface::TYPE_ID; }

// Only the methods every script class has; the parameter methods are
// EffectSurfaceParameters' own.
void ScriptBinding<EffectSurface>::methods(ScriptMethods<EffectSurface> &) {}

} // namespace vko
