/*
 * Represents a scene's actors as Bullet rigid bodies: an Actor owns one btRigidBody, its shapes
 * and, where needed, a compound that joins them. The body's transform is that of the mass frame,
 * so actor poses pass through mass_local or its inverse. Most setters store a value in the actor's
 * state and let an apply function carry it to Bullet, which lets the two differ, as with the mass
 * of a kinematic body. Forces and kinematic targets are only recorded here, and the scene's lists
 * name the actors that hold them.
 */
#include "platform/physx/internal.h"

#include <algorithm>
#include <cmath>

namespace vko::px {

namespace {

bool finite(const Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Compares the rotation element by element and the squared offset, so an offset must be shorter
// than 1e-6 to count as none.
bool near_identity(const btTransform &t)
{
    const btMatrix3x3 &m = t.getBasis();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(m[i][j] - (i == j ? 1.0f : 0.0f)) > 1e-6f)
                return false;
    return t.getOrigin().length2() < 1e-12f;
}

// The sphere Bullet sweeps stands for the SDK's one point at the centre of
// mass. Half the distance to the nearest side of the body's bounds: a swept
// body stops a little into the surface it meets, never short of it, and the
// next step's contact (boxes meet only when they overlap) holds it there.
float swept_radius(const btCollisionShape &shape)
{
    // The bounds are taken in the body's own frame, whose origin is the mass centre. Bounds from
    // -0.5 to 0.5 on the narrowest axis give 0.25; a mass centre outside the bounds makes one
    // distance negative, and the radius becomes 0.
    btVector3 low, high;
    shape.getAabb(btTransform::getIdentity(), low, high);
    return 0.5f * std::max(0.0f, std::min({-low.x(), -low.y(), -low.z(), high.x(), high.y(), high.z()}));
}

// A force or torque waits for the next simulate, every step of which it acts
// on; impulses act at once.
void hold(Actor &actor, const btVector3 &force, const btVector3 &torque)
{
    // Forces add up until they are consumed, so two calls with (1, 0, 0) hold (2, 0, 0).
    // holds_force tells whether the actor is already on the scene's list.
    Actor::State &s = actor.state();
    s.held_force += force;
    s.held_torque += torque;
    if (!s.holds_force)
        s.scene.state().forced.push_back(actor.handle()); // listed once however many forces it gets
    s.holds_force = true;
}

constexpr float SDK_SLEEP_ENERGY = 0.005f; // J/kg: v² / 2 at 0.1 m/s, Bullet's own sleep speed

// The source and the lines these checks report: handlers match on them, so
// each is named once.
constexpr const char SOURCE[] = "platform/physx/actor";
constexpr int STATIC_MOVE_LINE = 289;
constexpr int KINEMATIC_MOVE_LINE = 318;
constexpr int STATIC_FORCE_LINE = 374;
constexpr int FORCE_MODE_LINE = 385;
constexpr int STATIC_TORQUE_LINE = 396;
constexpr int TORQUE_MODE_LINE = 410;
constexpr int SHAPE_DESC_LINE = 653;

} // namespace

// The range checks are written so that a NaN fails them too. The sleep thresholds and the maximum
// angular velocity are not checked here, because a negative value there selects a default.
bool BodyDesc::is_valid() const
{
    return mass >= 0.0f && std::isfinite(mass) && mass_space_inertia.x >= 0.0f && mass_space_inertia.y >= 0.0f &&
           mass_space_inertia.z >= 0.0f && finite(mass_space_inertia) && finite(linear_velocity) &&
           finite(angular_velocity) && wake_up_counter >= 0.0f && linear_damping >= 0.0f &&
           angular_damping >= 0.0f && ccd_motion_threshold >= 0.0f && solver_iteration_count >= 1 &&
           solver_iteration_count <= 255 && contact_report_threshold >= 0.0f && finite(mass_local_pose.t) &&
           std::isfinite(sleep_damping) && sleep_damping >= 0.0f;
}

bool ActorDesc::is_valid() const
{
    // The negated comparison rejects a NaN density as well as a negative one.
    if (!(density >= 0.0f) || !finite(global_pose.t))
        return false;
    for (const ShapeDesc *shape : shapes)
        if (!shape || !shape->is_valid())
            return false;
    // Without a body the actor is static, and a static actor is accepted only in dominance group
    // 0.
    if (!body)
        return dominance_group == 0;
    if (!body->is_valid())
        return false;
    if (body->mass > 0.0f)
        return true;
    // A dynamic actor needs its mass from somewhere: the density of shapes
    // with a volume.
    return density > 0.0f && std::any_of(shapes.begin(), shapes.end(), [](const ShapeDesc *s) {
               // With mass 0 and density 2, one box is enough, but a mesh alone is refused.
               return s->type() != SHAPE_MESH && s->type() != SHAPE_WHEEL;
           });
}

Actor::Actor(Scene &scene, const ActorDesc &desc) : _state(new State(scene))
{
    State &s = *_state;
    s.dynamic = desc.body != nullptr;
    // The name is copied, so the caller's text may go away after construction.
    s.name = desc.name ? desc.name : "";
    s.compartment = desc.compartment;
    s.actor_flags = desc.flags;
    s.group = desc.group;
    s.dominance_group = desc.dominance_group;
    s.contact_report_flags = desc.contact_report_flags;
    user_data = desc.user_data;
    if (s.dynamic)
        s.body = *desc.body;
    for (const ShapeDesc *shape : desc.shapes)
        s.shapes.push_back(new Shape(*this, *shape));
    s.empty = std::make_unique<btEmptyShape>();
    // massless and shapeless until the shapes are in
    btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, s.empty.get());
    s.body_object = std::make_unique<btRigidBody>(info);
    s.body_object->setUserPointer(this);
    s.body_object->setUserIndex(ACTOR_TAG);
    // The pose has to be set before the mass: set_c_mass_offset_local_pose() reads the actor's
    // pose back from the body and then shifts the body to the mass centre.
    s.body_object->setWorldTransform(to_bt(desc.global_pose));
    if (s.dynamic) {
        // a mass without an inertia still takes its inertia and mass frame from the shapes
        if (s.body.mass > 0.0f && (s.body.mass_space_inertia.x > 0.0f || s.body.mass_space_inertia.y > 0.0f ||
                                   s.body.mass_space_inertia.z > 0.0f)) {
            s.mass = s.body.mass;
            s.inertia = s.body.mass_space_inertia;
            set_c_mass_offset_local_pose(s.body.mass_local_pose);
        } else {
            // a given mass needs only the shapes' proportions
            update_mass_from_shapes(desc.density > 0.0f ? desc.density : 1.0f, s.body.mass);
        }
        s.body_object->setLinearVelocity(to_bt(s.body.linear_velocity));
        s.body_object->setAngularVelocity(to_bt(s.body.angular_velocity));
        s.body_object->setDamping(s.body.linear_damping, s.body.angular_damping);
        s.apply_sleep_thresholds();
    }
    // Static actors get their collision shape here, since they skip the mass branch above. The
    // flags follow the shape and mass, and waking comes last because it depends on whether the
    // body moves.
    s.rebuild_collision_shape();
    s.apply_mass();
    s.apply_body_flags();
    s.apply_collision_flags();
    // Bullet interpolates from the placed body, not from the origin
    s.body_object->setInterpolationWorldTransform(s.body_object->getWorldTransform());
    if (s.moves()) {
        if (s.body.wake_up_counter > 0.0f)
            wake_up(s.body.wake_up_counter);
        else
            s.body_object->setActivationState(ISLAND_SLEEPING); // a counter of 0: asleep from the start
        s.was_sleeping = !s.body_object->isActive(); // the first step reports changes only
    }
}

