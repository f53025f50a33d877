// The unit factory makes units of the database's types and keeps the
// object files it preloaded, each for the type that loaded it first.

#include "world/unitfactory.h"

#include "animation/statemachineinstance.h"
#include "scene/scenemodel.h"
#include "world/scenemodelloader.h"
#include "world/unit.h"
#include "world/dynamicobjectdata.h"
#include "world/unitdatabase.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include "tests/support/animationblobs.h"
#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using vko::idstring;

// Holds a database of small unit files and a factory that finds it through
// UnitDatabase::instance(). Members are destroyed in reverse order, so the factory and its loader
// go before the database, the disk and the render device that they work with. Units keep a pointer
// to their type's data, so a unit made in a test must not outlive the database or a second load.
class Factory : public ::testing::Test {
protected:
    void SetUp() override
    {
        files.dir.write("data/units/crate.xml", R"(<unit model="units/crate.xml" slot="7"/>)");
        // Shares crate's object file, which lets a test tell the owner of an object file from the
        // type that asks for it. It has no slot, unlike crate.
        files.dir.write("data/units/big_crate.xml", R"(<unit model="units/crate.xml"/>)");
        // No object file called barrel is written, so this type is known but its model cannot be
        // built.
        files.dir.write("data/units/barrel.xml", R"(<unit model="barrel"/>)");
        files.dir.write("data/units/plain.xml", "<unit/>");
        files.dir.write("data/objects/units/crate.xml", R"(<dynamic_object><vesko file="models/crate.vesko"
            orientation_object="root"/><object name="root"/></dynamic_object>)");
        files.dir.write("data/units/lamp.xml", R"(<unit model="units/lamp.xml"/>)");
        files.dir.write("data/objects/units/lamp.xml", R"(<dynamic_object><vesko file="models/crate.vesko"
            orientation_object="root"/><object name="root"/>
            <effect_spawner name="glow" object="root" effect="fx/glow"/>
            <effect_spawner name="smoke" object="root" effect="fx/smoke"/>
            <effect_spawner name="smoke_too" object="root" effect="fx/smoke"/></dynamic_object>)");
        files.dir.write("models/crate.vesko", vko::testing::crate_file().bytes());
        // Comes after the writes, as load takes only the files present when it runs.
        database.load("\\data\\units\\");
    }
    // Dereferences without a check, so the type must be one that SetUp wrote and load accepted.
    const unit_database::UnitData &data(const char *type) const { return *database.unit_data(idstring(type)); }

    vko::Vesko root; // model files are read through the engine root's factory
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::testing::DiskVFS files;
    vko::UnitDatabase database;
    vko::UnitFactory factory;
};

TEST_F(Factory, AUnitOfATypeHasItsDataNameSlotPoseAndModel)
{
    // A type missing from the database gives null before anything is preloaded.
    EXPECT_EQ(factory.spawn(idstring("nothing"), {}, {}), nullptr);
    // A pose unlike the default, so that a spawn that dropped the rotation would fail below.
    const vko::GQuat turned(0.0f, 0.0f, 0.7071068f, 0.7071068f);
    const std::unique_ptr<vko::Unit> unit = factory.spawn(idstring("crate"), {10, 20, 30}, turned);
    ASSERT_NE(unit, nullptr);
    // Compares addresses: the unit refers to the database's own entry, not to a copy.
    EXPECT_EQ(unit->data(), &data("crate"));
    EXPECT_EQ(unit->type(), idstring("crate"));
    EXPECT_EQ(unit->name(), idstring("crate"));
    EXPECT_EQ(unit->slot(), 7);
    EXPECT_EQ(unit->local_position(), vko::Vector3(10, 20, 30));
    EXPECT_FLOAT_EQ(unit->local_rotation().z, turned.z);
    ASSERT_NE(unit->scene_model(), nullptr);
    // spawn sets this link right after the unit adopts the model, so the model can lead back to
    // its unit.
    EXPECT_EQ(unit->scene_model()->unit(), unit.get());
    // spawn only makes the unit; putting it into a manager is left to the caller.
    EXPECT_EQ(unit->manager(), nullptr);
    ASSERT_NE(unit->scene_model()->root(), nullptr) << "built from the object file";
    EXPECT_EQ(unit->scene_model()->root()->name(), idstring("root"));
}

