#include "veskox/render/billboardgenerate.h"

#include "veskox/device/geometry.h"
#include "veskox/device/vertexstream.h"
#include "veskox/math/vector2.h"
#include "veskox/utility/error.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace vko {

namespace {

// The source and the texts of the generators' checks: tools match on them.
constexpr const char *SOURCE = "billboardgenerate";
constexpr const char *TOO_MANY_TEXT = "Cannot produce more billboards than source stream size";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int COPIED_CHANNELS_LINE = 99;
constexpr int ORIENTATION_LINE = 189;
constexpr int BILLBOARD_COUNT_LINE = 208;
constexpr int ANGLE_BASE_LINE = 213;
constexpr int TRAIL_COUNT_LINE = 284;
constexpr int TRAIL_POINTS_LINE = 289;

// A channel seen by the inner loops: its first element and its stride, held
// in locals. Writes through byte pointers may alias anything in memory, so
// the loops must not read views back from memory after each store.
struct Lane {
    uint8_t *at = nullptr;
    size_t stride = 0;

    Lane() = default;
    // The view's elements must hold a T.
    template <class T> static Lane of(const ChannelView &view)
    {
        check_element_size(view, sizeof(T));
        return {view.base + view.offset, view.stride};
    }
    Lane(uint8_t *at_, size_t stride_) : at(at_), stride(stride_) {}

    template <class T> T get(size_t i) const { return load_element<T>(at + i * stride); }
    void set(size_t i, const Vector3 &v) const
    {
        uint8_t *p = at + i * stride;
        store(p, v.x);
        store(p + 4, v.y);
        store(p + 8, v.z);
    }
    void set(size_t i, const Vector2 &v) const
    {
        uint8_t *p = at + i * stride;
        store(p, v.x);
        store(p + 4, v.y);
    }
    void set(size_t i, uint32_t value) const { std::memcpy(at + i * stride, &value, 4); }

    static void store(uint8_t *p, float f) { std::memcpy(p, &f, 4); }
};

// One channel copied unchanged from a particle to its corners.
struct CopiedChannel {
    uint32_t semantic;
    size_t size;
    Lane from;
    Lane to;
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
                raise_assertion(SOURCE, COPIED_CHANNELS_LINE, "nr_to_copy < MAX_NON_BILLBOARD",
                                "Number of channels in stream exceeds reserved buffer");
            const ChannelView from = source.moved(view);
            entries[count++] = {semantic, view.element_size(), Lane(from.base + from.offset, from.stride), Lane()};
        }
        for (uint32_t i = 0; i < count; ++i) {
            const ChannelView to = output.channel(entries[i].semantic);
            check_element_size(to, entries[i].size);
            entries[i].to = Lane(to.base + to.offset, to.stride);
        }
    }

    // Element `from` of every channel to the corners first to first + n - 1.
    void copy(size_t from, size_t first, size_t n) const { copy_pair(from, from, first, n, 0); }

    // Element `from` to the n corners from first on, then element `then` to
    // the m corners after them: one pass over the channels for both.
    void copy_pair(size_t from, size_t then, size_t first, size_t n, size_t m) const
    {
        for (uint32_t i = 0; i < count; ++i) {
            const Lane &source = entries[i].from, &destination = entries[i].to;
            const uint8_t *a = source.at + from * source.stride, *b = source.at + then * source.stride;
            uint8_t *to = destination.at + first * destination.stride;
            switch (entries[i].size) {
            case 4: spread_pair<4>(a, b, to, destination.stride, n, m); break;
            case 8: spread_pair<8>(a, b, to, destination.stride, n, m); break;
            case 12: spread_pair<12>(a, b, to, destination.stride, n, m); break;
            case 16: spread_pair<16>(a, b, to, destination.stride, n, m); break;
            default: break; // no other element size is copied
            }
        }
    }

    // Each element is read once, before any store.
    template <size_t SIZE>
    static void spread_pair(const uint8_t *a, const uint8_t *b, uint8_t *to, size_t stride, size_t n, size_t m)
    {
        uint8_t first[SIZE], second[SIZE];
        std::memcpy(first, a, SIZE);
        std::memcpy(second, b, SIZE);
        for (size_t k = 0; k < n; ++k)
            std::memcpy(to + k * stride, first, SIZE);
        for (size_t k = n; k < n + m; ++k)
            std::memcpy(to + k * stride, second, SIZE);
    }
};

// The output channels every quad writes.
struct Corners {
    Lane positions;
    Lane uvs;
    Lane colors;

    explicit Corners(const VertexStream &output)
        : positions(Lane::of<Vector3>(output.channel(SEM_POSITION))), uvs(Lane::of<Vector2>(output.channel(SEM_UV0))),
          colors(Lane::of<uint32_t>(output.channel(SEM_BB_COLOR))), _count(output.channel(SEM_POSITION).count)
    {
    }

