#pragma once

// Oriented box: rows 0 to 2 of the matrix are its unit axes, row 3 its centre,
// followed by the half extents along the three axes. Corner k has +e2 when
// bit 0 of k is set, +e1 for bit 1 and +e0 for bit 2 (minus otherwise), so
// corner 0 is the all-minus and corner 7 the all-plus corner.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vko {


struct RaycastHit {
    bool hit = false;
    Vector3 position;
    Vector3 normal;
};

struct OOBB {
    Matrix4 matrix;
    Vector3 half_extents;

    // The box of an axis-aligned box (minimum and maximum corner) in the
    // space of a transform; rows 0 to 2 of the transform are taken as they
    // are, so the axes are unit axes only for a transform without scale.
    static OOBB from_box(const Vector3 &min, const Vector3 &max, const Matrix4 &transform);

    Vector3 axis(int i) const { return matrix.row(i); }
    Vector3 center() const { return matrix.row(3); }
    Vector3 corner(int k) const;

    // p in the box's axes, seen from its centre.
    Vector3 to_local(const Vector3 &p) const;
    // Faces count as inside.
    bool point_inside(const Vector3 &p) const;
    // 0 inside; outside, the length of the per-axis excesses over the half extents.
    float distance_to_point(const Vector3 &p) const;

    // 0: every corner in front of the plane, 1: every corner behind it (on
    // the plane counts as behind), 2: both.
    int plane_side(const Vector3 &plane_point, const Vector3 &plane_normal) const;

    // Appends the front corners and the crossings of the edges that the plane
    // cuts, in edge-visiting order (not a polygon); out is not cleared.
    void plane_cut(const Vector3 &plane_point, const Vector3 &plane_normal, std::vector<Vector3> &out) const;

    // How far apart the two boxes are along n (n need not be unit length);
    // negative when their projections overlap.
    float axis_separation(const OOBB &other, const Vector3 &n) const;
    // The largest separation over both boxes' axes and the centre-to-centre direction.
    float principal_distance(const OOBB &other) const;

    // Where the segment from start to end first enters the box; a start
    // inside the box is a hit at the start.
    RaycastHit raycast(const Vector3 &start, const Vector3 &end) const;

    // The rectangle covering the box seen along the unit direction d, placed
    // at the box's nearest depth along d.
    void quad_on_plane(const Vector3 &d, std::array<Vector3, 4> &out) const;

    // The twelve edges, each from its lower-numbered corner, in the order
    // plane_cut visits them; drawing them is the line objects' business.
    using Edges = std::array<std::array<Vector3, 2>, 12>;
    Edges edges() const;
};

} // namespace vko
