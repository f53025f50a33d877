#pragma once

// Actors: static or dynamic rigid bodies made of shapes. Every actor is one
// Bullet rigid body: a static actor is a btRigidBody of mass 0, so
// bullet_body() is never null. A dynamic actor's Bullet transform is its
// centre of mass (the mass frame); the actor's own pose is kept apart from
// it, so moving the mass frame leaves the actor where it is.

#include "platform/physx/allocated.h"
#include "platform/physx/handle.h"
#include "platform/physx/shape.h"
#include "platform/physx/types.h"

#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

class btRigidBody;

namespace vko::px {

class Scene;
class Compartment;

enum ActorFlag : uint32_t {
    ACTOR_DISABLE_COLLISION = 1u << 0,
    ACTOR_DISABLE_RESPONSE = 1u << 1, // touches are detected, not solved
    ACTOR_LOCK_COM = 1u << 2,
    ACTOR_FLUID_DISABLE_COLLISION = 1u << 3,
    ACTOR_CONTACT_MODIFICATION = 1u << 4,
    ACTOR_FORCE_CONE_FRICTION = 1u << 5,
    ACTOR_USER_ACTOR_PAIR_FILTERING = 1u << 6,
};

enum BodyFlag : uint32_t {
    BODY_DISABLE_GRAVITY = 1u << 0,
    BODY_FROZEN_POS_X = 1u << 1,
    BODY_FROZEN_POS_Y = 1u << 2,
    BODY_FROZEN_POS_Z = 1u << 3,
    BODY_FROZEN_ROT_X = 1u << 4,
    BODY_FROZEN_ROT_Y = 1u << 5,
    BODY_FROZEN_ROT_Z = 1u << 6,
    BODY_KINEMATIC = 1u << 7,
    BODY_VISUALIZATION = 1u << 8,
    BODY_FILTER_SLEEP_VEL = 1u << 10,
    BODY_ENERGY_SLEEP_TEST = 1u << 11,
};

enum ForceMode : int {
    FORCE = 0,        // mass x distance / time², over the next step
    IMPULSE = 1,      // mass x distance / time, at once
    ACCELERATION = 5, // distance / time², over the next step, mass ignored
};

struct BodyDesc {
    Pose mass_local_pose;
    Vec3 mass_space_inertia;
    float mass = 0.0f; // 0 with an actor density above 0: from the shapes
    Vec3 linear_velocity;
    Vec3 angular_velocity;
    float wake_up_counter = 20.0f * 0.02f; // seconds; 0 makes the body asleep
    float linear_damping = 0.0f;
    float angular_damping = 0.05f;
    float max_angular_velocity = -1.0f; // below 0: the SDK's
    float ccd_motion_threshold = 0.0f;
    uint32_t flags = BODY_VISUALIZATION | BODY_ENERGY_SLEEP_TEST;
    float sleep_linear_velocity = -1.0f; // below 0: the SDK's
    float sleep_angular_velocity = -1.0f;
    uint32_t solver_iteration_count = 4; // the scene's are used
    float sleep_energy_threshold = -1.0f;
    float sleep_damping = 0.0f;
    float contact_report_threshold = FLT_MAX;

    bool is_valid() const;
};

struct ActorDesc {
    Pose global_pose;
    const BodyDesc *body = nullptr; // null: a static actor
    float density = 0.0f;
    uint32_t flags = 0;
    uint16_t group = 0; // actor group, for contact reports
    uint16_t dominance_group = 0;
    uint32_t contact_report_flags = 0;
    uint16_t force_field_material = 0;
    void *user_data = nullptr;
    const char *name = nullptr; // copied by the actor
    Compartment *compartment = nullptr;
    std::vector<const ShapeDesc *> shapes; // copied; not owned

    bool is_valid() const;
};

class Actor : public Handled<Actor>, public SdkAllocated {
public:
    ~Actor();

    Scene &scene() const;
    bool is_dynamic() const;
    const char *name() const;
    void set_name(const char *name);
    void *user_data = nullptr;
    Compartment *compartment() const;

