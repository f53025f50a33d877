#pragma once

// An ordered list of lights that renderables and scenes share; it owns none
// of them. A light may be in a set twice, and a slot may be none after
// loading. In deferred rendering the render side reads its own copy of the
// list, refreshed on a general change; otherwise it reads the list itself.

#include "veskox/persistent/persistentobject.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/scene/versionedobject.h"

#include <cstdint>
#include <vector>

namespace vko {

class Light;

class LightSet final : public PersistentObject, public VersionedObject, public RenderStateObject {
public:
    static constexpr uint32_t TYPE_ID = 0x33552583;

    LightSet();
    // Sets are shared, never copied: the render source points into the set.
    LightSet(const LightSet &) = delete;
    LightSet &operator=(const LightSet &) = delete;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // name, count, one light reference per slot. Reading reports a general
    // change, so that the render side picks up the new list.
    VKO_PERSISTENT_STORED_FORM;

    void add_light(Light *light);
    // The first occurrence only.
    void remove_light(Light *light);
    // Empties the set; the render side follows at the next sync.
    void clear();

    const std::vector<Light *> &lights() const { return _lights; }
    // What the render side reads: the copy when rendering is deferred.
    const std::vector<Light *> &render_lights() const { return *_render_source; }

    void sync(uint32_t flags) override;

private:
    std::vector<Light *> _lights;
    std::vector<Light *> _render_lights;
    const std::vector<Light *> *_render_source;
};

} // namespace vko
