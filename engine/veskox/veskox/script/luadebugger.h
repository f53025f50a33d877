#pragma once

// The base of the script debugging tools. A debugger serves one state: it
// prints the script call stack and the source around a frame, and through
// Lua's debug hook it stops on line breakpoints and steps, calling suspend()
// whenever it stops. Instances that only print are made on the stack
// wherever a trace is wanted; they install nothing.

#include "lauxlib.h"
#include "lua.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vko {

// A chunk's source as debuggers name it: one leading '@' dropped and, with
// names_only, only the part after the last separator.
std::string source_name(const char *source, bool names_only);

// The names-only switch of what the debugging tools report (remote events
// and snapshots, profiler records); true at start. Breakpoints always match
// by bare file name, whatever it says.
bool source_names_only();
void set_source_names_only(bool names_only);

// Lines first to last of a chunk's source (counted from 1): read from the
// file of that name when the file system holds one (from_file tells),
// otherwise taken from the source, which is then the chunk's text.
std::vector<std::string> source_lines(const char *source, int first, int last, bool *from_file = nullptr);

// The stack of the script that called the running C function, one line per
// frame: what one-time warnings append so that the caller can be found.
std::string script_call_stack_text(lua_State *L);

// Given to lua_sethook: hands the event to every live debugger of the state.
void lua_debug_hook(lua_State *L, lua_Debug *ar);

class LuaDebugger {
public:
    enum StepMode { RUN = 0, STEP_RETURN = 1, STEP_INTO = 2, STEP_OVER = 3, STOP_ON_CALLS = 4 };

    struct LineBreakpoint {
        std::string file;
        int32_t line;
    };

    // With the environment, builds a table through which code reads and
    // writes the locals of the running functions by name.
    explicit LuaDebugger(lua_State *L, bool with_environment = false);
    virtual ~LuaDebugger();
    LuaDebugger(const LuaDebugger &) = delete;
    LuaDebugger &operator=(const LuaDebugger &) = delete;

    // One line per frame from the level outward; empty without frames.
    std::string stack_trace(int level) const;
    // "name() source:line" of one frame, or empty.
    std::string where(int level) const;
    // The lines around the current line of the first script frame at or
    // above the level.
    std::string source_excerpt(int level, int lines_before, int lines_after) const;
    // The frame filled with "nSlu"; a negative level inside the hook is the
    // event's own record.
    std::optional<lua_Debug> frame_info(int level) const;

    void add_line_breakpoint(const std::string &file, int line);
    void remove_line_breakpoint(const std::string &file, int line);
    const std::vector<LineBreakpoint> &line_breakpoints() const { return _breakpoints; }

    int step_mode() const { return _step_mode; }
    // Takes effect with the next update_hook().
    void set_step_mode(int mode) { _step_mode = mode; }
    void update_hook();
    int installed_mask() const { return _installed_mask; }
    // Serves another state of the same script from now on (a coroutine
    // while it is resumed); the hook is installed there anew.
    void set_state(lua_State *L);

    // Any thread may ask for a stop at the next executed line; the state's
    // own thread takes the request at its next hook event. Only that thread
    // ever installs the hook: Lua's hook fields are not safe to write while
    // the state runs.
    void request_stop();
    // While requests are taken, a count hook stays installed so that a
    // script running without breakpoints still sees them.
    void take_requests(bool on);

    // The decision on one hook event.
    void on_hook(lua_Debug *ar);

    lua_State *state() const { return _state.load(std::memory_order_acquire); }
    // Registry reference of the locals environment; LUA_NOREF when none.
    int environment_reference() const { return _environment; }

protected:
    // Called when execution stops; it may set a new mode and update the
    // hook before the script goes on.
    virtual void suspend() {}
    // Called on the state's thread when it takes a stop request.
    virtual void stop_requested() { begin_step(STEP_INTO); }
    lua_Debug *current_record() const { return _current; }
    // A new step in the mode, counted from here: depth 0, nothing entered;
    // the hook follows the mode. The state's thread only.
    void begin_step(int mode);

private:
    void build_environment();

    std::atomic<int32_t> _step_mode{RUN};
    std::atomic<int32_t> _installed_mask{0};
    std::atomic<int32_t> _depth{0};
    std::atomic<bool> _entered{false};
    std::atomic<bool> _stop_request{false};
    bool _taking_requests = false;
    lua_Debug *_current = nullptr;
    std::atomic<lua_State *> _state;
    int _environment = LUA_NOREF;
    std::vector<LineBreakpoint> _breakpoints;
};

// "\n\nSCRIPT_STACK\n\n<trace>\n" while the main thread is inside a script
// call, empty otherwise: the context that file errors carry.
std::string main_thread_script_stack();

} // namespace vko
