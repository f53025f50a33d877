// Cost of handing objects to scripts: a push through the cached handle and
// through a new handle, a method call that resolves its self and an object
// argument, and a weak pointer copy.

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptreference.h"
#include "veskox/threads/threadregistry.h"
#include "tests/support/scriptobjects.h"

#include "lua.h"

#include <benchmark/benchmark.h>

namespace {

using vko::testing::Note;
using vko::testing::Widget;

// Times Widget objects crossing between C++ and Lua, and the copying of a weak pointer, which
// needs no interpreter. Scripts constructs a Widget and a Note before it makes the interpreter,
// which is held by pointer so that its creation can wait for them and for the thread's
// registration. The script benchmarks declare their Widget after Scripts, so it is destroyed while
// the interpreter still exists.
struct Scripts {
    Scripts()
    {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        Widget registers_widget;
        delete new Note;
        interpreter = std::make_unique<vko::LuaInterpreter>(vko::MAIN_THREAD, true, true, true,
                                                            vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    }
    ~Scripts() { interpreter.reset(); }
    std::unique_ptr<vko::LuaInterpreter> interpreter;
};

void BM_PushCached(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter->state();
    Widget widget;
    for (auto _ : state) {
        widget.push(L);
        lua_settop(L, 0);
    }
}
BENCHMARK(BM_PushCached);

void BM_PushNewHandle(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter->state();
    Widget widget;
    for (auto _ : state) {
        Widget::push_new_handle(L, &widget);
        lua_settop(L, 0);
    }
    // Collects the handles left as garbage outside the timed loop, while widget still exists.
    lua_gc(L, LUA_GCCOLLECT, 0);
}
BENCHMARK(BM_PushNewHandle);

void BM_MethodResolvingTwoHandles(benchmark::State &state)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter->state();
    Widget widget;
    widget.push(L);
    lua_setglobal(L, "w");
    // The local w spares the loop a global lookup per call. Passing w to its own method makes each
    // call resolve two handles, 2,000 in a pass of 1,000 calls.
    scripts.interpreter->run_string("function same(n) local w = w for i = 1, n do w:same(w) end end");
    lua_settop(L, 0);
    for (auto _ : state) {
        lua_getglobal(L, "same");
        lua_pushnumber(L, 1000);
        vko::script::call(L, 1, 0);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MethodResolvingTwoHandles);

void BM_WeakPointerCopy(benchmark::State &state)
{
    Widget widget;
    vko::WeakPointer<Widget> pointer(&widget);
    for (auto _ : state) {
        // The copy's destruction falls within the timed pass as well as its construction.
        vko::WeakPointer<Widget> copy(pointer);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_WeakPointerCopy);

} // namespace

BENCHMARK_MAIN();
