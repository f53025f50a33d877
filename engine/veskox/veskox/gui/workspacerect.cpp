/*
 * Turns flat quads into vertices: each write_vertices() takes the object's rectangle and colour,
 * adds uvs where the kind has them, clips or turns the result and writes it to the buffer. The
 * setters change the game copy of the kind's record and pass it on with queue_kind(), while the
 * drawing side reads the render copy. A setter must therefore queue after its change, then either
 * invalidate the object or update its render template.
 */
#include "veskox/gui/workspacerect.h"

#include "veskox/device/rendertemplate.h"
#include "veskox/utility/error.h"

namespace vko_gui {

namespace {

const vko::idstring VERTEX_COLOR = vko::idstring::keep("VertexColor");
const vko::idstring VERTEX_COLOR_TEXTURED = vko::idstring::keep("VertexColorTextured");

ClipRect clip_of(const WorkspaceObject::Interface &r) { return {r.clip_x, r.clip_y, r.clip_width, r.clip_height}; }

// The test is for exactly zero, so a full turn still counts as rotated and goes unclipped. A
// template because GuiQuad and GuiMultiQuad both pass through it.
template <class Quad> void clip_or_rotate(Quad &quad, const WorkspaceObject::Interface &r, float rotation)
{
    if (rotation == 0.0f)
        clip_quad(quad, clip_of(r));
    else
        rotate_quad(quad, rotation);
}

} // namespace

// The far corners are sums, so a negative size mirrors: u = 1 with width = -1 gives u = 1, 0, 1, 0
// over corners 0 to 3.
CornerUvs corner_uvs(float u, float v, float width, float height)
{
    return {UvPair{u, v}, UvPair{u + width, v}, UvPair{u, v + height}, UvPair{u + width, v + height}};
}

WorkspaceRect::WorkspaceRect(Workspace *workspace) : WorkspaceKind(workspace, VERTEX_COLOR) {}

void WorkspaceRect::write_vertices(uint8_t *buffer, int32_t)
{
    const WorkspaceObject::Interface &r = render_record();
    const float rotation = render_kind_record().rotation;
    // Unrotated, the rectangle needs no quad: it is clipped and written in one call.
    if (rotation == 0.0f) {
        write_clipped_rect(r.x, r.y, r.width, r.height, pack_color(r.color), clip_of(r), buffer);
        return;
    }
    GuiQuad quad(r.x, r.y, r.width, r.height);
    quad.set_color(pack_color(r.color));
    rotate_quad(quad, rotation);
    write_quad(quad, buffer);
}

WorkspaceBitmap::WorkspaceBitmap(Workspace *workspace) : WorkspaceKind(workspace, VERTEX_COLOR) {}

void WorkspaceBitmap::write_vertices(uint8_t *buffer, int32_t)
{
    const WorkspaceObject::Interface &r = render_record();
    const WorkspaceBitmapRecord &own = render_kind_record();
    GuiQuad quad(r.x, r.y, r.width, r.height);
    quad.set_color(pack_color(r.color));
    // The uvs go in before clip_or_rotate(), so that it receives the corners complete.
    for (int i = 0; i < 4; ++i) {
        quad.c[i].u = own.uv[size_t(i)].u;
        quad.c[i].v = own.uv[size_t(i)].v;
    }
    clip_or_rotate(quad, r, own.rotation);
    write_textured_quad(quad, buffer);
}

vko::Texture *WorkspaceBitmap::texture(int32_t, int32_t) const { return render_kind_record().texture; }

void WorkspaceBitmap::set_texture_rect(float u, float v, float width, float height)
{
    set_texture_coordinates(corner_uvs(u, v, width, height));
}

void WorkspaceBitmap::set_texture_coordinates(const CornerUvs &uv)
{
    kind_record().game().uv = uv;
    queue_kind();
    invalidate();
}

void WorkspaceBitmap::set_texture(vko::Texture *texture)
{
    if (kind_record().game().texture == texture)
        return;
    // Stored before the template is updated, since has_texture() reads this game copy.
    kind_record().game().texture = texture;
    queue_kind();
    update_default_template();
}

WorkspaceMultiBitmap::WorkspaceMultiBitmap(Workspace *workspace) : WorkspaceKind(workspace, VERTEX_COLOR_TEXTURED) {}

void WorkspaceMultiBitmap::write_vertices(uint8_t *buffer, int32_t)
{
    const WorkspaceObject::Interface &r = render_record();
    const WorkspaceMultiBitmapRecord &own = render_kind_record();
    GuiMultiQuad quad(r.x, r.y, r.width, r.height);
    quad.set_color(pack_color(r.color));
    for (size_t k = 0; k < own.channels.size(); ++k) {
        for (size_t j = 0; j < 4; ++j) {
            // Each corner's list must reach k + 1 entries before entry k is assigned.
            quad.c[j].t.grow_to(k + 1);
            quad.c[j].t[k] = own.channels[k][j];
        }
    }
    clip_or_rotate(quad, r, own.rotation);
    write_multi_quad(quad, uv_channel_count(), buffer);
}

vko::Texture *WorkspaceMultiBitmap::texture(int32_t channel, int32_t) const
{
    const vko::Material *material = render_kind_record().material;
    // The bound is the material's texture count, not the number of uv lists in the record.
    if (material == nullptr || channel < 0 || size_t(channel) >= vko::TEXTURE_CHANNEL_COUNT)
        return nullptr;
    return material->textures[size_t(channel)];
}

bool WorkspaceMultiBitmap::has_texture() const
{
    const vko::Material *material = kind_record_game().material;
    return material != nullptr && material->textures[0] != nullptr;
}

vko::Material *WorkspaceMultiBitmap::material() const { return render_kind_record().material; }

uint32_t WorkspaceMultiBitmap::uv_channel_count() const { return uint32_t(render_kind_record().channels.size()); }

void WorkspaceMultiBitmap::set_material(vko::Material *material)
{
    // Compares pointers only: setting the same material again does not read its render template
    // again.
    if (kind_record().game().material == material)
        return;
    kind_record().game().material = material;
    queue_kind();
    if (material == nullptr) {
        set_render_template(VERTEX_COLOR_TEXTURED); // no material: the kind's own default
        return;
    }
    const vko::RenderTemplate *found = material->render_template();
    set_render_template(found != nullptr ? found->name() : vko::idstring());
}

void WorkspaceMultiBitmap::set_channel_count(uint32_t count)
{
    VKO_ASSERT(count <= MAX_UV_CHANNELS, "at most " << MAX_UV_CHANNELS << " texture channels");
    // Shrinking drops the last channels' corners; growing again later gives defaults, not the old
    // values.
    kind_record().game().channels.resize(count, corner_uvs(0, 0, 1, 1));
    queue_kind();
    invalidate();
}

// Neither queues nor invalidates: the callers do both after writing through the reference. Growing
// may move the list, so a reference must not be kept across another call. Index 2 on an empty list
// makes three channels, with 0 and 1 at the default corners.
CornerUvs &WorkspaceMultiBitmap::channel(uint32_t index)
{
    VKO_ASSERT(index < MAX_UV_CHANNELS, "texture channel " << index);
    std::vector<CornerUvs> &channels = kind_record().game().channels;
    if (index >= channels.size())
        channels.resize(size_t(index) + 1, corner_uvs(0, 0, 1, 1));
    return channels[index];
}

void WorkspaceMultiBitmap::set_channel_rect(uint32_t index, float u, float v, float width, float height)
{
    channel(index) = corner_uvs(u, v, width, height);
    queue_kind();
    invalidate();
}

void WorkspaceMultiBitmap::set_channel_coordinates(uint32_t index, const CornerUvs &uv)
{
    channel(index) = uv;
    queue_kind();
    invalidate();
}

} // namespace vko_gui