// Tears down from user to used: the world refers to the body, the body to the compound, and the
// compound to the shapes' Bullet objects. Another order would leave one of them pointing at freed
// memory.
Actor::~Actor()
{
    State &s = *_state;
    s.remove_from_world();
    s.body_object.reset(); // it points at the compound and the shapes
    s.compound.reset();
    for (Shape *shape : s.shapes)
        delete shape;
}

// Turns a shape's pose in the actor into one in the mass frame, which is the frame of the Bullet
// body. With the mass centre at (0, 1, 0), an unrotated shape at (0, 1, 0) ends up at the origin
// and can be used without a compound.
btTransform Actor::State::child_transform(const Shape &shape) const
{
    return to_bt(mass_local_inverse * shape.local_pose());
}

// Chooses what Bullet collides with: the empty shape when nothing collides, the shape itself when
// there is one at the mass centre, a compound otherwise. It has to run after any change to the
// list of shapes or to the mass frame, since both go into the child transforms.
void Actor::State::rebuild_collision_shape()
{
    update_filters();
    std::vector<Shape *> parts;
    for (Shape *shape : shapes)
        if (shape->state().collides())
            parts.push_back(shape);
    btCollisionShape *use = empty.get();
    compound.reset();
    if (parts.size() == 1 && near_identity(child_transform(*parts[0]))) {
        use = parts[0]->bullet_shape(); // the common case skips the compound's indirection
    } else if (!parts.empty()) {
        // The first argument turns on the compound's bounding volume tree, which is used from nine
        // parts on.
        compound = std::make_unique<btCompoundShape>(parts.size() > 8, int(parts.size()));
        for (Shape *part : parts)
            compound->addChildShape(child_transform(*part), part->bullet_shape());
        use = compound.get();
    }
    bool was_in_world = in_world;
    // pairs keep algorithms made for the old shape: out and in again drops them
    remove_from_world();
    body_object->setCollisionShape(use);
    refresh_material();
    apply_ccd(); // the swept sphere fits the new shape
    if (was_in_world)
        add_to_world();
}

