#include "veskox/script/scriptmemory.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "veskox/utility/bytesize.h"
#include "veskox/memory/heap.h"
#include "veskox/memory/heapmanager.h"
#include "veskox/memory/outofmemory.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>
#include <string>

namespace {

using vko::LuaInterpreter;
using vko::ScriptMemory;
using vko::testing::ScriptTestEnvironment;
using vko::testing::run;

constexpr uint64_t MB = 1048576;

// A heap of its own for these tests; heaps live as long as the process.
vko::HeapBase *test_heap()
{
    static vko::HeapBase *heap = vko::HeapManager::create_heap("ScriptTestHeap", false, false, 8 * MB, 16, nullptr);
    return heap;
}

using ScriptMemoryTest = vko::testing::ScriptTest;

std::unique_ptr<LuaInterpreter> make_main()
{
    return std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, false, true, LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
}

TEST_F(ScriptMemoryTest, ScriptAboveTheLimitGetsLuaMemoryErrorAndRecovers)
{
    ScriptMemory::set_limit(16 * MB);
    auto main = make_main();
    const uint64_t baseline = ScriptMemory::bytes_in_use();
    try {
        run(*main, "t = {} local s = string.rep('x', 4096) for i = 1, 100000 do t[i] = s .. i end");
        ADD_FAILURE() << "the script was not stopped";
    } catch (const vko::LuaRuntimeError &e) {
        EXPECT_EQ(std::string(e.what()).rfind("not enough memory", 0), 0u) << e.what();
    }
    EXPECT_LE(ScriptMemory::bytes_in_use(), 16 * MB);
    const std::string limit = vko::format_byte_size(16 * MB, 1, 1000000000);
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("ERR|Close to lua memory limit: " + limit +
                                                          " - forcing garbage collection"),
              1u);
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("ERR|Above lua memory limit: " + limit), 1u);

    // The data is dropped (which needs no memory); the step's pending full
    // collection gives the memory back and the state carries on.
    lua_pushnil(main->state());
    main->set_global("t");
    main->gc_step();
    EXPECT_LT(ScriptMemory::bytes_in_use(), baseline + 1 * MB);
    EXPECT_EQ(run(*main, "local t = {} for i = 1, 1000 do t[i] = i end return #t"), "1000");
    main.reset();
    EXPECT_EQ(ScriptMemory::bytes_in_use(), 0u);
}

TEST_F(ScriptMemoryTest, LimitDecisionsOfSingleRequests)
{
    // Requests straight to the allocator, from a count of zero.
    struct Case {
        uint64_t limit;
        size_t old_size;
        size_t new_size;
        bool succeeds;
        bool close_line;
        bool above_line;
    };
    const uint64_t four_gb = 4096 * MB;
    const Case cases[] = {
        {16 * MB, 0, 1000, true, false, false},
        {16 * MB, 0, 16 * MB - 102400, true, false, false},
        {16 * MB, 0, 16 * MB - 102399, true, true, false},  // only past limit - 100 KB
        {16 * MB, 0, 16 * MB, true, true, false},
        {16 * MB, 0, 16 * MB + 1, false, true, true},
        {0, 0, 64 * MB, true, false, false},              // no limit at all
        {four_gb, 0, 8 * MB, true, false, false},         // 32 bits would wrap to 0
        {four_gb + MB, 0, 8 * MB, true, false, false},
        {50000, 0, 1000, true, true, false},              // below 100 KB: no wrap
        {50000, 0, 50001, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limit << " " << c.new_size);
        ScriptMemory::set_limit(c.limit);
        ScriptMemory::take_full_collection_request();
        const size_t close_before = ScriptTestEnvironment::count_lines_starting("ERR|Close to lua memory limit: ");
        const size_t above_before = ScriptTestEnvironment::count_lines_starting("ERR|Above lua memory limit: ");
        void *block = ScriptMemory::script_heap_allocate(nullptr, nullptr, c.old_size, c.new_size);
        EXPECT_EQ(block != nullptr, c.succeeds);
        EXPECT_EQ(ScriptMemory::bytes_in_use(), c.succeeds ? c.new_size : 0u);
        EXPECT_EQ(ScriptMemory::take_full_collection_request(), c.close_line);
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Close to lua memory limit: ") - close_before,
                  c.close_line ? 1u : 0u);
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|Above lua memory limit: ") - above_before,
                  c.above_line ? 1u : 0u);
        if (block != nullptr) {
            // Same size: the block as it is, nothing counted, never refused.
            ScriptMemory::set_limit(1);
            EXPECT_EQ(ScriptMemory::script_heap_allocate(nullptr, block, c.new_size, c.new_size), block);
            // Shrinking is never refused either.
            block = ScriptMemory::script_heap_allocate(nullptr, block, c.new_size, c.new_size / 2 + 1);
            EXPECT_NE(block, nullptr);
            EXPECT_EQ(ScriptMemory::script_heap_allocate(nullptr, block, c.new_size / 2 + 1, 0), nullptr);
        }
        EXPECT_EQ(ScriptMemory::bytes_in_use(), 0u);
    }
}

