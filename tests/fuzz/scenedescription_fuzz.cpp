// A level's scene description as World:load reads it: its load_scene
// elements with the scene files and material configurations they name (the
// test data's scenes: a box of material "m", a lightmapped scene, the
// configuration of "m"; a missing file too), the objects, lights, shadow
// lights and animation groups they adjust, and the level's box. Any bytes
// must load or leave an empty scene, never a crash or a hang; the level is
// set up in every case, its box the last three numbers each of world_min and
// world_max gave, or the default; and a second load of the same description
// finds the same objects.

#include "physics/physics.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "scene/materialconfigurationcache.h"
#include "scene/texturecache.h"
#include "world/world.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/support/databasetesting.h"
#include "tests/support/writablememoryfilesystem.h"
#include "veskox/config/database.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/vesko.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlnode.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string test_data(const char *name)
{
    std::ifstream in(std::string(VKO_TEST_DATA_DIR) + "/scenes/" + name, std::ios::binary);
    check(in.good());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Engine {
    vko::Vesko root;
    vko::testing::WritableMemoryFileSystem *files = new vko::testing::WritableMemoryFileSystem();
    vko::VirtualFileSystem vfs;
    std::unique_ptr<vko::MainDatabase> database;
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::TextureCache textures;
    vko::MaterialConfigurationCache configurations;
    vko::PhysicsSettings settings;
    vko::Physics physics;
    std::unique_ptr<vko::World> world;

    Engine()
    {
        vfs.set_root(files, true);
        database = std::make_unique<vko::MainDatabase>(false, &vfs, "");
        vko::testing::read_info_text(*database, "<database/>");
        for (const char *name : {"box.vesko", "lightmapped.vesko", "m.xml"})
            files->write(std::string("scenes/") + name, test_data(name));
        world = std::make_unique<vko::World>("textures/world/");
    }
};

// What world_min and world_max of the description's load_scene elements
// leave: the last value of three numbers each, else the default.
void expected_box(const std::string &text, vko::Vector3 &lower, vko::Vector3 &upper)
{
    vko::XMLDocument document;
    vko::Archive in("box", new vko::ConstMemoryDataStore(text.data(), static_cast<uint32_t>(text.size()), false), 0,
                    text.size());
    try {
        if (!document.parse(in))
            return;
    } catch (const std::exception &) {
        return;
    }
    for (vko::XMLNode *node : document.children(vko::XMLNode::ELEMENT)) {
        if (node->name() != vko::idstring("load_scene"))
            continue;
        for (const auto &[key, out] : {std::pair{"world_min", &lower}, std::pair{"world_max", &upper}}) {
            vko::Vector3 read;
            if (std::sscanf(node->parameter_or(vko::idstring(key), "").c_str(), "%f %f %f", &read.x, &read.y,
                            &read.z) == 3)
                *out = read;
        }
    }
}

bool same(const vko::Vector3 &a, const vko::Vector3 &b)
{
    const auto one = [](float x, float y) { return x == y || (x != x && y != y); };
    return one(a.x, b.x) && one(a.y, b.y) && one(a.z, b.z);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN, &vko::INF});
    vko::XMLDocument::set_throw_errors(false);
    static Engine *engine = new Engine();
    const std::string text(reinterpret_cast<const char *>(data), size);
    engine->files->write("levels/fuzz.xml", text);
    constexpr float EXTENT = vko::World::DEFAULT_LEVEL_EXTENT; // every load starts from the default box
    vko::Vector3 lower(-EXTENT, -EXTENT, -EXTENT), upper(EXTENT, EXTENT, EXTENT);
    expected_box(text, lower, upper);
    vko::World &world = *engine->world;
    world.load("levels/fuzz.xml");
    check(world.physics_scene() != nullptr);
    check(same(world.box_min(), lower) && same(world.box_max(), upper));
    const size_t animatables = world.animatables().size();
    if (animatables == 0)
        vko::fuzz::missed_reader("the description loads no scene file");
    world.load("levels/fuzz.xml");
    check(world.animatables().size() == animatables);
    world.unload();
    vko::GarbageCollector::instance().thread_queue().delete_all();
    return 0;
}
