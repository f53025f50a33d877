#pragma once

// How far a mover's upright capsule sinks into one shape of the physics
// scene, worked out here instead of trusting the engine's contacts. Every
// answer is a penetration vector in centimetres: the displacement of the
// other shape that would part the two (the mover's own push-out is its
// negation); zero means no overlap. The shape kinds each have a function of
// their own over plain values, so they can be checked without a scene.
// Nothing here allocates or changes the scene.

#include "veskox/math/vector3.h"

#include <cstdint>

namespace vko {

namespace px {
class Shape;
struct Capsule;
} // namespace px

// Lower end p0, upper end p1, both in centimetres.
struct MoverCapsule {
    Vector3 p0, p1;
    float radius = 0.0f;
};

// Upright about the position: the straight part `height` long.
MoverCapsule mover_capsule(const Vector3 &position, float radius, float height);
// The same capsule in the scene's metres.
px::Capsule scene_capsule(const MoverCapsule &capsule);

// Chooses by the shape's kind; only the kinds judged by their bounds read
// `standing`.
Vector3 capsule_penetration(const px::Shape &shape, const MoverCapsule &capsule, bool standing);

// Grows `accumulated` just enough that its share along `push` covers it.
void accumulate_push(Vector3 &accumulated, const Vector3 &push);
// Moves target so that the motion from start leaves along the push (with
// 0.1 cm to spare); whether the target changed.
bool apply_push_out(const Vector3 &start, Vector3 &target, const Vector3 &push);

Vector3 capsule_sphere_penetration(const MoverCapsule &capsule, const Vector3 &centre, float radius);
Vector3 capsule_capsule_penetration(const MoverCapsule &capsule, const Vector3 &a0, const Vector3 &a1, float radius);
// A separating-axis estimate over the box's three axes, the capsule's axis
// and the line between the centres: never less than the true depth.
Vector3 capsule_box_penetration(const MoverCapsule &capsule, const Vector3 &centre, const Vector3 (&axes)[3],
                                const Vector3 &half_extents);
// The hull as world triangles in their stored winding, `count` of them.
Vector3 capsule_convex_penetration(const MoverCapsule &capsule, const Vector3 (*triangles)[3], uint32_t count);
// The capsule's own move out of one triangle; stops at the first axis whose
// depth is at most `tolerance`.
Vector3 capsule_triangle_penetration(const MoverCapsule &capsule, const Vector3 (&triangle)[3], float tolerance);

// What the bounds estimate asks of the shape while it refines its answer.
class CapsuleOverlapTest {
public:
    virtual ~CapsuleOverlapTest() = default;
    virtual bool overlaps(const MoverCapsule &capsule) const = 0;
};
// The shortest way out of the box min..max along an axis (not downwards
// while standing), refined to 0.1 cm by asking the shape.
Vector3 capsule_bounds_penetration(const MoverCapsule &capsule, const Vector3 &min, const Vector3 &max, bool standing,
                                   const CapsuleOverlapTest &shape);

} // namespace vko
