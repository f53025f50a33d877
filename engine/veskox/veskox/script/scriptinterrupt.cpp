#include "veskox/script/scriptinterrupt.h"

#include "lauxlib.h"
#include "lua.h"

#include <atomic>

namespace vko::script {

namespace {

// A signal handler of the same thread reads these: atomics, so that the
// compiler keeps each write whole and in order. A scope is complete before
// it becomes the innermost, so the handler always walks a whole chain.
thread_local std::atomic<const CallScope *> t_innermost{nullptr};
thread_local std::atomic<uint64_t> t_number{0};

// Only the thread that runs the scripts interrupts, from its own signal
// handler; its hook reads them.
std::atomic<uint64_t> target_number{0};
std::atomic<const char *> target_message{nullptr};
std::atomic<bool> raised{false};

// The hooks that were there before ours (a debugger's), one per state the
// interrupt reached: they still get their events, and they are put back
// when the call has ended on its own. A state beyond the table gets no hook
// back.
struct SavedHook {
    std::atomic<lua_State *> state{nullptr};
    std::atomic<lua_Hook> hook{nullptr};
    std::atomic<int> mask{0};
    std::atomic<int> count{0};
};
constexpr int SAVED_HOOKS = 16;
SavedHook saved_hooks[SAVED_HOOKS];
std::atomic<int> saved_count{0};
std::atomic<uint64_t> saved_for{0};   // the call the table was filled for

const SavedHook *saved_hook(lua_State *L)
{
    const int count = saved_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (saved_hooks[i].state.load(std::memory_order_acquire) == L)
            return &saved_hooks[i];
    }
    return nullptr;
}

void save_hook(lua_State *L)
{
    const int count = saved_count.load();
    if (saved_hook(L) != nullptr || count == SAVED_HOOKS)
        return;
    SavedHook &saved = saved_hooks[count];
    saved.hook.store(lua_gethook(L));
    saved.mask.store(lua_gethookmask(L));
    saved.count.store(lua_gethookcount(L));
    saved.state.store(L, std::memory_order_release);
    saved_count.store(count + 1, std::memory_order_release);
}

void restore_previous_hook(lua_State *L)
{
    if (const SavedHook *saved = saved_hook(L))
        lua_sethook(L, saved->hook.load(), saved->mask.load(), saved->count.load());
    else
        lua_sethook(L, nullptr, 0, 0);
}

void interrupt_hook(lua_State *L, lua_Debug *ar)
{
    if (ar->event != LUA_HOOKCOUNT) {
        const SavedHook *saved = saved_hook(L);
        if (saved != nullptr && saved->hook.load() != nullptr)
            saved->hook.load()(L, ar);
        return;
    }
    if (t_innermost.load(std::memory_order_acquire) == nullptr ||
        t_number.load(std::memory_order_acquire) != target_number.load(std::memory_order_acquire)) {
        restore_previous_hook(L);   // the call returned before its turn came
        return;
    }
    raised.store(true);
    lua_pushstring(L, target_message.load());
    lua_error(L);
}

// Raises at the state's next instruction, keeping the events its own hook
// asked for.
void hook_state(lua_State *L)
{
    if (lua_gethook(L) != &interrupt_hook)
        save_hook(L);
    const SavedHook *saved = saved_hook(L);
    const int kept = saved != nullptr ? saved->mask.load() : 0;
    lua_sethook(L, &interrupt_hook, kept | LUA_MASKCOUNT, 1);
}

// coroutine.resume(co, ...): Lua's own in upvalue 1. The arguments are
// checked here, where Lua's messages name this function.
int resume_marked(lua_State *L)
{
    lua_State *coroutine = lua_tothread(L, 1);
    luaL_argcheck(L, coroutine != nullptr, 1, "coroutine expected");
    CallScope running(coroutine);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// The function coroutine.wrap returns: Lua's own in upvalue 1, its coroutine
// in upvalue 2.
int wrapped_marked(lua_State *L)
{
    CallScope running(lua_tothread(L, lua_upvalueindex(2)));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    if (lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0) != 0) {
        // Lua's function puts its caller's position before the message;
        // its caller is this function now, which has none.
        if (lua_isstring(L, -1)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        lua_error(L);
    }
    return lua_gettop(L);
}

// coroutine.wrap(f): Lua's own in upvalue 1, whose function keeps the
// coroutine in its first upvalue. The argument is checked here, as resume's.
int wrap_marked(lua_State *L)
{
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    lua_getupvalue(L, -1, 1);
    lua_pushcclosure(L, &wrapped_marked, 2);
    return 1;
}

} // namespace

RunningCall running_call()
{
    RunningCall call;
    call.number = t_number.load(std::memory_order_acquire);
    const CallScope *innermost = t_innermost.load(std::memory_order_acquire);
    call.state = innermost != nullptr ? innermost->state() : nullptr;
    return call;
}

void interrupt(const RunningCall &call, const char *message)
{
    if (call.state == nullptr || call.number != t_number.load(std::memory_order_acquire) ||
        t_innermost.load(std::memory_order_acquire) == nullptr)
        return;   // that call has ended
    if (saved_for.exchange(call.number) != call.number)
        saved_count.store(0, std::memory_order_release);
    target_message.store(message);
    target_number.store(call.number, std::memory_order_release);
    for (const CallScope *scope = t_innermost.load(std::memory_order_acquire); scope != nullptr;
         scope = scope->outer())
        hook_state(scope->state());
}

bool interrupt_raised() { return raised.load(); }

void follow_coroutines(lua_State *L)
{
    lua_getglobal(L, "coroutine");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "resume");
        lua_pushcclosure(L, &resume_marked, 1);
        lua_setfield(L, -2, "resume");
        lua_getfield(L, -1, "wrap");
        lua_pushcclosure(L, &wrap_marked, 1);
        lua_setfield(L, -2, "wrap");
    }
    lua_pop(L, 1);
}

CallScope::CallScope(lua_State *L) : _state(L), _outer(t_innermost.load(std::memory_order_acquire))
{
    if (_outer == nullptr)
        t_number.fetch_add(1, std::memory_order_acq_rel);
    t_innermost.store(this, std::memory_order_release);
}

CallScope::~CallScope() { t_innermost.store(_outer, std::memory_order_release); }

} // namespace vko::script
