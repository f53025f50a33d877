#pragma once

// The one placeholder that stands for the physics results among animation
// update dependencies: what comes after it in an update list reads the
// stepped physics. It animates nothing. Made on first use; the physics
// singleton deletes it at teardown.

#include "veskox/scene/animatable.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class PhysicsDummyAnimatable : public Animatable,
                               public AutoCreatedSingleton<PhysicsDummyAnimatable, EmptySingeltonTagStruct> {
public:
    static constexpr uint32_t TYPE_ID = 0x53664EA8;

    PhysicsDummyAnimatable();

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
};

} // namespace vko
