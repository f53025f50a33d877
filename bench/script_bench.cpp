// Cost of the script host's boundary: a call through the protected boundary
// against a bare lua_pcall. (A collector step is bounded by its budget, not
// worth timing here.)

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <benchmark/benchmark.h>

namespace {

struct Scripts {
    Scripts()
    {
        vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
        interpreter.run_string("function add(a, b) return a + b end");
        lua_settop(interpreter.state(), 0);
    }
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, true,
                                    vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
};

void BM_Call(benchmark::State &state, bool through_boundary)
{
    Scripts scripts;
    lua_State *L = scripts.interpreter.state();
    for (auto _ : state) {
        lua_getglobal(L, "add");
        lua_pushnumber(L, 1);
        lua_pushnumber(L, 2);
        if (through_boundary)
            vko::script::call(L, 2, 1);
        else
            lua_pcall(L, 2, 1, 0);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_settop(L, 0);
    }
}
BENCHMARK_CAPTURE(BM_Call, bare_pcall, false);
BENCHMARK_CAPTURE(BM_Call, through_boundary, true);

} // namespace

BENCHMARK_MAIN();
