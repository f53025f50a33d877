// Spawn requests: the ids each system gives, the transforms a request puts
// into its spawn command with or without a parent, the attachment record,
// the fluid of the same name, the quality, the refusals of the script
// method, and the routing of commands to the systems.

#include "particlesystem/spawnrequest.h"

#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"
#include "particlesystem/effectworld.h"
#include "particlesystem/particlesystem.h"
#include "physics/physxfluidmanager.h"
#include "settings/appenv.h"
#include "settings/context.h"
#include "tests/support/channelcapture.h"
#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmlswitches.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using effects_tng::Command;
using effects_tng::EffectId;
using effects_tng::EffectManager;
using effects_tng::EffectMold;
using effects_tng::ParticleSystem;
using effects_tng::SpawnRequest;
using vko::idstring;
using vko::Matrix4;
using vko::Vector3;

// A fluid manager that knows the fluids named and records what it starts.
class RecordingFluids : public vko::PhysxFluidManagerInterface {
public:
    struct Emitter {
        idstring name;
        Vector3 position;
        vko::GQuat orientation;
    };
    // The known names are fixed here; load adds none, so a test decides alone which effects have a
    // fluid.
    explicit RecordingFluids(std::vector<idstring> known) : _known(std::move(known)) {}

    void remove_emitters() override {}
    void unload() override {}
    void update() override {}
    bool has_emitter(idstring name) const override
    {
        return std::find(_known.begin(), _known.end(), name) != _known.end();
    }
    // Records any name without asking has_emitter, so a caller that skips that question leaves an
    // extra entry for the test to find.
    void spawn_emitter(idstring name, const Vector3 &position, const vko::GQuat &orientation) override
    {
        emitters.push_back({name, position, orientation});
    }
    void load(idstring) override {}

    std::vector<Emitter> emitters;

private:
    std::vector<idstring> _known;
};

// The World's side as the effects see it: its manager and its fluids.
class FakeEffectWorld : public effects_tng::EffectWorld {
public:
    // Keeps a reference and a pointer and owns neither, so the manager and the fluids must outlive
    // the world. The constructor publishes the instance, so a test only has to create the world
    // before it spawns.
    FakeEffectWorld(EffectManager &manager, vko::PhysxFluidManagerInterface *fluids)
        : _manager(manager), _fluids(fluids)
    {
        publish_instance();
    }
    EffectManager &effect_manager() override { return _manager; }
    vko::PhysxFluidManagerInterface *physx_fluid_manager() const override { return _fluids; }

private:
    EffectManager &_manager;
    vko::PhysxFluidManagerInterface *_fluids;
};

// A manager without its thread, the definitions "sparks" and "smoke"
// (empty molds), a Context for the quality and scripts that reach the
// manager as "effects".
class Spawning : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // The file has to exist and the start directory has to point at it before the Context is
        // made from the bare file name.
        dir.write("context.xml", R"(<context><windows disable_user_folder="true"/></context>)");
        AppEnv::instance()->set_start_directory(dir.path());
        context = std::make_unique<Context>("context.xml");
        for (const char *name : {"sparks", "smoke"})
            manager.definitions()[idstring(name)] = std::make_unique<EffectMold>();
        // The first objects made on the main thread record the classes.
        const vko::ScriptVector3 vector;
        const vko::ScriptGQuat rotation;
        const vko::Object3D object;
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        // The manager pushes its script object and set_global takes it from the stack under the
        // name that the script snippets use.
        host->start_program([this](vko::LuaInterpreter &main) {
            manager.push(main.state());
            main.set_global("effects");
        });
    }
    void TearDown() override
    {
        // The host goes first because its scripts refer to the manager and to published objects.
        // Left to the destructors, the context would outlive the manager, as members are destroyed
        // in reverse order of declaration.
        host.reset();
        context.reset();
    }
    // Gives the answer as text, so ids are compared as strings such as "8388608".
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    // What the call raised, "" for nothing.
    std::string error_of(const std::string &call)
    {
        try {
            run(call);
        } catch (const std::exception &error) {
            return error.what();
        }
        return "";
    }
    void publish(const char *name, vko::Object3D &object)
    {
        // The global does not keep the object alive: a test may destroy the object afterwards and
        // pass the dead handle to a spawn.
        object.push(host->main().state());
        host->main().set_global(name);
    }
    ParticleSystem &threaded() { return manager.threaded_system(); }
    ParticleSystem &synchronous() { return manager.synchronous_system(); }
    const EffectMold *mold(const char *name) { return manager.definitions()[idstring(name)].get(); }

    vko::testing::SavedXMLSwitches xml_switches;
    vko::testing::TempDir dir;
    std::unique_ptr<Context> context;
    EffectManager manager;
    std::unique_ptr<vko::ScriptHost> host;
};

