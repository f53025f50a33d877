#pragma once

// Joints between two actors, or an actor and the world (a null actor):
// spherical, revolute, distance, prismatic and six-degree-of-freedom, made
// from descriptions in the actors' own frames. Each joint frame has its x
// axis along local_axis and its y axis along local_normal; revolute and
// prismatic joints turn and slide along the axis, the six-degree-of-freedom
// joint twists about x and swings about y (swing 1) and z (swing 2).
//
// A joint with a finite maximum force or torque breaks when the solver needs
// more than that over a step; the break is reported once, during the next
// fetch, through the scene's notify. What Bullet has no constraint for (the
// distance joint, limit planes, projection, spherical springs) is done after
// each step by the joint itself.
//
// Joints are released before their scene; a joint whose actor is released
// lets go of it and stays, unbound, until the caller releases it.

#include "platform/physx/handle.h"
#include "platform/physx/types.h"

#include <cfloat>
#include <cstdint>
#include <memory>

class btTypedConstraint;

namespace vko::px {

class Actor;
class Scene;

enum JointType : int {
    JOINT_PRISMATIC = 0,
    JOINT_REVOLUTE = 1,
    JOINT_SPHERICAL = 3,
    JOINT_DISTANCE = 6,
    JOINT_D6 = 9,
};

enum JointState : int {
    JOINT_UNBOUND = 0,
    JOINT_SIMULATING = 1,
    JOINT_BROKEN = 2,
};

enum JointFlag : uint32_t {
    JOINT_COLLISION_ENABLED = 1u << 0, // the two actors keep colliding
    JOINT_VISUALIZATION = 1u << 1,
};

enum JointProjectionMode : int {
    PROJECTION_NONE = 0,
    PROJECTION_POINT_MINDIST = 1,
};

struct JointLimitDesc {
    float value = 0.0f;
    float restitution = 0.0f;
    float hardness = 1.0f; // kept
};

struct JointLimitPairDesc {
    JointLimitDesc low, high;
};

struct SpringDesc {
    float spring = 0.0f;
    float damper = 0.0f;
    float target_value = 0.0f;
};

struct MotorDesc {
    float vel_target = FLT_MAX;
    float max_force = 0.0f;
    bool free_spin = false; // the motor drives but never brakes
};

// Soft limits keep their spring and damping as records: the limits are hard.
struct JointLimitSoftDesc {
    float value = 0.0f;
    float restitution = 0.0f;
    float spring = 0.0f;
    float damping = 0.0f;
};

struct JointLimitSoftPairDesc {
    JointLimitSoftDesc low, high;
};

enum D6Motion : int {
    D6_MOTION_LOCKED = 0,
    D6_MOTION_LIMITED = 1,
    D6_MOTION_FREE = 2,
};

enum D6DriveType : uint32_t {
    D6_DRIVE_POSITION = 1u << 0,
    D6_DRIVE_VELOCITY = 1u << 1,
};

struct JointDriveDesc {
    uint32_t drive_type = 0;
    float spring = 0.0f;
    float damping = 0.0f;
    float force_limit = FLT_MAX; // velocity drives only
};

struct JointDesc {
    virtual ~JointDesc() = default;
    JointType type() const { return _type; }

    Actor *actor[2] = {nullptr, nullptr};
    Vec3 local_normal[2] = {{1, 0, 0}, {1, 0, 0}};
    Vec3 local_axis[2] = {{0, 0, 1}, {0, 0, 1}};
    Vec3 local_anchor[2];
    float max_force = FLT_MAX;
    float max_torque = FLT_MAX;
    void *user_data = nullptr;
    const char *name = nullptr; // copied by the joint
    uint32_t joint_flags = JOINT_VISUALIZATION;

    // Local anchors and axes from world values, through the actors' poses.
    void set_global_anchor(const Vec3 &anchor);
    void set_global_axis(const Vec3 &axis);

