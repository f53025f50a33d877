#pragma once

// What the particle effects ask of the World that owns their manager. The
// World publishes itself as this side, so that spawners, listeners and the
// light pool reach the one manager without including the world above them.

#include "veskox/utility/singleton.h"

namespace vko {
class PhysxFluidManagerInterface;
}

namespace effects_tng {

class EffectManager;

class EffectWorld : public vko::Singleton<EffectWorld> {
public:
    virtual EffectManager &effect_manager() = 0;
    // The level's fluids, which a spawn starts beside an effect of the
    // same name; null without a level.
    virtual vko::PhysxFluidManagerInterface *physx_fluid_manager() const { return nullptr; }
};

} // namespace effects_tng