// Copies friction and restitution into the body when one shape answers for the whole of it, and
// marks the body with ONE_MATERIAL. With a compound, or with no colliding shape, the mark is
// cleared and the old numbers stay. The body holds plain copies, so they follow the material only
// when this runs again.
void Actor::State::refresh_material()
{
    // a compound's children may differ: the contact callback asks the shape hit
    Shape *only = compound ? nullptr : shape_for_child(0);
    Material *material = only ? scene.material_from_index(only->material_index()) : nullptr;
    if (only && !material)
        material = scene.default_material(); // an index released since: the default, as contacts do
    body_object->setUserIndex2(material ? ONE_MATERIAL : 0);
    if (material) {
        body_object->setFriction(material->dynamic_friction());
        body_object->setRestitution(material->restitution());
    }
}

// Maps the child index of a Bullet contact back to the shape. Without a compound the index is
// ignored, and the first colliding shape is the one rebuild_collision_shape() used. The result is
// null for an index out of range or when nothing collides.
Shape *Actor::State::shape_for_child(int child_index) const
{
    if (compound)
        return child_index >= 0 && child_index < compound->getNumChildShapes()
                   ? shape_of(compound->getChildShape(child_index))
                   : nullptr;
    for (Shape *shape : shapes)
        if (shape->state().collides())
            return shape;
    return nullptr;
}

// Hands Bullet the stored mass, or 0 for a body that does not move. The stored mass and inertia
// are left alone, so a body that stops being kinematic gets them back by calling this again.
void Actor::State::apply_mass()
{
    if (moves()) {
        body_object->setMassProps(mass, to_bt(inertia));
    } else {
        // static and kinematic bodies: forces and contacts move nothing of mass 0
        body_object->setMassProps(0.0f, btVector3(0, 0, 0));
        body_object->setLinearVelocity(btVector3(0, 0, 0));
        body_object->setAngularVelocity(btVector3(0, 0, 0));
    }
    body_object->updateInertiaTensor(); // the world inertia Bullet reads is cached from the mass
}

