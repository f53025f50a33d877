#pragma once

// A scene: one Bullet dynamics world with its actors, materials, filtering
// rules, notifications and queries. simulate() runs the fixed steps at once
// on the calling thread; the scene then counts as simulating until
// fetch_results(), which delivers the wake, sleep, contact and joint-break
// notifications gathered during the steps. The layer's callbacks from
// inside Bullet's step never throw; step listeners run between steps.

#include "platform/physx/actor.h"
#include "platform/physx/allocated.h"
#include "platform/physx/material.h"
#include "platform/physx/shape.h"
#include "platform/physx/types.h"

#include <cstdint>
#include <memory>
#include <optional>

class btDiscreteDynamicsWorld;

namespace vko::px {

class Sdk;
class Joint;
class Cloth;
struct ClothDesc;
class ForceField;
struct ForceFieldDesc;

enum TimeStepMethod : int {
    TIMESTEP_FIXED = 0,
    TIMESTEP_VARIABLE = 1,
};

enum SimulationStatus : uint32_t {
    RIGID_BODY_FINISHED = 1u << 0,
    PRIMARY_FINISHED = 1u << 2,
    ALL_FINISHED = RIGID_BODY_FINISHED | PRIMARY_FINISHED,
};

// Notifications, delivered during fetch_results on the fetching thread.
class UserNotify {
public:
    virtual ~UserNotify() = default;
    // True releases the joint; false leaves it (broken) to the caller.
    virtual bool on_joint_break(Joint &joint) = 0;
    virtual void on_wake(Actor **actors, uint32_t count) = 0;
    virtual void on_sleep(Actor **actors, uint32_t count) = 0;
};

enum ContactPairFlag : uint32_t {
    CONTACT_IGNORE_PAIR = 1u << 0,
    NOTIFY_ON_START_TOUCH = 1u << 1,
    NOTIFY_ON_END_TOUCH = 1u << 2,
    NOTIFY_ON_TOUCH = 1u << 3,
};

struct ContactPoint {
    Shape *shapes[2] = {nullptr, nullptr};
    Vec3 point;      // world, midway between the two surfaces
    Vec3 normal;     // world, from actors[1] towards actors[0]
    float separation = 0.0f;
};

struct ContactPair {
    Actor *actors[2] = {nullptr, nullptr};
    const ContactPoint *points = nullptr;
    uint32_t point_count = 0;
};

class UserContactReport {
public:
    virtual ~UserContactReport() = default;
    virtual void on_contact_notify(ContactPair &pair, uint32_t events) = 0;
};

// Called after each internal step with its length: joint breaking and the
// simple constraints Bullet lacks hook in here.
class StepListener {
public:
    virtual ~StepListener() = default;
    virtual void on_step(Scene &scene, float step_length) = 0;
};

// Told when an actor is about to be released, before its body leaves the
// world (joints attached to it let go here).
class ActorReleaseListener {
public:
    virtual ~ActorReleaseListener() = default;
    virtual void on_actor_release(Actor &actor) = 0;
};

enum FilterOp : int {
    FILTEROP_AND,
    FILTEROP_OR,
    FILTEROP_XOR,
    FILTEROP_NAND,
    FILTEROP_NOR,
    FILTEROP_NXOR,
    FILTEROP_SWAP_AND,
};

struct SceneDesc {
    Vec3 gravity;
    UserNotify *user_notify = nullptr;
    UserContactReport *user_contact_report = nullptr;
    float max_timestep = 1.0f / 60.0f;
    uint32_t max_iter = 8;
    TimeStepMethod time_step_method = TIMESTEP_FIXED;
    Bounds3 max_bounds; // empty: unbounded
    uint32_t sim_type = 0; // kept; never hardware
    bool ground_plane = false;
    bool bounds_planes = false;
    uint32_t flags = 0;
    uint32_t internal_thread_count = 0;
    uint32_t background_thread_count = 0;
    uint32_t thread_mask = 0;
    uint32_t sim_thread_mask = 0;
    uint32_t background_thread_mask = 0;
    uint32_t sim_thread_priority = 2;
    uint32_t worker_thread_priority = 2;
    uint32_t background_thread_priority = 2;
    uint32_t sim_thread_stack_size = 0;
    uint32_t worker_thread_stack_size = 0;
    uint32_t up_axis = 0;
    uint32_t subdivision_level = 5;
    uint32_t static_structure = 4;
    uint32_t dynamic_structure = 0;
    uint32_t dynamic_tree_rebuild_rate_hint = 100;
    uint32_t broad_phase_type = 0;
    uint32_t grid_cells_x = 0;
    uint32_t grid_cells_y = 0;
    uint32_t solver_batch_size = 32;