    // Poses of the actor frame (not the mass frame).
    Pose global_pose() const;
    Vec3 global_position() const;
    Mat33 global_orientation() const;
    Quat global_orientation_quat() const;
    // Teleports: the body is put there with its velocities kept.
    void set_global_pose(const Pose &pose);
    void set_global_position(const Vec3 &position);
    void set_global_orientation(const Mat33 &orientation);
    void set_global_orientation_quat(const Quat &orientation);
    // Kinematic moves: the body travels there during the next step.
    void move_global_pose(const Pose &pose);
    void move_global_position(const Vec3 &position);
    void move_global_orientation(const Mat33 &orientation);
    void move_global_orientation_quat(const Quat &orientation);

    // Velocities of the centre of mass, world frame.
    Vec3 linear_velocity() const;
    Vec3 angular_velocity() const;
    void set_linear_velocity(const Vec3 &velocity);
    void set_angular_velocity(const Vec3 &velocity);
    Vec3 point_velocity(const Vec3 &world_point) const;
    Vec3 linear_momentum() const;

    void add_force(const Vec3 &force, ForceMode mode = FORCE, bool wake_up = true);
    void add_force_at_pos(const Vec3 &force, const Vec3 &world_pos, ForceMode mode = FORCE, bool wake_up = true);
    void add_torque(const Vec3 &torque, ForceMode mode = FORCE, bool wake_up = true);

    // Sleep: an awake body stays awake while its wake counter runs.
    bool is_sleeping() const;
    void wake_up(float wake_counter = 20.0f * 0.02f);
    void put_to_sleep();
    float wake_up_counter() const;
    float sleep_linear_velocity() const;
    float sleep_angular_velocity() const;
    float sleep_energy_threshold() const;
    void set_sleep_linear_velocity(float threshold);
    void set_sleep_angular_velocity(float threshold);
    void set_sleep_energy_threshold(float threshold);

    // Mass: the mass frame is relative to the actor frame.
    float mass() const;
    void set_mass(float mass);
    Vec3 mass_space_inertia_tensor() const;
    void set_mass_space_inertia_tensor(const Vec3 &inertia);
    Pose c_mass_local_pose() const;
    Pose c_mass_global_pose() const;
    void set_c_mass_offset_local_pose(const Pose &pose);
    void set_c_mass_offset_global_pose(const Pose &pose);
    // Mass and inertia from the shapes: each shape's own mass when above
    // 0, else its density x volume; a total mass above 0 rescales to it.
    bool update_mass_from_shapes(float density, float total_mass);

    float linear_damping() const;
    float angular_damping() const;
    void set_linear_damping(float damping);
    void set_angular_damping(float damping);
    float max_angular_velocity() const;
    void set_max_angular_velocity(float max);
    uint32_t solver_iteration_count() const;
    void set_solver_iteration_count(uint32_t count);
    float ccd_motion_threshold() const;
    void set_ccd_motion_threshold(float threshold);
    float contact_report_threshold() const;
    void set_contact_report_threshold(float threshold);

    void raise_actor_flag(ActorFlag flag);
    void clear_actor_flag(ActorFlag flag);
    bool read_actor_flag(ActorFlag flag) const;
    void raise_body_flag(BodyFlag flag);
    void clear_body_flag(BodyFlag flag);
    bool read_body_flag(BodyFlag flag) const;

    uint16_t group() const;
    void set_group(uint16_t group);
    uint16_t dominance_group() const;
    void set_dominance_group(uint16_t group);
    uint32_t contact_report_flags() const;
    void set_contact_report_flags(uint32_t flags);

    uint32_t shape_count() const;
    Shape *shape(uint32_t index) const;
    Shape *const *shapes() const;
    // Null (with a message) when the description does not validate.
    Shape *create_shape(const ShapeDesc &desc);
    void release_shape(Shape &shape);

    btRigidBody *bullet_body() const;

    struct State;
    State &state() const { return *_state; }
    Actor(Scene &scene, const ActorDesc &desc);

private:
    std::unique_ptr<State> _state;
};

} // namespace vko::px
