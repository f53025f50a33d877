// The loading screens, the localizer and the shared data through the
// executable: a boot program records a loading screen and starts a program
// whose "init" takes a second, while the loading script ticks on its own
// thread.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko_e2e::Launch;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Starts the server on trees whose boot program requests a loading screen and then starts the
// program 'slow', and checks from the output when the loading script ticks, stops or fails.
// LoadingTree lays out the three scripts and builds the launch for the tests. Most checks compare
// counts and positions of the 'loading tick' lines, which the loading script prints while the
// other program is in its init. The last test uses the same tree for shared data, running it twice
// and reading the registry file between the runs.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// LoadScene carries the loading_scene tag, without which a start raises, as the last case of
// StartsThatCannotBeginRaise shows.
const char *const SCENES = R"(<scenes>
    <world layer_setup="world" pre_clear_flags="surface|depth|stencil"/>
    <scene name="LoadScene" type="scene" loading_scene="true" layer_setup="world"/>
</scenes>)";

// Records the loading screen in its first frame, when starts are deferred,
// then starts the program that takes a second to start.
const char *const BOOT = R"(
function init()
    show('Localizer', Localizer.type_name, Localizer.type_id)
    show('LoadingEnvironment', LoadingEnvironment.type_name, LoadingEnvironment.type_id)
    show('NewLoadingEnvironment', NewLoadingEnvironment.type_name, NewLoadingEnvironment.type_id)
    show('loading methods', type(NewLoadingEnvironment.start), type(NewLoadingEnvironment.stop),
         type(NewLoadingEnvironment.running), NewLoadingEnvironment:viewport().type_name)
    show('old stop without pages', LoadingEnvironment:stop())
    LoadingEnvironment:start({}, 10)
    show('old stop after an empty page', LoadingEnvironment:stop())
    LoadingEnvironment:start({{'a'}, {'b', 'c', 'd'}}, 2000, 0.5)
    Application:sleep(100)
    show('old stop before a frame step', LoadingEnvironment:stop())
end
local frames = 0
function update()
    frames = frames + 1
    if frames == 1 then
        -- only the last request recorded is started
        NewLoadingEnvironment:start('no_such_script', 'LoadScene', {n = 0})
        NewLoadingEnvironment:start('loading', 'LoadScene', {n = 1})
        show('running while deferred', NewLoadingEnvironment:running())
        Application:exec('slow')
    end
end
function render() end
)";

// The started program's first frame tells whether the loading screen still runs.
const std::string SLOW_FRAME = R"(
function update()
    print('slow update: loading running = ' .. tostring(NewLoadingEnvironment:running()))
    Application:quit()
end
function render() end
)";

// Its "init" sleeps a second while the loading screen ticks.
const std::string SLOW = R"(
function init()
    print('slow init: loading running = ' .. tostring(NewLoadingEnvironment:running()))
    Application:sleep(1000)
end
)" + SLOW_FRAME;

// The table common filters out names that are not a class's own methods, and the rest are sorted
// because pairs has no fixed order. rawget looks names up without running a metamethod of the
// global table, so an absent one gives nil. The assignment of FAIL_AT to itself does nothing; it
// marks the spot where one test puts an error, after the tick is printed. The ' at ' before the
// time is what the tick test searches for.
const char *const LOADING = R"(
local common = {__index = true, __gc = true, __eq = true, script_reference = true, script_value = true,
                type_name = true, type_id = true, alive = true, key = true, __tostring = true, tostring = true,
                extension = true, set_extension = true, __properties = true, __property_writers = true}
