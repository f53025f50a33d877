// The animation manager and the animation sets of the test character
// "human" (tests/data/animation) as a boot program sees them through the
// global "AnimationManager".

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The application data with the character under "data/animation", the
// context naming the definition and state-machine paths.
struct AnimationServer {
    // Both arguments are pasted into the XML attributes as they are, with no escaping, so a path
    // holding a quote or an ampersand would break the context. Leaving out machines gives an empty
    // state_machine attribute, which is how the definition-only tests run.
    explicit AnimationServer(const std::string &def, const std::string &machines = "")
        : server(("<context><animations def=\"" + def + "\" state_machine=\"" + machines + "\"/></context>").c_str())
    {
        // The recursive copy below creates its target directory but not that directory's parents,
        // so data has to exist in the tree before it runs.
        server.add_application_data();
        // Each fixture gets its own copy of the character. A test can therefore add or overwrite
        // definition files between construction and run() without touching the shared test data.
        std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/animation", server.tree / "data/animation",
                              std::filesystem::copy_options::recursive);
    }
    // The boot program is written only here, just before the launch, so the server sees whatever
    // the test changed in the tree beforehand. The given text sits between the show helper and the
    // quitting code, which is why the programs call show without defining it and why an empty
    // program is still a complete boot script.
    ServerRun run(const std::string &program)
    {
        server.tree.write(vko_e2e::BOOT_PROGRAM,
                          std::string(vko_e2e::SHOW_ANSWERS) + program + vko_e2e::QUIT_AFTER_FIRST_FRAME);
        return server.run(VKO_SERVER_BINARY, {});
    }
    // Tests reach through this member, as server.server.tree, to replace definition files before
    // run().
    StartupTree server;
};

// Every answer is read inside init and printed as a name, an equals sign and the values, so the
// expected list in the test below must follow the order of these calls. Known and unknown names
// are asked side by side to pin down what a miss returns. The helper v spells out a vector's three
// components.
const char *const PROGRAM = R"(
local function v(x) return x.x .. ' ' .. x.y .. ' ' .. x.z end
function init()
    show('manager', AnimationManager.type_name, AnimationManager.type_id, type(AnimationManager.animation_set),
         type(AnimationManager.animatable_set_bones))
    show('bones', table.concat(AnimationManager:animatable_set_bones('human'), ' '))
    show('upper', table.concat(AnimationManager:animatable_set_bones('human', 'upper'), ' '))
    show('nil blend set', table.concat(AnimationManager:animatable_set_bones('human', nil), ' '))
    show('unknown set', #AnimationManager:animatable_set_bones('nope'))
    local set = AnimationManager:animation_set('human')
    show('set', set.type_name, set.type_id, getmetatable(set) == AnimationSet)
    show('unknown animation set', AnimationManager:animation_set('nope'))
    show('duration', set:animation_total_duration('walk'), set:animation_total_duration('nope'))
    show('position', v(set:animation_position('walk', 'nope', 0)), v(set:animation_position('walk', 'hips', 0.6)))
    show('displacement', v(set:animation_total_displacement('walk', 'hips')),
         set:animation_total_displacement('wave', 'hips'))
    show('amount', set:animation_total_displacement_amount('walk', 1), set:animation_total_displacement_amount('walk', 99))
    show('rotation', set:animation_rotation('turn', 'hips', 1), set:animation_rotation('walk', 'nope', 0),
         set:animation_rotation('nope', 'hips', 0))
    show('has', set:has_animation('walk'), set:has_animation('nope'))
    show('cache', set:cache('x'), set:uncache(), set:is_animation_loaded('nope'))
end
)";

