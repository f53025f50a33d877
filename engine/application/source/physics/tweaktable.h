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
    // A new pair takes the value in all three places; then the slot gets it.
    void set(idstring level, idstring parameter, int slot, float value);
    // The pair's entry becomes the value in all three places.
    void set_all(idstring level, idstring parameter, float value);
    size_t size() const;

private:
    std::unordered_map<idstring, FlatMap<idstring, PhysicsTweak>> _by_parameter;
};

} // namespace vko
