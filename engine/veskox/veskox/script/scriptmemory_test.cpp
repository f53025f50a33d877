#include "veskox/script/scriptmemory.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"
#include "lstate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using vko::LuaInterpreter;
using vko::ScriptMemory;
using vko::testing::ScriptTestEnvironment;
using vko::testing::run;

constexpr uint64_t MB = 1048576;

// A heap of fixed capacity that asks its out-of-memory handler once, as
// the engine's heaps do.
class BoundedHeap : public vko::ScriptHeap {
public:
    explicit BoundedHeap(size_t capacity) : _capacity(capacity) { _handler = &refuse; }

    // The heaps' own handler raises.
    static bool refuse(vko::ScriptHeap *, size_t size, uintptr_t)
    {
        throw vko::OOMException("Out of memory in heap LuaHeap", static_cast<uint32_t>(size));
    }

    void *reallocate(void *block, size_t size) override
    {
        void *result = try_reallocate(block, size);
        if (result == nullptr && _handler != nullptr && _handler(this, size, _user_data)) {
            ++retries;
            result = try_reallocate(block, size);
        }
        return result;
    }
    void free(void *block) override
    {
        if (block == nullptr)
            return;
        size_t *header = static_cast<size_t *>(block) - 2;
        _used -= header[0];
        std::free(header);
    }
    size_t bytes_in_use() const override { return _used; }
    OutOfMemoryHandler out_of_memory_handler() const override { return _handler; }
    uintptr_t handler_data() const override { return _user_data; }
    void set_out_of_memory_handler(OutOfMemoryHandler handler, uintptr_t data) override
    {
        _handler = handler;
        _user_data = data;
    }
    void set_capacity(size_t capacity) { _capacity = capacity; }

    int retries = 0;

private:
    void *try_reallocate(void *block, size_t size)
    {
        const size_t old_size = block != nullptr ? (static_cast<size_t *>(block) - 2)[0] : 0;
        if (_used - old_size + size > _capacity)
            return nullptr;
        auto *header = static_cast<size_t *>(std::malloc(size + 2 * sizeof(size_t)));
        if (header == nullptr)
            return nullptr;
        header[0] = size;
        void *fresh = header + 2;
        if (block != nullptr) {
            std::memcpy(fresh, block, old_size < size ? old_size : size);
            free(block);
        }
        _used += size;
        return fresh;
    }

    size_t _capacity;
    size_t _used = 0;
    OutOfMemoryHandler _handler = nullptr;
    uintptr_t _user_data = 0;
};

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
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting(
                  "ERR|Close to lua memory limit: 16 MB - forcing garbage collection"),
              1u);
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("ERR|Above lua memory limit: 16 MB"), 1u);

    // The script drops its data; the step's pending full collection gives
    // the memory back and the state carries on.
    run(*main, "t = nil");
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

TEST_F(ScriptMemoryTest, HeapRecoveryCollectsAndRetriesOnce)
{
    BoundedHeap heap(64 * MB);
    ScriptMemory::set_heap(&heap);
    auto main = make_main();
    EXPECT_NE(heap.out_of_memory_handler(), &BoundedHeap::refuse);
    EXPECT_EQ(heap.handler_data(), reinterpret_cast<uintptr_t>(main->state()));
    EXPECT_EQ(ScriptMemory::recovery_state(), main->state());
    EXPECT_EQ(heap.bytes_in_use(), ScriptMemory::bytes_in_use());

    lua_register(main->state(), "block", [](lua_State *L) -> int {
        lua_newuserdata(L, static_cast<size_t>(luaL_checknumber(L, 1)));
        return 1;
    });
    // Garbage that a full collection can free: the heap retries and the
    // script goes on.
    run(*main, "collectgarbage('stop') for i = 1, 200 do local s = block(10000) end");
    heap.set_capacity(heap.bytes_in_use() + 100000);
    EXPECT_EQ(run(*main, "local b = block(200000) return type(b)"), "userdata");
    EXPECT_EQ(heap.retries, 1);
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting(
                  "WRN|[Lua] Lua out of memory, running lua garbage collector. Requested: "),
              1u);
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("WRN|[Lua] Current memory usage: "), 1u);
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("INF|[Lua] Freed memory (kb): "), 1u);

    // Nothing left to free: the out-of-memory error with the request's size.
    run(*main, "keep = {}");
    heap.set_capacity(heap.bytes_in_use() + 1000);
    try {
        run(*main, "keep[1] = block(300000)");
        ADD_FAILURE() << "no out-of-memory error";
    } catch (const vko::OOMException &e) {
        EXPECT_STREQ(e.what(), "Out of lua memory");
        EXPECT_GT(e.requested(), 300000u);
    }
    heap.set_capacity(64 * MB);
    EXPECT_EQ(run(*main, "return 'alive'"), "alive");

    // A default-heap interpreter never holds the recovery; the one that
    // installed it takes it away with it.
    auto secondary = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, false, false, false,
                                                      LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    EXPECT_EQ(ScriptMemory::recovery_state(), main->state());
    secondary.reset();
    EXPECT_NE(heap.out_of_memory_handler(), &BoundedHeap::refuse);
    main.reset();
    EXPECT_EQ(heap.out_of_memory_handler(), &BoundedHeap::refuse);
    EXPECT_EQ(ScriptMemory::recovery_state(), nullptr);
    EXPECT_EQ(heap.bytes_in_use(), 0u);
    EXPECT_EQ(ScriptMemory::bytes_in_use(), 0u);

    // A script-heap state without the recovery meets the heap's raising
    // handler: the allocator still answers null, the boundary reports it.
    heap.set_capacity(4 * MB);
    LuaInterpreter unrecovered(vko::MAIN_THREAD, true, false, false, LuaInterpreter::SCRIPT_HEAP_ALLOCATOR);
    heap.set_out_of_memory_handler(&BoundedHeap::refuse, 0);
    EXPECT_THROW(run(unrecovered, "local s = string.rep('r', 8 * 1048576)"), vko::OOMException);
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