TEST_F(ScriptMemoryTest, HeapExhaustionCollectsAfterLuaUnwound)
{
    vko::HeapBase *heap = test_heap();
    ScriptMemory::set_heap(heap);
    auto main = make_main();
    EXPECT_NE(heap->out_of_memory_handler(), &vko::heap_out_of_memory);
    EXPECT_EQ(heap->handler_data(), reinterpret_cast<uintptr_t>(main->state()));
    EXPECT_EQ(ScriptMemory::recovery_state(), main->state());
    const auto block = [](lua_State *L) -> int {
        lua_newuserdata(L, static_cast<size_t>(luaL_checknumber(L, 1)));
        return 1;
    };
    lua_register(main->state(), "block", block);
    const auto expect_out_of_memory = [&](const char *code, size_t requested) {
        try {
            run(*main, code);
            ADD_FAILURE() << "no out-of-memory error";
        } catch (const vko::OOMException &e) {
            EXPECT_STREQ(e.what(), "Out of lua memory");
            EXPECT_GE(e.requested(), requested);
        }
    };

    // 5 MB of dead blocks with the collector stopped: a 4 MB block does not
    // fit. The request fails (collecting inside an allocation would free
    // what Lua is building), the boundary collects, and the next try fits.
    run(*main, "collectgarbage('stop') for i = 1, 80 do local b = block(65536) end");
    expect_out_of_memory("local b = block(4 * 1048576)", 4 * MB);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "WRN|[Lua] Lua out of memory, running lua garbage collector. Requested: "),
              1u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("WRN|[Lua] Current memory usage: "), 1u);
    std::vector<std::string> freed;
    for (const std::string &line : ScriptTestEnvironment::lines()) {
        if (line.rfind("INF|[Lua] Freed memory (kb): ", 0) == 0)
            freed.push_back(line.substr(std::strlen("INF|[Lua] Freed memory (kb): ")));
    }
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_GE(std::stoi(freed[0]), 5000);
    EXPECT_EQ(run(*main, "local b = block(4 * 1048576) return type(b)"), "userdata");

    // Live data holds the heap: collecting does not help.
    run(*main, "collectgarbage() keep = {} for i = 1, 60 do keep[i] = block(65536) end");
    expect_out_of_memory("keep.big = block(5 * 1048576)", 5 * MB);
    // Strings built in Lua's own buffers fail the same way, without harm.
    expect_out_of_memory("local s = string.rep('s', 3 * 1048576) .. 'x'", 0);
    run(*main, "keep = nil collectgarbage()");
    EXPECT_EQ(run(*main, "return type(block(5 * 1048576))"), "userdata");

    // A default-heap interpreter never holds the recovery; the one that
    // installed it gives the heap its own handler back.
    auto secondary = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, false, false, false,
                                                      LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    EXPECT_EQ(ScriptMemory::recovery_state(), main->state());
    secondary.reset();
    main.reset();
    EXPECT_EQ(heap->out_of_memory_handler(), &vko::heap_out_of_memory);
    EXPECT_EQ(ScriptMemory::recovery_state(), nullptr);
    EXPECT_EQ(heap->live_bytes(), 0u);
    EXPECT_EQ(ScriptMemory::bytes_in_use(), 0u);

    // The heap's own handler raises; the allocator still gives Lua a null
    // block and the boundary reports the script heap's error.
    LuaInterpreter unrecovered(vko::MAIN_THREAD, true, false, false, LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
    heap->set_out_of_memory_handler(&vko::heap_out_of_memory, 0);
    try {
        run(unrecovered, "local s = string.rep('r', 9 * 1048576)");
        ADD_FAILURE() << "no out-of-memory error";
    } catch (const vko::OOMException &e) {
        EXPECT_STREQ(e.what(), "Out of lua memory");
    }
    EXPECT_EQ(run(unrecovered, "return 'usable'"), "usable");
}

TEST_F(ScriptMemoryTest, SecondaryInterpretersAreNotCounted)
{
    ScriptMemory::set_limit(1 * MB);
    LuaInterpreter secondary(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    EXPECT_EQ(run(secondary, "local t = {} for i = 1, 100 do t[i] = string.rep('d', 40000) .. i end return #t"),
              "100");
    EXPECT_EQ(ScriptMemory::bytes_in_use(), 0u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|"), 0u);
}

TEST_F(ScriptMemoryTest, ProgramLoadingAsksForEarlyFullCollections)
{
    // 80 % of 16 MB less 6 MB is about 6.8 MB; past that, every 2 MB of
    // main-thread growth while a program loads asks for a full collection,
    // which runs at the next collector check even with the collector off.
    ScriptMemory::set_limit(16 * MB);
    auto main = make_main();
    run(*main, "collectgarbage('stop') data = {} for i = 1, 900 do data[i] = string.rep('a', 9000) .. i end");
    ASSERT_GT(ScriptMemory::bytes_in_use(), 7 * MB);
    const char *garbage = "for i = 1, 300 do local s = string.rep('g', 9000) .. i end";
    const char *growth = "for i = 1, 300 do data[#data + 1] = string.rep('b', 9000) .. i end";

    run(*main, garbage);
    const uint64_t before_growth = ScriptMemory::bytes_in_use();
    run(*main, growth);
    EXPECT_GT(ScriptMemory::bytes_in_use(), before_growth + 2 * MB);  // not loading: the garbage stays

    run(*main, garbage);
    const uint64_t before_loading = ScriptMemory::bytes_in_use();
    ScriptMemory::set_program_loading(true);
    run(*main, growth);
    ScriptMemory::set_program_loading(false);
    // The garbage went: the same growth added far less this time.
    EXPECT_LT(ScriptMemory::bytes_in_use(), before_loading + 1 * MB);
}

} // namespace
