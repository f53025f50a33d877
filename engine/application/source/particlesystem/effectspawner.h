#pragma once

// What a scene model makes of one of its object file's effect spawners: the
// description, held with the object the effect belongs to. Effects are not
// spawned yet; the scene model owns its spawners and finds them by name.

#include "particlesystem/effectspawnerdesc.h"

namespace vko {
class Object3D;
}

namespace effects_tng {

class EffectSpawner {
public:
    EffectSpawner(const EffectSpawnerDesc &description, vko::Object3D &object)
        : _description(description), _object(&object) {}
    virtual ~EffectSpawner() = default;
    EffectSpawner(const EffectSpawner &) = delete;
    EffectSpawner &operator=(const EffectSpawner &) = delete;

    const EffectSpawnerDesc &description() const { return _description; }
    vko::Object3D &object() const { return *_object; }

private:
    EffectSpawnerDesc _description; // a copy: the object data may go first
    vko::Object3D *_object;
};

} // namespace effects_tng
