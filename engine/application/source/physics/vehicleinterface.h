#pragma once

// What a scene model asks of its vehicle: to switch the vehicle's physics
// on and off with the model. The vehicle itself (its wheels, drive and
// script class) comes with the vehicle descriptions; until then no model
// has one.

#include "veskox/scene/animatable.h"

#include <cstdint>

namespace vko {

class VehicleInterface : public Animatable {
public:
    static constexpr uint32_t TYPE_ID = 0x07654EA0;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == ROOT_TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // With the model's enabled state.
    virtual void set_active(bool active) = 0;
};

} // namespace vko
