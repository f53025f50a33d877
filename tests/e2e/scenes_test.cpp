// The scenes of the scene configuration reach scripts as globals of their
// classes, with the shared scene methods; the World loads through its
// scene base and logs each unload. Scripts lock a scene's static models
// and make textures of their own.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Each test in this file writes this configuration. The name of a scene becomes the script global
// that the programs below use, and its type picks the class: the underlay bg answers as Underlay,
// the scene s as SceneManager.
const char *const SCENES = R"(<scenes>
    <world layer_setup="world" pre_clear_flags="surface|depth|stencil"/>
    <scene name="bg" type="underlay" layer_setup="world"/>
    <scene name="s" type="scene" layer_setup="world"/>
</scenes>
)";

// All of it runs in init, where show prints one line per call, the name, an equals sign and the
// answers. World:load is called twice so that the second call shows its unload between 'fluids
// after' and 'loaded'. Neither load is expected to leave the World loaded.
const char *const PROGRAM = R"(
function init()
    show('bg', bg.type_name, bg.type_id)
    show('s', s.type_name, s.type_id)
    show('gui', s:gui() == s:newgui(), s:gui().type_name)
    show('scene', s:scene() == s, bg:scene() == bg)
    Application:draw(s:create_camera(), 1, 0, 0)
    show('fluids before', World:physx_fluid_manager())
    World:load('data/levels/none.xml')
    show('fluids after', World:physx_fluid_manager().type_name)
    World:load('data/levels/none.xml')
    show('loaded', World:loaded(), World:get_object('box'))
end
)";

TEST(Scenes, ConfiguredScenesAreScriptObjectsAndTheWorldLoadsThroughItsSceneBase)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write("data/settings/scenes.xml", SCENES);
    // The three parts form one Lua program. The middle part calls show from the first, and has no
    // quit of its own, so the last part has to end the run.
    tree.tree.write(vko_e2e::BOOT_PROGRAM,
                    std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The text that must not appear could come on either stream, so the check for its absence
    // reads both.
    const std::string all = run.out + run.err;
    // The lines are looked for in any order. The newline at the end of each keeps a longer answer
    // from matching.
    for (const char *line : {"bg = Underlay, userdata: 0xa086c083\n", "s = SceneManager, userdata: 0x944a990d\n",
                             "gui = true, Gui\n", "scene = true, true\n", "fluids before = nil\n",
                             "fluids after = NilPhysxFluidManager\n", "loaded = false, nil\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    EXPECT_EQ(all.find("Don't know how to draw"), std::string::npos) << all;
    // Each load unloads first, and says so.
    const size_t before = run.out.find("fluids before = nil\n");
    // Each search starts where the one before it matched, so the two unload messages are told
    // apart by position: one between the 'fluids' lines, one after them.
    const size_t first = run.out.find("[World:unload]Called!", before);
    const size_t after = run.out.find("fluids after = ", before);
    const size_t second = run.out.find("[World:unload]Called!", after);
    // find gives npos, the largest size_t, when nothing matches. An unload message that never came
    // therefore compares as greater than the line after it, and the check fails.
    EXPECT_LT(first, after) << run.out;
    EXPECT_LT(second, run.out.find("loaded = ", after)) << run.out;
}

// The camera is set, taken away with nil, set aside again by a light, and must still be alive at
// the end: the underlay losing its reference does not destroy it. The plain scene s must not have
// the method at all.
const char *const REFERENCE_PROGRAM = R"(
function init()
    show('underlay', class_of(bg))
    show('scene has it', s.set_reference_camera ~= nil)
    local camera = bg:create_camera()
    bg:set_reference_camera(camera)
    bg:set_reference_camera(nil)
    bg:set_reference_camera(s:create_light('omni'))
    show('set', camera:alive())
end
)";

// Only an underlay takes a reference camera from scripts; anything but a
// camera takes it away.
TEST(Scenes, ScriptsSetAnUnderlaysReferenceCamera)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write("data/settings/scenes.xml", SCENES);
    // This program also calls class_of, so CLASS_OF has to be joined in beside SHOW_ANSWERS.
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF +
                                               REFERENCE_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The first text stops after a comma because the names of the class's methods follow on the
    // same line; two of them are checked below.
    vko_e2e::expect_in_order(run.out, {"underlay = Underlay, userdata: 0xa086c083, true, ", "scene has it = false\n",
                                       "set = true\n"});
    const size_t at = run.out.find("underlay = ");
    // Cuts out the one line that describes the class, so that a method name printed elsewhere in
    // the output cannot satisfy the checks.
    const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    // The leading space ties the match to the start of a name. No space is asked for behind it,
    // since the name may be the last on the line.
    EXPECT_NE(line.find(" set_reference_camera"), std::string::npos) << line;
    EXPECT_NE(line.find(" create_camera "), std::string::npos) << line;
}

