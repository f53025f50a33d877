#pragma once

// The remote debugger's front: the one process-wide object that script
// threads call when they start and end a state. It owns the connection to
// the debugging client (luaremoteconnection.h), the breakpoints the client
// set, and the profiler of the main state (luaprofiler.h).
//
// It acts only when enabled, and then only for the state attached on its
// debugger thread, a thread-registry index (none at first). The settings
// key "remote_debugger_enabled" = "true", or enable() from the command
// line, names the main thread: attaching the main state then opens the
// listeners and holds that thread until a client has connected and sent
// "resume". Disabled, nothing listens.

#include "veskox/script/luaprofiler.h"
#include "veskox/script/luaremoteconnection.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class LuaRemoteDebugger {
public:
    // No thread of the registry holds this index.
    static constexpr int32_t NO_DEBUGGER_THREAD = 4;
    // Thread-registry indices whose states are kept while disabled.
    static constexpr int STATE_SLOTS = 4;
    // A client cannot make the list grow without bound.
    static constexpr size_t MAX_BREAKPOINTS = 4096;

    struct Breakpoint {
        std::string file;   // as the client sent it
        int32_t line;
    };

    // The process's front: made on first use, never destroyed.
    static LuaRemoteDebugger &instance();

    // Enabled for the main thread when the settings say so.
    LuaRemoteDebugger();
    ~LuaRemoteDebugger();
    LuaRemoteDebugger(const LuaRemoteDebugger &) = delete;
    LuaRemoteDebugger &operator=(const LuaRemoteDebugger &) = delete;

    // Remote debugging of the state attached on the thread of that registry
    // index: the entry point of the command-line option.
    void enable(int32_t debugger_thread_index = MAIN_THREAD);
    bool enabled() const { return _enabled; }
    int32_t debugger_thread_index() const { return _debugger_thread_index; }

    // Called by a thread when it starts running a state. On the main thread
    // it makes the profiler for the state anew; enabled, on the debugger
    // thread, it connects to the client (waiting for it) and runs the
    // opening exchange. A null state raises "No state passed.".
    void attach(lua_State *L);
    // Called by a thread when it stops running its state.
    void detach();

    void add_breakpoint(const std::string &file, int32_t line);
    void remove_breakpoint(const std::string &file, int32_t line);
    // Takes "set L<line> @<file>" and "clear L<line> @<file>"; false for any
    // other line.
    bool handle_breakpoint_request(const std::string &line);
    const std::vector<Breakpoint> &breakpoints() const { return _breakpoints; }

    // Recording starts when the main state is attached (two frames more).
    bool profile_on_attach() const { return _profile_on_attach; }
    void set_profile_on_attach(bool on) { _profile_on_attach = on; }

    LuaProfiler *profiler() const { return _profiler.get(); }
    LuaRemoteConnection *connection() const { return _connection.get(); }
    lua_State *main_state() const { return _main_state; }
    // The state last attached while disabled on the thread of that index.
    lua_State *attached_state(int index) const;

private:
    // The lowest registry index from 0 to 3 the calling thread holds, or -1.
    static int calling_thread_index();
    void start_profile();
    void connect();
    // Serves requests until the client says "resume"; false when Request
    // closes first.
    bool opening_exchange();

    bool _enabled = false;
    std::unique_ptr<LuaRemoteConnection> _connection;
    lua_State *_states[STATE_SLOTS] = {};
    lua_State *_main_state = nullptr;
    std::unique_ptr<LuaProfiler> _profiler;
    std::vector<Breakpoint> _breakpoints;
    bool _profile_on_attach = false;
    int32_t _debugger_thread_index = NO_DEBUGGER_THREAD;
};

} // namespace vko
