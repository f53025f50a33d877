#include "particlesystem/effectcamera.h"

#include <algorithm>

namespace effects_tng {

EffectCamera::EffectCamera()
{
    planes.fill(vko::Plane{vko::Vector3(), vko::Vector3(0.0f, 0.0f, 1.0f)});
}

EffectCamera::EffectCamera(const vko::Plane (&frustum)[6], const vko::Vector3 &place)
    : EffectCamera(frustum, OccluderSet(), place)
{
}

EffectCamera::EffectCamera(const vko::Plane (&frustum)[6], const OccluderSet &occluded, const vko::Vector3 &place)
    : occluders(occluded), position{place.x, place.y, place.z, 0.0f}
{
    std::copy(std::begin(frustum), std::end(frustum), planes.begin());
}

} // namespace effects_tng