// The good description is loaded a second time right before the one that does not exist. 'reloaded
// = false, nil' then shows that the failed load still cleared the box of the scene before it.
// Glossiness is printed with two decimals, which hides float rounding.
const char *const LOADING_PROGRAM = R"(
function init()
    show('before', s:loaded(), s:get_object('box'), s:material('m'))
    s:load('scenes/box_scene.xml')
    show('loaded', s:loaded(), s:get_object('box').type_name, s:get_object('nope'))
    show('material', string.format('%.2f', s:material('m'):glossiness()))
    s:unload()
    show('unloaded', s:loaded(), s:get_object('box'), s:material('m'))
    s:load('scenes/box_scene.xml')
    s:load('scenes/no_such_scene.xml')
    show('reloaded', s:loaded(), s:get_object('box'))
end
)";

// A scene description loads its scene file with its material configuration;
// unloading, or loading another description, leaves none of it.
TEST(Scenes, ScriptsLoadAndUnloadASceneDescription)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write("data/settings/scenes.xml", SCENES);
    // Without options, copy takes the files directly inside the directory but not its
    // subdirectories, and it throws on failure.
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/scenes", tree.tree.path() + "scenes");
    tree.tree.write(vko_e2e::BOOT_PROGRAM,
                    std::string(vko_e2e::SHOW_ANSWERS) + LOADING_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char *line : {"before = false, nil, nil\n", "loaded = true, Model, nil\n", "material = 0.35\n",
                             "unloaded = false, nil, nil\n", "reloaded = false, nil\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    // The tree names no animation files and no sound configuration; nothing
    // else may log an error.
    std::istringstream lines(run.out + vko_e2e::without_line(run.err, vko_e2e::NO_SOUND_CONFIGURATION_LINE));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ERR\t", 0) == 0) {
            // rfind with position 0 can only match at the start of the line, so this is a prefix
            // test: an error line passes only if it comes from the AnimationManager and concerns
            // an animation.
            EXPECT_EQ(line.rfind("ERR\t[AnimationManager] Animation ", 0), 0u) << line;
        }
}

// visible_count uses ipairs, which stops at the first nil: were lm3 not found, at most two models
// would be counted. Locking must hide all six and unlocking must show them again. error_text turns
// a refused create_texture into 'false' and its message, so init can go on to the next case.
const char *const LOCKING_PROGRAM = R"(
local function visible_count(models)
    local n = 0
    for _, model in ipairs(models) do
        if model:visibility() then n = n + 1 end
    end
    return n
end

-- a script error, which a coroutine catches
local function error_text(...)
    local arguments = {...}
    local call = function() return Application:create_texture(unpack(arguments)) end
    local ok, message = coroutine.resume(coroutine.create(call))
    return tostring(ok) .. ' ' .. tostring(message)
end

function init()
    s:load('scenes/lightmapped_scene.xml')
    local models = {}
    for i = 1, 6 do models[i] = s:get_object('lm' .. i) end
    show('models', #models, visible_count(models))
    s:lock_models('l', models, false, -1, -1)
    show('locked', visible_count(models))
    s:set_lock_enable('l', true)
    s:unlock_models('l')
    show('unlocked', visible_count(models))

    local target = Application:create_texture('render_target', 256, 128)
    show('target', target.type_name, target.type_id)
    target:set_dimension(512, 512)
    target:set_clear_color(1, 0, 0, 1)
    show('unknown', error_text('foo', 1, 2))
    show('one size', error_text('render_target', 256))
    show('nothing', error_text())
end
)";

TEST(Scenes, ScriptsLockStaticModelsAndCreateRenderTargets)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write("data/settings/scenes.xml", SCENES);
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/scenes", tree.tree.path() + "scenes");
    tree.tree.write(vko_e2e::BOOT_PROGRAM,
                    std::string(vko_e2e::SHOW_ANSWERS) + LOCKING_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Six models merge into one with one material, so the visible count goes from 6 to 0 and back
    // to 6. The last three texts are the reasons for the refusals: an unknown type, a render
    // target with one size, and no arguments.
    for (const char *line :
         {"models = 6, 6\n", "[ModelLocker] Locked: l. Lock resulted in 1 models.\n",
          "[ModelLocker]\t\tMaterials after merge: 1\n", "locked = 0\n", "[ModelLocker] enabling lock: l\n",
          "[ModelLocker] Unlocking: l\n", "unlocked = 6\n", "target = ScriptableRenderTarget, userdata: 0x6a5e217e\n",
          "Failed creating ScriptableTexture, unknown type: foo\n",
          "Missing arguments to create scriptable render target.\n",
          "Missing arguments to create scriptable texture\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    // Only the start of each answer is compared here, because the message that follows is matched
    // by its own text above.
    for (const char *refused : {"unknown = false", "one size = false", "nothing = false"})
        EXPECT_NE(run.out.find(refused), std::string::npos) << refused << run.out;
}

} // namespace
