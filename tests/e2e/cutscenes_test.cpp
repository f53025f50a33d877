// Cut scenes through the executable: the class and its methods, three
// chunks of actor "soldier" (a plain blob, a stored blob and a plain blob
// again) played on a unit of the test character. The time grows by the
// animation clock's step, the hand follows the chunk's channel, pause,
// set_time and the end behave, a group drives only its bones, a second
// cut scene on a bound unit is refused, and destroying a bound cut scene or
// deleting its unit leaves the server clean (the sanitizers watch). With a
// state machine, stopping or destroying gives the unit back to its poses.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/animationblobs.h"
#include "tests/support/cutscenechunks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const PROGRAM = R"(
local soldier, other, cs, frames = nil, nil, nil, 0
local last, grows, follows, paused_at, thigh = 0, true, true, nil, nil
-- The scripts have no pcall; a coroutine catches an error as well.
local function try(f, ...)
    local args = {...}
    return coroutine.resume(coroutine.create(function() return f(unpack(args)) end))
end
local function near(a, b) return (a - b):length() < 0.001 end
local function hand_follows()
    return near(soldier:get_object('hand'):local_position(), cs:position('soldierhand', cs:time()))
end
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    other = World:spawn_unit('soldier', Vector3(300, 0, 0), Rotation())
    missing(CutScene, 'load ready play is_playing at_end time stop destroy pause unpause set_time length bones '
        .. 'position rotation alive key tostring extension set_extension')
    show('class', CutScene.type_name, CutScene.type_id)
    show('empty', try(CutScene.load, {}))
    show('missing', try(CutScene.load, 'x'))
    cs = CutScene.load({'a', 'b', 'c'})
    show('loaded', cs.type_name, cs:ready(), cs:length(), table.concat(cs:bones(), ' '), cs:is_playing())
    show('missing bone', cs:position('soldierfoot', 1), cs:rotation('soldierfoot', 1))
    cs:play({soldier = soldier})
    show('playing', cs:is_playing(), cs:time())
end
function update()
    frames = frames + 1
    local step = TimerManager:game_animation():delta_time()
    if frames <= 10 then
        grows = grows and step > 0 and math.abs(cs:time() - (last + step)) < 1e-4
        last = cs:time()
    elseif frames == 11 then
        show('grows', grows)
        cs:pause()
        paused_at = cs:time()
    elseif frames == 14 then
        show('paused keeps', cs:time() == paused_at)
        cs:set_time(4.9)
        show('at 4.9', cs:at_end(), cs:time())
    elseif frames == 16 then
        show('still paused', cs:time() == 4.9, cs:at_end())
        cs:unpause()
    elseif frames == 17 then
        show('continues', cs:time() > 4.9)
        cs:set_time(5.999)
    elseif frames == 19 then
        show('past the end', cs:at_end(), cs:is_playing(), cs:time() > 6)
        cs:stop()
        show('stopped', cs:is_playing(), cs:at_end())
        thigh = soldier:get_object('thigh'):local_position()
        cs:play({soldier = soldier}, {soldier = 'upper'})
    elseif frames == 23 then
        local second = CutScene.load('a')
        show('second', try(second.play, second, {another = other, soldier = soldier}))
        local third = CutScene.load('a') -- stays bound until the server goes
        show('other free', try(third.play, third, {soldier = other}))
        show('again', try(cs.play, cs, {soldier = soldier}))
        second:destroy()
        cs:destroy()
        show('destroyed', cs:alive())
        cs = CutScene.load({'c', 'a'})
        show('replayed', try(cs.play, cs, {soldier = soldier, nobody = 5}))
    elseif frames == 26 then
        World:delete_unit(soldier)
    elseif frames == 27 then
        cs:stop()
        show('stopped after delete', cs:is_playing())
        Application:quit()
    end
end
-- After the World update: the unit holds the pose of the cut scene's time.
function end_update()
    if frames >= 1 and frames <= 10 then follows = follows and hand_follows() end
    if frames == 10 then show('follows', follows) end
    -- in the second chunk, then the third
    if frames == 16 or frames == 17 then show('follows at ' .. frames, hand_follows()) end
    if frames == 22 then show('group', hand_follows(), near(soldier:get_object('thigh'):local_position(), thigh)) end
    if frames == 25 then show('follows again', hand_follows()) end
end
)";

