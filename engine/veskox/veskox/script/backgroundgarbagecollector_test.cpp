/*
 * Tests when the background collector is enabled, how its thread is named, how a window hands the
 * interpreter over and back, and whether collection keeps up with steady garbage. The window test
 * uses the real thread and waits for it to take a step. The frame test swaps the collector's clock
 * for a counter that moves by a fixed amount per reading, so time budgets can be checked exactly.
 * Collectors are locals of each test and end before the fixture's thread manager, which they need
 * for creating and joining their thread.
 */
#include "veskox/script/backgroundgarbagecollector.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/scripthost.h"
#include "veskox/threads/threadmanager.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

namespace {

using vko::BackgroundGarbageCollector;
using vko::LuaInterpreter;
using vko::testing::ScriptTestEnvironment;
using vko::testing::run;

class BackgroundCollector : public vko::testing::ScriptTest {
protected:
    // An enabled collector asserts that a manager exists, so the fixture holds one for the whole
    // test.
    vko::ThreadManager threads{"Main"};
};

TEST_F(BackgroundCollector, SettingAndCoresDecide)
{
    struct Case {
        const char *setting;
        size_t cores;
        bool enabled;
    };
    // The two known words win over the core count: "true" holds with one core and "false" with
    // eight. With "yes" the cores decide.
    const Case cases[] = {
        {"true", 1, true}, {"false", 8, false}, {"", 1, false},
        {"", 2, true},     {"yes", 4, true},    {"yes", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setting << " " << c.cores);
        BackgroundGarbageCollector collector(c.setting, c.cores);
        EXPECT_EQ(collector.enabled(), c.enabled);
        // The constructor logs its line last, so the newest line belongs to the collector just
        // built.
        const std::string line = ScriptTestEnvironment::lines().back();
        EXPECT_EQ(line, c.enabled ? "INF|[Lua] Lua background GC is enabled" : "INF|[Lua] Lua background GC is disabled");
        EXPECT_EQ(collector.thread_id() != 0, c.enabled);
    }
}

TEST_F(BackgroundCollector, ThreadShowsUpByName)
{
    // "true" forces a thread even on a machine with one core.
    BackgroundGarbageCollector collector("true", 1);
    ASSERT_NE(collector.thread_id(), 0u);
    // The manager reports the name without the "vko" that THREAD_NAME starts with, while the
    // kernel's name below still has it.
    EXPECT_EQ(threads.thread_name(collector.thread_id()), "BackgroundGarbageCollector");
    // The kernel keeps the first 15 characters.
    std::ifstream comm("/proc/self/task/" + std::to_string(collector.thread_id()) + "/comm");
    // The path is built from thread_id, so the id has to be the one the kernel knows the thread
    // by.
    std::string kernel_name;
    std::getline(comm, kernel_name);
    EXPECT_EQ(kernel_name, "vkoBackgroundGa");
}

// Waits, without a time limit that matters, for the thread to take a step.
bool wait_for_steps(const BackgroundGarbageCollector &collector)
{
    // Up to 20000 sleeps of 1 ms give a slow machine at least 20 seconds, while the first step
    // seen ends the wait at once.
    for (int i = 0; i < 20000 && collector.steps_run() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return collector.steps_run() > 0;
}

TEST_F(BackgroundCollector, WindowHandsTheMainStateOverAndBack)
{
    // Both settings must leave the interpreter in the same condition; only the step count may
    // differ.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        LuaInterpreter main(vko::MAIN_THREAD, true, false, true, LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
        // Leaves 2000 dead tables, so the collector has something to work on.
        run(main, "for i = 1, 2000 do local t = {i} end");
        lua_State *L = main.state();
        lua_newtable(L);
        // A registry reference to release inside the window, where the release has to be queued.
        const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
        BackgroundGarbageCollector collector(enabled ? "true" : "false", 1);
        bool flushed = false;
        collector.collect_during(main, [&] {
            EXPECT_EQ(LuaInterpreter::current(), nullptr);
            EXPECT_FALSE(main.active());
            EXPECT_TRUE(LuaInterpreter::in_garbage_thread());
            main.unref(reference);  // the state is not ours to touch now
            EXPECT_EQ(main.queued_releases(), 1u);
            // A disabled collector never steps, so waiting here would use up the whole time limit
            // and fail.
            if (enabled) {
                EXPECT_TRUE(wait_for_steps(collector));
            }
            flushed = true;
        });
        EXPECT_TRUE(flushed);
        EXPECT_EQ(collector.steps_run() > 0, enabled);
        EXPECT_EQ(LuaInterpreter::current(), &main);
        EXPECT_TRUE(main.active());
        EXPECT_FALSE(LuaInterpreter::in_garbage_thread());
        // The release queued in the window is carried out by the next foreground step, which takes
        // the queue from 1 to 0.
        main.gc_step();
        EXPECT_EQ(main.queued_releases(), 0u);

        // A failing flush still gives the state back.
        EXPECT_THROW(collector.collect_during(main, [] { throw std::runtime_error("flush failed"); }),
                     std::runtime_error);
        EXPECT_EQ(LuaInterpreter::current(), &main);
        EXPECT_FALSE(LuaInterpreter::in_garbage_thread());
        // Running a script shows that the state itself is usable again, not just that the flags
        // are back.
        EXPECT_EQ(run(main, "return 'after the window'"), "after the window");
    }
}

// Each reading first adds the tick: with 50, successive readings are 50, 100, 150. The value is
// not reset between frames, so only differences between readings mean anything.
int64_t fake_counter_value = 0;
int64_t fake_tick = 0;
int64_t fake_counter() { return fake_counter_value += fake_tick; }

TEST_F(BackgroundCollector, GarbageHeavyFramesStayWithinBudgetsAndBounds)
{
    vko::ScriptHost::Settings settings;
    settings.memory_lua_limit_mb = 16;
    settings.lua_background_gc = "true";
    vko::ScriptHost host(settings);
    host.start_program([](LuaInterpreter &main) {
        // Each frame drops 300 tables with their strings and replaces one live entry, slot 1 for
        // frame 0 and slot 1000 for frame 999. The live set stays at 1000 entries, so lasting
        // growth would mean that garbage is left behind.
        run(main, "live = {} for i = 1, 1000 do live[i] = {i, tostring(i)} end\n"
                  "function frame(n)\n"
                  "  local garbage = {}\n"
                  "  for i = 1, 300 do garbage[i] = {n, i, string.rep('x', 64) .. i} end\n"
                  "  live[n % 1000 + 1] = {n}\n"
                  "end");
    });
    // A counter that moves a fixed amount per reading: the step budget
    // becomes a number of readings.
    const int64_t frequency = 1000000;
    LuaInterpreter::set_gc_clock(&fake_counter, frequency);
    uint64_t highest = 0;
    uint32_t cycles = 0;
    for (int frame = 0; frame < 1000; ++frame) {
        // Most frames against the time budget, every tenth against the
        // step count (a counter that stands still never passes a deadline)
        // or the end of a cycle that left nothing to free.
        fake_tick = frame % 10 != 0 ? 50 : 0;
        lua_State *L = host.main().state();
        lua_getglobal(L, "frame");
        lua_pushnumber(L, static_cast<lua_Number>(frame));
        host.main().call(0, 2);
        // Empties the stack, so nothing from this frame's call stays reachable or piles up over
        // the 1000 frames.
        lua_settop(L, 0);
        const LuaInterpreter::GcStepReport report = host.update();
        ASSERT_GE(report.fraction, 0.05f);
        ASSERT_LE(report.fraction, 1.0f);
        ASSERT_GE(report.steps, 1u);
        ASSERT_LE(report.steps, 5000u);
        if (fake_tick != 0) {
            // One reading per step after the first and one at the end;
            // the last step may start just before the deadline.
            ASSERT_LE(report.used_ticks, report.budget_ticks + 2 * fake_tick) << frame;
            // A sixtieth of a second is 16666 ticks in whole numbers, and the 1 leaves room for
            // rounding up. At 50 ticks a reading that is about 333 readings.
            ASSERT_LE(report.budget_ticks, frequency / 60 + 1);
        } else if (!report.idle) {
            // With the clock standing still no deadline is reached, so a step that didn't go idle
            // must have stopped at the 5000-step cap.
            ASSERT_EQ(report.steps, 5000u);
        }
        if (report.idle) {
            // Idle is accepted only if a cycle has finished and the memory in use is no higher
            // than the collector's own estimate.
            ASSERT_GE(report.cycles_finished, 1u);
            ASSERT_LE(lua_gc(L, LUA_GCCOUNT, 0), lua_gc(L, LUA_GCESTIMATE, 0));
        }
        cycles += report.cycles_finished;
        // The empty work makes start and stop follow each other directly, which tries the
        // hand-over once a frame even if the thread has hardly woken.
        host.collection_window([] {});
        highest = std::max(highest, vko::ScriptMemory::bytes_in_use());
    }
    EXPECT_GT(cycles, 0u);
    // 8 MiB is half of the 16 MB limit set above.
    EXPECT_LT(highest, 8ull * 1048576);
    // The background thread logs a failed step as an error and carries on, so such a failure would
    // show up only here.
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("ERR|"), 0u);
}

} // namespace
