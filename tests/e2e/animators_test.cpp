// The scene-model animator through the executable: a unit whose object file
// names the test character's animation set spawns with an animator (its
// model keeps moving for it), one without a set has none; with nothing
// playing the animated objects keep their file pose and the unit its place
// over 100 frames of the unit's animation, and switching an animatable off
// and on again leaves the server running.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The function pose is a global defined after init, which works because init is called only once
// the whole chunk has run. It joins the unit's position with the local position and rotation of
// all eight bones into one string, so comparing two strings detects a change in any of them. Frame
// 100 compares, then switches arm and root off and on in nested order, and also switches an object
// of the crate, which has no animator. The line switched appears only if none of those calls
// raised a script error.
const char *const PROGRAM = R"(
local walker, crate, start
local frames = 0
function init()
    World:load('data/levels/none.xml')
    walker = World:spawn_unit('walker', Vector3(100, 0, 0), Rotation())
    crate = World:spawn_unit('crate', Vector3(0, 100, 0), Rotation())
    show('methods', type(walker.set_animatable_enabled), type(walker.set_animations_enabled))
    start = pose()
end
function pose()
    local text = tostring(walker:position())
    for _, name in ipairs({'root', 'hips', 'spine', 'arm', 'hand', 'thigh', 'knee', 'foot'}) do
        local object = walker:get_object(name)
        text = text .. ' ' .. name .. tostring(object:local_position()) .. tostring(object:local_rotation())
    end
    return text
end
function update()
    frames = frames + 1
    if frames == 100 then
        show('reasons', walker:moving_reason(), crate:moving_reason())
        show('pose kept', pose() == start, start, pose())
        walker:set_animatable_enabled('arm', false)
        walker:set_animatable_enabled('root', false)
        walker:set_animatable_enabled('root', true)
        walker:set_animatable_enabled('arm', true)
        crate:set_animatable_enabled('root', false)
        show('switched', 'yes')
        Application:quit()
    end
end
)";

// Walker and crate differ in the animation_set element of their object files, and the test ties
// that difference to the reasons they report for moving at frame 100.
TEST(Animators, AUnitOfAnAnimationSetSpawnsWithAnAnimatorThatKeepsItsPose)
{
    StartupTree server("<context><animations def=\"data\\animation\\def\" state_machine=\"\"/></context>");
    server.add_application_data();
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/animation", server.tree / "data/animation",
                          std::filesystem::copy_options::recursive);
    server.tree.write("data/units/walker.xml", R"(<unit model="walker.xml"/>)");
    server.tree.write("data/units/crate.xml", R"(<unit model="crate.xml"/>)");
    std::string bones;
    // These names must match the list in pose(), which uses the result of get_object straight
    // away: a missing object would end the script with an error.
    for (const char *bone : {"root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"})
        bones += std::string("<object name=\"") + bone + "\"/>";
    // The animation_set element names the set human, which comes from the definitions copied
    // above. The crate's object file below has no such element.
    server.tree.write("data/objects/walker.xml",
                      R"(<dynamic_object><vesko file="data\animation\human.vesko" orientation_object="root"/>)" + bones +
                          R"(<animation_set name="human"/></dynamic_object>)");
    server.tree.write("data/objects/crate.xml", R"(<dynamic_object><vesko file="models\crate.vesko"
        orientation_object="root"/><object name="root"/><object name="marker"/></dynamic_object>)");
    // The crate's model comes from a test helper instead of the copied data, so its bytes are
    // written into the tree here.
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The pose line is matched only up to the comma after true. The two full poses printed behind
    // it are there to show the difference when the comparison fails.
    vko_e2e::expect_in_order(run.out, {"methods = function, function\n", "reasons = has_animator, not_moving\n",
                                       "pose kept = true, ", "switched = yes\n"});
    // Neither the loader nor the animator may log anything, on either stream, for this pair of
    // units.
    const std::string both = run.out + run.err;
    EXPECT_EQ(both.find("[SceneModelLoader]"), std::string::npos) << both;
    EXPECT_EQ(both.find("[SceneModelAnimator]"), std::string::npos) << both;
}

} // namespace
