/*
 * Places a GUI workspace by writing the rows of its local matrix, with row vectors: rows 0 and 1
 * are the steps for one unit of x and y, row 3 is the origin. The size and flags go into
 * _interface[0] and reach a deferred render side through sync. The billboard turn is computed from
 * render-side data and cached per camera, so the world transform has to be up to date before it is
 * asked for.
 */
#include "veskox/gui/workspace.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/camera.h"

#include <cmath>

namespace vko_gui {

using vko::Matrix4;
using vko::Vector3;

namespace {

// Rows 0 and 1 of the placement; row operations leave column 3 alone.
Vector3 row(const Matrix4 &m, int r) { return m.row(r); }

Matrix4 translation(const Vector3 &t)
{
    Matrix4 m;
    m.set_translation(t);
    return m;
}

// For row vectors: a positive angle turns x towards y, so (1, 0) becomes (c, s).
Matrix4 rotation_z(float radians)
{
    const float c = std::cos(radians), s = std::sin(radians);
    Matrix4 m;
    m.m[0][0] = c;
    m.m[0][1] = s;
    m.m[1][0] = -s;
    m.m[1][1] = c;
    return m;
}

} // namespace

const vko::Camera *current_camera()
{
    const vko::RenderingEnvironment *environment = vko::RenderingEnvironment::instance();
    return environment != nullptr ? environment->current().camera : nullptr;
}

// The render record is picked once, so the deferred mode must be settled before a workspace is
// built. Without deferral both sides share _interface[0] and writes show at once.
Workspace::Workspace() : _render(vko::deferred_rendering() ? &_interface[1] : &_interface[0]) {}

void Workspace::sync(uint32_t flags)
{
    Object3D::sync(flags);
    _interface[1] = _interface[0];
}

void Workspace::queue() { vko::notify_render_state(this, 0); }

// Leaves the billboard flag alone, so it outlives a new placement.
void Workspace::set_size(int32_t width, int32_t height, bool screen)
{
    _interface[0].width = width;
    _interface[0].height = height;
    _interface[0].screen = screen;
    queue();
}

void Workspace::set_screen(int32_t width, int32_t height, int32_t left, int32_t top, int32_t rect_width,
                           int32_t rect_height, int32_t screen_width, int32_t screen_height)
{
    set_size(width, height, true);
    Matrix4 m;
    // Showing 640 units in a 320 pixel wide rectangle at left 100 of a 1280 pixel screen gives a
    // step of 320 / 640 / 1280 * 2 = 0.00078125 and an origin of 99.5 / 1280 * 2 - 1 =
    // -0.84453125.
    m.m[0][0] = float(rect_width) / float(width) / float(screen_width) * 2.0f;
    m.m[1][1] = float(rect_height) / float(height) / float(screen_height) * -2.0f;
    // Half a pixel back: pixel centres, not edges, meet the unit corners.
    m.m[3][0] = (float(left) - 0.5f) / float(screen_width) * 2.0f - 1.0f;
    m.m[3][1] = 1.0f - (float(top) - 0.5f) / float(screen_height) * 2.0f;
    set_local_matrix(m);
    queue();
}

void Workspace::set_world(int32_t width, int32_t height, const Matrix4 &matrix)
{
    set_local_matrix(matrix);
    set_size(width, height, false);
}

void Workspace::set_object(int32_t width, int32_t height, vko::Object3D *object, const Vector3 &offset)
{
    if (object == nullptr)
        return;
    set_size(width, height, false);
    const vko::BoundingVolume &box = object->local_bounding_volume();
    const float sx = std::abs(box.max.x - box.min.x) / float(width);
    const float sy = std::abs(box.max.y - box.min.y) / float(height);
    Matrix4 m;
    m.m[0][0] = sx;
    m.m[1][1] = sy;
    // The offset's x and y count workspace units and are scaled; its z is taken as it is, in the
    // object's space.
    m.set_translation({offset.x * sx - std::abs(box.min.x), offset.y * sy - std::abs(box.min.y), offset.z});
    set_local_matrix(m);
    link(object);
}

void Workspace::set_billboard(bool billboard)
{
    _interface[0].billboard = billboard;
    queue();
}

void Workspace::move(float dx, float dy)
{
    Matrix4 m = local_matrix();
    m.set_translation(m.translation() + row(m, 0) * dx + row(m, 1) * dy);
    set_local_matrix(m);
}

void Workspace::scale(float sx, float sy)
{
    Matrix4 m = local_matrix();
    const Vector3 r0 = row(m, 0), r1 = row(m, 1);
    const float half_w = float(_interface[0].width) / 2.0f, half_h = float(_interface[0].height) / 2.0f;
    m.set_row(0, r0 * sx);
    m.set_row(1, r1 * sy);
    // The centre is the origin plus r0 * half_w plus r1 * half_h, so the origin makes up for what
    // the scaled rows gain or lose: at width 200 and sx 2 it moves by r0 * -100.
    m.set_translation(m.translation() + r0 * (half_w * (1.0f - sx)) + r1 * (half_h * (1.0f - sy)));
    set_local_matrix(m);
}

void Workspace::rotate(float radians)
{
    Matrix4 m = local_matrix();
    const float c = std::cos(radians), s = std::sin(radians);
    const Vector3 r0 = row(m, 0), r1 = row(m, 1);
    // Both new rows need both old ones, hence the copies; a quarter turn gives n0 = r1 and n1 =
    // -r0.
    const Vector3 n0 = r0 * c + r1 * s, n1 = r1 * c - r0 * s;
    const float half_w = float(_interface[0].width) / 2.0f, half_h = float(_interface[0].height) / 2.0f;
    m.set_row(0, n0);
    m.set_row(1, n1);
    m.set_translation(m.translation() + (r0 - n0) * half_w + (r1 - n1) * half_h);
    set_local_matrix(m);
}

void Workspace::mirror_x()
{
    Matrix4 m = local_matrix();
    const Vector3 r0 = row(m, 0);
    m.set_row(0, -r0);
    // The origin jumps to the old right edge, from which the negated row runs back over the same
    // area.
    m.set_translation(m.translation() + r0 * float(_interface[0].width));
    set_local_matrix(m);
}

void Workspace::mirror_y()
{
    Matrix4 m = local_matrix();
    const Vector3 r1 = row(m, 1);
    m.set_row(1, -r1);
    m.set_translation(m.translation() + r1 * float(_interface[0].height));
    set_local_matrix(m);
}

Matrix4 Workspace::compute_billboard(const vko::Camera &camera) const
{
    const Matrix4 &world = render_world_matrix();
    const Vector3 centre = world.translation() + row(world, 0) * (float(_render->width) / 2.0f) +
                           row(world, 1) * (float(_render->height) / 2.0f);
    const Vector3 d = camera.render_world_matrix().translation() - centre;
    const float length = d.length();
    // A camera at the centre has no direction: the zeros avoid dividing by zero and make atan2
    // give 0, the +x heading.
    const float dx = length < 0.0001f ? 0.0f : d.x / length, dy = length < 0.0001f ? 0.0f : d.y / length;
    // The workspace faces along its negative z axis.
    const float facing = std::atan2(-world.m[2][1], -world.m[2][0]);
    const float target = std::atan2(dy, dx);
    return translation(-centre) * rotation_z(target - facing) * translation(centre);
}

const Matrix4 &Workspace::billboard_matrix()
{
    const vko::Camera *camera = current_camera();
    // Without a camera the last matrix is returned, or the default one at first. The workspace's
    // own movement is not part of the key.
    if (camera == nullptr || (camera == _world_cache.camera && camera->render_transform_version() == _world_cache.version))
        return _world_cache.matrix;
    _world_cache = {camera, camera->render_transform_version(), compute_billboard(*camera)};
    return _world_cache.matrix;
}

const Matrix4 &Workspace::billboard_view_matrix()
{
    const vko::Camera *camera = current_camera();
    if (camera == nullptr || (camera == _view_cache.camera && camera->render_transform_version() == _view_cache.version))
        return _view_cache.matrix;
    // The turn is computed afresh here, so neither function relies on the other having been
    // called.
    _view_cache = {camera, camera->render_transform_version(), compute_billboard(*camera) * camera->render_view_matrix()};
    return _view_cache.matrix;
}

} // namespace vko_gui
