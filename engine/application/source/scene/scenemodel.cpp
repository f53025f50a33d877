#include "scene/scenemodel.h"

#include "physics/body.h"
#include "render/materialmanager.h"
#include "render/morphtarget.h"

#include "veskox/render/renderingenvironment.h"

#include <algorithm>

namespace ps3_name_collision {

SceneModel::SceneModel() = default;

SceneModel::~SceneModel() = default;

Body &SceneModel::add_body(std::unique_ptr<Body> body)
{
    _bodies.push_back(std::move(body));
    return *_bodies.back();
}

void SceneModel::add_object(vko::idstring name, vko::Object3D *object)
{
    auto [entry, added] = _objects.try_emplace(name, object);
    if (added) {
        _ordered.push_back(object);
        return;
    }
    std::replace(_ordered.begin(), _ordered.end(), entry->second, object);
    entry->second = object;
}

int32_t SceneModel::object_index(vko::idstring name) const
{
    vko::Object3D *found = object(name);
    if (found == nullptr)
        return -1;
    return static_cast<int32_t>(std::find(_ordered.begin(), _ordered.end(), found) - _ordered.begin());
}

vko::Material *SceneModel::material(vko::idstring name) const
{
    auto own = _materials.find(name);
    if (own != _materials.end())
        return own->second;
    if (_material_manager != nullptr) {
        if (vko::Material *managed = _material_manager->material(name))
            return managed;
    }
    const vko::RenderingEnvironment *environment = vko::RenderingEnvironment::instance();
    return environment != nullptr ? environment->global_material() : nullptr;
}

void SceneModel::lower_requested_detail_level(int32_t level)
{
    _requested_detail_level = std::min(_requested_detail_level, level);
}

void SceneModel::set_morph_target(std::unique_ptr<vko::MorphTargetInterface> morph_target)
{
    _morph_target = std::move(morph_target);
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