// An id holds the system above bit 23 and that system's counter below it. The threaded system
// starts at 0 and the synchronous one at 0x800000, which is 8388608, so the two count
// independently without sharing an id.
TEST_F(Spawning, EachSystemCountsItsOwnIdsAndARefusedRequestMovesNothing)
{
    // The rows run in order on one manager, so command counts and counters add up from row to row.
    // With spawning disabled, even an unknown name answers -1 instead of raising: the switch is
    // looked at before the name.
    struct Case {
        const char *name;
        const char *code;
        const char *answer;
        size_t threaded_commands, synchronous_commands;
        uint32_t threaded_next, synchronous_next;
    } cases[] = {
        {"first threaded", "return effects:spawn{effect = 'sparks'}", "0", 1, 0, 1, 0},
        {"second threaded", "return effects:spawn{effect = 'sparks'}", "1", 2, 0, 2, 0},
        {"first synchronous", "return effects:spawn{effect = 'sparks', force_synch = true}", "8388608", 2, 1, 2, 1},
        {"second synchronous", "return effects:spawn{effect = 'smoke', force_synch = true}", "8388609", 2, 2, 2, 2},
        {"disabled", "effects:set_spawns_enabled(false) return effects:spawn{effect = 'sparks'}", "-1", 2, 2, 2, 2},
        {"disabled, unknown name", "return effects:spawn{effect = 'nope'}", "-1", 2, 2, 2, 2},
        {"enabled again", "effects:set_spawns_enabled(true) return effects:spawn{effect = 'sparks'}", "2", 3, 2, 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.code), c.answer);
        EXPECT_EQ(threaded().commands().size(), c.threaded_commands);
        EXPECT_EQ(synchronous().commands().size(), c.synchronous_commands);
        EXPECT_EQ(threaded().next_counter(), c.threaded_next);
        EXPECT_EQ(synchronous().next_counter(), c.synchronous_next);
    }
    const Command &spawn = threaded().commands().back();
    EXPECT_EQ(spawn.kind, effects_tng::COMMAND_SPAWN);
    EXPECT_EQ(spawn.effect_id, 2);
    EXPECT_EQ(spawn.definition, mold("sparks"));
    EXPECT_EQ(synchronous().commands().back().definition, mold("smoke"));

    // 0x7FFFFF is the last counter that fits below the system's bit. One more would give 0x800000,
    // the synchronous system's first id, so the counter returns to 0.
    threaded().set_next_counter(0x7FFFFF);
    EXPECT_EQ(run("return effects:spawn{effect = 'sparks'}"), "8388607");
    EXPECT_EQ(run("return effects:spawn{effect = 'sparks'}"), "0") << "the counter wraps";
    EXPECT_EQ(threaded().commands().back().effect_id, 0);

    const size_t queued = threaded().commands().size();
    // A missing key and a number are refused with the same kind of message as a name without a
    // definition.
    for (const char *call : {"effects:spawn{effect = 'nope'}", "effects:spawn{effect = 5}", "effects:spawn{}"}) {
        SCOPED_TRACE(call);
        const std::string error = error_of(call);
        EXPECT_NE(error.find("[EffectManager] Effect "), std::string::npos) << error;
        EXPECT_NE(error.find(" is not loaded"), std::string::npos) << error;
    }
    EXPECT_NE(error_of("effects:spawn{effect = 'nope'}").find("Effect nope is not loaded"), std::string::npos);
    EXPECT_EQ(threaded().commands().size(), queued) << "a refused spawn queues nothing";
    // The wrapped spawn took 0, so 1 is next; the three refusals must not have used up an id.
    EXPECT_EQ(threaded().next_counter(), 1u);
    EXPECT_NE(error_of("effects:spawn('sparks')").find("The parameters are no table"), std::string::npos);
}

