// The program entry: the command line, the console server's start-up waits
// and a start-up that cannot go on.

#include "harness.h"
#include "startuptree.h"

#include "platform/process.h"
#include "tests/support/hostilefiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const std::string PARENTAL_LINE = "INF\t[Application] Parental control: not available : passed\n";

std::string usage()
{
    const char *lines[] = {
        "Usage: default [OPTIONS]",
        "",
        "    -h  --help",
        "        Display this help and exit.",
        "",
        "    -d <dir>",
        "        Use <dir> as start directory",
        "",
        "    -o <file>",
        "        Load context definition from <file> (default context.xml)",
        "",
        "    -u",
        "        Run application in unit testing mode",
        "",
        "    -q  In case of error, just quit, do not display dialog box",
        "",
        "    -s  Don't show splash screen",
        "",
        "    -fl_boot",
        "        Enable file access logging (boot)",
        "    -fl_level",
        "        Enable file access logging (level)",
        "    -exitdetect",
        "        Game will wait for a go command on console before starting",
        "        and print <quit> on the console when done.",
        "",
    };
    std::string text;
    for (const char *line : lines)
        text += std::string(line) + std::string(70 - std::strlen(line), ' ') + "\n";
    return text;
}

std::string both(const ServerRun &run)
{
    return "stdout:\n" + run.out + "\nstderr:\n" + run.err;
}

TEST(ServerStartup, UsageAndOptionsThatCannotBeFollowed)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, usage()},
        {{"-h"}, 0, usage()},
        {{"/?"}, 0, usage()},
        {{"-q", "-h", "-d"}, 0, usage()},
        {{"-o"}, 255, "No context xml supplied.\n" + usage()},
        {{"-q", "-d"}, 255, "No working directory supplied.\n" + usage()},
    };
    StartupTree tree;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        vko_e2e::Launch launch;
        launch.working_directory = tree.tree.path();
        launch.args = c.args;
        const ServerRun run = vko_e2e::run(launch);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// The usage is followed by the parameters the scripts take, when the
// executable's folder lists them.
TEST(ServerStartup, UsageShowsTheScriptParametersBesideTheExecutable)
{
    vko::testing::TempDir folder;
    std::filesystem::copy_file(VKO_SERVER_BINARY, folder / "corvalen-server");
    folder.write("script_params.txt", "  -level <name>\n        Start on the level\n");
    vko_e2e::Launch launch;
    launch.binary = folder / "corvalen-server";
    launch.working_directory = folder.path();
    launch.args = {"-h"};
    const ServerRun run = vko_e2e::run(launch);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, usage() + "  -level <name>\n        Start on the level\n");
}

TEST(ServerStartup, RunsThroughTheStartUpOnTheSampleTree)
{
    StartupTree tree(nullptr);
    std::filesystem::copy(VKO_SAMPLE_DATA_DIR, tree.tree.path(), std::filesystem::copy_options::recursive |
                                                                   std::filesystem::copy_options::overwrite_existing);
    tree.tree.write("veskox.cfg", tree.tree.read("veskox.cfg") + "\n[all]\nconsole_server_port = 0\n");
    // The sample's program runs until it is stopped; this one quits after a frame.
    tree.tree.write(vko_e2e::BOOT_PROGRAM, tree.tree.read(vko_e2e::BOOT_PROGRAM) + "\nfunction update() Application:quit() end\n");
    // "-u", the usage's unit testing mode, is taken and changes nothing.
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-frobnicate", "-u"});
    EXPECT_EQ(run.exit_code, 0) << both(run);
    // Log lines reach the process's own output, each with its channel.
    EXPECT_NE(run.out.find(PARENTAL_LINE), std::string::npos) << both(run);
    // An unknown option is named once and changes nothing else; the sample
    // has no sound configuration.
    EXPECT_EQ(run.err, std::string("[AppEnv] Ignoring unknown option -frobnicate\n") +
                           vko_e2e::NO_SOUND_CONFIGURATION_LINE)
        << both(run);
    // Standard output is no terminal here: no title escape.
    EXPECT_EQ(run.out.find("\033]"), std::string::npos);
}

TEST(ServerStartup, WaitsTheGivenTimeForAConsoleTool)
{
    StartupTree tree;
    tree.add_application_data();
    const auto started = std::chrono::steady_clock::now();
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-wait", "2"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_GE(seconds, 2.0);
    // "Waited 2[.digits] of 2 seconds ...": the time waited, then the time asked.
    const size_t line = run.out.find("INF\tWaited 2");
    ASSERT_NE(line, std::string::npos) << both(run);
    const std::string rest = run.out.substr(line, run.out.find('\n', line) + 1 - line);
    const size_t number_end = rest.find_first_not_of("0123456789.", 11);
    EXPECT_EQ(rest.substr(number_end),
              " of 2 seconds for a console connection. Use -wait WAIT to control wait time.\n");
    // The wait comes before the rest of the start-up.
    EXPECT_LT(run.out.find("Waited"), run.out.find(PARENTAL_LINE));
}

