// The particle effects' manager as a boot program meets it in the real
// server on the sample tree and its level: the class World:effect_manager()
// answers, its methods of today, and the effects thread, which exists only
// with the context's "multithreaded" on and three cores or more. Each run
// goes a thousand frames and ends cleanly. Effect definitions come from the
// tree's index, loaded by a script or with the unit whose spawner names them.

#include "harness.h"
#include "startuptree.h"
#include "tests/support/effectindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// At frame 10 it says so and waits for the test to have looked at its
// threads (the file "looked"), then runs on to frame 1000.
const char *const PROGRAM = R"(
local frame, effects = 0, nil
local function exists(name)
    local f = io.open(name, 'r')
    if f then f:close() return true end
    return false
end
function init()
    World:load('data/levels/sample.xml')
    effects = World:effect_manager()
    show('class', class_of(effects))
    missing(getmetatable(effects), 'alive set_update_enabled set_rendering_enabled set_spawns_enabled set_timer get_timer add_camera load load_node has_effect')
    show('alive', effects:alive(-1), effects:alive(0), effects:alive(8388608))
    show('same manager', World:effect_manager() == effects)
    local ok, err = coroutine.resume(coroutine.create(function() effects:set_timer(nil) end))
    show('set_timer(nil)', ok, err)
    show('timer kept', effects:get_timer() ~= nil)
    effects:set_timer(TimerManager:game())
    effects:set_update_enabled(false)
    effects:set_rendering_enabled(true)
    effects:set_spawns_enabled(true)
    effects:set_update_enabled(true)
    camera = World:create_camera()
end
function update()
    frame = frame + 1
    effects:add_camera(camera)
    if frame == 10 then
        print('looking')
        while not exists('looked') do end
    elseif frame == 1000 then
        print('frames done')
        Application:quit()
    end
end
function render() end
)";

// An empty list means the names were never read, because the program's "looking" line did not come
// in time. The tests therefore assert that the list is not empty before they count in it: finding
// no effects thread in an empty list would prove nothing.
struct EffectsRun {
    ServerRun run;
    std::vector<std::string> threads; // the kernel's names at frame 10
};

// The sample tree with the program; "multithreaded" set in the context
// when given; on the processors given (taskset's list) when any.
EffectsRun run_effects(const char *multithreaded, const char *processors = nullptr)
{
    // Each call builds its own tree, so neither the edited context nor the "looked" file of one
    // run can reach the next. A "looked" file left over would let the program pass frame 10 before
    // its threads were read.
    StartupTree server(nullptr);
    server.add_sample();
    if (multithreaded) {
        std::string context = server.tree.read("context-standalone.xml");
        // Searching from the end finds the root's own closing tag, so the new element becomes the
        // root's last child whatever the sample's context already holds. With a null setting the
        // file stays as the sample has it.
        context.insert(context.rfind("</context>"),
                       std::string("    <effects_tng multithreaded=\"") + multithreaded + "\"/>\n");
        server.tree.write("context-standalone.xml", context);
    }
    // The helper scripts come first because the program calls show, missing and class_of without
    // defining them.
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + vko_e2e::CLASS_OF + PROGRAM);
    Launch launch = server.launch(VKO_SERVER_BINARY, {"-q"}, {}, 120);
    if (processors) {
        // The server's path has to be copied into the arguments before the next line overwrites
        // it. With processors "0,1" the command becomes: /usr/bin/taskset -c 0,1, the server's
        // path, then the server's own -q.
        launch.args.insert(launch.args.begin(), {"-c", processors, launch.binary});
        launch.binary = "/usr/bin/taskset";
    }
    RunningServer running(launch);
    EffectsRun result;
    // After printing this line the program spins inside its update of frame 10, so the process
    // cannot quit while its threads are being listed. If the line does not come, the list stays
    // empty and the run is still brought to its end below.
    if (running.wait_for_output("looking\n", 60))
        result.threads = running.thread_names();
    // The file must come after the thread names are taken, since it lets the program run on to its
    // quit. It is written even when the wait failed: a program that reaches frame 10 late would
    // otherwise loop there without end.
    server.tree.write("looked", "");
    result.run = running.finish();
    return result;
}

size_t effects_threads(const EffectsRun &run)
{
    // The whole name has to match, so a thread whose name merely begins this way is not counted.
    return static_cast<size_t>(std::count(run.threads.begin(), run.threads.end(), "vkoEffects"));
}