// Calling spawn_effect directly does not raise for an unknown name as the script method does. It
// writes one line to the error channel and returns NO_EFFECT, leaving queue and counter alone.
TEST_F(Spawning, InternalCallersOfAnUnloadedNameGetNoEffectAndOneErrLine)
{
    vko::testing::ChannelCapture errors(vko::ERR);
    EXPECT_EQ(manager.spawn_effect(idstring("ghost"), {}, vko::GQuat::identity(), {}, nullptr, 0.5f, false),
              effects_tng::NO_EFFECT);
    EXPECT_EQ(errors.text(), "[EffectManager] Effect ghost is not loaded\n");
    EXPECT_TRUE(threaded().commands().empty());
    EXPECT_EQ(threaded().next_counter(), 0u);
}

// Rows 0 to 2 are the axes and row 3 the translation. The first three columns come from arithmetic
// and get a tolerance; the last is exact, 0 for an axis and 1 for the translation.
void expect_row(const Matrix4 &m, int row, const Vector3 &v)
{
    SCOPED_TRACE(row);
    EXPECT_NEAR(m.m[row][0], v.x, 1e-5f);
    EXPECT_NEAR(m.m[row][1], v.y, 1e-5f);
    EXPECT_NEAR(m.m[row][2], v.z, 1e-5f);
    EXPECT_EQ(m.m[row][3], row == 3 ? 1.0f : 0.0f);
}

