// The remote script debugger through the executable: with the setting on,
// the main state waits for a client on loopback, which stops the boot
// program at a breakpoint and lists its stack; with it off nothing listens.
// The debugger's ports are fixed, so each test runs in a network of its own.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/lineclient.h"
#include "tests/support/privatenetwork.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::testing::connect_when_listening;
using vko::testing::LineClient;
using vko::testing::listeners_on;
using vko_e2e::count_of;
using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const std::vector<int> DEBUGGER_PORTS{20251, 20252, 20253};
// From a quit request to the end of the run, teardown included.
constexpr double QUIT_SECONDS = 1.0;
// Well past that bound, and short of the ten seconds after which a quit
// request ends a script call that does not return by itself.
constexpr double QUIT_DEADLINE_SECONDS = 5.0;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// Sends the signal and waits for the end of the run; seconds is the time the
// run took from the signal on.
ServerRun finish_on_signal(RunningServer &server, int signal, double &seconds)
{
    EXPECT_TRUE(server.signal(signal));
    const auto signalled = std::chrono::steady_clock::now();
    ServerRun run = server.finish();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    return run;
}

Launch launch_of(const StartupTree &tree)
{
    Launch launch;
    launch.working_directory = tree.tree.path();
    launch.args = {"-d", tree.tree.path(), "-wait", "0"};
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    launch.timeout_seconds = 60;
    return launch;
}

// Waits up to ten seconds for something to listen on the debugger's ports.
std::vector<std::string> debugger_listeners()
{
    for (int i = 0; i < 500; ++i) {
        const std::vector<std::string> found = listeners_on(DEBUGGER_PORTS);
        if (found.size() == DEBUGGER_PORTS.size())
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return listeners_on(DEBUGGER_PORTS);
}

// Fields of a line of the Request channel, split at '|'.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', start)) {
        parts.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

// Line 3 is the breakpoint's: "doubled" is set, "n" is the argument.
const char *const BOOT = "local function answer(n)\n"
                         "  local doubled = n * 2\n"
                         "  return doubled\n"
                         "end\n"
                         "function init() print('answer ' .. answer(21)) end\n";

TEST(RemoteDebugger, AClientOnLoopbackStopsTheBootProgramAndListsItsStack)
{
    VKO_IN_PRIVATE_NETWORK();
    StartupTree tree("<context/>", "remote_debugger_enabled = true\n");
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, BOOT + std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    RunningServer server(launch_of(tree));

    // The main state waits for its client before the program runs, on
    // loopback only.
    const std::vector<std::string> listening = debugger_listeners();
    ASSERT_EQ(listening.size(), DEBUGGER_PORTS.size()) << server.out() << server.err();
    for (const std::string &address : listening)
        EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(server.out().find("answer"), std::string::npos);

    std::unique_ptr<LineClient> request = connect_when_listening(20251);
    EXPECT_EQ(request->read_line(), "1.5");
    std::unique_ptr<LineClient> event = connect_when_listening(20252);
    std::unique_ptr<LineClient> suspend = connect_when_listening(20253);
    EXPECT_EQ(event->read_line(), "started");
    for (const char *line : {"set L3 @main.luc", "resume"}) {
        EXPECT_TRUE(request->send_line(line));
        EXPECT_EQ(request->read_line(), "ok") << line;
    }
    EXPECT_EQ(event->read_line(), "resumed client");
    EXPECT_EQ(event->read_line(), "suspended breakpoint L3 @main.luc");

    // The innermost frame first: file, line, function, then its locals.
    EXPECT_TRUE(request->send_line("stack"));
    EXPECT_EQ(request->read_line(), "ok");
    const std::optional<std::string> count = request->read_line();
    ASSERT_TRUE(count.has_value());
    EXPECT_GE(std::stoi(*count), 2);
    const std::vector<std::string> frame = fields(request->read_line().value_or(""));
    ASSERT_EQ(frame.size(), 7u);
    EXPECT_EQ(frame[1], "main.luc");
    EXPECT_EQ(frame[2], "3");
    EXPECT_EQ(frame[3], "answer");
    ASSERT_GE(std::stoi(frame[5]), 2);
    // Each variable is two lines: name, type, id, query; children, value, type.
    const std::vector<std::string> n = fields(request->read_line().value_or(""));
    const std::vector<std::string> n_value = fields(request->read_line().value_or(""));
    const std::vector<std::string> doubled = fields(request->read_line().value_or(""));
    const std::vector<std::string> doubled_value = fields(request->read_line().value_or(""));
    EXPECT_EQ(n.at(0), "n");
    EXPECT_EQ(n_value.at(1), "21");
    EXPECT_EQ(doubled.at(0), "doubled");
    EXPECT_EQ(doubled_value.at(1), "42");

    // The client leaves: the script runs on to its end.
    request.reset();
    event.reset();
    suspend.reset();
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("answer 42\n"), std::string::npos) << both(run);
}

