// Spawns through the World that fail on the data of their type: the call's
// script gets an error it can catch, naming the file, and whatever the
// factory, the loader and the unit's first steps had made is gone again
// when the call returns: units, the physics scene's actors, clones, the
// World's lights, search entries, timers and the object data's holders are
// as before, also for a unit whose extension's init failed. A play that
// fails on a living unit leaves it playing nothing in that segment, still
// whole.

#include "world/world.h"

#include "animation/statemachineinstance.h"
#include "navigation/scriptsearch.h"
#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"
#include "physics/physicsscene.h"
#include "scene/scenemodel.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/lightset.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/time/timermanager.h"
#include "veskox/vesko.h"
#include "world/dynamicobjectdata.h"
#include "world/unit.h"
#include "world/unitfactory.h"
#include "world/unitmanager.h"

#include "tests/support/animationblobs.h"
#include "tests/support/animationtree.h"
#include "tests/support/errortext.h"
#include "tests/support/modelfile.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vko::idstring;

// Over the crate's model file: its box as a body, its lamp, a search entry
// and whatever the type adds.
std::string object_file(const std::string &more)
{
    return R"(<dynamic_object><vesko file="models/crate.vesko" orientation_object="root"/>
        <object name="root"/><object name="box"/><object name="lamp"/>
        <map name="items"><object name="box"/></map>
        <body name="crate"><object name="root" collision_type="none"/><object name="box" collision_type="box"/></body>)" +
           more + "</dynamic_object>";
}

const char *const DEFINITIONS = R"(<anim_def>
    <animatable_set name="boxed"><bone name="root" root="true" alignment="true"/></animatable_set>
    <animation_set name="boxed" animatable_set="boxed">
        <anim name="good" file="anims/good.blb"/>
        <anim name="damaged" file="anims/damaged.blb"/>
        <anim name="missing" file="anims/missing.blb"/>
    </animation_set></anim_def>)";

// Each machine's default state plays the animation of its name; "good" can
// be asked to play the damaged one as well.
const char *const MACHINES = R"(<state_machines>
    <state_machine name="good"><segment name="base"/><default state="s"/>
        <state type="loop" name="s"><anim name="good"/></state>
        <state type="loop" name="bad"><anim name="damaged"/></state></state_machine>
    <state_machine name="damaged"><segment name="base"/><default state="s"/>
        <state type="loop" name="s"><anim name="damaged"/></state></state_machine>
    <state_machine name="missing"><segment name="base"/><default state="s"/>
        <state type="loop" name="s"><anim name="missing"/></state></state_machine>
    </state_machines>)";

// What a spawn makes, counted where it lives.
struct Made {
    size_t units, actors, clone_sets, lights, search_entries, timers;
    int32_t holders; // of the loader's object data

