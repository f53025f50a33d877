// The IK and stand modifiers through the executable: the soldier's state
// "reach" asks for "arm_ik" (its spine carried so that the hand meets the
// target), scripts reach the instance through get_modifier and set its
// target, and the next frame's pose puts the hand there; a lock target
// handed an object follows it as it moves; forced "feet" find no ground
// under the soldier's foot and let the body down by the void fall at the
// body's speed, and over ground 30 under the foot lean the body down to it
// over the following frames.

#include "harness.h"
#include "soldiertree.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The soldier's tree under the context, with the test's own definitions
// when given, runs the program (class_of at hand); no modifier complains.
ServerRun run_soldier(const char *context, const std::string &program, const char *definitions = nullptr)
{
    StartupTree server(context);
    vko_e2e::add_soldier(server);
    if (definitions != nullptr)
        server.tree.write("data/animation/def/soldier_test.xml", definitions);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + program +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    ServerRun run = server.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(run.err.find("[Modifier]"), std::string::npos) << run.err;
    return run;
}

// The soldier at the origin with its machine, for programs that count
// their frames.
const std::string SOLDIER_AT_ORIGIN = R"(
local soldier, sm, target, frame = nil, nil, nil, 0
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    sm = soldier:anim_state_machine()
end
)";

const std::string PROGRAM = SOLDIER_AT_ORIGIN + R"(
local function near(a, b) return (a - b):length() < 0.1 end
function update()
    frame = frame + 1
    if frame == 2 then
        show('reach', sm:play('reach'))
        local ik = sm:get_modifier('arm_ik')
        local name, id = class_of(ik)
        show('ik', name, id, table.concat(sm:enabled_modifiers(), ' '))
        target = soldier:get_object('hand'):position() + Vector3(6, -4, 5)
        ik:set_target_position(target)
    elseif frame == 3 then
        local hand = soldier:get_object('hand'):position()
        show('reached', near(hand, target), tostring(hand), tostring(target))
        Application:quit()
    end
end
)";

TEST(IKModifiers, ScriptsSetTheArmsTargetAndTheHandMeetsItTheNextFrame)
{
    const ServerRun run = run_soldier(vko_e2e::SOLDIER_CONTEXT, PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"reach = reach\n", "ik = IKModifierInstance, userdata: 0xea27be5e, arm_ik\n",
                                       "reached = true, "});
}

const char *const ARM_LOCK = R"(<anim_def>
    <modifier animatable_set="soldier" type="ik" name="arm_lock"><target name="hand"/>
        <bone name="spine" translate="1"/><position type="lock" offset="0 0 3"/></modifier>
</anim_def>)";

// The marker falls (no settings make its body static); the animation runs
// before physics, so the hand meets where the marker was at the last frame.
const char *const FOLLOWING = R"(
local soldier, sm, ik, marker, frame, placed = nil, nil, nil, nil, 0, nil
local function near(a, b) return (a - b):length() < 0.1 end
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    marker = World:spawn_unit('floor', Vector3(30, 10, 120), Rotation())
    sm = soldier:anim_state_machine()
end
function update()
    frame = frame + 1
    if frame == 2 then
        sm:force_modifier('arm_lock')
        ik = sm:get_modifier('arm_lock')
        ik:set_object(marker:get_object('floor'))
        local refused = coroutine.create(function() ik:set_object(marker) end)
        local ran, message = coroutine.resume(refused)
        show('refused', ran, string.find(message, 'set_object: argument 1 is not an Object3D', 1, true) ~= nil)
    elseif frame > 2 then
        local now = marker:get_object('floor'):position()
        if placed ~= nil then
            local hand = soldier:get_object('hand'):position()
            show('follows', frame, (now - placed):length() > 1, near(hand, placed + Vector3(0, 0, 3)))
        end
        if frame == 6 then Application:quit() end
        placed = now
    end
end
)";

TEST(IKModifiers, ALockTargetGivenAnObjectFollowsItAsItMoves)
{
    const ServerRun run = run_soldier(vko_e2e::SOLDIER_CONTEXT, FOLLOWING, ARM_LOCK);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"refused = false, true\n", "follows = 4, true, true\n", "follows = 5, true, true\n",
                                       "follows = 6, true, true\n"});
}

// Two billion passes a frame would hold the frame for hours: the start-up
// refuses them with one line naming the file, the value and the bound, and
// the modifier solves with the bound's passes in a frame like any other.
// Each pass moves the spine a 256th of the way left, so the hand ends
// (255/256)^256 of the way from the target: the bound's passes all ran.
const char *const FAR_REACH = R"(<anim_def>
    <modifier animatable_set="soldier" type="ik" name="far_reach" iterations="2000000000"><target name="hand"/>
        <bone name="spine" translate="1"/><position type="script"/></modifier>