TEST(Effects, TheManagerOfTheWorldAnswersAndRunsAThreadOnThreeCoresOrMore)
{
    // The standard lets this call return 0 when the number of processors is unknown, and such a
    // machine is skipped too.
    if (std::thread::hardware_concurrency() < 3)
        GTEST_SKIP() << "a machine of fewer than three processors starts no effects thread";
    // With null for the setting and no processor list, the thread expected below depends on the
    // sample's own context leaving "multithreaded" on.
    const EffectsRun run = run_effects(nullptr);
    ASSERT_EQ(run.run.exit_code, 0) << run.run.out << run.run.err;
    ASSERT_FALSE(run.threads.empty()) << run.run.out;
    EXPECT_EQ(effects_threads(run), 1u);
    // The refused set_timer is matched in two pieces, so text that Lua puts between "false, " and
    // the message does not matter. "timer kept" then shows that the failed call did not clear the
    // manager's timer. The three ids are asked about before anything has been spawned, so none is
    // alive.
    vko_e2e::expect_in_order(
        run.run.out,
        {"class = EffectManager, userdata: 0x532a7410, true, add_camera get_timer has_effect load load_node "
         "set_quality set_rendering_enabled set_spawns_enabled set_timer set_update_enabled spawn\n",
         "EffectManager lacks = 0, \n",
         "alive = false, false, false\n",
         "same manager = true\n",
         "set_timer(nil) = false, ",
         "[EffectManager:set_timer] The timer is nil or gone",
         "timer kept = true\n",
         "looking\n",
         "frames done\n"});
}

TEST(Effects, WithoutTheSettingOrOnTwoProcessorsNoThreadRuns)
{
    // Each case changes one condition and leaves the other alone: the first turns the setting off
    // on all the processors there are, the second keeps the sample's setting but allows only
    // processors 0 and 1, one short of the three needed.
    struct Case {
        const char *name;
        const char *multithreaded;
        const char *processors;
    } cases[] = {
        {"multithreaded false", "false", nullptr},
        {"two processors", nullptr, "0,1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const EffectsRun run = run_effects(c.multithreaded, c.processors);
        ASSERT_EQ(run.run.exit_code, 0) << run.run.out << run.run.err;
        ASSERT_FALSE(run.threads.empty()) << run.run.out;
        EXPECT_EQ(effects_threads(run), 0u);
        // Finding a different thread of the server by name shows that the list was really read and
        // that names arrive whole, so the zero above means a missing effects thread. This name has
        // 15 characters, the longest a Linux thread name can be.
        EXPECT_NE(std::count(run.threads.begin(), run.threads.end(), "vkoFileStreamer"), 0) << "the others run";
        vko_e2e::expect_in_order(run.run.out, {"alive = false, false, false\n", "looking\n", "frames done\n"});
    }
}

// Definitions of this step's operators: one that loads, one whose listener
// lacks its event, one a crate's spawner names.
const char *const SPARKS = R"(<effect><atom lifetime="2" min_size="10" max_size="20">
    <initializerstack><boxrandomposition min="-10 -10 0" max="10 10 5" relative="effect"/>
        <boxrandomvelocity min="-50 -50 100" max="50 50 300" relative="world"/></initializerstack>
    <simulatorstack><velocityintegrator channel="world"/><eventtick frequency="4" use_velocity="true"
        use_rotation="false"/><variablesize name="spark" size="3 1"/></simulatorstack>
    <visualizerstack><billboard/></visualizerstack></atom></effect>)";

// catch runs a call in a coroutine of its own, so an error comes back as false and a message and
// init goes on to the next check. has_effect is asked before and after each successful load, so a
// true answer can only come from the load in between. The crate's effect is never loaded by the
// script, only by spawning the unit.
const char *const DEFINITIONS_PROGRAM = R"(
local frame = 0
local function catch(call) return coroutine.resume(coroutine.create(call)) end
function init()
    World:load('data/levels/sample.xml')
    effects = World:effect_manager()
    missing(getmetatable(effects), 'load load_node has_effect')
    show('before', effects:has_effect('sparks'))
    effects:load('sparks')
    show('after', effects:has_effect('sparks'))
    local ok, err = catch(function() effects:load('broken') end)
    show('broken', ok, err)
    show('broken loaded', effects:has_effect('broken'))
    show('ghost', catch(function() effects:load('ghost') end))
    show('node gone', catch(function() effects:load_node(nil, 'x') end))
    show('crate sparks before', effects:has_effect('crate_sparks'))
    crate = World:spawn_unit('sparky_crate', Vector3(0, 0, 300), Rotation())
    show('crate sparks', crate ~= nil, effects:has_effect('crate_sparks'))
end
function update()
    frame = frame + 1
    if frame == 30 then
        print('frames done')
        Application:quit()
    end
end
function render() end
)";

