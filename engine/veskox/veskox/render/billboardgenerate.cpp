#include "veskox/render/billboardgenerate.h"

#include "veskox/math/vector2.h"
#include "veskox/render/geometry.h"
#include "veskox/render/vertexstream.h"
#include "veskox/utility/error.h"

#include <cmath>
#include <cstring>

namespace vko {

namespace {

// The source and the texts of the generators' checks: tools match on them.
constexpr const char *SOURCE = "billboardgenerate";
constexpr const char *TOO_MANY_TEXT = "Cannot produce more billboards than source stream size";

// One channel copied unchanged from a particle to its corners.
struct CopiedChannel {
    size_t size;
    ChannelView from;
    ChannelView to;
};

// A fixed table for the call: no allocation while generating.
struct CopiedChannels {
    CopiedChannel entries[MAX_COPIED_BILLBOARD_CHANNELS + 1];
    uint32_t count = 0;

    // Collects every channel that is neither colour nor billboard input
    // (39 and 50 stay out as well); raises at the twentieth before anything
    // is written.
    CopiedChannels(const VertexStream &source, const VertexStream &output)
    {
        for (const ChannelView &view : source.views()) {
            const uint32_t semantic = view.descriptor.semantic;
            if (semantic == SEM_BB_COLOR || (semantic >= 39 && semantic <= 50))
                continue;
            if (count >= MAX_COPIED_BILLBOARD_CHANNELS)
                raise_assertion(SOURCE, __LINE__, "nr_to_copy < MAX_NON_BILLBOARD",
                                "Number of channels in stream exceeds reserved buffer");
            entries[count++] = {view.element_size(), source.moved(view), ChannelView()};
        }
        for (uint32_t i = 0; i < count; ++i)
            entries[i].to = output.channel(entries[i].from.descriptor.semantic);
    }

    // Element `from` of every channel to the corners first to first + n - 1.
    void copy(size_t from, size_t first, size_t n) const
    {
        for (uint32_t i = 0; i < count; ++i) {
            const CopiedChannel &c = entries[i];
            const uint8_t *element = c.from.element(from);
            switch (c.size) {
            case 4: spread<4>(element, c.to, first, n); break;
            case 8: spread<8>(element, c.to, first, n); break;
            case 12: spread<12>(element, c.to, first, n); break;
            case 16: spread<16>(element, c.to, first, n); break;
            default: break; // no other element size is copied
            }
        }
    }

    template <size_t SIZE> static void spread(const uint8_t *element, const ChannelView &to, size_t first, size_t n)
    {
        for (size_t k = 0; k < n; ++k)
            std::memcpy(to.element(first + k), element, SIZE);
    }
};

// The output channels every quad writes.
struct Corners {
    ChannelElements<Vector3> positions;
    ChannelElements<Vector2> uvs;
    ChannelElements<uint32_t> colors;

    explicit Corners(const VertexStream &output)
        : positions(output.channel(SEM_POSITION)), uvs(output.channel(SEM_UV0)),
          colors(output.channel(SEM_BB_COLOR))
    {
    }

    void set(size_t vertex, const Vector3 &position, float u, float v, uint32_t color) const
    {
        positions.set(vertex, position);
        uvs.set(vertex, Vector2(u, v));
        colors.set(vertex, color);
    }

