// A cooked physics file as the shape builder reads it: any bytes must give
// meshes, or an engine or archive error naming the file, never a read past
// the data, a huge allocation or a crash. Three lookups read on from one
// position, as a model's objects do.

#include "physics/cookedphysics.h"
#include "platform/physx/mesh.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    vko::Archive archive("fuzz.cok", new vko::ConstMemoryDataStore(data, uint32_t(size), false), 0, size);
    for (const char *name : {"a", "b", "a"}) {
        try {
            vko::px::TriangleMesh *mesh = vko::load_cooked_triangle_mesh(archive, name);
            if (mesh && !vko::px::Mesh::release(mesh))
                abort();
        } catch (const vko::ErrorWithCStack &) {
            // the mesh data was refused or ended early
        } catch (const std::range_error &) {
            return 0; // the file ended: later lookups would too
        }
    }
    return 0;
}
