#pragma once

// The state behind the layer's public classes, shared by its sources only:
// callers never include this.

#include "platform/physx/actor.h"
#include "platform/physx/bulletmath.h"
#include "platform/physx/cloth.h"
#include "platform/physx/forcefield.h"
#include "platform/physx/orderedset.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"
#include "platform/physx/shape.h"

#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vko::px {

class Mesh;

// Bullet objects and shapes made by the layer carry these in their user
// index, so that the layer tells its own from a raw Bullet world's.
constexpr int ACTOR_TAG = 0x50584131;
constexpr int SHAPE_TAG = 0x50585331;
constexpr int CLOTH_TAG = 0x50584331; // soft bodies and their collision shapes
// A body's second user index: its friction and restitution are those of its
// one shape's material.
constexpr int ONE_MATERIAL = 1;

inline Actor *actor_of(const btCollisionObject *object)
{
    return object && object->getUserIndex() == ACTOR_TAG ? static_cast<Actor *>(object->getUserPointer()) : nullptr;
}

inline Shape *shape_of(const btCollisionShape *shape)
{
    return shape && shape->getUserIndex() == SHAPE_TAG ? static_cast<Shape *>(shape->getUserPointer()) : nullptr;
}

inline Cloth *cloth_of(const btCollisionObject *object)
{
    return object && object->getUserIndex() == CLOTH_TAG ? static_cast<Cloth *>(object->getUserPointer()) : nullptr;
}

inline Cloth *cloth_of(const btCollisionShape *shape)
{
    return shape && shape->getUserIndex() == CLOTH_TAG ? static_cast<Cloth *>(shape->getUserPointer()) : nullptr;
}

// A node held by a rigid body at a point of the body's frame.
struct Anchor {
    uint32_t node;
    Handle<Shape> shape;
    btRigidBody *body;
    btVector3 local;
    float influence; // 1 pulls the body too, 0 leaves it alone
};

struct Cloth::State : SdkAllocated {
    Scene &scene;
    Cloth &self;
    ClothDesc desc; // current values
    btSoftBodyWorldInfo info; // the cloth's own: its gravity is the nodes' whole acceleration
    std::unique_ptr<btSoftBody> body; // null without a mesh
    std::vector<btScalar> masses; // kg, as if no node were held
    std::vector<uint8_t> pinned;
    std::vector<uint32_t> parents;
    std::vector<Anchor> anchors;
    std::vector<Anchor> followers; // the one-way ones
    uint32_t capacity = 0; // vertices the mesh data hold
    Bounds3 bounds;
    bool in_world = false;
    bool sleeping = false;
    float wake_left = 0.0f;

    State(Scene &scene, Cloth &self, const ClothDesc &desc);
    ~State();
    void build(const Mesh &mesh);
    void apply_flags();
    bool steps() const;
    void sync_world();
    void leave_world();
    void before_step();
    void after_step(float dt);
    void hold_outside_valid_bounds();
    void write_mesh_data();
    void write_indices();
    void refresh_constants();
    void set_inverse_mass(uint32_t vertex);
    void rebuild_anchors();
    void follow_bodies();
    void anchor(uint32_t vertex, const Shape &shape, const btVector3 &world_point, uint32_t flags);
    // Drops the anchors on a body about to go.
    void forget(const btRigidBody *rigid);
    void wake(float counter);
    bool has(uint32_t vertex) const;
    void push(btSoftBody::Node &node, const btVector3 &amount, int32_t mode);
    void split(uint32_t vertex, const btVector3 &normal);
    // Whether the cloth meets the shape under the scene's pair rule.
    bool may_touch(const Shape &shape) const;
};

// What a wheel carries from one step to the next.
struct WheelState {
    float axle_speed = 0.0f;
    Handle<Shape> ground; // none while in the air
    WheelContactData contact;
};

struct Shape::State : SdkAllocated {
    Actor &actor;
    Shape &self;
    std::unique_ptr<ShapeDesc> desc; // the kind's description, current values
    std::string name;
    std::unique_ptr<btCollisionShape> bullet; // null for wheels
    Mesh *mesh = nullptr; // referenced while the shape lives
    WheelState wheel;

