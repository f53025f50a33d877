#pragma once

// Shapes: the collision geometry of an actor, each with its local pose,
// shape group (0-31), 128-bit groups mask and material index. The type
// numbers are fixed: 1 sphere, 2 box, 3 capsule (along local y), 4 wheel
// (keeps its values only), 5 convex mesh, 6 triangle mesh.

#include "platform/physx/allocated.h"
#include "platform/physx/handle.h"
#include "platform/physx/types.h"

#include <cstdint>
#include <memory>

class btCollisionShape;

namespace vko::px {

class Actor;
class ConvexMesh;
class TriangleMesh;
struct CcdSkeleton;

enum ShapeType : int {
    SHAPE_SPHERE = 1,
    SHAPE_BOX = 2,
    SHAPE_CAPSULE = 3,
    SHAPE_WHEEL = 4,
    SHAPE_CONVEX = 5,
    SHAPE_MESH = 6,
};

enum ShapeFlag : uint32_t {
    SHAPE_VISUALIZATION = 1u << 3,
    SHAPE_DISABLE_COLLISION = 1u << 4, // touches nothing; queries still see it
    SHAPE_DISABLE_RAYCASTING = 1u << 6,
};

// Two shapes may touch when
// (A.w0 & B.w2) | (A.w1 & B.w3) | (A.w2 & B.w0) | (A.w3 & B.w1) != 0:
// words 0-1 are the classes a shape is in, words 2-3 those it meets.
struct GroupsMask {
    uint32_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    bool operator==(const GroupsMask &) const = default;
};

bool groups_masks_meet(const GroupsMask &a, const GroupsMask &b);

struct ShapeDesc {
    virtual ~ShapeDesc() = default;
    ShapeType type() const { return _type; }

    Pose local_pose;
    uint32_t flags = SHAPE_VISUALIZATION;
    uint16_t group = 0;
    uint16_t material_index = 0;
    CcdSkeleton *ccd_skeleton = nullptr;
    float density = 1.0f;
    float mass = -1.0f; // above 0: the shape's mass, density unused
    float skin_width = -1.0f; // below 0: the SDK's
    void *user_data = nullptr;
    const char *name = nullptr; // copied by the shape
    GroupsMask groups_mask;

    virtual bool is_valid() const;

protected:
    explicit ShapeDesc(ShapeType type) : _type(type) {}
    ShapeDesc(const ShapeDesc &) = default;
    ShapeDesc &operator=(const ShapeDesc &) = default;

private:
    ShapeType _type;
};

struct SphereShapeDesc : ShapeDesc {
    SphereShapeDesc() : ShapeDesc(SHAPE_SPHERE) {}
    float radius = 1.0f;
    bool is_valid() const override;
};

struct BoxShapeDesc : ShapeDesc {
    BoxShapeDesc() : ShapeDesc(SHAPE_BOX) {}
    Vec3 dimensions{1.0f, 1.0f, 1.0f}; // half extents
    bool is_valid() const override;
};

// The segment runs along local y, height long, centred at the local origin.
struct CapsuleShapeDesc : ShapeDesc {
    CapsuleShapeDesc() : ShapeDesc(SHAPE_CAPSULE) {}
    float radius = 1.0f;
    float height = 1.0f;
    uint32_t capsule_flags = 0;
    bool is_valid() const override;
};

// The slip-to-force curve of a tire, kept as set.
struct TireFunctionDesc {
    float extremum_slip = 1.0f;
    float extremum_value = 0.02f;
    float asymptote_slip = 2.0f;
    float asymptote_value = 0.01f;
    float stiffness_factor = 1000000.0f;
    bool operator==(const TireFunctionDesc &) const = default;
};

// A ray-cast wheel: it takes no part in collisions or queries, but each
// step it pushes its actor from the ground under it.
struct WheelShapeDesc : ShapeDesc {
    WheelShapeDesc() : ShapeDesc(SHAPE_WHEEL) {}
    float radius = 1.0f;
    float suspension_travel = 1.0f;
    float suspension_spring = 0.0f;
    float suspension_damper = 0.0f;
    float suspension_target_value = 0.0f;
    float inverse_wheel_mass = 1.0f;
    uint32_t wheel_flags = 0;
    float motor_torque = 0.0f;
    float brake_torque = 0.0f;
    float steer_angle = 0.0f;
    TireFunctionDesc longitudal_tire_force_function;
    TireFunctionDesc lateral_tire_force_function;
    bool is_valid() const override;
};

enum WheelFlag : uint32_t {
    WHEEL_AXIS_CONTACT_NORMAL = 1u << 0,
    WHEEL_INPUT_LAT_SLIPVELOCITY = 1u << 1,
    WHEEL_INPUT_LNG_SLIPVELOCITY = 1u << 2,
};

// Where a wheel stood on the ground at the last step (world frame, metres).
struct WheelContactData {
    Vec3 contact_point;
    Vec3 contact_normal;
    Vec3 longitudal_direction;
    Vec3 lateral_direction;
    float contact_force = 0.0f; // the suspension's, newtons
    float longitudal_slip = 0.0f;
    float lateral_slip = 0.0f;
    float longitudal_impulse = 0.0f;
    float lateral_impulse = 0.0f;
    uint16_t other_shape_material_index = 0;
    float contact_position = 0.0f; // along the ray from the wheel's origin
};

struct ConvexShapeDesc : ShapeDesc {
    ConvexShapeDesc() : ShapeDesc(SHAPE_CONVEX) {}
    ConvexMesh *mesh = nullptr;
    uint32_t mesh_flags = 0;
    bool is_valid() const override;
};

struct TriangleMeshShapeDesc : ShapeDesc {
    TriangleMeshShapeDesc() : ShapeDesc(SHAPE_MESH) {}
    TriangleMesh *mesh = nullptr;
    uint32_t mesh_flags = 0;
    bool is_valid() const override;
};

class Shape : public Handled<Shape>, public SdkAllocated {
public:
    ~Shape();