// The test character with "upper" filed on the spine, the arm and the hand;
// the soldier's unit file names a state machine when one is given.
void add_soldier(StartupTree &server, const std::string &state_machine = "")
{
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/animation", server.tree / "data/animation",
                          std::filesystem::copy_options::recursive);
    std::string set = server.tree.read("data/animation/def/human.xml");
    for (const auto &[from, to] : {std::pair{"\"spine\" alias=\"torso\"", "\"spine\" alias=\"torso upper\""},
                                   {"\"arm\" alias=\"torso limbs\"", "\"arm\" alias=\"torso limbs upper\""},
                                   {"\"hand\" alias=\"limbs\"", "\"hand\" alias=\"limbs upper\""}}) {
        const size_t at = set.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        set.replace(at, std::string(from).size(), to);
    }
    server.tree.write("data/animation/def/human.xml", set);
    const std::string machine = state_machine.empty() ? "" : " state_machine=\"" + state_machine + "\"";
    server.tree.write("data/units/soldier.xml", "<unit model=\"soldier.xml\"" + machine + "/>");
    std::string bones;
    for (const char *bone : {"root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"})
        bones += std::string("<object name=\"") + bone + "\"/>";
    server.tree.write("data/objects/soldier.xml",
                      R"(<dynamic_object><vesko file="data\animation\human.vesko" orientation_object="root"/>)" +
                          bones + R"(<animation_set name="human"/></dynamic_object>)");
}

// The soldier's three chunks as files "a" (plain), "b" (stored) and "c"
// (plain), and the boot program.
ServerRun run_with_chunks(StartupTree &server, const char *program)
{
    const std::vector<std::string> chunks = vko::testing::soldier_chunks();
    server.tree.write("a", chunks[0]);
    server.tree.write("b", vko::testing::stored_form(chunks[1]));
    server.tree.write("c", chunks[2]);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS +
                                                 program + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    return server.run(VKO_SERVER_BINARY, {});
}

TEST(CutScenes, ThreeChunksPlayOnAUnitThroughTheServer)
{
    StartupTree server("<context><animations def=\"data\\animation\\def\" state_machine=\"\"/></context>");
    server.add_application_data();
    add_soldier(server);
    const ServerRun run = run_with_chunks(server, PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(
        run.out,
        {"CutScene lacks = 0, \n", "class = CutScene, userdata: 0x724764ad\n",
         "empty = false, ", "No cutscene files specified.", "missing = false, ", "Animation not found in database x",
         "loaded = CutScene, true, 6, soldierhand soldierarm soldierspine soldierthigh, false\n",
         "missing bone = nil, nil\n", "playing = true, 0\n", "follows = true\n", "grows = true\n",
         "paused keeps = true\n", "at 4.9 = false, 4.9", "still paused = true, false\n", "follows at 16 = true\n",
         "continues = true\n", "follows at 17 = true\n",
         "past the end = true, true, true\n", "stopped = false, false\n", "group = true, true\n", "second = false, ",
         "Can not play more than one cutscene.", "other free = true\n", "again = false, ",
         "Can not play more than one cutscene.", "destroyed = false\n", "replayed = true\n",
         "follows again = true\n", "stopped after delete = false\n"});
}

// With its state machine the soldier stands in its idle pose (the hand 40
// above its parent) until a cut scene plays; stopping the cut scene, or
// destroying it while bound, gives the unit back to the machine's poses.
const char *const STATE_MACHINE_PROGRAM = R"(
local soldier, cs, frames = nil, nil, 0
local function hand() return soldier:get_object('hand'):local_position() end
local function idle() return (hand() - Vector3(0, 0, 40)):length() < 0.001 end
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    cs = CutScene.load({'a', 'b', 'c'})
end
function update()
    frames = frames + 1
    if frames == 3 then
        show('idle before', idle())
        cs:play({soldier = soldier})
        cs:set_time(3)
    elseif frames == 6 then
        local posed = cs:time() - TimerManager:game_animation():delta_time() -- the last World update's
        show('cut scene', idle(), (hand() - cs:position('soldierhand', posed)):length() < 0.001)
        cs:stop()
    elseif frames == 9 then
        show('idle after stop', idle())
        cs:play({soldier = soldier})
        cs:set_time(3)
    elseif frames == 12 then
        show('cut scene again', idle())
        cs:destroy()
    elseif frames == 15 then
        show('idle after destroy', idle())
        Application:quit()
    end
end
)";

TEST(CutScenes, AStoppedOrDestroyedCutSceneGivesTheUnitBackToItsStateMachine)
{
    StartupTree server("<context><animations def=\"data\\animation\\def\" "
                       "state_machine=\"data\\animation\\machines\"/></context>");
    server.add_application_data();
    add_soldier(server, "human");
    const ServerRun run = run_with_chunks(server, STATE_MACHINE_PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"idle before = true\n", "cut scene = false, true\n", "idle after stop = true\n",
                                       "cut scene again = false\n", "idle after destroy = true\n"});
}

} // namespace
