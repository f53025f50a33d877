// Bound methods that refuse their arguments, through the executable: inside a
// coroutine each refusal is a script error that resume answers with false,
// and the run goes on; uncaught, it is a script error like any other, which
// the recovery wait follows.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// One row makes one line of the Lua program and one check of its output, so a new case needs only
// a new row.
struct Refusal {
    // Also the label that show prints and shown() searches for. It goes between single quotes in
    // Lua, so it must not hold one, and it must not be the tail of another row's name.
    const char *name;
    // Placed in a function body as a statement, so a call that succeeds makes resume answer true
    // alone.
    const char *call;
    // Any part of the message will do, as it is matched anywhere in the line.
    const char *error;
};

// Several rows sit one step past their limit: pen level 6 against 5, brush level 5 against 4. The
// NaN row leaves out the start of the sentence, so it matches whether 0 / 0 prints as nan or -nan.
const Refusal REFUSALS[] = {
    {"pen level 6", "Draw:pen():tesselated_sphere(Vector3(0, 0, 0), 1, 6)", "n <= 5 Not more than 5 subdivisions."},
    {"texture request of two", "TextureCache:request('x', 'NORMAL')",
     "args.size() == 3 [TextureCache::request] Takes three parameters: <name, type, callback>"},
    {"brush level 5", "Draw:brush():sphere(Vector3(0, 0, 0), 1, 5)", "Not more than 4 subdivisions."},
    {"physics timing without a scene", "World:set_physics_timing(1 / 60, 2)", "The world has no physics scene"},
    {"fixed step NaN", "Application:set_fixed_timestep(0 / 0)", "nan s is refused"},
    {"fixed step 1e30", "Application:set_fixed_timestep(1e30)", "A fixed timestep of 1e+30 s is refused"},
    {"fixed step 0", "Application:set_fixed_timestep(0)", "A fixed timestep of 0 s is refused"},
    {"forced step -1", "Application:set_forced_timestep(-1)", "A forced timestep of -1 s is refused"},
    {"frame cap 0.001", "Application:cap_framerate(0.001)", "A frame cap of 0.001 frames per second is refused"},
    {"bundle of 1e9",
     "World:raycast('ray', Vector3(0, 0, 100), Vector3(0, 0, -100), 'sphere_cast_radius', 10, 'bundle', 1e9)",
     "[Raycast] A bundle of 1e+09 rays is refused: at most 1000"},
};

// Each call in a coroutine of its own; then a frame shows that the game
// clock still runs at its measured steps, and the program quits.
std::string program()
{
    // The row 'fixed step 0' becomes show('fixed step 0',
    // coroutine.resume(coroutine.create(function() Application:set_fixed_timestep(0) end))), which
    // prints false and the message.
    std::string text = std::string(vko_e2e::SHOW_ANSWERS) + "function init()\n";
    for (const Refusal &r : REFUSALS)
        text += std::string("    show('") + r.name + "', coroutine.resume(coroutine.create(function() " + r.call +
                " end)))\n";
    // Reached only when each resume above has returned. In update, t == t is false for NaN alone,
    // so a refused NaN step that still got into the clock would show.
    text += "    show('still running', true)\n"
            "end\n"
            "function update()\n"
            "    local t = Application:time()\n"
            "    show('game time a number', t == t, t < 1)\n"
            "    Application:quit()\n"
            "end\n";
    return text + vko_e2e::QUIT_AFTER_FIRST_FRAME;
}

// The line that show() printed for the name.
std::string shown(const std::string &out, const std::string &name)
{
    // Gives an empty string when the name was not printed, which then fails the caller's prefix
    // check.
    const size_t at = out.find(name + " = ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

TEST(ScriptErrors, RefusedArgumentsFailTheCoroutineAndTheRunGoesOn)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, program());
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    for (const Refusal &r : REFUSALS) {
        SCOPED_TRACE(r.name);
        const std::string line = shown(run.out, r.name);
        // The answer must start with false, so the call was refused; the next check makes sure it
        // was refused for the expected reason.
        EXPECT_EQ(line.rfind(std::string(r.name) + " = false, ", 0), 0u) << both(run);
        EXPECT_NE(line.find(r.error), std::string::npos) << line;
    }
    EXPECT_NE(run.out.find("still running = true\n"), std::string::npos) << both(run);
    EXPECT_NE(run.out.find("game time a number = true, true\n"), std::string::npos) << both(run);
    // A refused step or cap is not announced as set.
    EXPECT_EQ(run.out.find("Setting forced timestep"), std::string::npos) << both(run);
    EXPECT_EQ(run.out.find("Setting framerate cap"), std::string::npos) << both(run);
}

TEST(ScriptErrors, AnUncaughtRefusalIsFollowedByTheRecoveryWait)
{
    // The same port goes into the server's settings and into send_console_command, which is how
    // the test reaches the waiting server.
    const uint16_t port = vko_e2e::free_port();
    StartupTree tree("<context><script fix_and_continue=\"true\"/></context>",
                     "console_server_port = " + std::to_string(port) + "\n");
    tree.add_application_data();
    // n is counted up before the failing call, so the error comes at 2, the next update after the
    // wait sees 3, and 'resumed' is printed at 4.
    tree.tree.write(vko_e2e::BOOT_PROGRAM, "local n, failed = 0, false\n"
                                           "function update()\n"
                                           "    n = n + 1\n"
                                           "    if n == 2 and not failed then\n"
                                           "        failed = true\n"
                                           "        Draw:pen():tesselated_sphere(Vector3(0, 0, 0), 1, 6)\n"
                                           "    end\n"
                                           "    if n == 4 then print('resumed') Application:quit() end\n"
                                           "end\n"
                                           "function init() end\n"
                                           "function render() end\n");
    // The server is started directly instead of through tree.run, because the test has to read its
    // output and send commands while it runs.
    Launch launch;
    launch.working_directory = tree.tree.path();
    launch.args = {"-d", tree.tree.path(), "-wait", "0"};
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    RunningServer server(launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits in steps of 0.2 seconds. Once the prompt is in the error output it stays there, so
    // 'continue' is sent again on each pass until the program prints 'resumed'. The deadline of 60
    // seconds ends the test if it never does.
    while (!server.wait_for_output("resumed", 0.2)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.out() << server.err();
        if (server.err().find("Fix the bug") != std::string::npos)
            vko_e2e::send_console_command(port, "continue");
    }
    const ServerRun run = server.finish();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Uncaught, the message goes to the error output, while the coroutine cases above print it
    // themselves on the standard output.
    EXPECT_NE(run.err.find("Not more than 5 subdivisions."), std::string::npos) << both(run);
    EXPECT_NE(run.err.find("Fix the bug, reload the scripts and 'continue'.\n"), std::string::npos) << both(run);
}

} // namespace
