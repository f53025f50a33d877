#include "animation/scenemodelanimator.h"

#include "animation/animatedmodel.h"

namespace animation {

void SceneModelAnimator::set_animatable_enabled(vko::idstring name, bool enabled)
{
    if (enabled)
        _disabled.erase(name);
    else
        _disabled.insert(name);
}

void SceneModelAnimator::refresh_objects(const AnimatedModel &model)
{
    _left_out.clear();
    for (vko::idstring name : _objects)
        if (!model.is_updated_at_lod(name))
            _left_out.insert(name);
}

} // namespace animation
