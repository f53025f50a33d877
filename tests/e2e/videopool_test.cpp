// The video texture pool file of the data tree at start-up: however large
// its entries claim to be, the pool stays within its bound.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

struct SampleRun {
    ServerRun run;
    uint64_t resident;  // once the sample is up
};

// The sample with the given pool file, or its own.
SampleRun run_sample(const std::string &pool)
{
    StartupTree server(nullptr);
    server.add_sample();
    if (!pool.empty())
        server.tree.write("data/settings/video_texture_pool.xml", pool);
    vko_e2e::RunningServer running(server.launch(VKO_SERVER_BINARY, {}));
    EXPECT_TRUE(running.wait_for_output("[sample] The server is up.", 60)) << running.out() << running.err();
    const uint64_t resident = running.resident_bytes();
    EXPECT_TRUE(running.signal(SIGTERM));
    return {running.finish(), resident};
}

// Four entries of the largest side would take 1 GB; the default bound is
// 128 MB, so each is refused, in one line.
TEST(VideoPoolThroughTheServer, FourTexturesOfTheLargestSideAreRefusedInOneLine)
{
    std::string pool = "<video_texture_pool>";
    for (int i = 0; i < 4; ++i)
        pool += "<texture size_x=\"8192\" size_y=\"8192\"/>";
    pool += "</video_texture_pool>";
    const SampleRun own = run_sample("");
    const SampleRun large = run_sample(pool);
    EXPECT_EQ(large.run.exit_code, 0) << both(large.run);
    EXPECT_EQ(vko_e2e::count(large.run.out + large.run.err, "[VideoManager]"), 1u) << both(large.run);
    const std::string refusal = "[VideoManager] Video textures in data/settings/video_texture_pool.xml refused "
                                "past the pool's bound of 128 MB (video_texture_pool_max_mb): 4\n";
    EXPECT_NE((large.run.out + large.run.err).find(refusal), std::string::npos) << both(large.run);
    ASSERT_GT(own.resident, 0u);
    EXPECT_LT(large.resident, own.resident + (uint64_t(128) << 20));
}

} // namespace
