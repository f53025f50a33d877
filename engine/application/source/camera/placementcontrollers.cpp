/*
 * Places a camera point relative to a reference matrix, each kind by its own geometric rule.
 * Settings come first from an XML element through load and may later be overwritten by script
 * through set_parameter. Each update takes the running point and returns a new one worked out from
 * the settings and the matrices held by the base class, so those matrices have to be set before an
 * update. The direction helpers that update_position uses are shared with debug_draw, which passes
 * them the matrix to draw around instead of the reference.
 */
#include "camera/placementcontrollers.h"

#include "veskox/math/polar.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/xmlnode.h"

#include <cmath>

namespace target_camera {

using vko::idstring;
using vko::Matrix4;
using vko::Vector3;

namespace {

struct Words {
    idstring distance{"distance"};
    idstring height{"height"};
    idstring angle{"angle"};
    idstring radius{"radius"};
    idstring dir{"dir"};
    idstring local_dir{"local_dir"};
    idstring normal{"normal"};
    idstring local_normal{"local_normal"};
    idstring offset{"offset"};
    idstring local_offset{"local_offset"};
    idstring forward{"forward"};
    idstring up{"up"};
    idstring x{"x"}, minus_x{"-x"}, y{"y"}, minus_y{"-y"}, z{"z"}, minus_z{"-z"};
};
const Words &words()
{
    // Built on the first call and kept from then on, so lookups compare ready-made idstrings and
    // do not construct them from text on each update.
    static const Words w;
    return w;
}

constexpr int DRAW_SEGMENTS = 20;
constexpr int SPHERE_RINGS = 2;
constexpr int CYLINDER_CIRCLES = 4;
constexpr int CYLINDER_SIDE_LINES = 10;
constexpr float CYLINDER_HALF_LENGTH = 200.0f; // axis lengths each way
constexpr float PLANE_SIZE = 400.0f;
constexpr int PLANE_LINES = 10;

// More than 0.1 apart on some axis.
bool apart(const Vector3 &a, const Vector3 &b)
{
    // The test is per axis, not by length: an offset of (0.09, -0.09, 0.05) is about 0.137 long
    // and still counts as together.
    const Vector3 d = a - b;
    return std::abs(d.x) > 0.1f || std::abs(d.y) > 0.1f || std::abs(d.z) > 0.1f;
}

// An angle in degrees read from the element, kept in radians.
void read_angle(const vko::XMLNode &node, idstring key, float &radians)
{
    // The caller's value is written only when the read succeeds, so an element without the key
    // keeps the angle it had. A read of 90 stores about 1.571.
    float degrees = 0.0f;
    if (node.read_float(degrees, key))
        radians = degrees * DEGREES_TO_RADIANS;
}

} // namespace

void DistanceController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    node.read_float(distance, words().distance);
}

Vector3 DistanceController::update_position(const Vector3 &running, float)
{
    const Vector3 r = reference_position();
    // Both cases leave before the normalisation below, which needs a difference long enough to
    // have a meaningful direction.
    if (distance == 0.0f || !apart(running, r))
        return r;
    // Only the direction of the running point counts, not how far away it was. With distance 500,
    // a point 3 units along x from the reference lands 500 units along x; a negative distance puts
    // it on the opposite side.
    return r + (running - r).normalized() * distance;
}

void DistanceController::set_parameter(idstring key, lua_State *L, int index)
{
    if (key == words().distance)
        distance = script_number(L, index);
}

vko::Variant DistanceController::get_parameter(idstring key) const
{
    return key == words().distance ? vko::Variant(distance) : vko::Variant();
}

void DistanceController::debug_draw(const Matrix4 &own, const Matrix4 &other, uint32_t color) const
{
    // Without a line drawer nothing is drawn. A distance of 0 gets a radius of 0.1 so that the
    // sphere does not shrink to a point.
    if (vko::LineObject3D *lines = debug_lines())
        lines->add_sphere(drawing_matrix(own, other).translation(), distance == 0.0f ? 0.1f : distance, color,
                          DRAW_SEGMENTS, SPHERE_RINGS);
}

