#include "veskox/gui/workspacepolyline.h"

#include "veskox/math/vector2.h"

#include <algorithm>
#include <cmath>

namespace vko_gui {

using vko::Vector2;

namespace {

const vko::idstring VERTEX_COLOR = vko::idstring::keep("VertexColor");

// The stroke's two sides and the points at the object's size, kept from
// call to call: no allocation once they have grown to the longest polyline.
std::vector<Vector2> side_a, side_b, scaled;

// Beyond this |cos| the join counts as straight: a mitre would be endless.
constexpr float STRAIGHT = 0.9999f;

Vector2 normalised(Vector2 v)
{
    const float length = v.length();
    return length > 0.0f ? v / length : Vector2{};
}

Vector2 side_normal(Vector2 d) { return {-d.y, d.x}; }

float cross(Vector2 a, Vector2 b) { return a.x * b.y - a.y * b.x; }

// Where the line through p along d meets the line through q along e; the
// average of the two points when they run exactly parallel.
Vector2 meet(Vector2 p, Vector2 d, Vector2 q, Vector2 e)
{
    const float det = cross(d, e);
    if (det == 0.0f)
        return (p + q) * 0.5f;
    return p + d * (cross(q - p, e) / det);
}

// The nearest point before (backward) or after m that differs from it,
// never passing m itself: else the last one tried. Indexes wrap by a test,
// not a division.
Vector2 neighbour(const Vector2 *points, size_t n, size_t m, bool backward)
{
    const Vector2 p = points[m];
    auto step = [n, backward](size_t i) { return backward ? (i == 0 ? n - 1 : i - 1) : (i + 1 == n ? 0 : i + 1); };
    size_t i = step(m);
    for (size_t taken = 1; points[i] == p && taken < n - 1; ++taken)
        i = step(i);
    return points[i];
}

bool finite_point(Vector2 p) { return finite_position(p.x, p.y, 0.0f); }

} // namespace

WorkspacePolyline::WorkspacePolyline(Workspace *workspace) : WorkspaceKind(workspace, VERTEX_COLOR) {}

int32_t WorkspacePolyline::triangle_count(int32_t) const
{
    const WorkspacePolylineRecord &own = render_kind_record();
    const int32_t n = int32_t(own.points.size());
    return own.closed ? 2 * n : std::max(2 * n - 2, 0);
}

void WorkspacePolyline::write_vertices(uint8_t *buffer, int32_t)
{
    const WorkspaceObject::Interface &r = render_record();
    const WorkspacePolylineRecord &own = render_kind_record();
    const size_t n = own.points.size();
    const size_t segments = own.closed ? n : (n > 0 ? n - 1 : 0);
    if (segments < 1)
        return;
    side_a.resize(n);
    side_b.resize(n);
    scaled.resize(n);
    const vko::Vector3 *stored = own.points.data();
    Vector2 *points = scaled.data();
    for (size_t m = 0; m < n; ++m)
        points[m] = {stored[m].x * r.width, stored[m].y * r.height};
    const float half = own.line_width / 2;
    const float cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    const float c = std::cos(own.rotation), s = std::sin(own.rotation);
    for (size_t m = 0; m < n; ++m) {
        const Vector2 p = points[m];
        const Vector2 d_in = normalised(p - neighbour(points, n, m, true));
        const Vector2 d_out = normalised(neighbour(points, n, m, false) - p);
        Vector2 a, b;
        const bool open_start = !own.closed && m == 0, open_end = !own.closed && m + 1 == n;
        const float cosine = d_in.x * d_out.x + d_in.y * d_out.y;
        if (open_start || open_end || cosine < -STRAIGHT || cosine > STRAIGHT) {
            const Vector2 offset = side_normal(open_start ? d_out : d_in) * half; // square ends
            a = p + offset;
            b = p - offset;
        } else {
            const Vector2 n_in = side_normal(d_in) * half, n_out = side_normal(d_out) * half;
            a = meet(p + n_in, d_in, p + n_out, d_out);
            b = meet(p - n_in, d_in, p - n_out, d_out);
        }
        a += Vector2{r.x, r.y};
        b += Vector2{r.x, r.y};
        if (own.rotation != 0.0f) {
            rotate_point(a.x, a.y, cx, cy, c, s);
            rotate_point(b.x, b.y, cx, cy, c, s);
        }
        side_a[m] = a;
        side_b[m] = b;
    }
    const uint32_t color = pack_color(r.color);
    // Byte stores may alias anything, the vectors' own pointers too: read
    // the sides through locals so that each vertex does not reload them.
    const Vector2 *a_side = side_a.data(), *b_side = side_b.data();
    for (size_t i = 0; i < segments; ++i) {
        const size_t j = i + 1 == n ? 0 : i + 1;
        Vector2 a0 = a_side[i], a1 = a_side[j], b0 = b_side[i], b1 = b_side[j];
        if (!(finite_point(a0) && finite_point(a1) && finite_point(b0) && finite_point(b1)))
            a0 = a1 = b0 = b1 = Vector2{}; // degenerate at the origin
        // (A_i, A_i+1, B_i) and (B_i, A_i+1, B_i+1)
        buffer = write_vertex(a0.x, a0.y, 0.0f, color, buffer);
        buffer = write_vertex(a1.x, a1.y, 0.0f, color, buffer);
        buffer = write_vertex(b0.x, b0.y, 0.0f, color, buffer);
        buffer = write_vertex(b0.x, b0.y, 0.0f, color, buffer);
        buffer = write_vertex(a1.x, a1.y, 0.0f, color, buffer);
        buffer = write_vertex(b1.x, b1.y, 0.0f, color, buffer);
    }
}

WorkspacePolygon::WorkspacePolygon(Workspace *workspace) : WorkspaceKind(workspace, VERTEX_COLOR) {}

int32_t WorkspacePolygon::triangle_count(int32_t) const
{
    return int32_t(render_kind_record().vertices.size() / 3);
}

void WorkspacePolygon::write_vertices(uint8_t *buffer, int32_t)
{
    const WorkspaceObject::Interface &r = render_record();
    const WorkspacePolygonRecord &own = render_kind_record();
    const uint32_t object_color = pack_color(r.color);
    const float cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    const float c = std::cos(own.rotation), s = std::sin(own.rotation);
    const size_t count = own.vertices.size() / 3 * 3; // whole triangles only
    const PolygonVertex *vertices = own.vertices.data(); // not reloaded after each byte store
    for (size_t t = 0; t < count; t += 3) {
        float x[3], y[3], z[3];
        bool finite = true;
        for (size_t k = 0; k < 3; ++k) {
            const PolygonVertex &v = vertices[t + k];
            x[k] = v.x * r.width + r.x;
            y[k] = v.y * r.height + r.y;
            z[k] = v.z;
            if (own.rotation != 0.0f)
                rotate_point(x[k], y[k], cx, cy, c, s);
            finite &= finite_position(x[k], y[k], z[k]);
        }
        for (size_t k = 0; k < 3; ++k) {
            const PolygonVertex &v = vertices[t + k];
            const uint32_t color = v.has_color ? v.color : object_color;
            buffer = finite ? write_vertex(x[k], y[k], z[k], color, buffer) : write_vertex(0, 0, 0, color, buffer);
        }
    }
}

} // namespace vko_gui
