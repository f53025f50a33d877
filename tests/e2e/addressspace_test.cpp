// The server under an address-space limit (`ulimit -v`, a service manager's
// limit): the default heap reserves what the limit leaves room for, says so
// once, and the server starts and runs the sample. An object file that
// piles thousands of bodies on one object ends the run with the physics
// layer's "Too many pairs", with the limit or without, never in a fault.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vko_e2e::Launch;
using vko_e2e::ServerRun;
using vko_e2e::count;

// What `ulimit -v 4000000` sets: 4,000,000 KiB, well below this machine's
// physical memory.
const std::string LIMIT = "--as=" + std::to_string(4000000ull * 1024);
const std::string REDUCED = "[DefaultHeap] Address space limited to 3906 MB: the default heap reserves ";

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The server built with the tests, unless the sanitizers make it unable to
// start under a limit: then one built without them (scripts/run-tests names
// the release server), else none.
const char *limited_server()
{
    if (vko::testing::ADDRESS_SPACE_LIMITS_SUPPORTED)
        return VKO_SERVER_BINARY;
    const char *plain = std::getenv("VKO_PLAIN_SERVER");
    return plain && *plain ? plain : nullptr;
}

// The server with the limit set for it alone.
Launch limited(const std::string &working_directory, const std::vector<std::string> &args)
{
    Launch launch;
    launch.binary = "prlimit";
    launch.working_directory = working_directory;
    launch.args = {LIMIT, "--", limited_server()};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    return launch;
}

TEST(AddressSpaceLimit, TheUsagePrintsUnderTheLimit)
{
    if (!limited_server())
        GTEST_SKIP() << vko::testing::ADDRESS_SPACE_LIMITS_SKIPPED << " (VKO_PLAIN_SERVER names none)";
    vko_e2e::StartupTree tree;
    const ServerRun run = vko_e2e::run(limited(tree.tree.path(), {"--help"}));
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_EQ(run.out.rfind("Usage: default [OPTIONS]", 0), 0u) << both(run);
    EXPECT_EQ(run.err, "");
}

TEST(AddressSpaceLimit, TheSampleRunsUnderTheLimitAndTheReservationIsLoggedOnce)
{
    if (!limited_server())
        GTEST_SKIP() << vko::testing::ADDRESS_SPACE_LIMITS_SKIPPED << " (VKO_PLAIN_SERVER names none)";
    vko_e2e::StartupTree tree(nullptr);
    std::filesystem::copy(VKO_SAMPLE_DATA_DIR, tree.tree.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    tree.tree.write("veskox.cfg", tree.tree.read("veskox.cfg") + "\n[all]\nconsole_server_port = 0\n");
    Launch launch = limited(tree.tree.path(), {"-d", tree.tree.path(), "-wait", "0"});
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path(),
                          vko_e2e::SAMPLE_ANY_QUERY_PORT};
    vko_e2e::RunningServer server(launch);
    ASSERT_TRUE(server.wait_for_output("[sample] The server is up.", 60)) << server.out() << server.err();
    ASSERT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("[sample] The server stops after"), std::string::npos) << both(run);
    EXPECT_EQ(count(run.err, REDUCED), 1u) << both(run);
    EXPECT_NE(run.err.find("WRN\t" + REDUCED), std::string::npos) << both(run);
}

// The sample with a unit "pile": three thousand bodies on the crate's box,
// whose pairs would take thirteen gigabytes. Its program spawns the pile
// and would say "survived" three frames later.
void plant_pile(const vko_e2e::StartupTree &tree)
{
    tree.add_sample();
    std::string pile = "<dynamic_object>\n"
                       "    <vesko file=\"data\\models\\cube.vesko\" orientation_object=\"root\" "
                       "materials=\"data\\materials\\crate.xml\"/>\n";
    for (int i = 0; i < 3000; ++i)
        pile += "    <body name=\"b" + std::to_string(i) + "\" template=\"crate\"><object name=\"box\" "
                "collision_type=\"box\"/></body>\n";
    tree.tree.write("data/objects/units/sample/pile.xml", pile + "</dynamic_object>\n");
    tree.tree.write("data/units/pile.xml", "<unit model=\"units\\sample\\pile.xml\"/>");
    tree.tree.write(vko_e2e::BOOT_PROGRAM, "local frame = 0\n"
                                           "function init()\n"
                                           "    World:load('data/levels/sample.xml')\n"
                                           "    print('spawned', World:spawn_unit('pile', Vector3(0, 0, 100), Rotation()))\n"
                                           "end\n"
                                           "function update()\n"
                                           "    frame = frame + 1\n"
                                           "    if frame == 3 then print('survived') Application:quit() end\n"
                                           "end\n"
                                           "function render() end\n");
}

void expect_too_many_pairs(const ServerRun &run)
{
    EXPECT_EQ(run.exit_code, 255) << both(run); // the engine's error, on the crash path
    EXPECT_NE(run.out.find("spawned\t[Unit \"pile\" "), std::string::npos) << both(run);
    EXPECT_NE(run.err.find("[PhysX] Fatal error Too many pairs: more than 262144 overlapping pairs platform/physx/scene"),
              std::string::npos)
        << both(run);
    EXPECT_EQ(run.out.find("survived"), std::string::npos) << both(run);
    EXPECT_EQ((run.out + run.err).find("access violation"), std::string::npos) << both(run);
}

TEST(OverlappingBodies, ThousandsOnOneObjectEndInTooManyPairs)
{
    vko_e2e::StartupTree tree(nullptr);
    plant_pile(tree);
    expect_too_many_pairs(tree.run(VKO_SERVER_BINARY, {}, {}, 240));
}

TEST(AddressSpaceLimit, ThousandsOfBodiesOnOneObjectEndInTooManyPairsNotAFault)
{
    if (!limited_server())
        GTEST_SKIP() << vko::testing::ADDRESS_SPACE_LIMITS_SKIPPED << " (VKO_PLAIN_SERVER names none)";
    vko_e2e::StartupTree tree(nullptr);
    plant_pile(tree);
    Launch launch = limited(tree.tree.path(), {"-d", tree.tree.path(), "-wait", "0"});
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    launch.timeout_seconds = 240;
    expect_too_many_pairs(vko_e2e::run(launch));
}

} // namespace
