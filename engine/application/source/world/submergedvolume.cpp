#include "world/submergedvolume.h"

#include "veskox/render/lineobject3d.h"

#include <cmath>

namespace vko {
namespace PhysicsEffects {

namespace {

constexpr uint32_t UNDER_COLOR = 0xffffff00;
constexpr uint32_t ABOVE_COLOR = 0x80808080;

// Corners of the box by the signs of their half extents along its axes,
// as OOBB numbers them: x is bit 2, y bit 1, z bit 0.
constexpr int corner_index(bool x, bool y, bool z) { return (x ? 4 : 0) | (y ? 2 : 0) | (z ? 1 : 0); }

// Four corner tetrahedra and the central one between them fill the box.
constexpr int CORNER_TETRAHEDRA[4] = {corner_index(true, false, false), corner_index(false, false, true),
                                      corner_index(true, true, true), corner_index(false, true, false)};
constexpr int CENTRAL_TETRAHEDRON[4] = {corner_index(false, false, false), corner_index(true, true, false),
                                        corner_index(true, false, true), corner_index(false, true, true)};

bool below(const Vector3 &q, const WaterPlane &plane) { return dot(plane.normal, q - plane.point) < 0.0f; }

void draw(LineObject3D *lines, const Tetrahedron &t, uint32_t color)
{
    if (lines == nullptr)
        return;
    const auto &c = t.corners;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            lines->add_line(c[i], c[j], color);
}

using Corners = std::array<Vector3, 8>;

// The corner k and its three neighbours along the box's edges.
Tetrahedron box_corner(const Corners &c, int k) { return {{c[k], c[k ^ 4], c[k ^ 2], c[k ^ 1]}}; }

VolumeCentroid whole_box(const OOBB &box)
{
    const Vector3 &e = box.half_extents;
    return {8.0f * e.x * e.y * e.z, box.center()};
}

VolumeCentroid clipped_box(const Corners &corners, const WaterPlane &plane, LineObject3D *lines)
{
    VolumeCentroid sum;
    for (int k : CORNER_TETRAHEDRA)
        sum = VolumeCentroid::add(sum, clip_tetrahedron(box_corner(corners, k), plane, lines));
    const auto &c = CENTRAL_TETRAHEDRON;
    const Tetrahedron central{{corners[c[0]], corners[c[1]], corners[c[2]], corners[c[3]]}};
    return VolumeCentroid::add(sum, clip_tetrahedron(central, plane, lines));
}

VolumeCentroid two_below(const Tetrahedron &t, const std::array<bool, 4> &under, const WaterPlane &plane,
                         LineObject3D *lines)
{
    int side[2][2], counts[2] = {0, 0};
    for (int i = 0; i < 4; ++i) {
        const int s = under[i] ? 0 : 1;
        side[s][counts[s]++] = i;
    }
    const auto &c = t.corners;
    VolumeCentroid sum;
    for (const Tetrahedron &piece : split_wedge(c[side[0][0]], c[side[0][1]], c[side[1][0]], c[side[1][1]], plane)) {
        draw(lines, piece, UNDER_COLOR);
        sum = VolumeCentroid::add(sum, tetrahedron_volume(piece));
    }
    return sum;
}

} // namespace

VolumeCentroid VolumeCentroid::add(const VolumeCentroid &x, const VolumeCentroid &y)
{
    const float v = x.volume + y.volume;
    if (v <= 0.0f) // nothing under water has no centroid to weigh
        return {};
    return {v, (x.centroid * x.volume + y.centroid * y.volume) / v};
}

VolumeCentroid VolumeCentroid::subtract(const VolumeCentroid &x, const VolumeCentroid &y)
{
    const float v = x.volume - y.volume;
    if (v == 0.0f)
        return {};
    return {v, (x.centroid * x.volume - y.centroid * y.volume) / v};
}

Vector3 edge_crossing(const Vector3 &a, const Vector3 &b, const WaterPlane &plane)
{
    const float along = dot(plane.normal, b - a);
    if (along == 0.0f)
        return (a + b) * 0.5f; // also the corner itself when a is b
    const float t = (dot(plane.normal, plane.point) - dot(plane.normal, a)) / along;
    return a + (b - a) * t;
}

VolumeCentroid tetrahedron_volume(const Tetrahedron &t)
{
    const auto &[a, b, c, d] = t.corners;
    const float volume = std::fabs(dot(b - a, cross(c - a, d - a))) * 0.16666667f;
    return {volume, (a + b + c + d) * 0.25f};
}

Tetrahedron corner_tetrahedron(const Tetrahedron &t, int vertex, const WaterPlane &plane)
{
    const Vector3 &a = t.corners[vertex];
    Tetrahedron corner;
    for (int i = 0; i < 4; ++i)
        corner.corners[i] = edge_crossing(a, t.corners[i], plane);
    return corner;
}

std::array<Tetrahedron, 3> split_wedge(const Vector3 &a, const Vector3 &b, const Vector3 &c, const Vector3 &d,
                                       const WaterPlane &plane)
{
    // A prism with the triangles (a, ac, ad) and (b, bc, bd) as its ends;
    // each of its side faces lies in a face of the tetrahedron or in the
    // plane, so three tetrahedra fill it exactly.
    const Vector3 ac = edge_crossing(a, c, plane), ad = edge_crossing(a, d, plane);
    const Vector3 bc = edge_crossing(b, c, plane), bd = edge_crossing(b, d, plane);
    return {{{{a, ac, ad, b}}, {{ac, ad, b, bc}}, {{ad, b, bc, bd}}}};
}

VolumeCentroid clip_tetrahedron(const Tetrahedron &t, const WaterPlane &plane, LineObject3D *lines)
{
    std::array<bool, 4> under{};
    int count = 0, last_under = 0, last_above = 0;
    for (int i = 0; i < 4; ++i) {
        under[i] = below(t.corners[i], plane);
        count += under[i] ? 1 : 0;
        (under[i] ? last_under : last_above) = i;
    }
    switch (count) {
    case 0:
        draw(lines, t, ABOVE_COLOR);
        return {};
    case 4:
        draw(lines, t, UNDER_COLOR);
        return tetrahedron_volume(t);
    case 1: {
        draw(lines, t, ABOVE_COLOR);
        const Tetrahedron corner = corner_tetrahedron(t, last_under, plane);
        draw(lines, corner, UNDER_COLOR);
        return tetrahedron_volume(corner);
    }
    case 3: { // the whole less the one corner above: one small tetrahedron instead of a wedge
        draw(lines, t, UNDER_COLOR);
        const Tetrahedron corner = corner_tetrahedron(t, last_above, plane);
        draw(lines, corner, ABOVE_COLOR);
        return VolumeCentroid::subtract(tetrahedron_volume(t), tetrahedron_volume(corner));
    }
    default:
        draw(lines, t, ABOVE_COLOR);
        return two_below(t, under, plane, lines);
    }
}

VolumeCentroid submerged_volume(const OOBB &box, const WaterPlane &plane, LineObject3D *lines)
{
    Corners corners;
    const Vector3 centre = box.center(), &e = box.half_extents;
    const Vector3 x = box.axis(0) * e.x, y = box.axis(1) * e.y, z = box.axis(2) * e.z;
    int count = 0, last_under = 0, last_above = 0;
    for (int k = 0; k < 8; ++k) {
        corners[k] = centre + ((k & 4) ? x : -x) + ((k & 2) ? y : -y) + ((k & 1) ? z : -z); // as OOBB::corner
        const bool under = below(corners[k], plane);
        count += under ? 1 : 0;
        (under ? last_under : last_above) = k;
    }
    if (count == 0)
        return {};
    // The common cases by shortcut; drawing the clip needs the whole split.
    if (lines == nullptr) {
        if (count == 8)
            return whole_box(box);
        if (count == 1) // a plane cutting off one corner cuts only the corner's own tetrahedron
            return tetrahedron_volume(corner_tetrahedron(box_corner(corners, last_under), 0, plane));
        if (count == 7)
            return VolumeCentroid::subtract(
                whole_box(box), tetrahedron_volume(corner_tetrahedron(box_corner(corners, last_above), 0, plane)));
    }
    return clipped_box(corners, plane, lines);
}

} // namespace PhysicsEffects
} // namespace vko
