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
uint32_t pack_color(float r, float g, float b, float a);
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

struct GuiCorner {
    float x = 0, y = 0, z = 0;
    uint32_t color = 0;
    float u = 0, v = 0;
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
    BasicQuad(float x, float y, float width, float height);
    void set_color(uint32_t color);

    Corner c[4];
};
using GuiQuad = BasicQuad<GuiCorner>;
using GuiMultiQuad = BasicQuad<GuiMultiCorner>;

// Positions and uvs p (1 - t) + q t; each colour byte interpolated as a
// fraction and packed again.
GuiCorner lerp(const GuiCorner &p, const GuiCorner &q, float t);
// The two corners must carry as many uv pairs.
GuiMultiCorner lerp(const GuiMultiCorner &p, const GuiMultiCorner &q, float t);

// Cuts the quad to the clip rectangle in place; a quad wholly outside has
// its four positions at the origin.
void clip_quad(GuiQuad &quad, const ClipRect &clip);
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
uint8_t *write_quad(const GuiQuad &quad, uint8_t *buffer);
uint8_t *write_textured_quad(const GuiQuad &quad, uint8_t *buffer);
uint8_t *write_multi_quad(const GuiMultiQuad &quad, uint32_t uv_channels, uint8_t *buffer);
// One untextured vertex; a triangle's vertices are written by the caller,
// which has checked them finite.
uint8_t *write_vertex(float x, float y, float z, uint32_t color, uint8_t *buffer);

} // namespace vko_gui
