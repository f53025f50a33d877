// An object file (root "dynamic_object") as the scene-model loader reads it
// over a crate model file, loaded fresh for every input. Any bytes must end
// in object data, in a read that fails with nothing cached, or in a
// DataError naming the file (a second vesko element, a body its builder
// refuses), nothing cached either; never in a crash or a hang.
// What is read names only objects of the model file.

#include "world/dynamicobjectdata.h"
#include "world/scenemodelloader.h"
#include "world/vkodatabase.h"

#include "physics/physics.h"
#include "physics/physicssettings.h"
#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/modelfile.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct World {
    vko::Vesko root;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::PhysicsSettings physics; // bodies take its templates
    vko::Physics cooking;          // cloths cook their meshes
    vko::testing::MemoryFileSystem files;
    vko::VirtualFileSystem vfs;

    World()
    {
        vfs.set_root(&files, false);
        files.add("models/crate.vesko", vko::testing::crate_file().bytes());
    }
};

void check_names(const vko::SceneModelLoader::DynamicObjectData &data, const vko::SceneModelLoader &loader)
{
    const auto file = loader.vesko_cache().find(data.model_file_key());
    if (file == loader.vesko_cache().end()) {
        check(data.object_settings.empty());
        return;
    }
    for (const auto &[name, settings] : data.object_settings)
        check(file->second->object_map.count(name) == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *world = new World();
    vko::fuzz::quiet_log({&vko::WRN, &vko::ERR, &vko::INF});
    world->files.add("data/objects/fuzz.xml", std::string(reinterpret_cast<const char *>(data), size));
    vko::SceneModelLoader loader;
    try {
        const vko::SceneModelLoader::DynamicObjectData *read = loader.read_object_file("fuzz.xml", true, vko::idstring());
        if (read == nullptr) {
            check(loader.object_cache().empty());
            vko::fuzz::missed_reader("is no object file the loader reads");
            return 0;
        }
        check_names(*read, loader);
    } catch (const vko::DataError &error) { // a check of the file failed: it is named, nothing is cached
        check(std::string(error.what()).starts_with("data/objects/fuzz.xml: "));
        check(loader.object_cache().empty());
    }
    return 0;
}