    bool operator==(const Made &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Made &m)
{
    return out << m.units << " units, " << m.actors << " actors, " << m.clone_sets << " clone sets, " << m.lights
               << " lights, " << m.search_entries << " search entries, " << m.timers << " timers, " << m.holders
               << " holders";
}

class FailedSpawns : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        // Loaded already: the spawner's description finds its effect.
        world->effect_manager().definitions()[idstring("e")] = std::make_unique<effects_tng::EffectMold>();
        tree.emplace(); // after the World's files: the tree's are the ones read
        write("models/crate.vesko", vko::testing::crate_file().bytes());
        write("anims/good.blb", vko::testing::stored_form(vko::testing::blob_of_size(400)));
        std::string damaged = vko::testing::blob_of_size(400);
        vko::testing::put_word(damaged, 0, 0x12345678); // not an animation blob's kind
        write("anims/damaged.blb", vko::testing::stored_form(damaged));
        tree->manager.apply_definitions(parsed(DEFINITIONS));
        tree->manager.apply_state_machines(parsed(MACHINES));
        const struct {
            const char *type;
            const char *unit;   // the unit file's attributes and children
            const char *object; // what its object file adds
        } types[] = {
            {"whole", "/>", ""},
            {"walker", R"(state_machine="good"/>)", R"(<animation_set name="boxed"/>)"},
            {"damaged_animation", R"(state_machine="damaged"/>)", R"(<animation_set name="boxed"/>)"},
            {"missing_animation", R"(state_machine="missing"/>)", R"(<animation_set name="boxed"/>)"},
            {"lost_spawner", "/>", R"(<effect_spawner name="s" object="nowhere" effect="e"/>)"},
            {"cube", "/>", R"(<body name="lid"><object name="g_a" collision_type="cube"/></body>)"},
            // Bodies the builder takes, of which no actor can be made as the unit adopts them.
            {"sweeper", "/>",
             R"(<body name="lid" sweep="true"><object name="g_a" collision_type="box" start_enabled="false"/></body>)"},
            {"weightless", "/>", R"(<body name="lid"><object name="g_a" collision_type="none"/></body>)"},
            {"failing_init", R"(><extension name="e" class="Failing"/></unit>)", ""},
            {"spawning_init", R"(><extension name="e" class="Spawning"/></unit>)", ""},
        };
        for (const auto &t : types) {
            write(std::string("data/objects/") + t.type + ".xml", object_file(t.object));
            write(std::string("data/units/") + t.type + ".xml",
                  std::string("<unit model=\"") + t.type + ".xml\" slot=\"3\" " + t.unit);
        }
        write("data/units/long_model.xml", "<unit model=\"" + std::string(vko::SymbolTable::BUFFER_SIZE, 'm') + "\"/>");
        unit_database->load("\\data\\units\\");
        unit_database->push(state());
        lua_setglobal(state(), "UnitDatabase");
        run("Failing = {} function Failing:init() local nothing = nil return nothing.today end "
            "Spawning = {} function Spawning:init() "
            "World:spawn_unit('damaged_animation', Vector3(), Rotation()) end");
    }
    void TearDown() override
    {
        world->unit_manager()->delete_all_units(); // their models go before the sets they animate
        vko::GarbageCollector::instance().main_queue().delete_all();
        UnitBodies::TearDown();
        tree.reset();
    }
    void write(const std::string &path, const std::string &bytes) { tree->files.dir.write(path, bytes); }
    static vko::Node parsed(const char *xml)
    {
        vko::Node root;
        vko::Node::parse(root, xml);
        return root;
    }
    static std::string spawn_call(const std::string &type)
    {
        return "World:spawn_unit('" + type + "', Vector3(0, 0, 100), Rotation())";
    }
    // The script error of the spawn, "(nothing raised)" when it made a unit.
    std::string failed_spawn(const std::string &type)
    {
        return vko::testing::message_of<vko::LuaRuntimeError>([&] { run(spawn_call(type)); });
    }
    Made made()
    {
        vko::GarbageCollector::instance().main_queue().delete_all(); // deleted units' models, deferred
        vko::SceneModelLoader &loader = world->unit_manager()->factory().loader();
        Made m{world->unit_manager()->units().size(), scene().scene().actor_count(), 0, world->lights().lights().size(),
               search.map(idstring("items")).size(), vko::TimerManager::instance()->game().children().size(), 0};
        for (uint32_t id = 0; id < 100; ++id)
            m.clone_sets += loader.clone_manager().find_set(id) != nullptr;
        for (const auto &[file, data] : loader.object_cache())
            m.holders += data->reference_count;
        return m;
    }

    vko::Vesko root; // model files are read through the engine root's factory
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::ScriptSearch search;
    std::optional<vko::testing::AnimationTree> tree;
};