// The normal becomes the z axis at unit length, x is a perpendicular to it, and y is z cross x. A
// given rotation replaces all of this, and with neither key the rotation is the identity.
TEST_F(Spawning, NormalsGiveTheirPerpendicularAndARotationWins)
{
    // For (3, 2, 1) the length is the root of 14. The perpendicular (2, -3, 0) has the root of 13,
    // and their cross product (3, 2, -13) is divided by both.
    const float r13 = 1.0f / std::sqrt(13.0f), r14 = 1.0f / std::sqrt(14.0f);
    struct Case {
        const char *name;
        const char *table;
        Vector3 x, y, z;
    } cases[] = {
        {"up", "normal = Vector3(0, 0, 1)", {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
        {"x", "normal = Vector3(1, 0, 0)", {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
        {"long, skewed",
         "normal = Vector3(3, 2, 1)",
         {2 * r13, -3 * r13, 0},
         {3 * r13 * r14, 2 * r13 * r14, -13 * r13 * r14},
         {3 * r14, 2 * r14, r14}},
        {"both keys", "normal = Vector3(1, 0, 0), rotation = Rotation()", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"neither", "", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row without keys leaves a trailing comma in the table, which Lua accepts.
        run(std::string("effects:spawn{effect = 'sparks', ") + c.table + "}");
        const Matrix4 &rotation = threaded().commands().back().spawn_block.rotation;
        expect_row(rotation, 0, c.x);
        expect_row(rotation, 1, c.y);
        expect_row(rotation, 2, c.z);
        expect_row(rotation, 3, {});
    }
    // A zero normal has no direction, and the x row must come out as zeros rather than as the
    // result of a division by zero.
    const Matrix4 flat = effects_tng::normal_matrix({0, 0, 0});
    expect_row(flat, 0, {}); // a perpendicular shorter than 0.0001 is no axis
    EXPECT_TRUE(threaded().new_attachments().empty()) << "no parent, no attachment";
}

TEST_F(Spawning, AParentPlacesTheSpawnAndIsAttachedWhileADeadOneIsNone)
{
    vko::Object3D parent;
    Matrix4 frame; // a quarter turn about z, scaled by 2, at (100, 0, 0)
    frame.set_row(0, {0, 2, 0});
    frame.set_row(1, {-2, 0, 0});
    frame.set_row(2, {0, 0, 2});
    frame.set_translation({100, 0, 0});
    parent.set_local_matrix(frame);
    // The spawn is placed by the parent's world transform, so the local matrix has to be carried
    // over to it first.
    parent.update_world_transform();
    publish("parent", parent);
    auto gone = std::make_unique<vko::Object3D>();
    publish("gone", *gone);
    // The script global still exists but its object is gone, which makes the dead parent for the
    // second spawn.
    gone.reset();

    // The quarter turn takes the offset (10, 0, 0) to (0, 10, 0), and the parent's translation
    // makes it (100, 10, 0). Applying the scale of 2 to the offset as well would give y = 20.
    EXPECT_EQ(run("return effects:spawn{effect = 'sparks', parent = parent, position = Vector3(10, 0, 0), "
                  "velocity = Vector3(1, 2, 3)}"),
              "0");
    const effects_tng::EffectTransform &block = threaded().commands().back().spawn_block;
    EXPECT_NEAR(block.position[0], 100.0f, 1e-4f);
    EXPECT_NEAR(block.position[1], 10.0f, 1e-4f) << "the offset turned, not doubled";
    EXPECT_EQ(block.position[3], 0.0f);
    expect_row(block.rotation, 0, {0, 2, 0}); // the scale stays in the rotation
    expect_row(block.rotation, 1, {-2, 0, 0});
    expect_row(block.rotation, 2, {0, 0, 2});
    expect_row(block.rotation, 3, {});
    EXPECT_EQ(block.velocity, (effects_tng::Vec4{1, 2, 3, 0})) << "never turned";
    ASSERT_EQ(threaded().new_attachments().size(), 1u);
    const SpawnRequest &attached = threaded().new_attachments()[0];
    EXPECT_EQ(attached.parent.get(), &parent);
    EXPECT_EQ(attached.effect, 0);
    // The attachment keeps the offset and rotation as given, relative to the parent, not the world
    // placement of the command. Storing world values would apply the parent's transform twice once
    // the effect follows it.
    EXPECT_EQ(attached.local_position, Vector3(10, 0, 0));
    EXPECT_EQ(attached.local_rotation, Matrix4());

    EXPECT_EQ(run("return effects:spawn{effect = 'sparks', parent = gone, position = Vector3(10, 0, 0)}"), "1");
    // Without a living parent the position is used as it stands, so it can be compared exactly.
    EXPECT_EQ(threaded().commands().back().spawn_block.position, (effects_tng::Vec4{10, 0, 0, 0}));
    EXPECT_EQ(threaded().new_attachments().size(), 1u) << "a dead parent is none";
    // The manager is a script object of another class; it counts as no parent and raises nothing.
    EXPECT_EQ(run("return effects:spawn{effect = 'sparks', parent = effects}"), "2") << "no Object3D: none";
    EXPECT_EQ(threaded().new_attachments().size(), 1u);
}

TEST_F(Spawning, AnAttachmentCopyHoldsTheParentOnceMore)
{
    vko::Object3D parent;
    const SpawnRequest none;
    EXPECT_EQ(none.parent.get(), nullptr);
    EXPECT_EQ(none.effect, effects_tng::NO_EFFECT);
    EXPECT_EQ(none.local_position, Vector3());
    EXPECT_EQ(none.local_rotation, Matrix4());
    const SpawnRequest request(&parent, 4, {1, 2, 3}, Matrix4());
    // The count is taken while the request already holds the block, so the test need not know who
    // else holds it, and one copy must add exactly one.
    const int32_t holders = request.parent.block()->count;
    {
        const SpawnRequest copy = request;
        EXPECT_EQ(copy.parent.block(), request.parent.block());
        EXPECT_EQ(copy.parent.block()->count, holders + 1);
        EXPECT_EQ(copy.effect, 4);
    }
    // The copy's end must give back its reference; a missing release would keep the block for
    // good.
    EXPECT_EQ(request.parent.block()->count, holders);
}

TEST_F(Spawning, QualityIsTheContextsUnlessGivenAndIsNeverClamped)
{
    // The rows build on each other: set_quality changes the setting of the Context, which later
    // spawns without custom_quality use. A custom quality applies to its own spawn and leaves the
    // setting alone.
    struct Case {
        const char *name;
        const char *code;
        float quality;
    } cases[] = {
        {"the context's default", "effects:spawn{effect = 'sparks'}", 0.5f},
        {"a custom one", "effects:spawn{effect = 'sparks', custom_quality = 0.25}", 0.25f},
        {"above 1", "effects:spawn{effect = 'sparks', custom_quality = 2}", 2.0f},
        {"set", "effects:set_quality(0.75) effects:spawn{effect = 'sparks'}", 0.75f},
        {"set above 1", "effects:set_quality(3) effects:spawn{effect = 'sparks'}", 3.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c.code);
        // Exact comparison works because each quality in the table is a binary fraction or a whole
        // number that a float holds exactly.
        EXPECT_EQ(threaded().commands().back().quality, c.quality);
    }
    EXPECT_EQ(context->settings().effects_quality, 3.0f);

    const size_t queued = threaded().commands().size();
    // In Lua 0/0 gives NaN and 1/0 infinity. NaN fails every ordered comparison, so a test for
    // negative values alone would let it through.
    struct Refusal {
        const char *call;
        const char *text;
    } refusals[] = {
        {"effects:spawn{effect = 'sparks', custom_quality = -1}", "The custom quality is negative or not finite"},
        {"effects:spawn{effect = 'sparks', custom_quality = 0/0}", "The custom quality is negative or not finite"},
        {"effects:spawn{effect = 'sparks', position = Vector3(1/0, 0, 0)}", "The position is not finite"},
        {"effects:spawn{effect = 'sparks', velocity = Vector3(0, 0/0, 0)}", "The velocity is not finite"},
        {"effects:spawn{effect = 'sparks', normal = Vector3(0, 0, 1/0)}", "The normal is not finite"},
        {"effects:spawn{effect = 'sparks', rotation = Rotation(0/0, 0, 0)}", "The rotation is not finite"},
        {"effects:spawn{effect = 'sparks', position = 5}", "Vector3"},
        {"effects:set_quality(-1)", "The quality is negative or not finite"},
        {"effects:set_quality(1/0)", "The quality is negative or not finite"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.call);
        EXPECT_NE(error_of(r.call).find(r.text), std::string::npos) << error_of(r.call);
    }
    // The arguments are checked before anything is queued or stored, so the queue and the quality
    // of 3 from the last accepted row are unchanged.
    EXPECT_EQ(threaded().commands().size(), queued);
    EXPECT_EQ(context->settings().effects_quality, 3.0f);
}

TEST_F(Spawning, AFluidOfTheNameStartsBesideTheEffectAtItsWorldPlace)
{
    // Only smoke is a known fluid, so spawning sparks must start an effect and no emitter.
    RecordingFluids fluids({idstring("smoke")});
    FakeEffectWorld world(manager, &fluids);
    vko::Object3D parent;
    Matrix4 frame;
    frame.set_row(0, {0, 1, 0});
    frame.set_row(1, {-1, 0, 0});
    frame.set_translation({0, 0, 50});
    parent.set_local_matrix(frame);
    parent.update_world_transform();
    const vko::GQuat identity = vko::GQuat::identity();

    EXPECT_EQ(manager.spawn_effect(idstring("smoke"), {1, 2, 3}, identity, {}, nullptr, 0.5f, false), 0);
    EXPECT_EQ(manager.spawn_effect(idstring("sparks"), {1, 2, 3}, identity, {}, nullptr, 0.5f, false), 1);
    // The parent turns (10, 0, 0) to (0, 10, 0) and lifts it to z = 50. The fluid gets this world
    // place even when the effect goes to the synchronous system.
    EXPECT_EQ(manager.spawn_effect(idstring("smoke"), {10, 0, 0}, identity, {}, &parent, 0.5f, true), 8388608);
    ASSERT_EQ(fluids.emitters.size(), 2u);
    EXPECT_EQ(fluids.emitters[0].name, idstring("smoke"));
    EXPECT_EQ(fluids.emitters[0].position, Vector3(1, 2, 3));
    EXPECT_EQ(fluids.emitters[0].orientation, identity);
    EXPECT_NEAR(fluids.emitters[1].position.x, 0.0f, 1e-4f);
    EXPECT_NEAR(fluids.emitters[1].position.y, 10.0f, 1e-4f);
    EXPECT_NEAR(fluids.emitters[1].position.z, 50.0f, 1e-4f);
    const vko::GQuat quarter = fluids.emitters[1].orientation; // the parent's quarter turn about z
    // A quarter turn about z has the sine and cosine of 45 degrees, the root of 0.5, in z and w.
    // The signs are dropped because a quaternion and its negative are the same rotation.
    EXPECT_NEAR(std::fabs(quarter.z), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(std::fabs(quarter.w), std::sqrt(0.5f), 1e-5f);
    EXPECT_EQ(threaded().commands().size(), 2u) << "the effects are spawned as well";
    EXPECT_EQ(synchronous().commands().size(), 1u);

    // A world with the nil fluid manager takes over. The effect still gets the next id, 2, while
    // the recording manager must see no further emitter.
    vko::NilPhysxFluidManager nil;
    FakeEffectWorld without(manager, &nil);
    EXPECT_EQ(manager.spawn_effect(idstring("smoke"), {}, identity, {}, nullptr, 0.5f, false), 2);
    EXPECT_EQ(fluids.emitters.size(), 2u);
}

TEST_F(Spawning, CommandsGoToTheOwnerOfTheirIdOrToEverySystem)
{
    // The bits above the counter select the system: 5 gives 0, 0x800005 gives 1, and 0x1000000
    // gives 2, which no system owns, so that command is dropped. Scope and all-effects commands
    // reach both systems because of their kind, not their id: a kill with NO_EFFECT goes nowhere,
    // while all frozen with the same id goes to both.
    struct Case {
        const char *name;
        Command command;
        bool threaded, synchronous;
    } cases[] = {
        {"kill, threaded", Command(effects_tng::COMMAND_KILL, 5), true, false},
        {"kill, synchronous", Command(effects_tng::COMMAND_KILL, 0x800005), false, true},
        {"no effect", Command(effects_tng::COMMAND_KILL, effects_tng::NO_EFFECT), false, false},
        {"a third system's tag", Command(effects_tng::COMMAND_FADE_KILL, 0x1000000), false, false},
        {"push", Command(effects_tng::COMMAND_PUSH_FREEZE_SCOPE), true, true},
        {"pop", Command(effects_tng::COMMAND_POP_FREEZE_SCOPE), true, true},
        {"all frozen", Command(effects_tng::COMMAND_SET_ALL_FROZEN, effects_tng::NO_EFFECT, true), true, true},
        {"all hidden", Command(effects_tng::COMMAND_SET_ALL_HIDDEN, effects_tng::NO_EFFECT, false), true, true},
        {"frozen", Command(effects_tng::COMMAND_SET_FROZEN, 0x800001, true), false, true},
        {"listener", Command(3, idstring("a"), idstring("e"), 7), true, false},
        {"lifetime", Command(0x800003, 2.5f), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both queues are emptied for each row, so one command or none is the whole expected
        // content.
        threaded().commands().clear();
        synchronous().commands().clear();
        manager.push_command(c.command);
        EXPECT_EQ(threaded().commands().size(), c.threaded ? 1u : 0u);
        EXPECT_EQ(synchronous().commands().size(), c.synchronous ? 1u : 0u);
        for (ParticleSystem *system : manager.systems())
            for (const Command &queued : system->commands())
                EXPECT_EQ(queued.kind, c.command.kind);
    }
}

// One Command type serves all kinds, and each constructor fills only its own fields. The others
// must hold fixed defaults, such as -1 for the script function, null for the definition and 0 for
// quality and lifetime, so that a reader never meets leftover values.
TEST_F(Spawning, CommandsOfEveryConstructorLeaveTheUnusedFieldsAtRest)
{
    const effects_tng::EffectTransform block;
    // The spawn, listener and lifetime constructors take the effect id first and set the kind
    // themselves; the flag constructor takes the kind first.
    const Command spawn(3, mold("sparks"), block, 0.5f);
    EXPECT_EQ(spawn.kind, effects_tng::COMMAND_SPAWN);
    EXPECT_EQ(spawn.quality, 0.5f);
    EXPECT_EQ(spawn.script_function, -1);
    EXPECT_EQ(spawn.extra, nullptr);
    EXPECT_EQ(spawn.atom_name, idstring());
    const Command listener(3, idstring("a"), idstring("e"), 7);
    EXPECT_EQ(listener.kind, effects_tng::COMMAND_REGISTER_LISTENER);
    EXPECT_EQ(listener.atom_name, idstring("a"));
    EXPECT_EQ(listener.event_name, idstring("e"));
    EXPECT_EQ(listener.script_function, 7);
    EXPECT_EQ(listener.definition, nullptr);
    EXPECT_EQ(listener.quality, 0.0f);
    const Command lifetime(3, 2.5f);
    EXPECT_EQ(lifetime.kind, effects_tng::COMMAND_SET_REMAINING_LIFETIME);
    EXPECT_EQ(lifetime.lifetime, 2.5f);
    EXPECT_EQ(lifetime.flag, 0);
    // The flag is stored as a number, so true has to arrive as 1.
    const Command frozen(effects_tng::COMMAND_SET_FROZEN, 3, true);
    EXPECT_EQ(frozen.flag, 1);
    EXPECT_EQ(frozen.lifetime, 0.0f);
    const Command none;
    EXPECT_EQ(none.effect_id, effects_tng::NO_EFFECT);
    EXPECT_EQ(none.script_function, -1);
    EXPECT_EQ(none.rotation, Matrix4());
}

// Runs both systems through whole frames with molds that have no atoms, one effect with a parent
// and one without. The queued work must be used up quietly rather than stay behind or be reported.
TEST_F(Spawning, SpawnedEffectsPassThroughTheFrameWithoutErrors)
{
    vko::Object3D parent;
    publish("parent", parent);
    run("effects:spawn{effect = 'sparks', parent = parent} effects:spawn{effect = 'smoke', force_synch = true}");
    // The capture starts after the spawns, so it holds only what the frames themselves report.
    vko::testing::ChannelCapture errors(vko::ERR);
    // Each frame calls update, sync and end_frame in this order; the repeats would show trouble
    // with effects left over from an earlier frame.
    for (int frame = 0; frame < 3; ++frame) {
        manager.update();
        manager.sync(0);
        manager.end_frame();
    }
    EXPECT_EQ(errors.text(), "");
    EXPECT_TRUE(threaded().commands().empty());
    // The new attachment has left the waiting list, and the next check shows that it was not moved
    // to the followed ones either.
    EXPECT_TRUE(threaded().new_attachments().empty());
    EXPECT_TRUE(threaded().attachments().empty()) << "an effect without atoms is not followed";
}

} // namespace
