// The wire-frame shapes of LineObject3D. Each computes its points in floats
// and hands them to add_line or add_lines, so a shape cut off by the buffer
// limit is drawn in part and a disabled object draws none of it.

#include "veskox/render/lineobject3d.h"
#include "veskox/utility/error.h"

#include <array>
#include <cmath>
#include <mutex>

namespace vko {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;
constexpr int MAX_TESSELATION_LEVEL = 5;

// The lines these checks report: handlers match on them, so each is named once.
constexpr int MOST_SUBDIVISIONS_LINE = 219;
constexpr int NEGATIVE_SUBDIVISIONS_LINE = 220;

// Two directions spanning the plane across axis; the second is as long as the axis.
struct Frame {
    Vector3 u;
    Vector3 w;
};

Frame frame_across(const Vector3 &axis)
{
    const Vector3 u = axis.perpendicular().normalized();
    return {u, cross(axis, u)};
}

Vector3 on_circle(const Frame &f, float radius, float angle)
{
    return f.u * radius * std::cos(angle) + f.w * radius * std::sin(angle);
}

// Segments of a ring of radius rho on a sphere of radius r drawn with s segments.
int ring_segments(int segments, float rho, float radius)
{
    // Smaller rings get fewer segments, so every ring's segments are alike in length.
    return static_cast<int>(static_cast<float>(segments) * rho / radius + 0.5f);
}

// Lines of one shape gathered on the stack and handed over a batch at a
// time, so that a circle takes the line object's lock once, not per line.
class LineBatch {
public:
    LineBatch(LineObject3D &lines, uint32_t color) : _lines(lines), _color(color) {}
    ~LineBatch() { flush(); }
    LineBatch(const LineBatch &) = delete;
    LineBatch &operator=(const LineBatch &) = delete;

    void add(const Vector3 &from, const Vector3 &to)
    {
        if (_count == CAPACITY) // a full batch goes now; the rest follows in the next
            flush();
        _vertices[2 * _count] = {from, _color};
        _vertices[2 * _count + 1] = {to, _color};
        ++_count;
    }

private:
    static constexpr size_t CAPACITY = 64;

    void flush()
    {
        _lines.add_lines(_vertices, _count);
        _count = 0;
    }