    virtual bool is_valid() const;
    virtual std::unique_ptr<JointDesc> clone() const = 0;

protected:
    explicit JointDesc(JointType type) : _type(type) {}
    JointDesc(const JointDesc &) = default;
    JointDesc &operator=(const JointDesc &) = default;

private:
    JointType _type;
};

template <class Desc, JointType Type>
struct JointDescOf : JointDesc {
    JointDescOf() : JointDesc(Type) {}
    std::unique_ptr<JointDesc> clone() const override { return std::make_unique<Desc>(static_cast<const Desc &>(*this)); }
};

enum SphericalJointFlag : uint32_t {
    SPHERICAL_TWIST_LIMIT_ENABLED = 1u << 0,
    SPHERICAL_SWING_LIMIT_ENABLED = 1u << 1,
    SPHERICAL_TWIST_SPRING_ENABLED = 1u << 2,
    SPHERICAL_SWING_SPRING_ENABLED = 1u << 3,
    SPHERICAL_JOINT_SPRING_ENABLED = 1u << 4,
};

struct SphericalJointDesc : JointDescOf<SphericalJointDesc, JOINT_SPHERICAL> {
    Vec3 swing_axis{0, 0, 1}; // kept; the swing cone is about the twist axis
    float projection_distance = 1.0f;
    JointLimitPairDesc twist_limit;
    JointLimitDesc swing_limit; // cone half angle
    SpringDesc twist_spring;
    SpringDesc swing_spring;
    SpringDesc joint_spring; // kept
    uint32_t flags = 0;
    JointProjectionMode projection_mode = PROJECTION_NONE;
    bool is_valid() const override;
};

enum RevoluteJointFlag : uint32_t {
    REVOLUTE_LIMIT_ENABLED = 1u << 0,
    REVOLUTE_MOTOR_ENABLED = 1u << 1,
    REVOLUTE_SPRING_ENABLED = 1u << 2,
};

struct RevoluteJointDesc : JointDescOf<RevoluteJointDesc, JOINT_REVOLUTE> {
    JointLimitPairDesc limit; // radians in [-pi, pi]
    MotorDesc motor;
    SpringDesc spring;
    float projection_distance = 1.0f;
    float projection_angle = 0.0872f;
    uint32_t flags = 0;
    JointProjectionMode projection_mode = PROJECTION_NONE;
    bool is_valid() const override;
};

enum DistanceJointFlag : uint32_t {
    DISTANCE_MAX_ENABLED = 1u << 0,
    DISTANCE_MIN_ENABLED = 1u << 1,
    DISTANCE_SPRING_ENABLED = 1u << 2, // the limits are kept by the spring
};

struct DistanceJointDesc : JointDescOf<DistanceJointDesc, JOINT_DISTANCE> {
    float max_distance = 0.0f;
    float min_distance = 0.0f;
    SpringDesc spring;
    uint32_t flags = 0;
    bool is_valid() const override;
};

// Slides along the axis, turning not at all; limit planes bound the slide.
struct PrismaticJointDesc : JointDescOf<PrismaticJointDesc, JOINT_PRISMATIC> {};

enum D6JointFlag : uint32_t {
    D6_SLERP_DRIVE = 1u << 0, // the angular drives act as one, by the slerp drive
    D6_GEAR_ENABLED = 1u << 1, // kept
};

struct D6JointDesc : JointDescOf<D6JointDesc, JOINT_D6> {
    D6Motion x_motion = D6_MOTION_FREE, y_motion = D6_MOTION_FREE, z_motion = D6_MOTION_FREE;
    D6Motion swing1_motion = D6_MOTION_FREE, swing2_motion = D6_MOTION_FREE, twist_motion = D6_MOTION_FREE;
    JointLimitSoftDesc linear_limit; // each limited linear motion within +-value
    JointLimitSoftDesc swing1_limit, swing2_limit;
    JointLimitSoftPairDesc twist_limit;
    JointDriveDesc x_drive, y_drive, z_drive;
    JointDriveDesc swing_drive, twist_drive, slerp_drive;
    Vec3 drive_position;
    Quat drive_orientation;
    Vec3 drive_linear_velocity;
    Vec3 drive_angular_velocity; // x twist, y swing 1, z swing 2
    JointProjectionMode projection_mode = PROJECTION_NONE;
    float projection_distance = 0.1f;
    float projection_angle = 0.0872f;
    float gear_ratio = 1.0f; // kept
    uint32_t flags = 0;
    bool is_valid() const override;
};

class Joint : public Handled<Joint> {
public:
    ~Joint();

    JointType type() const;
    Scene &scene() const;
    void actors(Actor **actor0, Actor **actor1) const;
    JointState state() const;
    void *user_data = nullptr;
    const char *name() const;
    void set_name(const char *name);

    // Through actor 0's pose (actor 1's when actor 0 is the world).
    Vec3 global_anchor() const;
    Vec3 global_axis() const;
    void set_global_anchor(const Vec3 &anchor);
    void set_global_axis(const Vec3 &axis);

    void set_breakable(float max_force, float max_torque);
    void breakable(float &max_force, float &max_torque) const;

    // A point moving with one actor that must stay on the positive side of
    // every limit plane, which move with the other actor. Planes are given
    // in world space at the actors' present poses.
    void set_limit_point(const Vec3 &point, bool point_is_on_actor1 = true);
    bool limit_point(Vec3 &point, bool *point_is_on_actor1 = nullptr) const;
    bool add_limit_plane(const Vec3 &normal, const Vec3 &point_in_plane, float restitution = 0.0f);
    void purge_limit_planes();
    uint32_t limit_plane_count() const;

    // The description with the joint's current values, and a new one of the
    // same type (false for another type or one that does not validate).
    std::unique_ptr<JointDesc> save_to_desc() const;
    bool load_from_desc(const JointDesc &desc);

    // Revolute joints (zero or nothing for other types).
    float angle() const;
    float velocity() const;
    SpringDesc spring() const;
    void set_spring(const SpringDesc &spring);
    MotorDesc motor() const;
    void set_motor(const MotorDesc &motor);
    JointLimitPairDesc limits() const;
    void set_limits(const JointLimitPairDesc &limits);
    uint32_t type_flags() const; // the type's own flags (revolute, spherical, distance, D6)
    void set_type_flags(uint32_t flags);

    // Six-degree-of-freedom drives.
    void set_drive_position(const Vec3 &position);
    void set_drive_orientation(const Quat &orientation);
    void set_drive_linear_velocity(const Vec3 &velocity);
    void set_drive_angular_velocity(const Vec3 &velocity);

    btTypedConstraint *bullet_constraint() const;

    struct State;
    State &state_of() const { return *_state; }
    Joint(Scene &scene, const JointDesc &desc);

private:
    std::unique_ptr<State> _state;
};

// Null, with a message to the SDK's sink, for a description that does not
// validate or joins no dynamic actor.
Joint *create_joint(Scene &scene, const JointDesc &desc);
void release_joint(Joint &joint);

} // namespace vko::px
