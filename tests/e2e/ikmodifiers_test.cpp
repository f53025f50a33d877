// The IK and stand modifiers through the executable: the soldier's state
// machine forces "arm_ik" (its spine carried so that the hand meets the
// target), scripts reach the instance through get_modifier and set its
// target, and the next frame's pose puts the hand there; forced "feet" find
// no ground under the soldier's foot and let the body down by the void fall
// at the body's speed.

#include "harness.h"
#include "soldiertree.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const ARM_IK = R"(<anim_def>
    <modifier animatable_set="soldier" type="ik" name="arm_ik"><target name="hand"/>
        <bone name="spine" translate="1"/><position type="script"/></modifier>
</anim_def>)";

const char *const PROGRAM = R"(
local soldier, sm, target, frame = nil, nil, nil, 0
local function near(a, b) return (a - b):length() < 0.1 end
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    sm = soldier:anim_state_machine()
end
function update()
    frame = frame + 1
    if frame == 2 then
        sm:force_modifier('arm_ik')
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
    StartupTree server(vko_e2e::SOLDIER_CONTEXT);
    vko_e2e::add_soldier(server);
    server.tree.write("data/animation/def/soldier_ik.xml", ARM_IK);
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"ik = IKModifierInstance, userdata: 0xea27be5e, arm_ik\n", "reached = true, "});
    EXPECT_EQ(run.err.find("[Modifier]"), std::string::npos) << run.err;
}

const char *const FEET = R"(<anim_def>
    <modifier animatable_set="soldier" type="stand" name="feet"><leg thigh="thigh" knee="knee" foot="foot"/>
        <raycast/><character void_fall="20" speed="100"/></modifier>
</anim_def>)";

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
    StartupTree server(vko_e2e::SOLDIER_CONTEXT);
    vko_e2e::add_soldier(server);
    server.tree.write("data/animation/def/soldier_feet.xml", FEET);
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + STANDING + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"feet = StandModifierInstance, userdata: 0xdf7223c5\n", "let down = true, "});
    EXPECT_EQ(run.err.find("[Modifier]"), std::string::npos) << run.err;
}

} // namespace
