#pragma once

// The part of an oriented box below a water plane: its volume (cm³) and its
// centroid, the centre of buoyancy. The box is cut into five tetrahedra and
// each is clipped exactly; a dry box, one corner in the water and a box
// under but for one corner or wholly under take shortcuts. Allocates
// nothing. With a line object every clipped tetrahedron is drawn, the parts
// below the water in yellow and the rest in grey.

#include "veskox/math/oobb.h"
#include "veskox/math/vector3.h"

#include <array>

namespace vko {

class LineObject3D;

namespace PhysicsEffects {

// A point is below when n·(q − point) < 0; on the plane counts as above.
struct WaterPlane {
    Vector3 point;
    Vector3 normal;
};

struct Tetrahedron {
    std::array<Vector3, 4> corners;
};

struct VolumeCentroid {
    float volume = 0.0f;
    Vector3 centroid;

    // Volume-weighted; (0, 0) when the sum is not positive.
    static VolumeCentroid add(const VolumeCentroid &x, const VolumeCentroid &y);
    // x with y taken out; (0, 0) when nothing is left.
    static VolumeCentroid subtract(const VolumeCentroid &x, const VolumeCentroid &y);
};

VolumeCentroid submerged_volume(const OOBB &box, const WaterPlane &plane, LineObject3D *lines = nullptr);
VolumeCentroid clip_tetrahedron(const Tetrahedron &t, const WaterPlane &plane, LineObject3D *lines = nullptr);
VolumeCentroid tetrahedron_volume(const Tetrahedron &t);
// The corner and the plane's crossings of its three edges.
Tetrahedron corner_tetrahedron(const Tetrahedron &t, int vertex, const WaterPlane &plane);
// a and b on one side, c and d on the other: the solid on the side of a and
// b, bounded by them and the four edge crossings, as three tetrahedra.
std::array<Tetrahedron, 3> split_wedge(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d,
                                       const WaterPlane &plane);
// Where the segment meets the plane; its midpoint when it runs along it.
Vector3 edge_crossing(const Vector3 &a, const Vector3 &b, const WaterPlane &plane);

} // namespace PhysicsEffects
} // namespace vko
