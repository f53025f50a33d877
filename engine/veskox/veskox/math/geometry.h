#pragma once

// Queries on planes, triangles, 2-D polygons and 2-D point sets.

#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"

#include <vector>

namespace vko {

// A plane through a point; the normal need not be unit length. Frustum
// planes point their normals into the frustum.
struct Plane {
    Vector3 point;
    Vector3 normal;
};

// The one point on all three planes. Planes that meet in a line or not at
// all have none: the result is then not finite.
Vector3 intersect_planes(const Plane &a, const Plane &b, const Plane &c);

struct Triangle {
    Vector3 p[3];

    // Unit vector of (p2 − p0) × (p1 − p0); zero for a degenerate triangle.
    Vector3 normal() const { return cross(p[2] - p[0], p[1] - p[0]).normalized(); }
};

// The point of the triangle (its plane, then clamped to its edges) nearest to q.
Vector3 closest_point_on_triangle(const Triangle &triangle, const Vector3 &q);

// A closed polygon in the plane: the last vertex joins the first.
struct Polygon2D {
    std::vector<Vector2> vertices;

    // Even-odd rule. A point at the height of an edge's end counts for that
    // edge only when that end is the lower one, so a ray through a vertex
    // counts once. An empty polygon holds nothing.
    bool inside(const Vector2 &p) const;

    // The nearest point of the boundary, the earlier edge on ties (edges run
    // from each vertex back to the one before it, the first from vertex 0 to
    // the last); (0, 0) for an empty polygon.
    Vector2 closest_edge_point(const Vector2 &p) const;
};

// Replaces the points by their convex hull in x and y: the corners in
// clockwise order (y up) starting at the lowest point, collinear points
// dropped, z carried along. Fewer than four points are left as they are.
void convex_hull(std::vector<Vector3> &points);

} // namespace vko
