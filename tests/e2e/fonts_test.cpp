// The engine's own font at start-up: "vesko" of the data tree's ".abc" file,
// else of its ".fnt" description, compiled into its blob on first use.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(VKO_TEST_DATA_DIR) + "/fonts/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char *const FNT = R"(<font><info size="20"/><common lineHeight="24" scaleW="64" scaleH="64"/>
<chars><char id="65" xadvance="9"/></chars></font>)";

const std::string BOOT = std::string("Application:set_default_letter(42)\nprint('boot script ran')\n") +
                         vko_e2e::QUIT_AFTER_FIRST_FRAME;

// A source tree: the data compiler makes the blob in the tree's compiled
// folder at start-up, and the font is then loaded from it as it is.
TEST(FontsThroughTheServer, AFntFileAloneIsCompiledIntoTheEngineFont)
{
    StartupTree server("<context/>", "", vko_e2e::TreeBuild::SOURCE);
    server.add_application_data();
    server.tree.write("data/fonts/vesko.fnt", FNT);
    server.tree.write(vko_e2e::BOOT_PROGRAM, BOOT);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("INF\tCompiling data\\fonts\\vesko.fnt\n"), std::string::npos) << both(run);
    EXPECT_TRUE(server.tree.exists("compiled/win32/data/fonts/vesko.blb")) << both(run);
    EXPECT_EQ(run.out.find("Compiling /data/fonts/vesko.fnt -> "), std::string::npos) << both(run);
    EXPECT_NE(run.out.find("boot script ran"), std::string::npos) << both(run);
    EXPECT_EQ((run.out + run.err).find("font file"), std::string::npos) << both(run);
}

// The ".abc" file goes first, also when it cannot be used: the description
// beside it is never compiled, and the server starts without an engine font.
TEST(FontsThroughTheServer, AnAbcFileOfAnUnknownVersionLeavesNoEngineFont)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write("data/fonts/vesko.abc", fixture("version7.abc"));
    server.tree.write("data/fonts/vesko.fnt", FNT);
    server.tree.write(vko_e2e::BOOT_PROGRAM, BOOT);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE((run.out + run.err).find("font file /data/fonts/vesko.abc has unknown version number\n"),
              std::string::npos)
        << both(run);
    EXPECT_EQ(run.out.find("Compiling /data/fonts/vesko.fnt"), std::string::npos) << both(run);
    EXPECT_NE(run.out.find("boot script ran"), std::string::npos) << both(run);
}

// The sample is a bundled build, which takes compiled blobs as they are: a
// description shipped without its blob is compiled for the run, not written.
TEST(FontsThroughTheServer, TheBundledSampleStartsWithAFntFontWithoutItsBlob)
{
    StartupTree server(nullptr);
    server.add_sample();
    ASSERT_NE(server.tree.read("veskox.cfg").find("bundled_build = true"), std::string::npos);
    server.tree.write("data/fonts/vesko.fnt", FNT);
    vko_e2e::RunningServer running(server.launch(VKO_SERVER_BINARY, {}));
    ASSERT_TRUE(running.wait_for_output("[sample] The server is up.", 60)) << running.out() << running.err();
    ASSERT_TRUE(running.signal(SIGTERM));
    const ServerRun run = running.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("Compiling /data/fonts/vesko.fnt -> "), std::string::npos) << both(run);
    EXPECT_EQ((run.out + run.err).find("Cannot open blob"), std::string::npos) << both(run);
    for (const std::string &folder : {server.tree.path(), server.user_data.path()})
        for (const auto &file : std::filesystem::recursive_directory_iterator(folder))
            EXPECT_NE(file.path().filename(), "vesko.blb") << file.path();
}

} // namespace
