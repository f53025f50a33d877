// Cooked mesh data as mesh creation reads it through the engine's read
// buffer: any bytes must give a sound mesh, a refusal or the buffer's error
// at its end, never a read past the block or a crash.

#include "physics/memorybuffer.h"
#include "platform/physx/cooking.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A mesh that was let through must keep every index inside its vertices;
// a collision mesh must have its shape.
void check(vko::px::Mesh *mesh, bool collides)
{
    if (!mesh)
        return;
    const uint8_t *triangles = static_cast<const uint8_t *>(mesh->triangle_base());
    for (uint32_t i = 0; i < mesh->triangle_count() * 3; ++i) {
        uint32_t index = 0;
        if (mesh->index_bits() == 16)
            index = reinterpret_cast<const uint16_t *>(triangles)[i];
        else
            index = reinterpret_cast<const uint32_t *>(triangles)[i];
        if (index >= mesh->vertex_count())
            abort();
    }
    if ((collides && !mesh->collision_shape()) || !vko::px::Mesh::release(mesh))
        abort();
}

template <class Create> void create(const uint8_t *data, size_t size, Create make, bool collides)
{
    vko::MemoryReadBuffer buffer(data, size);
    try {
        check(make(buffer), collides);
    } catch (const vko::ErrorWithCStack &) {
        // the data ended before the mesh did
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    create(data, size, vko::px::create_convex_mesh, true);
    create(data, size, vko::px::create_triangle_mesh, true);
    create(data, size, vko::px::create_cloth_mesh, false);
    return 0;
}
