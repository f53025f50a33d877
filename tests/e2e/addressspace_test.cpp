// The server under an address-space limit (`ulimit -v`, a service manager's
// limit): the default heap reserves what the limit leaves room for, says so
// once, and the server starts and runs the sample.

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
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    vko_e2e::RunningServer server(launch);
    ASSERT_TRUE(server.wait_for_output("[sample] The server is up.", 60)) << server.out() << server.err();
    ASSERT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("[sample] The server stops after"), std::string::npos) << both(run);
    EXPECT_EQ(count(run.err, REDUCED), 1u) << both(run);
    EXPECT_NE(run.err.find("WRN\t" + REDUCED), std::string::npos) << both(run);
}

} // namespace
