#include "veskox/gui/guicommon.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vko_gui {

const vko::idstring WORKSPACE_RECT_NAME = vko::idstring::keep("WorkspaceRect");
const vko::idstring WORKSPACE_BITMAP_NAME = vko::idstring::keep("WorkspaceBitmap");
const vko::idstring WORKSPACE_MULTI_BITMAP_NAME = vko::idstring::keep("WorkspaceMultiBitmap");
const vko::idstring WORKSPACE_TEXT_NAME = vko::idstring::keep("WorkspaceText");
const vko::idstring WORKSPACE_OBJECT_NAME = vko::idstring::keep("WorkspaceObject");
const vko::idstring WORKSPACE_GRADIENT_NAME = vko::idstring::keep("WorkspaceGradient");
const vko::idstring WORKSPACE_POLYLINE_NAME = vko::idstring::keep("WorkspacePolyline");
const vko::idstring ATOM_MERGER_NAME = vko::idstring::keep("AtomMerger");
const vko::idstring WORKSPACE_POLYGON_NAME = vko::idstring::keep("WorkspacePolygon");

namespace {

// The checks of the multi-channel quad name this source, as their logs have it.
constexpr const char *SOURCE = "engine/veskox/veskox/gui/guicommon";

constexpr float BYTE_FRACTION = 0.003921569f; // 1 / 255

// A NaN fails the first test and counts as 0.
uint32_t channel_byte(float value)
{
    const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return uint32_t(clamped * 255.0f);
}

uint32_t lerp_color(uint32_t p, uint32_t q, float t)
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

float lerp_value(float p, float q, float t) { return p * (1.0f - t) + q * t; }

template <class Corner> void lerp_position(Corner &out, const Corner &p, const Corner &q, float t)
{
    out.x = lerp_value(p.x, q.x, t);
    out.y = lerp_value(p.y, q.y, t);
    out.z = lerp_value(p.z, q.z, t);
    out.color = lerp_color(p.color, q.color, t);
}

template <class Quad> void clip_any(Quad &quad, const ClipRect &clip)
{
    const float x0 = quad.c[0].x, y0 = quad.c[0].y;
    const float w = quad.c[1].x - x0, h = quad.c[2].y - y0;
    if (clip.x <= x0 && clip.x + clip.width >= x0 + w && y0 >= clip.y && clip.y + clip.height >= y0 + h)
        return;
    const float left = std::max(x0, clip.x), right = std::min(clip.x + clip.width, x0 + w);
    const float top = std::max(y0, clip.y), bottom = std::min(clip.y + clip.height, y0 + h);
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

struct PlainVertex {
    float x, y, z;
    uint32_t color;
};
struct TexturedVertex {
    float x, y, z;
    uint32_t color;
    float u, v;
};

} // namespace

uint32_t pack_color(float r, float g, float b, float a)
{
    return channel_byte(a) << 24 | channel_byte(r) << 16 | channel_byte(g) << 8 | channel_byte(b);
}

void gui_declaration(std::vector<vko::ChannelDescriptor> &channels, uint32_t uv_channels)
{
    channels.push_back({vko::CT_FLOAT3, 1});
    channels.push_back({5, 5});
    for (uint32_t i = 0; i < uv_channels; ++i)
        channels.push_back({vko::CT_FLOAT2, 7 + i});
}

void UvList::grow_to(size_t count)
{
    VKO_ASSERT(count <= MAX_UV_CHANNELS, "at most " << MAX_UV_CHANNELS << " texture channels");
    for (; _count < count; ++_count)
        _pairs[_count] = UvPair{};
}

template <class Corner> BasicQuad<Corner>::BasicQuad(float x, float y, float width, float height)
{
    c[0].x = x;
    c[0].y = y;
    c[1].x = x + width;
    c[1].y = y;
    c[2].x = x;
    c[2].y = y + height;
    c[3].x = x + width;
    c[3].y = y + height;
}

template <class Corner> void BasicQuad<Corner>::set_color(uint32_t color)
{
    for (Corner &corner : c)
        corner.color = color;
}

template struct BasicQuad<GuiCorner>;
template struct BasicQuad<GuiMultiCorner>;

GuiCorner lerp(const GuiCorner &p, const GuiCorner &q, float t)
{
    GuiCorner out;
    lerp_position(out, p, q, t);
    out.u = lerp_value(p.u, q.u, t);
    out.v = lerp_value(p.v, q.v, t);
    return out;
}

GuiMultiCorner lerp(const GuiMultiCorner &v1, const GuiMultiCorner &v2, float t)
{
    VKO_ASSERT_AT(SOURCE, __LINE__, v1.t.size() == v2.t.size(), "");
    GuiMultiCorner out;
    lerp_position(out, v1, v2, t);
    out.t.grow_to(v1.t.size());
    for (size_t i = 0; i < v1.t.size(); ++i)
        out.t[i] = {lerp_value(v1.t[i].u, v2.t[i].u, t), lerp_value(v1.t[i].v, v2.t[i].v, t)};
    return out;
}

void clip_quad(GuiQuad &quad, const ClipRect &clip) { clip_any(quad, clip); }
void clip_quad(GuiMultiQuad &quad, const ClipRect &clip) { clip_any(quad, clip); }

template <class Corner> void rotate_quad(BasicQuad<Corner> &quad, float radians)
{
    const float c = std::cos(radians), s = std::sin(radians);
    const float cx = (quad.c[0].x + quad.c[3].x) * 0.5f, cy = (quad.c[0].y + quad.c[3].y) * 0.5f;
    for (Corner &corner : quad.c)
        rotate_point(corner.x, corner.y, cx, cy, c, s);
}

template void rotate_quad(GuiQuad &, float);
template void rotate_quad(GuiMultiQuad &, float);

uint8_t *write_vertex(float x, float y, float z, uint32_t color, uint8_t *buffer)
{
    const PlainVertex vertex{x, y, z, color};
    std::memcpy(buffer, &vertex, sizeof vertex);
    return buffer + sizeof vertex;
}

uint8_t *write_quad(const GuiQuad &quad, uint8_t *buffer)
{
    const bool finite = finite_quad(quad);
    PlainVertex vertices[6];
    for (int i = 0; i < 6; ++i) {
        const GuiCorner &c = quad.c[CORNER_ORDER[i]];
        vertices[i] = finite ? PlainVertex{c.x, c.y, c.z, c.color} : PlainVertex{0, 0, 0, c.color};
    }
    std::memcpy(buffer, vertices, sizeof vertices);
    return buffer + sizeof vertices;
}

uint8_t *write_textured_quad(const GuiQuad &quad, uint8_t *buffer)
{
    const bool finite = finite_quad(quad);
    TexturedVertex vertices[6];
    for (int i = 0; i < 6; ++i) {
        const GuiCorner &c = quad.c[CORNER_ORDER[i]];
        vertices[i] = finite ? TexturedVertex{c.x, c.y, c.z, c.color, c.u, c.v}
                             : TexturedVertex{0, 0, 0, c.color, c.u, c.v};
    }
    std::memcpy(buffer, vertices, sizeof vertices);
    return buffer + sizeof vertices;
}

uint8_t *write_multi_quad(const GuiMultiQuad &quad, uint32_t uv_channels, uint8_t *buffer)
{
    const GuiMultiCorner *v = quad.c;
    for (int i = 0; i < 4; ++i)
        VKO_ASSERT_AT(SOURCE, __LINE__, v[i].t.size() == (unsigned int)uv_channels, "");
    const bool finite = finite_quad(quad);
    for (int i = 0; i < 6; ++i) {
        const GuiMultiCorner &c = quad.c[CORNER_ORDER[i]];
        buffer = finite ? write_vertex(c.x, c.y, c.z, c.color, buffer) : write_vertex(0, 0, 0, c.color, buffer);
        std::memcpy(buffer, &c.t[0], 8 * size_t(uv_channels));
        buffer += 8 * size_t(uv_channels);
    }
    return buffer;
}

} // namespace vko_gui
