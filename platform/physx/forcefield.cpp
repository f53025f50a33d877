/*
 * Pushes moving bodies out of sphere and capsule regions by changing their velocity during a scene
 * step. Creation checks a description and copies what the step needs into state owned by the
 * field, which joins the scene's list. For each mover and listed field, the step compares groups
 * masks, asks the field for an outward direction at the body's centre of mass, then applies the
 * kernel. Release takes the field off the list before deleting it.
 */
#include "platform/physx/forcefield.h"

#include "platform/physx/bulletmath.h"
#include "platform/physx/internal.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vko::px {

bool ForceFieldShapeDesc::is_valid() const
{
    // NaN needs the finite check, since comparing it with zero is false; a radius of zero passes.
    if (!std::isfinite(radius) || radius < 0.0f)
        return false;
    // Height counts for capsules alone: a sphere with height -2 is still valid.
    return type == FF_SHAPE_SPHERE || (type == FF_SHAPE_CAPSULE && std::isfinite(height) && height >= 0.0f);
}

bool ForceFieldDesc::is_valid() const
{
    // An empty shape list passes, as all_of is true for it; such a field contains no point.
    return group < 32 && kernel != nullptr &&
           std::all_of(include_shapes.begin(), include_shapes.end(),
                       [](const ForceFieldShapeDesc &shape) { return shape.is_valid(); });
}

struct ForceField::State : SdkAllocated {
    Scene &scene;
    Pose pose;
    GroupsMask groups_mask;
    ForceFieldKernel kernel; // a copy: the description's may go
    std::vector<ForceFieldShape *> shapes;

    State(Scene &scene, const ForceFieldDesc &desc)
        : scene(scene), pose(desc.pose), groups_mask(desc.groups_mask), kernel(*desc.kernel)
    {
    }
};

ForceField::ForceField(Scene &scene, const ForceFieldDesc &desc) : _state(new State(scene, desc))
{
    for (const ForceFieldShapeDesc &shape : desc.include_shapes)
        _state->shapes.push_back(new ForceFieldShape(shape));
}

// unique_ptr needs State complete here, and the raw shape pointers are the field's to delete.
ForceField::~ForceField()
{
    for (ForceFieldShape *shape : _state->shapes)
        delete shape;
}

Scene &ForceField::scene() const { return _state->scene; }
const Pose &ForceField::pose() const { return _state->pose; }
const GroupsMask &ForceField::groups_mask() const { return _state->groups_mask; }
const ForceFieldKernel &ForceField::kernel() const { return _state->kernel; }
uint32_t ForceField::include_shape_count() const { return uint32_t(_state->shapes.size()); }
ForceFieldShape *ForceField::include_shape(uint32_t index) const { return _state->shapes.at(index); }

namespace {

// The point's offset from the shape's centre (sphere) or axis (capsule),
// in the field's frame.
Vec3 offset_in(const ForceFieldShape &shape, const Vec3 &local)
{
    Vec3 p = shape.local_pose().inverse_rt() * local;
    if (shape.type() == FF_SHAPE_CAPSULE) {
        float half = shape.height() * 0.5f;
        // With height 4, y = 2.5 clamps to 2 and leaves an offset of 0.5. std::clamp needs -half
        // <= half, which holds because validation refuses negative heights.
        float along = std::clamp(p.y, -half, half);
        return shape.local_pose().M * (p - Vec3{0.0f, along, 0.0f});
    }
    return shape.local_pose().M * p;
}

} // namespace

bool ForceField::outward_at(const Vec3 &point, Vec3 &outward) const
{
    const State &s = *_state;
    Vec3 local = s.pose.inverse_rt() * point;
    // The first shape holding the point decides the direction; overlapping shapes do not add up.
    // The radius is read afresh, so set_radius acts from the next call.
    for (const ForceFieldShape *shape : s.shapes) {
        Vec3 off = offset_in(*shape, local);
        float distance = off.magnitude();
        if (distance > shape->radius())
            continue;
        outward = distance > 1e-6f ? s.pose.M * (off * (1.0f / distance)) : Vec3{}; // none at the very centre
        return true;
    }
    return false;
}

namespace {

// About 52% of the draws from the cube are kept (pi / 6), so the loop averages two rounds; the
// lower bound avoids dividing by a length near zero.
Vec3 random_unit(std::minstd_rand &random)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (;;) {
        Vec3 v{unit(random), unit(random), unit(random)};
        float length = v.magnitude();
        if (length > 1e-3f && length <= 1.0f) // inside the ball, so that every direction is as likely
            return v * (1.0f / length);
    }
}

bool meets(const Actor::State &actor, const GroupsMask &mask)
{
    return std::any_of(actor.shapes.begin(), actor.shapes.end(),
                       [&](const Shape *shape) { return groups_masks_meet(shape->groups_mask(), mask); });
}

} // namespace

void Scene::State::step_force_fields(float dt)
{
    for (const Mover &m : current_movers()) {
        for (const ForceField *field : force_fields) {
            if (!meets(m.actor->state(), field->groups_mask()))
                continue;
            Vec3 outward;
            if (!field->outward_at(from_bt(m.body->getCenterOfMassPosition()), outward))
                continue;
            const ForceFieldKernel &k = field->kernel();
            // Read again per field, so a later field sees the speed an earlier one gave. For force
            // 10 and target 3, speed 1.5 gains 15 per second, speed -1 gains 40 and speed 4
            // nothing. The gain goes straight into the velocity, so mass plays no part.
            float speed = from_bt(m.body->getLinearVelocity()).dot(outward);
            // up to the target speed, never braking
            Vec3 gain = outward * (k.force * std::max(k.target_velocity - speed, 0.0f));
            if (k.noise != 0.0f)
                gain = gain + random_unit(random) * k.noise;
            if (gain.dot(gain) == 0.0f) // a body at its speed may sleep on
                continue;
            m.body->activate(true); // a sleeping body would not move
            m.body->setLinearVelocity(m.body->getLinearVelocity() + to_bt(gain * dt));
        }
    }
}

ForceField *Scene::create_force_field(const ForceFieldDesc &desc)
{
    if (!desc.is_valid())
        return nullptr;
    _state->force_fields.push_back(new ForceField(*this, desc));
    return _state->force_fields.back();
}

void Scene::release_force_field(ForceField &field)
{
    auto &fields = _state->force_fields;
    auto found = std::find(fields.begin(), fields.end(), &field);
    // A field that is not in this scene's list is left alone, neither erased nor deleted.
    if (found == fields.end())
        return;
    fields.erase(found);
    delete &field;
}

uint32_t Scene::force_field_count() const { return uint32_t(_state->force_fields.size()); }

} // namespace vko::px
