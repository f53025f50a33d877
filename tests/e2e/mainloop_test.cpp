// The frame loop as the executable runs it: boot program, frames and quit,
// program switches, pacing seen through the game clock, script-error
// recovery, quit signals at every stage and scripts that never let one
// through, standard output that nobody reads, long log lines and console
// echoes, and scripts/run-server on the sample tree.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/linearpacker.h"
#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::count;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

std::set<std::string> files_below(const std::string &root)
{
    std::set<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        files.insert(entry.path().string());
    return files;
}

// The texts in this order in the output.
void expect_in_order(const std::string &out, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        const size_t found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << out;
        at = found + text.size();
    }
}

// A tree with the sample's data and the given scripts under data/.
struct LoopTree : StartupTree {
    explicit LoopTree(const std::string &main, const char *context = "<context/>", const std::string &settings = "")
        : StartupTree(context, settings)
    {
        add_application_data();
        tree.write(vko_e2e::BOOT_PROGRAM, main + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }

    Launch launch(const std::vector<std::string> &args = {}) const
    {
        Launch launch;
        launch.working_directory = tree.path();
        launch.args = {"-d", tree.path(), "-wait", "0"};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        // Crash files go to the scratch folder too.
        launch.environment = {"XDG_DATA_HOME=" + user_data.path(), "TMPDIR=" + user_data.path()};
        launch.timeout_seconds = 60;
        return launch;
    }
};

TEST(FrameLoop, RunsFramesUntilTheScriptQuitsThenDestroysOnce)
{
    const uint16_t port = vko_e2e::free_port();
    LoopTree tree("local frames = 0\n"
                  "function init() print('init') end\n"
                  "function update(t, dt)\n"
                  "    frames = frames + 1\n"
                  "    print('update ' .. frames)\n"
                  "    if frames == 3 then Application:quit() end\n"
                  "end\n"
                  "function render() print('render ' .. frames) end\n"
                  "function end_frame() print('end_frame ' .. frames) end\n"
                  "function destroy() print('destroy after ' .. frames) end\n",
                  "<context/>", "console_server_port = " + std::to_string(port) + "\n");
    // "-exitdetect" holds the start until a tool says "go" and marks the quit.
    RunningServer server(tree.launch({"-exitdetect"}));
    // Bounded: a server that ended before starting its script never prints it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server.wait_for_output("Starting script", 0.2)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.out() << server.err();
        vko_e2e::send_console_command(port, "go");
    }
    const ServerRun run = server.finish();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    expect_in_order(run.out, {"Starting script: main\n", "init\n",
                              "[Application:exec_program] Program main started and running\n", "update 1\n",
                              "render 1\n", "end_frame 1\n", "update 3\n", "<quit>", "render 3\n", "end_frame 3\n",
                              "destroy after 3\n"});
    EXPECT_EQ(count(run.out, "update 4"), 0u) << run.out;
    EXPECT_EQ(count(run.out, "destroy after"), 1u) << run.out;
}

TEST(FrameLoop, ExecFromInitStartsTheNextProgramInTheSameFrameKeepingOnlyGlobal)
{
    LoopTree tree("Global.kept = 'kept value'\n"
                  "plain = 'plain value'\n"
                  "function init() print('a init') Wind:set_enabled(true) Application:exec('b') end\n"
                  "function update() print('a update') end\n"
                  "function render() end\n"
                  "function destroy() print('a destroy') end\n");
    // A program starts without wind.
    tree.tree.write(vko_e2e::program_file("b"), "function init()\n"
                                  "    print('b init: Global.kept = ' .. tostring(Global.kept) ..\n"
                                  "          ', plain = ' .. tostring(plain) .. ', running ' .. Application:running() ..\n"
                                  "          ', wind ' .. tostring(Wind:enabled()))\n"
                                  "end\n"
                                  "function update() print('b update') Application:quit() end\n"
                                  "function render() end\n");
    const ServerRun run = vko_e2e::run(tree.launch());
    ASSERT_EQ(run.exit_code, 0) << both(run);
    expect_in_order(run.out, {"[Lua] Lua reset memory ", "a init\n",
                              "[Application:script_exec] Changing script to: b context: b\n",
                              "[Application:exec_program] Program main started and running\n", "a destroy\n",
                              "[Lua] Lua reset memory ", "b init: Global.kept = kept value, plain = nil, running b, wind false\n",
                              "[Application:exec_program] Program b started and running\n", "b update\n"});
    // b took over before the first frame's update: a never updated.
    EXPECT_EQ(count(run.out, "a update"), 0u) << run.out;
}

// Whether the Application's pause holds the two clocks it pauses, as scripts
// see them.
const char *const CLOCKS = "local function clocks()\n"
                           "    return tostring(TimerManager:pausable():is_paused()) .. ' ' ..\n"
                           "           tostring(TimerManager:game_animation():is_paused())\n"
                           "end\n";

