#include "physics/mover.h"
#include "world/unit.h"

#include "veskox/script/scriptclass.h"

#include <algorithm>

namespace vko {

int32_t Unit::set_water_level(float level, const Vector3 &flow, const Vector3 &normal)
{
    static_cast<void>(normal); // the unit keeps no surface normal
    _water_flow = flow;
    const float was = _water_fraction;
    const float z = _local_position.z;
    if (const Mover *active = mover()) {
        const float r = active->radius(), h = active->height();
        // The mover's capsule from its lowest point: the share of it under the surface.
        const float bottom = z + active_mover_offset() - h * 0.5f - r;
        const float span = 2.0f * r + h;
        _water_fraction = span > 0.0f ? std::clamp((level - bottom) / span, 0.0f, 1.0f) : (level > bottom ? 1.0f : 0.0f);
    } else { // without a mover only the unit's position is known: in or out
        _water_fraction = level > z ? 1.0f : 0.0f;
    }
    _water_depth = _water_fraction > 0.0f ? std::max(level - z, 0.0f) : 0.0f;
    if (was == 0.0f && _water_fraction > 0.0f) // 1 entered, 2 left: only the changes are told
        return 1;
    return was > 0.0f && _water_fraction == 0.0f ? 2 : 0;
}

void Unit::bind_water_methods(ScriptMethods<Unit> &m)
{
    m.method<&Unit::water_depth>("water_depth"); // water_depth() -> cm of water above the unit's position
}

} // namespace vko
