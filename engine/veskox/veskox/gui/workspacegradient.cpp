/*
 * Draws a gradient as a row of quads, each spanning the gap between two neighbouring stops and
 * blending from one colour to the other. Both methods read the render copies, so a changed stop
 * list counts only after its record is queued and flushed. The triangle count and the vertices
 * written must come from the same list.
 */
#include "veskox/gui/workspacegradient.h"

#include <cmath>

namespace vko_gui {

namespace {

const vko::idstring VERTEX_COLOR = vko::idstring::keep("VertexColor");

} // namespace

WorkspaceGradient::WorkspaceGradient(Workspace *workspace) : WorkspaceKind(workspace, VERTEX_COLOR) {}

int32_t WorkspaceGradient::triangle_count(int32_t) const
{
    // Twice the number of bands written below: 3 stops make 4 bands, so 8 triangles.
    return 2 * int32_t(render_kind_record().stops.size()) + 2;
}

void WorkspaceGradient::write_vertices(uint8_t *buffer, int32_t)
{
    const WorkspaceObject::Interface &r = render_record();
    const WorkspaceGradientRecord &own = render_kind_record();
    const uint32_t object_color = pack_color(r.color);
    const ClipRect clip{r.clip_x, r.clip_y, r.clip_width, r.clip_height};
    const float cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    const float c = std::cos(own.rotation), s = std::sin(own.rotation);
    // The object colour at 0 and 1 frames the stops; read in place rather
    // than inserted, so the list is never touched.
    const size_t count = own.stops.size() + 2;
    auto stop = [&](size_t i) {
        if (i == 0)
            return GradientStop{0.0f, object_color};
        return i + 1 == count ? GradientStop{1.0f, object_color} : own.stops[i - 1];
    };
    for (size_t i = 0; i + 1 < count; ++i) {
        const GradientStop from = stop(i), to = stop(i + 1);
        GuiQuad band;
        if (own.vertical == 0) {
            band = GuiQuad(r.x + r.width * from.position, r.y, r.width * (to.position - from.position), r.height);
            // The same expression gives the next band its left edge, so neighbours meet on the
            // same float and leave no crack.
            band.c[1].x = band.c[3].x = r.x + r.width * to.position;
            band.c[0].color = band.c[2].color = from.color;
            band.c[1].color = band.c[3].color = to.color;
        } else {
            band = GuiQuad(r.x, r.y + r.height * from.position, r.width, r.height * (to.position - from.position));
            band.c[2].y = band.c[3].y = r.y + r.height * to.position;
            band.c[0].color = band.c[1].color = from.color;
            band.c[2].color = band.c[3].color = to.color;
        }
        if (own.rotation == 0.0f) {
            clip_quad(band, clip);
        } else {
            // The centre is the whole rectangle's, not the band's, so the bands stay joined as
            // they turn.
            for (GuiCorner &corner : band.c)
                rotate_point(corner.x, corner.y, cx, cy, c, s);
        }
        buffer = write_quad(band, buffer);
    }
}

} // namespace vko_gui