function init()
    print('loading arg.n = ' .. tostring(arg.n))
    for _, name in ipairs({'Model', 'Camera', 'SceneViewPort', 'Object3D', 'SoundWorld', 'SoundObject', 'Instance',
                           'SilentInstance', 'PlayingInstance', 'WaveInstance', 'SequenceInstance', 'QueueInstance',
                           'ParametricInstance', 'AmbientInstance', 'SoundInstanceBase', 'SoundBase'}) do
        local class = rawget(_G, name)
        print('loading class ' .. name .. ' = ' .. class.type_name .. ' ' .. tostring(class.type_id))
    end
    local function methods_of(class)
        local methods = {}
        for key in pairs(class) do
            if not common[key] then methods[#methods + 1] = key end
        end
        table.sort(methods)
        return table.concat(methods, ' ')
    end
    print('loading Localizer methods = ' .. methods_of(getmetatable(Localizer)))
    print('loading SoundObject methods = ' .. methods_of(SoundObject))
    print('loading Input methods = ' .. methods_of(getmetatable(Input)))
    local keyboard = Input:keyboard()
    print('loading controllers = ' .. Input:num_controllers() .. ' ' .. keyboard:type() .. ' '
          .. Input:controller_index(Input:mouse()) .. ' ' .. keyboard:button_index('space'))
    for _, name in ipairs({'InputController', 'EmptyKeyboard', 'EmptyMouse', 'XboxController'}) do
        local class = rawget(_G, name)
        print('loading ' .. name .. ' = ' .. tostring(class.type_id) .. ' ' .. type(class.button) .. ' '
              .. type(class.add_trigger) .. ' ' .. type(class.add_release_trigger) .. ' '
              .. type(class.remove_trigger) .. ' ' .. type(class.clear_triggers) .. ' ' .. type(class.rumble))
    end
    print('loading globals = ' .. tostring(Scene and Scene.type_name) .. ' ' .. tostring(LoadingViewport.type_name)
          .. ' ' .. tostring(Sound) .. ' ' .. tostring(rawget(_G, 'Application')) .. ' ' .. type(level_load_progress)
          .. ' ' .. Vector3(1, 2, 3).x)
end
local ticks = 0
function update(t, dt)
    ticks = ticks + 1
    print('loading tick ' .. ticks .. ' at ' .. t)
    FAIL_AT = FAIL_AT
end
)";

struct LoadingTree : StartupTree {
    // Only the boot program gets SHOW_ANSWERS in front, so the slow and loading scripts have to
    // use print. The context and settings go to the base class.
    LoadingTree(const std::string &boot, const std::string &slow, const std::string &loading,
                const char *context = "<context/>", const std::string &settings = "")
        : StartupTree(context, settings)
    {
        add_application_data();
        tree.write("data/settings/scenes.xml", SCENES);
        tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + boot);
        tree.write(vko_e2e::program_file("slow"), slow);
        tree.write(vko_e2e::program_file("loading"), loading);
    }

    // The folder lies below the tree's user data, so two runs of one tree share a registry, which
    // the shared data test needs. The closing slash matters, as callers append to the path
    // directly.
    std::string config_home() const { return user_data.path() + "config/"; }

    Launch launch(const std::vector<std::string> &args = {}) const
    {
        Launch launch;
        launch.working_directory = tree.path();
        launch.args = {"-d", tree.path(), "-wait", "0"};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        // Sends data, configuration and temporary files to the tree's own folder, so a run neither
        // reads nor changes those of the user who runs the tests.
        launch.environment = {"XDG_DATA_HOME=" + user_data.path(), "XDG_CONFIG_HOME=" + config_home(),
                              "TMPDIR=" + user_data.path()};
        return launch;
    }

    ServerRun run(const std::vector<std::string> &args = {}) const { return vko_e2e::run(launch(args)); }
};