    State(Actor &actor, Shape &self, std::unique_ptr<ShapeDesc> desc) : actor(actor), self(self), desc(std::move(desc)) {}
    void make_bullet_shape();
    void remake();
    float volume() const;
    // Wheels have no geometry; meshes take no part in mass.
    bool collides() const { return bullet != nullptr; }
};

// What the pair filter reads of a shape. Bullet asks the filter for every
// overlapping pair at every step, so each actor keeps these in one array.
struct ShapeFilter {
    uint32_t group;
    GroupsMask mask;
};

// What a query asks of a shape, one record per shape in the shapes' order,
// remade by the same calls that refilter (and by the shape's flags), so
// that a candidate costs one read here instead of a walk through states.
struct ShapeQueryRecord {
    Shape *shape = nullptr;
    btCollisionShape *bullet = nullptr; // null for wheels: no query sees them
    GroupsMask mask;
    uint32_t flags = 0; // the shape's own
    uint16_t group = 0;
    uint16_t material_index = 0;
};

struct Actor::State : SdkAllocated {
    Scene &scene;
    // What every query candidate reads comes first, in one cache line.
    bool dynamic = false;
    uint32_t actor_flags = 0;
    std::unique_ptr<btCompoundShape> compound;
    std::unique_ptr<btRigidBody> body_object;
    const ShapeQueryRecord *queried = nullptr; // in the shapes' order: the one held here, or the list's
    size_t queried_count = 0;
    ShapeQueryRecord one_queried; // most actors have one shape
    std::vector<ShapeQueryRecord> queried_list;
    std::string name;
    Compartment *compartment = nullptr;
    uint32_t serial = 0; // names the actor in pair tables
    uint16_t group = 0;
    uint16_t dominance_group = 0;
    uint32_t contact_report_flags = 0;
    BodyDesc body; // current values of a dynamic actor
    Pose mass_local; // mass frame in the actor frame
    Pose mass_local_inverse; // kept with it: every pose read needs it
    float mass = 0.0f;
    Vec3 inertia;
    std::vector<Shape *> shapes;
    std::vector<ShapeFilter> filters; // of the shapes that may touch anything
    std::unique_ptr<btEmptyShape> empty;
    bool in_world = false;
    bool has_kinematic_target = false;
    btTransform kinematic_target;
    bool was_sleeping = false;
    // Forces and torques (world frame) added since the last simulate. Bullet
    // clears its own after every step; these go in again before each step
    // of the next simulate, so that a force acts over the whole of it.
    btVector3 held_force{0, 0, 0};
    btVector3 held_torque{0, 0, 0};
    bool holds_force = false;
    // Told before the actor goes: the joints attached to it, so that a
    // release asks only these.
    std::vector<ActorReleaseListener *> release_listeners;
    // The actors this one has pair flags with, so that a release forgets
    // its pairs without a walk over every pair.
    std::vector<Actor *> flagged_partners;

    explicit State(Scene &scene) : scene(scene) {}
    bool kinematic() const { return dynamic && (body.flags & BODY_KINEMATIC); }
    bool moves() const { return dynamic && !(body.flags & BODY_KINEMATIC); }
    btTransform child_transform(const Shape &shape) const;
    // Puts the shapes into the body again after shapes or mass frame changed.
    void rebuild_collision_shape();
    void apply_mass();
    void apply_body_flags();
    void apply_sleep_thresholds();
    void apply_collision_flags();
    // Pairs are filtered when made: re-adding makes them anew.
    void refilter();
    // Also the query records.
    void update_filters();
    void refresh_material();
    // The wake counter is the quiet time left before Bullet may deactivate.
    void wake(float wake_counter);
    void set_velocity(void (btRigidBody::*setter)(const btVector3 &), const Vec3 &velocity);
    // The motion threshold and swept sphere Bullet reads, under the SDK's
    // continuous-collision switch.
    void apply_ccd();
    void add_to_world();
    void remove_from_world();
    Shape *shape_for_child(int child_index) const;
};

struct QueuedBreak {
    Joint *joint;
    void (*release)(Joint &);
};