    // The device's buffer holds exactly what the producer declared: more
    // vertices than that would be written past its end.
    void check_room(uint64_t vertices) const
    {
        VKO_ASSERT(vertices <= positions.size(), "[billboardgenerate] " << vertices
                                                      << " vertices asked for an output of " << positions.size());
    }
};

float camera_distance(const Vector3 &point, const Vector3 &camera)
{
    return std::sqrt((point - camera).length_squared());
}

} // namespace

void generate_billboards(const BillboardGeneration &args)
{
    const BillboardBasis basis = billboard_basis(args.orientation_mode, args.camera);
    const Vector3 eye = args.camera.row(3);
    const VertexStream &in = *args.source;
    const ChannelView position_view = in.channel(SEM_BB_POSITION);
    const ChannelElements<Vector3> positions(position_view);
    const ChannelElements<Vector2> sizes(in.channel(SEM_BB_SIZE));
    const ChannelElements<Vector2> uv_first(in.channel(SEM_BB_UV_FIRST));
    const ChannelElements<Vector2> uv_opposite(in.channel(SEM_BB_UV_OPPOSITE));
    const ChannelElements<Vector2> pivots(in.channel(SEM_BB_PIVOT));
    const ChannelElements<uint32_t> colors(in.channel(SEM_BB_COLOR));

    const bool has_angles = in.has(SEM_BB_ANGLE);
    const bool has_normals = in.has(SEM_BB_NORMAL);
    const bool has_orient = in.has(SEM_BB_WIDTH_AXIS);
    if (has_orient && (has_angles || has_normals))
        raise_assertion(SOURCE, __LINE__, "!(has_orient && (has_angles || has_normals))",
                        "Billboards have both orientation and normals/angles specified");
    // Absent channels are never read: a view of the positions stands in.
    const ChannelView angle_view = has_angles ? in.channel(SEM_BB_ANGLE) : position_view;
    const ChannelElements<float> angles(angle_view);
    const ChannelElements<Vector3> normals(has_normals ? in.channel(SEM_BB_NORMAL) : position_view);
    const ChannelElements<Vector3> width_axes(has_orient ? in.channel(SEM_BB_WIDTH_AXIS) : position_view);
    const ChannelElements<Vector3> height_axes(has_orient ? in.channel(SEM_BB_HEIGHT_AXIS) : position_view);

    const CopiedChannels copied(in, *args.output);
    const Corners out(*args.output);
    const bool texture_space = args.texture_space;
    const ChannelElements<Vector3> binormals(args.output->channel(texture_space ? SEM_BINORMAL : SEM_POSITION));
    const ChannelElements<Vector3> tangents(args.output->channel(texture_space ? SEM_TANGENT : SEM_POSITION));

    const uint32_t n = args.vertex_count / 4;
    if (n > positions.size())
        raise_assertion(SOURCE, __LINE__, "num_billboards <= bbpositions.size()", TOO_MANY_TEXT);
    if (n < 1)
        return;
    out.check_room(uint64_t(n) * 4);

    for (uint32_t i = 0; i < n; ++i) {
        const Vector3 p = positions.get(i);
        Vector3 a;
        Vector3 b;
        if (has_orient) {
            a = width_axes.get(i);
            b = height_axes.get(i);
        } else {
            if (has_angles)
                VKO_ASSERT_AT(SOURCE, __LINE__, angle_view.base == position_view.base, "");
            const float angle = has_angles ? angles.get(i) : 0.0f;
            const Vector3 normal = has_normals ? normals.get(i) : Vector3(0, 1, 0);
            billboard_axes(args.orientation_mode, basis, p, normal, angle, a, b);
        }
        const Vector2 size = sizes.get(i);
        const Vector2 pivot = pivots.get(i);
        const float d = size.x * pivot.x;
        const float e = size.y * pivot.y;
        const Vector3 left = a * -d;
        const Vector3 right = a * (size.x - d);
        const Vector3 low = b * -e;
        const Vector3 high = b * (size.y - e);
        const Vector2 ua = uv_first.get(i);
        const Vector2 ub = uv_opposite.get(i);
        const uint32_t color = faded_color(colors.get(i), billboard_fade(camera_distance(p, eye), args.fade));
        const size_t v = size_t(i) * 4;
        out.set(v, p + left + low, ua.x, ua.y, color);
        out.set(v + 1, p + right + low, ub.x, ua.y, color);
        out.set(v + 2, p + left + high, ua.x, ub.y, color);
        out.set(v + 3, p + right + high, ub.x, ub.y, color);
        if (texture_space) {
            for (size_t c = 0; c < 4; ++c) {
                binormals.set(v + c, b);
                tangents.set(v + c, a);
            }
        }
        copied.copy(i, v, 4);
    }
}

void generate_trails(const BillboardGeneration &args)
{
    const int32_t length = args.trail_length;
    const Vector3 eye = args.camera.row(3);
    const VertexStream &in = *args.source;
    const ChannelElements<Vector3> points(in.channel(SEM_BB_POSITION));
    const ChannelElements<Vector2> widths(in.channel(SEM_BB_TRAIL_WIDTH));
    const ChannelElements<Vector2> uv_first(in.channel(SEM_BB_UV_FIRST));
    const ChannelElements<Vector2> uv_opposite(in.channel(SEM_BB_UV_OPPOSITE));
    const ChannelElements<Vector3> sides(in.channel(args.normal_trail ? SEM_BB_NORMAL : SEM_BB_HEIGHT_AXIS));
    const ChannelElements<uint32_t> colors(in.channel(SEM_BB_COLOR));
    if (length < 2)
        return; // a trail of one point has no segment
    const uint32_t segments = static_cast<uint32_t>(length - 1);
    const uint32_t trails = (args.vertex_count / 4) / segments;
    if (points.size() / segments < trails)
        raise_assertion(SOURCE, __LINE__, "num_trails <= (int)(bbpositions.size() / (args->_trail_length-1))",
                        TOO_MANY_TEXT);
    // The check above lets the last trail run past the points; each trail
    // needs all of its own.
    if (uint64_t(trails) * uint64_t(length) > points.size())
        raise_assertion(SOURCE, __LINE__, "num_trails * args->_trail_length <= bbpositions.size()", TOO_MANY_TEXT);

    const CopiedChannels copied(in, *args.output);
    const Corners out(*args.output);
    out.check_room(uint64_t(trails) * segments * 4);

    for (uint32_t t = 0; t < trails; ++t) {
        for (uint32_t k = 1; k <= segments; ++k) {
            const size_t j = size_t(t) * length + k;
            const Vector3 p0 = points.get(j - 1);
            const Vector3 p1 = points.get(j);
            Vector3 s0 = sides.get(j - 1);
            Vector3 s1 = sides.get(j);
            if (args.normal_trail) {
                s0 = cross(s0, (eye - p0).normalized()).normalized();
                s1 = cross(s1, (eye - p1).normalized()).normalized();
            }
            const Vector3 h0 = s0 * (0.5f * widths.get(j - 1).x);
            const Vector3 h1 = s1 * (0.5f * widths.get(j).x);
            const Vector2 ua = uv_first.get(j - 1);
            const Vector2 ub = uv_opposite.get(j - 1);
            const float factor = billboard_fade(camera_distance(p1, eye), args.fade);
            const uint32_t c0 = faded_color(colors.get(j - 1), factor);
            const uint32_t c1 = faded_color(colors.get(j), factor);
            const size_t v = (size_t(t) * segments + k - 1) * 4;
            out.set(v, p0 - h0, ua.x, ua.y, c0);
            out.set(v + 1, p0 + h0, ua.x, ub.y, c0);
            out.set(v + 2, p1 - h1, ub.x, ua.y, c1);
            out.set(v + 3, p1 + h1, ub.x, ub.y, c1);
            copied.copy(j - 1, v, 2);
            copied.copy(j, v + 2, 2);
        }
    }
}

} // namespace vko
