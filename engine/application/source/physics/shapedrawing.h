#pragma once

// Debug drawing of collision shapes with the engine's line object, in
// centimetres: shape descriptions, the live shapes of an actor, and meshes.
// The given matrix places the shape; its rotation rows are made orthonormal
// first, so a scaled or sheared object matrix still draws the true shape.

#include "veskox/math/matrix4.h"

#include <cstdint>

namespace vko {

class LineObject3D;

namespace px {
class Actor;
class Mesh;
class Shape;
struct ShapeDesc;
} // namespace px

void draw_shape_desc(const px::ShapeDesc &desc, const Matrix4 &matrix, uint32_t color, LineObject3D &lines);
void draw_actor_shapes(const px::Actor &actor, const Matrix4 &matrix, uint32_t color, LineObject3D &lines);
// Without a matrix the shape is drawn at its global pose.
void draw_shape(const px::Shape &shape, const Matrix4 *matrix, uint32_t color, LineObject3D &lines);

// What the mesh drawing reads of a mesh (its submesh 0); no triangle base
// means every three consecutive vertices are a triangle.
struct MeshLayout {
    const void *vertices = nullptr;
    uint32_t vertex_count = 0;
    uint32_t vertex_stride = 12;
    const void *triangles = nullptr;
    uint32_t triangle_count = 0;
    uint32_t triangle_stride = 0;
    unsigned index_bits = 0; // 16 or 32
};

MeshLayout mesh_layout(const px::Mesh &mesh);
// The matrix places the mesh as it is (it is not made orthonormal here).
void draw_mesh(const MeshLayout &mesh, const Matrix4 &matrix, uint32_t color, LineObject3D &lines);
void draw_mesh(const px::Mesh &mesh, const Matrix4 &matrix, uint32_t color, LineObject3D &lines);

} // namespace vko