// Misses answer differently by call: an unknown bone set gives an empty table, an unknown
// animation set nil, an unknown duration -1, and an unknown bone a zero position or rotation. An
// explicit nil as the second argument gives the same eight bones as leaving it out.
TEST(AnimationManagerServer, TheBootProgramReadsTheCharactersSets)
{
    // The context receives single backslashes while the files were copied under forward slashes,
    // so this also relies on the server accepting backslashes as separators.
    AnimationServer server("data\\animation\\def");
    const ServerRun run = server.run(PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The numbers hang together: walk lasts 1.2 seconds, printed as the nearest 32-bit float, so
    // time 0.6 is halfway and the hips stand at y 75, half of their total displacement of 150. The
    // amount 150 is the length of that displacement 0 150 0. Signs such as -0 belong to the
    // compared text.
    vko_e2e::expect_in_order(run.out, {
        "manager = AnimationManager, userdata: 0x8636d770, function, function\n",
        "bones = root hips spine arm hand thigh knee foot\n",
        "upper = spine arm hand\n",
        "nil blend set = root hips spine arm hand thigh knee foot\n",
        "unknown set = 0\n",
        "set = AnimationSet, userdata: 0xe1d2d9f9, true\n",
        "unknown animation set = nil\n",
        "duration = 1.2000000476837, -1\n",
        "position = 0 0 0, 0 75 100\n",
        "displacement = 0 150 0, nil\n",
        "amount = 150, -1\n",
        "rotation = Rotation(0, -0, 90), Rotation(0, -0, 0), Rotation(0, -0, 0)\n",
        "has = true, false\n",
        "cache = true, true, true\n",
    });
}

// The clash is on the name alone: the two entries point at different files, walk.blb and idle.blb,
// and still may not share the name walk.
TEST(AnimationManagerServer, ADuplicateAnimationEndsTheStartUpWithItsCheck)
{
    AnimationServer server("data\\animation\\def");
    server.server.tree.write("data/animation/def/human_animations.xml", R"(<anim_def>
        <animation_set name="human" animatable_set="human">
            <anim name="walk" file="data/animation/anims/walk.blb"/>
            <anim name="walk" file="data/animation/anims/idle.blb"/>
        </animation_set></anim_def>)");
    // No script is needed, since the run is expected to end while the definitions load.
    const ServerRun run = server.run("");
    EXPECT_NE(run.exit_code, 0);
    // The source name and the number 610 are part of the compared text, as is the condition, so a
    // change to any of them in the reported message fails this test.
    EXPECT_NE(run.err.find("engine/application/source/animation/animationset:610 "
                           "_animations.find(a->name()) == _animations.end() duplicate child names: walk"),
              std::string::npos)
        << run.out << run.err;
}

// Two separate failures are set up: a modifier type that does not exist, and a group naming a
// member a that nothing defines. Its other member b is defined as an offset, so only a may be
// reported as missing.
TEST(AnimationManagerServer, ModifierDefinitionsThatCannotBeMadeAreLoggedAndTheServerRuns)
{
    AnimationServer server("data\\animation\\def");
    server.server.tree.write("data/animation/def/human_modifiers.xml", R"(<anim_def>
        <modifier animatable_set="human" type="bogus" name="odd"/>
        <modifier animatable_set="human" type="offset" name="b"/>
        <modifier animatable_set="human" type="group" name="both"><modifier name="a"/><modifier name="b"/></modifier>
    </anim_def>)");
    // Asking for the bone count shows that the animatable set stayed usable after the bad
    // modifiers: eight bones, as in the first test.
    const ServerRun run = server.run(R"(function init() show('bones', #AnimationManager:animatable_set_bones('human')) end)");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Joining the two streams keeps the counts below independent of which stream the log uses; a
    // count of exactly 1 also catches a message logged twice.
    const std::string output = run.out + run.err;
    EXPECT_EQ(vko_e2e::count(output, "[Modifier] Invalid modifier type bogus\n"), 1u) << output;
    EXPECT_EQ(vko_e2e::count(output, "[Map] Could not find (human, a) -- no such modifier\n"), 1u) << output;
    EXPECT_NE(run.out.find("bones = 8\n"), std::string::npos) << run.out;
}

// The character's files are still copied into the tree; only the path to them is empty, so the log
// line comes from the context and not from absent data.
TEST(AnimationManagerServer, AnEmptyDefinitionPathIsLoggedAndTheServerRuns)
{
    AnimationServer server("");
    // The counter is a local outside update, so it survives from frame to frame. Printing on the
    // third frame proves that the server kept running after the logged message and did not merely
    // start.
    const ServerRun run = server.run(R"(
local frames = 0
function update()
    frames = frames + 1
    if frames == 3 then print('three frames'); Application:quit() end
end
)");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(vko_e2e::count(run.out + run.err, "[AnimationManager] Animation def file not specified.\n"), 1u)
        << run.out << run.err;
    EXPECT_NE(run.out.find("three frames\n"), std::string::npos) << run.out;
}

// Shared by the tests below, which need proof that frames go on but ask the script nothing about
// animations.
const char *const THREE_FRAMES = R"(
local frames = 0
function update()
    frames = frames + 1
    if frames == 3 then print('three frames'); Application:quit() end
end
)";

