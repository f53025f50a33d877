#pragma once

// What an atom does when its particles emit a named event: spawn another
// effect, drag one along, play a sound. An atom keeps its listener
// definitions by event name; each running atom gets instances of them.
// The kinds read their settings as they are made; their work comes with
// the particle events they handle.

#include "veskox/collections/symboltable.h"

#include <memory>
#include <set>

namespace vko {
class Node;
}

namespace effects_tng {

class EffectManager;
struct AtomInstance;
struct ParticleEvent;

// What one running atom keeps of a listener: made when the atom starts,
// freed on the main thread after the atom is gone, since triggered events
// waiting for dispatch may still name it.
class InternalListenerInstance {
public:
    virtual ~InternalListenerInstance() = default;
    // Sized once to the atom's particle capacity.
    virtual void reserve_particles(AtomInstance &) {}
    virtual void handle_event(const ParticleEvent &event) = 0;
};

class InternalListener {
public:
    virtual ~InternalListener() = default;
    // Reads the listener's element; a kind that spawns effects adds their
    // names to referenced, so they are loaded with the definition.
    virtual void configure(const vko::Node &element, EffectManager &manager, std::set<vko::idstring> &referenced) = 0;
};

// The kind of a listener element ("effect_spawn", "effect_spawn_once_drag",
// "play_sound"), unconfigured; null for any other element name.
std::unique_ptr<InternalListener> make_internal_listener(vko::idstring element);

} // namespace effects_tng
