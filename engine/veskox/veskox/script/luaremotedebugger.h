#pragma once

// The remote debugger's front: the one process-wide object that script
// threads call when they start and end a state. It owns the connection to
// the debugging client (luaremoteconnection.h), the breakpoints the client
// set, the debugger of the attached state and the profiler of the main
// state (luaprofiler.h).
//
// The debugger (LuaRemoteDebuggerImpl) serves the client while the script
// is stopped: stack snapshots, variables and their children, changes of
// variables, steps. Its watcher thread reads the Suspend channel so that a
// client can stop a running script. A request the debugger cannot serve (an
// unknown variable id, a stale entry, a malformed line) is answered on
// Request with a line "error <text>" after the "ok"; the script stays
// stopped.
//
// It acts only when enabled, and then only for the state attached on its
// debugger thread, a thread-registry index (none at first). The settings
// key "remote_debugger_enabled" = "true", or enable() from the command
// line, names the main thread: attaching the main state then opens the
// listeners and holds that thread until a client has connected and sent
// "resume". Disabled, nothing listens.

#include "veskox/script/debugvariable.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/luaprofiler.h"
#include "veskox/script/luaremoteconnection.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class LuaRemoteDebuggerImpl;
class ManualResetEvent;

// Called at every stop with its argument.
using LuaSuspensionCallback = void (*)(int argument);

// One request line of a stopped script, as the debugger reads it. "set"
// and "clear" are the front's (LuaRemoteDebugger::handle_breakpoint_request).
struct LuaDebugRequest {
    enum Kind { OTHER, STEP_INTO, STEP_OVER, STEP_RETURN, RESUME, STACK, CHANGE, CHILDREN, REFRESH, EXIT, MALFORMED };

    Kind kind = OTHER;
    int32_t id = 0;
    std::string value;   // the value text of a change
    std::string error;   // why a line is MALFORMED

    // The command words match at the start of the line, "exit" only whole.
    // "children@<id>", "refresh@<id>"; "chg@<id>?@<value>", where the
    // character before the second '@' is no part of the id.
    static LuaDebugRequest parse(const std::string &line);
    // Pushes the value a change assigns: nil, true, false (any case), a
    // text between two '"', else the number the text starts with (0 for
    // none). It never compiles or runs the text.
    static void push_value(lua_State *L, const std::string &text);
};

// Serves "children", "refresh" and "chg" against the variables of a stop:
// answers on Request, a change's events on Event. A failure is answered
// "error <text>" on Request and changes nothing. True when a variable was
// changed (the snapshot is then due again).
bool serve_variable_request(lua_State *L, const LuaDebugRequest &request, DebugVariableTable &variables,
                            LuaRemoteChannel &request_channel, LuaRemoteChannel &event_channel);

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
    bool enabled() const;
    int32_t debugger_thread_index() const;

    // Called by a thread when it starts running a state. On the main thread
    // it makes the profiler for the state anew; enabled, on the debugger
    // thread, it connects to the client (waiting for it) and runs the
    // opening exchange. A null state raises "No state passed.".
    void attach(lua_State *L);
    // Called by a thread when it stops running its state; on the debugger
    // thread the debugger goes, the connection stays for the next attach.
    void detach();
    // lua_resume of a coroutine of the debugged state, with the debugger
    // following into the coroutine for the call.
    int resume(lua_State *coroutine, int argument_count);

    void add_breakpoint(const std::string &file, int32_t line);
    void remove_breakpoint(const std::string &file, int32_t line);
    // Takes "set L<line> @<file>" and "clear L<line> @<file>"; false for any
    // other line.
    bool handle_breakpoint_request(const std::string &line);
    const std::vector<Breakpoint> &breakpoints() const;

    // Recording starts when the main state is attached (two frames more).
    bool profile_on_attach() const;
    void set_profile_on_attach(bool on);

    void set_suspension_callback(LuaSuspensionCallback callback, int argument);

    LuaProfiler *profiler() const;
    LuaRemoteDebuggerImpl *debugger() const;
    LuaRemoteConnection *connection() const;
    lua_State *main_state() const;
    // The state last attached while disabled on the thread of that index.
    lua_State *attached_state(int index) const;

    struct State;

private:
    std::unique_ptr<State> _state;
};

// The debugger of one state: a LuaDebugger whose suspension handler serves
// the client while the script is stopped.
class LuaRemoteDebuggerImpl : public LuaDebugger {
public:
    // Logged once when a quit request (SIGTERM, SIGINT, SIGHUP) ends a stop,
    // or meets the script at one: the script runs on without stopping again
    // and the client's connection is closed.
    static constexpr const char *QUIT_REQUESTED = "Quit requested while a script was stopped";

    // Why the script stops next.
    enum SuspendReason { STOP_REQUESTED = 0, BREAKPOINT = 1, STEPPED_OVER = 2, STEPPED_INTO = 3, STEPPED_OUT = 4 };

    // One frame and, through it, all frames above it.
    class LuaDebugStack : public LuaDebugStreamable {
    public:
        // The frame at the level (0: the running function) and the frames
        // above; invalid when there is no such frame. Variable ids are given
        // from the outermost frame inward.
        LuaDebugStack(LuaDebugger &debugger, DebugVariableTable &table, int level);
        ~LuaDebugStack() override;
        LuaDebugStack(const LuaDebugStack &) = delete;
        LuaDebugStack &operator=(const LuaDebugStack &) = delete;

        // The frame line, its locals, upvalues and globals, then the next
        // frame, and so on outward.
        void send(LuaRemoteChannel &channel) override;
        // Valid frames in the chain.
        int32_t frame_count() const;

        bool valid() const;
        int32_t level() const;
        int32_t current_line() const;
        const std::string &file() const;
        const std::string &function_name() const;
        const std::string &what_name() const;
        const LuaDebugStack *next() const;
        const std::vector<std::unique_ptr<DebugVariable>> &locals() const;
        const std::vector<std::unique_ptr<DebugVariable>> &upvalues() const;
        const DebugVariable *globals() const;

        struct State;

    private:
        LuaDebugStack();
        void describe(int level, const lua_Debug &record);
        void make_variables(lua_State *L, DebugVariableTable &table);

        std::unique_ptr<State> _state;
    };

    // With the watcher, the thread "vkoLuaDbgHelper" reads the Suspend
    // channel (the thread manager must exist). The front's breakpoint
    // requests and profiler are the owner's.
    LuaRemoteDebuggerImpl(LuaRemoteDebugger &front, LuaRemoteConnection *connection, lua_State *L,
                          LuaSuspensionCallback callback, int argument, bool start_watcher);
    // Stops the watcher and waits for it.
    ~LuaRemoteDebuggerImpl() override;

    void set_step(int reason, int mode);
    int suspend_reason() const;

    struct State;

protected:
    void suspend() override;
    void stop_requested() override;

private:
    enum class After { STAY, STEP, CHANGED };
    After serve(const std::string &line, LuaDebugStack *snapshot, DebugVariableTable &variables,
                std::string &reply);
    void leave_for_quit();
    // Closes what is left of the client's connection.
    void drop_client();
    static uint32_t watcher_entry(void *debugger);
    void watch();

    std::unique_ptr<State> _state;
};

} // namespace vko
