#include "veskox/script/protectedcall.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>

namespace vko::script {

namespace {

// What happened inside the protected call that runs on this thread now.
// Each boundary keeps the record of the one around it and puts it back, so
// nested calls (an engine function called by a script calling into Lua
// again) see only their own failures.
struct Failure {
    std::exception_ptr engine_exception;
    const char *oom_text = nullptr;
    size_t oom_requested = 0;
    bool oom_collect = false;
};

thread_local Failure current_failure;

// Lua catches every C++ exception in its protected calls; this runs inside
// that handler, so the exception can still be taken.
void keep_foreign_exception(lua_State *) { current_failure.engine_exception = std::current_exception(); }

char trampoline_key;

int trampoline(lua_State *L)
{
    auto *call = static_cast<std::pair<BodyFunction, void *> *>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    return call->first(call->second, L);
}

struct CpcallBody {
    BodyFunction body;
    void *context;
};

int cpcall_entry(lua_State *L)
{
    auto *call = static_cast<CpcallBody *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    call->body(call->context, L);
    return 0;
}

class Boundary {
public:
    explicit Boundary(lua_State *L) : _L(L), _outer(std::exchange(current_failure, Failure{}))
    {
        lua_setforeignerrorhook(L, &keep_foreign_exception);
    }
    ~Boundary()
    {
        if (!_finished)
            current_failure = std::move(_outer);
    }
    Boundary(const Boundary &) = delete;
    Boundary &operator=(const Boundary &) = delete;

    // After the protected call: raises what went wrong. The error value (or,
    // for a failure swallowed on the way, the results above base) is removed
    // first, so the stack is as it was before the call.
    void finish(int status, int base)
    {
        Failure failure = std::exchange(current_failure, std::move(_outer));
        _finished = true;
        if (status == 0 && !failure.engine_exception)
            return;
        std::string message;
        if (status != 0)
            message = error_message(_L);
        lua_settop(_L, base);
        if (failure.engine_exception)
            std::rethrow_exception(failure.engine_exception);
        if (status == LUA_ERRMEM && failure.oom_text != nullptr) {
            if (failure.oom_collect)
                ScriptMemory::collect_after_out_of_memory(_L);
            const size_t requested = std::min<size_t>(failure.oom_requested, std::numeric_limits<uint32_t>::max());
            throw OOMException(failure.oom_text, static_cast<uint32_t>(requested));
        }
        if (status == LUA_ERRSYNTAX)
            throw LuaCompileError(message);
        throw LuaRuntimeError(_L, message);
    }

private:
    lua_State *_L;
    Failure _outer;
    bool _finished = false;
};

} // namespace

void prepare_state(lua_State *L)
{
    lua_atpanic(L, &panic);
    protected_call(L, [](lua_State *state) {
        lua_pushlightuserdata(state, &trampoline_key);
        lua_pushcfunction(state, &trampoline);
        lua_rawset(state, LUA_REGISTRYINDEX);
    });
}

// Pushes the prepared state's trampoline; false when the state has none.
static bool push_trampoline(lua_State *L)
{
    VKO_ASSERT(lua_checkstack(L, 2), "Lua stack overflow");
    lua_pushlightuserdata(L, &trampoline_key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) == LUA_TFUNCTION)
        return true;
    lua_pop(L, 1);
    return false;
}

void protected_call(lua_State *L, BodyFunction body, void *context)
{
    // Through the kept trampoline when the state has one: reaching it takes
    // no memory, so a collection can still run when none is left.
    const int base = lua_gettop(L);
    if (push_trampoline(L)) {
        lua_pop(L, 1);
        protected_call(L, 0, 0, body, context);
        return;
    }
    CpcallBody call{body, context};
    Boundary boundary(L);
    const int status = lua_cpcall(L, &cpcall_entry, &call);
    boundary.finish(status, base);
}

void protected_call(lua_State *L, int nargs, int nresults, BodyFunction body, void *context)
{
    VKO_ASSERT(nargs >= 0 && lua_gettop(L) >= nargs, "protected call with missing arguments");
    std::pair<BodyFunction, void *> call{body, context};
    Boundary boundary(L);
    const int base = lua_gettop(L) - nargs;
    // The trampoline is kept in the registry, so that reaching it allocates
    // nothing outside protection.
    VKO_ASSERT(push_trampoline(L), "state not prepared for protected calls");
    lua_insert(L, base + 1);
    lua_pushlightuserdata(L, &call);
    lua_insert(L, base + 2);
    const int status = lua_pcall(L, nargs + 1, nresults, 0);
    boundary.finish(status, base);
}

void call(lua_State *L, int nargs, int nresults)
{
    VKO_ASSERT(nargs >= 0 && lua_gettop(L) > nargs, "call without a function");
    Boundary boundary(L);
    const int base = lua_gettop(L) - nargs - 1;
    const int status = lua_pcall(L, nargs, nresults, 0);
    boundary.finish(status, base);
}

bool is_compiled_chunk(const char *text, size_t length) { return length > 0 && text[0] == LUA_SIGNATURE[0]; }

void load_source(lua_State *L, const char *text, size_t length, const char *chunk_name)
{
    if (is_compiled_chunk(text, length))
        throw LuaCompileError(std::string("[Lua] Compiled chunks do not load from text: ") + chunk_name);
    Boundary boundary(L);
    const int base = lua_gettop(L);
    const int status = luaL_loadbuffer(L, text, length, chunk_name);
    boundary.finish(status, base);
}

void note_out_of_memory(const char *text, size_t requested, bool collect) noexcept
{
    current_failure.oom_text = text;
    current_failure.oom_requested = requested;
    current_failure.oom_collect = collect;
}

} // namespace vko::script
