#pragma once

// Ends a script call that does not return, from outside it. A signal handler
// on the thread that runs the call asks; the call raises a script error at
// its next instruction, and at every one after while it runs, so that a
// pcall inside it cannot keep it alive. Calls are counted where they cross
// the engine's protected boundary; the coroutines a script resumes count as
// part of the call that resumed them, so a loop inside one ends the same way.

#include <cstdint>

struct lua_State;

namespace vko::script {

// The outermost protected call the calling thread is in: its number, which
// changes with every outermost call, and the state of the innermost one (the
// state that runs now); a null state outside any.
struct RunningCall {
    lua_State *state = nullptr;
    uint64_t number = 0;
};

// Async-signal-safe.
RunningCall running_call();

// Every state of the call, each coroutine it is inside included, raises the
// message as a script error at its next instruction; a call made later is
// left alone. Async-signal-safe, on the call's thread.
void interrupt(const RunningCall &call, const char *message);

// True once an interrupt has raised its error: the error is not the
// script's own, and nothing may recover from it.
bool interrupt_raised();

// Replaces coroutine.resume and coroutine.wrap of the state with ones that
// mark the coroutine they run, so that an interrupt reaches it.
void follow_coroutines(lua_State *L);

// Marks a state as running on the calling thread until the scope ends: a
// protected call, or a coroutine a script resumed. The scopes of a thread
// form a chain on its stack, innermost first.
class CallScope {
public:
    explicit CallScope(lua_State *L);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

    lua_State *state() const { return _state; }
    const CallScope *outer() const { return _outer; }

private:
    lua_State *_state;
    const CallScope *_outer;
};

} // namespace vko::script