    // The device's buffer holds exactly what the producer declared: more
    // vertices than that would be written past its end.
    void check_room(uint64_t vertices) const
    {
        VKO_ASSERT(vertices <= _count, "[billboardgenerate] " << vertices << " vertices asked for an output of "
                                                               << _count);
    }

private:
    uint32_t _count;
};

float camera_distance(const Vector3 &point, const Vector3 &camera)
{
    return std::sqrt((point - camera).length_squared());
}

} // namespace

void generate_billboards(const BillboardGeneration &args)
{
    const int32_t mode = args.orientation_mode;
    const BillboardBasis basis = billboard_basis(mode, args.camera);
    const Vector3 eye = args.camera.row(3);
    const BillboardFade fade = args.fade;
    const VertexStream &in = *args.source;
    const ChannelView position_view = in.channel(SEM_BB_POSITION);
    const Lane positions = Lane::of<Vector3>(position_view);
    const Lane sizes = Lane::of<Vector2>(in.channel(SEM_BB_SIZE));
    const Lane uv_first = Lane::of<Vector2>(in.channel(SEM_BB_UV_FIRST));
    const Lane uv_opposite = Lane::of<Vector2>(in.channel(SEM_BB_UV_OPPOSITE));
    const Lane pivots = Lane::of<Vector2>(in.channel(SEM_BB_PIVOT));
    const Lane colors = Lane::of<uint32_t>(in.channel(SEM_BB_COLOR));

    const bool has_angles = in.has(SEM_BB_ANGLE);
    const bool has_normals = in.has(SEM_BB_NORMAL);
    const bool has_orient = in.has(SEM_BB_WIDTH_AXIS);
    if (has_orient && (has_angles || has_normals))
        raise_assertion(SOURCE, ORIENTATION_LINE, "!(has_orient && (has_angles || has_normals))",
                        "Billboards have both orientation and normals/angles specified");
    const ChannelView angle_view = has_angles ? in.channel(SEM_BB_ANGLE) : position_view;
    const Lane angles = has_angles ? Lane::of<float>(angle_view) : Lane();
    const Lane normals = has_normals ? Lane::of<Vector3>(in.channel(SEM_BB_NORMAL)) : Lane();
    const Lane width_axes = has_orient ? Lane::of<Vector3>(in.channel(SEM_BB_WIDTH_AXIS)) : Lane();
    const Lane height_axes = has_orient ? Lane::of<Vector3>(in.channel(SEM_BB_HEIGHT_AXIS)) : Lane();

    const CopiedChannels copied(in, *args.output);
    const Corners out(*args.output);
    const Lane out_positions = out.positions;
    const Lane out_uvs = out.uvs;
    const Lane out_colors = out.colors;
    const bool texture_space = args.texture_space;
    const Lane binormals = texture_space ? Lane::of<Vector3>(args.output->channel(SEM_BINORMAL)) : Lane();
    const Lane tangents = texture_space ? Lane::of<Vector3>(args.output->channel(SEM_TANGENT)) : Lane();

    const uint32_t n = args.vertex_count / 4;
    if (n > position_view.count)
        raise_assertion(SOURCE, BILLBOARD_COUNT_LINE, "num_billboards <= bbpositions.size()", TOO_MANY_TEXT);
    if (n < 1)
        return;
    out.check_room(uint64_t(n) * 4);
    if (has_angles && angle_view.base != position_view.base)
        raise_assertion(SOURCE, ANGLE_BASE_LINE, "bbangles.data() == bbpositions.data()", "");

    // Camera-facing, upright and screen axes without angles are the same
    // for every billboard.
    const bool per_billboard_axes = has_orient || has_angles || mode == 2 || mode == 3;
    Vector3 a;
    Vector3 b;
    if (!per_billboard_axes)
        billboard_axes(mode, basis, Vector3(), Vector3(0, 1, 0), 0.0f, a, b);

    for (uint32_t i = 0; i < n; ++i) {
        const Vector3 p = positions.get<Vector3>(i);
        if (has_orient) {
            a = width_axes.get<Vector3>(i);
            b = height_axes.get<Vector3>(i);
        } else if (per_billboard_axes) {
            const float angle = has_angles ? angles.get<float>(i) : 0.0f;
            const Vector3 normal = has_normals ? normals.get<Vector3>(i) : Vector3(0, 1, 0);
            billboard_axes(mode, basis, p, normal, angle, a, b);
        }
        const Vector2 size = sizes.get<Vector2>(i);
        const Vector2 pivot = pivots.get<Vector2>(i);
        // The pivot is a fraction of the size: (0.5, 0.5) centres the quad on the point.
        const float d = size.x * pivot.x;
        const float e = size.y * pivot.y;
        const Vector3 left = a * -d;
        const Vector3 right = a * (size.x - d);
        const Vector3 low = b * -e;
        const Vector3 high = b * (size.y - e);
        const Vector2 ua = uv_first.get<Vector2>(i);
        const Vector2 ub = uv_opposite.get<Vector2>(i);
        const uint32_t color = faded_color(colors.get<uint32_t>(i), billboard_fade(camera_distance(p, eye), fade));
        const size_t v = size_t(i) * 4;
        out_positions.set(v, p + left + low);
        out_positions.set(v + 1, p + right + low);
        out_positions.set(v + 2, p + left + high);
        out_positions.set(v + 3, p + right + high);
        // The stream holds two opposite corners; the other two mix them.
        out_uvs.set(v, ua);
        out_uvs.set(v + 1, Vector2(ub.x, ua.y));
        out_uvs.set(v + 2, Vector2(ua.x, ub.y));
        out_uvs.set(v + 3, ub);
        for (size_t c = 0; c < 4; ++c)
            out_colors.set(v + c, color);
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
    const BillboardFade fade = args.fade;
    const bool normal_trail = args.normal_trail;
    const VertexStream &in = *args.source;
    const ChannelView point_view = in.channel(SEM_BB_POSITION);
    const Lane points = Lane::of<Vector3>(point_view);
    const Lane widths = Lane::of<Vector2>(in.channel(SEM_BB_TRAIL_WIDTH));
    const Lane uv_first = Lane::of<Vector2>(in.channel(SEM_BB_UV_FIRST));
    const Lane uv_opposite = Lane::of<Vector2>(in.channel(SEM_BB_UV_OPPOSITE));
    const Lane sides = Lane::of<Vector3>(in.channel(normal_trail ? SEM_BB_NORMAL : SEM_BB_HEIGHT_AXIS));
    const Lane colors = Lane::of<uint32_t>(in.channel(SEM_BB_COLOR));
    if (length < 2)
        return; // a trail of one point has no segment
    const uint32_t segments = static_cast<uint32_t>(length - 1);
    const uint32_t trails = (args.vertex_count / 4) / segments;
    if (point_view.count / segments < trails)
        raise_assertion(SOURCE, TRAIL_COUNT_LINE, "num_trails <= (int)(bbpositions.size() / (args->_trail_length-1))",
                        TOO_MANY_TEXT);
    // The check above lets the last trail run past the points; each trail
    // needs all of its own.
    if (uint64_t(trails) * uint64_t(length) > point_view.count)
        raise_assertion(SOURCE, TRAIL_POINTS_LINE, "num_trails * args->_trail_length <= bbpositions.size()", TOO_MANY_TEXT);

    const CopiedChannels copied(in, *args.output);
    const Corners out(*args.output);
    const Lane out_positions = out.positions;
    const Lane out_uvs = out.uvs;
    const Lane out_colors = out.colors;
    out.check_room(uint64_t(trails) * segments * 4);

    // A point's half width across the trail: each inner point ends one
    // segment and starts the next, so it is worked out once.
    auto half_width = [&](size_t j, const Vector3 &p) {
        Vector3 s = sides.get<Vector3>(j);
        if (normal_trail) // widened across the view, so the ribbon never shows its edge
            s = cross(s, (eye - p).normalized()).normalized();
        return s * (0.5f * widths.get<Vector2>(j).x);
    };
    for (uint32_t t = 0; t < trails; ++t) {
        Vector3 p0 = points.get<Vector3>(size_t(t) * length);
        Vector3 h0 = half_width(size_t(t) * length, p0);
        for (uint32_t k = 1; k <= segments; ++k) {
            const size_t j = size_t(t) * length + k;
            const Vector3 p1 = points.get<Vector3>(j);
            const Vector3 h1 = half_width(j, p1);
            const Vector2 ua = uv_first.get<Vector2>(j - 1);
            const Vector2 ub = uv_opposite.get<Vector2>(j - 1);
            const float factor = billboard_fade(camera_distance(p1, eye), fade); // one fade a segment, by its second point
            const uint32_t c0 = faded_color(colors.get<uint32_t>(j - 1), factor);
            const uint32_t c1 = faded_color(colors.get<uint32_t>(j), factor);
            const size_t v = (size_t(t) * segments + k - 1) * 4;
            out_positions.set(v, p0 - h0);
            out_positions.set(v + 1, p0 + h0);
            out_positions.set(v + 2, p1 - h1);
            out_positions.set(v + 3, p1 + h1);
            out_uvs.set(v, ua);
            out_uvs.set(v + 1, Vector2(ua.x, ub.y));
            out_uvs.set(v + 2, Vector2(ub.x, ua.y));
            out_uvs.set(v + 3, ub);
            out_colors.set(v, c0);
            out_colors.set(v + 1, c0);
            out_colors.set(v + 2, c1);
            out_colors.set(v + 3, c1);
            copied.copy_pair(j - 1, j, v, 2, 2);
            p0 = p1;
            h0 = h1;
        }
    }
}

} // namespace vko
