#include "veskox/scene/camera.h"

#include "veskox/math/dicolor.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include "lua.h"

#include <atomic>
#include <cmath>

namespace vko {

Camera::Camera()
{
    for (Plane &plane : _planes)
        plane = {Vector3(0, 0, 0), Vector3(0, 0, 1)};
    for (int i = 0; i < 6; ++i)
        _render.planes[i] = _planes[i];
    choose_render_sources();
}

Camera::Camera(const Camera &source)
    : Object3D(source), ScriptReference<Camera>(source), _lens(source._lens),
      _projection_type(source._projection_type), _projection(source._projection), _view(source._view),
      _render(source._render)
{
    for (int i = 0; i < 6; ++i)
        _planes[i] = source._planes[i];
    choose_render_sources();
}

void Camera::choose_render_sources()
{
    if (deferred_rendering()) { // a render thread reads the copies the sync makes
        _render_view_source = &_render.view;
        _render_projection_source = &_render.projection;
        _render_planes_source = &_render.planes;
        _render_lens_source = &_render.lens;
    } else {
        _render_view_source = &_view;
        _render_projection_source = &_projection;
        _render_planes_source = &_planes;
        _render_lens_source = &_lens;
    }
}

bool Camera::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Object3D::is_kind_of(type_id);
}

void Camera::load(Archive &archive, ReferenceMap &references)
{
    Object3D::load(archive, references);
    read_fields_of(*this, [&] {
        read_field(archive, _lens.fov);
        read_field(archive, _lens.target_distance);
        read_field(archive, _lens.near_range);
        read_field(archive, _lens.far_range);
        read_field(archive, _lens.aspect_ratio);
    });
}

void Camera::save(Archive &archive, ReferenceMap &references) const
{
    Object3D::save(archive, references);
    write_field(archive, _lens.fov);
    write_field(archive, _lens.target_distance);
    write_field(archive, _lens.near_range);
    write_field(archive, _lens.far_range);
    write_field(archive, _lens.aspect_ratio);
}

void Camera::post_load()
{
    Object3D::post_load();
    update_animation();
}

void Camera::update_animation()
{
    Object3D::update_animation();
    const uint32_t mask = channel_mask();
    if (mask & (1u << 2))
        evaluate_float(2, _lens.fov);
    if (mask & (1u << 3))
        evaluate_float(3, _lens.far_range);
    if (mask & (1u << 4))
        evaluate_float(4, _lens.near_range);
    if (mask & (1u << 5))
        evaluate_float(5, _lens.target_distance);
    update_view(); // every frame: the lens channels and the placement may both have moved
    update_projection();
    update_planes();
    notify_render_state(this, RenderStateFreezer::LIGHT_AND_CAMERA);
}

void Camera::sync(uint32_t flags)
{
    Object3D::sync(flags);
    if (flags & RenderStateFreezer::LIGHT_AND_CAMERA) {
        for (int i = 0; i < 6; ++i)
            _render.planes[i] = _planes[i];
        _render.projection = _projection;
        _render.view = _view;
        _render.lens = _lens;
    }
}

void Camera::set_orthographic_screen(float left, float right, float bottom, float top)
{
    _screen = {left, bottom, right, top};
}

void Camera::update_view()
{
    // The world axes in the order x, z, y (right, up, forward), inverted as
    // a rigid transform: the transpose, and the position seen from them.
    const Matrix4 &w = world_matrix();
    const Vector3 axes[3] = {w.row(0), w.row(2), w.row(1)};
    const Vector3 t = w.translation();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            _view.m[i][j] = axes[j][i];
        _view.m[i][3] = 0.0f;
        _view.m[3][i] = -dot(t, axes[i]);
    }
    _view.m[3][3] = 1.0f;
}

void Camera::update_projection()
{
    const float n = _lens.near_range, f = _lens.far_range;
    if (_projection_type == PERSPECTIVE) {
        const float h = std::tan(_lens.fov * 0.5f);
        _projection = Matrix4();
        _projection.m[0][0] = 1.0f / (_lens.width_multiplier * h);
        _projection.m[1][1] = _lens.aspect_ratio / h;
        _projection.m[2][2] = f / (f - n); // depth 0 at the near plane, 1 at the far
        _projection.m[2][3] = 1.0f;
        _projection.m[3][2] = -n * f / (f - n);
        _projection.m[3][3] = 0.0f;
    } else if (_projection_type == ORTHOGRAPHIC) {
        const Rectangle &r = _screen;
        _projection = Matrix4();
        _projection.m[0][0] = 2.0f / (r.right - r.left);
        _projection.m[1][1] = 2.0f / (r.top - r.bottom);
        _projection.m[2][2] = 1.0f / (f - n);
        _projection.m[3][0] = -(r.left + r.right) / (r.right - r.left);
        _projection.m[3][1] = -(r.bottom + r.top) / (r.top - r.bottom);
        _projection.m[3][2] = -n / (f - n);
    }
}

