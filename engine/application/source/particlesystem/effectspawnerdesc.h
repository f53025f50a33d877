#pragma once

// An object file's "effect_spawner" element: which effect a scene model
// starts on one of its objects, and how the effect follows and ends.

#include "veskox/collections/symboltable.h"

namespace vko {
class Node;
}

namespace effects_tng {

struct EffectSpawnerDesc {
    vko::idstring effect;
    bool assign_parent = true;
    bool active = true;
    bool fade_kill = false;
    bool force_synch = false;

    // "effect", "assign_parent", "active", "fade_kill", "force_synch"; an
    // attribute the element lacks keeps its default. Then the World's
    // effect manager, when there is one, loads the effect; a definition
    // that cannot be loaded raises.
    void read(const vko::Node &element);
};

} // namespace effects_tng