    bool is_valid() const;
};

// Compartments are kept as records: every actor simulates in the scene.
struct CompartmentDesc {
    uint32_t type = 0;
    uint32_t device_code = 0xffff0000u;
    float grid_hash_cell_size = 100.0f;
    uint32_t grid_hash_table_power = 8;
    uint32_t flags = 0;
    uint32_t thread_mask = 0;
    float time_scale = 1.0f;
};

class Compartment : public SdkAllocated {
public:
    explicit Compartment(const CompartmentDesc &desc) : _desc(desc) {}
    const CompartmentDesc &desc() const { return _desc; }
    void set_timing(float max_timestep, uint32_t max_iter, TimeStepMethod method);
    void get_timing(float &max_timestep, uint32_t &max_iter, TimeStepMethod &method) const;

private:
    CompartmentDesc _desc;
    float _max_timestep = 1.0f / 60.0f;
    uint32_t _max_iter = 8;
    TimeStepMethod _method = TIMESTEP_FIXED;
};

enum ShapesType : int {
    STATIC_SHAPES = 1,
    DYNAMIC_SHAPES = 2,
    ALL_SHAPES = STATIC_SHAPES | DYNAMIC_SHAPES,
};

struct RaycastHit {
    Shape *shape = nullptr;
    Vec3 world_impact;
    Vec3 world_normal;
    float distance = 0.0f;
    uint32_t face_id = 0;
    uint16_t material_index = 0;
};

class UserRaycastReport {
public:
    virtual ~UserRaycastReport() = default;
    // False stops the cast.
    virtual bool on_hit(const RaycastHit &hit) = 0;
};

enum SweepFlag : uint32_t {
    SWEEP_STATICS = 1u << 0,
    SWEEP_DYNAMICS = 1u << 1,
    SWEEP_ALL_HITS = 1u << 3, // else only the nearest hit
};

struct SweepQueryHit {
    float t = 0.0f; // fraction of the motion
    Shape *hit_shape = nullptr;
    Shape *sweep_shape = nullptr;
    void *user_data = nullptr;
    uint32_t face_id = 0;
    Vec3 point;
    Vec3 normal;
};

template <class T>
class UserEntityReport {
public:
    virtual ~UserEntityReport() = default;
    // A batch of results; false stops the query.
    virtual bool on_event(uint32_t count, T *entities) = 0;
};

// Asked of each candidate of a touch query: whether its body counts.
class TouchFilter {
public:
    virtual ~TouchFilter() = default;
    virtual bool takes(const Shape &shape) = 0;
};

// What a touch query tests: an oriented box, joined by up to two capsules.
// The box's bounds pick the candidates, or those of the bounds box when
// one is given (to take the capsules in).
struct TouchVolume {
    Box box;
    Capsule capsules[2];
    uint32_t capsule_count = 0;
    std::optional<Box> bounds_box;
};

class Scene : public SdkAllocated {
public:
    // Overlapping shape pairs the scene keeps; Bullet holds about a kilobyte
    // for each pair that touches. Scenes of thousands of bodies keep tens of
    // thousands; past this, bodies piled on one another (a file that gives
    // one object thousands of bodies) would take all memory.
    static constexpr uint32_t MAX_PAIRS = 1u << 18;

    ~Scene();

    Sdk &sdk() const;
    const SceneDesc &desc() const;

    void set_gravity(const Vec3 &gravity);
    Vec3 gravity() const;
    void set_timing(float max_timestep, uint32_t max_iter, TimeStepMethod method = TIMESTEP_FIXED);
    void get_timing(float &max_timestep, uint32_t &max_iter, TimeStepMethod &method) const;

    // Runs whole fixed steps for elapsed_time (plus the carried rest), at
    // most max_iter of them, and none once the SDK's step interrupt answers
    // true. Pairs refused at MAX_PAIRS are reported as "Too many pairs"
    // before the next step, or after the last.
    void simulate(float elapsed_time);
    bool flush_stream() { return true; }
    bool check_results(SimulationStatus status, bool block = false) const;
    // Ends the simulating state and delivers the notifications; error is
    // set to 0.
    bool fetch_results(SimulationStatus status, bool block = false, uint32_t *error = nullptr);
    bool is_simulating() const;

    Compartment *create_compartment(const CompartmentDesc &desc);
    uint32_t compartment_count() const;
    Compartment *compartment(uint32_t index) const;

    // Null (with a message) when the description does not validate.
    Actor *create_actor(const ActorDesc &desc);
    void release_actor(Actor &actor);
    uint32_t actor_count() const;
    Actor *const *actors() const;

    // Cloths simulate as soft bodies in the scene's world.
    Cloth *create_cloth(const ClothDesc &desc);
    void release_cloth(Cloth &cloth);
    uint32_t cloth_count() const;
    Cloth *const *cloths() const;

    // Null when the description does not validate; the field acts from the
    // next step on.
    ForceField *create_force_field(const ForceFieldDesc &desc);
    void release_force_field(ForceField &field);
    uint32_t force_field_count() const;

    // Index 0 is the default material and always exists.
    Material *create_material(const MaterialDesc &desc);
    void release_material(Material &material);
    Material *material_from_index(uint16_t index) const;
    Material *default_material() const { return material_from_index(0); }
    uint32_t material_count() const;

