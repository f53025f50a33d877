// Frames per second of the bare frame loop: the server on a copy of the
// sample tree with a boot program whose update and render do nothing, the
// pacer in its default dynamic mode without a cap (no sleeps). The peer in
// the same run is a run of one frame: start-up and teardown, which the
// long run's time also holds and which is taken off. Beside it the same
// loop with 10,000 script objects alive, which the collector has to mark.
//
//   emptyframe_bench [frames]   (default 50000, at least 2)

#include "platform/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr long SCRIPT_OBJECTS = 10000;

// The bundled tree runs its compiled boot program, which may hold source.
double run_frames(const std::string &tree, long frames, long objects)
{
    std::ofstream(tree + "/compiled/win32/data/main.luc", std::ios::trunc)
        << "local n = 0\n"
           "objects = {}\n"
           "function init()\n"
           "  for i = 1, "
        << objects
        << " do objects[i] = {id = i, name = 'object' .. i, position = Vector3(i, 0, 0)} end\n"
           "end\n"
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
    long frames = 50000;
    if (argc > 1 && std::atol(argv[1]) > 1)
        frames = std::atol(argv[1]);
    const std::filesystem::path tree = std::filesystem::temp_directory_path() / "vko_emptyframe_bench";
    std::filesystem::remove_all(tree);
    std::filesystem::copy(VKO_SAMPLE_DATA_DIR, tree, std::filesystem::copy_options::recursive);
    std::ofstream(tree / "veskox.cfg", std::ios::app) << "\n[all]\nconsole_server_port = 0\n";

    struct Program {
        const char *name;
        long objects;
        double baseline = 1e30;
        double loop = 1e30;
    };
    Program programs[] = {{"empty frame", 0}, {"frame with 10000 script objects", SCRIPT_OBJECTS}};
    for (int round = 0; round < 3; ++round) {
        for (Program &p : programs) {
            p.baseline = std::min(p.baseline, run_frames(tree.string(), 1, p.objects));
            p.loop = std::min(p.loop, run_frames(tree.string(), frames, p.objects));
        }
    }
    for (const Program &p : programs) {
        const double frame_seconds = (p.loop - p.baseline) / static_cast<double>(frames - 1);
        std::printf("%s: %ld frames in %.3f s (start-up and teardown %.3f s taken off)\n", p.name, frames,
                    p.loop - p.baseline, p.baseline);
        std::printf("%s: %.2f us per frame, %.0f frames per second\n", p.name, frame_seconds * 1e6,
                    1.0 / frame_seconds);
    }
    std::filesystem::remove_all(tree);
    return 0;
}