    ShapeType type() const;
    Actor &actor() const;
    const char *name() const;
    void set_name(const char *name);
    void *user_data = nullptr;

    Pose local_pose() const;
    void set_local_pose(const Pose &pose);
    Pose global_pose() const;

    uint16_t group() const;
    void set_group(uint16_t group);
    GroupsMask groups_mask() const;
    void set_groups_mask(const GroupsMask &mask);
    uint16_t material_index() const;
    void set_material_index(uint16_t index);
    uint32_t flags() const;
    void raise_flag(ShapeFlag flag);
    void clear_flag(ShapeFlag flag);
    bool read_flag(ShapeFlag flag) const;
    float density() const;
    float mass() const;
    float skin_width() const;
    CcdSkeleton *ccd_skeleton() const;

    // The kind's own values (0 or null for other kinds).
    float radius() const; // sphere, capsule, wheel
    void set_radius(float radius); // sphere, capsule, wheel
    float height() const; // capsule
    void set_height(float height);
    Vec3 dimensions() const; // box half extents
    void set_dimensions(const Vec3 &half_extents);
    ConvexMesh *convex_mesh() const;
    TriangleMesh *triangle_mesh() const;
    // The description the shape was made from, with its current values.
    const ShapeDesc &desc() const;
    // Wheels keep their values in here.
    WheelShapeDesc *wheel();
    // Wheels: the axle's speed (rad/s) and the ground shape touched at the
    // last step with where (null and untouched data when in the air).
    float axle_speed() const;
    void set_axle_speed(float speed);
    Shape *contact(WheelContactData &data) const;

    // World-space forms of the shape.
    Bounds3 world_bounds() const;
    Box world_obb() const; // the box of a box, else the oriented local bounds
    bool world_sphere(Sphere &sphere) const; // spheres only
    bool world_capsule(Capsule &capsule) const; // capsules only

    bool check_overlap_aabb(const Bounds3 &bounds) const;
    bool check_overlap_obb(const Box &box) const;
    bool check_overlap_sphere(const Sphere &sphere) const;
    bool check_overlap_capsule(const Capsule &capsule) const;

    // Triangle meshes: the triangles whose world bounds meet the world box,
    // at most max_triangles of their indices into out; the count written.
    uint32_t overlap_aabb_triangles(const Bounds3 &world_box, uint32_t max_triangles, uint32_t *out) const;
    // A triangle of a convex or triangle mesh in world space; false for
    // another kind or an index past the mesh.
    bool world_triangle(uint32_t index, Vec3 (&corners)[3]) const;

    // The shape's own Bullet shape (null for wheels); its user pointer is
    // this shape.
    btCollisionShape *bullet_shape() const;

    struct State;
    State &state() const { return *_state; }
    Shape(Actor &actor, const ShapeDesc &desc);

private:
    std::unique_ptr<State> _state;
};

} // namespace vko::px
