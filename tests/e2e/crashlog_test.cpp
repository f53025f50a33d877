// What a crash leaves behind: the block in the user folder's crash log with
// the crashing script's stack, the relaunch that shows the report, a
// failure exit, and a temporary crash file only while nothing else keeps
// its text.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/sanitizers.h"
#include "tests/support/tempdir.h"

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
using vko_e2e::count;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files below the root whose name starts with the prefix; "crash" alone
// names the temporary crash files (not the log, nor the last crash's text).
std::vector<std::filesystem::path> files_named(const std::string &root, const std::string &prefix)
{
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(prefix, 0) == 0 && (prefix != "crash" || (name != "crashlog.txt" && name != "crash.txt")))
            found.push_back(entry.path());
    }
    return found;
}

// A server whose script spins in update until the test sends it a fault.
struct SpinningServer {
    StartupTree tree;

    SpinningServer()
    {
        tree.add_application_data();
        tree.tree.write(vko_e2e::BOOT_PROGRAM, "function spin_in_update()\n"
                                         "    print('spinning')\n"
                                         "    local x = 0\n"
                                         "    while true do x = x + 1 end\n"
                                         "end\n"
                                         "function update() spin_in_update() end\n"
                                         "function render() end\n" +
                                             std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    }

    ServerRun crash(const std::vector<std::string> &args)
    {
        vko_e2e::Launch launch;
        launch.working_directory = tree.tree.path();
        launch.args = {"-d", tree.tree.path(), "-wait", "0"};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
        RunningServer server(launch);
        EXPECT_TRUE(server.wait_for_output("spinning", 60)) << server.out();
        EXPECT_TRUE(server.signal_main_thread(SIGSEGV));
        return server.finish();
    }
};

// The crash text of the log's only block: what follows the date line.
std::string logged_crash_text(const std::string &log)
{
    const size_t date_end = log.find('\n', 72);
    if (log.rfind(std::string(70, '-') + "\n\n", 0) != 0 || date_end == std::string::npos || log.size() < date_end + 5)
        return std::string();
    return log.substr(date_end + 3, log.size() - date_end - 5);
}

TEST(CrashLog, AFaultDuringUpdateLeavesTheCrashLogWithTheScriptStackAndAReport)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    SpinningServer spinning;
    const std::filesystem::path beside_binary = std::filesystem::path(VKO_SERVER_BINARY).parent_path() / "crash.txt";
    const auto written_beside_binary = [&] {
        std::error_code none;
        return std::filesystem::last_write_time(beside_binary, none);
    };
    const auto before = written_beside_binary();
    const ServerRun run = spinning.crash({});
    EXPECT_NE(run.exit_code, 0) << both(run);
    const std::string user_data = spinning.tree.user_data.path();
    EXPECT_EQ(written_beside_binary(), before) << "crash.txt went beside the executable";

    const auto logs = files_named(user_data, "crashlog.txt");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = read_file(logs[0]);
    EXPECT_EQ(count(log, std::string(70, '-') + "\n\n"), 1u) << log;
    const std::string crash_text = logged_crash_text(log);
    EXPECT_EQ(crash_text.rfind("Crash in application: ", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - crash_text.size() - 2), crash_text + "\n\n");
    const size_t stack = crash_text.find("Script stack:\n");
    ASSERT_NE(stack, std::string::npos) << crash_text;
    // From call level 1: the update callback, called by the engine without a
    // name, then the engine's own C level.
    EXPECT_NE(crash_text.find(std::string(29, ' ') + "   compiled/win32/data/main.luc:6", stack), std::string::npos) << crash_text;
    EXPECT_NE(crash_text.find(std::string(26, ' ') + "=[C]  \n", stack), std::string::npos) << crash_text;
    EXPECT_FALSE(spinning.tree.tree.exists("crashlog.txt")) << "the log went to the working directory";
    // The last crash's text alone, beside the log.
    EXPECT_EQ(read_file(logs[0].parent_path() / "crash.txt").rfind(crash_text, 0), 0u) << log;

    // The relaunched run shows the report of this crash and answers Close.
    EXPECT_NE(run.out.find("Error in application\n\nThe application has terminated unexpectedly\n"
                           "We apologize for the inconvenience!\n\nDetails\n\n" +
                           crash_text),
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

// Temporary crash files do not pile up: the relaunched run removes the file
// it reported, and without a relaunch the file goes once the crash log
// holds its text.
TEST(CrashLog, NoTemporaryCrashFileOutlivesTheCrashOnceItsTextIsKept)
{
    if (!vko::testing::SIGNAL_CRASHES_SUPPORTED)
        GTEST_SKIP() << vko::testing::SIGNAL_CRASHES_SKIPPED;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool reported;
    } cases[] = {
        {"relaunched with -crash", {}, true},
        {"-q: no relaunch", {"-q"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpinningServer spinning;
        const ServerRun run = spinning.crash(c.args);
        EXPECT_EQ(run.exit_code, 255) << both(run);
        EXPECT_EQ(run.out.find("Details\n\nCrash in application: ") != std::string::npos, c.reported) << both(run);
        EXPECT_TRUE(files_named(spinning.tree.user_data.path(), "crash").empty()) << both(run);
        const auto logs = files_named(spinning.tree.user_data.path(), "crashlog.txt");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logged_crash_text(read_file(logs[0])).rfind("Crash in application: ", 0), 0u);
    }
}

TEST(CrashLog, ACrashBeforeTheContextExistsIsReportedFromTheTemporaryFileAlone)
{
    StartupTree tree(nullptr);   // no context file: the Context cannot be made
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(run.exit_code, 255) << both(run);
    EXPECT_NE(run.out.find("Details\n\nCrash in application: C++ exception\nCould not load context.xml\n"),
              std::string::npos)
        << both(run);
    EXPECT_TRUE(files_named(tree.user_data.path(), "crash").empty()) << "the report removes what it showed";
    EXPECT_TRUE(files_named(tree.tree.path(), "crashlog.txt").empty());
}

TEST(CrashLog, WithoutRelaunchOrLogTheTemporaryFileIsTheTextsOnlyCopyAndStays)
{
    StartupTree tree(nullptr);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    EXPECT_EQ(run.exit_code, 255) << both(run);
    EXPECT_EQ(run.out.find("Error in application"), std::string::npos) << both(run);
    const auto temporary = files_named(tree.user_data.path(), "crash");
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_NE(read_file(temporary[0]).find("Could not load context.xml"), std::string::npos);
}

// "-crash" removes only a temporary crash file: any other file it is given
// is shown and left where it is.
TEST(CrashLog, TheReportRemovesOnlyATemporaryCrashFile)
{
    vko::testing::TempDir folder;
    struct Case {
        const char *file;
        bool removed;
    } cases[] = {
        {"crashAb12Cd", true},
        {"crash.txt", false},
        {"crashlog.txt", false},
        {"crashAb12C", false},
        {"notes/crashAb12Cd", false},
        {"mycrashAb12", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        folder.write(c.file, "Crash in application: access violation (0xc0000005)\n");
        vko_e2e::Launch launch;
        launch.working_directory = folder.path();
        launch.args = {"-crash", folder / c.file};
        launch.environment = {"TMPDIR=" + folder.path()};
        const ServerRun run = vko_e2e::run(launch);
        EXPECT_EQ(run.exit_code, 0) << both(run);
        EXPECT_NE(run.out.find("Details\n\nCrash in application: access violation"), std::string::npos) << both(run);
        EXPECT_EQ(folder.exists(c.file), !c.removed);
    }
}

} // namespace
