#pragma once

// One simulated piece of cloth of a scene model, drawn as a model next to
// the model's other objects. Until cloth descriptions make them (with their
// geometry, attachments and script class), a cloth is its name and the
// physics cloth it holds while simulated.

#include "veskox/render/model.h"

#include <cstdint>

namespace vko::px {
class Cloth;
}

namespace ps3_name_collision {

class Cloth : public vko::Model {
public:
    static constexpr uint32_t TYPE_ID = 0x6EB83882;
    // The physics cloth's flag that holds it still.
    static constexpr uint32_t STATIC_FLAG = 1u << 1;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || vko::Model::is_kind_of(type_id); }
    uint32_t type_id() const override { return TYPE_ID; }

    // Null while not simulated; the physics scene holds it.
    vko::px::Cloth *physics_cloth() const { return _physics_cloth; }
    void set_physics_cloth(vko::px::Cloth *cloth) { _physics_cloth = cloth; }
    // Simulated and not held still: the scene model keeps moving.
    bool active() const;

private:
    vko::px::Cloth *_physics_cloth = nullptr;
};

} // namespace ps3_name_collision
