// The script classes SceneManager and Underlay: the shared methods in both
// tables, what they answer, and the script errors of bad arguments.

#include "scene/underlay.h"

#include "scene/modellocker.h"
#include "tests/support/scripttesting.h"

#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace {

constexpr const char *SHARED_METHODS[] = {
    "load", "unload", "loaded", "save_ambient_cubes", "load_ambient_cubes", "get_object", "play", "play_to",
    "stop", "set_time", "time", "length", "has_animation", "is_playing", "gui", "newgui", "scene",
    "create_camera", "create_light", "delete_camera", "delete_light", "freeze", "material",
    "set_global_shadow_caster", "global_shadow_caster", "lock_models", "unlock_models", "set_lock_enable",
    "make_camera", "make_light"};

// One scene manager and one underlay live as fixture members and are reached from scripts as the
// globals s and u. A test can therefore change them through a script and then read the outcome on
// the C++ object directly.
class SceneScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            scene.push(main.state());
            main.set_global("s");
            underlay.push(main.state());
            main.set_global("u");
        });
    }

    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    std::string error_of(const std::string &code) { return vko::testing::error_of(host->main().state(), code); }

    // Members are destroyed in reverse order, so the host and its interpreter go before the two
    // scenes that the globals s and u refer to. Declaring host above them would turn that round.
    ps3_name_collision::SceneManager scene{"s\\", false};
    vko::Underlay underlay{"bg\\"};
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(SceneScripts, BothClassesCarryTheSharedMethodsAndTheirOwnTypes)
{
    for (const char *receiver : {"s", "u"})
        for (const char *method : SHARED_METHODS) {
            // The trace carries receiver and method, such as u:freeze, because the expectation
            // below would otherwise fail without saying which of the 60 combinations it was.
            SCOPED_TRACE(std::string(receiver) + ":" + method);
            EXPECT_EQ(run(std::string("return type(") + receiver + "." + method + ")"), "function");
        }
    // Rows share one interpreter and the same two scenes, so what a row creates is still there for
    // the next one. Answers are compared as text, which is why several rows join two results with
    // a space.
    struct Case {
        const char *code;
        const char *answer;
    } cases[] = {
        {"return s.type_name .. ' ' .. u.type_name", "SceneManager Underlay"},
        {"return type(u.set_reference_camera) .. ' ' .. type(s.set_reference_camera)", "function nil"},
        {"return s:gui() == s:newgui() and u:gui() == u:newgui() and s:gui() ~= u:gui()", "true"},
        {"return s:gui().type_name", "Gui"},
        {"return s:scene() == s and u:scene() == u and u:scene().type_name == 'Underlay'", "true"},
        {"return tostring(s:loaded()) .. ' ' .. tostring(s:get_object('nothing'))", "false nil"},
        {"return tostring(s:material('m'))", "nil"},
        {"return s:create_camera().type_name .. ' ' .. s:create_light('spot').type_name", "Camera Light"},
        {"local l = s:create_light('omni') s:set_global_shadow_caster(l) return s:global_shadow_caster() == l", "true"},
        {"local c = u:create_camera() u:set_reference_camera(c) return u:scene() == u", "true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
    // The last row made the camera through u, so it is the newest animatable of the underlay. The
    // cast brings both sides to the same base pointer type before they are compared.
    EXPECT_EQ(static_cast<vko::Animatable *>(underlay.reference_camera()), underlay.animatables().back());
}

TEST_F(SceneScripts, DeprecatedMakersWarnOnEveryCall)
{
    EXPECT_EQ(run("s:make_camera() s:make_camera() return s:make_light('ambient_cube').type_name"), "Light");
    run("s:make_light('omni')");
    // Two calls in one script must give two lines, which rules out a warning that is shown once
    // and then suppressed.
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "WRN|make_camera() deprecated and will be removed - use create_camera() instead. "),
              2u);
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "WRN|make_light() deprecated and will be removed - use create_light() instead. "),
              2u);
    // The ambient cube is kept in a list of its own, so of the two lights made above one is
    // counted here and the omni light in the ordinary list.
    EXPECT_EQ(scene.ambient_cubes().lights().size(), 1u);
    EXPECT_EQ(scene.lights().lights().size(), 1u);
    // Two cameras and two lights: the animatables hold both kinds of light together with the
    // cameras.
    EXPECT_EQ(scene.animatables().size(), 4u);
}

