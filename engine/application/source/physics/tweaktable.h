#pragma once

// Physics tweaks: three numbers per (level, parameter), one per quality
// level 0, 1 and 2 ("low", "value", "high"). The empty level stands for
// every level. Looked up per body and scene, so a lookup is one hash of
// the parameter and a short walk over the levels that name it.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/flatmap.h"

#include <unordered_map>

namespace vko {

struct PhysicsTweak {
    float values[3] = {0.0f, 0.0f, 0.0f};
};

class TweakTable {
public:
    // Null when the pair has no entry.
    const PhysicsTweak *find(idstring level, idstring parameter) const;
    // The level's entry, else the entry for every level, else null.
    const PhysicsTweak *find_for_level(idstring level, idstring parameter) const;
    // A new pair takes the value in all three places; then the slot gets it.
    void set(idstring level, idstring parameter, int slot, float value);
    // The pair's entry becomes the value in all three places.
    void set_all(idstring level, idstring parameter, float value);
    size_t size() const;

private:
    // The entry for every level sits in the node itself: most parameters
    // have no other, and a lookup then touches no second block.
    struct Levels {
        bool has_every_level = false;
        PhysicsTweak every_level;
        FlatMap<idstring, PhysicsTweak> named;
    };
    PhysicsTweak *entry(Levels &levels, idstring level);

    std::unordered_map<idstring, Levels> _by_parameter;
};

} // namespace vko
