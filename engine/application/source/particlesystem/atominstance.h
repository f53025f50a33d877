#pragma once

// One running atom of an effect: made from its atom mold when the effect's
// spawn runs, owned by its system's atom container, touched only by the
// thread that simulates that system.

#include "particlesystem/effectid.h"

#include <cstdint>

namespace effects_tng {

struct AtomMold;

struct AtomInstance {
    AtomInstance(EffectId effect, const AtomMold *atom_mold) : effect_id(effect), mold(atom_mold) {}

    EffectId effect_id;
    const AtomMold *mold;
    uint8_t frozen = 0; // a frozen atom is skipped by its passes
};

} // namespace effects_tng
