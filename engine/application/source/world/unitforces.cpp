// The forces physics effects put on a unit: its active mover takes its part
// first, then every body of its model that does not ignore unit physics.
// Nothing reaches a disabled unit.

#include "world/unit.h"

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/mover.h"
#include "scene/scenemodel.h"

#include <numbers>

namespace vko {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

template <class Operation> void for_unit_bodies(ps3_name_collision::SceneModel *model, Operation operation)
{
    if (model == nullptr)
        return;
    for (const auto &body : model->bodies())
        if ((body->body_template().flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0)
            operation(*body);
}

// What an elastic hit of mass at velocity adds to the mover's velocity.
void push_mover(Mover &mover, float mass, const Vector3 &velocity)
{
    const float total = mass + mover.mass();
    if (total != 0.0f) // two massless partners exchange nothing
        mover.set_velocity(mover.velocity() + velocity * (2.0f * mass / total));
}

// cm/s² for this frame: newtons over kg, times 100.
void force_mover(Mover &mover, const Vector3 &force)
{
    if (mover.mass() != 0.0f)
        mover.accelerate(force * (100.0f / mover.mass()));
}

} // namespace

void Unit::add_force(const Vector3 &force)
{
    if (!_enabled)
        return;
    if (Mover *active = mover())
        force_mover(*active, force);
    for_unit_bodies(_scene_model.get(), [&](ps3_name_collision::Body &b) { b.add_force(force, true); });
}

void Unit::add_force_at(const Vector3 &force, const Vector3 &position)
{
    if (!_enabled)
        return;
    if (Mover *active = mover()) // a mover has no point to be pushed at
        force_mover(*active, force);
    for_unit_bodies(_scene_model.get(), [&](ps3_name_collision::Body &b) { b.add_force_at(force, position); });
}

void Unit::push(float mass, const Vector3 &velocity)
{
    if (!_enabled)
        return;
    if (Mover *active = mover())
        push_mover(*active, mass, velocity);
    for_unit_bodies(_scene_model.get(), [&](ps3_name_collision::Body &b) { b.push(mass, velocity); });
}

void Unit::push_at(float mass, const Vector3 &velocity, const Vector3 &position)
{
    if (!_enabled)
        return;
    if (Mover *active = mover())
        push_mover(*active, mass, velocity);
    for_unit_bodies(_scene_model.get(), [&](ps3_name_collision::Body &b) { b.push_at(mass, velocity, position); });
}

void Unit::rot_accelerate(const Vector3 &acceleration)
{
    if (_enabled)
        for_unit_bodies(_scene_model.get(), [&](ps3_name_collision::Body &b) { b.rot_accelerate(acceleration); });
}

Vector3 Unit::velocity() const
{
    if (const Mover *active = mover())
        return active->velocity();
    if (_scene_model == nullptr || _scene_model->bodies().empty())
        return {};
    // The body that carries the unit's root moves as the unit does; others may swing.
    if (const ps3_name_collision::Body *root = _scene_model->body_of_object(_scene_model->root()))
        return root->velocity();
    return _scene_model->bodies().front()->velocity();
}

float Unit::mass() const
{
    if (const Mover *active = mover())
        return active->mass();
    float sum = 0.0f;
    if (_scene_model != nullptr)
        for (const auto &body : _scene_model->bodies())
            sum += body->mass();
    return sum;
}

float Unit::volume() const
{
    if (const Mover *active = mover()) {
        const float r = active->radius(), h = active->height();
        return PI * r * r * (4.0f / 3.0f * r + h); // the mover's capsule: a cylinder and two half spheres
    }
    float sum = 0.0f;
    if (_scene_model != nullptr)
        for (const auto &body : _scene_model->bodies())
            sum += body->shapes().total_volume * 1e6f; // m³ to the cm³ effects reckon in
    for (const WeakPointer<Unit> &child : _children) // linked units are carried along: they count
        if (const Unit *unit = child.get())
            sum += unit->volume();
    return sum;
}

float Unit::area() const
{
    if (const Mover *active = mover()) {
        const float r = active->radius(), h = active->height();
        return PI * r * (2.0f * h + 4.0f * r);
    }
    float sum = 0.0f;
    if (_scene_model != nullptr)
        for (const auto &body : _scene_model->bodies())
            sum += body->shapes().total_area * 1e4f;
    for (const WeakPointer<Unit> &child : _children)
        if (const Unit *unit = child.get())
            sum += unit->area();
    return sum;
}

} // namespace vko
