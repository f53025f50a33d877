#pragma once

// The settings an object file gives one object of its model file, merged
// over every element naming it: what the scene model reads for its levels
// of detail, and the loader for shadows, visibility, drawing distances and
// instancing.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <limits>

namespace vko {

struct ObjectSettings {
    static constexpr int32_t NO_LIMIT = std::numeric_limits<int32_t>::max();

    bool shadow_caster = false;
    bool hidden = false;
    bool top_level = true; // cleared inside a graphic group or as a level-of-detail step
    float max_distance = -1.0f;
    int32_t min_update_lod = 0;
    int32_t max_update_lod = NO_LIMIT;
    int32_t min_draw_lod = 0;
    int32_t max_draw_lod = NO_LIMIT;
    float skin_start_fadeout = 0.0f;
    idstring instance_struct{};
    idstring instance_group{};
};

} // namespace vko
