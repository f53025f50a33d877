// The effect manager's wait for its thread against the two plain ways of
// waiting for a thread that works 5 ms a frame: a pure spin on a flag and a
// pure condition-variable wait. Each frame the main thread starts the pass
// (the same auto-reset event for all three) and waits at once; "Time" is
// the frame's start and wait, "CPU" the main thread's processor time for
// it, "wake_us" the time from the thread's end of work to the wait's
// return.
// Run on three processors or more (with fewer there is no effects thread),
// with --benchmark_enable_random_interleaving=true so that the three
// alternate through the run and meet the machine's load alike.

#include "particlesystem/effectmanager.h"
#include "particlesystem/particlesystem.h"
#include "veskox/threads/autoresetevent.h"
#include "veskox/threads/threadmanager.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto WORK = std::chrono::milliseconds(5);

// The effects' work of a frame: the processor busy for 5 ms.
void work()
{
    const Clock::time_point end = Clock::now() + WORK;
    while (Clock::now() < end)
        benchmark::ClobberMemory();
}

vko::ThreadManager &threads()
{
    static vko::ThreadManager manager("Main");
    return manager;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each frame: start the pass, wait for its end. "Time" runs from the start
// to the wait's return, "wake_us" from the work's end to that return.
template <class Start, class Wait, class DoneAt>
void time_frames(benchmark::State &state, Start start, Wait wait, DoneAt done_at)
{
    double wake = 0.0;
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        start();
        wait();
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(seconds(end - begin));
        wake += seconds(end - done_at());
    }
    state.counters["wake_us"] = benchmark::Counter(wake * 1e6 / double(state.iterations()));
}

void effect_manager_wait(benchmark::State &state)
{
    threads();
    std::atomic<int64_t> done_at{0};
    effects_tng::ParticleSystem::set_pass_observer([&done_at](const effects_tng::ParticleSystem &system) {
        if (!system.threaded())
            return;
        work();
        done_at.store(Clock::now().time_since_epoch().count());
    });
    {
        effects_tng::EffectManager manager;
        if (!manager.has_thread()) {
            state.SkipWithError("no effects thread: fewer than three cores");
            effects_tng::ParticleSystem::set_pass_observer(nullptr);
            return;
        }
        time_frames(
            state, [&manager] { manager.end_frame(); }, [&manager] { manager.wait_for_thread(); },
            [&done_at] { return Clock::time_point(Clock::duration(done_at.load())); });
    }
    effects_tng::ParticleSystem::set_pass_observer(nullptr);
}

// A worker started by the same event, telling its end in one of two ways.
class Peer {
public:
    explicit Peer(bool spin) : _spin(spin), _thread([this] { run(); }) {}
    ~Peer()
    {
        _exit = true;
        _start.set();
        _thread.join();
    }

    void start()
    {
        _done.store(false);
        _start.set();
    }
    void wait()
    {
        if (_spin) {
            while (!_done.load())
                vko::platform::cpu_pause();
            return;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return _done.load(); });
    }
    Clock::time_point done_at() const { return Clock::time_point(Clock::duration(_done_at.load())); }

private:
    void run()
    {
        for (;;) {
            _start.wait();
            if (_exit)
                return;
            work();
            _done_at.store(Clock::now().time_since_epoch().count());
            if (_spin) {
                _done.store(true);
            } else {
                std::lock_guard<std::mutex> lock(_mutex);
                _done.store(true);
                _changed.notify_one();
            }
        }
    }

    const bool _spin;
    std::atomic<bool> _exit{false};
    std::atomic<bool> _done{false};
    std::atomic<int64_t> _done_at{0};
    vko::AutoResetEvent _start;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::thread _thread;
};

template <bool SPIN> void peer_wait(benchmark::State &state)
{
    Peer peer(SPIN);
    time_frames(
        state, [&peer] { peer.start(); }, [&peer] { peer.wait(); }, [&peer] { return peer.done_at(); });
}

BENCHMARK(effect_manager_wait)->UseManualTime()->Iterations(200)->Repetitions(5);
BENCHMARK(peer_wait<true>)->Name("pure_spin_wait")->UseManualTime()->Iterations(200)->Repetitions(5);
BENCHMARK(peer_wait<false>)->Name("condition_variable_wait")->UseManualTime()->Iterations(200)->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
