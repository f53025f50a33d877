#pragma once

// The deferred physics queue: the one program-wide list of changes to
// physics objects. While the scene simulates no object of it may change,
// so changes wait here and run in request order right after the fetch;
// between a fetch and the next simulate (direct mode) each runs at once.
// Items hold generation-checked handles: an object released before its
// item runs is skipped with one warning instead of being touched.
// Main thread only.

#include "platform/physx/actor.h"
#include "platform/physx/cloth.h"
#include "platform/physx/joint.h"
#include "platform/physx/mesh.h"
#include "platform/physx/shape.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vko {

class Physics;

class PhysicsQueue : public AutoCreatedSingleton<PhysicsQueue> {
public:
    enum Kind : int32_t {
        MOVE_GLOBAL_POSE = 1,
        ADD_FORCE = 2,
        ADD_FORCE_AT_POS = 3,
        ADD_TORQUE = 4,
        WAKE_UP = 5,
        SET_MOTOR_TORQUE = 6,
        SET_BRAKE_TORQUE = 7,
        SET_STEER_ANGLE = 8,
        SET_LINEAR_VELOCITY = 9,
        SET_ANGULAR_VELOCITY = 10,
        SET_GLOBAL_POSITION = 11,
        SET_GLOBAL_ORIENTATION_QUAT = 12,
        MOVE_GLOBAL_POSITION = 13,        // nothing produces it
        MOVE_GLOBAL_ORIENTATION_QUAT = 14, // nothing produces it
        SET_GLOBAL_POSE = 15,
        SET_CMASS_OFFSET_LOCAL_POSITION = 16,
        RELEASE_SHAPE = 17,
        SET_GROUP = 18,
        SET_GROUPS_MASK = 19,
        RELEASE_ACTOR = 20,
        RELEASE_CONVEX_MESH = 21,
        RELEASE_TRIANGLE_MESH = 22,
        SET_SPHERE_RADIUS = 23,
        SET_CAPSULE_RADIUS = 24,
        SET_CAPSULE_RADIUS_2 = 25, // nothing produces it
        CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION = 26,
        CLOTH_ATTACH_TO_SHAPE = 27,
        CLOTH_ATTACH_TO_COLLIDING_SHAPES = 28,
        CLOTH_ATTACH_VERTEX_TO_SHAPE = 29,
        CLOTH_FREE_VERTEX = 30,
        CLOTH_DETACH_FROM_SHAPE = 31,
        CLOTH_SET_EXTERNAL_ACCELERATION = 32,
        CLOTH_ADD_FORCE_AT_VERTEX = 33,
        CLOTH_ADD_FORCE_AT_POS = 34,
        CLOTH_TEAR_VERTEX = 35,
        SET_LATERAL_TIRE_FUNCTION = 36,
        SET_LONGITUDAL_TIRE_FUNCTION = 37,
        PUT_TO_SLEEP = 38,
        RAISE_ACTOR_FLAG = 39,
        CLEAR_ACTOR_FLAG = 40,
        CLOTH_RAISE_FLAGS = 41,
        CLOTH_CLEAR_FLAGS = 42,
        CLOTH_WAKE_UP = 43,
        CREATE_SHAPE = 44,
        RAISE_BODY_FLAG = 45,
        CLEAR_BODY_FLAG = 46,
        SET_MATERIAL = 47,
        LOAD_D6_DESC = 48,
        CLOTH_SET_VALID_BOUNDS = 49,
    };

    // Scalars and vectors of the kinds that carry only those.
    struct Values {
        px::Vec3 vector_a;
        px::Vec3 vector_b;
        int32_t integer_a;
        int32_t integer_b;
        float float_a;
        float float_b;
        bool wake;
    };
    struct D6Load {
        px::Handle<px::Joint> joint;
        const px::D6JointDesc *desc; // owned by the queue
    };
    // One change as a caller sees it: its kind, the objects it acts on and,
    // in the union, what its kind reads. The list itself keeps a smaller
    // record per kind; this form is for making items by hand and reading
    // the list back.
    struct Item {
        int32_t kind = 0;
        px::Handle<px::Actor> actor;
        px::Handle<px::Shape> shape;
        px::Handle<px::Cloth> cloth;
        union Operands {
            Operands() { std::memset(static_cast<void *>(this), 0, sizeof *this); } // a bare item names nothing alive
            Values values;
            px::Pose pose;
            px::Quat quaternion;
            px::GroupsMask groups_mask;
            px::TireFunctionDesc tire_function;
            px::Bounds3 bounds;
            px::Scene *scene; // the scene outlives its queue runs
            px::Handle<px::Mesh> mesh;
            const px::ShapeDesc *shape_desc; // owned by the producer
            D6Load d6;
        } with;
    };

