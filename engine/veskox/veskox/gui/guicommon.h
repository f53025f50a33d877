#pragma once

// What every GUI drawable writes its triangles with: the GUI vertex (three
// floats, a packed colour, then one (u, v) pair per texture channel, so
// 16 + 8n bytes), the quad of four corners written as the triangles
// (0, 2, 1) and (1, 2, 3), its clipping against a clip rectangle with
// colours and uvs interpolated to the cut, and its rotation about its
// centre. A quad whose corners are not all finite is written as two
// degenerate triangles at the origin, like one clipped away: the vertex
// count stays what the drawable announced, and no NaN reaches a buffer.

#include "veskox/collections/symboltable.h"
#include "veskox/device/geometry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vko_gui {

// The type names of the drawables and the merger, interned at start-up.
extern const vko::idstring WORKSPACE_RECT_NAME;
extern const vko::idstring WORKSPACE_BITMAP_NAME;
extern const vko::idstring WORKSPACE_MULTI_BITMAP_NAME;
extern const vko::idstring WORKSPACE_TEXT_NAME;
extern const vko::idstring WORKSPACE_OBJECT_NAME;
extern const vko::idstring WORKSPACE_GRADIENT_NAME;
extern const vko::idstring WORKSPACE_POLYLINE_NAME;
extern const vko::idstring ATOM_MERGER_NAME;
extern const vko::idstring WORKSPACE_POLYGON_NAME;

// Texture channels of one vertex: semantics 7 + n stop at 14.
constexpr uint32_t MAX_UV_CHANNELS = 8;

constexpr size_t gui_vertex_size(uint32_t uv_channels) { return 16 + 8 * size_t(uv_channels); }

// Each component clamped to [0, 1] (a NaN counts as 0), times 255,
// truncated: (a << 24) | (r << 16) | (g << 8) | b.
inline uint32_t pack_color(float r, float g, float b, float a);
inline uint32_t pack_color(const std::array<float, 4> &c) { return pack_color(c[0], c[1], c[2], c[3]); }

// Position (3, 1), colour (5, 5), then (2, 7 + i) per texture channel.
void gui_declaration(std::vector<vko::ChannelDescriptor> &channels, uint32_t uv_channels);

struct UvPair {
    float u = 0.0f;
    float v = 0.0f;
};

struct ClipRect {
    float x, y, width, height;
};

// Laid out as a textured vertex, whose first 16 bytes are a plain one.
// No initialisers: quads set every field, and zeroing a quad first cost
// more than writing it.
struct GuiCorner {
    float x, y, z;
    uint32_t color;
    float u, v;
};
static_assert(sizeof(GuiCorner) == 24 && offsetof(GuiCorner, color) == 12, "corners are written as they lie");

// A corner without uvs, for the quads of untextured rectangles: the clip
// then interpolates nothing it does not write.
struct ColorCorner {
    float x, y, z;
    uint32_t color;
};

// The uv pairs of one corner of a multi-channel quad: a list of at most
// MAX_UV_CHANNELS pairs kept in place.
class UvList {
public:
    size_t size() const { return _count; }
    // New pairs are (0, 0).
    void grow_to(size_t count);
    UvPair &operator[](size_t i) { return _pairs[i]; }
    const UvPair &operator[](size_t i) const { return _pairs[i]; }

private:
    std::array<UvPair, MAX_UV_CHANNELS> _pairs{};
    size_t _count = 0;
};

struct GuiMultiCorner {
    float x = 0, y = 0, z = 0;
    uint32_t color = 0;
    UvList t;
};

// Corners 0 (x, y), 1 (x + width, y), 2 (x, y + height), 3 (x + width,
// y + height), z 0, colour and uv 0.
template <class Corner> struct BasicQuad {
    BasicQuad() = default;
    BasicQuad(float x, float y, float width, float height)
    {
        place(c[0], x, y);
        place(c[1], x + width, y);
        place(c[2], x, y + height);
        place(c[3], x + width, y + height);
    }
    void set_color(uint32_t color)
    {
        for (Corner &corner : c)
            corner.color = color;
    }

    Corner c[4];

private:
    static void place(GuiCorner &corner, float x, float y) { corner = GuiCorner{x, y, 0, 0, 0, 0}; }
    static void place(ColorCorner &corner, float x, float y) { corner = ColorCorner{x, y, 0, 0}; }
    static void place(GuiMultiCorner &corner, float x, float y)
    {
        corner.x = x;
        corner.y = y;
    }
};
using GuiQuad = BasicQuad<GuiCorner>;
using GuiMultiQuad = BasicQuad<GuiMultiCorner>;
using ColorQuad = BasicQuad<ColorCorner>;

