/*
 * Defines the interned type names, the GUI vertex declaration, and the parts of the quad code that
 * are not inline. A multi-channel quad gets its uv pairs, is clipped and rotated in place, and is
 * then written as six vertices. Its corners must agree on their number of pairs, which both the
 * interpolation and the writer check.
 */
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

} // namespace

// Appends in the order the writers lay out the bytes: 12 of position, 4 of colour, then 8 per uv
// pair. Two channels get semantics 7 and 8.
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
    // Pairs already in the list keep their values, and a smaller count changes nothing.
    for (; _count < count; ++_count)
        _pairs[_count] = UvPair{};
}

GuiMultiCorner lerp(const GuiMultiCorner &v1, const GuiMultiCorner &v2, float t)
{
    VKO_ASSERT_AT(SOURCE, __LINE__, v1.t.size() == v2.t.size(), "");
    GuiMultiCorner out;
    detail::lerp_position(out, v1, v2, t);
    out.t.grow_to(v1.t.size());
    for (size_t i = 0; i < v1.t.size(); ++i)
        out.t[i] = {detail::lerp_value(v1.t[i].u, v2.t[i].u, t), detail::lerp_value(v1.t[i].v, v2.t[i].v, t)};
    return out;
}

void clip_quad(GuiMultiQuad &quad, const ClipRect &clip) { detail::clip_any(quad, clip); }

// Clipping measures the quad along the axes, so it has to come before this.
template <class Corner> void rotate_quad(BasicQuad<Corner> &quad, float radians)
{
    const float c = std::cos(radians), s = std::sin(radians);
    // Taken before the loop, which moves corners 0 and 3 themselves.
    const float cx = (quad.c[0].x + quad.c[3].x) * 0.5f, cy = (quad.c[0].y + quad.c[3].y) * 0.5f;
    for (Corner &corner : quad.c)
        rotate_point(corner.x, corner.y, cx, cy, c, s);
}

// The template's body is visible in this source alone, so a further corner type needs its own
// instantiation here.
template void rotate_quad(GuiQuad &, float);
template void rotate_quad(GuiMultiQuad &, float);

uint8_t *write_multi_quad(const GuiMultiQuad &quad, uint32_t uv_channels, uint8_t *buffer)
{
    const GuiMultiCorner *v = quad.c;
    // The copy below takes uv_channels pairs whatever a corner's count is, so a mismatch has to
    // stop here.
    for (int i = 0; i < 4; ++i)
        VKO_ASSERT_AT(SOURCE, __LINE__, v[i].t.size() == (unsigned int)uv_channels, "");
    const bool finite = detail::finite_quad(quad);
    for (int i = 0; i < 6; ++i) {
        const GuiMultiCorner &c = quad.c[detail::CORNER_ORDER[i]];
        // Just the position falls back to the origin; colour and uvs are written as they are.
        buffer = finite ? write_vertex(c.x, c.y, c.z, c.color, buffer) : write_vertex(0, 0, 0, c.color, buffer);
        std::memcpy(buffer, &c.t[0], 8 * size_t(uv_channels));
        buffer += 8 * size_t(uv_channels);
    }
    return buffer;
}

} // namespace vko_gui
