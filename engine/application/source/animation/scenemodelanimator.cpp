#include "animation/scenemodelanimator.h"

#include "scene/scenemodel.h"

namespace animation {

void SceneModelAnimator::set_animatable_enabled(vko::idstring name, bool enabled)
{
    if (enabled)
        _disabled.erase(name);
    else
        _disabled.insert(name);
}

void SceneModelAnimator::refresh_objects(const ps3_name_collision::SceneModel &model)
{
    _left_out.clear();
    for (vko::idstring name : _objects)
        if (!model.is_updated_at_lod(name))
            _left_out.insert(name);
}

} // namespace animation
