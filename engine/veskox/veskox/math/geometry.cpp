#include "veskox/math/geometry.h"

#include <algorithm>
#include <cfloat>

namespace vko {

Vector3 intersect_planes(const Plane &a, const Plane &b, const Plane &c)
{
    const Vector3 bc = cross(b.normal, c.normal), ca = cross(c.normal, a.normal), ab = cross(a.normal, b.normal);
    const float det = dot(a.normal, bc);
    return (bc * dot(a.normal, a.point) + ca * dot(b.normal, b.point) + ab * dot(c.normal, c.point)) * (1.0f / det);
}

Vector3 closest_point_on_triangle(const Triangle &triangle, const Vector3 &q)
{
    const Vector3 *v = triangle.p;
    const Vector3 n = triangle.normal();
    Vector3 p = q - n * dot(n, q - v[0]);

    for (int i = 0; i < 3; ++i) {
        const Vector3 &start = v[i];
        const Vector3 &end = v[(i + 1) % 3];
        const Vector3 &third = v[(i + 2) % 3];
        const Vector3 e = end - start;
        // p is inside this edge when it lies on the same side as the third vertex.
        const Vector3 inward = cross(e, third - start);
        if (dot(cross(e, p - start), inward) > 0.0f)
            continue;
        // Outside this edge (or on it): the nearest point of the edge segment.
        const float len2 = e.length_squared();
        const float t = len2 == 0.0f ? 0.0f : std::clamp(dot(p - start, e) / len2, 0.0f, 1.0f);
        p = start + e * t;
    }
    return p;
}

bool Polygon2D::inside(const Vector2 &p) const
{
    bool result = false;
    const size_t n = vertices.size();
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const Vector2 &a = vertices[i];
        const Vector2 &b = vertices[j];
        const bool spans = (a.y <= p.y && p.y < b.y) || (b.y <= p.y && p.y < a.y);
        if (spans && p.x < (p.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x)
            result = !result;
    }
    return result;
}

Vector2 Polygon2D::closest_edge_point(const Vector2 &p) const
{
    Vector2 best;
    float best_d2 = 0.0f;
    const size_t n = vertices.size();
    for (size_t i = 0, prev = n - 1; i < n; prev = i++) {
        const Vector2 &a = vertices[i];
        const Vector2 d = vertices[prev] - a;
        const float len2 = d.length_squared();
        const float t = len2 == 0.0f ? 0.0f : std::clamp(dot(p - a, d) / len2, 0.0f, 1.0f);
        const Vector2 candidate = a + d * t;
        const float d2 = (candidate - p).length_squared();
        // The first edge always counts: with distances beyond float range
        // no later one would beat a starting maximum.
        if (i == 0 || d2 < best_d2) {
            best_d2 = d2;
            best = candidate;
        }
    }
    return best;
}

void convex_hull(std::vector<Vector3> &points)
{
    if (points.size() < 4)
        return;

    size_t lowest = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        const Vector3 &c = points[i];
        const Vector3 &l = points[lowest];
        if (c.y < l.y || (c.y == l.y && c.x < l.x))
            lowest = i;
    }
    std::swap(points[0], points[lowest]);
    const Vector3 pivot = points[0];

    // By falling angle round the pivot, from its left to its right. Points in
    // one direction compare equal, and copies of the pivot equal everything,
    // so this is no strict weak order: a merge sort stays inside the range
    // whatever the comparisons answer, which std::sort does not promise.
    std::stable_sort(points.begin() + 1, points.end(), [&pivot](const Vector3 &a, const Vector3 &b) {
        const float ax = a.x - pivot.x, ay = a.y - pivot.y;
        const float bx = b.x - pivot.x, by = b.y - pivot.y;
        if (ay == 0.0f && by == 0.0f)
            return ax < bx;
        if (ax == 0.0f && bx == 0.0f)
            return ay < by;
        return ay * bx > ax * by;
    });
    points.push_back(pivot);

    // Keep strict clockwise turns only; the first two points always stay.
    size_t m = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Vector3 c = points[i];
        while (m > 2) {
            const Vector3 &a = points[m - 2];
            const Vector3 &b = points[m - 1];
            if (!((c.x - b.x) * (b.y - a.y) - (c.y - b.y) * (b.x - a.x) <= 0.0f))
                break;
            --m;
        }
        points[m++] = c;
    }
    points.resize(m - 1);
}

} // namespace vko
