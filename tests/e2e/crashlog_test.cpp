// What a crash leaves behind: the temporary crash file, the block in the
// user folder's crash log with the crashing script's stack, the relaunch
// that shows the report, and a failure exit.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files below the root whose name starts with the prefix; "crash" alone
// names the temporary crash files.
std::vector<std::filesystem::path> files_named(const std::string &root, const std::string &prefix)
{
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(prefix, 0) == 0 && (prefix != "crash" || name != "crashlog.txt"))
            found.push_back(entry.path());
    }
    return found;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(CrashLog, AFaultDuringUpdateLeavesTheCrashFilesTheScriptStackAndAReport)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, "function spin_in_update()\n"
                                     "    print('spinning')\n"
                                     "    local x = 0\n"
                                     "    while true do x = x + 1 end\n"
                                     "end\n"
                                     "function update() spin_in_update() end\n"
                                     "function render() end\n" +
                                         std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    vko_e2e::Launch launch;
    launch.working_directory = tree.tree.path();
    launch.args = {"-d", tree.tree.path(), "-wait", "0"};
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    RunningServer server(launch);
    ASSERT_TRUE(server.wait_for_output("spinning", 60)) << server.out();
    ASSERT_TRUE(server.signal_main_thread(SIGSEGV));
    const ServerRun run = server.finish();
    EXPECT_NE(run.exit_code, 0) << both(run);

    const auto temporary = files_named(tree.user_data.path(), "crash");
    ASSERT_EQ(temporary.size(), 1u) << both(run);
    const std::string crash_text = read_file(temporary[0]);
    EXPECT_EQ(crash_text.rfind("Crash in application: ", 0), 0u) << crash_text;
    const size_t stack = crash_text.find("Script stack:\n");
    ASSERT_NE(stack, std::string::npos) << crash_text;
    // From call level 1: the update callback, called by the engine without a
    // name, then the engine's own C level.
    EXPECT_NE(crash_text.find(std::string(29, ' ') + "   compiled/win32/data/main.luc:6", stack), std::string::npos) << crash_text;
    EXPECT_NE(crash_text.find(std::string(26, ' ') + "=[C]  \n", stack), std::string::npos) << crash_text;

    const auto logs = files_named(tree.user_data.path(), "crashlog.txt");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = read_file(logs[0]);
    EXPECT_EQ(log.rfind(std::string(70, '-') + "\n\n", 0), 0u) << log;
    EXPECT_EQ(count(log, std::string(70, '-') + "\n\n"), 1u) << log;
    EXPECT_NE(log.find("\n\n" + crash_text + "\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - crash_text.size() - 2), crash_text + "\n\n");
    EXPECT_FALSE(tree.tree.exists("crashlog.txt")) << "the log went to the working directory";

    // The relaunched run shows the report of this crash and answers Close.
    EXPECT_NE(run.out.find("Error in application\n\nThe application has terminated unexpectedly\n"
                           "We apologize for the inconvenience!\n\nDetails\n\nCrash in application: "),
              std::string::npos)
        << both(run);
    EXPECT_NE(run.out.find("[Close]\n"), std::string::npos) << both(run);
}

// A script error with recovery off ends the run as a crash; a lightmap run
// is started again by its master, never relaunched by itself.
TEST(CrashLog, LightmapRunsAreNotRelaunchedAfterACrash)
{
    const struct {
        const char *mode;
        bool relaunched;
    } cases[] = {
        {"normal", true},
        {"lightmap_server", false},
        {"lightmap_slave", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        StartupTree tree((std::string("<context><script mode=\"") + c.mode + "\"/></context>").c_str());
        tree.add_application_data();
        tree.tree.write(vko_e2e::BOOT_PROGRAM, "function update() error('update failed') end\n"
                                               "function render() end\n" +
                                                   std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
        const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
        EXPECT_EQ(run.exit_code, 255) << both(run);
        EXPECT_NE((run.out + run.err).find("update failed"), std::string::npos) << both(run);
        EXPECT_EQ(run.out.find("Error in application") != std::string::npos, c.relaunched) << both(run);
    }
}

TEST(CrashLog, ACrashBeforeTheContextExistsLeavesOnlyTheTemporaryFile)
{
    StartupTree tree(nullptr);   // no context file: the Context cannot be made
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(run.exit_code, 255) << both(run);
    const auto temporary = files_named(tree.user_data.path(), "crash");
    ASSERT_EQ(temporary.size(), 1u) << both(run);
    EXPECT_NE(read_file(temporary[0]).find("Could not load context.xml"), std::string::npos);
    EXPECT_TRUE(files_named(tree.tree.path(), "crashlog.txt").empty());
}

TEST(CrashLog, WithoutRelaunchTheCrashEndsWithoutAReport)
{
    StartupTree tree(nullptr);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    EXPECT_EQ(run.exit_code, 255) << both(run);
    EXPECT_EQ(run.out.find("Error in application"), std::string::npos) << both(run);
    EXPECT_EQ(files_named(tree.user_data.path(), "crash").size(), 1u);
}

} // namespace
