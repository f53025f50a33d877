#include "harness.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerStartup, PrintsVersionLineAndExitsCleanly)
{
    for (const std::string &tree : {vko_e2e::test_data("minimal"), std::string(VKO_SAMPLE_DATA_DIR)}) {
        vko_e2e::ServerRun run = vko_e2e::run_server(tree);
        EXPECT_EQ(run.exit_code, 0) << tree;
        EXPECT_NE((run.out + run.err).find("Corvalen - Dedicated Server 1.0.0.0\n"), std::string::npos)
            << "stdout: " << run.out << "\nstderr: " << run.err;
    }
}

} // namespace
