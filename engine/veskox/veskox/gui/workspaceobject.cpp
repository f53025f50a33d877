/*
 * Keeps the state that the GUI drawables share and answers the renderer's questions about it.
 * Setters write the game copy, queue the record and, where needed, invalidate; depth, bounds,
 * culling and the shader parameters read the render copy together with the workspace's placement.
 * A setter's change therefore reaches drawing only once the queued record is flushed. Shader
 * parameters keep references to their object and workspace and read most of their answers afresh
 * at each call.
 */
#include "veskox/gui/workspaceobject.h"

#include "veskox/gui/workspace.h"
#include "veskox/scene/camera.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cmath>

namespace vko_gui {

using vko::Matrix4;
using vko::Vector3;

namespace {

const vko::idstring VERTEX_COLOR = vko::idstring::keep("VertexColor");
const vko::idstring VERTEX_COLOR_TEXTURED = vko::idstring::keep("VertexColorTextured");

bool finite(float v) { return std::isfinite(v); }

// Every z flattened to 0: screen positions are clip space already.
const Matrix4 &screen_projection()
{
    // Built at the first call and kept, because callers receive a reference to it.
    static const Matrix4 projection = [] {
        Matrix4 m;
        m.m[2][2] = 0.0f;
        return m;
    }();
    return projection;
}

} // namespace

void Bounds::add(const Vector3 &p)
{
    // The starting box is inverted, so the first point must replace both ends; merging with it
    // would leave the box reaching to -1 and 1. A single point then makes a valid box of no size.
    if (!valid()) {
        max = min = p;
        return;
    }
    max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
    min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
}

WorkspaceObject::WorkspaceObject(Workspace *workspace) : _workspace(workspace)
{
    _shader_parameters.reserve(1);
}

WorkspaceObject::~WorkspaceObject() = default;

vko::Texture *WorkspaceObject::texture(int32_t, int32_t) const { return nullptr; }

void WorkspaceObject::set_rotation(float) {}

bool WorkspaceObject::merged() const { return _workspace != nullptr && _workspace->atom_merger != nullptr; }

void WorkspaceObject::set_rect(float x, float y, float width, float height)
{
    Interface &r = _if.game();
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    queue();
    invalidate();
}

void WorkspaceObject::set_color(float r, float g, float b, float a)
{
    std::array<float, 4> &color = _if.game().color;
    // Compares with the game copy, so a colour set earlier but not yet flushed counts as the
    // current one.
    if (color[0] == r && color[1] == g && color[2] == b && color[3] == a)
        return;
    color = {r, g, b, a};
    queue();
    invalidate();
}

void WorkspaceObject::set_layer(int32_t layer)
{
    _if.game().layer = layer;
    queue();
    invalidate();
}

void WorkspaceObject::set_blend_mode(int32_t source, int32_t destination)
{
    _if.game().source_blend = source;
    _if.game().destination_blend = destination;
    queue();
    if (merged())
        invalidate();
}

void WorkspaceObject::set_wrap_mode(int32_t address_mode)
{
    _if.game().address_mode = address_mode;
    queue();
    if (merged())
        invalidate();
}

void WorkspaceObject::set_render_template(vko::idstring name)
{
    Interface &r = _if.game();
    vko::Vesko *root = vko::Vesko::instance();
    // The name is kept even when the look-up gives no template. The WorkspaceKind constructor
    // calls this method, so with a merged workspace the invalidation below runs before any class
    // derived from that kind is constructed.
    r.render_template_name = name;
    r.render_template = root != nullptr ? root->render_template_database().render_template(name) : nullptr;
    r.template_generation = root != nullptr ? int32_t(root->render_template_database().version()) : 0;
    queue();
    if (merged())
        invalidate();
}

void WorkspaceObject::update_default_template()
{
    const vko::idstring name = _if.game().render_template_name;
    if (name != VERTEX_COLOR && name != VERTEX_COLOR_TEXTURED)
        return; // a template of the script's own choice stays
    // Runs the whole setter even if the name comes out the same, so each call for a default
    // template queues the record again.
    set_render_template(has_texture() ? VERTEX_COLOR_TEXTURED : VERTEX_COLOR);
}

WorkspaceObject::ShaderParameters *WorkspaceObject::shader_parameters(int32_t part)
{
    VKO_ASSERT(part >= 0, "part " << part);
    // Parts are made in order so that an index in the list equals its part number: asking a new
    // object for part 2 makes 0, 1 and 2. The list holds pointers, so addresses handed out earlier
    // survive its growth.
    while (_shader_parameters.size() <= size_t(part))
        _shader_parameters.push_back(
            std::make_unique<ShaderParameters>(*this, *_workspace, int32_t(_shader_parameters.size())));
    return _shader_parameters[size_t(part)].get();
}

float WorkspaceObject::depth() const
{
    const Interface &r = _if.render();
    if (_workspace->render_interface().screen)
        return -float(r.layer);
    const vko::Camera *camera = current_camera();
    const Matrix4 &v = camera != nullptr ? camera->render_view_matrix() : Matrix4::identity();
    const Vector3 t = _workspace->render_world_matrix().translation();
    // Only the z of the transformed origin is needed, so the view matrix's third column is applied
    // by hand.
    const float z = v.m[0][2] * t.x + v.m[1][2] * t.y + v.m[2][2] * t.z + v.m[3][2];
    // The step is 0.01 until the distance passes 10000, then grows with it: at z 100, layer 2
    // gives 99.98; at z 50000 the step is 0.05. A fixed step would vanish in float rounding far
    // from the camera.
    return z - float(r.layer) * std::max(std::abs(z) * 1e-6f, 0.01f);
}

void WorkspaceObject::world_corners(Vector3 (&corners)[4]) const
{
    const Interface &r = _if.render();
    const Matrix4 &world = _workspace->render_world_matrix();
    const Vector3 local[4] = {{r.x, r.y, 0}, {r.x + r.width, r.y, 0}, {r.x, r.y + r.height, 0},
                              {r.x + r.width, r.y + r.height, 0}};
    const bool billboard = _workspace->render_interface().billboard;
    for (int i = 0; i < 4; ++i) {
        // The billboard turn applies to the point already in world space, so it must follow the
        // world matrix.
        corners[i] = world.transform_point(local[i]);
        if (billboard)
            corners[i] = _workspace->billboard_matrix().transform_point(corners[i]);
    }
}

Bounds WorkspaceObject::world_bounds() const
{
    Bounds bounds;
    const Interface &r = _if.render();
    if (!(finite(r.x) && finite(r.y) && finite(r.width) && finite(r.height)))
        return bounds; // a NaN would poison every box it is merged into
    Vector3 corners[4];
    world_corners(corners);
    for (const Vector3 &corner : corners)
        bounds.add(corner);
    return bounds;
}

bool WorkspaceObject::outside_view() const
{
    const vko::Camera *camera = current_camera();
    if (_workspace->render_interface().screen || camera == nullptr)
        return false;
    Vector3 corners[4];
    world_corners(corners);
    for (const vko::Plane &plane : camera->render_planes()) {
        bool all_outside = true;
        // Plane normals point into the volume, and a corner exactly on a plane counts as outside.
        // All four corners must fail the same plane: a rectangle whose corners fail different
        // planes is kept, since it may still cross the view.
        for (const Vector3 &corner : corners)
            all_outside &= vko::dot(plane.normal, corner - plane.point) <= 0.0f;
        if (all_outside)
            return true;
    }
    return false;
}

WorkspaceObject::ShaderParameters::ShaderParameters(WorkspaceObject &owner, Workspace &workspace, int32_t part)
    : _owner(owner), _workspace(workspace), _part(part)
{
    // Depth tests only in the world; words 3 to 5 come from the object.
    const int32_t depth_flag = workspace.interface().screen ? 0 : 1;
    set_values(0, 2, depth_flag, 4, 5, 0, false, 0, 1.0f, 0);
}

vko::RasterizerSP *WorkspaceObject::ShaderParameters::rasterizer_sp()
{
    if (vko::Material *material = _owner.material()) {
        // The shader must be given the current material before it is asked, as the object's
        // material can change between calls. Without a material this object answers itself,
        // through the three queries below.
        _shader.use(material);
        return _shader.rasterizer_sp();
    }
    return this;
}

vko::Texture *WorkspaceObject::ShaderParameters::texture(int channel) { return _owner.texture(channel, _part); }

vko::Material *WorkspaceObject::ShaderParameters::material()
{
    vko::Material *material = _owner.material();
    if (material == nullptr)
        return nullptr;
    _shader.use(material);
    return _shader.material();
}

// Read from the render record at each query, so a flushed change of blend or wrap state needs no
// new shader parameters.
int32_t WorkspaceObject::ShaderParameters::query_3() const { return _owner.render_record().source_blend; }
int32_t WorkspaceObject::ShaderParameters::query_4() const { return _owner.render_record().destination_blend; }
int32_t WorkspaceObject::ShaderParameters::query_5(int32_t) const { return _owner.render_record().address_mode; }

const Matrix4 &WorkspaceObject::ShaderParameters::object_matrix() { return _workspace.render_world_matrix(); }

const Matrix4 &WorkspaceObject::ShaderParameters::view_matrix()
{
    // Tested before the billboard flag, so a workspace on the screen ignores that flag here.
    if (_workspace.render_interface().screen)
        return Matrix4::identity();
    if (_workspace.render_interface().billboard)
        return _workspace.billboard_view_matrix();
    const vko::Camera *camera = current_camera();
    return camera != nullptr ? camera->render_view_matrix() : Matrix4::identity();
}

const Matrix4 &WorkspaceObject::ShaderParameters::projection_matrix()
{
    if (_workspace.render_interface().screen)
        return screen_projection();
    const vko::Camera *camera = current_camera();
    return camera != nullptr ? camera->render_projection_matrix() : Matrix4::identity();
}

} // namespace vko_gui
