#pragma once

// What the particle systems know of one viewed camera: its frustum, its
// place and the occluders chosen for it. The effect manager records the
// cameras the World renders and the ones scripts add, and hands the
// systems the list of the frame before.

#include "particlesystem/simulatorstate.h"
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

// The two view tests of atoms against a camera list; true answers culled.
// The limits are squared distances as the atom molds keep them (near N,
// far F), compared with four-lane squared distances: a camera's place
// counts with 1 in its fourth lane, a point or box with its own, so a
// point's distance comes out 1 larger than the geometric one, as effect
// data was tuned with. An empty list culls everything.
//
// Before an atom starts: culled at once when the point is nearer than N or
// farther than F from any camera; otherwise seen when a camera has it in
// its frustum and in none of its occluders.
bool spawn_culled(const std::vector<EffectCamera> &cameras, const Vec4 &point, float near_sq, float far_sq);
// Each step of a started atom, for its bounding box: culled at once when
// the box lies wholly within N of a camera or wholly beyond F; otherwise
// seen when a camera's frustum planes all keep part of it and none of its
// occluders holds it whole.
bool box_culled(const std::vector<EffectCamera> &cameras, const Vec4 &box_min, const Vec4 &box_max, float near_sq,
                float far_sq);

} // namespace effects_tng