TEST(LoadingEnvironment, TicksItsScriptWhileAProgramStarts)
{
    LoadingTree tree(BOOT, SLOW, LOADING);
    const ServerRun run = tree.run();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Of the two requests BOOT records in its first frame, only the later one may run, hence arg.n
    // = 1. The loading script sees no Application, and its controller classes other than
    // XboxController have no trigger methods.
    const char *const expected[] = {
        "Localizer = Localizer, userdata: 0x1d846e00\n",
        "LoadingEnvironment = OldLoadingEnvironment, userdata: 0xa65782c0\n",
        "NewLoadingEnvironment = LoadingEnvironment, userdata: 0x2e27888d\n",
        "loading methods = function, function, function, SceneViewPort\n",
        "old stop without pages = 0, 0\n",
        "old stop after an empty page = 0, 0\n",
        "[OldLoadingEnvironment] Starting callback.\n",
        "[LoadingEnvironment] Thread stopped. \n",
        "old stop before a frame step = 0, 0\n",
        "running while deferred = false\n",
        "loading arg.n = 1\n",
        "loading class Model = Model userdata: 0x62212d88\n",
        "loading class Camera = Camera userdata: 0x46bf31a7\n",
        "loading class SceneViewPort = SceneViewPort userdata: 0x48e02e13\n",
        "loading class Object3D = Object3D userdata: 0xffcd100\n",
        "loading class SoundWorld = SoundWorld userdata: 0x2b327341\n",
        "loading class SoundObject = SoundObject userdata: 0x90172ced\n",
        "loading class Instance = Instance userdata: 0x1cda2f08\n",
        "loading class SilentInstance = SilentInstance userdata: 0xf9e09139\n",
        "loading class PlayingInstance = PlayingInstance userdata: 0x8ec52722\n",
        "loading class WaveInstance = WaveInstance userdata: 0x3154bdd9\n",
        "loading class SequenceInstance = SequenceInstance userdata: 0x3d2c635a\n",
        "loading class QueueInstance = QueueInstance userdata: 0xa622a916\n",
        "loading class ParametricInstance = ParametricInstance userdata: 0xe2ad0245\n",
        "loading class AmbientInstance = AmbientInstance userdata: 0xc254c9dd\n",
        "loading class SoundInstanceBase = SoundInstanceBase userdata: 0x41a00a44\n",
        "loading class SoundBase = SoundBase userdata: 0x9d07e0e0\n",
        "loading Localizer methods = lookup set_post_processor\n",
        "loading SoundObject methods = \n",
        "loading Input methods = any_input controller controller_index keyboard mouse num_controllers "
        "num_real_controllers\n",
        "loading controllers = 2 win32_keyboard 1 57\n",
        "loading InputController = userdata: 0x9bbf3737 function nil nil nil nil nil\n",
        "loading EmptyKeyboard = userdata: 0xf19538b7 function nil nil nil nil nil\n",
        "loading EmptyMouse = userdata: 0xf19538b7 function nil nil nil nil nil\n",
        "loading XboxController = userdata: 0xf19538b7 function function function function function function\n",
        "loading globals = SceneManager SceneViewPort nil nil function 1\n",
        "slow init: loading running = true\n",
        "slow update: loading running = false\n",
    };
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
    // BOOT starts the old loading screen twice, once with an empty page list, but only one start
    // may reach the callback.
    EXPECT_EQ(vko_e2e::count(run.out, "[OldLoadingEnvironment] Starting callback."), 1u) << both(run);
    // About thirty ticks a second, for at least the second that "init"
    // sleeps; the program's start around it may take longer on a busy machine.
    const size_t ticks = vko_e2e::count(run.out, "loading tick ");
    // Finds the time of the last tick; the 4 below skips the length of ' at '. With no tick at
    // all, rfind gives npos, the search from there gives npos too, and the assertion stops the
    // test.
    const size_t last = run.out.find(" at ", run.out.rfind("loading tick "));
    ASSERT_NE(last, std::string::npos) << both(run);
    const double seconds = std::strtod(run.out.c_str() + last + 4, nullptr);
    EXPECT_GE(ticks, 25u) << both(run);
    // Ties the upper limit to the script's own clock and not to the length of the run: a last tick
    // at 1.0 s allows 32.3, so 32 ticks pass and 33 fail.
    EXPECT_LE(static_cast<double>(ticks), seconds * 30.3 + 2) << both(run);
    EXPECT_LT(run.out.find("loading arg.n"), run.out.find("loading tick 1 at "));
    // The last tick must come before the new program's first frame, so the loading screen has
    // ended by then.
    EXPECT_LT(run.out.rfind("loading tick "), run.out.find("slow update"));
}