void HeightController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    node.read_float(height, words().height);
}

Vector3 HeightController::update_position(const Vector3 &running, float)
{
    // The reference supplies z alone: with its z at 40 and height 250 the result is at z 290,
    // whatever z the running point had.
    return {running.x, running.y, reference_position().z + height};
}

void HeightController::set_parameter(idstring key, lua_State *L, int index)
{
    if (key == words().height)
        height = script_number(L, index);
}

void BehindController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    read_angle(node, words().angle, angle);
}

Vector3 BehindController::update_position(const Vector3 &running, float)
{
    const Vector3 r = reference_position();
    // Going through polar form lets the spin be replaced while radius and pitch about the
    // reference stay as they were.
    vko::Polar p = vko::rect_to_polar_unchecked(running, r);
    const Vector3 forward = reference().row(1);
    // Dropping z keeps the reference's own tilt out of the spin. For a forward of -x the flattened
    // backward vector is +x, and an angle of 90 degrees turns that to +y.
    p.spin = spin_of(Vector3(-forward.x, -forward.y, 0.0f)) + angle;
    return vko::polar_to_rect_unchecked(p, r);
}

void BehindController::set_parameter(idstring key, lua_State *L, int index)
{
    if (key == words().angle)
        angle = script_number(L, index) * DEGREES_TO_RADIANS;
}

void ShoulderController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    read_angle(node, words().angle, angle);
}

Vector3 ShoulderController::update_position(const Vector3 &running, float)
{
    const Vector3 own = own_matrix().translation();
    const Vector3 other = other_matrix().translation();
    vko::Polar p = vko::rect_to_polar_unchecked(running, own);
    Vector3 away;
    // Two positions that nearly coincide give no usable direction between them, so the other
    // branch takes the own object's backward direction instead.
    if (apart(own, other)) {
        const Vector3 v = own - other;
        // This length includes z, so the flattened vector may be shorter than 1. Its x to y ratio
        // is unchanged, and that ratio is what sets the spin.
        const float length = v.length();
        if (length >= 0.0001f)
            away = Vector3(v.x / length, v.y / length, 0.0f);
    } else {
        const Vector3 forward = own_matrix().row(1);
        away = Vector3(-forward.x, -forward.y, 0.0f);
    }
    p.spin = spin_of(away) + angle;
    return vko::polar_to_rect_unchecked(p, own);
}

void ShoulderController::set_parameter(idstring key, lua_State *L, int index)
{
    if (key == words().angle)
        angle = script_number(L, index) * DEGREES_TO_RADIANS;
}

void CylinderController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    node.read_float(radius, words().radius);
    // The local form is read second into the same field, so it wins when an element has both. A
    // text with fewer than three numbers leaves the remaining components alone: "0 1" over the
    // default axis gives (0, 1, 1).
    node.read_vector3(axis, words().dir);
    if (node.read_vector3(axis, words().local_dir))
        local_axis = true;
}

Vector3 CylinderController::update_position(const Vector3 &running, float)
{
    const Vector3 r = reference_position();
    const Vector3 a = world_axis(reference());
    const Vector3 v = running - r;
    // Splits the offset into a part along the axis and a part q across it, then stretches q to the
    // radius. For axis z, radius 700 and an offset of (100, -200, 300), h is 300, q is (100, -200,
    // 0) and the result is about (313, -626, 300) from the reference. The split is exact only for
    // an axis of length 1.
    const float h = dot(a, v);
    Vector3 q = v - a * h;
    // On the axis any side will do: the one perpendicular() picks.
    if (q.length_squared() <= 0.0f)
        q = a.perpendicular();
    return r + a * h + q.normalized() * radius;
}

void CylinderController::set_parameter(idstring key, lua_State *L, int index)
{
    // Setting either direction also sets the flag, so the last one set decides whether the
    // reference turns the axis.
    if (key == words().radius) {
        radius = script_number(L, index);
    } else if (key == words().dir) {
        axis = script_vector3(L, index);
        local_axis = false;
    } else if (key == words().local_dir) {
        axis = script_vector3(L, index);
        local_axis = true;
    }
}