TEST(Effects, ScriptsAndUnitsLoadDefinitionsFromTheIndexAndAFailedOneIsTheCallsError)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write("db/info.xml", vko::testing::TEXTURE_INDEX_INFO);
    // "ghost" is left out of the index on purpose: its load must fail at the lookup, while
    // "broken" is listed and must fail later, when its definition is read.
    server.tree.write("compiled/win32/index.bdb", vko::testing::effect_index({"sparks", "broken", "crate_sparks"}));
    server.tree.write(vko::testing::effect_path("sparks"), SPARKS);
    server.tree.write(vko::testing::effect_path("crate_sparks"), SPARKS);
    std::string broken = SPARKS;
    // The added operator sits inside the atom and names no event type. The effect it refers to,
    // "sparks", has been loaded by then, so the missing event is the only thing wrong with the
    // definition.
    broken.insert(broken.find("</atom>"), "<effect_spawn effect=\"sparks\"/>");
    server.tree.write(vko::testing::effect_path("broken"), broken);
    std::string crate = server.tree.read("data/objects/units/sample/crate.xml");
    // The spawner is added to a copy of the sample's crate, which is saved under a new name, so
    // the plain crate keeps its behaviour. Three names must agree: the unit file's name is what
    // spawn_unit asks for, its model path leads to this copy under data/objects, and the spawner's
    // effect is the one in the index.
    crate.insert(crate.rfind("</dynamic_object>"), R"(<effect_spawner name="s" object="root" effect="crate_sparks"/>)");
    server.tree.write("data/objects/units/sample/sparky_crate.xml", crate);
    server.tree.write("data/units/sparky_crate.xml", R"(<unit model="units\sample\sparky_crate.xml"/>)");
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 DEFINITIONS_PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // "broken loaded = false" matters as much as the error before it: a definition that fails
    // halfway must not stay behind as loaded. The last line shows that the server still runs its
    // 30 frames after all the failed calls.
    vko_e2e::expect_in_order(
        run.out,
        {"EffectManager lacks = 0, \n",
         "before = false\n",
         "after = true\n",
         "broken = false, ",
         "effect/b/broken.effect: engine/application/source/particlesystem/particlesystem:1203 had Missing event "
         "type for internal event listener",
         "broken loaded = false\n",
         "ghost = false, ",
         "Entry ghost of type effect doesn't exist",
         "node gone = false, ",
         "[EffectManager:load_node] The node is nil or gone",
         "crate sparks before = false\n",
         "crate sparks = true, true\n",
         "frames done\n"});
}

// Spawns cover the plain, placed, forced, disabled, unknown and parented forms, then one from
// update at frame 5, when the frames are already running. "sparks" is loaded first, since spawning
// a name that is not loaded is an error.
const char *const SPAWN_PROGRAM = R"(
local frame = 0
local function catch(call) return coroutine.resume(coroutine.create(call)) end
function init()
    World:load('data/levels/sample.xml')
    effects = World:effect_manager()
    missing(getmetatable(effects), 'spawn set_quality')
    effects:load('sparks')
    show('spawned', effects:spawn{effect = 'sparks'}, effects:spawn{effect = 'sparks', position = Vector3(0, 0, 100)},
        effects:spawn{effect = 'sparks', force_synch = true})
    effects:set_spawns_enabled(false)
    show('disabled', effects:spawn{effect = 'sparks'})
    effects:set_spawns_enabled(true)
    show('nope', catch(function() effects:spawn{effect = 'nope'} end))
    show('bad quality', catch(function() effects:set_quality(-1) end))
    effects:set_quality(0.8)
    crate = World:spawn_unit('crate', Vector3(0, 0, 300), Rotation())
    camera = World:create_camera()
    show('parented', effects:spawn{effect = 'sparks', parent = camera, normal = Vector3(0, 0, 1),
        velocity = Vector3(0, 0, 50), custom_quality = 2})
end
function update()
    frame = frame + 1
    effects:add_camera(camera)
    if frame == 5 then
        show('later', effects:spawn{effect = 'sparks', position = crate:position()})
    elseif frame == 30 then
        print('frames done')
        Application:quit()
    end
end
function render() end
)";

TEST(Effects, ScriptsSpawnEffectsAndGetTheirIdsWhileAnUnloadedNameIsTheCallsError)
{
    StartupTree server(nullptr);
    server.add_sample();
    server.tree.write("db/info.xml", vko::testing::TEXTURE_INDEX_INFO);
    server.tree.write("compiled/win32/index.bdb", vko::testing::effect_index({"sparks"}));
    server.tree.write(vko::testing::effect_path("sparks"), SPARKS);
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + SPAWN_PROGRAM);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Ids come from two series. The first two spawns take 0 and 1, while the one with force_synch
    // gets 8388608 and uses up no ordinary number. The disabled spawn answers -1 and the unknown
    // name fails, and neither takes an id, so the parented effect gets 2 and the one at frame 5
    // gets 3.
    vko_e2e::expect_in_order(run.out, {"EffectManager lacks = 0, \n",
                                       "spawned = 0, 1, 8388608\n",
                                       "disabled = -1\n",
                                       "nope = false, ",
                                       "[EffectManager] Effect nope is not loaded",
                                       "bad quality = false, ",
                                       "[EffectManager:set_quality] The quality is negative or not finite",
                                       "parented = 2\n",
                                       "later = 3\n",
                                       "frames done\n"});
    // The word "engine" after the prefix matters: the expected error about "nope" also begins with
    // [EffectManager], and a search for the prefix alone would find it.
    EXPECT_EQ(run.out.find("[EffectManager] engine"), std::string::npos) << "no command failed in a pass";
    EXPECT_EQ(run.err.find("[EffectManager] engine"), std::string::npos) << run.err;
}

} // namespace
