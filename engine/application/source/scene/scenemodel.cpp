#include "scene/scenemodel.h"

#include "physics/body.h"

namespace ps3_name_collision {

SceneModel::SceneModel() = default;

SceneModel::~SceneModel() = default;

Body &SceneModel::add_body(std::unique_ptr<Body> body)
{
    _bodies.push_back(std::move(body));
    return *_bodies.back();
}

vko::Object3D *SceneModel::object(vko::idstring name) const
{
    auto found = _objects.find(name);
    return found != _objects.end() ? found->second : nullptr;
}

void SceneModel::set_enabled(bool enabled)
{
    _enabled = enabled;
    for (const auto &body : _bodies)
        body->update_enabled(Body::OWNER_BIT, enabled, true);
}

bool SceneModel::refresh_active()
{
    _dirty = false;
    _active = false;
    for (const auto &body : _bodies) {
        vko::px::Actor *actor = body->actor();
        if (actor != nullptr && body->motion() == Body::DYNAMIC && !actor->is_sleeping())
            _active = true;
    }
    return _active;
}

} // namespace ps3_name_collision
