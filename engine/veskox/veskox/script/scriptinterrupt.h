#pragma once

// Ends a script call that does not return, from outside it. A signal handler
// on the thread that runs the call asks; the call raises a script error at
// its next instruction, and at every one after while it runs, so that a
// pcall inside it cannot keep it alive. Calls are counted where they cross
// the engine's protected boundary.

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

// The call raises the message as a script error at its next instruction;
// a call made later is left alone. Async-signal-safe, on the call's thread.
void interrupt(const RunningCall &call, const char *message);

// True once an interrupt has raised its error: the error is not the
// script's own, and nothing may recover from it.
bool interrupt_raised();

// Marks a protected call of the calling thread for running_call().
class CallScope {
public:
    explicit CallScope(lua_State *L);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

private:
    lua_State *_outer;
};

} // namespace vko::script