TEST(ServerStartup, ExitDetectHoldsTheStartUpUntilAConsoleToolSaysGo)
{
    const uint16_t port = vko_e2e::free_port();
    StartupTree tree("<context/>", "console_server_port = " + std::to_string(port) + "\n");
    tree.add_application_data();

    std::mutex lock;
    std::string out;
    ServerRun run;
    std::thread server([&] {
        vko::platform::ProcessOptions options;
        options.working_directory = tree.tree.path();
        options.extra_env = {"XDG_DATA_HOME=" + tree.user_data.path()};
        options.timeout_ms = 60000;
        const vko::platform::ProcessResult result = vko::platform::run_capture(
            {VKO_SERVER_BINARY, "-d", tree.tree.path(), "-exitdetect"}, options,
            [&](const char *data, size_t size) {
                std::lock_guard<std::mutex> guard(lock);
                out.append(data, size);
            },
            [&](const char *data, size_t size) {
                std::lock_guard<std::mutex> guard(lock);
                run.err.append(data, size);
            });
        run.exit_code = result.exit_code;
    });
    // Held well past the default wait of a run without a tool.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(out.find(PARENTAL_LINE), std::string::npos) << out;
    }
    // The listener may still be coming up on a slow machine.
    bool sent = false;
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        sent = vko_e2e::send_console_command(port, "go");
        if (!sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(sent);
    server.join();
    run.out = out;
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("ECH\t> go\n"), std::string::npos) << both(run);
    EXPECT_LT(run.out.find("ECH\t> go\n"), run.out.find(PARENTAL_LINE)) << both(run);
}

// The context file is read through the start directory; without it the
// start-up ends in the crash handler, with its text and a failing exit.
TEST(ServerStartup, AMissingContextFileEndsTheStartUp)
{
    StartupTree tree(nullptr);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(run.exit_code, 255) << both(run);
    EXPECT_NE(run.err.find("WRN\t[XMLDocument:parse_from_file]/context-standalone.xml not found.\n"),
              std::string::npos)
        << both(run);
    EXPECT_NE(run.err.find("Crash in application: C++ exception\nCould not load context.xml\n"), std::string::npos)
        << both(run);
    // What the start-up recorded of the machine reaches the crash text.
    const size_t os = run.err.find("\tOS : ");
    ASSERT_NE(os, std::string::npos) << run.err;
    const std::string os_line = run.err.substr(os, run.err.find('\n', os) - os);
    EXPECT_NE(os_line.find(") 0x0-0x0 (64 bits)"), std::string::npos) << os_line;
    EXPECT_NE(run.err.find("\tApplication version : 0.0.18289.13432\n"), std::string::npos) << run.err;
    // It got that far: the Context comes after the console server.
    EXPECT_NE(run.out.find(PARENTAL_LINE), std::string::npos) << both(run);
}

// A context file that is no file to read ends the start-up at once with a
// line naming it and the reason, and the crash text once on standard error;
// a FIFO held the start-up for good before.
TEST(ServerStartup, AContextFileThatIsNoFileToReadEndsTheStartUp)
{
    using vko::testing::HostileKind;
    struct Case {
        HostileKind kind;
        std::string line;   // "{tree}": the tree's folder
    } cases[] = {
        {HostileKind::FIFO, "ERR\t[Context] [File] Cannot open \"{tree}context-standalone.xml\" => error code 5: "
                            "Not a regular file ("},
        {HostileKind::DEVICE, "ERR\t[Context] [File] Cannot open \"{tree}context-standalone.xml\" => error code 5: "
                              "Not a regular file ("},
        {HostileKind::DIRECTORY, "ERR\t[Context] [File] Cannot open \"{tree}context-standalone.xml\" => error code 5: "
                                 "Is a directory ("},
        {HostileKind::EMPTY, "ERR\t[XMLDocument] context-standalone.xml is empty\n"},
    };
    // Each run ends in the crash handler's pauses: the cases run side by side.
    std::vector<std::unique_ptr<StartupTree>> trees;
    std::vector<std::string> fifos;
    for (const Case &c : cases) {
        const StartupTree &tree = *trees.emplace_back(std::make_unique<StartupTree>(nullptr));
        const std::string context = tree.tree / "context-standalone.xml";
        ASSERT_TRUE(vko::testing::make_hostile(c.kind, context));
        if (c.kind == HostileKind::FIFO)
            fifos.push_back(context);
    }
    vko::testing::FifoRelease release(fifos);
    std::vector<ServerRun> runs(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] { runs[i] = trees[i]->run(VKO_SERVER_BINARY, {}, {}, 30); });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(release.released) << "the start-up waited on the FIFO";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(vko::testing::hostile_name(cases[i].kind));
        const ServerRun &run = runs[i];
        EXPECT_EQ(run.exit_code, 255) << both(run);
        std::string line = cases[i].line;
        if (const size_t mark = line.find("{tree}"); mark != std::string::npos)
            line.replace(mark, 6, trees[i]->tree.path());
        EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << both(run);
        const std::string crash = "Crash in application: C++ exception\nCould not load context.xml\n";
        EXPECT_NE(run.err.find(crash), std::string::npos) << both(run);
        EXPECT_EQ(run.err.find(crash), run.err.rfind(crash)) << "written twice\n" << both(run);
    }
}

TEST(ServerStartup, CrashOptionShowsTheReportOfAnEarlierCrash)
{
    vko::testing::TempDir folder;
    folder.write("crash42", "Crash in application: access violation (0xc0000005)\n");
    folder.write("empty", "");
    const std::string apology = "The application has terminated unexpectedly\nWe apologize for the inconvenience!\n";
    const std::string general = "Error in application!\n\n" + apology +
                                "\nDetails\n\nAn error has occured.\n\n[Close]\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-crash", folder / "crash42"}, "Error in application\n\n" + apology +
                                             "\nDetails\n\nCrash in application: access violation (0xc0000005)\n\n"
                                             "\n[Close]\n"},
        {{"-crash", folder / "missing"}, general},
        {{"-crash", folder / "empty"}, general},
        {{"-crash"}, general},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        vko_e2e::Launch launch;
        launch.working_directory = folder.path();
        launch.args = c.args;
        const ServerRun run = vko_e2e::run(launch);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, c.out);
    }
}

} // namespace