// A program that runs for a second, then hands over to the next.
std::string program_handing_over_to(const std::string &name, const std::string &next)
{
    return "local frames = 0\n"
           "function init() print('" + name + " started') end\n"
           "function update()\n"
           "  frames = frames + 1\n"
           "  Application:sleep(20)\n"
           "  if frames == 50 then " + (next.empty() ? std::string("Application:quit()") : "Application:exec('" + next + "')") +
           " end\n"
           "end\n"
           "function render() end\n";
}

// Connects all three channels and ends the opening exchange.
struct AttachedClient {
    std::unique_ptr<LineClient> request, event, suspend;

    AttachedClient()
    {
        request = connect_when_listening(20251);
        EXPECT_EQ(request->read_line(), "1.5");
        event = connect_when_listening(20252);
        suspend = connect_when_listening(20253);
        EXPECT_EQ(event->read_line(), "started");
        EXPECT_TRUE(request->send_line("resume"));
        EXPECT_EQ(request->read_line(), "ok");
        EXPECT_EQ(event->read_line(), "resumed client");
    }
};

// Every program start attaches its state. A client that left makes way for
// the next; one that sends a line longer than the server holds is closed,
// and the program runs on without waiting for it.
TEST(RemoteDebugger, AClientThatLeavesOrSendsAnEndlessLineMakesWayForTheNext)
{
    VKO_IN_PRIVATE_NETWORK();
    StartupTree tree("<context/>", "remote_debugger_enabled = true\n");
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, program_handing_over_to("main", "b"));
    tree.tree.write(vko_e2e::program_file("b"), program_handing_over_to("b", "c"));
    tree.tree.write(vko_e2e::program_file("c"), program_handing_over_to("c", ""));
    RunningServer server(launch_of(tree));

    // The first client attaches and leaves while main runs.
    { AttachedClient first; }
    ASSERT_TRUE(server.wait_for_output("main started", 30)) << server.out() << server.err();

    // b's attach waits for a client: one that sends 5,000 bytes without a
    // line end, and stays, is closed with one ERR line.
    std::unique_ptr<LineClient> endless = connect_when_listening(20251);
    EXPECT_EQ(endless->read_line(), "1.5");
    EXPECT_TRUE(endless->send_bytes(std::string(5000, 'x')));
    EXPECT_TRUE(endless->closed_by_server());
    ASSERT_TRUE(server.wait_for_output("b started", 30)) << server.out() << server.err();

    // c's attach takes the next client as the first was taken.
    AttachedClient third;
    ASSERT_TRUE(server.wait_for_output("c started", 30)) << server.out() << server.err();
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_EQ(count_of(run.err, "ERR\t[RemoteDebugger] Line too long on Request from 127.0.0.1:"), 1u) << both(run);
    // Three connections were made: main's, the endless line's, c's.
    const size_t made = count_of(run.out, "[RemoteDebugger] Connecting to the debugger...");
    EXPECT_EQ(made, 3u) << both(run);
}

