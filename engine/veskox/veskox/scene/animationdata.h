#pragma once

// The header of an animation file: its length and the objects it animates.
// The animation runtime requires one in every animation it loads.

#include "veskox/persistent/persistentobject.h"

#include <cstdint>
#include <vector>

namespace vko {

class Animatable;

class AnimationData final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x5DC011B8;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // name, first value, length, object count, object references
    VKO_PERSISTENT_STORED_FORM;

    uint32_t first_value = 0; // kept for the file
    float length = 0.0f;      // seconds
    std::vector<Animatable *> animated_objects;
};

} // namespace vko
