#include "veskox/script/protectedcall.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/scriptinterrupt.h"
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
    // The excerpt and script stack, taken by the message handler while the
    // failing frames were still there.
    std::string error_context;
    bool has_error_context = false;
};

thread_local Failure current_failure;

// Lua catches every C++ exception in its protected calls; this runs inside
// that handler, so the exception can still be taken.
void keep_foreign_exception(lua_State *) { current_failure.engine_exception = std::current_exception(); }

char trampoline_key;
char message_handler_key;

// The message handler of the boundary's calls: a runtime error is described
// where it happened, before Lua unwinds the frames. The error value stays.
int keep_error_context(lua_State *L)
{
    try {
        current_failure.error_context = LuaRuntimeError::script_context(L);
        current_failure.has_error_context = true;
    } catch (...) {
        // Without the description the error still leaves with its message.
    }
    lua_settop(L, 1);
    return 1;
}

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
    explicit Boundary(lua_State *L) : _L(L), _call(L), _outer(std::exchange(current_failure, Failure{}))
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
        if (failure.has_error_context)
            throw LuaRuntimeError(message, failure.error_context);
        throw LuaRuntimeError(_L, message);
    }

private:
    lua_State *_L;
    CallScope _call;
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
        lua_pushlightuserdata(state, &message_handler_key);
        lua_pushcfunction(state, &keep_error_context);
        lua_rawset(state, LUA_REGISTRYINDEX);
    });
}

// Pushes a function that prepare_state kept under the key; false when the
// state has none.
static bool push_kept_function(lua_State *L, char *key)
{
    VKO_ASSERT(lua_checkstack(L, 2), "Lua stack overflow");
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) == LUA_TFUNCTION)
        return true;
    lua_pop(L, 1);
    return false;
}

static bool push_trampoline(lua_State *L) { return push_kept_function(L, &trampoline_key); }

// lua_pcall of the function at base + 1 with the message handler, when the
// state has one, placed below it and removed again afterwards.
static int pcall_with_handler(lua_State *L, int base, int nargs, int nresults)
{
    if (!push_kept_function(L, &message_handler_key))
        return lua_pcall(L, nargs, nresults, 0);
    lua_insert(L, base + 1);
    const int status = lua_pcall(L, nargs, nresults, base + 1);
    lua_remove(L, base + 1);
    return status;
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
    const int status = pcall_with_handler(L, base, nargs + 1, nresults);
    boundary.finish(status, base);
}

void call(lua_State *L, int nargs, int nresults)
{
    VKO_ASSERT(nargs >= 0 && lua_gettop(L) > nargs, "call without a function");
    Boundary boundary(L);
    const int base = lua_gettop(L) - nargs - 1;
    const int status = pcall_with_handler(L, base, nargs, nresults);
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

void load_chunk(lua_State *L, ChunkReadFunction reader, void *data, const char *chunk_name)
{
    Boundary boundary(L);
    const int base = lua_gettop(L);
    const int status = lua_load(L, reader, data, chunk_name, 1);
    boundary.finish(status, base);
}

void note_out_of_memory(const char *text, size_t requested, bool collect) noexcept
{
    current_failure.oom_text = text;
    current_failure.oom_requested = requested;
    current_failure.oom_collect = collect;
}

} // namespace vko::script