// Positions and uvs p (1 - t) + q t; each colour byte interpolated as a
// fraction and packed again.
inline GuiCorner lerp(const GuiCorner &p, const GuiCorner &q, float t);
inline ColorCorner lerp(const ColorCorner &p, const ColorCorner &q, float t);
// The two corners must carry as many uv pairs.
GuiMultiCorner lerp(const GuiMultiCorner &p, const GuiMultiCorner &q, float t);

// Cuts the quad to the clip rectangle in place; a quad wholly outside has
// its four positions at the origin.
inline void clip_quad(GuiQuad &quad, const ClipRect &clip);
void clip_quad(GuiMultiQuad &quad, const ClipRect &clip);

// Turns a point about (cx, cy) by the angle whose cosine and sine are given.
inline void rotate_point(float &x, float &y, float cx, float cy, float c, float s)
{
    const float dx = x - cx, dy = y - cy;
    x = cx + dx * c - dy * s;
    y = cy + dx * s + dy * c;
}
// Every corner about the quad's own centre, (corner 0 + corner 3) / 2.
template <class Corner> void rotate_quad(BasicQuad<Corner> &quad, float radians);

// Whether all three coordinates of a position are finite.
inline bool finite_position(float x, float y, float z)
{
    // A non-finite float has every exponent bit set.
    auto bits = [](float f) { return __builtin_bit_cast(uint32_t, f) & 0x7F800000u; };
    return bits(x) != 0x7F800000u && bits(y) != 0x7F800000u && bits(z) != 0x7F800000u;
}

// Six vertices in the corner order 0, 2, 1, 1, 2, 3; each returns where
// the next vertex goes. Plain: 16 bytes a vertex, textured: 24, multi:
// 16 + 8 × uv_channels, every corner carrying exactly that many pairs.
inline uint8_t *write_quad(const GuiQuad &quad, uint8_t *buffer);
inline uint8_t *write_textured_quad(const GuiQuad &quad, uint8_t *buffer);
// The unrotated rectangle's quad in one colour, clipped: when the clip
// holds it whole (the common case) its six vertices are written straight
// from the rectangle, the same bytes the quad would give.
inline uint8_t *write_clipped_rect(float x, float y, float width, float height, uint32_t color,
                                   const ClipRect &clip, uint8_t *buffer);
uint8_t *write_multi_quad(const GuiMultiQuad &quad, uint32_t uv_channels, uint8_t *buffer);
// One untextured vertex; a triangle's vertices are written by the caller,
// which has checked them finite.
inline uint8_t *write_vertex(float x, float y, float z, uint32_t color, uint8_t *buffer)
{
    std::memcpy(buffer, &x, 4);
    std::memcpy(buffer + 4, &y, 4);
    std::memcpy(buffer + 8, &z, 4);
    std::memcpy(buffer + 12, &color, 4);
    return buffer + 16;
}

} // namespace vko_gui

