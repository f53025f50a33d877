#include "veskox/scene/lookatcontroller.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/object3d.h"

#include <cmath>

namespace vko {

namespace {

// Cross products shorter than the engine's normalisation limit count as
// zero, so that a degenerate frame is caught by the zero-row test below.
Vector3 cross_or_zero(const Vector3 &a, const Vector3 &b)
{
    const Vector3 c = cross(a, b);
    return c.length() < 0.0001f ? Vector3() : c;
}

// What both look-at channels start from: the animated object's parent's
// world matrix and the direction from the target to the object.
struct Aim {
    Matrix4 parent_world;
    bool has_parent;
    Vector3 d;
};

Aim aim_of(const Object3D &animated, const Object3D &target)
{
    Aim aim;
    aim.has_parent = animated.parent() != nullptr;
    aim.parent_world = aim.has_parent ? animated.parent()->world_matrix() : Matrix4::identity();
    const Vector3 p = aim.parent_world.transform_point(animated.local_position());
    aim.d = (p - target.position()).normalized();
    return aim;
}

// A frame with a zero axis is no rotation; under a parent the world frame
// becomes a local one, with the fourth column reset.
void finish(const Aim &aim, Matrix4 &frame)
{
    for (int r = 0; r < 3; ++r) {
        if (frame.row(r).length_squared() == 0.0f) {
            frame = Matrix4::identity();
            break;
        }
    }
    if (!aim.has_parent)
        return;
    Matrix4 inverse = aim.parent_world;
    inverse.invert();
    frame = frame * inverse;
    frame.m[0][3] = frame.m[1][3] = frame.m[2][3] = 0.0f;
    frame.m[3][3] = 1.0f;
}

// The quaternion of the frame the channel aims with; nothing without a
// target or an animated object.
void evaluate_as_quaternion(RotationController &channel, bool aimed, float time, GQuat &output)
{
    if (!aimed)
        return;
    Matrix4 m;
    channel.evaluate_matrix(time, m);
    output.from_matrix(m);
}

} // namespace

bool LookAtRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void LookAtRotationController::add_dependencies(std::vector<Animatable *> &list)
{
    list.push_back(target); // placed first, so the aim reads where it is this frame
}

void LookAtRotationController::load(Archive &archive, ReferenceMap &references)
{
    RotationController::load(archive, references);
    read_fields_of(*this, [&] { read_references(archive, references, roll, target, origin); });
}

void LookAtRotationController::save(Archive &archive, ReferenceMap &references) const
{
    RotationController::save(archive, references);
    write_references(archive, references, roll, target, origin);
}

void LookAtRotationController::evaluate_matrix(const float &time, Matrix4 &output)
{
    if (!target || !origin) // unlinked: the output keeps what it held
        return;
    const Aim aim = aim_of(*origin, *target);
    float r = 0.0f;
    if (roll)
        roll->evaluate(time, r);
    const Vector3 s = cross_or_zero(up_vector, aim.d).normalized();
    const Vector3 u = cross_or_zero(aim.d, s);
    const float c = std::cos(r);
    const float sn = std::sin(r);
    Matrix4 frame;
    // The roll turns the side and up axes about the aim.
    frame.set_row(0, s * c + u * sn);
    frame.set_row(1, u * c - s * sn);
    frame.set_row(2, aim.d);
    finish(aim, frame);
    output = frame;
}

void LookAtRotationController::evaluate(const float &time, GQuat &output)
{
    evaluate_as_quaternion(*this, target && origin, time, output);
}

bool LookAtConstrRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void LookAtConstrRotationController::load(Archive &archive, ReferenceMap &references)
{
    RotationController::load(archive, references);
    read_fields_of(*this, [&] {
        read_field(archive, options);
        read_references(archive, references, target, origin, up_object);
    });
}

void LookAtConstrRotationController::save(Archive &archive, ReferenceMap &references) const
{
    RotationController::save(archive, references);
    write_field(archive, options);
    write_references(archive, references, target, origin, up_object);
}

void LookAtConstrRotationController::add_dependencies(std::vector<Animatable *> &list)
{
    list.push_back(target);
    if (up_object)
        list.push_back(up_object);
}

void LookAtConstrRotationController::evaluate_matrix(const float &, Matrix4 &output)
{
    if (!target || !origin)
        return;
    const Aim aim = aim_of(*origin, *target);
    const int i = static_cast<int>((options >> AIM_AXIS_SHIFT) & 3);
    const int k = static_cast<int>((options >> UP_AXIS_SHIFT) & 3);
    const int up_row = static_cast<int>(options & UP_DIRECTION_MASK);
    Vector3 w;
    if (up_row != 3) { // 3: no up direction, w stays zero and the frame falls back below
        if (up_object)
            w = up_object->world_matrix().row(up_row);
        else
            w[up_row] = 1.0f;
    }

    Matrix4 frame;
    if (i != 3) { // 3: no aim axis, the frame stays the identity
        frame.set_row(i, (options & AIM_AWAY) ? aim.d : -aim.d);
        // The derived axis j, and m the one left.
        int j;
        if (i == 0)
            j = k == 2 ? 1 : 2;
        else
            j = k != 0 ? 0 : (i == 1 ? 2 : 1);
        const int m = 3 - i - j;
        // With the up sign clear, the order that leaves the finished frame
        // right-handed with row m leaning towards w: row j is w × row i
        // exactly when j follows i in the cycle x, y, z.
        const bool w_first = (j == (i + 1) % 3) != ((options & UP_AWAY) != 0);
        const Vector3 axis = frame.row(i);
        frame.set_row(j, (w_first ? cross_or_zero(w, axis) : cross_or_zero(axis, w)).normalized());
        frame.set_row(m, cross_or_zero(frame.row((m + 1) % 3), frame.row((m + 2) % 3)));
    }
    finish(aim, frame);
    output = frame;
}

void LookAtConstrRotationController::evaluate(const float &time, GQuat &output)
{
    evaluate_as_quaternion(*this, target && origin, time, output);
}

} // namespace vko