void Camera::update_planes()
{
    const float n = _lens.near_range, f = _lens.far_range;
    if (_projection_type == PERSPECTIVE) {
        const float h = std::tan(_lens.fov * 0.5f);
        const float c = h * _lens.width_multiplier, d = h / _lens.aspect_ratio;
        const Vector3 origin(0, 0, 0);
        // In the camera's own frame, y forward; normals point inwards.
        _planes[0] = {Vector3(0, n, 0), Vector3(0, 1, 0)};
        _planes[1] = {Vector3(0, f, 0), Vector3(0, -1, 0)};
        _planes[2] = {origin, Vector3(-1, c, 0).normalized()};
        _planes[3] = {origin, Vector3(1, c, 0).normalized()};
        _planes[4] = {origin, Vector3(0, d, 1).normalized()};
        _planes[5] = {origin, Vector3(0, d, -1).normalized()};
    } else if (_projection_type == ORTHOGRAPHIC) {
        const Rectangle &r = _screen;
        _planes[0] = {Vector3(0, n, 0), Vector3(0, 1, 0)};
        _planes[1] = {Vector3(0, f, 0), Vector3(0, -1, 0)};
        _planes[2] = {Vector3(r.right, 0, 0), Vector3(-1, 0, 0)};
        _planes[3] = {Vector3(r.left, 0, 0), Vector3(1, 0, 0)};
        _planes[4] = {Vector3(0, 0, r.top), Vector3(0, 0, -1)};
        _planes[5] = {Vector3(0, 0, r.bottom), Vector3(0, 0, 1)};
    }
    // Another type has no planes of its own: those of the last update are
    // carried along by the world matrix once more.
    const Matrix4 &w = world_matrix();
    for (Plane &plane : _planes)
        plane = {w.transform_point(plane.point), w.transform_vector(plane.normal)};
}

Vector3 Camera::world_to_screen(const Vector3 &p) const
{
    const Vector3 v = _view.transform_point(p);
    const auto &m = _projection.m;
    if (_projection_type == ORTHOGRAPHIC) {
        // (v.x, -v.y, v.z, 1) × P
        const float x = v.x * m[0][0] - v.y * m[1][0] + v.z * m[2][0] + m[3][0];
        const float y = v.x * m[0][1] - v.y * m[1][1] + v.z * m[2][1] + m[3][1];
        return {x, y, v.z};
    }
    if (v.z == 0.0f)
        return {0, 0, 0};
    // Divided by the absolute depth: points behind the camera are mirrored,
    // not flipped.
    const float depth = std::fabs(v.z);
    return {m[0][0] * v.x / depth, -m[1][1] * v.y / depth, v.z};
}

Vector3 Camera::screen_to_world(const Vector3 &s) const
{
    const Matrix4 &w = world_matrix();
    const Vector3 x = w.row(0), y = w.row(1), z = w.row(2), t = w.translation();
    if (_projection_type == ORTHOGRAPHIC) {
        Matrix4 inverse = _projection;
        inverse.invert();
        // (s.x, -s.y, 0, 1) × P⁻¹; the depth of s is not used
        const Vector3 a(s.x * inverse.m[0][0] - s.y * inverse.m[1][0] + inverse.m[3][0],
                        s.x * inverse.m[0][1] - s.y * inverse.m[1][1] + inverse.m[3][1],
                        s.x * inverse.m[0][2] - s.y * inverse.m[1][2] + inverse.m[3][2]);
        return x * a.x - y * a.z + z * a.y + t;
    }
    const float depth = s.z;
    const float right = depth * s.x / _projection.m[0][0];
    const float up = -(depth * s.y / _projection.m[1][1]);
    return x * right + y * depth + z * up + t;
}

bool Camera::is_point_in_view(const Vector3 &p) const
{
    for (const Plane &plane : _planes) {
        if (dot(plane.normal, p - plane.point) < 0.0f)
            return false;
    }
    return true;
}

