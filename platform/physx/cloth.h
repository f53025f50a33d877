#pragma once

// Cloths of the layer: one Bullet soft body per cloth, made from a cooked
// cloth mesh. A node per mesh vertex, stretch links on the triangle edges,
// bending links across shared edges when asked for. After every step the
// cloth writes its shape into the caller's mesh data. A static (frozen) or
// sleeping cloth is taken out of the Bullet world, so it costs nothing per
// step. The engine keeps cloths by handle.

#include "platform/physx/allocated.h"
#include "platform/physx/handle.h"
#include "platform/physx/shape.h"
#include "platform/physx/types.h"

#include <cstdint>
#include <memory>

class btSoftBody;

namespace vko::px {

class Scene;
class Compartment;

// Where a cloth writes its shape: strided arrays the caller owns, each with
// a counter the cloth sets and a capacity it never passes.
struct MeshData {
    enum Flag : uint32_t { SIXTEEN_BIT_INDICES = 1 };

    void *positions = nullptr;
    void *normals = nullptr;
    uint32_t position_stride = 0, normal_stride = 0;
    uint32_t max_vertices = 0;
    uint32_t *vertex_count = nullptr;
    void *indices = nullptr;
    uint32_t index_stride = 0;
    uint32_t max_indices = 0;
    uint32_t *index_count = nullptr;
    void *parent_indices = nullptr;
    uint32_t parent_index_stride = 0;
    uint32_t max_parent_indices = 0;
    uint32_t *parent_index_count = nullptr;
    uint32_t *dirty_buffers = nullptr; // none
    uint32_t flags = 0;
};

// The cloth flags the layer acts on; the others are kept as values.
enum ClothFlag : uint32_t {
    CLOTH_PRESSURE = 1,
    CLOTH_STATIC = 2,
    CLOTH_DISABLE_COLLISION = 4,
    CLOTH_GRAVITY = 32,
    CLOTH_BENDING = 64,
    CLOTH_DAMPING = 256,
    CLOTH_TEARABLE = 4096,
    CLOTH_VALIDBOUNDS = 32768,
};

// Attachment flags: two-way anchors pull their body; tearable is kept.
enum : uint32_t { CLOTH_ATTACHMENT_TWOWAY = 1, CLOTH_ATTACHMENT_TEARABLE = 2 };

// Force modes of the velocity changes (other modes act as forces).
enum : int32_t { FORCE_MODE_FORCE = 0, FORCE_MODE_IMPULSE = 1, FORCE_MODE_VELOCITY_CHANGE = 2 };

struct ClothDesc {
    Pose global_pose;
    void *cloth_mesh = nullptr; // a ClothMesh
    float thickness = 0.01f;
    float density = 1.0f; // kg per m2
    float bending_stiffness = 1.0f;
    float stretching_stiffness = 1.0f;
    float damping_coefficient = 0.5f;
    float friction = 0.5f;
    float pressure = 1.0f;
    float tear_factor = 1.5f;
    float collision_response_coefficient = 0.2f;
    float attachment_response_coefficient = 0.2f;
    float attachment_tear_factor = 1.5f;
    float to_fluid_response_coefficient = 1.0f;
    float from_fluid_response_coefficient = 1.0f;
    float min_adhere_velocity = 1.0f;
    uint32_t solver_iterations = 5;
    Vec3 external_acceleration;
    Vec3 wind_acceleration;
    float wake_up_counter = 20.0f * 0.02f;
    float sleep_linear_velocity = -1.0f; // below 0: the layer's own
    uint16_t collision_group = 0;
    GroupsMask groups_mask;
    uint16_t force_field_material = 0;
    Bounds3 valid_bounds;
    float relative_grid_spacing = 0.25f;
    uint32_t flags = 0;
    MeshData mesh_data;
    void *user_data = nullptr;
    const char *name = nullptr; // not copied
    Compartment *compartment = nullptr;
};

class Cloth : public Handled<Cloth>, public SdkAllocated {
public:
    // Without a cloth mesh the cloth keeps its values and has no nodes.
    Cloth(Scene &scene, const ClothDesc &desc);
    ~Cloth();

    Scene &scene() const;
    // Every value of the description, as last set.
    const ClothDesc &desc() const;
    ClothDesc &values();
    uint32_t flags() const;
    void set_flags(uint32_t flags);
    Bounds3 valid_bounds() const;
    void set_valid_bounds(const Bounds3 &bounds);
    void set_external_acceleration(const Vec3 &acceleration);
    // The nodes' box after the last step; empty without nodes.
    Bounds3 world_bounds() const;
    // The nearest triangle hit along the endless ray, and its vertex
    // nearest to the hit.
    bool raycast(const Ray &ray, Vec3 &hit, uint32_t &vertex) const;

    uint32_t vertex_count() const;
    Vec3 position(uint32_t vertex) const;
    Vec3 velocity(uint32_t vertex) const;

    bool is_sleeping() const;
    void wake_up(float wake_counter);
    void put_to_sleep();

    // Vertex numbers past the nodes are ignored throughout.
    void attach_vertex_to_global_position(uint32_t vertex, const Vec3 &position);
    // The nodes inside the shape.
    void attach_to_shape(const Shape &shape, uint32_t flags);
    // The nodes that touched a shape in the last step.
    void attach_to_colliding_shapes(uint32_t flags);
    void attach_vertex_to_shape(uint32_t vertex, const Shape &shape, const Vec3 &local_position, uint32_t flags);
    void free_vertex(uint32_t vertex);
    void detach_from_shape(const Shape &shape);
    void add_force_at_vertex(const Vec3 &force, uint32_t vertex, int32_t mode);
    // Falls linearly from the magnitude at the position to 0 at the radius.
    void add_force_at_pos(const Vec3 &position, float magnitude, float radius, int32_t mode);
    // Splits the vertex; false when the mesh data hold no room for another.
    bool tear_vertex(uint32_t vertex, const Vec3 &normal);

    // The Bullet side, for the layer and for tests; null without nodes.
    btSoftBody *soft_body() const;

    struct State;
    State &state() const { return *_state; }

private:
    std::unique_ptr<State> _state;
};

} // namespace vko::px
