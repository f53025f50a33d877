#pragma once

// Convex, triangle and cloth meshes of the physics layer: cooked data made
// live. A convex or triangle mesh owns the one Bullet shape that every layer
// shape using it shares, and counts those shapes: a mesh still in use refuses
// to be released. A cloth mesh keeps its vertices, triangles and flags for
// the cloths made from it. The engine keeps meshes by handle; a released
// mesh answers dead.

#include "platform/physx/handle.h"

#include <cstdint>
#include <memory>

class btCollisionShape;

namespace vko::px {

// Mesh description flags (the values callers pass as numbers).
enum : uint32_t {
    MESH_FLIP_NORMALS = 1,
    MESH_16_BIT_INDICES = 2,
    MESH_HARDWARE = 4, // kept; never hardware here
};
enum : uint32_t {
    CONVEX_FLIP_NORMALS = 1,
    CONVEX_16_BIT_INDICES = 2,
    CONVEX_COMPUTE_HULL = 4,
};

enum : uint32_t {
    CLOTH_MESH_16_BIT_INDICES = 2,
    CLOTH_MESH_TEARABLE = 0x100,
};

struct ConvexMeshDesc {
    uint32_t point_count = 0;
    uint32_t point_stride = 12;
    const void *points = nullptr; // 3 floats at each stride, metres
    uint32_t triangle_count = 0;
    uint32_t triangle_stride = 12;
    const void *triangles = nullptr; // ignored when the hull is computed
    uint32_t flags = 0;
};

struct TriangleMeshDesc {
    uint32_t point_count = 0;
    uint32_t point_stride = 12;
    const void *points = nullptr;
    uint32_t triangle_count = 0;
    uint32_t triangle_stride = 12;
    const void *triangles = nullptr; // 3 indices of 16 or 32 bits (flags)
    uint32_t flags = 0;
    uint32_t material_index_stride = 0; // kept; no per-triangle materials
    const void *material_indices = nullptr;
    uint32_t height_field_vertical_axis = 255; // kept; never a height field
    float height_field_vertical_extent = 0.0f;
    float convex_edge_threshold = 0.001f;
};

struct ClothMeshDesc {
    uint32_t point_count = 0;
    uint32_t point_stride = 12;
    const void *points = nullptr; // 3 floats at each stride, metres
    uint32_t triangle_count = 0;
    uint32_t triangle_stride = 12;
    const void *triangles = nullptr; // 3 indices of 16 or 32 bits (flags)
    uint32_t vertex_mass_stride = 0; // kept; every vertex weighs the same
    const void *vertex_masses = nullptr;
    uint32_t vertex_flag_stride = 0; // kept; no per-vertex flags
    const void *vertex_flags = nullptr;
    uint32_t flags = 0;
};

class Mesh : public Handled<Mesh> {
public:

    // Submesh 0, the only one. Vertices are 3 floats (metres).
    const void *vertex_base() const;
    uint32_t vertex_count() const;
    uint32_t vertex_stride() const;
    const void *triangle_base() const;
    uint32_t triangle_count() const;
    uint32_t triangle_stride() const;
    unsigned index_bits() const; // 16 or 32
    uint32_t flags() const;

    // Null for a cloth mesh.
    btCollisionShape *collision_shape() const;

    uint32_t reference_count() const;
    void add_reference();
    void remove_reference();

    // Frees the mesh unless shapes still use it (false then).
    static bool release(Mesh *mesh);

    struct State;

protected:
    explicit Mesh(std::unique_ptr<State> state);
    ~Mesh(); // not virtual: the handle table must see a plain object; release() knows the kind
    std::unique_ptr<State> _state;
};

class ConvexMesh : public Mesh {
public:
    // Hull vertices and the hull's triangles (its faces fanned).
    static ConvexMesh *create(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                              uint32_t triangle_count, uint32_t polygon_count, uint32_t flags);
    uint32_t polygon_count() const;

private:
    friend class Mesh;
    using Mesh::Mesh;
    ~ConvexMesh() = default;
};

class TriangleMesh : public Mesh {
public:
    static TriangleMesh *create(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                                uint32_t triangle_count, uint32_t flags);

private:
    friend class Mesh;
    using Mesh::Mesh;
    ~TriangleMesh() = default;
};

class ClothMesh : public Mesh {
public:
    static ClothMesh *create(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                             uint32_t triangle_count, uint32_t flags);

private:
    friend class Mesh;
    using Mesh::Mesh;
    ~ClothMesh() = default;
};

} // namespace vko::px
