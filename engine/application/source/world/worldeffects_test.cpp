// The World's particle effects: it makes and publishes the one manager,
// runs it after its units, records the cameras it renders for it, and its
// unload keeps only the definitions that its loaded unit types spawn.

#include "world/world.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"
#include "particlesystem/effectworld.h"
#include "particlesystem/particlesystem.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/vesko.h"
#include "world/unitmanager.h"

#include "tests/support/modelfile.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using effects_tng::AtomInstance;
using effects_tng::AtomMold;
using effects_tng::EffectManager;
using effects_tng::EffectMold;
using effects_tng::ParticleSystem;
using vko::idstring;

// Fixture that adds effect helpers to the unit world: define() gives the manager a definition with
// no file behind it, while write() puts real files where the virtual file system will find them.
class WorldEffects : public vko::testing::UnitBodies {
protected:
    // The observer is static state and one test's lambda holds a reference to a local vector. It
    // is cleared before the base teardown, so that no later pass can write to a vector that is
    // gone.
    void TearDown() override
    {
        ParticleSystem::set_pass_observer(nullptr);
        UnitBodies::TearDown();
    }
    EffectManager &effects() { return world->effect_manager(); }
    // Registers an effect with a single atom, using the same id for both. The manager's map takes
    // ownership, and a definition already stored under that name is replaced and destroyed.
    void define(const char *name)
    {
        auto mold = std::make_unique<EffectMold>();
        mold->atoms.push_back(std::make_unique<AtomMold>());
        mold->atoms.back()->name = idstring(name);
        effects().definitions()[idstring(name)] = std::move(mold);
    }
    // The path must be relative, since the loop ends only when a parent is empty and the parent of
    // "/" is "/" again. For "data/objects/lamp.xml" it collects "data", then "data/objects":
    // outermost first, so each folder is listed before the one inside it, and the file last.
    void write(const std::string &path, const std::string &bytes)
    {
        vko::VirtualFileSystem &tree = *vko::VirtualFileSystem::instance(); // lists the disk once
        std::vector<std::string> folders;
        for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
             folder = folder.parent_path())
            folders.insert(folders.begin(), folder.string());
        for (const std::string &folder : folders) {
            std::filesystem::create_directories(physics->dir.path() + folder);
            tree.refresh(folder);
        }
        physics->dir.write(path, bytes);
        tree.refresh(path);
    }
};

// The first update accounts for false, true and the second for the last false alone, because no
// frame end comes between them.
TEST_F(WorldEffects, TheWorldPublishesItsManagerAndRunsItAfterItsUnits)
{
    ASSERT_NE(effects_tng::EffectWorld::instance(), nullptr);
    EXPECT_EQ(&effects_tng::EffectWorld::instance()->effect_manager(), &effects());
    EXPECT_EQ(run("local m = World:effect_manager() return m.type_name .. ' ' .. tostring(m:alive(-1))"),
              "EffectManager false");
    std::vector<bool> passes; // threaded or not, in order
    ParticleSystem::set_pass_observer([&passes](const ParticleSystem &system) { passes.push_back(system.threaded()); });
    world->update(1.0f / 30);
    world->update(1.0f / 30);
    // No thread manager runs here: the threaded system is the main thread's, once until the frame's end.
    EXPECT_EQ(passes, (std::vector<bool>{false, true, false}));
}

TEST_F(WorldEffects, RenderingTheWorldRecordsItsCameraWithItsOccluders)
{
    vko::RenderingEnvironment environment(false);
    vko::Camera camera;
    camera.update_animation();
    world->occlusion_manager()->add_occluder(vko::Matrix4(vko::Vector3(1, 0, 0), vko::Vector3(0, -1, 0),
                                                          vko::Vector3(0, 0, -1), vko::Vector3(0, 500, 0)),
                                             {100, 0, 100}, true);
    // Set before render(), which is handed no camera and so depends on the environment's current
    // one.
    environment.current().camera = &camera;
    world->render(nullptr);
    // There are two lists, 0 and 1, so 1 minus the current index picks the other: with 0 current,
    // this reads list 1. Rendering fills that one, and the sync below makes it current.
    const std::vector<effects_tng::EffectCamera> &recorded = effects().camera_list(1 - effects().current_camera_list());
    // An assertion rather than an expectation, because the lines below index recorded[0].
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].occluders.manager, world->occlusion_manager());
    EXPECT_EQ(recorded[0].occluders.volumes.size(), 1u) << "the occluders chosen for that camera";
    effects().sync(0);
    EXPECT_EQ(effects().camera_list(effects().current_camera_list()).size(), 1u);
}

// Follows one chain: the lamp type names lamp.xml, whose spawner names fx/glow. Nothing names
// fx/smoke, so it is the definition that has to go.
TEST_F(WorldEffects, TheUnloadKeepsTheDefinitionsItsLoadedTypesSpawn)
{
    vko::Vesko root; // model files are read through the engine root's factory
    vko::RenderingEnvironment environment(false);
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    write("models/crate.vesko", vko::testing::crate_file().bytes());
    write("data/objects/lamp.xml", R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/>
        <object name="root"/><effect_spawner name="glow" object="root" effect="fx/glow"/></dynamic_object>)");
    unit_types({{"lamp", R"(<unit model="lamp.xml"/>)"}});
    for (const char *name : {"fx/glow", "fx/smoke"})
        define(name); // loaded already: the preload of the spawner's effect finds it
    world->preload_unit(idstring("lamp"));
    // A plain pointer into a mold that the definitions map owns; the atom added next refers to it.
    const AtomMold *glow = effects().definitions()[idstring("fx/glow")]->atoms[0].get();
    // A running atom of the kept effect shows that keeping a definition does not keep its
    // instances.
    effects().threaded_system().atoms().add(std::make_unique<AtomInstance>(1, glow));
    world->unload();
    EXPECT_TRUE(effects().has_effect(idstring("fx/glow"))) << "a preloaded type's spawner names it";
    EXPECT_FALSE(effects().has_effect(idstring("fx/smoke")));
    EXPECT_TRUE(effects().threaded_system().atoms().atoms().empty()) << "what ran is gone all the same";
}

} // namespace
