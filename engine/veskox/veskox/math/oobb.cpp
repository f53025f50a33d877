/*
 * Answers geometric questions about an oriented box: containment, distance, plane and segment
 * tests, separation from another box, and outlines. Most methods either take a point into the
 * box's axes with to_local and compare it with the half extents, or loop over the eight results of
 * corner. Both routes expect perpendicular unit axes in rows 0 to 2 of the matrix; nothing here
 * normalises them.
 */
#include "veskox/math/oobb.h"

#include <cfloat>
#include <cmath>

namespace vko {

OOBB OOBB::from_box(const Vector3 &min, const Vector3 &max, const Matrix4 &transform)
{
    OOBB box;
    box.matrix = transform;
    // The centre is the transformed midpoint: corners (0, 0, 0) and (2, 4, 6) give midpoint (1, 2,
    // 3) and the same half extents. The assignment above also copies column 3, hence the reset of
    // m[3][3].
    box.matrix.set_row(3, transform.transform_point((min + max) * 0.5f));
    box.matrix.m[3][3] = 1.0f;
    box.half_extents = (max - min) * 0.5f;
    return box;
}

Vector3 OOBB::corner(int k) const
{
    // For example, k = 5 is binary 101: plus along axis 0, minus along axis 1, plus along axis 2.
    const Vector3 &e = half_extents;
    return center() + axis(0) * ((k & 4) ? e.x : -e.x) + axis(1) * ((k & 2) ? e.y : -e.y) +
           axis(2) * ((k & 1) ? e.z : -e.z);
}

Vector3 OOBB::to_local(const Vector3 &p) const
{
    // Dot products replace a matrix inverse, which holds only for perpendicular unit axes.
    const Vector3 d = p - center();
    return {dot(d, axis(0)), dot(d, axis(1)), dot(d, axis(2))};
}

bool OOBB::point_inside(const Vector3 &p) const
{
    const Vector3 l = to_local(p);
    return std::fabs(l.x) <= half_extents.x && std::fabs(l.y) <= half_extents.y && std::fabs(l.z) <= half_extents.z;
}

float OOBB::distance_to_point(const Vector3 &p) const
{
    const Vector3 l = to_local(p);
    // An axis on which the point lies within the box adds nothing. Half extents (1, 1, 1) and
    // local point (4, 5, 0) give (3, 4, 0), so the distance is 5.
    const Vector3 excess(std::fmax(std::fabs(l.x) - half_extents.x, 0.0f),
                         std::fmax(std::fabs(l.y) - half_extents.y, 0.0f),
                         std::fmax(std::fabs(l.z) - half_extents.z, 0.0f));
    return excess.length();
}

int OOBB::plane_side(const Vector3 &plane_point, const Vector3 &plane_normal) const
{
    // Only the sign of each dot product counts, so the normal need not be unit length.
    int in_front = 0;
    for (int k = 0; k < 8; ++k)
        if (dot(plane_normal, corner(k) - plane_point) > 0.0f)
            ++in_front;
    return in_front == 8 ? 0 : (in_front == 0 ? 1 : 2);
}

void OOBB::plane_cut(const Vector3 &plane_point, const Vector3 &plane_normal, std::vector<Vector3> &out) const
{
    Vector3 c[8];
    bool front[8];
    for (int k = 0; k < 8; ++k) {
        c[k] = corner(k);
        front[k] = dot(plane_normal, c[k] - plane_point) > 0.0f;
    }
    for (int k = 0; k < 8; ++k) {
        if (front[k])
            out.push_back(c[k]);
        // Each edge once, from its lower-numbered corner.
        for (int b = 1; b <= 4; b <<= 1) {
            // A set bit means the edge was already visited from its other end: corner 1 skips b =
            // 1 and goes on to corners 3 and 5.
            if (k & b)
                continue;
            const int j = k + b;
            if (front[k] == front[j])
                continue;
            const Vector3 edge = c[j] - c[k];
            const float denominator = dot(plane_normal, edge);
            // Solves for the point where the plane equation is zero: signed values -1 at one end
            // and 3 at the other give t = 1/4. If rounding makes the denominator 0, the corner
            // itself is used.
            const float t = denominator == 0.0f ? 0.0f : dot(plane_normal, plane_point - c[k]) / denominator;
            out.push_back(c[k] + edge * t);
        }
    }
}

float OOBB::axis_separation(const OOBB &other, const Vector3 &n) const
{
    // A zero axis would give 0 and look like touching boxes; the lowest float never wins the
    // maximum in principal_distance.
    if (n.length() == 0.0f)
        return -FLT_MAX;
    // Centre distance along n minus both boxes' projected half sizes: centres 5 apart with half
    // sizes 1 and 2 leave 2. The result scales with the length of n.
    float s = std::fabs(dot(n, center() - other.center()));
    for (int i = 0; i < 3; ++i) {
        s -= std::fabs(dot(n, axis(i))) * half_extents[i];
        s -= std::fabs(dot(n, other.axis(i))) * other.half_extents[i];
    }
    return s;
}

float OOBB::principal_distance(const OOBB &other) const
{
    float best = -FLT_MAX;
    auto consider = [&](const Vector3 &n) {
        const float s = axis_separation(other, n);
        if (s > best)
            best = s;
    };
    for (int i = 0; i < 3; ++i)
        consider(axis(i));
    for (int i = 0; i < 3; ++i)
        consider(other.axis(i));
    // A positive result proves a gap. Cross products of the edges are not tried, so a negative one
    // does not prove overlap.
    consider((other.center() - center()).normalized());
    return best;
}

RaycastHit OOBB::raycast(const Vector3 &start, const Vector3 &end) const
{
    const Vector3 c = center();
    const Vector3 a[3] = {axis(0), axis(1), axis(2)};
    const Vector3 &e = half_extents;
    // The change of axes keeps proportions along the segment, so t means the same here as in world
    // space.
    const Vector3 s = to_local(start);
    const Vector3 d = to_local(end) - s;

    RaycastHit result;
    if (std::fabs(s.x) <= e.x && std::fabs(s.y) <= e.y && std::fabs(s.z) <= e.z) {
        result.hit = true;
        result.position = start;
        result.normal = (start - c).normalized();
        return result;
    }

    // Slightly above 1, so a crossing just past the end can be recorded, but the check after the
    // loop still rejects it.
    float best = 1.0001f;
    int best_axis = -1;
    float best_sign = 0.0f;
    Vector3 best_local;
    for (int i = 0; i < 3; ++i) {
        // A segment parallel to this pair of faces never crosses them, and dividing by 0 is
        // avoided.
        if (d[i] == 0.0f)
            continue;
        for (float sign : {-1.0f, 1.0f}) {
            // With half extents of 1, s = (-3, 0, 0) and d = (4, 0, 0), the minus face gives t =
            // 0.5 and the plus face t = 1, which is no longer within best.
            const float t = (sign * e[i] - s[i]) / d[i];
            if (!(t >= 0.0f && t <= best))
                continue;
            const Vector3 p = s + d * t;
            const int j = (i + 1) % 3, k = (i + 2) % 3;
            if (std::fabs(p[j]) <= e[j] && std::fabs(p[k]) <= e[k]) {
                best = t;
                best_axis = i;
                best_sign = sign;
                best_local = p;
            }
        }
    }
    if (best_axis < 0 || best > 1.0f)
        return result;
    result.hit = true;
    result.position = c + a[0] * best_local.x + a[1] * best_local.y + a[2] * best_local.z;
    result.normal = a[best_axis] * best_sign;
    return result;
}

void OOBB::quad_on_plane(const Vector3 &d, std::array<Vector3, 4> &out) const
{
    // The axis least aligned with d keeps the longest projection, so u is never built from a
    // nearly vanishing vector. Removing the part along d relies on d being unit length.
    int chosen = 0;
    float least = std::fabs(dot(axis(0), d));
    for (int i = 1; i < 3; ++i) {
        const float f = std::fabs(dot(axis(i), d));
        if (f < least) {
            least = f;
            chosen = i;
        }
    }
    const Vector3 a = axis(chosen);
    const Vector3 u = (a - d * dot(a, d)).normalized();
    const Vector3 v = cross(d, u);

    float u_min = FLT_MAX, u_max = -FLT_MAX, v_min = FLT_MAX, v_max = -FLT_MAX, d_min = FLT_MAX;
    for (int k = 0; k < 8; ++k) {
        const Vector3 p = corner(k);
        const float pu = dot(p, u), pv = dot(p, v), pd = dot(p, d);
        u_min = std::fmin(u_min, pu);
        u_max = std::fmax(u_max, pu);
        v_min = std::fmin(v_min, pv);
        v_max = std::fmax(v_max, pv);
        d_min = std::fmin(d_min, pd);
    }
    // The extremes are measured from the world origin, not the box centre, so these sums are world
    // positions. The four corners run around the rectangle's perimeter.
    const Vector3 base = d * d_min;
    out[0] = base + u * u_min + v * v_min;
    out[1] = base + u * u_min + v * v_max;
    out[2] = base + u * u_max + v * v_max;
    out[3] = base + u * u_max + v * v_min;
}

OOBB::Edges OOBB::edges() const
{
    Vector3 c[8];
    for (int k = 0; k < 8; ++k)
        c[k] = corner(k);
    Edges out;
    // Corner 0 starts three edges, corners 1, 2 and 4 two each, and 3, 5 and 6 one each, which
    // fills the twelve slots exactly. Corner 7 starts none, so the loop stops before it.
    size_t n = 0;
    // Each edge once, from its lower-numbered corner, as plane_cut visits them.
    for (int k = 0; k < 7; ++k)
        for (int b = 1; b <= 4; b <<= 1)
            if (!(k & b))
                out[n++] = {c[k], c[k + b]};
    return out;
}

} // namespace vko