TEST_F(FailedSpawns, AFailedSpawnLeavesNothingItMadeAndItsScriptGetsTheError)
{
    // Each count moves with a spawn that works: none of them stands still by itself.
    const Made before_whole = made();
    ASSERT_EQ(run("return " + spawn_call("whole") + ".type_name"), "Unit");
    const Made whole = made();
    EXPECT_EQ(whole.units, before_whole.units + 1);
    EXPECT_GT(whole.actors, before_whole.actors);
    EXPECT_EQ(whole.clone_sets, before_whole.clone_sets + 1);
    EXPECT_GT(whole.lights, before_whole.lights);
    EXPECT_EQ(whole.search_entries, before_whole.search_entries + 1);
    EXPECT_EQ(whole.timers, before_whole.timers + 1);
    EXPECT_EQ(whole.holders, before_whole.holders + 1);

    const struct {
        const char *type;
        const char *error; // a part of the script error's text
    } cases[] = {
        {"damaged_animation", "Damaged animation blob anims/damaged.blb: not an animation blob"},
        {"missing_animation", "Animation file anims/missing.blb could not be read"},
        {"lost_spawner", "data/objects/lost_spawner.xml: scenemodel:"},
        {"cube", "data/objects/cube.xml: [BodyBuilder] Unknown collision_type \"cube\" of object g_a"},
        {"sweeper", "data/objects/sweeper.xml: body:"},
        {"weightless", "data/objects/weightless.xml: body:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const Made before = made();
        const std::string error = failed_spawn(c.type);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(made(), before);
        EXPECT_EQ(world->unit_manager()->units_in_slot(3).size(), 1u) << "only the whole crate";
    }
    EXPECT_EQ(run("return " + spawn_call("whole") + ".type_name"), "Unit") << "the types that worked still do";
}

// A unit whose extension's init fails, by its own error or by a spawn of a
// damaged type it makes, was in the manager and its script's hands already:
// the World deletes it before the error leaves the spawn.
TEST_F(FailedSpawns, AUnitWhoseInitFailsIsDeletedAgain)
{
    const struct {
        const char *type;
        const char *error;
    } cases[] = {
        {"failing_init", "attempt to index local 'nothing'"},
        {"spawning_init", "Damaged animation blob anims/damaged.blb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const Made before = made();
        const std::string error =
            vko::testing::message_of<vko::ScriptFailure>([&] { world->spawn_unit(idstring(c.type), {}, {}); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(made(), before);
    }
}

// Names longer than the symbol table holds, from a script or from a unit
// file, are errors of the call that hands them in.
TEST_F(FailedSpawns, NamesTooLongToInternAreErrorsOfTheCall)
{
    const std::string too_long(vko::SymbolTable::BUFFER_SIZE, 'n');
    const struct {
        std::string call;
        const char *error;
    } cases[] = {
        {"World:spawn_unit('" + too_long + "', Vector3(), Rotation())", "idstring too long"},
        {"UnitDatabase:unit_data('" + too_long + "')", "idstring too long"},
        {spawn_call("long_model"),
         "data/units/long_model.xml: its model attribute of 65536 bytes is longer than a name can be (65535)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call.substr(0, 40));
        const Made before = made();
        const std::string error = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(c.call); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(made(), before);
    }
    EXPECT_EQ(run("return UnitDatabase:unit_data('" + too_long.substr(1) + "')"), "nil") << "the longest name is one";
}

// The first play of a damaged animation on a unit that stands: the play's
// error, the segment playing nothing, and the unit playing on when asked.
TEST_F(FailedSpawns, AFailedPlayLeavesTheUnitWholeAndItsSegmentEmpty)
{
    ASSERT_EQ(run("walker = World:spawn_unit('walker', Vector3(), Rotation()) return walker.type_name"), "Unit");
    vko::Unit &walker = *world->unit_manager()->units().back();
    animation::StateMachineInstance &machine = *walker.state_machine_instance();
    EXPECT_EQ(machine.segment_state(idstring("base")), idstring("s"));
    const std::string error = vko::testing::message_of<vko::LuaRuntimeError>(
        [&] { run("walker:anim_state_machine():play('bad')"); });
    EXPECT_NE(error.find("Damaged animation blob anims/damaged.blb: not an animation blob"), std::string::npos)
        << error;
    EXPECT_EQ(machine.segment_state(idstring("base")), idstring());
    frames(3); // nothing half-played is stepped
    EXPECT_EQ(run("return walker:anim_state_machine():play('s')"), "s");
    frames(3);
    EXPECT_EQ(machine.segment_state(idstring("base")), idstring("s"));
    EXPECT_EQ(world->unit_manager()->units().size(), 1u);
}

} // namespace
