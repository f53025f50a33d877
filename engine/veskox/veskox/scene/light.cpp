#include "veskox/scene/light.h"

#include "veskox/persistent/recordfields.h"

namespace vko {

bool Light::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Object3D::is_kind_of(type_id);
}

void Light::load(Archive &archive, ReferenceMap &references)
{
    Object3D::load(archive, references);
    enabled = read_field<uint8_t>(archive) != 0;
    read_field(archive, kind);
    read_field(archive, parameters.color);
    read_field(archive, parameters.near_range);
    read_field(archive, parameters.far_range);
    read_field(archive, parameters.spot_angle_start);
    read_field(archive, parameters.spot_angle_end);
    read_field(archive, flags);
    update_derived_values();
}

void Light::save(Archive &archive, ReferenceMap &references) const
{
    Object3D::save(archive, references);
    write_field<uint8_t>(archive, enabled ? 1 : 0);
    write_field(archive, kind);
    write_field(archive, parameters.color);
    write_field(archive, parameters.near_range);
    write_field(archive, parameters.far_range);
    write_field(archive, parameters.spot_angle_start);
    write_field(archive, parameters.spot_angle_end);
    write_field(archive, flags);
}

void Light::post_load()
{
    Object3D::post_load();
    flags = DEFAULT_FLAGS;
}

void Light::update_derived_values()
{
    far_range_squared = parameters.far_range * parameters.far_range;
    inverse_far_range_squared = far_range_squared == 0.0f ? 0.0f : 1.0f / far_range_squared;
    const float *c = parameters.final_color;
    total_intensity = (c[0] + c[1] + c[2]) * parameters.final_alpha;
}

} // namespace vko