void CylinderController::debug_draw(const Matrix4 &own, const Matrix4 &other, uint32_t color) const
{
    vko::LineObject3D *lines = debug_lines();
    if (lines == nullptr)
        return;
    const Matrix4 &m = drawing_matrix(own, other);
    const Vector3 a = world_axis(m);
    // The ends are measured in multiples of the axis, so an axis of length 2 draws 400 units each
    // way.
    lines->add_cylinder(m.translation() - a * CYLINDER_HALF_LENGTH, m.translation() + a * CYLINDER_HALF_LENGTH, radius,
                        color, DRAW_SEGMENTS, CYLINDER_CIRCLES, CYLINDER_SIDE_LINES);
}

void PlaneController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    // As with the cylinder's axis, both keys fill one field and the local one has the last word.
    // The two offsets are separate fields and add up.
    node.read_vector3(normal, words().normal);
    if (node.read_vector3(normal, words().local_normal))
        local_normal = true;
    node.read_vector3(offset, words().offset);
    node.read_vector3(local_offset, words().local_offset);
}

Vector3 PlaneController::update_position(const Vector3 &running, float)
{
    const Vector3 n = world_normal(reference());
    // Takes away the point's height over the plane along the normal. With a unit normal and a
    // height of 10 exactly 10 is removed; any other length scales the step by its square.
    return running - n * dot(running - point_on_plane(reference()), n);
}

void PlaneController::set_parameter(idstring key, lua_State *L, int index)
{
    if (key == words().normal) {
        normal = script_vector3(L, index);
        local_normal = false;
    } else if (key == words().local_normal) {
        normal = script_vector3(L, index);
        local_normal = true;
    } else if (key == words().offset) {
        offset = script_vector3(L, index);
    } else if (key == words().local_offset) {
        local_offset = script_vector3(L, index);
    }
}

void PlaneController::debug_draw(const Matrix4 &own, const Matrix4 &other, uint32_t color) const
{
    const Matrix4 &m = drawing_matrix(own, other);
    if (vko::LineObject3D *lines = debug_lines())
        lines->add_plane(point_on_plane(m), world_normal(m), PLANE_SIZE, color, PLANE_LINES);
}

void ObjectRotationController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    // A missing name falls back to y here and to z below. The names are not checked until axis()
    // looks them up.
    forward_axis = node.parameter_idstring(words().forward, words().y);
    up_axis = node.parameter_idstring(words().up, words().z);
    node.read_float(distance, words().distance);
}

Vector3 ObjectRotationController::axis(idstring name) const
{
    const Words &w = words();
    const Matrix4 &m = reference();
    if (name == w.x)
        return m.row(0);
    if (name == w.minus_x)
        return -m.row(0);
    if (name == w.y)
        return m.row(1);
    if (name == w.minus_y)
        return -m.row(1);
    if (name == w.z)
        return m.row(2);
    if (name == w.minus_z)
        return -m.row(2);
    // Reached on each lookup of an unknown name, so a bad setting logs again on every update.
    // Names match by exact case: "Z" ends up here.
    vko::ERR << "[Camera] Unknown axis reference " << name.c_str() << std::endl;
    return {};
}

Vector3 ObjectRotationController::update_position(const Vector3 &, float)
{
    // The running point is ignored. With an unknown forward name the axis is zero and the result
    // is the reference position itself.
    return reference_position() + axis(forward_axis) * distance;
}

Vector3 ObjectRotationController::update_up(const Vector3 &, float) { return axis(up_axis); }

void ObjectRotationController::set_parameter(idstring key, lua_State *L, int index)
{
    // Script can change the distance only; the axis names stay as load set them.
    if (key == words().distance)
        distance = script_number(L, index);
}

Vector3 UpVectorController::update_position(const Vector3 &running, float) { return running; }

Vector3 UpVectorController::update_up(const Vector3 &, float) { return reference().row(2); }

} // namespace target_camera