TEST_F(SceneScripts, BadArgumentsAreScriptErrorsTheScriptCatches)
{
    // The rows cover a wrong element inside a table, a missing table, a wrong optional argument, a
    // dead object and, with s.load(nil, 'x'), a wrong receiver passed by the dot call.
    struct Case {
        const char *code;
        const char *error; // a piece of the message
    } cases[] = {
        {"s:save_ambient_cubes({s:create_light('ambient_cube'), 5}, 'cubes.bin')", "Element 2 is not a Light"},
        {"s:save_ambient_cubes({s:create_camera()}, 'cubes.bin')", "Element 1 is not a Light"},
        {"s:save_ambient_cubes(5, 'cubes.bin')", "table expected"},
        {"s:load_ambient_cubes('cubes.bin', 5)", "Vector3"},
        {"s:freeze(nil)", "Expected a live Object3D"},
        {"s:lock_models('a', nil)", "table expected"},
        {"s.load(nil, 'x')", "SceneManager"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const std::string error = error_of(c.code);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The same interpreter still has to run code after seven errors.
    EXPECT_EQ(run("return 'still running'"), "still running");
}

TEST_F(SceneScripts, LockMethodsReachTheModelLockerByName)
{
    // Neither a camera nor the number 5 is a Model, so both elements of yard are skipped, yet the
    // lock itself is made with 0 models. Its two depths are left out to show what an omitted
    // number becomes.
    run("s:lock_models('hall', {}, true, -1, -1) s:lock_models('yard', {s:create_camera(), 5}, false)");
    const vko::ModelLocker::Lock *hall = scene.model_locker().find(vko::idstring("hall"));
    const vko::ModelLocker::Lock *yard = scene.model_locker().find(vko::idstring("yard"));
    ASSERT_NE(hall, nullptr);
    ASSERT_NE(yard, nullptr);
    EXPECT_TRUE(hall->depth_only);
    EXPECT_EQ(hall->min_depth, std::numeric_limits<float>::lowest());
    EXPECT_EQ(hall->max_depth, std::numeric_limits<float>::max());
    EXPECT_EQ(yard->min_depth, 0.0f) << "an omitted depth counts as 0";
    EXPECT_EQ(yard->max_depth, 0.0f);

    // The second lock of hall is refused, so its values false, 1 and 2 must not show up in the
    // first one. The name none has no lock and must pass without a script error.
    run("s:lock_models('hall', {}, false, 1, 2) s:set_lock_enable('hall', true) s:set_lock_enable('none', true)");
    EXPECT_TRUE(hall->depth_only) << "the first lock stays";
    EXPECT_TRUE(hall->enabled());
    run("s:unlock_models('hall') s:unlock_models('none')");
    // The lock is looked up anew, because the pointer hall must not be read once the lock is gone.
    EXPECT_EQ(scene.model_locker().find(vko::idstring("hall")), nullptr);
    const std::vector<std::string> lines = vko::testing::ScriptTestEnvironment::lines();
    const std::vector<std::string> expected = {
        "WRN|[SceneManager:lock_models] Element 1 is not a live Model, skipped.",
        "WRN|[SceneManager:lock_models] Element 2 is not a live Model, skipped.",
        "INF|[ModelLocker] Locked: yard. Lock resulted in 0 models.",
        "ERR|[ModelLocker] Failed locking models, a lock with name: hall already exists. Failed locking models.",
        "INF|[ModelLocker] enabling lock: hall",
        "INF|[ModelLocker] Unlocking: hall",
    };
    // Only the presence of each line is tested, neither its place nor how often it occurs, so
    // other output between the lines does no harm.
    for (const std::string &line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // The yard lock is still in place here, so a size of 0 shows that unloading the scene drops
    // the locks left in it.
    scene.unload();
    EXPECT_EQ(scene.model_locker().size(), 0u);
}

} // namespace