TEST_F(Factory, AModelThatCannotBeBuiltSpawnsNothing)
{
    vko::testing::ChannelCapture err(vko::ERR);
    EXPECT_EQ(factory.spawn(idstring("barrel"), {}, {}), nullptr);
    // The loader writes the line and returns null, which spawn passes on without making a unit.
    EXPECT_NE(err.text().find("[SceneModelLoader]Failed loading object withfilename: barrel\n"), std::string::npos)
        << err.text();
    // With an empty model name, preload returns early and make_model hands out a fresh empty model
    // without asking the loader. The spawn therefore succeeds where barrel's failed.
    const std::unique_ptr<vko::Unit> plain = factory.spawn(idstring("plain"), {}, {});
    ASSERT_NE(plain, nullptr) << "a type naming no object file has an empty model";
    EXPECT_EQ(plain->scene_model()->object_count(), 0u);
}

// The unit file names its object file: a name the symbol table cannot hold
// is that file's error, raised before anything is read or made.
TEST_F(Factory, AModelNameTooLongToBeANameIsTheUnitFilesError)
{
    // One character over the limit: 65536 is refused, 65535 would be the longest name allowed.
    files.dir.write("data/units/long.xml", "<unit model=\"" + std::string(vko::SymbolTable::BUFFER_SIZE, 'm') + "\"/>");
    database.load("\\data\\units\\");
    // spawn runs preload before it builds a model, so both calls meet the same check and give the
    // same text.
    for (const auto &call : {std::function<void()>([&] { factory.spawn(idstring("long"), {}, {}); }),
                             std::function<void()>([&] { factory.preload(idstring("long")); })}) {
        EXPECT_EQ(vko::testing::message_of<vko::DataError>(call),
                  "data/units/long.xml: its model attribute of 65536 bytes is longer than a name can be (65535)");
        // The check stands ahead of the loader call in preload, so the cache must still be empty.
        EXPECT_TRUE(factory.loader().object_cache().empty());
    }
}