TEST(AnimationManagerServer, StateMachinesLoadFromTheContextsDirectory)
{
    AnimationServer server("data\\animation\\def", "data\\animation\\machines");
    const ServerRun run = server.run(THREE_FRAMES);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string output = run.out + run.err;
    EXPECT_EQ(vko_e2e::count(output, "[AnimationManager] Loading state machines... \n"), 1u) << output;
    // Since the loading line itself carries this prefix, a total of 1 means that the manager
    // logged nothing else.
    EXPECT_EQ(vko_e2e::count(output, "[AnimationManager]"), 1u) << output; // no load error
    EXPECT_EQ(output.find("[StateMachine]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[XMLConstants]"), std::string::npos) << output;
    EXPECT_NE(run.out.find("three frames\n"), std::string::npos) << run.out;
}

TEST(AnimationManagerServer, ABrokenStateMachineIsReportedAndTheFramesGoOn)
{
    AnimationServer server("data\\animation\\def", "data\\animation\\machines");
    // The file joins the copied machines in the directory the context names, so it is picked up
    // without being listed anywhere. Its redirect asks for beat="sync" but has no beat_redirect
    // child, which is the condition the check reports.
    server.server.tree.write("data/animation/machines/broken.xml", R"(<state_machines>
        <state_machine name="broken"><default state="a"/>
            <state type="once" name="a"><to name="b" beat="sync"/></state>
        </state_machine></state_machines>)");
    const ServerRun run = server.run(THREE_FRAMES);
    // Unlike the duplicate animation above, this failed check leaves the exit code at 0, and the
    // third frame is still reached.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("engine/application/source/animation/animationstatemachine:234 "
                           "!redirect.beat_redirects.empty() [AnimationStateMachine] Beat syncronization selected "
                           "but no beat_redirect sub nodes were specified."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("three frames\n"), std::string::npos) << run.out;
}

// The modifiers that bend bones, as the server reads their definitions.
TEST(AnimationManagerServer, BoneModifiersLoadWithTheirBonesAndOnlyAnUnknownBoneIsLogged)
{
    AnimationServer server("data\\animation\\def");
    // One modifier of each bone-bending kind is followed by a group of all four. The shoulder
    // names one real bone and one unknown, and the hand entry leaves out its ratio, which must
    // pass without a message.
    server.server.tree.write("data/animation/def/human_modifiers.xml", R"(<anim_def>
        <modifier animatable_set="human" type="shoulder" name="roll" bone_1="arm" bone_2="nobody"/>
        <modifier animatable_set="human" type="displacement" name="lean">
            <bone name="spine" ratio="0.5"/><bone name="hand"/>
        </modifier>
        <modifier animatable_set="human" type="offset" name="sway"/>
        <modifier animatable_set="human" type="link" name="grab"/>
        <modifier animatable_set="human" type="group" name="all">
            <modifier name="roll"/><modifier name="lean"/><modifier name="sway"/><modifier name="grab"/>
        </modifier>
    </anim_def>)");
    const ServerRun run = server.run(THREE_FRAMES);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string output = run.out + run.err;
    EXPECT_EQ(vko_e2e::count(output, "[AnimatableSet] No bone named nobody in human\n"), 1u) << output;
    // With no line of this prefix, every type used above was accepted, in contrast to the bogus
    // type in the earlier test.
    EXPECT_EQ(output.find("[Modifier]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[Map]"), std::string::npos) << "every member found: " << output;
    EXPECT_NE(run.out.find("three frames\n"), std::string::npos) << run.out;
}

TEST(AnimationManagerServer, ADisplacementWithoutBonesEndsTheStartUpWithItsCheck)
{
    AnimationServer server("data\\animation\\def");
    // The child is called other instead of bone. It names hand, a bone the character has, so the
    // element name alone leaves the modifier without bones.
    server.server.tree.write("data/animation/def/human_modifiers.xml", R"(<anim_def>
        <modifier animatable_set="human" type="displacement" name="lean"><other name="hand"/></modifier>
    </anim_def>)");
    const ServerRun run = server.run(THREE_FRAMES);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("engine/application/source/animation/modifier:1493 _bones.size() > 0 No bones in "
                           "displacement modifier."),
              std::string::npos)
        << run.out << run.err;
}

} // namespace