</anim_def>)";

const std::string REACHING = SOLDIER_AT_ORIGIN + R"(
local away = Vector3(6, -4, 5)
function update()
    frame = frame + 1
    if frame == 2 then
        sm:force_modifier('far_reach')
        target = soldier:get_object('hand'):position() + away
        sm:get_modifier('far_reach'):set_target_position(target)
    elseif frame == 3 then
        local left = (soldier:get_object('hand'):position() - target):length() / away:length()
        show('left of the way', string.format('%.3f', left))
        Application:quit()
    end
end
)";

TEST(IKModifiers, IterationsBeyondTheirBoundAreRefusedAtStartUpAndTheFrameSolvesWithTheBound)
{
    const ServerRun run = run_soldier(vko_e2e::SOLDIER_CONTEXT, REACHING, FAR_REACH);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("left of the way = 0.367\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(vko_e2e::count(run.err, "[IKModifier] iterations of far_reach 2000000000 in "
                                      "data\\animation\\def\\soldier_test.xml is above its bound 256; 256 is used\n"),
              1u)
        << run.err;
}

const char *const STANDING = R"(
local soldier, sm, start, begun = nil, nil, nil, nil
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    sm = soldier:anim_state_machine()
end
function update(t)
    if begun == nil then
        sm:force_modifier('feet')
        local feet = sm:get_modifier('feet')
        local name, id = class_of(feet)
        show('feet', name, id)
        feet:set_direction(Vector3(0, 0, -1))
        start, begun = soldier:get_object('hips'):position().z, t
    elseif t - begun > 1 then -- game seconds: the body moves 100 a second, 20 at most
        local now = soldier:get_object('hips'):position().z
        show('let down', math.abs(start - now - 20) < 0.5, start, now)
        Application:quit()
    end
end
)";

TEST(IKModifiers, FeetWithoutGroundLetTheBodyDownByTheVoidFall)
{
    const ServerRun run = run_soldier(vko_e2e::SOLDIER_CONTEXT, STANDING);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"feet = StandModifierInstance, userdata: 0xdf7223c5\n", "let down = true, "});
}

// With physics settings the sample's floor is static ground.
const char *const STEP_CONTEXT = "<context><physics settings=\"data\\settings\\physics.xml\"/>"
                                 "<animations def=\"data\\animation\\def\" state_machine=\"data\\animation\\machines\"/>"
                                 "</context>";

const char *const ON_THE_STEP = R"(
local floor, soldier, sm, top, frame, start, begun, midway = nil, nil, nil, nil, 0, nil, nil, nil
local function ground_under(p)
    local hit = World:raycast('ray', p + Vector3(0, 0, 100), p + Vector3(0, 0, -200))
    return hit and hit.position.z
end
function init()
    World:load('data/levels/none.xml')
    floor = World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    sm = soldier:anim_state_machine()
end
function update(t)
    frame = frame + 1
    if frame == 2 then -- the idle pose has landed: a floor 30 under the posed foot
        local foot = soldier:get_object('foot'):position()
        top = ground_under(Vector3(foot.x, foot.y, 0))
        World:delete_unit(floor)
        floor = World:spawn_unit('floor', Vector3(0, 0, foot.z - 30 - top), Rotation())
        top = foot.z - 30
    elseif frame == 3 then
        local foot = soldier:get_object('foot'):position()
        show('step', math.floor(foot.z - ground_under(foot) + 0.5))
        sm:force_modifier('feet')
        sm:get_modifier('feet'):set_direction(Vector3(0, 0, -1))
        start, begun = soldier:get_object('hips'):position().z, t
    elseif begun ~= nil then
        local drop = start - soldier:get_object('hips'):position().z
        if midway == nil and t - begun > 0.1 then
            midway = drop
            show('leaning', drop > 1 and drop < 29)
        elseif t - begun > 1 then
            local foot = soldier:get_object('foot'):position()
            show('leaned', math.floor(drop + 0.5), math.abs(foot.z - top) < 0.5)
            Application:quit()
        end
    end
end
)";

TEST(IKModifiers, AFootOverLowerGroundLetsTheBodyDownToIt)
{
    const ServerRun run = run_soldier(STEP_CONTEXT, ON_THE_STEP);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"step = 30\n", "leaning = true\n", "leaned = 30, true\n"});
}

} // namespace