TEST_F(Factory, APreloadedObjectFileKeepsItsFirstTypeUntilReleased)
{
    // The steps run in order on one factory, each starting from what the last one left. A second
    // preload of units/crate.xml keeps big_crate as owner, because emplace does not overwrite.
    // Releasing crate then clears that entry although big_crate made it, because release erases by
    // object file name and not by owner. After that, crate can become the owner itself.
    const struct {
        const char *step;
        void (vko::UnitFactory::*action)(idstring);
        const char *type;
        const char *crate_owner, *barrel_owner;
    } steps[] = {
        {"preload big_crate", &vko::UnitFactory::preload, "big_crate", "big_crate", ""},
        {"preload crate, same file", &vko::UnitFactory::preload, "crate", "big_crate", ""},
        {"preload an unknown type", &vko::UnitFactory::preload, "nothing", "big_crate", ""},
        {"preload barrel", &vko::UnitFactory::preload, "barrel", "big_crate", "barrel"},
        {"release crate, same file", &vko::UnitFactory::release, "crate", "", "barrel"},
        {"release it again", &vko::UnitFactory::release, "crate", "", "barrel"},
        {"release an unknown type", &vko::UnitFactory::release, "nothing", "", "barrel"},
        {"preload crate", &vko::UnitFactory::preload, "crate", "crate", "barrel"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        (factory.*s.action)(idstring(s.type));
        EXPECT_EQ(factory.object_file_owner("units/crate.xml"), idstring(s.crate_owner));
        EXPECT_EQ(factory.object_file_owner("barrel"), idstring(s.barrel_owner));
    }
}

// The World's unload while a deleted unit's model still waits for deferred
// deletion: that model keeps its clones, its object data and its clone id,
// which the next unit's model does not take; when it goes at last it takes
// only its own clones, and the next unload drops what no one holds.
TEST_F(Factory, AModelWaitingForDeletionKeepsItsClonesAcrossTheUnload)
{
    // Both cases use the same factory, so the second begins with crate still preloaded by the
    // first.
    const struct {
        const char *what;
        bool released;
    } cases[] = {{"its type kept", false}, {"its type released", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<vko::Unit> first = factory.spawn(idstring("crate"), {}, {});
        ASSERT_NE(first, nullptr);
        // Taking the model out of the unit lets it outlive the unit, just as a model queued for
        // deletion does.
        std::unique_ptr<ps3_name_collision::SceneModel> waiting = first->take_scene_model();
        first.reset();
        // Removes the preload entry, so from here only the loader's in_use() can keep the object
        // file through the purge.
        if (c.released)
            factory.release(idstring("crate"));
        factory.purge_unloaded();
        const vko::CloneManager &clones = factory.loader().clone_manager();
        const uint32_t waiting_set = uint32_t(waiting->registry_handle());
        // The purge must leave the waiting model's clone set and object data alone in both cases,
        // whether the type is still preloaded or not.
        ASSERT_NE(clones.find_set(waiting_set), nullptr);
        ASSERT_EQ(factory.loader().object_cache().count("units/crate.xml"), 1u);
        EXPECT_EQ(waiting->root()->name(), idstring("root"));

        // Spawned while the first model still waits, so its clone set must get another id; sharing
        // one would let the first model's end take the second's clones.
        std::unique_ptr<vko::Unit> second = factory.spawn(idstring("crate"), {}, {});
        ASSERT_NE(second, nullptr);
        const uint32_t second_set = uint32_t(second->scene_model()->registry_handle());
        EXPECT_NE(second_set, waiting_set);
        // Only now does the first model let go: its own set must vanish and the second's must
        // stay.
        waiting.reset();
        EXPECT_EQ(clones.find_set(waiting_set), nullptr);
        ASSERT_NE(clones.find_set(second_set), nullptr);
        EXPECT_EQ(second->scene_model()->root()->name(), idstring("root"));
        second.reset();
        if (c.released) // the second spawn preloaded the type again
            factory.release(idstring("crate"));
        factory.purge_unloaded();
        // With no model left, the preload entry alone decides: a released type's object file is
        // dropped, a kept one stays cached.
        EXPECT_EQ(factory.loader().object_cache().count("units/crate.xml"), c.released ? 0u : 1u);
        EXPECT_EQ(clones.find_set(second_set), nullptr);
    }
}

// What the World's unload keeps of the effect definitions.
TEST_F(Factory, TheSpawnerEffectsAreThoseOfTheObjectFilesStillLoaded)
{
    // Two names for three spawners: fx/smoke is named twice and the set holds it once.
    const std::set<idstring> lamp{idstring("fx/glow"), idstring("fx/smoke")};
    // Releasing crate must not disturb lamp's effects, and releasing lamp must empty the set,
    // since it is gathered anew from the preloaded object files at each call.
    const struct {
        const char *step;
        void (vko::UnitFactory::*action)(idstring);
        const char *type;
        std::set<idstring> effects;
    } steps[] = {
        {"preload crate", &vko::UnitFactory::preload, "crate", {}},
        {"preload lamp", &vko::UnitFactory::preload, "lamp", lamp},
        {"release crate", &vko::UnitFactory::release, "crate", lamp},
        {"release lamp", &vko::UnitFactory::release, "lamp", {}},
    };
    // The database already knows lamp, but only preloaded object files count, so the set starts
    // empty.
    EXPECT_TRUE(factory.collect_spawner_effects().empty());
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        (factory.*s.action)(idstring(s.type));
        EXPECT_EQ(factory.collect_spawner_effects(), s.effects);
    }
}

// Types whose data names a state machine, over the test character.
class FactoryStateMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.manager.load_animation_definitions("data/animation/def");
        // Left without its closing tag so that walker can add an animation set before the end
        // while box closes at once.
        const std::string object = R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/>)"
                                   R"(<object name="root"/>)";
        tree.files.dir.write("models/crate.vesko", vko::testing::crate_file().bytes());
        tree.files.dir.write("data/objects/walker.xml", object + R"(<animation_set name="human"/></dynamic_object>)");
        tree.files.dir.write("data/objects/box.xml", object + "</dynamic_object>");
        tree.files.dir.write("data/units/walker.xml", R"(<unit model="walker.xml" state_machine="walker"/>)");
        tree.files.dir.write("data/units/box.xml", R"(<unit model="box.xml" state_machine="walker"/>)");
        // Has walker's model with its animation set but names no machine, the opposite of box.
        tree.files.dir.write("data/units/plain.xml", R"(<unit model="walker.xml"/>)");
        vko::Node machines;
        // One segment whose default state is idle, so creating the machine plays the animation
        // idle at once.
        vko::Node::parse(machines, R"(<state_machines><state_machine name="walker"><segment name="base"/>
            <default state="idle"/><state type="loop" name="idle"><anim name="idle"/></state>
            </state_machine></state_machines>)");
        // Applied before units are spawned, because spawn creates the unit's machine from its
        // name.
        tree.manager.apply_state_machines(machines);
        database.load("\\data\\units\\");
    }

    vko::Vesko root;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::testing::AnimationTree tree; // its files are the ones read
    vko::UnitDatabase database;
    vko::UnitFactory factory;
};

