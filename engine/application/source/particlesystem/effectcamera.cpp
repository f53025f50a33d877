#include "particlesystem/effectcamera.h"

#include <algorithm>
#include <cmath>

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

namespace effects_tng {

namespace {

// The fourth lane of a camera's place in the distance tests.
constexpr float CAMERA_W = 1.0f;

float squared(float v) { return v * v; }

float distance_sq(const EffectCamera &camera, const Vec4 &p)
{
    const std::array<float, 4> &c = camera.position;
    return squared(p[0] - c[0]) + squared(p[1] - c[1]) + squared(p[2] - c[2]) + squared(p[3] - CAMERA_W);
}

bool in_frustum(const EffectCamera &camera, const Vec4 &p)
{
    for (const vko::Plane &plane : camera.planes) {
        const vko::Vector3 &n = plane.normal;
        if (n.x * (p[0] - plane.point.x) + n.y * (p[1] - plane.point.y) + n.z * (p[2] - plane.point.z) < 0.0f)
            return false;
    }
    return true;
}

bool occluded(const EffectCamera &camera, const Vec4 &p)
{
    for (const vko::OccluderFrustum &volume : camera.occluders.volumes) {
        bool inside = true;
        for (const vko::OccluderPlane &plane : volume.planes)
            inside = inside && plane.normal.x * p[0] + plane.normal.y * p[1] + plane.normal.z * p[2] - plane.d <= 0.0f;
        if (inside)
            return true;
    }
    return false;
}

// A box as the second pass reads it: centre, half extent, the radius of
// its sphere.
struct Box {
    float c[3];
    float h[3];
    float r;
};

// The corner of the box farthest along n: the largest n · corner of the
// eight, since each product grows with its own coordinate.
vko::Vector3 far_corner(const Box &box, const vko::Vector3 &n)
{
    return {n.x >= 0.0f ? box.c[0] + box.h[0] : box.c[0] - box.h[0],
            n.y >= 0.0f ? box.c[1] + box.h[1] : box.c[1] - box.h[1],
            n.z >= 0.0f ? box.c[2] + box.h[2] : box.c[2] - box.h[2]};
}

// One plane whose far corner lies on its outer side (0 or less) rejects
// the box: then all eight do.
bool outside_frustum(const EffectCamera &camera, const Box &box)
{
    for (const vko::Plane &plane : camera.planes) {
        const vko::Vector3 &n = plane.normal;
        const vko::Vector3 p = far_corner(box, n);
        if (n.x * (p.x - plane.point.x) + n.y * (p.y - plane.point.y) + n.z * (p.z - plane.point.z) <= 0.0f)
            return true;
    }
    return false;
}

// Whether every corner is inside all five planes (n · corner - d of 0 or
// less).
bool corners_inside(const vko::OccluderFrustum &volume, const Box &box)
{
    for (const vko::OccluderPlane &plane : volume.planes) {
        const vko::Vector3 &n = plane.normal;
        const vko::Vector3 p = far_corner(box, n);
        if (n.x * p.x + n.y * p.y + n.z * p.z - plane.d > 0.0f)
            return false;
    }
    return true;
}

// The sphere decides each plane it does not cut, in order; the first plane
// it cuts leaves the answer to the corners against all five.
bool holds(const vko::OccluderFrustum &volume, const Box &box)
{
    for (const vko::OccluderPlane &plane : volume.planes) {
        const float v = plane.normal.x * box.c[0] + plane.normal.y * box.c[1] + plane.normal.z * box.c[2] - plane.d;
        if (v <= -box.r)
            continue;
        if (v > box.r)
            return false;
        return corners_inside(volume, box);
    }
    return true;
}

bool box_occluded(const EffectCamera &camera, const Box &box)
{
    for (const vko::OccluderFrustum &volume : camera.occluders.volumes) {
        if (holds(volume, box))
            return true;
    }
    return false;
}

} // namespace

bool spawn_culled(const std::vector<EffectCamera> &cameras, const Vec4 &point, float near_sq, float far_sq)
{
    for (const EffectCamera &camera : cameras) {
        const float d2 = distance_sq(camera, point);
        if (d2 < near_sq || d2 > far_sq)
            return true; // whatever the other cameras would say
        if (!in_frustum(camera, point))
            continue;
        if (camera.occluders.volumes.empty() || !occluded(camera, point))
            return false;
    }
    return true;
}

bool box_culled(const std::vector<EffectCamera> &cameras, const Vec4 &box_min, const Vec4 &box_max, float near_sq,
                float far_sq)
{
    for (const EffectCamera &camera : cameras) {
        float near2 = 0.0f;
        for (int lane = 0; lane < 4; ++lane) {
            const float c = lane < 3 ? camera.position[lane] : CAMERA_W;
            near2 += squared(std::max({box_min[lane] - c, 0.0f, c - box_max[lane]}));
        }
        const float far2 = std::max(distance_sq(camera, box_min), distance_sq(camera, box_max));
        if (far2 < near_sq || near2 > far_sq)
            return true;
    }
    Box box;
    float diagonal_sq = 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        box.c[axis] = (box_min[axis] + box_max[axis]) * 0.5f;
        box.h[axis] = (box_max[axis] - box_min[axis]) * 0.5f;
        diagonal_sq += squared(box_max[axis] - box_min[axis]);
    }
    box.r = std::sqrt(diagonal_sq) * 0.5f;
    for (const EffectCamera &camera : cameras) {
        if (outside_frustum(camera, box))
            continue;
        if (camera.occluders.volumes.empty() || !box_occluded(camera, box))
            return false;
    }
    return true;
}

} // namespace effects_tng
