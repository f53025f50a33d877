#pragma once

// What the particle systems know of one viewed camera: its frustum, its
// place and the occluders chosen for it. The effect manager records the
// cameras the World renders and the ones scripts add, and hands the
// systems the list of the frame before.

#include "veskox/math/geometry.h"
#include "veskox/math/vector3.h"
#include "veskox/scene/occlusionmanager.h"

#include <array>
#include <vector>

namespace effects_tng {

// The occluders of one rendered camera; a script camera has none.
struct OccluderSet {
    const vko::OcclusionManager *manager = nullptr;
    // A point p lies inside a volume when n·p - d <= 0 for all five planes.
    std::vector<vko::OccluderFrustum> volumes;
};

struct EffectCamera {
    // Six planes of point (0, 0, 0) and normal (0, 0, 1), no occluders, at
    // the origin: a fill value only.
    EffectCamera();
    EffectCamera(const vko::Plane (&planes)[6], const vko::Vector3 &position);
    EffectCamera(const vko::Plane (&planes)[6], const OccluderSet &occluders, const vko::Vector3 &position);

    OccluderSet occluders;
    // Normals point inside: p is in the frustum when (p - point)·normal >= 0
    // for all six.
    std::array<vko::Plane, 6> planes;
    // x, y, z and 0.
    std::array<float, 4> position{};
};

} // namespace effects_tng
