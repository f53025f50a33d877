// Material configurations as models ask the configuration cache for them:
// the input is the file of both "material_config" entries "a" and "b" of
// the main database, so that mirrors may name either, itself included. Any
// bytes must end in a configuration or in the engine's error, never in a
// crash or a hang; every material is filed under its own name, every
// configuration kept for a mirror is one the cache knows, and once the
// configurations are given back and collected no texture is still held.

#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "scene/texturecache.h"
#include "tests/support/databasetesting.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/config/database.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/material.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"
#include "tests/fuzz/quietlog.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// What every input shares: the engine root, the null device and the
// texture cache.
struct Engine {
    vko::Vesko root;
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::TextureCache textures;
};

void check_configuration(const vko::MaterialConfigurationCache &cache, const vko::MaterialManager &configuration)
{
    for (const auto &[name, entry] : configuration.materials())
        check(entry.material != nullptr && entry.material->name() == name && configuration.material(name) ==
                                                                                  entry.material.get());
    for (const vko::MaterialManager *used : configuration.used_configurations()) {
        bool known = false;
        for (const auto &[name, entry] : cache.configurations())
            known = known || entry.configuration == used;
        check(known);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN}); // the log lines of broken files
    static Engine *engine = new Engine();

    const std::string input(reinterpret_cast<const char *>(data), size);
    auto *files = new vko::testing::MemoryFileSystem();
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);
    vko::MainDatabase main{false, &vfs, ""};
    vko::testing::read_info_text(main, "<database/>");
    auto add = [&](const char *type, const char *name, const std::string &path, const std::string &bytes) {
        main.add_entry(vko::DatabaseEntry(vko::idstring(type), vko::idstring(name), {}, vko::idstring(""), path), false,
                       true);
        files->add(path, bytes);
    };
    add("material_config", "a", "config/a.material_config", input);
    add("material_config", "b", "config/b.material_config", input);
    add("texture", "rock", "texture/rock.dds", "bytes");

    vko::DeleteQueue &collected = vko::GarbageCollector::instance().thread_queue();
    auto cache = std::make_unique<vko::MaterialConfigurationCache>();
    for (const char *name : {"a", "b", "a"}) {
        try {
            if (vko::MaterialManager *configuration = cache->retrieve(vko::idstring(name))) {
                check_configuration(*cache, *configuration);
                cache->unretrieve(configuration);
            }
        } catch (const vko::ErrorWithCStack &) {
            // a file that does not parse
        }
    }
    // As the application ends: what the cache lets go is deleted at once.
    collected.delete_all();
    collected.set_immediate(true);
    cache.reset();
    collected.set_immediate(false);
    check(engine->textures.reference_count(vko::idstring("rock")) == -1);
    return 0;
}
