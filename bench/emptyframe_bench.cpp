// Frames per second of the bare frame loop: the server on a copy of the
// sample tree with a boot program whose update and render do nothing, the
// pacer in its default dynamic mode without a cap (no sleeps). The peer in
// the same run is a run of one frame: start-up and teardown, which the
// long run's time also holds and which is taken off.
//
//   emptyframe_bench [frames]   (default 200000, at least 2)

#include "platform/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

double run_frames(const std::string &tree, long frames)
{
    std::ofstream(tree + "/data/main.lua", std::ios::trunc)
        << "local n = 0\n"
           "function init() end\n"
           "function update() n = n + 1 if n >= "
        << frames
        << " then Application:quit() end end\n"
           "function render() end\n";
    vko::platform::ProcessOptions options;
    options.working_directory = tree;
    options.extra_env = {"XDG_DATA_HOME=" + tree + "/user"};
    const auto start = std::chrono::steady_clock::now();
    const vko::platform::ProcessResult result =
        vko::platform::run_capture({VKO_SERVER_BINARY, "-d", tree, "-wait", "0"}, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exit_code != 0) {
        std::fprintf(stderr, "server failed (%d):\n%s\n%s\n", result.exit_code, result.out.c_str(), result.err.c_str());
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    // Options meant for the benchmark library (scripts/run-bench passes them
    // to every harness) are ignored.
    long frames = 200000;
    if (argc > 1 && std::atol(argv[1]) > 1)
        frames = std::atol(argv[1]);
    const std::filesystem::path tree = std::filesystem::temp_directory_path() / "vko_emptyframe_bench";
    std::filesystem::remove_all(tree);
    std::filesystem::copy(VKO_SAMPLE_DATA_DIR, tree, std::filesystem::copy_options::recursive);
    std::ofstream(tree / "veskox.cfg", std::ios::app) << "\n[all]\nconsole_server_port = 0\n";

    double baseline = 1e30;
    double loop = 1e30;
    for (int round = 0; round < 3; ++round) {
        baseline = std::min(baseline, run_frames(tree.string(), 1));
        loop = std::min(loop, run_frames(tree.string(), frames));
    }
    const double frame_seconds = (loop - baseline) / static_cast<double>(frames - 1);
    std::printf("empty frame: %ld frames in %.3f s (start-up and teardown %.3f s taken off)\n", frames, loop - baseline,
                baseline);
    std::printf("empty frame: %.2f us per frame, %.0f frames per second\n", frame_seconds * 1e6, 1.0 / frame_seconds);
    std::filesystem::remove_all(tree);
    return 0;
}