bool Camera::is_sphere_in_view(const Vector3 &p, float radius) const
{
    for (const Plane &plane : _planes) {
        if (dot(plane.normal, p - plane.point) < -radius) // wholly outside one plane; touching counts as in
            return false;
    }
    return true;
}

void Camera::debug_draw_frustum(uint32_t color) const
{
    // Without an engine root there is nothing to draw into.
    if (Vesko *root = Vesko::instance())
        root->add_debug_frustum(_planes, color);
}

namespace {

using script::vector3_at;

constexpr auto number = &script::Arg<float>::read;
constexpr auto push_bool = &script::Result<bool>::push;
constexpr auto push_number = &script::Result<float>::push;

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
constexpr float RADIANS_TO_DEGREES = 57.295776f;

// The camera convention of old scripts looked along -z with y up; the four
// calls that speak it still work, and say once per process where they are
// called from.
struct Deprecated {
    const char *text;
    std::atomic<bool> logged{false};
};
Deprecated local_rotation_call{"[Camera] Deprecated script call local_rotation() used on a camera. "
                               "Use new_local_rotation() instead.\n"};
Deprecated set_local_rotation_call{"[Camera] Deprecated script call set_local_rotation() used on a camera. "
                                   "Use new_set_local_rotation() instead.\n"};
Deprecated rotation_call{"[Camera] Deprecated script call rotation() used on a camera. "
                         "Use new_rotation() instead.\n"};
Deprecated set_rotation_call{"[Camera] Deprecated script call set_rotation() used on a camera. "
                             "Use new_set_rotation() instead.\n"};

void warn_once(lua_State *L, Deprecated &call)
{
    if (!call.logged.exchange(true)) // once per process, however often old scripts call it
        ERR << call.text << script_call_stack_text(L) << std::endl;
}

// The rotation of a matrix with rows x, z, -y: a transform in the old
// convention.
GQuat old_convention_rotation(const Matrix4 &m)
{
    Matrix4 turned;
    turned.set_row(0, m.row(0));
    turned.set_row(1, m.row(2));
    turned.set_row(2, m.row(1) * -1.0f);
    GQuat q;
    q.from_matrix(turned);
    return q;
}

// Rows x, -z, y of q's rotation matrix: the old convention's rotation as a
// transform of ours.
Matrix4 from_old_convention(const GQuat &q)
{
    Matrix4 r;
    q.to_matrix(r);
    Matrix4 m;
    m.set_row(0, r.row(0));
    m.set_row(1, r.row(2) * -1.0f);
    m.set_row(2, r.row(1));
    return m;
}

int local_rotation(lua_State *L, Camera &self)
{
    warn_once(L, local_rotation_call);
    script::push_rotation(L, old_convention_rotation(self.local_matrix()));
    return 1;
}

int set_local_rotation(lua_State *L, Camera &self)
{
    warn_once(L, set_local_rotation_call);
    const Matrix4 rows = from_old_convention(script_rotation_at(L, 2, self, "Camera:set_local_rotation"));
    Matrix4 local = self.local_matrix();
    for (int i = 0; i < 3; ++i)
        local.set_row(i, rows.row(i));
    local.m[3][3] = 1.0f;
    self.set_local_matrix(local);
    return 0;
}

int rotation(lua_State *L, Camera &self)
{
    warn_once(L, rotation_call);
    script::push_rotation(L, old_convention_rotation(self.world_matrix()));
    return 1;
}

int set_rotation(lua_State *L, Camera &self)
{
    warn_once(L, set_rotation_call);
    Matrix4 m = from_old_convention(script_rotation_at(L, 2, self, "Camera:set_rotation"));
    if (self.dirty()) // the position kept below must be the current one
        self.update_world_transform();
    m.set_translation(self.world_matrix().translation());
    self.set_world_matrix(m);
    return 0;
}

int set_target_dist(lua_State *L, Camera &self)
{
    self.set_target_distance(number(L, 2));
    return 0;
}

int target_dist(lua_State *L, Camera &self) { return push_number(L, self.target_distance()); }

// set_fov(degrees), fov() -> degrees
int set_fov(lua_State *L, Camera &self)
{
    self.set_fov(number(L, 2) * DEGREES_TO_RADIANS);
    return 0;
}

int fov(lua_State *L, Camera &self) { return push_number(L, self.fov() * RADIANS_TO_DEGREES); }

int world_to_screen(lua_State *L, Camera &self)
{
    script::push_vector3(L, self.world_to_screen(vector3_at(L, 2)));
    return 1;
}

// screen_to_world(Vector3(x, y, depth)) -> Vector3
int screen_to_world(lua_State *L, Camera &self)
{
    script::push_vector3(L, self.screen_to_world(vector3_at(L, 2)));
    return 1;
}

// debug_draw_frustum(Color or Vector3 r, g, b): drawn opaque
int debug_draw_frustum(lua_State *L, Camera &self)
{
    DIColor color;
    if (const DIColor *c = script::find_color(L, 2)) {
        color = *c;
    } else {
        const Vector3 &v = vector3_at(L, 2);
        color = DIColor(v.x, v.y, v.z, 1.0f);
    }
    color.a = 1.0f;
    self.debug_draw_frustum(color.to_argb());
    return 0;
}

// set_projection_type("orthographic" or "perspective")
int set_projection_type(lua_State *L, Camera &self)
{
    static const idstring orthographic("orthographic"), perspective("perspective");
    const idstring name = script::Arg<idstring>::read(L, 2);
    if (name == orthographic)
        self.set_projection_type(Camera::ORTHOGRAPHIC);
    else if (name == perspective)
        self.set_projection_type(Camera::PERSPECTIVE);
    else
        ERR << "[Camera] Unknown projection type: " << name.c_str() << std::endl;
    return 0;
}

int is_point_in_view(lua_State *L, Camera &self) { return push_bool(L, self.is_point_in_view(vector3_at(L, 2))); }

int is_sphere_in_view(lua_State *L, Camera &self)
{
    return push_bool(L, self.is_sphere_in_view(vector3_at(L, 2), number(L, 3)));
}

} // namespace

