// A script loop of 10^6 vector additions: Vector3 values (a new value each
// time, and mvector3 adding in place) against the same loops on plain Lua
// tables {x, y, z}. Each benchmark iteration runs the whole loop once.

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times four Lua loops under the same conditions, each in an interpreter of its own. BM_Additions
// wraps the loop's text in a function once, before timing, then calls it with ADDITIONS as n in
// every pass. Each text therefore has to take its count from n and return a.x, which is read back
// after the call.
constexpr int ADDITIONS = 1000000;

// The steps are powers of two, so every sum is exact even in float: a.x ends at 1 + 1,000,000 *
// 0.5 = 500,001. All four loops start from the same values and reach the same result.
const char *const NEW_VECTORS = "local a, b = Vector3(1, 2, 3), Vector3(0.5, 0.25, 0.125)\n"
                                "for i = 1, n do a = a + b end\n"
                                "return a.x";
// Holding the function in a local keeps the lookups of mvector3 and add out of the loop.
const char *const IN_PLACE_VECTORS = "local a, b = Vector3(1, 2, 3), Vector3(0.5, 0.25, 0.125)\n"
                                     "local add = mvector3.add\n"
                                     "for i = 1, n do add(a, b) end\n"
                                     "return a.x";
const char *const NEW_TABLES = "local a, b = {x = 1, y = 2, z = 3}, {x = 0.5, y = 0.25, z = 0.125}\n"
                               "for i = 1, n do a = {x = a.x + b.x, y = a.y + b.y, z = a.z + b.z} end\n"
                               "return a.x";
// Only the fields of one table change, so the loop creates no tables, where the one above makes a
// million.
const char *const IN_PLACE_TABLES = "local a, b = {x = 1, y = 2, z = 3}, {x = 0.5, y = 0.25, z = 0.125}\n"
                                    "for i = 1, n do a.x = a.x + b.x a.y = a.y + b.y a.z = a.z + b.z end\n"
                                    "return a.x";

void BM_Additions(benchmark::State &state, const char *loop)
{
    vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
    {
        vko::ScriptVector3 record_the_class;
        vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, true, true,
                                        vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
        lua_State *L = interpreter.state();
        // IN_PLACE_VECTORS looks up mvector3 when it runs, so the table has to be opened before
        // the first call.
        vko::script::open_mvector3(L);
        interpreter.run_string((std::string("function loop(n) ") + loop + " end").c_str());
        lua_settop(L, 0);
        for (auto _ : state) {
            lua_getglobal(L, "loop");
            lua_pushnumber(L, ADDITIONS);
            interpreter.call(0, 2);
            benchmark::DoNotOptimize(lua_tonumber(L, -1));
            lua_settop(L, 0);
        }
        state.SetItemsProcessed(state.iterations() * ADDITIONS);
    }
    // The inner scope has already destroyed the interpreter, so the thread stays registered for
    // its whole life.
    vko::ThreadRegistry::unregister_thread(vko::MAIN_THREAD);
}
BENCHMARK_CAPTURE(BM_Additions, vector3_new_values, NEW_VECTORS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Additions, mvector3_in_place, IN_PLACE_VECTORS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Additions, table_new_values, NEW_TABLES)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Additions, table_in_place, IN_PLACE_TABLES)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