    // Filtering (see GroupsMask for the groups-mask rule).
    void set_group_collision_flag(uint16_t group1, uint16_t group2, bool enable);
    bool group_collision_flag(uint16_t group1, uint16_t group2) const;
    void set_actor_pair_flags(Actor &a, Actor &b, uint32_t contact_pair_flags);
    uint32_t actor_pair_flags(Actor &a, Actor &b) const;
    void set_actor_group_pair_flags(uint16_t group1, uint16_t group2, uint32_t flags);
    uint32_t actor_group_pair_flags(uint16_t group1, uint16_t group2) const;
    void set_filter_ops(FilterOp op0, FilterOp op1, FilterOp op2);
    void set_filter_bool(bool flag);
    void set_filter_constant0(const GroupsMask &mask);
    void set_filter_constant1(const GroupsMask &mask);
    bool filter_bool() const;
    // Whether two shapes may touch under every rule of the scene.
    bool shapes_may_touch(const Shape &a, const Shape &b) const;

    // Queries. Shapes whose group is not in active_groups, or whose mask
    // does not meet groups_mask, are never seen. The counts are of shapes
    // reported.
    uint32_t raycast_all_shapes(const Ray &ray, UserRaycastReport &report, ShapesType types,
                                uint32_t active_groups = 0xffffffffu, float max_dist = 3.4e38f,
                                uint32_t hint_flags = 0xffffffffu, const GroupsMask *groups_mask = nullptr) const;
    // Up to max_hits into hits (and, when given, every hit to the callback).
    uint32_t linear_capsule_sweep(const Capsule &capsule, const Vec3 &motion, uint32_t flags, void *user_data,
                                  uint32_t max_hits, SweepQueryHit *hits,
                                  UserEntityReport<SweepQueryHit> *callback,
                                  uint32_t active_groups = 0xffffffffu,
                                  const GroupsMask *groups_mask = nullptr) const;
    uint32_t overlap_aabb_shapes(const Bounds3 &bounds, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                 UserEntityReport<Shape *> *callback, uint32_t active_groups = 0xffffffffu,
                                 const GroupsMask *groups_mask = nullptr, bool accurate = false) const;
    uint32_t overlap_obb_shapes(const Box &box, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                UserEntityReport<Shape *> *callback, uint32_t active_groups = 0xffffffffu,
                                const GroupsMask *groups_mask = nullptr, bool accurate = false) const;
    // Whether the volume touches a shape the filter takes, among those
    // overlap_obb_shapes (not accurate) would list for its bounds box, in
    // that order and no more than max_shapes. Each candidate goes from the
    // broadphase straight into its contact tests, with no list made and
    // the volume's Bullet shapes made once for them all; the first touch
    // ends it. The filter must leave the scene as it is.
    bool touches_any(const TouchVolume &volume, ShapesType types, uint32_t max_shapes, TouchFilter &takes,
                     uint32_t active_groups = 0xffffffffu, const GroupsMask *groups_mask = nullptr) const;
    uint32_t overlap_sphere_shapes(const Sphere &sphere, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                   UserEntityReport<Shape *> *callback, uint32_t active_groups = 0xffffffffu,
                                   const GroupsMask *groups_mask = nullptr, bool accurate = false) const;
    uint32_t overlap_capsule_shapes(const Capsule &capsule, ShapesType types, uint32_t max_shapes, Shape **shapes,
                                    UserEntityReport<Shape *> *callback, uint32_t active_groups = 0xffffffffu,
                                    const GroupsMask *groups_mask = nullptr, bool accurate = false) const;
    // Whether the capsule touches any shape the filter lets through; always
    // the exact test.
    bool check_overlap_capsule(const Capsule &capsule, ShapesType types, uint32_t active_groups = 0xffffffffu,
                               const GroupsMask *groups_mask = nullptr) const;

    // Joints and the constraints the layer adds itself.
    btDiscreteDynamicsWorld &bullet_world() const;
    void add_step_listener(StepListener &listener);
    void remove_step_listener(StepListener &listener);
    // Told of every actor that goes.
    void add_actor_release_listener(ActorReleaseListener &listener);
    void remove_actor_release_listener(ActorReleaseListener &listener);
    // Told only when that actor goes (once, however often added); what is
    // attached to an actor listens so, and a release asks nobody else.
    void add_actor_release_listener(Actor &actor, ActorReleaseListener &listener);
    void remove_actor_release_listener(Actor &actor, ActorReleaseListener &listener);
    // A break found during a step, reported during the next fetch; when
    // the notify answers true, release (if given) is called for the joint.
    void queue_joint_break(Joint &joint, void (*release)(Joint &) = nullptr);
    // A joint released before the fetch is forgotten.
    void cancel_joint_break(Joint &joint);

    UserNotify *user_notify() const;
    void set_user_notify(UserNotify *notify);
    UserContactReport *user_contact_report() const;
    void set_user_contact_report(UserContactReport *report);

    struct State;
    State &state() const { return *_state; }
    Scene(Sdk &sdk, const SceneDesc &desc);

private:
    std::unique_ptr<State> _state;
};

} // namespace vko::px
