// The Application's script methods through the executable: one program asks
// a table of questions and prints each answer on its own line.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using vko_e2e::Launch;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Joins the two streams under labels, stdout first. It serves both as failure text and as the text
// to search when a line may come out on either stream. A line from stderr then lies behind all of
// stdout, whatever their order in time.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// A start-up tree whose boot program is the given Lua text, run with fixed arguments. The base
// class supplies the folders tree and user_data, so the data files and the saved user data live as
// long as this object does.
struct ScriptTree : StartupTree {
    explicit ScriptTree(const std::string &main)
    {
        add_application_data();
        // Whatever the test passes as main comes first and the quitting text follows it in the
        // same program. An empty main, as the boards file test passes, leaves a program that does
        // nothing but quit.
        tree.write(vko_e2e::BOOT_PROGRAM, main + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }

    // Starts a new process on each call and returns its exit code and output. It hides the base's
    // run(binary, arguments), and the call inside must be qualified because the plain name would
    // find this member again.
    ServerRun run() const
    {
        Launch launch;
        launch.working_directory = tree.path();
        // The order matters: the script asks for Application:argv()[2] and expects "-d", so
        // another argument put in front of it would change that answer.
        launch.args = {"-d", tree.path(), "-wait", "0"};
        // User data goes below the tree's own folder and not into the home of whoever runs the
        // tests, so nothing saved by an earlier run there can colour the answers.
        launch.environment = {"XDG_DATA_HOME=" + user_data.path()};
        // A limit for a program that never gets to its quit. The longest one here sleeps 20 ms in
        // each of five frames, so a normal run stays far below it.
        launch.timeout_seconds = 60;
        return vko_e2e::run(launch);
    }
};

// Each question prints "name = answer" (after vko_e2e::SHOW_ANSWERS).
const char *const QUESTIONS = R"(
function init()
    show('nice a//b/', Application:nice_path('a//b/', false))
    show('nice a//b trailing', Application:nice_path('a//b', true))
    show('nice /a', Application:nice_path('/a', false))
    show('nice \\a keep', Application:nice_path('\\a', false, true))
    show('nice C:/x trailing', Application:nice_path('C:/x', true))
    show('nice empty', '[' .. Application:nice_path('', true) .. ']')
    local form = '^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d$'
    show('date default', string.find(Application:date(), form) ~= nil)
    show('date empty', string.find(Application:date(''), form) ~= nil)
    show('date year', Application:date('%Y') == os.date('%Y'))
    show('date long', #Application:date(string.rep('%Y', 60)))
    show('md5 abc', Application:md5_encrypt('abc'))
    show('md5 empty', Application:md5_encrypt(''))
    Application:lock_framerate(-1)
    Application:lock_framerate(3)
    Application:lock_framerate(5)
    show('load never saved', Application:load_data('never'))
    Application:save_data('k', 1)
    Application:save_data('k', 'two')
    Application:save_data('n', 2.5)
    show('load replaced', Application:load_data('k'), Application:load_data('n'))
    show('paused before', Application:paused())
    Application:set_pause(true)
    show('paused after set_pause', Application:paused())
    Application:set_pause(false)
    show('system exit 7', Application:system('sh -c "exit 7"', true))
    show('system quoted', Application:system('sh -c "test \\"$0\\" = \\"a b\\"" "a b"', true))
    show('system missing waited', Application:system('no-such-program-of-corvalen', true))
    show('system missing unwaited', Application:system('no-such-program-of-corvalen'))
    show('system empty', Application:system('', true))
    show('system unwaited', Application:system('true'))
    show('dedicated', Application:dedicated_server(), Application:using_steam(), Application:no_rendering())
    show('fixed false', Application:pause_ai(), Application:ews_enabled(), Application:render_settings_dirty(),
         Application:display_message_box_dialog(0, 'a', 'b', 0))
    show('zeros', Application:get_usercountry(), Application:current_storage_device_id(),
         Application:storage_size_required(10), Application:get_system_volume())
    show('resolution', Application:screen_resolution())
    show('post effect name', Application:get_post_processor_effect_name('x'))
    Application:set_clipboard('copied text')
    show('clipboard', Application:get_clipboard())
    show('sid', '[' .. Application:get_sid() .. ']')
    show('mode', Application:mode(), Application:editor(), Application:debug_build(), Application:bundled())
    show('argv first', Application:argv()[2])
    Application:draw('a string')
    -- only objects are drawn: values and other handles are named
    Application:draw(Vector3(1, 2, 3), 1, 0, 0)
    Application:draw(Application, 1, 0, 0)
    show('revision nil', '[' .. Application:revision(nil) .. ']')
    -- drawing and stats take wrong kinds of values as the zero value
    Application:draw_line(Vector3(0, 0, 0), Vector3(1, 1, 1), 2, 0, 0.5)
    Application:draw_line_unpaused('from', nil, 'red')
    Application:draw_rotation(Vector3(1, 2, 3), 7)
    Application:draw_sphere(Vector3(0, 0, 0), 1, 2, 2, 2)
    Application:stats('physics', 'steps')
    Application:stats(nil, nil)
    show('drawn', 'yes')
    Application:set_scene_layer_setup('no_scene', 'x')
    Application:debug('one', 2, nil, true)
    Application:error('bad', 1)
    show('stack names main.luc', string.find(Application:stack(), 'main.luc', 1, true) ~= nil)
    Application:reset_profiler()
    Application:push_debug_scope('a')
    Application:pop_debug_scope()
    Application:pop_debug_scope()
end
local frames = 0
function update()
    frames = frames + 1
    Application:sleep(20)
    if frames == 5 then
        -- grep finds no zombie child of the server: exit 1
        show('zombies', Application:system('sh -c "ps -o stat= --ppid $PPID | grep -q Z"', true))
        Application:quit()
    end
end
function render() end
)";

// One run answers all the questions, and the output is then searched for each expected line. Most
// answers come from init(). The zombie question waits for the fifth update(), about 100 ms of
// sleeps later, so that the unwaited child 'true' has had time to end. There grep -q exits with 1
// when no line matches, which makes 1 the good answer.
TEST(ApplicationScript, AnswersAsTheScriptsExpect)
{
    ScriptTree tree(std::string(vko_e2e::SHOW_ANSWERS) + QUESTIONS);
    const ServerRun run = tree.run();
    // Several questions pass nil or the wrong kind of value on purpose. An engine error would end
    // the run with another code, so 0 shows that none of these calls raised one.
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Answers and engine messages are looked up in one text, so the test does not fix which stream
    // a message goes to.
    const std::string out = both(run);
    // Nearly every entry ends in a newline, which pins the end of the answer: "system missing
    // waited = -1" cannot pass for a longer number. The entry for Application:error stops after
    // "main.luc:" and leaves open what follows. Backslashes are doubled for C++, so the first
    // entry reads a\b. For "date long" the format is sixty times %Y, which makes 60 * 4 = 240
    // characters; the expected length 0 means that so long a result comes back as an empty string.
    const char *const expected[] = {
        "nice a//b/ = a\\b\n",
        "nice a//b trailing = a\\b\\\n",
        "nice /a = a\n",
        "nice \\a keep = \\a\n",
        "nice C:/x trailing = C:\\x\\\n",
        "nice empty = []\n",
        "date default = true\n",
        "date empty = true\n",
        "date year = true\n",
        "date long = 0\n",
        "md5 abc = 900150983cd24fb0d6963f7d28e17f72\n",
        "md5 empty = d41d8cd98f00b204e9800998ecf8427e\n",
        "[Application] Only framerate locks between 0--4 are allowed.\n",
        "[Win32] lock_framerate not supported on Win32 yet.\n",
        "load never saved = nil\n",
        "load replaced = two, 2.5\n",
        "paused before = false\n",
        "paused after set_pause = true\n",
        "system exit 7 = 7\n",
        "system quoted = 0\n",
        "system missing waited = -1\n",
        "system missing unwaited = -1\n",
        "system empty = -1\n",
        "system unwaited = 1\n",
        "dedicated = true, true, true\n",
        "fixed false = false, false, false, false\n",
        "zeros = 0, 0, 0, 0\n",
        "resolution = Vector3(1280, 720, 0)\n",
        "[Application] Deprecated call get_post_processor_effect_name!\n",
        "post effect name = undefined\n",
        "clipboard = copied text\n",
        "sid = []\n",
        "mode = normal, false, false, false\n",
        "argv first = -d\n",
        "[Application] Don't know how to draw a string\n",
        "[Application] Don't know how to draw Vector3(1, 2, 3)\n",
        "revision nil = []\n",
        "drawn = yes\n",
        "[Application::set_scene_layer_config] Could not find scene: no_scene\n",
        "[app:script] one\t2\tnil\ttrue\n",
        "[app:script] bad\t1 (compiled/win32/data/main.luc:",
        "stack names main.luc = true\n",
        "Script profiling from the Application class is deprecated. Use the new commands in the Profiler class instead.\n",
        "zombies = 1\n",
    };
    // Each search starts at the beginning of the output, so the order of the entries is not
    // checked. A missing line does not stop the loop, and one run reports all that are missing.
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // Two lock lines for -1 and 5, one for 3.
    size_t locks = 0;
    // The search above is content with a single hit, so it would miss a refusal lacking for -1 or
    // 5, or one printed for 3 as well. Counting settles that. Each search resumes one character
    // behind the last hit, without which the loop would find the same place for ever.
    for (size_t at = out.find("Only framerate locks"); at != std::string::npos;
         at = out.find("Only framerate locks", at + 1))
        ++locks;
    EXPECT_EQ(locks, 2u);
    size_t not_drawn = 0;
    for (size_t at = out.find("Don't know how to draw"); at != std::string::npos;
         at = out.find("Don't know how to draw", at + 1))
        ++not_drawn;
    // The string, the Vector3 and the Application handle. Only the first two have an entry of
    // their own in the table above; the third is covered by this count alone.
    EXPECT_EQ(not_drawn, 3u);
}

// Fourteen services are looked up by their global names. Seven of them report a type_name that
// differs from the global, such as Utility, which is a ScriptUtility; the second loop checks that
// a table stands under each of those seven class names too.
TEST(ScriptServices, ArePublishedUnderTheirGlobalsBesideTheirClassTables)
{
    // rawget passes by any metatable on _G, so a name that is not there reads as plain nil.
    // select('#', ...) counts the values a call returns: one that returned nil would add a 1, one
    // that returns nothing adds a 0. Eight calls that return nothing, some with arguments of the
    // wrong kind, therefore print 00000000.
    ScriptTree tree(R"(
function init()
    local names = {'ScriptOpt', 'SilhouetteTexturizer', 'MeshDumper', 'Utility', 'File', 'ScoreBoard', 'Sound',
                   'Http', 'Wind', 'Deflection', 'Draw', 'SoundSettings', 'ClothManager', 'Benchmark'}
    for _, name in ipairs(names) do
        local service = rawget(_G, name)
        print('service ' .. name .. ' = ' .. type(service) .. ' ' .. tostring(service and service.type_name))
    end
    for _, name in ipairs({'ScriptUtility', 'ScriptFileSystem', 'ScoreBoardManager', 'SoundWorld',
                           'DeflectionManager', 'DeviceInfo', 'ClothManagerQuellan'}) do
        print('class table ' .. name .. ' = ' .. type(rawget(_G, name)))
    end
    print('http timeout = ' .. Http:timeout())
    Http:set_timeout(30)
    print('http timeout set = ' .. Http:timeout())
    print('wind enabled = ' .. tostring(Wind:enabled()))
    print('no-op results = ' .. select('#', Wind:set_wind(1, 'x', {})) .. select('#', Wind:set_turbulence()) ..
          select('#', Wind:set_fluctuation(nil)) .. select('#', Deflection:add(Vector3(1, 2, 3), 5)) ..
          select('#', Deflection:remove()) .. select('#', Deflection:set_g_distance(1)) ..
          select('#', Deflection:set_max_g('a')) .. select('#', Deflection:set_position(true)))
end
)");
    const ServerRun run = tree.run();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Answers are written as "type type_name", so an entry fails both when the global is missing
    // and when another class stands behind it. The two timeouts show the value before the script
    // sets one and the value read back afterwards.
    const char *const expected[] = {
        "service ScriptOpt = userdata ScriptOpt\n",
        "service SilhouetteTexturizer = userdata SilhouetteTexturizer\n",
        "service MeshDumper = userdata MeshDumper\n",
        "service Utility = userdata ScriptUtility\n",
        "service File = userdata ScriptFileSystem\n",
        "service ScoreBoard = userdata ScoreBoardManager\n",
        "service Sound = userdata SoundWorld\n",
        "service Http = userdata Http\n",
        "service Wind = userdata Wind\n",
        "service Deflection = userdata DeflectionManager\n",
        "service Draw = userdata Draw\n",
        "service SoundSettings = userdata DeviceInfo\n",
        "service ClothManager = userdata ClothManagerQuellan\n",
        "service Benchmark = userdata Benchmark\n",
        "class table ScriptUtility = table\n",
        "class table ScriptFileSystem = table\n",
        "class table ScoreBoardManager = table\n",
        "class table SoundWorld = table\n",
        "class table DeflectionManager = table\n",
        "class table DeviceInfo = table\n",
        "class table ClothManagerQuellan = table\n",
        "http timeout = 600\n",
        "http timeout set = 30\n",
        "wind enabled = false\n",
        "no-op results = 00000000\n",
    };
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        // Only stdout is searched here, since every expected line comes from the script's own
        // print.
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
}

// The boards file is read at start-up: a file that parses is reported,
// whatever its root; a missing or broken one is passed over in silence.
TEST(ScriptServices, TheBoardsFileIsReportedOnlyWhenItParses)
{
    const struct {
        const char *name;
        const char *content;  // null: no file
        bool reported;
    } cases[] = {
        {"boards", "<scoreboard><layout name=\"a\"/></scoreboard>", true},
        {"other root", "<boards/>", true},
        {"broken", "<scoreboard><layout", false},
        {"missing", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case. With a shared one, the file written for an earlier case would
        // still be there when "missing" runs.
        ScriptTree tree("");
        if (c.content)
            tree.tree.write("data/settings/scoreboards.xml", c.content);
        const ServerRun run = tree.run();
        // A broken or missing file must leave the exit code at 0 as well. A failure here leaves
        // the whole test, so the cases after it are not run.
        ASSERT_EQ(run.exit_code, 0) << both(run);
        // Comparing "was found" with the flag lets one check serve both outcomes. The message
        // names the path with backslashes, although the file was written with forward slashes.
        EXPECT_EQ(both(run).find("[NPScoreRanking] Initialized with data\\settings\\scoreboards.xml\n") !=
                      std::string::npos,
                  c.reported)
            << both(run);
    }
}

} // namespace

// The render interface makes the viewports and deletes them; scripts hold
// handles that read as gone afterwards. Post-processing needs a scene of
// the table; the server's render interface has no effects to give.
TEST(ApplicationScript, ViewportsComeFromTheRenderInterface)
{
    // The world viewport is destroyed twice and nil once, and the script must get past all three;
    // alive() then tells the destroyed handle from the scene viewport that was left alone. The
    // failing call comes last because nothing after it runs, and the print before it proves that
    // the script got that far.
    ScriptTree tree(R"(
function init()
    local world = Application:create_world_viewport(0, 0, 1, 1)
    print('world viewport = ' .. world.type_name .. ' ' .. tostring(world.type_id))
    local scene = Application:create_scene_viewport(0.5, 0, 0.5, 1)
    print('scene viewport = ' .. scene.type_name .. ' ' .. tostring(scene.type_id))
    print('class tables = ' .. tostring(getmetatable(world) == WorldViewPort) .. ' ' ..
          tostring(getmetatable(scene) == SceneViewPort) .. ' ' .. ApplicationViewPort.type_name)
    print('no effect = [' .. scene:get_post_processor_effect_name('World', 'bloom') .. '] ' ..
          tostring(world:get_post_processor_effect('World', 'bloom')))
    scene:set_post_processor_effect('World', 'bloom', 'glow')
    Application:destroy_viewport(world)
    Application:destroy_viewport(world)
    Application:destroy_viewport(nil)
    print('alive = ' .. tostring(world:alive()) .. ' ' .. tostring(scene:alive()))
    print('effect of a scene that is not there')
    scene:set_post_processor_effect('nowhere', 'a', 'b')
    print('not reached')
end
)");
    const ServerRun run = tree.run();
    // An engine error ends the run.
    EXPECT_NE(run.exit_code, 0) << both(run);
    // The engine error may stand on either stream. As stderr follows stdout in this text and the
    // error is the last entry, the search in order works in both cases.
    const std::string out = both(run);
    // These entries are matched literally and in this order. That takes in the type ids, which
    // must therefore be the same in every run, and the number and condition in front of the
    // error's message.
    const char *const expected[] = {
        "world viewport = WorldViewPort userdata: 0x6f61008f\n",
        "scene viewport = SceneViewPort userdata: 0x48e02e13\n",
        "class tables = true true ApplicationViewPort\n",
        "no effect = [] nil\n",
        "alive = false true\n",
        "effect of a scene that is not there\n",
        "viewport:59 it != scenes.end() [ApplicationViewPort] There is no Scene with name: nowhere!",
    };
    // Each search starts where the last entry was found, so an entry that only appears earlier
    // fails. It starts at that hit and not behind it: the same entry listed twice would be
    // satisfied by one line.
    size_t at = 0;
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        const size_t found = out.find(line, at);
        // Fatal, because the next search would otherwise start from npos and every later entry
        // would fail with it.
        ASSERT_NE(found, std::string::npos) << out;
        at = found;
    }
    // Looks only at what was printed before the error report, which can quote the script's source
    // and with it the words "not reached". If the report is not on stdout, find gives npos and
    // substr takes the whole of it.
    EXPECT_EQ(run.out.substr(0, run.out.find("Error in application")).find("not reached"), std::string::npos)
        << out;
}

