#pragma once

// One running atom of an effect: made from its atom mold when the effect's
// spawn runs, owned by its system's atom container, touched only by the
// thread that simulates that system.
//
// The sound, the collision grab and the listeners' instances are the
// atom's until the container erases it; then they wait in the container's
// release lists for the main thread.

#include "particlesystem/effectid.h"
#include "particlesystem/operators.h"
#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <vector>

namespace vko {
class SoundInstance;
}

namespace effects_tng {

struct AtomMold;
class CollisionContext;
class InternalListenerInstance;

struct AtomInstance {
    AtomInstance(EffectId effect, const AtomMold *atom_mold) : effect_id(effect), mold(atom_mold) {}
    // Frees what the container did not take: an atom destroyed outside it
    // leaks nothing but its script references, which only the main
    // interpreter may give back.
    ~AtomInstance();
    AtomInstance(const AtomInstance &) = delete;
    AtomInstance &operator=(const AtomInstance &) = delete;

    EffectId effect_id;
    const AtomMold *mold;
    uint8_t frozen = 0; // a frozen atom is skipped by its passes
    // Where the spawn placed it; its sixth vector is the spawn velocity.
    EffectTransform spawn_block;
    vko::SoundInstance *sound = nullptr;                 // owned; null for none
    CollisionContext *collision_context = nullptr;       // one reference held; null for none
    // Registry references of the script functions, by event name.
    std::map<vko::idstring, std::vector<int32_t>> script_listeners;
    // Owned, by event name.
    std::map<vko::idstring, std::vector<InternalListenerInstance *>> internal_listeners;
};

} // namespace effects_tng