TEST(LoadingEnvironment, AnErrorInTheLoadingScriptIsLoggedAndTheServerGoesOn)
{
    std::string loading = LOADING;
    // 17 is the length of 'FAIL_AT = FAIL_AT', so exactly that statement is replaced.
    loading.replace(loading.find("FAIL_AT = FAIL_AT"), 17, "if ticks == 3 then error('loading fails on purpose') end");
    LoadingTree tree(BOOT, SLOW, loading);
    const ServerRun run = tree.run();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // If the message is missing this is npos, and the two searches starting from it fail as well.
    const size_t error = run.err.find("[LoadingEnvironment] Error in the loading script's update: ");
    EXPECT_NE(run.err.find("loading fails on purpose", error), std::string::npos) << both(run);
    EXPECT_NE(run.err.find("SCRIPT STACK", error), std::string::npos) << both(run);
    // The third tick is printed before its error is raised, and no further update may follow it.
    EXPECT_EQ(vko_e2e::count(run.out, "loading tick "), 3u) << both(run);
    EXPECT_NE(run.out.find("slow update: loading running = false\n"), std::string::npos) << both(run);
    EXPECT_EQ(run.err.find("Crash in application"), std::string::npos) << both(run);
}

// The program's "init" fails once while the loading screen ticks: the wait
// for "continue" stops the ticks first, and the loading screen ends once the
// program has started after all.
TEST(LoadingEnvironment, TheScriptErrorWaitStopsTheTicks)
{
    // The flag lives outside init, so the second call after 'continue' finds it set and returns at
    // once. The 300 ms sleep leaves room for about nine ticks at thirty a second, and the test
    // asks for at least three.
    const std::string FAILING_ONCE = R"(
local failed = false
function init()
    if not failed then
        failed = true
        Application:sleep(300)
        error('slow init fails on purpose')
    end
end
)" + SLOW_FRAME;
    const uint16_t port = vko_e2e::free_port();
    // With fix_and_continue the error makes the server wait for a command instead of ending the
    // run, and the port in the settings is the one the test sends it to.
    LoadingTree tree(BOOT, FAILING_ONCE, LOADING, "<context><script fix_and_continue=\"true\"/></context>",
                     "console_server_port = " + std::to_string(port) + "\n");
    vko_e2e::RunningServer server(tree.launch());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.err().find("Fix the bug") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.out() << server.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counted once the server has said it is waiting. A loading screen still running would add
    // about nine lines in the next 300 ms, so an equal count means it stands still.
    const size_t ticks = vko_e2e::count(server.out(), "loading tick ");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(vko_e2e::count(server.out(), "loading tick "), ticks);
    EXPECT_GE(ticks, 3u);
    // Sends the command again after each 0.2 s without the expected output, so one that has no
    // effect does not hang the test. The deadline is shared with the loop above.
    while (!server.wait_for_output("slow update", 0.2)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.out() << server.err();
        vko_e2e::send_console_command(port, "continue");
    }
    const ServerRun run = server.finish();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    EXPECT_EQ(vko_e2e::count(run.out, "loading tick "), ticks) << both(run);
    EXPECT_NE(run.out.find("slow update: loading running = false\n"), std::string::npos) << both(run);
}