// A pause asked for in a frame holds from the next: "paused_update" and
// "paused_end_update" take the place of "update" and "end_update", the game
// clock stands, and the frame after the unpause runs the game again.
TEST(Pause, PausedFramesCallThePausedFunctionsUntilTheGameRunsOn)
{
    LoopTree tree(std::string(CLOCKS) +
                  "local frames, paused, held = 0, 0, nil\n"
                  "function update(t, dt)\n"
                  "    frames = frames + 1\n"
                  "    print('update ' .. frames .. ', clocks paused ' .. clocks())\n"
                  "    if frames == 2 then Application:set_pause(true) held = t end\n"
                  "    if frames == 3 then Application:quit() end\n"
                  "end\n"
                  "function end_update() print('end_update ' .. frames) end\n"
                  "function paused_update(t, dt)\n"
                  "    paused = paused + 1\n"
                  "    print('paused_update ' .. paused .. ', clocks paused ' .. clocks() ..\n"
                  "          ', game time held ' .. tostring(Application:time() == held))\n"
                  "    if paused == 3 then Application:set_pause(false) end\n"
                  "end\n"
                  "function paused_end_update(t, dt) print('paused_end_update ' .. paused .. ', dt ' .. dt) end\n"
                  "function render() end\n");
    const ServerRun run = vko_e2e::run(tree.launch());
    ASSERT_EQ(run.exit_code, 0) << both(run);
    expect_in_order(run.out, {"\tupdate 1, clocks paused false false\n", "end_update 1\n",
                              "\tupdate 2, clocks paused false false\n", "end_update 2\n",
                              "paused_update 1, clocks paused true true, game time held true\n",
                              "paused_end_update 1, dt 0\n",
                              "paused_update 3, clocks paused true true, game time held true\n",
                              "paused_end_update 3, dt 0\n", "\tupdate 3, clocks paused false false\n",
                              "end_update 3\n"});
    EXPECT_EQ(count(run.out, "paused_update "), 3u) << run.out;
    EXPECT_EQ(count(run.out, "\tend_update "), 3u) << run.out;
}

// The program "exec" starts when its frame comes: the last one asked for
// wins, and it starts unpaused whatever the program before left.
TEST(ProgramSwitch, TheLastExecOfAFrameStartsAndStartsUnpaused)
{
    const struct {
        const char *name;
        const char *main_update;
    } cases[] = {
        {"two exec calls in one frame", "function update() Application:exec('b') Application:exec('c') end\n"},
        {"exec while paused",
         "function update() Application:set_pause(true) end\n"
         "function paused_update() print('main paused') Application:exec('c') end\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopTree tree(std::string(c.main_update) + "function render() end\n"
                                                   "function destroy() print('main destroy') end\n");
        tree.tree.write(vko_e2e::program_file("b"), "function init() print('b init') end\n"
                                                    "function update() end\n"
                                                    "function render() end\n");
        tree.tree.write(vko_e2e::program_file("c"),
                        std::string(CLOCKS) +
                            "function init()\n"
                            "    print('c init: paused ' .. tostring(Application:paused()) .. ', clocks paused ' ..\n"
                            "          clocks())\n"
                            "end\n"
                            "function update() print('c update') Application:quit() end\n"
                            "function paused_update() print('c paused_update') Application:quit() end\n"
                            "function render() end\n");
        const ServerRun run = vko_e2e::run(tree.launch());
        ASSERT_EQ(run.exit_code, 0) << both(run);
        expect_in_order(run.out, {"main destroy\n", "c init: paused false, clocks paused false false\n",
                                  "[Application:exec_program] Program c started and running\n", "c update\n"});
        EXPECT_EQ(count(run.out, "b init"), 0u) << run.out;
        EXPECT_EQ(count(run.out, "main destroy"), 1u) << run.out;
        EXPECT_EQ(count(run.out, "c paused_update"), 0u) << run.out;
    }
}

// A copy of the server in a folder of the test's own: the file-access log
// lies beside the executable.
struct ServerCopy {
    vko::testing::TempDir folder;
    std::string binary = folder / "corvalen-server";

    explicit ServerCopy(const std::string &original)
    {
        std::error_code linked;
        std::filesystem::create_hard_link(original, binary, linked);
        if (linked)
            std::filesystem::copy_file(original, binary);
    }
};