namespace {

// An unknown texture channel is an engine error that ends the run; the
// material is not looked at first.
TEST(ApplicationScript, SetMaterialTextureRefusesAnUnknownChannel)
{
    // The material is nil and the channel unknown, so both arguments are bad. That the error names
    // the channel shows which of them is checked first.
    ScriptTree tree(R"(
function init()
    print('setting a texture')
    Application:set_material_texture(nil, 'glow_texture', 't', 'normal')
    print('not reached')
end
)");
    const ServerRun run = tree.run();
    EXPECT_NE(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("setting a texture\n"), std::string::npos) << both(run);
    // on the error channel, as a failed check "i != -1"
    bool on_err = false;
    // Goes line by line because the "ERR" tag and the message must stand on the same line, which a
    // search of the whole text could not tell.
    std::istringstream lines(run.out + run.err);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can only match at the start of the line, so it asks whether the
        // line begins with the tag. The |= keeps an earlier hit when later lines do not match.
        on_err |= line.rfind("ERR\t", 0) == 0 &&
                  line.find(" i != -1 [Application::set_material_texture] Texture channel named: glow_texture does "
                            "not exist.") != std::string::npos;
    }
    EXPECT_TRUE(on_err) << both(run);
    // As printed, not as the error's source excerpt shows the line.
    EXPECT_EQ(run.out.find("INF\tnot reached\n"), std::string::npos) << both(run);
}

} // namespace
