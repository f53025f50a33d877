#include "animation/scenemodelanimator.h"

namespace animation {

void SceneModelAnimator::set_animatable_enabled(vko::idstring name, bool enabled)
{
    if (enabled)
        _disabled.erase(name);
    else
        _disabled.insert(name);
}

} // namespace animation
