// The server's frame with 1,000 crates of the sample tree on its floor,
// half of them asleep at rest and half kept awake by a push every 30
// frames, against a budget of 2 ms per frame. The server runs on a copy of
// the sample tree, the whole process pinned to one processor (the harness
// pins itself before it starts the server, which inherits the mask). Each
// frame is forced to 1/60 s of game time, so that every frame is one
// physics step. The boot program spawns the floor and the crates on a
// lattice 1.5 m apart, lets them settle until the moving test has let the
// sleeping half go, then times a window of frames with the wall clock; one
// benchmark iteration is one such window, reported as the time of one of
// its frames. The peer in the same run is the same frame with the floor
// alone.

#include "bench/serverrun.h"
#include "platform/cpuinfo.h"
#include "platform/thread.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr double BUDGET_SECONDS = 0.002;
constexpr int SETTLE_FRAMES = 600;
constexpr int WINDOW_FRAMES = 600;

// Prints "window <frames> <seconds> <asleep> <awake>" at the end of the
// window; asleep and awake count the crates' bodies as the window ends.
std::string program(long crates)
{
    return "CRATES, SETTLE, WINDOW = " + std::to_string(crates) + ", " + std::to_string(SETTLE_FRAMES) + ", " +
           std::to_string(WINDOW_FRAMES) + "\n" + R"(
local crates, frame, started = {}, 0, 0
local function count_active()
    local n = 0
    for _, crate in ipairs(crates) do
        if crate:body(0):active() then n = n + 1 end
    end
    return n
end
local function push_half()
    for i = 2, #crates, 2 do crates[i]:body(0):push(100, Vector3(0, 0, 200)) end
end
function init()
    World:load('data/levels/sample.xml')
    Application:set_forced_timestep(1 / 60)
    World:spawn_unit('floor', Vector3(0, 0, 0), Rotation())
    for i = 0, CRATES - 1 do
        local x, y = i % 32, math.floor(i / 32)
        crates[#crates + 1] = World:spawn_unit('crate', Vector3(x * 150 - 2400, y * 150 - 2400, 5), Rotation())
    end
end
function update()
    frame = frame + 1
    if frame > SETTLE / 2 and frame % 30 == 0 then push_half() end
    if frame == SETTLE then started = TimerManager:now() end
    if frame == SETTLE + WINDOW then
        local seconds = TimerManager:now() - started
        local active = count_active()
        print(string.format('window %d %.6f %d %d', WINDOW, seconds, #crates - active, active))
        Application:quit()
    end
end
function render() end
)";
}

struct Window {
    long frames = 0;
    double seconds = 0;
    long asleep = 0, awake = 0;
};

Window run_window(const std::string &tree, long crates)
{
    std::string out;
    vko::bench::run_program(tree, program(crates), &out);
    Window window;
    const size_t at = out.find("window ");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "window %ld %lf %ld %ld", &window.frames, &window.seconds, &window.asleep,
                    &window.awake) != 4) {
        std::fprintf(stderr, "the server printed no window:\n%s\n", out.c_str());
        std::exit(1);
    }
    return window;
}

// The last processor the harness may run on: the server and its threads
// share it.
void pin_to_one_processor()
{
    const vko::platform::CpuMask allowed = vko::platform::current_thread_affinity();
    int last = -1;
    for (int cpu = 0; cpu < vko::platform::CpuMask::CAPACITY; ++cpu)
        if (allowed.test(cpu))
            last = cpu;
    if (last >= 0)
        vko::platform::set_current_thread_affinity(vko::platform::CpuMask::single(last));
}

void BM_CrateFrame(benchmark::State &state)
{
    pin_to_one_processor();
    const std::filesystem::path tree = vko::bench::copy_sample_tree("vko_crateframe_bench");
    Window window;
    for (auto _ : state) {
        window = run_window(tree.string(), state.range(0));
        state.SetIterationTime(window.seconds / double(window.frames));
    }
    state.counters["asleep"] = double(window.asleep);
    state.counters["awake"] = double(window.awake);
    state.counters["budget_ms"] = BUDGET_SECONDS * 1e3;
    std::filesystem::remove_all(tree);
}
// 0: the floor alone, the peer; 1000: the crates.
BENCHMARK(BM_CrateFrame)->Arg(0)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
