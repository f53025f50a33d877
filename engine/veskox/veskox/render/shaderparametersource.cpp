/*
 * Supplies "VertexColor" as the default template name of rasterizer settings.
 */
#include "veskox/render/shaderparametersource.h"

namespace vko {

void RasterizerSP::render_template_name(idstring &out) const
{
    static const idstring vertex_color("VertexColor");
    out = vertex_color;
}

} // namespace vko