    PhysicsQueue();
    ~PhysicsQueue();

    bool direct() const;
    void set_direct(bool direct);
    size_t size() const;
    // What waits for the next run, in order, copied out of the list: valid
    // until the next call; for tests and tools, not for every frame.
    const std::vector<Item> &items() const;
    size_t owned_count() const;

    // Carries out every item in order, also those added meanwhile, then
    // empties the list and frees the owned descriptions.
    void run();
    // Carries the item out now or appends it. Kinds outside 1 to 49 raise
    // "Unknown item in physics queue " when carried out.
    void add(const Item &item);

    // Vectors, quaternions and poses are checked first: a bad one raises
    // ("bad force", "bad position", ...) and nothing is queued.
    void move_global_pose(px::Actor &actor, const px::Pose &pose);
    void add_force(px::Actor &actor, const px::Vec3 &force, int32_t mode, bool wake);
    void add_force_at_pos(px::Actor &actor, const px::Vec3 &force, const px::Vec3 &position, int32_t mode);
    void add_torque(px::Actor &actor, const px::Vec3 &torque, int32_t mode);
    void wake_up(px::Actor &actor, float wake_counter);
    void set_motor_torque(px::Shape &wheel, float torque);
    void set_brake_torque(px::Shape &wheel, float torque);
    void set_steer_angle(px::Shape &wheel, float angle);
    void set_linear_velocity(px::Actor &actor, const px::Vec3 &velocity);
    void set_angular_velocity(px::Actor &actor, const px::Vec3 &velocity);
    void set_global_position(px::Actor &actor, const px::Vec3 &position);
    void set_global_orientation_quat(px::Actor &actor, const px::Quat &orientation);
    void set_global_pose(px::Actor &actor, const px::Pose &pose);
    void set_cmass_offset_local_position(px::Actor &actor, const px::Vec3 &position);
    void release_shape(px::Actor &actor, px::Shape &shape);
    void set_group(px::Shape &shape, int32_t group);
    void set_groups_mask(px::Shape &shape, const px::GroupsMask &mask);
    void release_actor(px::Scene &scene, px::Actor &actor);
    void release_convex_mesh(px::ConvexMesh &mesh);
    void release_triangle_mesh(px::TriangleMesh &mesh);
    void set_sphere_radius(px::Shape &shape, float radius);
    void set_capsule_radius(px::Shape &shape, float radius);
    void cloth_attach_vertex_to_global_position(px::Cloth &cloth, int32_t vertex, const px::Vec3 &position);
    void cloth_attach_to_shape(px::Cloth &cloth, px::Shape &shape, int32_t flags);
    void cloth_attach_to_colliding_shapes(px::Cloth &cloth, int32_t flags);
    void cloth_attach_vertex_to_shape(px::Cloth &cloth, int32_t vertex, px::Shape &shape,
                                      const px::Vec3 &local_position, int32_t flags);
    void cloth_free_vertex(px::Cloth &cloth, int32_t vertex);
    void cloth_detach_from_shape(px::Cloth &cloth, px::Shape &shape);
    void cloth_set_external_acceleration(px::Cloth &cloth, const px::Vec3 &acceleration);
    void cloth_add_force_at_vertex(px::Cloth &cloth, const px::Vec3 &force, int32_t vertex, int32_t mode);
    void cloth_add_force_at_pos(px::Cloth &cloth, const px::Vec3 &position, float magnitude, float radius,
                                int32_t mode);
    void cloth_tear_vertex(px::Cloth &cloth, int32_t vertex, const px::Vec3 &normal);
    void set_lateral_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function);
    void set_longitudal_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function);
    void put_to_sleep(px::Actor &actor);
    void raise_actor_flag(px::Actor &actor, int32_t flag);
    void clear_actor_flag(px::Actor &actor, int32_t flag);
    void cloth_raise_flags(px::Cloth &cloth, int32_t flags);
    void cloth_clear_flags(px::Cloth &cloth, int32_t flags);
    void cloth_wake_up(px::Cloth &cloth, float wake_counter);
    void create_shape(px::Actor &actor, const px::ShapeDesc &desc);
    void raise_body_flag(px::Actor &actor, int32_t flag);
    void clear_body_flag(px::Actor &actor, int32_t flag);
    void set_material(px::Shape &shape, int32_t material_index);
    // The description is copied: the producer may change its own at once.
    void load_d6_desc(px::Joint &joint, const px::D6JointDesc &desc);
    void cloth_set_valid_bounds(px::Cloth &cloth, const px::Bounds3 &bounds);

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vko
