/*
 * Edits the list of lights and reports each edit as a general render state change. With deferred
 * rendering, render_lights() shows an edit only after sync() has run with that flag; otherwise it
 * shows it at once. Loading and saving go through the reference map, so slots are stored as
 * references.
 */
#include "veskox/scene/lightset.h"

#include "veskox/persistent/referencemap.h"
#include "veskox/scene/light.h"

#include <algorithm>

namespace vko {

LightSet::LightSet()
    // A render thread reads the copy the sync makes, never the list being changed.
    : _render_source(deferred_rendering() ? &_render_lights : &_lights)
{
}

bool LightSet::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void LightSet::load(Archive &archive, ReferenceMap &references)
{
    // Same order as save(): base part first, then the list.
    PersistentObject::load(archive, references);
    read_reference_list(archive, references, _lights);
    notify_render_state(this, RenderStateFreezer::GENERAL);
}

void LightSet::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_reference_list(archive, references, _lights);
}

void LightSet::add_light(Light *light)
{
    _lights.push_back(light);
    raise_version();
    notify_render_state(this, RenderStateFreezer::GENERAL);
}

void LightSet::remove_light(Light *light)
{
    const auto at = std::find(_lights.begin(), _lights.end(), light);
    // An absent light leaves version and render state untouched.
    if (at == _lights.end())
        return;
    // Later lights move down in order: removing a from {a, b, a} leaves {b, a}.
    _lights.erase(at);
    raise_version();
    notify_render_state(this, RenderStateFreezer::GENERAL);
}

void LightSet::clear()
{
    _lights.clear();
    notify_render_state(this, RenderStateFreezer::GENERAL);
}

void LightSet::sync(uint32_t flags)
{
    // Copies the whole list, so several edits before one sync arrive together.
    if (flags & RenderStateFreezer::GENERAL)
        _render_lights = _lights;
}

} // namespace vko
