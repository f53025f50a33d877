// Cost of a script calling a bound method with two number arguments and
// one result, through the generated thunk, against plain lua_CFunctions
// doing the same: one that resolves the handle by hand and one that ignores
// self. Each iteration is one call from a Lua loop.
//
// luabind and tolua++ are not compared: Debian builds them against its own
// liblua5.1 (C linkage, double numbers), which cannot share a process with
// our Lua (built as C++, float numbers).

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptclass.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <benchmark/benchmark.h>

namespace vko {

class BenchObject;
VKO_SCRIPT_CLASS(BenchObject, "BenchObject", NoScriptBase);

class BenchObject : public ScriptReferenceBase, public ScriptReference<BenchObject> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E57BE00;
    VKO_SCRIPT_OBJECT(BenchObject, push_cached_handle)

    float add(float a, float b) const { return a + b + bias; }
    float bias = 0;
};

void ScriptBinding<BenchObject>::methods(ScriptMethods<BenchObject> &m) { m.method<&BenchObject::add>("add"); }

} // namespace vko

namespace {

int plain_add(lua_State *L)
{
    auto *self = vko::ScriptReference<vko::BenchObject>::from_script(L, 1);
    if (self == nullptr)
        return 0;
    lua_pushnumber(L, self->add(lua_tonumber(L, 2), lua_tonumber(L, 3)));
    return 1;
}

int plain_add_without_self(lua_State *L)
{
    lua_pushnumber(L, lua_tonumber(L, 2) + lua_tonumber(L, 3));
    return 1;
}

void BM_MethodCall(benchmark::State &state, const char *method)
{
    vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);
    {
        vko::BenchObject object;
        vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, true, true,
                                        vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
        lua_State *L = interpreter.state();
        lua_getglobal(L, "BenchObject");
        lua_pushcfunction(L, &plain_add);
        lua_setfield(L, -2, "plain_add");
        lua_pushcfunction(L, &plain_add_without_self);
        lua_setfield(L, -2, "plain_add_without_self");
        lua_settop(L, 0);
        object.push(L);
        interpreter.set_global("object");
        const std::string loop = std::string("local o, n = object, ... local s = 0 for i = 1, n do s = o:") + method +
                                 "(i, 1) end return s";
        interpreter.run_string(("function loop(...) " + loop + " end").c_str());
        lua_settop(L, 0);
        constexpr int CALLS = 1000;
        for (auto _ : state) {
            lua_getglobal(L, "loop");
            lua_pushnumber(L, CALLS);
            interpreter.call(0, 2);
            benchmark::DoNotOptimize(lua_tonumber(L, -1));
            lua_settop(L, 0);
        }
        state.SetItemsProcessed(state.iterations() * CALLS);
    }
    vko::ThreadRegistry::unregister_thread(vko::MAIN_THREAD);
}
BENCHMARK_CAPTURE(BM_MethodCall, thunk, "add");
BENCHMARK_CAPTURE(BM_MethodCall, plain_cfunction, "plain_add");
BENCHMARK_CAPTURE(BM_MethodCall, plain_cfunction_without_self, "plain_add_without_self");

} // namespace

BENCHMARK_MAIN();