    LineObject3D &_lines;
    uint32_t _color;
    size_t _count = 0;
    LineVertex _vertices[2 * CAPACITY];
};

using Edge = std::pair<Vector3, Vector3>;

bool near(const Vector3 &a, const Vector3 &b)
{
    return std::fabs(a.x - b.x) <= 0.1f && std::fabs(a.y - b.y) <= 0.1f && std::fabs(a.z - b.z) <= 0.1f;
}

std::vector<Edge> build_tesselation(int level)
{
    std::vector<Vector3> v = {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    std::vector<std::array<size_t, 3>> faces = {{1, 0, 2}, {2, 0, 3}, {3, 0, 4}, {4, 0, 1},
                                                {1, 5, 2}, {2, 5, 3}, {3, 5, 4}, {4, 5, 1}};
    for (int pass = 0; pass < level; ++pass) {
        const size_t existing = faces.size();
        for (size_t f = 0; f < existing; ++f) {
            const auto [a, b, c] = faces[f];
            const size_t x = v.size();  // new vertices per face: neighbours share none
            v.push_back((v[a] + v[b]).normalized());
            v.push_back((v[b] + v[c]).normalized());
            v.push_back((v[c] + v[a]).normalized());
            faces[f] = {x, x + 1, x + 2};
            faces.push_back({a, x, x + 2});
            faces.push_back({b, x + 1, x});
            faces.push_back({c, x + 2, x + 1});
        }
    }
    // An edge two faces share is drawn once.
    std::vector<Edge> edges;
    auto offer = [&edges](const Vector3 &p, const Vector3 &q) {
        for (const Edge &e : edges)
            if ((near(e.first, p) && near(e.second, q)) || (near(e.first, q) && near(e.second, p)))
                return;
        edges.emplace_back(p, q);
    };
    for (const auto &[a, b, c] : faces) {
        offer(v[a], v[b]);
        offer(v[b], v[c]);
        offer(v[c], v[a]);
    }
    return edges;
}

// Built once per level and process: a build is quadratic in its edges.
const std::vector<Edge> &tesselation(int level)
{
    static std::array<std::once_flag, MAX_TESSELATION_LEVEL + 1> built;
    static std::array<std::vector<Edge>, MAX_TESSELATION_LEVEL + 1> edges;
    std::call_once(built[level], [level] { edges[level] = build_tesselation(level); });
    return edges[level];
}

// The polyline of segments lines from angle 0 to sweep on the circle of f.
void add_sweep(LineObject3D &lines, const Vector3 &center, const Frame &f, float radius, float sweep, int segments,
               uint32_t color)
{
    LineBatch batch(lines, color);
    Vector3 previous = center + on_circle(f, radius, 0.0f);
    for (int i = 1; i <= segments; ++i) {
        const Vector3 p = center + on_circle(f, radius, static_cast<float>(i) * sweep / static_cast<float>(segments));
        batch.add(previous, p);
        previous = p;
    }
}

} // namespace

void LineObject3D::add_circle(const Vector3 &center, float radius, int segments, uint32_t color,
                              const Vector3 &axis)
{
    if (segments > 0) // a sphere's tiniest rings round to none
        add_sweep(*this, center, frame_across(axis), radius, TWO_PI, segments, color);
}

void LineObject3D::add_arc(const Vector3 &center, const Vector3 &start, float angle, int segments, uint32_t color,
                           const Vector3 &axis)
{
    if (segments <= 0)
        return;
    const Vector3 d = start - center;
    const Vector3 u = d.normalized();
    // u x axis: clockwise seen from the axis' tip
    add_sweep(*this, center, Frame{u, cross(u, axis)}, d.length(), angle, segments, color);
}

void LineObject3D::add_plane(const Vector3 &point, const Vector3 &normal, float half_size, uint32_t color,
                             int count)
{
    const Vector3 across = normal.perpendicular().normalized();
    const Vector3 u = across * half_size;
    const Vector3 v = cross(normal, across) * half_size;
    // No grid for count 0: its one line would sit at t = 0/0.
    for (int i = 0; count > 0 && i <= count; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(count) * 2.0f - 1.0f;
        add_line(point + u * t - v, point + u * t + v, color);
    }
    for (int i = 0; count > 0 && i <= count; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(count) * 2.0f - 1.0f;
        add_line(point + v * t - u, point + v * t + u, color);
    }
    add_line(point, point + normal * half_size, color);
}

void LineObject3D::add_sphere(const Vector3 &center, float radius, uint32_t color, int segments, int rings)
{
    if (radius == 0.0f || rings <= 0) // a ring count of 0 would divide by it below
        return;
    const Vector3 axes[3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    for (int i = 0; i < rings; ++i) {
        const float e = static_cast<float>(i) * radius / static_cast<float>(rings);
        const float rho = std::sqrt(radius * radius - e * e);
        const int m = ring_segments(segments, rho, radius);
        for (const Vector3 &axis : axes)
            add_circle(center + axis * e, rho, m, color, axis);
        if (i == 0) // at the centre the mirrored circles would retrace these
            continue;
        for (const Vector3 &axis : axes)
            add_circle(center - axis * e, rho, m, color, axis);
    }
}

void LineObject3D::add_half_sphere(const Vector3 &center, float radius, const Vector3 &axis, uint32_t color,
                                   int segments, int rings)
{
    if (rings < 1)
        return;
    const Frame f = frame_across(axis);
    const Vector3 &u = f.u, &w = f.w;
    for (int i = 0; i < rings; ++i) {
        const float e = static_cast<float>(i) * radius / static_cast<float>(rings);
        const float rho = std::sqrt(radius * radius - e * e);
        const int m = ring_segments(segments, rho, radius);
        add_circle(center - axis * e, rho, m, color, -axis);
        add_arc(center + u * e, center + u * e + w * rho, PI, m, color, u);
        add_arc(center + w * e, center + w * e + u * rho, PI, m, color, -w);
        if (i == 0) // at the base the mirrored arcs would retrace these
            continue;
        add_arc(center - u * e, center - u * e - w * rho, PI, m, color, -u);
        add_arc(center - w * e, center - w * e - u * rho, PI, m, color, w);
    }
}

void LineObject3D::add_tesselated_sphere(const Vector3 &center, float radius, uint32_t color, int level)
{
    const int n = level;
    VKO_CHECK_ARGUMENT_AT("LineObject3D", MOST_SUBDIVISIONS_LINE, n <= 5, "Not more than 5 subdivisions.");
    VKO_CHECK_ARGUMENT_AT("LineObject3D", NEGATIVE_SUBDIVISIONS_LINE, n >= 0, "Subdivisions cannot be negative.");
    LineBatch batch(*this, color);
    for (const auto &[p, q] : tesselation(level))
        batch.add(center + p * radius, center + q * radius);
}

void LineObject3D::add_cross(const Vector3 &point, float half_size, uint32_t color)
{
    add_line(point - Vector3(half_size, 0, 0), point + Vector3(half_size, 0, 0), color);
    add_line(point - Vector3(0, half_size, 0), point + Vector3(0, half_size, 0), color);
    add_line(point - Vector3(0, 0, half_size), point + Vector3(0, 0, half_size), color);
}

void LineObject3D::add_tetrahedron(const Vector3 &point, float edge, uint32_t color)
{
    const Vector3 c[4] = {point + Vector3(0.57735026f, 0, -0.20412415f) * edge,
                          point + Vector3(-0.28867513f, 0.5f, -0.20412415f) * edge,
                          point + Vector3(-0.28867513f, -0.5f, -0.20412415f) * edge,
                          point + Vector3(0, 0, 0.61237246f) * edge};
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            add_line(c[i], c[j], color);
}

// side_lines lines of direction d from the circle of radius about a, across axis.
static void add_side_lines(LineObject3D &lines, const Vector3 &a, const Vector3 &d, const Vector3 &axis,
                           float radius, int side_lines, uint32_t color)
{
    const Frame f = frame_across(axis);
    for (int i = 0; i < side_lines; ++i) {
        const Vector3 q = a + on_circle(f, radius, static_cast<float>(i) / static_cast<float>(side_lines) * TWO_PI);
        lines.add_line(q, q + d, color);
    }
}

void LineObject3D::add_cylinder(const Vector3 &a, const Vector3 &b, float radius, uint32_t color, int segments,
                                int circles, int side_lines)
{
    const Vector3 d = b - a;
    const Vector3 x = d.normalized();
    for (int j = 0; j < circles; ++j) {
        // One circle goes in the middle; more run from end to end.
        const float t = circles == 1 ? 0.5f : static_cast<float>(j) / static_cast<float>(circles - 1);
        add_circle(a + d * t, radius, segments, color, x);
    }
    add_side_lines(*this, a, d, x, radius, side_lines, color);
}

void LineObject3D::add_capsule(const Vector3 &a, const Vector3 &b, float radius, uint32_t color, int segments,
                               int, int side_lines)
{
    const Vector3 d = b - a;
    const Vector3 x = d.normalized();
    add_side_lines(*this, a, d, x, radius, side_lines, color);
    // The circle count is taken for compatibility; the caps always have two rings.
    add_half_sphere(a, radius, x, color, segments, 2);
    add_half_sphere(b, radius, -x, color, segments, 2);
}

void LineObject3D::add_cone(const Vector3 &tip, const Vector3 &base_center, float radius, uint32_t color,
                            int segments, int side_lines)
{
    const Vector3 x = (tip - base_center).normalized();
    add_circle(base_center, radius, segments, color, x);
    const Frame f = frame_across(x);
    for (int i = 0; i < side_lines; ++i)
        add_line(tip,
                 base_center + on_circle(f, radius, static_cast<float>(i) / static_cast<float>(side_lines) * TWO_PI),
                 color);
}

void LineObject3D::add_box(const Vector3 &k0, const Vector3 &k1, uint32_t color)
{
    const Vector3 d = k0 - k1;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const float x = k1.x + static_cast<float>(i) * d.x;
                const float y = k1.y + static_cast<float>(j) * d.y;
                const float z = k1.z + static_cast<float>(k) * d.z;
                // Each edge once: from the corner with that coordinate at k1.
                if (i == 0)
                    add_line({k1.x, y, z}, {k0.x, y, z}, color);
                if (j == 0)
                    add_line({x, k1.y, z}, {x, k0.y, z}, color);
                if (k == 0)
                    add_line({x, y, k1.z}, {x, y, k0.z}, color);
            }
}

void LineObject3D::add_torus(const Vector3 &center, float ring_radius, float tube_radius, uint32_t color,
                             const Vector3 &axis, int tube_circles, int ring_circles, int tube_segments,
                             int ring_segments)
{
    for (int k = 0; k < ring_circles; ++k) {
        const float theta = static_cast<float>(k) / static_cast<float>(ring_circles) * TWO_PI;
        add_circle(center + axis * tube_radius * std::sin(theta), ring_radius + tube_radius * std::cos(theta),
                   ring_segments, color, axis);
    }
    const Frame f = frame_across(axis);
    for (int k = 0; k < tube_circles; ++k) {
        const Vector3 c =
            center + on_circle(f, ring_radius, static_cast<float>(k) / static_cast<float>(tube_circles) * TWO_PI);
        add_circle(c, tube_radius, tube_segments, color, cross(axis, c - center).normalized());
    }
}

} // namespace vko
