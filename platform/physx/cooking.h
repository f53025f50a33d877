#pragma once

// Cooking of convex, triangle and cloth meshes into the layer's own
// versioned format, and mesh creation from it. A convex description with the
// compute-hull flag gets the hull of its points. Cooking answers false for a
// description it cannot use; creation answers null for data it refuses, and
// lets a stream's own error through when the data ends early. Cooking
// touches no shared state and may run on any thread; creation makes meshes
// and belongs to the main thread, like the rest of the layer.

#include "platform/physx/mesh.h"
#include "platform/physx/stream.h"

namespace vko::px {

bool cook_convex_mesh(const ConvexMeshDesc &desc, Stream &out);
bool cook_triangle_mesh(const TriangleMeshDesc &desc, Stream &out);
// Needs at least one vertex and one triangle.
bool cook_cloth_mesh(const ClothMeshDesc &desc, Stream &out);

ConvexMesh *create_convex_mesh(Stream &in);
TriangleMesh *create_triangle_mesh(Stream &in);
ClothMesh *create_cloth_mesh(Stream &in);

} // namespace vko::px
