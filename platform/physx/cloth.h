#pragma once

// Cloths keep the values set on them and take no part in the simulation:
// there is no cloth solver behind the layer. The engine keeps them by
// handle.

#include "platform/physx/allocated.h"
#include "platform/physx/handle.h"
#include "platform/physx/shape.h"
#include "platform/physx/types.h"

#include <cstdint>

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

struct ClothDesc {
    Pose global_pose;
    void *cloth_mesh = nullptr; // kept as given
    float thickness = 0.01f;
    float density = 1.0f;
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
    float sleep_linear_velocity = -1.0f;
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
    Cloth(Scene &scene, const ClothDesc &desc) : scene_(scene), desc_(desc) {}

    Scene &scene() const { return scene_; }
    // Every value of the description, as last set.
    const ClothDesc &desc() const { return desc_; }
    ClothDesc &values() { return desc_; }
    uint32_t flags() const { return desc_.flags; }
    void set_flags(uint32_t flags) { desc_.flags = flags; }
    Bounds3 valid_bounds() const { return desc_.valid_bounds; }
    void set_valid_bounds(const Bounds3 &bounds) { desc_.valid_bounds = bounds; }
    // There are no particles: the bounds are empty and rays miss.
    Bounds3 world_bounds() const { return {}; }
    bool raycast(const Ray &, Vec3 &, uint32_t &) const { return false; }

private:
    Scene &scene_;
    ClothDesc desc_;
};

} // namespace vko::px