// A unit whose machine's first state cannot load its animation is taken
// apart before the spawn raises: no clone, no holder of the object data, no
// timer of its own is left.
TEST_F(FactoryStateMachines, ASpawnWhoseFirstAnimationFailsLeavesNothing)
{
    std::string damaged = vko::testing::blob_of_size(300);
    // Spoils the first word, which is enough for the blob to be refused as "not an animation
    // blob".
    vko::testing::put_word(damaged, 0, 0x12345678);
    tree.files.dir.write("data/animation/anims/broken.blb", vko::testing::stored_form(damaged));
    vko::Node definitions;
    // Points idle at the damaged file, so the failure comes only when the machine's first state
    // wants to play.
    vko::Node::parse(definitions, R"(<anim_def><animation_set name="broken" animatable_set="human">
        <anim name="idle" file="data/animation/anims/broken.blb"/></animation_set></anim_def>)");
    tree.manager.apply_definitions(definitions);
    tree.files.dir.write("data/objects/broken.xml", R"(<dynamic_object><vesko file="models/crate.vesko"
        orientation_object="root"/><object name="root"/><animation_set name="broken"/></dynamic_object>)");
    // Uses the same machine as walker, so the animation is what differs between the two.
    tree.files.dir.write("data/units/broken.xml", R"(<unit model="broken.xml" state_machine="walker"/>)");
    // Loads again, since broken.xml was written after SetUp. This replaces the earlier types too,
    // which is fine while no unit is alive.
    database.load("\\data\\units\\");
    const size_t timers = vko::TimerManager::instance()->game().children().size();
    // The error rises from create_state_machine, almost at the end of spawn, when the model is
    // already adopted. The catch there discards the unit and throws the same error on.
    EXPECT_EQ(vko::testing::message_of<vko::DataError>([&] { factory.spawn(idstring("broken"), {}, {}); }),
              "Damaged animation blob data/animation/anims/broken.blb: not an animation blob");
    // The object file may stay in the cache, but the discarded model must no longer count as one
    // of its users.
    EXPECT_EQ(factory.loader().object_cache().at("broken.xml")->reference_count, 0);
    EXPECT_EQ(factory.loader().clone_manager().find_set(0), nullptr);
    EXPECT_EQ(vko::TimerManager::instance()->game().children().size(), timers);
    const std::unique_ptr<vko::Unit> walker = factory.spawn(idstring("walker"), {}, {});
    ASSERT_NE(walker, nullptr) << "another type of the same machine spawns";
    // A successful spawn adds exactly one timer, which shows that the count above would have
    // noticed one left behind.
    EXPECT_EQ(vko::TimerManager::instance()->game().children().size(), timers + 1);
}

TEST_F(FactoryStateMachines, TheUnitGetsItsInstanceWhenItsModelCanPlayIt)
{
    // An instance needs both a machine name in the unit file and an animation set in the object
    // file. walker has both; box lacks the set and is reported; plain names no machine and gets
    // none. All three units spawn.
    const struct {
        const char *type;
        bool instance;
        const char *line;
    } cases[] = {
        {"walker", true, ""},
        {"box", false,
         "[AnimationStateMachine] Unit box has a state machine, but the scene model has no animation set.\n"},
        {"plain", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        vko::testing::ChannelCapture err(vko::ERR);
        const std::unique_ptr<vko::Unit> unit = factory.spawn(idstring(c.type), {}, {});
        ASSERT_NE(unit, nullptr);
        ASSERT_EQ(unit->state_machine_instance() != nullptr, c.instance);
        EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
        if (c.instance) {
            // idle is the segment's default state, entered while spawn was still running.
            EXPECT_EQ(unit->state_machine_instance()->segment_state(idstring("base")), idstring("idle"));
            // The instance must refer back to the very unit that owns it.
            EXPECT_EQ(unit->state_machine_instance()->unit, unit.get());
        }
    }
}

} // namespace