// A quit request ends the wait for a client at start-up wherever it stands,
// as it ends every other wait: the run tears down and exits with 0.
TEST(RemoteDebugger, AQuitRequestEndsTheWaitForAClient)
{
    VKO_IN_PRIVATE_NETWORK();
    enum Stage { NO_CLIENT, REQUEST_ONLY, OPENING_EXCHANGE };
    const struct {
        const char *name;
        int signal;
        Stage stage;
    } cases[] = {
        {"SIGTERM, no client", SIGTERM, NO_CLIENT},
        {"SIGINT, no client", SIGINT, NO_CLIENT},
        {"SIGHUP, no client", SIGHUP, NO_CLIENT},
        {"SIGTERM, Request connected", SIGTERM, REQUEST_ONLY},
        {"SIGINT, no resume yet", SIGINT, OPENING_EXCHANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StartupTree tree("<context/>", "remote_debugger_enabled = true\n");
        tree.add_application_data();
        tree.tree.write(vko_e2e::BOOT_PROGRAM, "function init() end\n"
                                               "function update() end\n"
                                               "function render() end\n"
                                               "function destroy() print('destroy ran') end\n");
        RunningServer server(launch_of(tree));
        ASSERT_EQ(debugger_listeners().size(), DEBUGGER_PORTS.size()) << server.out() << server.err();
        std::unique_ptr<LineClient> request, event, suspend;
        if (c.stage != NO_CLIENT) {
            request = connect_when_listening(20251);
            EXPECT_EQ(request->read_line(), "1.5");
        }
        if (c.stage == OPENING_EXCHANGE) {
            event = connect_when_listening(20252);
            suspend = connect_when_listening(20253);
            EXPECT_EQ(event->read_line(), "started");
        }
        double seconds = 0;
        const ServerRun run = finish_on_signal(server, c.signal, seconds);
        EXPECT_EQ(run.exit_code, 0) << both(run);
        EXPECT_LT(seconds, QUIT_SECONDS) << both(run);
        EXPECT_EQ(count_of(run.out, "[RemoteDebugger] [LuaRemoteConnection] Quit requested while waiting for a client"),
                  1u)
            << both(run);
        EXPECT_EQ(count_of(run.out, "destroy ran"), 1u) << both(run);
    }
}

// Waits up to ten seconds for bytes to arrive at the client unread.
bool bytes_arrive(const LineClient &client)
{
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        if (::ioctl(client.fd(), FIONREAD, &queued) == 0 && queued > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A quit request ends a stop at a breakpoint as it ends every other wait,
// also while the server waits to send to a client that stopped reading: the
// script runs on without stopping again (not at the breakpoint in "destroy"
// either) and the run tears down and exits with 0.
TEST(RemoteDebugger, AQuitRequestEndsAStopAtABreakpoint)
{
    VKO_IN_PRIVATE_NETWORK();
    // Line 5 stops the first frame with 4 MiB in a local, line 9 is in
    // "destroy".
    const char *const program = "local frames = 0\n"
                                "function update()\n"
                                "  local big = string.rep('x', 4194304)\n"
                                "  frames = frames + 1\n"
                                "  print('frame ' .. frames)\n"
                                "end\n"
                                "function init() end\n"
                                "function destroy()\n"
                                "  print('destroy ran after ' .. frames)\n"
                                "end\n"
                                "function render() end\n";
    // More than the loopback socket buffers of both ends hold.
    constexpr int UNREAD_STACKS = 8;
    const struct {
        const char *name;
        int signal;
        bool unread_stacks;
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGTERM, stacks the client does not read", SIGTERM, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StartupTree tree("<context/>", "remote_debugger_enabled = true\n");
        tree.add_application_data();
        tree.tree.write(vko_e2e::BOOT_PROGRAM, program);
        RunningServer server(launch_of(tree));
        std::unique_ptr<LineClient> request = connect_when_listening(20251);
        EXPECT_EQ(request->read_line(), "1.5");
        std::unique_ptr<LineClient> event = connect_when_listening(20252);
        std::unique_ptr<LineClient> suspend = connect_when_listening(20253);
        EXPECT_EQ(event->read_line(), "started");
        for (const char *line : {"set L5 @main.luc", "set L9 @main.luc", "resume"}) {
            EXPECT_TRUE(request->send_line(line));
            EXPECT_EQ(request->read_line(), "ok") << line;
        }
        EXPECT_EQ(event->read_line(), "resumed client");
        ASSERT_EQ(event->read_line(), "suspended breakpoint L5 @main.luc") << server.out() << server.err();
        if (c.unread_stacks) {
            for (int i = 0; i < UNREAD_STACKS; ++i)
                EXPECT_TRUE(request->send_line("stack"));
            ASSERT_TRUE(bytes_arrive(*request)) << server.out() << server.err();
        }

        double seconds = 0;
        const ServerRun run = finish_on_signal(server, c.signal, seconds);
        EXPECT_EQ(run.exit_code, 0) << both(run);
        EXPECT_LT(seconds, QUIT_DEADLINE_SECONDS) << both(run);
        EXPECT_EQ(count_of(run.out, "INF\t[RemoteDebugger] Quit requested while a script was stopped"), 1u)
            << both(run);
        EXPECT_EQ(count_of(run.out, "[RemoteDebugger] **** "), 1u) << both(run);
        EXPECT_EQ(count_of(run.out, "frame 1\n"), 1u) << both(run);
        EXPECT_EQ(count_of(run.out, "destroy ran after 1\n"), 1u) << both(run);
    }
}

TEST(RemoteDebugger, WithoutTheSettingNothingListens)
{
    VKO_IN_PRIVATE_NETWORK();
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, "local frames = 0\n"
                                           "function update()\n"
                                           "  frames = frames + 1\n"
                                           "  if frames == 1 then print('first frame') end\n"
                                           "  Application:sleep(50)\n"
                                           "  if frames == 40 then Application:quit() end\n"
                                           "end\n"
                                           "function render() end\n" +
                                               std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    RunningServer server(launch_of(tree));
    ASSERT_TRUE(server.wait_for_output("first frame", 30)) << server.out() << server.err();
    EXPECT_TRUE(listeners_on(DEBUGGER_PORTS).empty());
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
}

} // namespace