struct QueuedContact {
    Handle<Actor> actors[2];
    std::vector<ContactPoint> points;
    std::vector<Handle<Shape>> shapes; // two per point
};

struct Scene::State : SdkAllocated {
    Scene &scene;
    Sdk &sdk;
    SceneDesc desc;
    std::unique_ptr<btSoftBodyRigidBodyCollisionConfiguration> configuration;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<btOverlappingPairCache> pair_cache;
    std::unique_ptr<btBroadphaseInterface> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    std::unique_ptr<btSoftRigidDynamicsWorld> world;
    std::unique_ptr<btOverlapFilterCallback> pair_filter;

    float max_timestep = 1.0f / 60.0f;
    uint32_t max_iter = 8;
    TimeStepMethod method = TIMESTEP_FIXED;
    float accumulator = 0.0f;
    bool simulating = false;

    // In the order they were made, which the passes after a step follow.
    OrderedSet<Actor> actors;
    std::vector<Material *> materials; // by index; null where released
    std::vector<Compartment *> compartments;
    std::vector<Cloth *> cloths;
    std::vector<ForceField *> force_fields;
    std::minstd_rand random; // the force fields' noise
    uint32_t next_serial = 1;

    uint32_t group_collision[32]; // bit b of word a: groups a and b touch
    std::unordered_map<uint64_t, uint32_t> actor_pair_flags;
    std::unordered_map<uint32_t, uint32_t> actor_group_pair_flags;
    FilterOp filter_ops[3] = {FILTEROP_OR, FILTEROP_OR, FILTEROP_AND};
    bool filter_bool = false;
    GroupsMask filter_constant[2];

    std::vector<Handle<Actor>> wheeled; // actors that got a wheel; one may be gone
    OrderedSet<StepListener> step_listeners;
    std::vector<ActorReleaseListener *> release_listeners; // told of every actor

    // The moving actors (dynamic, not kinematic) with their Bullet bodies,
    // sleep state and own angular speed limit side by side, in the scene's
    // order, so that the passes after a step read only this array and the
    // bodies. Rebuilt before use once anything it mirrors changed.
    struct Mover {
        btRigidBody *body;
        Actor *actor;
        float max_angular_velocity; // below 0: the SDK's
        bool was_sleeping;
    };
    std::vector<Mover> movers;
    bool movers_stale = true;
    // Actors given a kinematic target since the last step; one may appear
    // twice or be gone.
    std::vector<Handle<Actor>> kinematic_targets;
    // Actors holding forces for the next simulate; one may be gone.
    std::vector<Handle<Actor>> forced;

    std::vector<Handle<Actor>> woken, slept;
    std::vector<QueuedContact> contacts;
    std::vector<QueuedBreak> breaks;
    std::unordered_set<uint64_t> touching; // actor pairs in contact after the last step

    State(Scene &scene, Sdk &sdk, const SceneDesc &desc);
    void step(float dt);
    void apply_held_forces();
    void drop_held_forces();
    // Every actor takes the SDK's continuous-collision switch again.
    void refresh_ccd();
    // Ray-casts every wheel of every awake wheeled actor and pushes the
    // actors (wheel.cpp).
    void step_wheels(float dt);
    // Gives the moving bodies inside each force field its kernel's push
    // (forcefield.cpp).
    void step_force_fields(float dt);
    void note_wheel(Actor &actor);
    void after_step(float dt);
    // "Too many pairs" once for the pairs refused since it was last told.
    void report_refused_pairs();
    void find_sleep_changes();
    std::vector<Mover> &current_movers();
    void find_new_touches();
    bool reports_contacts() const { return !actor_group_pair_flags.empty(); }
    void deliver();
    bool actors_may_touch(const Actor &a, const Actor &b) const;
    bool filters_pass(const ShapeFilter &a, const ShapeFilter &b) const;
    // The groups-mask part of the pair rule, under the scene's filter setting.
    bool masks_pass(const GroupsMask &a, const GroupsMask &b) const;
    void refilter_all();
    void refresh_materials();
};

inline uint64_t pair_key(uint32_t a, uint32_t b)
{
    return a < b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a;
}

} // namespace vko::px
