// Frames per second of the bare frame loop: the server on a copy of the
// sample tree with a boot program whose update and render do nothing, the
// pacer in its default dynamic mode without a cap (no sleeps). The peer in
// the same run is a run of one frame: start-up and teardown, which the
// long run's time also holds and which is taken off. Beside it the same
// loop with 10,000 script objects alive, which the collector has to mark.
//
//   emptyframe_bench [frames]   (default 50000, at least 2)

#include "bench/serverrun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr long SCRIPT_OBJECTS = 10000;

double run_frames(const std::string &tree, long frames, long objects)
{
    return vko::bench::run_program(tree, "local n = 0\n"
                                         "objects = {}\n"
                                         "function init()\n"
                                         "  for i = 1, " +
                                             std::to_string(objects) +
                                             " do objects[i] = {id = i, name = 'object' .. i, position = Vector3(i, 0, 0)} end\n"
                                             "end\n"
                                             "function update() n = n + 1 if n >= " +
                                             std::to_string(frames) +
                                             " then Application:quit() end end\n"
                                             "function render() end\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Options meant for the benchmark library (scripts/run-bench passes them
    // to every harness) are ignored.
    long frames = 50000;
    if (argc > 1 && std::atol(argv[1]) > 1)
        frames = std::atol(argv[1]);
    const std::filesystem::path tree = vko::bench::copy_sample_tree("vko_emptyframe_bench");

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