void ScriptBinding<Camera>::methods(ScriptMethods<Camera> &m)
{
    // The four calls of the old convention replace Object3D's of the same
    // names; new_local_rotation and the rest speak the current one.
    // local_rotation() -> Rotation in the old convention (ERR once: deprecated)
    m.custom_property<&local_rotation>("local_rotation");
    // set_local_rotation(Rotation) in the old convention (ERR once: deprecated)
    m.custom_writer<&set_local_rotation>("set_local_rotation");
    // rotation() -> Rotation in the old convention, in the world (ERR once)
    m.custom_property<&rotation>("rotation");
    // set_rotation(Rotation) in the old convention, in the world (ERR once)
    m.custom_writer<&set_rotation>("set_rotation");
    // set_target_dist(number)
    m.custom<&set_target_dist>("set_target_dist");
    // target_dist() -> number
    m.custom<&target_dist>("target_dist");
    // set_fov(degrees)
    m.custom<&set_fov>("set_fov");
    // fov() -> degrees
    m.custom<&fov>("fov");
    // width_multiplier() -> number
    m.method<&Camera::width_multiplier>("width_multiplier");
    // set_width_multiplier(number)
    m.method<&Camera::set_width_multiplier>("set_width_multiplier");
    // far_range() -> number
    m.method<&Camera::far_range>("far_range");
    // set_far_range(number)
    m.method<&Camera::set_far_range>("set_far_range");
    // near_range() -> number
    m.method<&Camera::near_range>("near_range");
    // set_near_range(number)
    m.method<&Camera::set_near_range>("set_near_range");
    // set_aspect_ratio(number)
    m.method<&Camera::set_aspect_ratio>("set_aspect_ratio");
    // aspect_ratio() -> number
    m.method<&Camera::aspect_ratio>("aspect_ratio");
    // world_to_screen(Vector3) -> Vector3(x, y, depth)
    m.custom<&world_to_screen>("world_to_screen");
    // screen_to_world(Vector3(x, y, depth)) -> Vector3
    m.custom<&screen_to_world>("screen_to_world");
    // debug_draw_frustum(Color or Vector3 r, g, b): drawn opaque
    m.custom<&debug_draw_frustum>("debug_draw_frustum");
    // set_projection_type("orthographic" or "perspective"); another name is an ERR line
    m.custom<&set_projection_type>("set_projection_type");
    // set_orthographic_screen(left, right, bottom, top)
    m.method<&Camera::set_orthographic_screen>("set_orthographic_screen");
    // is_point_in_view(Vector3) -> boolean
    m.custom<&is_point_in_view>("is_point_in_view");
    // is_sphere_in_view(Vector3 center, radius) -> boolean
    m.custom<&is_sphere_in_view>("is_sphere_in_view");
}

} // namespace vko
