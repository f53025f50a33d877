#include "scene/cullingmanager.h"

#include "veskox/render/renderable.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"

#include <algorithm>

namespace vko {

namespace {

// Swaps the last entry into the removed one's place.
template <class T> bool remove_unordered(std::vector<T> &list, const T &entry)
{
    auto found = std::find(list.begin(), list.end(), entry);
    if (found == list.end())
        return false;
    *found = list.back();
    list.pop_back();
    return true;
}

} // namespace

// The root only parents groups and holds no renderables: it stays out of
// the structure.
CullingManager::CullingManager() : _root(std::make_unique<CullingGroup>(*this, nullptr, nullptr, 1, false)) {}

// The root leaves the list before the list goes.
CullingManager::~CullingManager() { _root.reset(); }

std::unique_ptr<CullingGroup> CullingManager::create_group(Object3D *owner, uint32_t viewport_mask, bool visible,
                                                           CullingGroup *parent, const void *)
{
    // An inactive manager makes every group hidden: nothing of its scene is drawn.
    return std::make_unique<CullingGroup>(*this, parent != nullptr ? parent : _root.get(), owner, viewport_mask,
                                          visible && _active);
}

void CullingManager::update(const LightSet &lights, const LightSet &ambient_cubes)
{
    _light_bounds.clear();
    for (const LightSet *set : {&lights, &ambient_cubes})
        for (const Light *light : set->lights()) {
            if (light == nullptr)
                continue; // a slot a file left empty
            // A box round its reach: what it may light is tested against this.
            const Vector3 reach(light->far_range(), light->far_range(), light->far_range());
            _light_bounds.push_back({light, light->position() - reach, light->position() + reach});
        }
}

void CullingManager::clear()
{
    _groups.clear();
    _light_bounds.clear();
}

std::vector<Renderable *> CullingManager::visible_renderables() const
{
    std::vector<Renderable *> visible;
    for (const CullingGroup *group : _groups)
        for (Renderable *renderable : group->renderables())
            if (renderable->render_visible())
                visible.push_back(renderable);
    return visible;
}

void CullingManager::remove_group(CullingGroup *group) { remove_unordered(_groups, group); }

CullingGroup::CullingGroup(CullingManager &manager, CullingGroup *parent, Object3D *owner, uint32_t viewport_mask,
                           bool visible)
    : _manager(manager), _parent(parent), _owner(owner), _viewport_mask(viewport_mask), _visible(visible)
{
    if (visible)
        manager.add_group(this);
}

CullingGroup::~CullingGroup()
{
    for (const Renderable *renderable : _renderables)
        remove_unordered(_manager._members, renderable);
    _manager.remove_group(this);
}

bool CullingGroup::add(Renderable *renderable)
{
    std::vector<const Renderable *> &members = _manager._members;
    if (std::find(members.begin(), members.end(), renderable) != members.end()) // one group each: drawn once
        return false;
    members.push_back(renderable);
    _renderables.push_back(renderable);
    return true;
}

void CullingGroup::remove_members_of(const CullingGroup &other)
{
    std::erase_if(_renderables, [&](Renderable *renderable) {
        const auto &theirs = other._renderables;
        if (std::find(theirs.begin(), theirs.end(), renderable) == theirs.end())
            return false;
        remove_unordered(_manager._members, static_cast<const Renderable *>(renderable));
        return true;
    });
}

void CullingGroup::set_visible(bool visible, bool update_members)
{
    if (visible == _visible)
        return;
    _visible = visible;
    if (visible)
        _manager.add_group(this);
    else
        _manager.remove_group(this);
    if (update_members)
        for (Renderable *renderable : _renderables)
            if (auto *object = dynamic_cast<RenderableObject3D *>(renderable))
                object->set_visibility(visible);
}

void CullingGroup::render(RenderDevice *device) const
{
    for (Renderable *renderable : _renderables)
        if (renderable->render_visible())
            renderable->render(device);
}

} // namespace vko
