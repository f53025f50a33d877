#pragma once

// A scene object that lights renderables: omni, spot, directional, clipped
// omni or ambient cube, with its colour, ranges and cone. Files store the
// kind, colour, ranges and cone; the rest starts from the defaults.

#include "veskox/scene/object3d.h"

#include <cstdint>

namespace vko {

// The values the render side reads, in their order.
struct LightParameters {
    float multiplier = 1.0f;
    float specular_multiplier = 1.0f;
    float color[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // the fourth is kept, not used
    float final_color[3] = {0.0f, 0.0f, 0.0f};
    float final_alpha = 1.0f;
    float near_range = 0.0f;
    float far_range = 5000.0f;
    float spot_angle_start = 1.0471976f; // radians
    float spot_angle_end = 1.2217305f;
    float falloff_exponent = 1.0f;
};
static_assert(sizeof(LightParameters) == 15 * sizeof(float));

class Light : public Object3D {
public:
    static constexpr uint32_t TYPE_ID = 0xFFA13B80;

    enum Kind : int32_t { OMNI = 1, SPOT = 2, DIRECTIONAL = 3, CLIPPED_OMNI = 4, AMBIENT_CUBE = 5 };
    enum Flags : uint32_t { SHADOW_CASTER = 2, DEFAULT_FLAGS = 4, SPECULAR = 8, SOFT_SHADOW_CASTER = 0x40 };

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    PersistentObject *clone() const override { return new Light(*this); }

    // Object3D's record, then enabled (one byte), kind, colour (four
    // floats), near and far range, spot angle start and end, flags.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;
    // The flags of the file do not survive: the scene description sets them.
    void post_load() override;

    int32_t kind = OMNI;
    LightParameters parameters;
    float far_range_squared = 0.0f;
    float inverse_far_range_squared = 0.0f;
    float total_intensity = 0.0f;
    uint32_t flags = DEFAULT_FLAGS;
    bool enabled = true;
    float ambient_cube[6][4] = {};

private:
    void update_derived_values();
};

} // namespace vko