// The single-channel quad's path, inline: the writers take it once per
// quad, and calls across files cost as much as its arithmetic.
namespace vko_gui {

namespace detail {

// A NaN fails the first test and counts as 0.
inline uint32_t channel_byte(float value)
{
    const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return uint32_t(clamped * 255.0f);
}

constexpr float BYTE_FRACTION = 0.003921569f; // 1 / 255

inline float lerp_value(float p, float q, float t) { return p * (1.0f - t) + q * t; }

[[gnu::always_inline]] inline uint32_t lerp_color(uint32_t p, uint32_t q, float t)
{
    float channel[4];
    for (int i = 0; i < 4; ++i) {
        const int shift = 24 - 8 * i; // a, r, g, b
        const float a = float((p >> shift) & 0xFF) * BYTE_FRACTION;
        const float b = float((q >> shift) & 0xFF) * BYTE_FRACTION;
        channel[i] = a * (1.0f - t) + b * t;
    }
    return pack_color(channel[1], channel[2], channel[3], channel[0]);
}

template <class Corner> [[gnu::always_inline]] inline void lerp_position(Corner &out, const Corner &p, const Corner &q, float t)
{
    out.x = lerp_value(p.x, q.x, t);
    out.y = lerp_value(p.y, q.y, t);
    out.z = lerp_value(p.z, q.z, t);
    out.color = lerp_color(p.color, q.color, t);
}

// Inlined whole, so that the quad stays in registers.
template <class Quad> [[gnu::always_inline]] inline void clip_any(Quad &quad, const ClipRect &clip)
{
    const float x0 = quad.c[0].x, y0 = quad.c[0].y;
    const float w = quad.c[1].x - x0, h = quad.c[2].y - y0;
    if (clip.x <= x0 && clip.x + clip.width >= x0 + w && y0 >= clip.y && clip.y + clip.height >= y0 + h)
        return;
    const float left = x0 > clip.x ? x0 : clip.x, right = clip.x + clip.width < x0 + w ? clip.x + clip.width : x0 + w;
    const float top = y0 > clip.y ? y0 : clip.y, bottom = clip.y + clip.height < y0 + h ? clip.y + clip.height : y0 + h;
    if (left >= right || top >= bottom) {
        for (auto &corner : quad.c)
            corner.x = corner.y = corner.z = 0.0f; // still written: two degenerate triangles
        return;
    }
    const float tl = (left - x0) * (1.0f / w), tr = (right - x0) * (1.0f / w);
    const float tt = (top - y0) * (1.0f / h), tb = (bottom - y0) * (1.0f / h);
    const auto a = lerp(quad.c[0], quad.c[1], tl), b = lerp(quad.c[0], quad.c[1], tr);
    const auto c = lerp(quad.c[2], quad.c[3], tl), d = lerp(quad.c[2], quad.c[3], tr);
    quad.c[0] = lerp(a, c, tt);
    quad.c[1] = lerp(b, d, tt);
    quad.c[2] = lerp(a, c, tb);
    quad.c[3] = lerp(b, d, tb);
}

template <class Quad> bool finite_quad(const Quad &quad)
{
    bool finite = true;
    for (const auto &corner : quad.c)
        finite &= finite_position(corner.x, corner.y, corner.z);
    return finite;
}

constexpr int CORNER_ORDER[6] = {0, 2, 1, 1, 2, 3};

// Six vertices straight from the corners, uvs when textured. Field by
// field: the corners were just stored that way, and a wider load of them
// would wait for the stores to retire.
template <bool textured, class Quad> [[gnu::always_inline]] inline uint8_t *write_corners(const Quad &quad, uint8_t *buffer)
{
    const bool finite = finite_quad(quad);
    for (int k : CORNER_ORDER) {
        const auto &c = quad.c[k];
        const float x = finite ? c.x : 0.0f, y = finite ? c.y : 0.0f, z = finite ? c.z : 0.0f;
        std::memcpy(buffer, &x, 4);
        std::memcpy(buffer + 4, &y, 4);
        std::memcpy(buffer + 8, &z, 4);
        std::memcpy(buffer + 12, &c.color, 4);
        if constexpr (textured) {
            std::memcpy(buffer + 16, &c.u, 4);
            std::memcpy(buffer + 20, &c.v, 4);
        }
        buffer += textured ? 24 : 16;
    }
    return buffer;
}

// Apart, so that the whole rectangle's path saves no registers for it.
[[gnu::noinline]] inline uint8_t *write_cut_rect(float x, float y, float width, float height, uint32_t color,
                                                 const ClipRect &clip, uint8_t *buffer)
{
    BasicQuad<ColorCorner> quad(x, y, width, height);
    quad.set_color(color);
    clip_any(quad, clip);
    return write_corners<false>(quad, buffer);
}

} // namespace detail

inline uint32_t pack_color(float r, float g, float b, float a)
{
    using detail::channel_byte;
    return channel_byte(a) << 24 | channel_byte(r) << 16 | channel_byte(g) << 8 | channel_byte(b);
}

[[gnu::always_inline]] inline GuiCorner lerp(const GuiCorner &p, const GuiCorner &q, float t)
{
    GuiCorner out;
    detail::lerp_position(out, p, q, t);
    out.u = detail::lerp_value(p.u, q.u, t);
    out.v = detail::lerp_value(p.v, q.v, t);
    return out;
}

[[gnu::always_inline]] inline ColorCorner lerp(const ColorCorner &p, const ColorCorner &q, float t)
{
    ColorCorner out;
    detail::lerp_position(out, p, q, t);
    return out;
}

inline void clip_quad(GuiQuad &quad, const ClipRect &clip) { detail::clip_any(quad, clip); }

inline uint8_t *write_quad(const GuiQuad &quad, uint8_t *buffer) { return detail::write_corners<false>(quad, buffer); }

inline uint8_t *write_textured_quad(const GuiQuad &quad, uint8_t *buffer)
{
    return detail::write_corners<true>(quad, buffer);
}

inline uint8_t *write_clipped_rect(float x, float y, float width, float height, uint32_t color,
                                   const ClipRect &clip, uint8_t *buffer)
{
    const float x1 = x + width, y1 = y + height;
    // The quad's own test of step 1, on the same expressions.
    const float w = x1 - x, h = y1 - y;
    const bool inside = clip.x <= x && clip.x + clip.width >= x + w && y >= clip.y && clip.y + clip.height >= y + h;
    if (!inside || !(finite_position(x, y, 0.0f) && finite_position(x1, y1, 0.0f)))
        return detail::write_cut_rect(x, y, width, height, color, clip, buffer);
    const float xs[6] = {x, x, x1, x1, x, x1}, ys[6] = {y, y1, y, y, y1, y1}; // corners 0, 2, 1, 1, 2, 3
    for (int k = 0; k < 6; ++k)
        buffer = write_vertex(xs[k], ys[k], 0.0f, color, buffer);
    return buffer;
}

} // namespace vko_gui