// The boot mode logs the boot program and quits after its first frame; the
// level mode leaves the boot program out, logs from the next program's start
// and quits after the frame that started it.
TEST(FileAccessLog, QuitsAfterTheFrameItWasAskedFor)
{
    const struct {
        const char *option;
        size_t main_updates, b_updates;
        bool main_logged, b_logged;
    } cases[] = {
        {"-fl_boot", 1, 0, true, false},
        {"-fl_level", 3, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        LoopTree tree("local frames = 0\n"
                      "function update()\n"
                      "    frames = frames + 1\n"
                      "    print('main update ' .. frames)\n"
                      "    if frames == 3 then Application:exec('b', 'level_a') end\n"
                      "end\n"
                      "function render() end\n");
        tree.tree.write(vko_e2e::program_file("b"), "local frames = 0\n"
                                                    "function init() end\n"
                                                    "function update()\n"
                                                    "    frames = frames + 1\n"
                                                    "    print('b update ' .. frames)\n"
                                                    "    if frames == 5 then Application:quit() end\n"
                                                    "end\n"
                                                    "function render() end\n");
        Launch launch = tree.launch({c.option});
        const ServerCopy server(launch.binary);
        launch.binary = server.binary;
        const ServerRun run = vko_e2e::run(launch);
        ASSERT_EQ(run.exit_code, 0) << both(run);
        EXPECT_EQ(count(run.out, "main update "), c.main_updates) << run.out;
        EXPECT_EQ(count(run.out, "b update "), c.b_updates) << run.out;
        ASSERT_TRUE(server.folder.exists("_file_access_log.xml")) << both(run);
        const std::string log = server.folder.read("_file_access_log.xml");
        EXPECT_EQ(log.find("data\\main.luc") != std::string::npos, c.main_logged) << log;
        EXPECT_EQ(log.find("data\\b.luc") != std::string::npos, c.b_logged) << log;
        EXPECT_EQ(count(log, "<boundary type=\"level\" name=\"b\"/>"), c.b_logged ? 1u : 0u) << log;
    }
}

// The running program's file, as the start directory leads to it, joins the
// data sample when asked. The linear files name a program they serve by its
// bare path, here shorter than the start directory: the path is then empty,
// and the sample counts an empty name.
TEST(ProgramPath, IsEmptyForAProgramWithNoFileBelowTheStartDirectory)
{
    const std::string boot = "function init()\n"
                             "    local program = Application:sample(1.5, true)\n"
                             "    print('sampled as its file: ' ..\n"
                             "          tostring(program == Application:sample(1.5, 'compiled/win32/data/main.luc')))\n"
                             "    print('sampled as no file: ' .. tostring(program == Application:sample(1.5, '')))\n"
                             "end\n";
    const struct {
        const char *name;
        bool linear;
        const char *as_file, *as_none;
    } cases[] = {
        {"on disk", false, "true", "false"},
        {"in the linear files", true, "false", "true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopTree tree(boot);
        if (c.linear) {
            const vko::testing::PackedSet set = vko::testing::pack_linear_set(
                {vko::testing::PackLinear{"boot", {{vko_e2e::BOOT_PROGRAM, tree.tree.read(vko_e2e::BOOT_PROGRAM)}}}});
            tree.tree.write("bundles/game.lhd", set.descriptor);
            for (const auto &[name, bytes] : set.data_files)
                tree.tree.write("bundles/" + name + ".fcl", bytes);
            std::filesystem::remove(tree.tree / vko_e2e::BOOT_PROGRAM);
        }
        Launch launch = tree.launch();
        std::string &start = launch.args.at(1);
        while (start.size() <= vko_e2e::BOOT_PROGRAM.size() + 10)
            start += "./";
        const ServerRun run = vko_e2e::run(launch);
        ASSERT_EQ(run.exit_code, 0) << both(run);
        EXPECT_NE(run.out.find(std::string("sampled as its file: ") + c.as_file + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(std::string("sampled as no file: ") + c.as_none + "\n"), std::string::npos) << run.out;
    }
}

// The debug line objects hold one frame's lines: a program drawing 2,000
// lines every frame keeps its memory.
TEST(FrameLoop, DebugLinesLastOneFrame)
{
    LoopTree tree("local from, to = Vector3(0, 0, 0), Vector3(100, 0, 0)\n"
                  "local frames = 0\n"
                  "function update()\n"
                  "    frames = frames + 1\n"
                  "    for i = 1, 2000 do Application:draw_line(from, to, 1, 0, 0) end\n"
                  "    if frames == 100 or frames == 3000 then print('drawn ' .. frames) end\n"
                  "end\n"
                  "function render() end\n");
    Launch launch = tree.launch();
    launch.timeout_seconds = 180;
    RunningServer server(launch);
    ASSERT_TRUE(server.wait_for_output("drawn 100\n", 60)) << server.out();
    const uint64_t start = server.resident_bytes();
    ASSERT_TRUE(server.wait_for_output("drawn 3000\n", 150)) << server.out();
    const uint64_t end = server.resident_bytes();
    EXPECT_TRUE(server.signal(SIGINT));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    ASSERT_GT(start, 0u);
    EXPECT_LT(end, start + 10 * 1024 * 1024) << "resident " << start << " bytes after 100 frames, " << end
                                             << " after 3000";
}

// The same with 2,000 calls a frame: 1,000 spheres (162,000 lines) and 1,000
// lines. The release server runs its 3,000 frames in about 15 seconds; the
// sanitizer build would take minutes, so without a release server
// (VKO_PLAIN_SERVER) it runs 300.
TEST(FrameLoop, DebugSpheresLastOneFrame)
{
    const char *plain = std::getenv("VKO_PLAIN_SERVER");
    const bool release = plain != nullptr && *plain != '\0';
    // Measured from the second frame: lines that piled up would reach the
    // buffer limit (32 MB) within seven frames.
    const int settled = 2, last = release ? 3000 : 300;
    LoopTree tree("local from, to = Vector3(0, 0, 0), Vector3(100, 0, 0)\n"
                  "local frames = 0\n"
                  "function update()\n"
                  "    frames = frames + 1\n"
                  "    for i = 1, 1000 do\n"
                  "        Application:draw_sphere(from, 10, 1, 0, 0)\n"
                  "        Application:draw_line(from, to, 1, 0, 0)\n"
                  "    end\n"
                  "    if frames == " + std::to_string(settled) + " or frames == " + std::to_string(last) +
                  " then print('drawn ' .. frames) end\n"
                  "end\n"
                  "function render() end\n");
    Launch launch = tree.launch();
    if (release)
        launch.binary = plain;
    launch.timeout_seconds = 180;
    RunningServer server(launch);
    ASSERT_TRUE(server.wait_for_output("drawn " + std::to_string(settled) + "\n", 60)) << server.out();
    const uint64_t start = server.resident_bytes();
    ASSERT_TRUE(server.wait_for_output("drawn " + std::to_string(last) + "\n", 150)) << server.out();
    const uint64_t end = server.resident_bytes();
    EXPECT_TRUE(server.signal(SIGINT));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    ASSERT_GT(start, 0u);
    EXPECT_LT(end, start + 10 * 1024 * 1024) << "resident " << start << " bytes after " << settled << " frames, "
                                             << end << " after " << last;
}

// "-remotevtune" opens the profiler's control socket; each frame serves it.
TEST(FrameLoop, FramesServeTheProfilerControlSocket)
{
    LoopTree tree("local frames = 0\n"
                  "function update()\n"
                  "    frames = frames + 1\n"
                  "    if frames == 1 then print('first frame') end\n"
                  "    Application:sleep(5)\n"
                  "end\n"
                  "function render() end\n");
    tree.user_data.write("run/.keep", "");
    Launch launch = tree.launch({"-remotevtune"});
    launch.environment.push_back("XDG_RUNTIME_DIR=" + tree.user_data / "run");
    RunningServer server(launch);
    ASSERT_TRUE(server.wait_for_output("first frame", 60)) << server.out();

    const int tool = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = tree.user_data / "run/corvalen/veskox_vtune";
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(tool, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << path;
    // One command and its answer, each ended by a zero byte.
    const auto ask = [tool](const std::string &command) {
        const std::string message = command + std::string(1, '\0');
        ::send(tool, message.data(), message.size(), MSG_NOSIGNAL);
        pollfd ready{tool, POLLIN, 0};
        char buffer[4096];
        if (::poll(&ready, 1, 10000) != 1)
            return std::string("(none)");
        const ssize_t n = ::recv(tool, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string("(closed)");
    };
    EXPECT_EQ(ask("resume"), "resumed");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string paused = ask("pause");
    EXPECT_EQ(paused.rfind("Frames: ", 0), 0u) << paused;
    EXPECT_NE(paused.rfind("Frames: 0 ", 0), 0u) << paused;
    ::close(tool);
    EXPECT_TRUE(server.signal(SIGINT));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
}

struct PacingCase {
    const char *name;
    const char *setup;         // run by init
    const char *stall;         // run by the second update
    const char *expected;      // printed by the eleventh update
};

class FramePacing : public ::testing::TestWithParam<PacingCase> {};

// The game clock between the first update and the eleventh, and the step of
// the update after the second.
TEST_P(FramePacing, TheGameClockAdvancesAsThePacerSays)
{
    const PacingCase &c = GetParam();
    LoopTree tree(std::string("local n, first, second = 0, 0, 0\n"
                              "function init() ") +
                  c.setup +
                  " end\n"
                  "function update(t, dt)\n"
                  "    n = n + 1\n"
                  "    if n == 1 then first = Application:time() end\n"
                  "    if n == 2 then second = Application:time() " +
                  c.stall +
                  " end\n"
                  "    if n == 3 then print(string.format('third step %.4f', Application:time() - second)) end\n"
                  "    if n == 11 then\n"
                  "        print(string.format('advance %.6f', Application:time() - first))\n"
                  "        Application:quit()\n"
                  "    end\n"
                  "end\n"
                  "function render() end\n");
    const ServerRun run = vko_e2e::run(tree.launch());
    ASSERT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramePacing,
    ::testing::Values(
        // A forced step: exactly that per frame, whatever the frames took.
        PacingCase{"forced", "Application:set_forced_timestep(0.01)", "", "advance 0.100000"},
        // Fixed 1/60 with a cap: one step per frame, n/60 after n updates.
        PacingCase{"fixed", "Application:set_fixed_timestep(1/60) Application:cap_framerate(60)", "",
                   "advance 0.166667"},
        // A stall of a second in an update is measured as 1/30 s: with a
        // forced step of 0 the smoothed step stays below it.
        PacingCase{"stall", "", "local t = os.clock() while os.clock() - t < 1 do end", "third step 0.0"}),
    [](const ::testing::TestParamInfo<PacingCase> &info) { return std::string(info.param.name); });

const char *const FAILING_ONCE = "local n, failed = 0, false\n"
                                 "function update()\n"
                                 "    n = n + 1\n"
                                 "    if n == 2 and not failed then failed = true error('deliberate fault') end\n"
                                 "    if n == 4 then print('resumed') Application:quit() end\n"
                                 "end\n"
                                 "function render() end\n"
                                 "function destroy() print('destroy ran') end\n";

// The crash logs below the root.
std::vector<std::string> crash_logs_below(const std::string &root)
{
    std::vector<std::string> logs;
    for (const std::string &file : files_below(root))
        if (std::filesystem::path(file).filename() == "crashlog.txt")
            logs.push_back(file);
    return logs;
}

// The error's block goes to the crash log of the folder that takes the
// writes: the user folder when there is one, else the working directory.
TEST(ScriptErrorRecovery, WaitsForContinueOnTheConsoleAndResumes)
{
    const struct {
        const char *windows;
        bool user_folder;
    } cases[] = {{"", true}, {"<windows disable_user_folder=\"true\"/>", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.windows);
        const uint16_t port = vko_e2e::free_port();
        const std::string context = std::string("<context><script fix_and_continue=\"true\"/>") + c.windows + "</context>";
        LoopTree tree(FAILING_ONCE, context.c_str(), "console_server_port = " + std::to_string(port) + "\n");
        RunningServer server(tree.launch());
        ASSERT_TRUE(server.wait_for_output("started and running", 60)) << server.out();
        // "continue" before the fault is forgotten when the wait begins.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!server.wait_for_output("resumed", 0.2)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.out() << server.err();
            if (!vko_e2e::send_console_command(port, "continue") && server.wait_for_output("destroy ran", 0))
                break;
        }
        const ServerRun run = server.finish();
        ASSERT_EQ(run.exit_code, 0) << both(run);
        EXPECT_NE(run.err.find("deliberate fault"), std::string::npos) << both(run);
        EXPECT_NE(run.err.find("Fix the bug, reload the scripts and 'continue'.\n"), std::string::npos) << both(run);
        EXPECT_EQ(count(run.out, "destroy ran"), 1u) << run.out;
        const std::vector<std::string> in_user_folder = crash_logs_below(tree.user_data.path());
        const std::vector<std::string> in_tree = crash_logs_below(tree.tree.path());
        ASSERT_EQ(in_user_folder.size(), c.user_folder ? 1u : 0u);
        ASSERT_EQ(in_tree.size(), c.user_folder ? 0u : 1u);
        std::ifstream file(c.user_folder ? in_user_folder[0] : in_tree[0]);
        const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(log.rfind(std::string(70, '-') + "\n\n", 0), 0u) << log;
        EXPECT_NE(log.find("deliberate fault"), std::string::npos) << log;
    }
}

TEST(ScriptErrorRecovery, QuitEndsTheWaitAndWithoutRecoveryTheErrorEndsTheProcess)
{
    const uint16_t port = vko_e2e::free_port();
    LoopTree recovering(FAILING_ONCE, "<context><script fix_and_continue=\"true\"/></context>",
                        "console_server_port = " + std::to_string(port) + "\n");
    RunningServer server(recovering.launch());
    ASSERT_TRUE(server.wait_for_output("started and running", 60)) << server.out();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.wait_for_output("destroy ran", 0.5) && std::chrono::steady_clock::now() < deadline) {
        if (server.out().find("started and running") != std::string::npos)
            vko_e2e::send_console_command(port, "quit");
    }
    const ServerRun quit = server.finish();
    EXPECT_EQ(quit.exit_code, 0) << both(quit);

    // "-q" switches recovery off: the crash path, a failure exit.
    LoopTree strict(FAILING_ONCE, "<context><script fix_and_continue=\"true\"/></context>");
    const ServerRun run = vko_e2e::run(strict.launch({"-q"}));
    EXPECT_NE(run.exit_code, 0) << both(run);
    EXPECT_NE((run.out + run.err).find("deliberate fault"), std::string::npos) << both(run);
    EXPECT_EQ(run.out.find("resumed"), std::string::npos) << both(run);
    EXPECT_EQ(run.err.find("Fix the bug"), std::string::npos) << both(run);
}

struct SignalCase {
    int signal;
    const char *name;
    int exit_code;
    bool destroyed;
};

void PrintTo(const SignalCase &c, std::ostream *out) { *out << c.name; }

class QuitSignal : public ::testing::TestWithParam<SignalCase> {};

// SIGTERM, SIGINT and SIGHUP ask for a quit; the others keep their defaults.
TEST_P(QuitSignal, EndsTheFrameLoopAsTheSignalAsks)
{
    const SignalCase &c = GetParam();
    LoopTree tree("local n = 0\n"
                  "function update() n = n + 1 if n == 5 then print('frames running') end end\n"
                  "function render() end\n"
                  "function destroy() print('destroy ran') end\n");
    RunningServer server(tree.launch());
    ASSERT_TRUE(server.wait_for_output("frames running", 60)) << server.out();
    ASSERT_TRUE(server.signal(c.signal));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, c.exit_code) << both(run);
    EXPECT_EQ(count(run.out, "destroy ran"), c.destroyed ? 1u : 0u) << both(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", 0, true}, SignalCase{SIGINT, "SIGINT", 0, true},
                                           SignalCase{SIGHUP, "SIGHUP", 0, true},
                                           SignalCase{SIGQUIT, "SIGQUIT", 128 + SIGQUIT, false},
                                           SignalCase{SIGUSR1, "SIGUSR1", 128 + SIGUSR1, false}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

const char *const RUNS_UNTIL_STOPPED = "function update() end\n"
                                       "function render() end\n"
                                       "function destroy() print('destroy ran') end\n";

// A request during the waits for console tools or during the start-up is
// honoured by the first frame: the waits end early and the run tears down.
TEST(QuitSignalBeforeTheFrames, EndsTheWaitsAndTheStartUpWithExitZero)
{
    const struct {
        const char *stage;
        std::vector<std::string> args;
        const char *signal_after;   // this output; none: as soon as the server catches the signal
    } cases[] = {
        {"console wait", {"-wait", "5"}, nullptr},
        {"wait for go", {"-exitdetect"}, nullptr},
        {"initialisation", {}, "Loading..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        LoopTree tree(RUNS_UNTIL_STOPPED);
        RunningServer server(tree.launch(c.args));
        if (c.signal_after != nullptr)
            ASSERT_TRUE(server.wait_for_output(c.signal_after, 60)) << server.out();
        else
            ASSERT_TRUE(server.wait_for_handler(SIGTERM, 60)) << server.out();
        ASSERT_TRUE(server.signal(SIGTERM));
        const ServerRun run = server.finish();
        EXPECT_EQ(run.exit_code, 0) << both(run);
        EXPECT_EQ(count(run.out, "destroy ran"), 1u) << both(run);
        const size_t waited = run.out.find("INF\tWaited ");
        if (waited != std::string::npos) {
            EXPECT_LT(std::strtod(run.out.c_str() + waited + 11, nullptr), 4.0) << both(run);
        }
    }
}

// A boot program whose update never returns, calling the spinning function
// as given; script errors would be recovered from.
struct SpinningTree : LoopTree {
    explicit SpinningTree(const std::string &update = "function update() spin() end\n")
        : LoopTree("function spin()\n"
                   "    print('spinning')\n"
                   "    local x = 0\n"
                   "    while true do x = x + 1 end\n"
                   "end\n" +
                       update +
                       "function render() end\n"
                       "function destroy() print('destroy ran') end\n",
                   "<context><script fix_and_continue=\"true\"/></context>")
    {
    }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A request ends a long sleep, the script's own or the frame-rate cap's, which
// no interrupt of a script could end; once the frame loop has taken it, the
// teardown's sleeps are slept in full.
TEST(QuitSignalDuringASleep, EndsTheSleepButNotTheTeardowns)
{
    const char *const UPDATE = "function update() print('sleeping') end\n";
    const char *const DESTROY = "function destroy() print('destroy ran') end\n";
    const struct {
        const char *name;
        const char *program;
        double at_least, at_most; // seconds from the request to the end
    } cases[] = {
        {"a script's sleep", "function update() print('sleeping') Application:sleep(600000) end\n", 0.0, 10.0},
        // The lowest cap a script may set: ten seconds a frame.
        {"a frame-rate cap of one frame in 10 seconds",
         "function update() print('sleeping') Application:cap_framerate(0.1) end\n", 0.0, 5.0},
        {"a sleep in destroy", "function destroy() Application:sleep(2500) print('destroy ran') end\n", 2.5, 10.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool own_destroy = std::string(c.program).find("destroy") != std::string::npos;
        LoopTree tree(c.program + std::string(own_destroy ? UPDATE : DESTROY) + "function render() end\n");
        RunningServer server(tree.launch());
        ASSERT_TRUE(server.wait_for_output("sleeping", 60)) << server.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the cap's sleep starts the next frame
        ASSERT_TRUE(server.signal(SIGTERM));
        const auto request = std::chrono::steady_clock::now();
        const ServerRun run = server.finish();
        const double waited = seconds_since(request);
        EXPECT_GE(waited, c.at_least) << both(run);
        // Well past the second a request may take and the teardown's sleep,
        // well short of the sleeps it ends.
        EXPECT_LT(waited, c.at_most) << both(run);
        EXPECT_EQ(run.exit_code, 0) << both(run);
        EXPECT_EQ(count(run.out, "destroy ran"), 1u) << both(run);
    }
}

// A request while Application:system waits for a program ends the program
// (and with it the wait): the call answers -1, the log names the program,
// and the run ends as after any request.
TEST(QuitSignalDuringASystemCall, EndsTheProgramAndTheCallAnswersFailure)
{
    // The program leaves the server's working directory first, by which the
    // harness finds the server to signal; then it says who it is.
    vko::testing::TempDir elsewhere;
    const std::string pid_file = elsewhere / "started.pid";
    LoopTree tree("local asked = false\n"
                  "function update()\n"
                  "    if asked then return end\n"
                  "    asked = true\n"
                  "    print('system answered ' .. tostring(Application:system("
                  "'/bin/sh -c \"cd / && echo $$ > " + pid_file + " && exec sleep 300\"', true)))\n"
                  "end\n"
                  "function render() end\n"
                  "function destroy() print('destroy ran') end\n");
    RunningServer server(tree.launch());
    std::string pid_text;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream file(pid_file);
        pid_text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(pid_text.find('\n'), std::string::npos) << server.out() << server.err();
    const pid_t program = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("system answered -1\n"), std::string::npos) << both(run);
    EXPECT_EQ(count(run.err, "WRN\t[Process] A quit request ended /bin/sh before it finished\n"), 1u) << both(run);
    EXPECT_EQ(count(run.out, "destroy ran"), 1u) << both(run);
    // Ended and reaped by the server, not left running: no such process.
    EXPECT_EQ(::kill(program, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The quit that the loop never lets through ends it on the crash path, with
// the loop's stack in the crash text: no recovery, no teardown.
TEST(RunawayScript, AQuitRequestALoopNeverLetsThroughEndsIt)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    const char *const PLAIN = "function update() spin() end\n";
    const char *const IN_SPIN = "spin() compiled/win32/data/main.luc:4";
    // The coroutine ends with the error; update, which resumed it, raises
    // it again at once.
    const char *const IN_UPDATE = "\ncompiled/win32/data/main.luc:6\n";
    const struct {
        const char *name;
        const char *update;
        bool second_request;
        // Seconds from the last request to the end. A second request ends
        // the run well short of the ten seconds one call is given; the crash
        // text (stacks read back under the sanitizers) may take a few on a
        // busy machine.
        double at_least, below;
        const char *stack;        // where the crash text's script stack starts
    } cases[] = {
        {"a second request", PLAIN, true, 0.0, 5.0, IN_SPIN},
        {"ten seconds on one call", PLAIN, false, 10.0, 20.0, IN_SPIN},
        {"a second request, the loop in a coroutine",
         "function update() print(coroutine.resume(coroutine.create(spin))) end\n", true, 0.0, 5.0, IN_UPDATE},
        {"a second request, the loop in a wrapped coroutine", "function update() coroutine.wrap(spin)() end\n", true,
         0.0, 5.0, IN_UPDATE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SpinningTree tree(c.update);
        RunningServer server(tree.launch());
        ASSERT_TRUE(server.wait_for_output("spinning", 60)) << server.out();
        ASSERT_TRUE(server.signal(SIGTERM));
        auto request = std::chrono::steady_clock::now();
        if (c.second_request) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_TRUE(server.signal(0)) << "one request ended the run at once";
            request = std::chrono::steady_clock::now();
            ASSERT_TRUE(server.signal(SIGTERM));
        }
        const ServerRun run = server.finish();
        const double waited = seconds_since(request);
        EXPECT_GE(waited, c.at_least) << both(run);
        EXPECT_LT(waited, c.below) << both(run);
        EXPECT_EQ(run.exit_code, 255) << both(run);
        const size_t message = run.err.find("Quit requested while a script did not return");
        ASSERT_NE(message, std::string::npos) << both(run);
        const size_t stack = run.err.find("SCRIPT STACK", message);
        ASSERT_NE(stack, std::string::npos) << both(run);
        EXPECT_NE(run.err.find(c.stack, stack), std::string::npos) << both(run);
        EXPECT_EQ(run.err.find("Fix the bug"), std::string::npos) << both(run);
        EXPECT_EQ(count(run.out, "destroy ran"), 0u) << both(run);
    }
}

// A program whose "destroy" takes eleven seconds.
const char *const LONG_DESTROY = "local n = 0\n"
                                 "function update() n = n + 1 if n == 5 then print('frames running') end end\n"
                                 "function render() end\n"
                                 "function destroy()\n"
                                 "    print('destroy started')\n"
                                 "    local start = os.clock()\n"
                                 "    while os.clock() - start < 11 do end\n"
                                 "    print('destroy finished')\n"
                                 "end\n";
const char *const DESTROY_CUT = "WRN\t[Application] A second quit request ended \"destroy\" before it returned\n";

// Once the frame loop has taken the request, a teardown that takes its time
// is not cut short.
TEST(RunawayScript, ATakenRequestLeavesALongDestroyAlone)
{
    LoopTree tree(LONG_DESTROY);
    RunningServer server(tree.launch());
    ASSERT_TRUE(server.wait_for_output("frames running", 60)) << server.out();
    ASSERT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_EQ(count(run.out, "destroy finished"), 1u) << both(run);
    EXPECT_EQ(count(run.err, DESTROY_CUT), 0u) << both(run);
}

// A further request does cut it short, and the log says so once.
TEST(RunawayScript, ASecondRequestCutsALongDestroyAndSaysSo)
{
    LoopTree tree(LONG_DESTROY);
    RunningServer server(tree.launch());
    ASSERT_TRUE(server.wait_for_output("frames running", 60)) << server.out();
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.wait_for_output("destroy started", 60)) << server.out();
    ASSERT_TRUE(server.signal(SIGTERM));
    const auto second = std::chrono::steady_clock::now();
    const ServerRun run = server.finish();
    EXPECT_LT(seconds_since(second), 5.0) << both(run);
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_EQ(count(run.out, "destroy finished"), 0u) << both(run);
    EXPECT_EQ(count(run.err, DESTROY_CUT), 1u) << both(run);
}

// `corvalen-server | head -1`: the reader leaves after one line, the run goes
// on, and a quit later still tears down and exits with 0.
TEST(StandardOutput, AReaderThatLeavesDoesNotEndTheRun)
{
    LoopTree tree("local n = 0\n"
                  "function update()\n"
                  "    n = n + 1\n"
                  "    print('frame ' .. n)\n"
                  "    if n == 100 then io.stderr:write('still running after 100 frames\\n') end\n"
                  "end\n"
                  "function render() end\n"
                  "function destroy() io.stderr:write('destroy ran\\n') end\n");
    Launch launch = tree.launch();
    // Only the server keeps the tree as its working directory, so that the
    // signal finds it; the shell reports its exit status.
    std::string command = "cd / && (cd '" + tree.tree.path() + "' && exec '" + VKO_SERVER_BINARY + "'";
    for (const std::string &arg : launch.args)
        command += " '" + arg + "'";
    command += ") | head -1; echo \"server exit ${PIPESTATUS[0]}\" >&2";
    launch.binary = "/bin/bash";
    launch.args = {"-c", command};
    RunningServer server(launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.err().find("still running after 100 frames") == std::string::npos &&
           server.err().find("server exit") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(server.err().find("still running after 100 frames"), std::string::npos) << server.err();
    ASSERT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(count(run.out, "\n"), 1u) << run.out;
    EXPECT_NE(run.err.find("destroy ran\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("server exit 0\n"), std::string::npos) << run.err;
}

TEST(StandardOutput, ALongLogLineArrivesWholeWithOnePrefix)
{
    LoopTree tree("function init() print(string.rep('0123456789', 500)) end\n");
    const ServerRun run = vko_e2e::run(tree.launch());
    ASSERT_EQ(run.exit_code, 0) << both(run);
    std::string digits;
    for (int i = 0; i < 500; ++i)
        digits += "0123456789";
    EXPECT_NE(run.out.find("\nINF\t" + digits + "\n"), std::string::npos) << run.out;
}

// What a console tool sends cannot drive the terminal that shows the log.
TEST(StandardOutput, ControlBytesFromAConsoleToolAreShownEscaped)
{
    const uint16_t port = vko_e2e::free_port();
    LoopTree tree(RUNS_UNTIL_STOPPED, "<context/>", "console_server_port = " + std::to_string(port) + "\n");
    RunningServer server(tree.launch());
    ASSERT_TRUE(server.wait_for_output("started and running", 60)) << server.out();
    ASSERT_TRUE(vko_e2e::send_console_command(port, "\x1b]0;owned\x07\x1b[2Jwipe\x7f now"));
    EXPECT_TRUE(server.wait_for_output("No command named", 30)) << server.out();
    ASSERT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_NE(run.out.find("ECH\t> \\x1b]0;owned\\x07\\x1b[2Jwipe\\x7f now\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("INF\tNo command named \\x1b]0;owned\\x07\\x1b[2Jwipe\\x7f registered\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find_first_of("\x1b\x07\x7f"), std::string::npos) << run.out;
}

// Nobody listens there (a finished run of another test may still hold it).
bool port_free(uint16_t port) { return !vko_e2e::send_console_command(port, "help"); }

// What a new user does: scripts/run-server on the sample tree, a console
// tool on the default port, Ctrl-C.
TEST(RunServer, RunsTheSampleAnswersTheConsoleAndEndsCleanlyOnCtrlC)
{
    const std::string sample = VKO_SAMPLE_DATA_DIR;
    const uint16_t port = 20249;
    const std::set<std::string> before = files_below(sample);
    vko::testing::TempDir user_data;

    Launch launch;
    launch.binary = "/bin/bash";
    launch.args = {std::filesystem::path(sample).parent_path().parent_path().string() + "/scripts/run-server"};
    launch.working_directory = sample;
    launch.environment = {"VKO_SERVER_BINARY=" + std::string(VKO_SERVER_BINARY), "XDG_DATA_HOME=" + user_data.path()};
    launch.timeout_seconds = 90;
    // The default port is the machine's: another program may hold it for a
    // moment, and the server then runs without a console. Such a run is
    // ended and made again.
    ServerRun run;
    std::string answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (int i = 0; i < 100 && !port_free(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        RunningServer server(launch);
        ASSERT_TRUE(server.wait_for_output("Program main started and running", 60)) << server.out();
        if (server.err().find("Failure binding server socket") != std::string::npos) {
            server.signal(SIGINT);
            server.finish();
            continue;
        }
        answer = vko_e2e::console_exchange(port, "no_such_command", "No command named no_such_command registered", 10);
        // Paced frames: the sample caps at 30 per second and logs every 150,
        // its game time to a tenth: 5 s, give or take a frame as the line
        // rounds it (a slow build may start its first frame late).
        const std::string logged = "[sample] 150 frames, game time ";
        EXPECT_TRUE(server.wait_for_output(logged, 30)) << server.out();
        const std::string out = server.out();
        const size_t at = out.find(logged);
        const double game_time = at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + logged.size());
        EXPECT_NEAR(game_time, 5.0, 0.1 + 1e-6) << out;
        EXPECT_TRUE(server.signal(SIGINT));
        run = server.finish();
        break;
    }
    EXPECT_NE(answer.find("No command named no_such_command registered"), std::string::npos) << answer;
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("[sample] The server stops after"), std::string::npos) << both(run);
    // The run leaves nothing behind in the data tree of the checkout.
    EXPECT_EQ(files_below(sample), before);
}

} // namespace
