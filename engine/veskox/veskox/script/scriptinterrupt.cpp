#include "veskox/script/scriptinterrupt.h"

#include "lua.h"

#include <atomic>

namespace vko::script {

namespace {

// A signal handler of the same thread reads these: atomics, so that the
// compiler keeps each write whole and in order.
thread_local std::atomic<lua_State *> t_state{nullptr};
thread_local std::atomic<uint64_t> t_number{0};

// Only the thread that runs the scripts interrupts, from its own signal
// handler; its hook reads them.
std::atomic<uint64_t> target_number{0};
std::atomic<const char *> target_message{nullptr};
std::atomic<bool> raised{false};

// The hook that was there before ours (a debugger's): it still gets its
// events, and it is put back when the call has ended on its own.
std::atomic<lua_State *> previous_state{nullptr};
std::atomic<lua_Hook> previous_hook{nullptr};
std::atomic<int> previous_mask{0};
std::atomic<int> previous_count{0};

void restore_previous_hook(lua_State *L)
{
    if (previous_state.load(std::memory_order_acquire) == L)
        lua_sethook(L, previous_hook.load(), previous_mask.load(), previous_count.load());
    else
        lua_sethook(L, nullptr, 0, 0);
}

void interrupt_hook(lua_State *L, lua_Debug *ar)
{
    if (ar->event != LUA_HOOKCOUNT) {
        const lua_Hook previous = previous_hook.load();
        if (previous != nullptr && previous_state.load(std::memory_order_acquire) == L)
            previous(L, ar);
        return;
    }
    if (t_state.load(std::memory_order_acquire) == nullptr ||
        t_number.load(std::memory_order_acquire) != target_number.load(std::memory_order_acquire)) {
        restore_previous_hook(L);   // the call returned before its turn came
        return;
    }
    raised.store(true);
    lua_pushstring(L, target_message.load());
    lua_error(L);
}

} // namespace

RunningCall running_call()
{
    RunningCall call;
    call.number = t_number.load(std::memory_order_acquire);
    call.state = t_state.load(std::memory_order_acquire);
    return call;
}

void interrupt(const RunningCall &call, const char *message)
{
    lua_State *L = call.state;
    if (L == nullptr)
        return;
    target_message.store(message);
    target_number.store(call.number, std::memory_order_release);
    if (lua_gethook(L) != &interrupt_hook) {
        previous_hook.store(lua_gethook(L));
        previous_mask.store(lua_gethookmask(L));
        previous_count.store(lua_gethookcount(L));
        previous_state.store(L, std::memory_order_release);
    }
    const int previous = previous_state.load() == L ? previous_mask.load() : 0;
    lua_sethook(L, &interrupt_hook, previous | LUA_MASKCOUNT, 1);
}

bool interrupt_raised() { return raised.load(); }

CallScope::CallScope(lua_State *L) : _outer(t_state.load(std::memory_order_acquire))
{
    if (_outer == nullptr)
        t_number.fetch_add(1, std::memory_order_acq_rel);
    t_state.store(L, std::memory_order_release);
}

CallScope::~CallScope() { t_state.store(_outer, std::memory_order_release); }

} // namespace vko::script
