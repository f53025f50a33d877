#pragma once

// What the particle effects ask of the World that owns their manager. The
// World publishes itself as this side, so that spawners, listeners and the
// light pool reach the one manager without including the world above them.

#include "veskox/utility/singleton.h"

namespace effects_tng {

class EffectManager;

class EffectWorld : public vko::Singleton<EffectWorld> {
public:
    virtual EffectManager &effect_manager() = 0;
};

} // namespace effects_tng
