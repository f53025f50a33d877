#include "veskox/render/lightsorter.h"

#include "veskox/render/renderableobject3d.h"

#include <algorithm>

namespace vko {

LightSorter::LightSorter(RenderableObject3D *owner)
    : _owner(owner), _squared_radius(owner->local_bounding_volume().radius * owner->local_bounding_volume().radius)
{
}

Light *LightSorter::selected_light(bool linked, int32_t index) const
{
    const uint32_t count = linked ? linked_light_count : light_count;
    if (index < 0 || static_cast<uint32_t>(index) >= count)
        return nullptr;
    return linked ? linked_lights[size_t(index)] : lights[size_t(index)];
}

const AmbientCube &LightSorter::blend_ambient_cubes()
{
    const uint32_t version = _owner->render_transform_version();
    if (_blended && _blended_version == version) // kept until the receiver moves
        return _ambient_cube;
    const Light *lights[AMBIENT_SLOTS];
    float distances[AMBIENT_SLOTS];
    size_t count = 0;
    const Vector3 receiver = _owner->render_world_matrix().translation();
    for (const AmbientSlot &slot : _ambient_slots) {
        if (slot.light == nullptr)
            continue;
        lights[count] = slot.light;
        distances[count] = (slot.light->render_world_matrix().translation() - receiver).length_squared();
        ++count;
    }
    if (count == 0) // no light: the last blend stands
        return _ambient_cube;

    // Weights relative to the nearest light rather than the first: the
    // normalised blend is the same, and a light standing on the receiver
    // (distance 0) takes it whole instead of dividing by zero.
    float nearest = distances[0];
    for (size_t i = 1; i < count; ++i)
        nearest = std::min(nearest, distances[i]);
    float weights[AMBIENT_SLOTS];
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        weights[i] = nearest == 0.0f ? (distances[i] == 0.0f ? 1.0f : 0.0f) : nearest / distances[i];
        sum += weights[i];
    }
    for (size_t side = 0; side < Light::CUBE_SIDES; ++side) {
        DIColor blended(0, 0, 0, 0);
        for (size_t i = 0; i < count; ++i) {
            const DIColor &c = lights[i]->ambient_cube()[side];
            blended.r += c.r * weights[i] / sum;
            blended.g += c.g * weights[i] / sum;
            blended.b += c.b * weights[i] / sum;
            blended.a += c.a * weights[i] / sum;
        }
        _ambient_cube[side] = blended;
    }
    _blended = true;
    _blended_version = version;
    return _ambient_cube;
}

} // namespace vko