// BOOT has already started the loading screen when the slow program's init runs, so the first case
// only needs another start. The second has to stop it first, or it would fail on the 'already
// running' check and never reach the one for the scene.
TEST(LoadingEnvironment, StartsThatCannotBeginRaise)
{
    struct Case {
        const char *title;
        const char *slow_init;
        const char *message;
    } cases[] = {
        {"a second start while running",
         "function init() NewLoadingEnvironment:start('loading', '') end",
         "loading_environment:100 !_shutdown_event LoadingEnvironment already running!"},
        {"a scene that is no loading scene",
         "function init() NewLoadingEnvironment:stop() NewLoadingEnvironment:start('loading', 'World') end",
         "loading_environment:105 scenes[_scene_name].loading_scene Scene used in LoadingEnvironment has to be "
         "tagged as a loading scene."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        LoadingTree tree(BOOT, c.slow_init, LOADING);
        const ServerRun run = tree.run({"-q"});
        EXPECT_EQ(run.exit_code, 255) << both(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << both(run);
    }
}

// Gets the digest from the system's md5sum, so the expected value does not come from the engine's
// own code. The text goes through a file and needs no shell quoting. The first 32 characters of
// the output are the digest, and if the pipe cannot be opened the result is empty.
std::string md5sum(const std::string &text)
{
    vko::testing::TempDir dir;
    dir.write("input", text);
    FILE *pipe = popen(("md5sum " + dir.path() + "input").c_str(), "r");
    std::array<char, 64> digest{};
    const size_t n = pipe != nullptr ? fread(digest.data(), 1, 32, pipe) : 0;
    if (pipe != nullptr)
        pclose(pipe);
    return std::string(digest.data(), n);
}

// The value of the registry store's shared key of that name, as the file
// holds it (no escapes are needed for these values).
std::string shared_value(const std::string &config_home, const std::string &name)
{
    std::ifstream in(config_home + "corvalen/registry");
    const std::string prefix = "Software/Quellan/Shared\t" + name + "\t";
    for (std::string line; std::getline(in, line);) {
        // Matches at the start of the line only, and the tab closing the prefix keeps 'name' from
        // matching a longer key that begins with it.
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    }
    return "";
}

// A bound value is stored as the MD5 of the engine_id followed by the value, a plain one as it is.
// So 'level 3' can be read in the file under 'name', while under 'progress' there is only a digest
// that fits this identity.
TEST(SharedData, BoundValuesSurviveARunAndFollowTheMachineIdentity)
{
    const char *const WRITE = R"(
function init()
    show('write bound', Application:write_shared_data('progress', 'level 3', true))
    show('write plain', Application:write_shared_data('name', 'level 3', false))
    show('sample same', Application:sample(1.5) == Application:sample(1.5), #Application:sample(1.5))
    show('sample other', Application:sample(1.5) ~= Application:sample(2.5))
    show('disc', Application:disc_id())
end
)";
    const char *const COMPARE = R"(
function init()
    show('bound bound', Application:compare_shared_data('progress', 'level 3', true))
    show('bound plain', Application:compare_shared_data('progress', 'level 3', false))
    show('plain plain', Application:compare_shared_data('name', 'level 3', false))
    show('plain bound', Application:compare_shared_data('name', 'level 3', true))
end
)";
    LoadingTree tree(std::string(WRITE) + vko_e2e::QUIT_AFTER_FIRST_FRAME, SLOW, LOADING);
    const ServerRun first = tree.run();
    ASSERT_EQ(first.exit_code, 0) << both(first);
    for (const char *line : {"write bound = true\n", "write plain = true\n", "sample same = true, 32\n",
                             "sample other = true\n", "disc = <id file missing>\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(first.out.find(line), std::string::npos) << both(first);
    }
    const std::string identity = shared_value(tree.config_home(), "engine_id");
    ASSERT_FALSE(identity.empty());
    EXPECT_EQ(shared_value(tree.config_home(), "progress"), md5sum(identity + "level 3"));
    EXPECT_EQ(shared_value(tree.config_home(), "name"), "level 3");

    // Only the boot program changes; the tree and its registry stay, so the second run compares
    // against what the first one wrote.
    tree.tree.write(vko_e2e::BOOT_PROGRAM,
                    std::string(vko_e2e::SHOW_ANSWERS) + COMPARE + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun second = tree.run();
    ASSERT_EQ(second.exit_code, 0) << both(second);
    // A value matches only when compared the way it was written: a digest is not equal to the
    // plain text, nor the other way round.
    for (const char *line : {"bound bound = true\n", "bound plain = false\n", "plain plain = true\n",
                             "plain bound = false\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(second.out.find(line), std::string::npos) << both(second);
    }
    // A new identity in the second run would change the digest, and bound values would no longer
    // match.
    EXPECT_EQ(shared_value(tree.config_home(), "engine_id"), identity);
}

} // namespace
