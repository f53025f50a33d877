/*
 * Copies vertex and index data into one heap-held state, builds Bullet collision shapes over it
 * for hulls and triangle meshes, and answers the accessors from that state. Each create function
 * fills the state through make_state, adds what its kind needs and then hands it to the new mesh.
 * Release deletes by the kind recorded there, once the reference count is zero.
 */
#include "platform/physx/mesh.h"

#include <btBulletCollisionCommon.h>

#include <cstring>
#include <vector>

namespace vko::px {

struct Mesh::State {
    std::vector<float> vertices;
    std::vector<uint16_t> indices16; // what the mesh shows when its flags ask for 16 bits
    std::vector<uint32_t> indices32;
    uint32_t triangle_count = 0;
    uint32_t polygon_count = 0;
    enum Kind { CONVEX, TRIANGLES, CLOTH } kind = TRIANGLES;
    uint32_t flags = 0;
    uint32_t references = 0;
    // Declared after the arrays it points into and before the shape that points to it: members die
    // in reverse order, so the shape goes first and the arrays last.
    std::unique_ptr<btTriangleIndexVertexArray> triangles; // triangle meshes only
    std::unique_ptr<btCollisionShape> shape;
};

namespace {

std::unique_ptr<Mesh::State> make_state(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                                        uint32_t triangle_count, uint32_t flags, uint32_t index_flag) {
    auto state = std::make_unique<Mesh::State>();
    state->vertices.assign(vertices, vertices + size_t(vertex_count) * 3);
    state->indices32.assign(indices, indices + size_t(triangle_count) * 3);
    state->triangle_count = triangle_count;
    state->flags = flags;
    // Indices start at 0, so 65536 vertices still fit (highest index 65535); with 65537 the flag
    // is dropped, and flags() then agrees with the 32-bit indices handed out.
    if (vertex_count > 0x10000)
        state->flags &= ~index_flag; // 16 bits cannot name these vertices
    if (state->flags & index_flag)
        state->indices16.assign(state->indices32.begin(), state->indices32.end());
    return state;
}

} // namespace

Mesh::Mesh(std::unique_ptr<State> state) : _state(std::move(state)) {}

// Defined here because State, which the unique_ptr deletes, is complete only in this file.
Mesh::~Mesh() = default;

const void *Mesh::vertex_base() const { return _state->vertices.data(); }
uint32_t Mesh::vertex_count() const { return uint32_t(_state->vertices.size() / 3); }
uint32_t Mesh::vertex_stride() const { return 3 * sizeof(float); }

const void *Mesh::triangle_base() const {
    if (index_bits() == 16)
        return _state->indices16.data();
    return _state->indices32.data();
}
uint32_t Mesh::triangle_count() const { return _state->triangle_count; }
uint32_t Mesh::triangle_stride() const { return 3 * index_bits() / 8; }
// Judged by the array, not the flags: a hull created with CONVEX_16_BIT_INDICES still shows that
// flag but answers 32, as does a mesh without triangles.
unsigned Mesh::index_bits() const { return _state->indices16.empty() ? 32 : 16; }
uint32_t Mesh::flags() const { return _state->flags; }

btCollisionShape *Mesh::collision_shape() const { return _state->shape.get(); }

uint32_t Mesh::reference_count() const { return _state->references; }
void Mesh::add_reference() { ++_state->references; }
// Stops at zero: wrapping round to a huge count would make release() refuse the mesh for good.
void Mesh::remove_reference() {
    if (_state->references > 0)
        --_state->references;
}

bool Mesh::release(Mesh *mesh) {
    if (!mesh || mesh->reference_count() > 0)
        return false;
    // The destructor is neither public nor virtual, so the pointer must be cast to the class it
    // was created as; a create function that left the wrong kind would delete the wrong type.
    switch (mesh->_state->kind) {
    case State::CONVEX: delete static_cast<ConvexMesh *>(mesh); break;
    case State::TRIANGLES: delete static_cast<TriangleMesh *>(mesh); break;
    case State::CLOTH: delete static_cast<ClothMesh *>(mesh); break;
    }
    return true;
}

ConvexMesh *ConvexMesh::create(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                               uint32_t triangle_count, uint32_t polygon_count, uint32_t flags) {
    // A hull keeps 32-bit indices whatever its flags ask: readers of its
    // triangles take one index format.
    auto state = make_state(vertices, vertex_count, indices, triangle_count, flags, 0);
    state->polygon_count = polygon_count;
    state->kind = State::CONVEX;
    auto hull = std::make_unique<btConvexHullShape>(vertices, int(vertex_count), int(3 * sizeof(float)));
    hull->setMargin(0.0f); // the hull is the surface; no rounded skin around it
    state->shape = std::move(hull);
    return new ConvexMesh(std::move(state));
}

uint32_t ConvexMesh::polygon_count() const { return _state->polygon_count; }

TriangleMesh *TriangleMesh::create(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                                   uint32_t triangle_count, uint32_t flags) {
    // The kind stays at its default, TRIANGLES.
    auto state = make_state(vertices, vertex_count, indices, triangle_count, flags, MESH_16_BIT_INDICES);
    // Bullet reads the mesh's own arrays in place.
    state->triangles = std::make_unique<btTriangleIndexVertexArray>(
        int(triangle_count), reinterpret_cast<int *>(state->indices32.data()), int(3 * sizeof(uint32_t)),
        int(vertex_count), state->vertices.data(), int(3 * sizeof(float)));
    // The tree is built from the arrays here, so they must be filled by now and never resized
    // later. Moving the state pointer into the mesh leaves them where they are.
    state->shape = std::make_unique<btBvhTriangleMeshShape>(state->triangles.get(), true);
    return new TriangleMesh(std::move(state));
}

ClothMesh *ClothMesh::create(const float *vertices, uint32_t vertex_count, const uint32_t *indices,
                             uint32_t triangle_count, uint32_t flags) {
    auto state = make_state(vertices, vertex_count, indices, triangle_count, flags, CLOTH_MESH_16_BIT_INDICES);
    state->kind = State::CLOTH;
    return new ClothMesh(std::move(state));
}

} // namespace vko::px