// Writes both the set and the cleared case of the flags it handles, so it can be repeated after
// any change to body.flags. A change of the kinematic flag also needs apply_mass() and refilter(),
// which the callers add.
void Actor::State::apply_body_flags()
{
    if (!dynamic)
        return;
    scene.state().movers_stale = true; // the kinematic flag decides whether it moves
    btRigidBody &b = *body_object;
    uint32_t f = body.flags;
    if (f & BODY_KINEMATIC) {
        b.setCollisionFlags(b.getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
        b.forceActivationState(DISABLE_DEACTIVATION); // asleep, its moves would give it no velocity
    } else {
        b.setCollisionFlags(b.getCollisionFlags() & ~btCollisionObject::CF_KINEMATIC_OBJECT);
        // The state is forced because setActivationState() does not leave DISABLE_DEACTIVATION.
        if (b.getActivationState() == DISABLE_DEACTIVATION)
            b.forceActivationState(ACTIVE_TAG); // sleeps by the rules again
    }
    if (f & BODY_DISABLE_GRAVITY) {
        // Without this flag addRigidBody() would give the body the world's gravity again, and
        // refilter() and rebuild_collision_shape() both add it anew.
        b.setFlags(b.getFlags() | BT_DISABLE_WORLD_GRAVITY);
        b.setGravity(btVector3(0, 0, 0));
    } else {
        b.setFlags(b.getFlags() & ~BT_DISABLE_WORLD_GRAVITY);
        b.setGravity(to_bt(scene.gravity())); // each body keeps its own copy of the world's
    }
    // A factor of 0 keeps forces and contacts from changing the velocity along that axis:
    // BODY_FROZEN_POS_Y alone gives (1, 0, 1).
    b.setLinearFactor(btVector3(f & BODY_FROZEN_POS_X ? 0 : 1, f & BODY_FROZEN_POS_Y ? 0 : 1, f & BODY_FROZEN_POS_Z ? 0 : 1));
    b.setAngularFactor(btVector3(f & BODY_FROZEN_ROT_X ? 0 : 1, f & BODY_FROZEN_ROT_Y ? 0 : 1, f & BODY_FROZEN_ROT_Z ? 0 : 1));
}

// Bullet knows only speed thresholds, so an energy threshold is converted to a speed used for both
// linear and angular motion: 0.02 gives sqrt(0.04) = 0.2. A negative threshold selects the
// default, while 0 is taken as given.
void Actor::State::apply_sleep_thresholds()
{
    float linear, angular;
    if (body.flags & BODY_ENERGY_SLEEP_TEST) {
        // Energy per unit mass E = v² / 2 at the threshold speed.
        float energy = body.sleep_energy_threshold >= 0.0f ? body.sleep_energy_threshold : SDK_SLEEP_ENERGY;
        linear = angular = std::sqrt(2.0f * energy);
    } else {
        Sdk &sdk = scene.sdk();
        linear = body.sleep_linear_velocity >= 0.0f ? body.sleep_linear_velocity : sdk.parameter(PARAM_DEFAULT_SLEEP_LIN_VEL);
        angular = body.sleep_angular_velocity >= 0.0f ? body.sleep_angular_velocity : sdk.parameter(PARAM_DEFAULT_SLEEP_ANG_VEL);
    }
    body_object->setSleepingThresholds(linear, angular);
}

// Starts from the flags already set, so that the static and kinematic bits kept by Bullet in the
// same word survive.
void Actor::State::apply_collision_flags()
{
    // every new contact point passes through the scene's material callback
    int flags = body_object->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
    if (actor_flags & ACTOR_DISABLE_RESPONSE)
        flags |= btCollisionObject::CF_NO_CONTACT_RESPONSE;
    else
        flags &= ~btCollisionObject::CF_NO_CONTACT_RESPONSE;
    body_object->setCollisionFlags(flags);
}

// in_world guards both this and remove_from_world(), so a repeated call neither adds the body
// twice nor removes one that is not there.
void Actor::State::add_to_world()
{
    if (in_world)
        return;
    scene.bullet_world().addRigidBody(body_object.get());
    in_world = true;
}

void Actor::State::remove_from_world()
{
    if (!in_world)
        return;
    scene.bullet_world().removeRigidBody(body_object.get());
    in_world = false;
}

// Rebuilds two flat copies of the shapes' settings. filters holds just the shapes that can
// collide, while queried_list holds every shape together with its flags. As these are copies, a
// change to a shape's groups, flags or material index shows up only after another call.
void Actor::State::update_filters()
{
    filters.clear();
    queried_list.clear();
    for (Shape *shape : shapes) {
        const ShapeDesc &desc = *shape->state().desc;
        if (shape->state().collides() && !(desc.flags & SHAPE_DISABLE_COLLISION))
            filters.push_back({desc.group, desc.groups_mask});
        queried_list.push_back(
            {shape, shape->state().bullet.get(), desc.groups_mask, desc.flags, desc.group, desc.material_index});
    }
    queried_count = queried_list.size();
    // A single entry is kept in the state itself, and queried points at it; otherwise queried
    // points into the vector. The pointer is set last because filling the vector may move its
    // storage.
    if (queried_count == 1)
        one_queried = queried_list.front();
    queried = queried_count == 1 ? &one_queried : queried_list.data();
}

// Bullet asks the filter when a pair of bodies first comes together, so a changed rule reaches
// existing pairs only after the body has left the world and come back. Outside the world, new
// lists are enough.
void Actor::State::refilter()
{
    update_filters();
    if (!in_world)
        return;
    // Read before the removal and forced back afterwards, so that a sleeping body stays asleep and
    // a kinematic one keeps DISABLE_DEACTIVATION.
    int activation = body_object->getActivationState();
    remove_from_world();
    add_to_world();
    body_object->forceActivationState(activation);
}

Scene &Actor::scene() const { return _state->scene; }
bool Actor::is_dynamic() const { return _state->dynamic; }
// The pointer stays good until set_name() or the end of the actor.
const char *Actor::name() const { return _state->name.c_str(); }
void Actor::set_name(const char *name) { _state->name = name ? name : ""; }
Compartment *Actor::compartment() const { return _state->compartment; }
btRigidBody *Actor::bullet_body() const { return _state->body_object.get(); }

// Undoes the shift to the mass centre: with an unrotated body at (5, 1, 0) and a mass offset of
// (0, 1, 0), the actor is at (5, 0, 0).
Pose Actor::global_pose() const
{
    return from_bt(_state->body_object->getWorldTransform()) * _state->mass_local_inverse;
}

Vec3 Actor::global_position() const { return global_pose().t; }
Mat33 Actor::global_orientation() const { return global_pose().M; }
Quat Actor::global_orientation_quat() const { return global_pose().M.to_quat(); }

void Actor::set_global_pose(const Pose &pose)
{
    State &s = *_state;
    // The warning does not stop the move; a static actor is placed like any other.
    if (!s.dynamic)
        s.scene.sdk().report(ERROR_DEBUG_WARNING, SOURCE, STATIC_MOVE_LINE, "Static actor moved");
    btTransform t = to_bt(pose * s.mass_local);
    s.body_object->setWorldTransform(t);
    s.body_object->setInterpolationWorldTransform(t); // a teleport: nothing is interpolated across it
    s.has_kinematic_target = false; // a pose set now overrides a target given before
    if (s.in_world)
        // queries before the next step see the new place
        s.scene.bullet_world().updateSingleAabb(s.body_object.get());
}

void Actor::set_global_position(const Vec3 &position)
{
    Pose pose = global_pose();
    pose.t = position;
    set_global_pose(pose);
}

void Actor::set_global_orientation(const Mat33 &orientation)
{
    Pose pose = global_pose();
    pose.M = orientation;
    set_global_pose(pose);
}

void Actor::set_global_orientation_quat(const Quat &orientation) { set_global_orientation(Mat33::from_quat(orientation)); }

// Only records where the body shall go; the body keeps its present pose for now, and so does
// global_pose(). A later call before the target is consumed replaces the earlier one.
void Actor::move_global_pose(const Pose &pose)
{
    State &s = *_state;
    if (!s.kinematic()) {
        s.scene.sdk().report(ERROR_INVALID_OPERATION, SOURCE, KINEMATIC_MOVE_LINE, "move on an actor that is not kinematic");
        return;
    }
    s.kinematic_target = to_bt(pose * s.mass_local);
    if (!s.has_kinematic_target)
        s.scene.state().kinematic_targets.push_back(handle()); // listed once however often it moves
    s.has_kinematic_target = true;
}

void Actor::move_global_position(const Vec3 &position)
{
    // Starts from a target that is still waiting, if there is one. Moving the position and then
    // the orientation thus keeps both; starting from the present pose, the second call would undo
    // the first.
    Pose pose = _state->has_kinematic_target ? from_bt(_state->kinematic_target) * _state->mass_local_inverse : global_pose();
    pose.t = position;
    move_global_pose(pose);
}

void Actor::move_global_orientation(const Mat33 &orientation)
{
    Pose pose = _state->has_kinematic_target ? from_bt(_state->kinematic_target) * _state->mass_local_inverse : global_pose();
    pose.M = orientation;
    move_global_pose(pose);
}

void Actor::move_global_orientation_quat(const Quat &orientation) { move_global_orientation(Mat33::from_quat(orientation)); }

Vec3 Actor::linear_velocity() const { return from_bt(_state->body_object->getLinearVelocity()); }
Vec3 Actor::angular_velocity() const { return from_bt(_state->body_object->getAngularVelocity()); }

// A velocity given to a sleeping body wakes it.
void Actor::State::set_velocity(void (btRigidBody::*setter)(const btVector3 &), const Vec3 &velocity)
{
    // Static actors ignore the call. A kinematic body takes the velocity but is not woken, as
    // moves() is false for it.
    if (!dynamic)
        return;
    (body_object.get()->*setter)(to_bt(velocity));
    if (moves() && velocity.dot(velocity) > 0.0f && !body_object->isActive())
        wake(20.0f * 0.02f); // 0.4 s, the counter a new body gets
}

void Actor::set_linear_velocity(const Vec3 &velocity) { _state->set_velocity(&btRigidBody::setLinearVelocity, velocity); }
void Actor::set_angular_velocity(const Vec3 &velocity) { _state->set_velocity(&btRigidBody::setAngularVelocity, velocity); }

Vec3 Actor::point_velocity(const Vec3 &world_point) const
{
    const btRigidBody &b = *_state->body_object;
    // Bullet expects the offset from the mass centre in world axes and returns linear velocity +
    // angular velocity x offset.
    return from_bt(b.getVelocityInLocalPoint(to_bt(world_point) - b.getCenterOfMassPosition()));
}

Vec3 Actor::linear_momentum() const { return linear_velocity() * mass(); }

void Actor::add_force(const Vec3 &force, ForceMode mode, bool wake)
{
    // Acting at the mass centre leaves an arm of zero length, so no torque arises.
    add_force_at_pos(force, from_bt(_state->body_object->getCenterOfMassPosition()), mode, wake);
}

void Actor::add_force_at_pos(const Vec3 &force, const Vec3 &world_pos, ForceMode mode, bool wake)
{
    State &s = *_state;
    // Nothing is held for a body that does not move, so a force given while it is kinematic is
    // lost and not kept for later.
    if (!s.moves()) {
        s.scene.sdk().report(ERROR_INVALID_OPERATION, SOURCE, STATIC_FORCE_LINE, "force on an actor that does not move");
        return;
    }
    btRigidBody &b = *s.body_object;
    btVector3 f = to_bt(force);
    btVector3 arm = to_bt(world_pos) - b.getCenterOfMassPosition();
    switch (mode) {
    case FORCE: hold(*this, f, arm.cross(f * b.getLinearFactor())); break; // as Bullet's applyForce turns it
    case IMPULSE: b.applyImpulse(f, arm); break;
    case ACCELERATION: { // Bullet has no acceleration mode
        // The force that gives this acceleration: 3 m/s² on a mass of 2 holds a force of 6.
        btVector3 mf = f * s.mass;
        hold(*this, mf, arm.cross(mf * b.getLinearFactor()));
        break;
    }
    default:
        s.scene.sdk().report(ERROR_INVALID_PARAMETER, SOURCE, FORCE_MODE_LINE, "force mode %d is not supported", int(mode));
        return;
    }
    // A body that is already awake keeps its running sleep timer; only a sleeping one is woken. An
    // unsupported mode has returned before this and wakes nothing.
    if (wake && is_sleeping())
        wake_up();
}

void Actor::add_torque(const Vec3 &torque, ForceMode mode, bool wake)
{
    State &s = *_state;
    if (!s.moves()) {
        s.scene.sdk().report(ERROR_INVALID_OPERATION, SOURCE, STATIC_TORQUE_LINE, "torque on an actor that does not move");
        return;
    }
    btRigidBody &b = *s.body_object;
    btVector3 t = to_bt(torque);
    switch (mode) {
    case FORCE: hold(*this, btVector3(0, 0, 0), t); break;
    case IMPULSE: b.applyTorqueImpulse(t); break;
    case ACCELERATION: { // world inertia x angular acceleration, in the pose it has now
        const btMatrix3x3 &r = b.getWorldTransform().getBasis();
        // The inertia is given along the mass frame's axes, so the acceleration is turned into
        // that frame, multiplied component by component and turned back. Without rotation, inertia
        // (1, 2, 3) and acceleration (0, 0, 2) give the torque (0, 0, 6).
        hold(*this, btVector3(0, 0, 0), r * (to_bt(s.inertia) * (r.transpose() * t)));
        break;
    }
    default:
        s.scene.sdk().report(ERROR_INVALID_PARAMETER, SOURCE, TORQUE_MODE_LINE, "force mode %d is not supported", int(mode));
        return;
    }
    if (wake && is_sleeping())
        wake_up();
}

// Static and kinematic actors never count as sleeping, whatever state Bullet holds for them.
bool Actor::is_sleeping() const { return _state->moves() && !_state->body_object->isActive(); }

void Actor::wake_up(float wake_counter) { _state->wake(wake_counter); }

// Bullet counts up the time a body has been slow and lets it sleep past gDeactivationTime, while
// the counter here is the time left. With a limit of 2 s, a counter of 0.4 sets the timer to 1.6;
// a counter of 5 is cut to the full 2 s.
void Actor::State::wake(float wake_counter)
{
    if (!moves())
        return;
    body_object->activate(true);
    // Has to follow activate(), which sets the timer back to 0.
    body_object->setDeactivationTime(std::max(0.0f, gDeactivationTime - wake_counter));
}

void Actor::put_to_sleep()
{
    State &s = *_state;
    if (!s.moves())
        return;
    s.body_object->setLinearVelocity(btVector3(0, 0, 0));
    s.body_object->setAngularVelocity(btVector3(0, 0, 0));
    // asleep means still: it wakes without the speed it had
    s.body_object->setActivationState(ISLAND_SLEEPING);
}

float Actor::wake_up_counter() const
{
    if (!_state->moves() || is_sleeping())
        return 0.0f;
    // The reverse of wake(): a timer of 1.6 with a limit of 2 s gives 0.4.
    return std::max(0.0f, gDeactivationTime - _state->body_object->getDeactivationTime());
}

float Actor::sleep_linear_velocity() const { return _state->body.sleep_linear_velocity; }
float Actor::sleep_angular_velocity() const { return _state->body.sleep_angular_velocity; }
float Actor::sleep_energy_threshold() const { return _state->body.sleep_energy_threshold; }

void Actor::set_sleep_linear_velocity(float threshold)
{
    _state->body.sleep_linear_velocity = threshold;
    _state->apply_sleep_thresholds();
}

void Actor::set_sleep_angular_velocity(float threshold)
{
    _state->body.sleep_angular_velocity = threshold;
    _state->apply_sleep_thresholds();
}

void Actor::set_sleep_energy_threshold(float threshold)
{
    _state->body.sleep_energy_threshold = threshold;
    _state->apply_sleep_thresholds();
}

// Gives the stored mass, so a kinematic actor reports its own mass although Bullet has 0 for it.
float Actor::mass() const { return _state->dynamic ? _state->mass : 0.0f; }

void Actor::set_mass(float mass)
{
    // Written so that NaN is refused along with zero and negative masses. The inertia is not
    // scaled with the new mass; it keeps its value until set separately or worked out from the
    // shapes.
    if (!_state->dynamic || !(mass > 0.0f))
        return;
    _state->mass = mass;
    _state->apply_mass();
}

Vec3 Actor::mass_space_inertia_tensor() const { return _state->dynamic ? _state->inertia : Vec3{}; }

void Actor::set_mass_space_inertia_tensor(const Vec3 &inertia)
{
    if (!_state->dynamic)
        return;
    _state->inertia = inertia;
    _state->apply_mass();
}

Pose Actor::c_mass_local_pose() const { return _state->mass_local; }
Pose Actor::c_mass_global_pose() const { return from_bt(_state->body_object->getWorldTransform()); }

// Moves the mass frame within the actor without moving the actor. The mass and inertia are not
// touched, so a caller that changes them too applies them itself, as update_mass_from_shapes()
// does.
void Actor::set_c_mass_offset_local_pose(const Pose &pose)
{
    State &s = *_state;
    if (!s.dynamic)
        return;
    // Has to be read before mass_local_inverse changes, since global_pose() depends on it.
    Pose global = global_pose(); // the actor stays; its body moves to the new mass centre
    s.mass_local = pose;
    s.mass_local_inverse = pose.inverse_rt();
    btTransform t = to_bt(global * pose);
    s.body_object->setWorldTransform(t);
    s.body_object->setInterpolationWorldTransform(t);
    // The children are placed relative to the mass frame, so they have to be laid out again or the
    // shapes would shift with the body.
    s.rebuild_collision_shape();
}

void Actor::set_c_mass_offset_global_pose(const Pose &pose)
{
    // Turns the world pose into one relative to the actor: a mass centre at (5, 1, 0) on an
    // unrotated actor at (5, 0, 0) gives (0, 1, 0).
    set_c_mass_offset_local_pose(global_pose().inverse_rt() * pose);
}

// Works out mass, mass centre and inertia from the colliding shapes other than meshes. Either
// argument may be 0 but not both: a density alone gives the total, and a total alone is shared out
// in proportion. On false, the actor's mass data are unchanged.
bool Actor::update_mass_from_shapes(float density, float total_mass)
{
    State &s = *_state;
    if (!s.dynamic || (!(density > 0.0f) && !(total_mass > 0.0f)))
        return false;
    btCompoundShape parts(false);
    btAlignedObjectArray<btScalar> masses;
    float sum = 0.0f;
    for (Shape *shape : s.shapes) {
        if (!shape->state().collides() || shape->type() == SHAPE_MESH)
            continue;
        // a shape's own mass wins over its density
        float m = shape->mass() > 0.0f ? shape->mass() : shape->density() * shape->state().volume() * (density > 0.0f ? density : 1.0f);
        // in the actor frame: the principal frame is the mass frame
        parts.addChildShape(to_bt(shape->local_pose()), shape->bullet_shape());
        masses.push_back(m);
        sum += m;
    }
    // Also covers an actor with no usable shape, for which masses[0] below would not exist.
    if (!(sum > 0.0f))
        return false;
    if (total_mass > 0.0f) {
        // Parts of 1 and 3 with a total of 8 become 2 and 6.
        for (int i = 0; i < masses.size(); ++i)
            masses[i] *= total_mass / sum; // a given total keeps the shapes' proportions
        sum = total_mass;
    }
    btTransform principal;
    btVector3 inertia;
    // Gives the axes in which the combined inertia is diagonal, along with that diagonal; the
    // three numbers in s.inertia mean something only together with this frame.
    parts.calculatePrincipalAxisTransform(&masses[0], principal, inertia);
    s.mass = sum;
    s.inertia = from_bt(inertia);
    set_c_mass_offset_local_pose(from_bt(principal));
    s.apply_mass();
    return true;
}

float Actor::linear_damping() const { return _state->body.linear_damping; }
float Actor::angular_damping() const { return _state->body.angular_damping; }

void Actor::set_linear_damping(float damping)
{
    // Bullet takes both dampings in one call, so the other one is passed again from the stored
    // values.
    _state->body.linear_damping = damping;
    _state->body_object->setDamping(_state->body.linear_damping, _state->body.angular_damping);
}

void Actor::set_angular_damping(float damping)
{
    _state->body.angular_damping = damping;
    _state->body_object->setDamping(_state->body.linear_damping, _state->body.angular_damping);
}

float Actor::max_angular_velocity() const
{
    // A negative value stands for the SDK's parameter, which is looked up at each call and so
    // follows later changes to it.
    float max = _state->body.max_angular_velocity;
    return max >= 0.0f ? max : _state->scene.sdk().parameter(PARAM_MAX_ANGULAR_VELOCITY);
}

void Actor::set_max_angular_velocity(float max)
{
    _state->body.max_angular_velocity = max;
    _state->scene.state().movers_stale = true;
}
uint32_t Actor::solver_iteration_count() const { return _state->body.solver_iteration_count; }

void Actor::set_solver_iteration_count(uint32_t count)
{
    // 0 becomes 1 and 300 becomes 255, the same range BodyDesc::is_valid() accepts.
    _state->body.solver_iteration_count = std::clamp<uint32_t>(count, 1, 255);
}

float Actor::ccd_motion_threshold() const { return _state->body.ccd_motion_threshold; }

void Actor::set_ccd_motion_threshold(float threshold)
{
    _state->body.ccd_motion_threshold = threshold;
    _state->apply_ccd();
}

// Depends on the shape the body has now, so it has to run after setCollisionShape(). A change of
// the SDK's switch reaches this body when this is called again.
void Actor::State::apply_ccd()
{
    // the SDK's switch decides whether Bullet sweeps at all; the threshold is kept for when it is on
    bool on = dynamic && scene.sdk().parameter(PARAM_CONTINUOUS_CD) != 0.0f;
    // A threshold of 0 turns Bullet's sweep off for the body.
    body_object->setCcdMotionThreshold(on ? body.ccd_motion_threshold : 0.0f);
    body_object->setCcdSweptSphereRadius(on ? swept_radius(*body_object->getCollisionShape()) : 0.0f);
}

float Actor::contact_report_threshold() const { return _state->body.contact_report_threshold; }
void Actor::set_contact_report_threshold(float threshold) { _state->body.contact_report_threshold = threshold; }

void Actor::raise_actor_flag(ActorFlag flag)
{
    _state->actor_flags |= flag;
    _state->apply_collision_flags();
    // Whether two actors may form a pair is settled in the broadphase, so this flag needs
    // refilter(); the response flag is read from the body and needs only the line above.
    if (flag == ACTOR_DISABLE_COLLISION)
        _state->refilter();
}

void Actor::clear_actor_flag(ActorFlag flag)
{
    _state->actor_flags &= ~uint32_t(flag);
    _state->apply_collision_flags();
    if (flag == ACTOR_DISABLE_COLLISION)
        _state->refilter();
}

bool Actor::read_actor_flag(ActorFlag flag) const { return _state->actor_flags & flag; }

void Actor::raise_body_flag(BodyFlag flag)
{
    State &s = *_state;
    // A flag that is already set changes nothing, which spares the body a trip out of the world
    // and back.
    if (!s.dynamic || (s.body.flags & flag))
        return;
    s.body.flags |= flag;
    s.apply_body_flags();
    if (flag == BODY_KINEMATIC) {
        // Has to come before refilter(), so that the body goes back into the world with its new
        // mass.
        s.apply_mass(); // mass 0 for Bullet
        s.refilter(); // the pair rule asks whether it moves
    }
    if (flag == BODY_ENERGY_SLEEP_TEST)
        s.apply_sleep_thresholds();
}

void Actor::clear_body_flag(BodyFlag flag)
{
    State &s = *_state;
    if (!s.dynamic || !(s.body.flags & flag))
        return;
    s.body.flags &= ~uint32_t(flag);
    s.apply_body_flags();
    if (flag == BODY_KINEMATIC) {
        // A target still waiting belongs to the kinematic motion and must not move the body once
        // it is free.
        s.has_kinematic_target = false;
        s.apply_mass();
        s.refilter(); // the pair rule asks whether it moves
        // Bullet interpolates from where the last move put it
        s.body_object->setInterpolationWorldTransform(s.body_object->getWorldTransform());
        wake_up();
    }
    if (flag == BODY_ENERGY_SLEEP_TEST)
        s.apply_sleep_thresholds();
}

bool Actor::read_body_flag(BodyFlag flag) const { return _state->dynamic && (_state->body.flags & flag); }

uint16_t Actor::group() const { return _state->group; }
void Actor::set_group(uint16_t group) { _state->group = group; }
uint16_t Actor::dominance_group() const { return _state->dominance_group; }
void Actor::set_dominance_group(uint16_t group) { _state->dominance_group = group; }
uint32_t Actor::contact_report_flags() const { return _state->contact_report_flags; }
void Actor::set_contact_report_flags(uint32_t flags) { _state->contact_report_flags = flags; }

uint32_t Actor::shape_count() const { return uint32_t(_state->shapes.size()); }
Shape *Actor::shape(uint32_t index) const { return index < shape_count() ? _state->shapes[index] : nullptr; }
// Points into the actor's own list, so create_shape() and release_shape() may invalidate it;
// shape_count() gives its length.
Shape *const *Actor::shapes() const { return _state->shapes.data(); }

// The actor owns the new shape until release_shape() or its own end. Mass and inertia stay as they
// were; update_mass_from_shapes() takes the shape into account.
Shape *Actor::create_shape(const ShapeDesc &desc)
{
    if (!desc.is_valid()) {
        _state->scene.sdk().report(ERROR_INVALID_PARAMETER, SOURCE, SHAPE_DESC_LINE, "shape description is not valid");
        return nullptr;
    }
    auto *shape = new Shape(*this, desc);
    _state->shapes.push_back(shape);
    _state->rebuild_collision_shape();
    return shape;
}

void Actor::release_shape(Shape &shape)
{
    auto &shapes = _state->shapes;
    auto it = std::find(shapes.begin(), shapes.end(), &shape);
    // A shape that belongs to another actor is left alone.
    if (it == shapes.end())
        return;
    // The shape leaves the list first, or the rebuild would take it in again. It is deleted last,
    // because until the rebuild the body, the compound and the query list may still point at it.
    shapes.erase(it);
    _state->rebuild_collision_shape(); // the body lets go of the shape first
    delete &shape;
}

} // namespace vko::px
