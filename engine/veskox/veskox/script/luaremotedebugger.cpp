/*
 * Serves a remote client that debugs Lua scripts. A front object keeps settings, breakpoints and
 * the connection, and attaching a state on the chosen thread opens that connection, runs an
 * opening exchange and builds the debugger proper. When the debugger stops a script, suspend()
 * blocks the script's thread, photographs the call stack and answers requests until the client
 * steps, resumes or goes away. A watcher thread reads the Suspend channel meanwhile, while Request
 * and Event belong to the script's thread. Breakpoints live in the front and are handed to each
 * new debugger, so they outlast a detach.
 */
#include "veskox/script/luaremotedebugger.h"

#include "veskox/script/var.h"
#include "veskox/threads/manualresetevent.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/system.h"
#include "veskox/utility/text.h"

#include "platform/signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace vko {

namespace {

constexpr const char *SOURCE = "script/luaremotedebugger";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int STATE_PASSED_LINE = 94;
constexpr int SINGLE_STATE_LINE = 111;
constexpr int CHANGE_STACK_LINE = 379;
constexpr int VARIABLE_STACK_LINE = 456;

constexpr const char *WATCHER_THREAD = "vkoLuaDbgHelper";
// Bounds how long a "suspend" line lies unread while the script runs; the destructor does not wait
// for it, since it sets the stop event.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(100);
// Pause between two polls of the Request channel while a script is stopped, which keeps the
// waiting loop from spinning.
constexpr auto STOPPED_POLL = std::chrono::milliseconds(1);
// Locals asked for per frame, Lua's temporaries included.
constexpr int MAX_LOCALS = 99999;
// The leading '#' matters: describe() looks for it to recognise a frame without a script file of
// its own.
constexpr const char *UNMANAGED = "# Unmanaged #";

// The frames a recording started at attach covers, counted as the frame step counts.
constexpr int32_t PROFILE_ON_ATTACH_FRAMES = 2;

// Searching backwards from position 0 compares at the start alone, so the rest of the text is not
// scanned. Longer words match too: "stack 1" starts with "stack".
bool starts_with(const std::string &text, const char *word) { return text.rfind(word, 0) == 0; }

// The number at the start of the text as atoi reads it (leading blanks,
// a sign, digits up to the first other character), saturated.
int32_t leading_number(const std::string &text, size_t at)
{
    // A start at or past the end of the text skips each loop below and yields 0.
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    int64_t value = 0;
    // The cap is one above the largest int32_t, so a negated value can still reach the smallest
    // one and the product stays far from overflowing 64 bits. "99999999999" stops at 2147483648
    // and is clamped to 2147483647; with a minus sign it becomes -2147483648.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t(std::numeric_limits<int32_t>::max()) + 1);
    value = negative ? -value : value;
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

} // namespace

LuaRemoteDebugger &LuaRemoteDebugger::instance()
{
    // Never destroyed: threads may still detach while the process ends.
    static LuaRemoteDebugger *front = new LuaRemoteDebugger;
    return *front;
}

// Holds what outlives a single attached state. The public methods forward here, and the debugger
// proper comes back through the front for breakpoints and the profiler.
struct LuaRemoteDebugger::State {
    explicit State(LuaRemoteDebugger &front) : front(front) {}

    void enable(int32_t debugger_thread_index);
    lua_State *attached_state(int index) const;
    // The lowest registry index from 0 to 3 the calling thread holds, or -1.
    static int calling_thread_index();
    void attach(lua_State *L);
    void detach();
    int resume(lua_State *coroutine, int argument_count);
    void set_suspension_callback(LuaSuspensionCallback callback, int argument);
    void start_profile();
    // False when the client left before the opening exchange ended.
    bool connect();
    // Serves requests until the client says "resume"; false when Request
    // closes first.
    bool opening_exchange();
    bool handle_breakpoint_request(const std::string &line);
    void add_breakpoint(const std::string &file, int32_t line);
    void remove_breakpoint(const std::string &file, int32_t line);

    LuaRemoteDebugger &front;
    bool _enabled = false;
    // Declared before _debugger so that it is destroyed after it: the debugger's watcher thread
    // reads a channel of this connection until it is joined. It also survives detach(), and the
    // next attach reuses it while the client is still there.
    std::unique_ptr<LuaRemoteConnection> _connection;
    // Null unless a state is attached on the debugger thread; attach() refuses a second one and
    // detach() resets it.
    std::unique_ptr<LuaRemoteDebuggerImpl> _debugger;
    // Written only while debugging is off, by the registry index of the calling thread; with
    // debugging on, attach() leaves the slots alone.
    lua_State *_states[STATE_SLOTS] = {};
    lua_State *_main_state = nullptr;
    std::unique_ptr<LuaProfiler> _profiler;
    // Holds no duplicates and at most MAX_BREAKPOINTS entries. This is the lasting list; a live
    // debugger gets its own copy of the changes.
    std::vector<Breakpoint> _breakpoints;
    // Handed over when a debugger is built, so a change made while a state is attached takes
    // effect at the next attach.
    LuaSuspensionCallback _suspension_callback = nullptr;
    int _suspension_argument = 0;
    // Works once: start_profile() clears it, and a later attach records only if it is set again.
    bool _profile_on_attach = false;
    int32_t _debugger_thread_index = NO_DEBUGGER_THREAD;
};

LuaRemoteDebugger::LuaRemoteDebugger() : _state(std::make_unique<State>(*this))
{
    if (ConfigFile::get_bool("remote_debugger_enabled", false))
        enable(MAIN_THREAD);
}

LuaRemoteDebugger::~LuaRemoteDebugger() = default;

// Only notes the choice. A state that is already attached is not picked up; the thread has to call
// attach() afterwards.
void LuaRemoteDebugger::State::enable(int32_t debugger_thread_index)
{
    _enabled = true;
    _debugger_thread_index = debugger_thread_index;
}

lua_State *LuaRemoteDebugger::State::attached_state(int index) const
{
    return index >= 0 && index < STATE_SLOTS ? _states[index] : nullptr;
}

int LuaRemoteDebugger::State::calling_thread_index()
{
    for (int index = 0; index < STATE_SLOTS; ++index) {
        if (ThreadRegistry::in_thread(index))
            return index;
    }
    return -1;
}

// The main thread gets a profiler whether or not debugging is on. After that, debugging off means
// the state is merely noted, and debugging on means that the debugger thread alone goes further,
// possibly blocking in connect() until the client says "resume".
void LuaRemoteDebugger::State::attach(lua_State *L)
{
    if (L == nullptr)
        raise_assertion(SOURCE, STATE_PASSED_LINE, "L_", "No state passed.");
    if (ThreadRegistry::in_thread(MAIN_THREAD)) {
        _main_state = L;
        // Resetting first also keeps two profilers from existing at once, since make_unique would
        // otherwise build the new one before the assignment destroyed the old.
        _profiler.reset();   // dumps a recording that still runs
        _profiler = std::make_unique<LuaProfiler>(L);
        if (_profile_on_attach)
            start_profile();
    }
    // Threads outside the registry slots get index -1 and are passed over.
    if (!_enabled) {
        const int index = calling_thread_index();
        if (index >= 0)
            _states[index] = L;
        return;
    }
    if (!ThreadRegistry::in_thread(_debugger_thread_index))
        return;
    // Checked before the connection is touched, so a second attach without a detach() raises and
    // leaves the running session as it was.
    if (_debugger != nullptr)
        raise_assertion(SOURCE, SINGLE_STATE_LINE, "_debugger == 0", "Debugging multiple states is not implemented.");
    // A client that left, or broke the framing, makes way for the next.
    if (_connection == nullptr || !_connection->still_connected()) {
        if (!connect())
            return;
    }
    // The front is passed along so that breakpoint requests arriving during a stop end up in the
    // same list. The final argument starts the watcher thread.
    _debugger = std::make_unique<LuaRemoteDebuggerImpl>(front, _connection.get(), L, _suspension_callback,
                                                        _suspension_argument, true);
    // Breakpoints received in the opening exchange are in this list too: no debugger existed then
    // to take them directly.
    for (const Breakpoint &b : _breakpoints)
        _debugger->add_line_breakpoint(b.file, b.line);
}

// Must run on the thread that attached, because the slot or debugger to release is found from the
// calling thread. With debugging on, resetting the debugger joins its watcher, while the
// connection stays open for the next attach.
void LuaRemoteDebugger::State::detach()
{
    const int index = calling_thread_index();
    if (index < 0)
        return;
    if (!_enabled)
        _states[index] = nullptr;
    else if (ThreadRegistry::in_thread(_debugger_thread_index) && _connection != nullptr)
        _debugger.reset();
}

// Points the debugger at the coroutine while it runs, so that a stop inside it shows the
// coroutine's frames. Calls from other threads, or with nothing attached, go straight to
// lua_resume.
int LuaRemoteDebugger::State::resume(lua_State *coroutine, int argument_count)
{
    if (!ThreadRegistry::in_thread(_debugger_thread_index) || _connection == nullptr || _debugger == nullptr)
        return lua_resume(coroutine, argument_count);
    lua_State *previous = _debugger->state();
    _debugger->set_state(coroutine);
    // Restores the state in a destructor so that it also happens when an exception leaves
    // lua_resume. Nested resumes unwind in order: main resumes A, A resumes B, and the debugger's
    // state goes main, A, B, A, main.
    struct PutBack {
        LuaRemoteDebuggerImpl &debugger;
        lua_State *state;
        ~PutBack() { debugger.set_state(state); }
    } put_back{*_debugger, previous};
    return lua_resume(coroutine, argument_count);
}

void LuaRemoteDebugger::State::set_suspension_callback(LuaSuspensionCallback callback, int argument)
{
    _suspension_callback = callback;
    _suspension_argument = argument;
}

// Needs _profiler to exist; attach() calls it right after making one.
void LuaRemoteDebugger::State::start_profile()
{
    _profile_on_attach = false;
    LuaProfiler &profiler = *_profiler;
    // An existing buffer is kept; allocation happens only when there is none.
    if (profiler.call_records() == nullptr)
        profiler.allocate(LuaProfiler::default_buffer_size());
    profiler.set_dump_to_file(true);
    profiler.set_stats_file(false);
    // Adds to the frame count already set instead of replacing it: a count of 3 becomes 5.
    LuaProfiler::set_frames_to_profile(LuaProfiler::frames_to_profile() + PROFILE_ON_ATTACH_FRAMES);
    profiler.set_recording(true);
    profiler.set_peak(0.0f);
    profiler.set_busy(true);
    profiler.frame();
}

// Blocks until the client has finished the opening exchange. On false the caller gives up on this
// attach without an error, and the script runs undebugged until a later attach tries again.
bool LuaRemoteDebugger::State::connect()
{
    // The old connection goes before a new one is made, so the two do not overlap. No debugger can
    // be using it, as attach() has already checked that there is none.
    _connection.reset();
    try {
        _connection = std::make_unique<LuaRemoteConnection>();
    } catch (const ErrorWithCStack &e) {
        // A client that leaves before its channels are all up ends this
        // attach like one that leaves in the opening exchange, and so does a
        // quit request; the program runs on to the frame loop that quits.
        const bool quitting = std::strcmp(e.what(), LuaRemoteConnection::QUIT_REQUESTED) == 0;
        // The message text is what tells the two expected endings apart from real errors, so it
        // has to equal these constants exactly. Other errors go on to the caller, with _connection
        // left null.
        if (!quitting && std::strcmp(e.what(), LuaRemoteConnection::INTERRUPTED) != 0)
            throw;
        (quitting ? INF : WRN) << "[RemoteDebugger] " << e.what() << std::endl;
        return false;
    }
    INF << "[RemoteDebugger] Synchronizing breakpoints" << std::endl;
    // Every new client starts with source names only; an "identify" line in the opening exchange
    // turns that off. The setting must be in place before breakpoints and stops are reported.
    set_source_names_only(true);
    _connection->event().send_line("started", true);
    // Both are tested because the client may say "resume" and be gone by the time it is to be
    // answered.
    if (!opening_exchange() || !_connection->connected()) {
        if (platform::quit_signal_received())
            INF << "[RemoteDebugger] " << LuaRemoteConnection::QUIT_REQUESTED << std::endl;
        _connection->close();   // what is left of it goes too: the client hears so
        return false;
    }
    _connection->event().send_line("resumed client", true);
    INF << "[RemoteDebugger] Resumed" << std::endl;
    return true;
}

// Reads with waiting, as the script has not started and there is nothing else to do on this
// thread. Breakpoints set here are only stored; attach() passes them on once the debugger exists.
bool LuaRemoteDebugger::State::opening_exchange()
{
    LuaRemoteChannel &request = _connection->request();
    std::string line;
    while (request.read_line(line, true)) {
        // The acknowledgement goes out before the line is looked at, as in suspend(). A line
        // nobody recognises therefore gets an ok and nothing more.
        request.send_ok(true);
        if (handle_breakpoint_request(line))
            continue;
        if (starts_with(line, "stack")) {
            request.send_line("", true);   // no script is stopped: no frames
        } else if (starts_with(line, "identify")) {
            INF << "[RemoteDebugger] Identify!" << std::endl;
            set_source_names_only(false);
        } else if (line == "resume") {
            // Compared whole here, whereas LuaDebugRequest::parse() accepts a mere prefix during a
            // stop.
            return true;
        }
    }
    return false;
}

// Returns whether the line was a breakpoint request, not whether it worked: a malformed one is
// logged and still counts as handled, so callers do not try it as something else.
bool LuaRemoteDebugger::State::handle_breakpoint_request(const std::string &line)
{
    const bool set = starts_with(line, "set");
    if (!set && !starts_with(line, "clear"))
        return false;
    // "set L12 @a.lua": the number after the first 'L', the file after the first '@'.
    const size_t number = line.find('L');
    const size_t file = line.find('@');
    if (number == std::string::npos || file == std::string::npos) {
        WRN << "[RemoteDebugger] Malformed " << (set ? "set" : "clear") << " request" << std::endl;
        return true;
    }
    if (set)
        add_breakpoint(line.substr(file + 1), leading_number(line, number + 1));
    else
        remove_breakpoint(line.substr(file + 1), leading_number(line, number + 1));
    return true;
}

void LuaRemoteDebugger::State::add_breakpoint(const std::string &file, int32_t line)
{
    const auto same = [&](const Breakpoint &b) { return b.line == line && b.file == file; };
    // Tested before the limit, so repeating a known breakpoint is silent even when the list is
    // full.
    if (std::any_of(_breakpoints.begin(), _breakpoints.end(), same))
        return;
    if (_breakpoints.size() >= MAX_BREAKPOINTS) {
        WRN << "[RemoteDebugger] Too many breakpoints, not adding: " << file << " [" << line << "]" << std::endl;
        return;
    }
    INF << "[RemoteDebugger] Adding line breakpoint: " << file << " [" << line << "]" << std::endl;
    _breakpoints.push_back({file, line});
    // During a stop the debugger exists and must learn of the change at once; otherwise it would
    // only come with the next attach.
    if (_debugger != nullptr)
        _debugger->add_line_breakpoint(file, line);
}

// Clearing a breakpoint that is not in the list does nothing. File and line must both match
// exactly as they were set.
void LuaRemoteDebugger::State::remove_breakpoint(const std::string &file, int32_t line)
{
    const auto same = [&](const Breakpoint &b) { return b.line == line && b.file == file; };
    const auto it = std::find_if(_breakpoints.begin(), _breakpoints.end(), same);
    if (it == _breakpoints.end())
        return;
    INF << "[RemoteDebugger] Removing line breakpoint: " << file << " [" << line << "]" << std::endl;
    _breakpoints.erase(it);
    if (_debugger != nullptr)
        _debugger->remove_line_breakpoint(file, line);
}

void LuaRemoteDebugger::enable(int32_t debugger_thread_index) { _state->enable(debugger_thread_index); }
bool LuaRemoteDebugger::enabled() const { return _state->_enabled; }
int32_t LuaRemoteDebugger::debugger_thread_index() const { return _state->_debugger_thread_index; }
void LuaRemoteDebugger::attach(lua_State *L) { _state->attach(L); }
void LuaRemoteDebugger::detach() { _state->detach(); }
int LuaRemoteDebugger::resume(lua_State *coroutine, int argument_count)
{
    return _state->resume(coroutine, argument_count);
}
void LuaRemoteDebugger::add_breakpoint(const std::string &file, int32_t line) { _state->add_breakpoint(file, line); }
void LuaRemoteDebugger::remove_breakpoint(const std::string &file, int32_t line)
{
    _state->remove_breakpoint(file, line);
}
// Shared by the opening exchange and by a stopped debugger, which reaches the list through this
// call.
bool LuaRemoteDebugger::handle_breakpoint_request(const std::string &line)
{
    return _state->handle_breakpoint_request(line);
}
// This is the live list, not a copy: adding or removing a breakpoint while walking it invalidates
// the iterators.
const std::vector<LuaRemoteDebugger::Breakpoint> &LuaRemoteDebugger::breakpoints() const
{
    return _state->_breakpoints;
}
bool LuaRemoteDebugger::profile_on_attach() const { return _state->_profile_on_attach; }
void LuaRemoteDebugger::set_profile_on_attach(bool on) { _state->_profile_on_attach = on; }
void LuaRemoteDebugger::set_suspension_callback(LuaSuspensionCallback callback, int argument)
{
    _state->set_suspension_callback(callback, argument);
}
// Null until a state has been attached on the main thread, so callers have to check, as suspend()
// does.
LuaProfiler *LuaRemoteDebugger::profiler() const { return _state->_profiler.get(); }
LuaRemoteDebuggerImpl *LuaRemoteDebugger::debugger() const { return _state->_debugger.get(); }
LuaRemoteConnection *LuaRemoteDebugger::connection() const { return _state->_connection.get(); }
lua_State *LuaRemoteDebugger::main_state() const { return _state->_main_state; }
lua_State *LuaRemoteDebugger::attached_state(int index) const { return _state->attached_state(index); }

} // namespace vko

namespace vko {

namespace {

// Only the text is lowered, so the word must be given in lower case.
bool same_without_case(const std::string &text, const char *word)
{
    const size_t n = std::strlen(word);
    if (text.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char can hold for non-ASCII bytes.
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    }
    return true;
}

// The id after the line's first '@'; none without one.
bool id_after_at(const std::string &line, int32_t &id)
{
    const size_t at = line.find('@');
    if (at == std::string::npos)
        return false;
    id = text_to_int(line.c_str() + at + 1);
    return true;
}

// The decimal number the text starts with, as atof reads it; hexadecimal
// is not decimal, so "0x10" reads as its leading 0.
double decimal_number(const std::string &text)
{
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at != std::string::npos && (text[at] == '+' || text[at] == '-'))
        ++at;
    if (at != std::string::npos && at + 1 < text.size() && text[at] == '0' && (text[at + 1] | 0x20) == 'x')
        return 0.0;
    // Reads as far as the number goes: "12abc" gives 12, and "abc" gives 0 because nothing
    // converts.
    return std::strtod(text.c_str(), nullptr);
}

} // namespace

// Turns one line into a request without touching any Lua state. Words are matched as prefixes
// except "exit", which has to be the whole line. An unknown line keeps the default kind; a known
// word with missing parts becomes MALFORMED with an error text for the client.
LuaDebugRequest LuaDebugRequest::parse(const std::string &line)
{
    LuaDebugRequest request;
    const struct {
        const char *word;
        Kind kind;
    } steps[] = {{"stepinto", STEP_INTO}, {"stepover", STEP_OVER}, {"stepreturn", STEP_RETURN}, {"resume", RESUME},
                 {"stack", STACK}};
    for (const auto &step : steps) {
        if (starts_with(line, step.word)) {
            request.kind = step.kind;
            return request;
        }
    }
    if (starts_with(line, "chg")) {
        // In "chg @7 @42" the marks are at 4 and 7, so the id is the 7 - 4 - 2 = 1 character after
        // the first mark, "7", and the value is "42".
        const size_t first = line.find('@');
        const size_t second = first == std::string::npos ? std::string::npos : line.find('@', first + 1);
        // An empty value is refused here, so an empty text has to be sent as quotes. Only the
        // first two '@' separate; later ones belong to the value.
        if (second == std::string::npos || second + 1 == line.size()) {
            request.kind = MALFORMED;
            request.error = "Malformed chg request";
            return request;
        }
        // The character just before the second '@' separates; with none
        // the id is read from nothing, which is 0.
        const size_t length = second >= first + 2 ? second - first - 2 : 0;
        request.kind = CHANGE;
        request.id = text_to_int(line.substr(first + 1, length).c_str());
        request.value = line.substr(second + 1);
        return request;
    }
    for (const auto &[word, kind] : {std::pair{"children", CHILDREN}, std::pair{"refresh", REFRESH}}) {
        if (starts_with(line, word)) {
            // The id is read while the kind is being chosen: without an '@' the request turns
            // MALFORMED and keeps its default id.
            request.kind = id_after_at(line, request.id) ? kind : MALFORMED;
            if (request.kind == MALFORMED)
                request.error = std::string("Malformed ") + word + " request";
            return request;
        }
    }
    if (line == "exit")
        request.kind = EXIT;
    return request;
}

// Pushes exactly one value, so the caller needs one free slot. The order of the tests decides the
// type: a bare nil is the Lua nil, while "nil" in quotes is a text of three characters.
void LuaDebugRequest::push_value(lua_State *L, const std::string &text)
{
    if (same_without_case(text, "nil")) {
        lua_pushnil(L);
    } else if (same_without_case(text, "true")) {
        lua_pushboolean(L, 1);
    } else if (same_without_case(text, "false")) {
        lua_pushboolean(L, 0);
    } else if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        // The length test keeps a lone quote, which is both first and last character, from giving
        // a length of -1. What lies between the quotes is taken byte for byte, with no escapes
        // resolved.
        lua_pushlstring(L, text.data() + 1, text.size() - 2);
    } else if (text == "\"") {
        lua_pushstring(L, "");   // a lone quote opens and closes an empty text
    } else {
        // Whatever is left is taken as a number, so an unquoted word such as abc stores 0 and not
        // a text.
        lua_pushnumber(L, static_cast<lua_Number>(decimal_number(text)));
    }
}

// Returns true only after a value was changed, which tells the caller that its snapshot is out of
// date. Failures are answered on the Request channel and return false, so the stop goes on.
bool serve_variable_request(lua_State *L, const LuaDebugRequest &request, DebugVariableTable &variables,
                            LuaRemoteChannel &request_channel, LuaRemoteChannel &event_channel)
{
    ScriptStackGuard guard(L);
    try {
        switch (request.kind) {
        case LuaDebugRequest::CHILDREN:
            variables.find(request.id).send_children(request_channel, variables);
            return false;
        case LuaDebugRequest::REFRESH:
            variables.find(request.id).send(request_channel);
            return false;
        case LuaDebugRequest::CHANGE: {
            DebugVariable &variable = variables.find(request.id);
            INF << "Changing: " << variable.display_path() << "\nTo: " << request.value << std::endl;
            if (!lua_checkstack(L, 2))
                raise_assertion(SOURCE, CHANGE_STACK_LINE, "lua_checkstack( L, 2 )", "Script stack overflow");
            // set_value() takes no argument: the value to store is the one just pushed, so nothing
            // may be pushed between these two lines.
            LuaDebugRequest::push_value(L, request.value);
            variable.set_value();
            // The script has not run, but the client is told that it resumed and stopped again.
            // suspend() then takes a new snapshot for the client's next "stack".
            event_channel.send_line("resumed client", true);
            event_channel.send_line("suspended step", true);
            return true;
        }
        case LuaDebugRequest::MALFORMED:
            WRN << "[RemoteDebugger] " << request.error << std::endl;
            request_channel.send_line("error " + request.error, true);
            return false;
        default:
            return false;
        }
    } catch (const std::exception &e) {
        // The client named something that is not there (or no longer): it
        // hears so, the stopped script is not touched.
        request_channel.send_line(std::string("error ") + e.what(), true);
        return false;
    }
}

// The frames -----------------------------------------------------------------

struct LuaRemoteDebuggerImpl::LuaDebugStack::State {
    bool valid = false;
    int32_t level = 0;
    int32_t current_line = 0;
    std::string file;
    std::string function_name;
    std::string what_name;
    // Each frame owns the one outside it, so the innermost frame owns the whole chain.
    std::unique_ptr<LuaDebugStack> next;
    std::vector<std::unique_ptr<DebugVariable>> locals;
    std::vector<std::unique_ptr<DebugVariable>> upvalues;
    std::unique_ptr<DebugVariable> globals;
    // Kept in the frame because its address is given to the DebugVariables. The State is on the
    // heap and stays put, so that address holds as long as the frame does.
    lua_Debug record{};
    bool found = false;
};

// Makes an empty frame that counts as not valid until describe() fills it.
LuaRemoteDebuggerImpl::LuaDebugStack::LuaDebugStack() : _state(std::make_unique<State>()) {}

LuaRemoteDebuggerImpl::LuaDebugStack::LuaDebugStack(LuaDebugger &debugger, DebugVariableTable &table, int level)
    : LuaDebugStack()
{
    // The chain is made without recursion: scripts may be thousands of
    // frames deep.
    std::optional<lua_Debug> record = debugger.frame_info(std::max(level, 0));
    // No such frame: the object stays not valid, has no next frame, and is skipped by
    // frame_count() and send().
    if (!record)
        return;
    describe(level, *record);
    // Remembers the frames in order from the innermost, because the chain links outward only and
    // the variables are made in the opposite direction.
    std::vector<LuaDebugStack *> frames{this};
    for (int l = std::max(level, 0) + 1; (record = debugger.frame_info(l)); ++l) {
        LuaDebugStack *outer = new LuaDebugStack;
        // Linked to its owner before anything that may throw. The delegated constructor has
        // already finished, so an exception from here on runs the destructor and frees the chain.
        frames.back()->_state->next.reset(outer);
        outer->describe(l, *record);
        frames.push_back(outer);
    }
    // Ids go from the outermost frame inward.
    lua_State *L = debugger.state();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        (*it)->make_variables(L, table);
}

// Takes the chain apart in a loop; letting each frame destroy its successor would recurse once per
// frame and could exhaust the native stack on deep scripts.
LuaRemoteDebuggerImpl::LuaDebugStack::~LuaDebugStack()
{
    std::unique_ptr<LuaDebugStack> next = std::move(_state->next);
    // The move empties the frame's own link before the frame is deleted, so its destructor finds
    // nothing further to free.
    while (next != nullptr)
        next = std::move(next->_state->next);
}

// Copies what the client is shown out of the record. Variables come later, in make_variables(),
// once the whole chain is known.
void LuaRemoteDebuggerImpl::LuaDebugStack::describe(int level, const lua_Debug &record)
{
    _state->record = record;
    _state->found = true;
    // Lua counts the running function as level 0, the client sees it as 1.
    _state->level = level + 1;
    const char *source = record.source;
    const bool at_file = source != nullptr && source[0] == '@';
    const size_t length = source != nullptr ? std::strlen(source) : 0;
    // A chunk loaded from text and a file ending in ".lua" get a source name. C functions
    // ("=[C]"), a missing source and files with another ending, such as "@a.dat", fall through to
    // UNMANAGED.
    if (source != nullptr && !at_file && std::strcmp(source, "=[C]") != 0)
        _state->file = source_name(source, source_names_only());
    else if (at_file && length >= 4 && std::strcmp(source + length - 4, ".lua") == 0)
        _state->file = source_name(source, source_names_only());
    else
        _state->file = UNMANAGED;
    _state->what_name = record.namewhat != nullptr ? record.namewhat : "";
    if (_state->what_name.empty() && !_state->file.empty() && _state->file[0] == '#')
        _state->what_name = at_file ? source : "???";
    _state->current_line = record.currentline;
    _state->function_name = record.name != nullptr ? record.name : "???";
    _state->valid = true;
}

// Reads the frame's values through the Lua stack, keeping few slots in use at a time. The four
// reserved slots suffice only because each DebugVariable takes its value off the stack when it is
// made.
void LuaRemoteDebuggerImpl::LuaDebugStack::make_variables(lua_State *L, DebugVariableTable &table)
{
    State &frame = *_state;
    if (!lua_checkstack(L, 4))
        raise_assertion(SOURCE, VARIABLE_STACK_LINE, "lua_checkstack( L, 4 )", "Script stack overflow");
    for (int i = 1; i <= MAX_LOCALS; ++i) {
        // Lua numbers locals from 1, and a null name marks the end with nothing pushed. The same
        // number is stored with the variable as its index.
        const char *name = lua_getlocal(L, &frame.record, i);
        if (name == nullptr)
            break;
        frame.locals.push_back(std::make_unique<DebugVariable>(L, table, name, nullptr, DebugVariable::LOCAL, i,
                                                               &frame.record, DebugVariable::NUMBER_KEY, false));
    }
    // 'u' fills in the number of upvalues and 'f' pushes the function, which lua_getupvalue needs.
    // The function's stack position is noted as an absolute index, since the values pushed above
    // it would shift a relative one.
    if (lua_getinfo(L, "uf", &frame.record)) {
        const int function = lua_gettop(L);
        for (int i = 1; i <= frame.record.nups; ++i) {
            const char *name = lua_getupvalue(L, function, i);
            if (name == nullptr)
                break;
            frame.upvalues.push_back(std::make_unique<DebugVariable>(L, table, name, nullptr, DebugVariable::UPVALUE,
                                                                     i, &frame.record, DebugVariable::NUMBER_KEY,
                                                                     false));
        }
        // Removes the function. This is right only if the upvalues pushed above it are already
        // gone.
        lua_pop(L, 1);
    }
    // The global table is reached through a pseudo-index, so it is pushed as an ordinary value for
    // the variable to take. Each frame gets its own entry for it.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    frame.globals = std::make_unique<DebugVariable>(L, table, "[GLOBAL]", nullptr, DebugVariable::GLOBALS, 0,
                                                    &frame.record, DebugVariable::OTHER_KEY, false);
}

bool LuaRemoteDebuggerImpl::LuaDebugStack::valid() const { return _state->valid; }
int32_t LuaRemoteDebuggerImpl::LuaDebugStack::level() const { return _state->level; }
int32_t LuaRemoteDebuggerImpl::LuaDebugStack::current_line() const { return _state->current_line; }
const std::string &LuaRemoteDebuggerImpl::LuaDebugStack::file() const { return _state->file; }
const std::string &LuaRemoteDebuggerImpl::LuaDebugStack::function_name() const { return _state->function_name; }
const std::string &LuaRemoteDebuggerImpl::LuaDebugStack::what_name() const { return _state->what_name; }
const LuaRemoteDebuggerImpl::LuaDebugStack *LuaRemoteDebuggerImpl::LuaDebugStack::next() const
{
    return _state->next.get();
}
const std::vector<std::unique_ptr<DebugVariable>> &LuaRemoteDebuggerImpl::LuaDebugStack::locals() const
{
    return _state->locals;
}
const std::vector<std::unique_ptr<DebugVariable>> &LuaRemoteDebuggerImpl::LuaDebugStack::upvalues() const
{
    return _state->upvalues;
}
const DebugVariable *LuaRemoteDebuggerImpl::LuaDebugStack::globals() const { return _state->globals.get(); }

// Counts the frames that send() writes, by the same test. The client gets this number before the
// frames, so the two must stay in step.
int32_t LuaRemoteDebuggerImpl::LuaDebugStack::frame_count() const
{
    int32_t count = 0;
    for (const LuaDebugStack *frame = this; frame != nullptr; frame = frame->_state->next.get())
        count += frame->_state->valid ? 1 : 0;
    return count;
}

void LuaRemoteDebuggerImpl::LuaDebugStack::send(LuaRemoteChannel &channel)
{
    for (LuaDebugStack *frame = this; frame != nullptr; frame = frame->_state->next.get()) {
        if (!frame->_state->valid)
            continue;
        channel.send_line(std::to_string(frame->_state->level) + "|" + frame->_state->file + "|" +
                              std::to_string(frame->_state->current_line) + "|" + frame->_state->function_name + "|" +
                              frame->_state->what_name + "|" + std::to_string(frame->_state->locals.size()) + "|" +
                              std::to_string(frame->_state->upvalues.size()),
                          true);
        for (const std::unique_ptr<DebugVariable> &local : frame->_state->locals)
            local->send(channel);
        for (const std::unique_ptr<DebugVariable> &upvalue : frame->_state->upvalues)
            upvalue->send(channel);
        // Used without a null check: a snapshot exists only if make_variables() succeeded for
        // every frame in it.
        frame->_state->globals->send(channel);
    }
}

// The debugger ----------------------------------------------------------------

struct LuaRemoteDebuggerImpl::State {
    State(LuaRemoteDebugger &front, LuaRemoteConnection *connection, LuaSuspensionCallback callback, int argument)
        : front(front), connection(connection), stop_event(std::make_unique<ManualResetEvent>()), callback(callback),
          callback_argument(argument)
    {
    }

    LuaRemoteDebugger &front;
    // Borrowed from the front, which keeps it open beyond this debugger's life.
    LuaRemoteConnection *connection;
    // Why the next stop happens. BREAKPOINT is the resting value; stepping and stop requests
    // overwrite it, and suspend() puts it back after reporting.
    std::atomic<int32_t> suspend_reason{BREAKPOINT};
    // Set by the script's thread and polled by the watcher, hence atomic.
    std::atomic<bool> connection_lost{false};
    // Makes the farewell in leave_for_quit() happen once, although suspend() may be entered again.
    bool left_for_quit = false;
    // Zero means that no watcher runs, and then the destructor has nothing to join.
    uint32_t watcher = 0;
    std::unique_ptr<ManualResetEvent> stop_event;
    LuaSuspensionCallback callback;
    int callback_argument;
};

LuaRemoteDebuggerImpl::LuaRemoteDebuggerImpl(LuaRemoteDebugger &front, LuaRemoteConnection *connection,
                                             lua_State *L, LuaSuspensionCallback callback, int argument,
                                             bool start_watcher)
    : LuaDebugger(L, true), _state(std::make_unique<State>(front, connection, callback, argument))
{
    if (!start_watcher)
        return;
    // Done before the thread is created, as the watcher may call request_stop() as soon as it
    // runs.
    take_requests(true);
    ThreadManager *manager = ThreadManager::instance();
    VKO_ASSERT(manager != nullptr, "no thread manager");
    // The new thread may use this object before the constructor returns. That works because
    // _state, which it reads first, was set in the initialiser list.
    _state->watcher = manager->create_thread(WATCHER_THREAD, &LuaRemoteDebuggerImpl::watcher_entry, this,
                                             ThreadManager::PRIORITY_NORMAL, 0);
    if (_state->watcher == 0) // the check reads as it did when the id was a member
        raise_assertion(SourceLocation::current(), "_watcher != 0", "Could not create thread");
}

// The watcher works on _state and the connection through a plain pointer to this object, so it
// must have ended before the members go.
LuaRemoteDebuggerImpl::~LuaRemoteDebuggerImpl()
{
    if (_state->watcher != 0) {
        // The watcher wakes on the event at once rather than at its next
        // period, and is joined like every engine thread.
        _state->stop_event->set();
        if (ThreadManager *manager = ThreadManager::instance())
            manager->wait_for_thread(_state->watcher);
    }
}

// Makes the script stop by way of a step into whatever runs next. The reason differs from
// BREAKPOINT, so the client is told "suspended step".
void LuaRemoteDebuggerImpl::stop_requested()
{
    _state->suspend_reason = STOP_REQUESTED;
    begin_step(STEP_INTO);
}

int LuaRemoteDebuggerImpl::suspend_reason() const { return _state->suspend_reason; }

// The reason is stored before the step begins, so that a stop caused by this step finds it already
// in place.
void LuaRemoteDebuggerImpl::set_step(int reason, int mode)
{
    _state->suspend_reason = reason;
    begin_step(mode);
}

uint32_t LuaRemoteDebuggerImpl::watcher_entry(void *debugger)
{
    static_cast<LuaRemoteDebuggerImpl *>(debugger)->watch();
    return 0;
}

// Body of the watcher thread. It ends when the destructor sets the stop event, the channel closes,
// or the script's thread reports the client lost.
void LuaRemoteDebuggerImpl::watch()
{
    LuaRemoteChannel &channel = _state->connection->suspend();
    // Only the Suspend channel is this thread's; Request and Event belong
    // to the state's thread, so their closing is noticed there.
    while (!_state->stop_event->wait_for(WATCH_PERIOD) && channel.connected() && !_state->connection_lost) {
        channel.flush(false);
        bool stop = false;
        std::string line;
        // Empties the channel before acting, so several "suspend" lines that arrived within one
        // period cause a single stop.
        while (channel.read_line(line, false))
            stop = stop || starts_with(line, "suspend");
        if (stop) {
            request_stop();
            INF << "[RemoteDebugger] Suspended" << std::endl;
        }
    }
    // An ordinary detach leaves the channel open, because the next debugger goes on using the same
    // connection.
    if (_state->connection_lost)
        channel.close();
}

// Runs on the script's thread and does not return until the client steps or resumes, the
// connection ends or a quit is signalled. The script stays stopped simply because this call has
// not returned.
void LuaRemoteDebuggerImpl::suspend()
{
    const LuaProfiler *profiler = _state->front.profiler();
    // While the profiler monitors or records, stops are passed over entirely: waiting for a client
    // would end up in the measured times.
    if (profiler != nullptr && (profiler->monitoring() || profiler->recording()))
        return;
    lua_State *L = state();
    lua_Debug here{};
    // The record of the running hook is preferred; without one the innermost frame is looked up,
    // and if that fails too the source is empty.
    if (current_record() != nullptr) {
        here = *current_record();
    } else if (std::optional<lua_Debug> record = frame_info(0)) {
        here = *record;
    }
    const char *source = here.source != nullptr ? here.source : "";
    if (platform::quit_signal_received()) {
        leave_for_quit();   // a run that quits stops nowhere
        return;
    }
    INF << "[RemoteDebugger] **** " << source << " [" << here.currentline << "] ****" << std::endl;
    if (_state->callback != nullptr)
        _state->callback(_state->callback_argument);

    LuaRemoteChannel &request = _state->connection->request();
    LuaRemoteChannel &event = _state->connection->event();
    if (_state->suspend_reason == BREAKPOINT)
        event.send_line("suspended breakpoint L" + std::to_string(here.currentline) + " @" +
                            source_name(source, source_names_only()),
                        true);
    else
        event.send_line("suspended step", true);
    // Back to the resting value, so a later stop that no step or request caused is reported as a
    // breakpoint. A step served below overwrites it again.
    _state->suspend_reason = BREAKPOINT;

    // Declared before the snapshot so that it is destroyed after it: the snapshot's variables were
    // made with this table. The reset and clear below keep the same order.
    DebugVariableTable variables;
    std::unique_ptr<LuaDebugStack> snapshot;
    std::string snapshot_error;
    bool due = true;
    std::string reply;
    while (_state->connection->connected() && !platform::quit_signal_received()) {
        // A snapshot is taken on the first pass and again after a changed value, not at each poll.
        if (due) {
            snapshot.reset();
            variables.clear();
            snapshot_error.clear();
            // A snapshot that cannot be made does not end the stop. The error is kept for the next
            // "stack" request, and the client can still step or resume.
            try {
                ScriptStackGuard guard(L);
                snapshot = std::make_unique<LuaDebugStack>(*this, variables, 0);
            } catch (const std::exception &e) {
                snapshot_error = e.what();
            }
            due = false;
        }
        std::string line;
        // Does not wait for a line, so the loop condition gets to notice a quit signal or a lost
        // connection.
        if (request.read_line(line, false)) {
            request.send_ok(true);
            // serve() uses the snapshot unchecked for a "stack" request, so this test must match
            // the same prefix that parse() uses.
            if (snapshot == nullptr && starts_with(line, "stack")) {
                request.send_line("error " + snapshot_error, true);
            } else {
                const After after = serve(line, snapshot.get(), variables, reply);
                if (after == After::STEP)
                    break;
                // Any other request leaves the snapshot and its ids as the client knows them.
                due = after == After::CHANGED;
            }
        }
        request.flush(true);
        event.flush(true);
        std::this_thread::sleep_for(STOPPED_POLL);
    }
    // Filled only by a step or resume. It is sent after the loop, as the last word before the
    // script goes on.
    if (!reply.empty())
        event.send_line(reply, true);
    // Quit is tested first because leave_for_quit() also drops the client; the other branch covers
    // a client that left by itself.
    if (platform::quit_signal_received())
        leave_for_quit();
    else if (!_state->connection->connected())
        drop_client();   // the client left or broke the framing
}

void LuaRemoteDebuggerImpl::leave_for_quit()
{
    set_step(BREAKPOINT, RUN);   // nor does a step or a late "suspend" stop it
    // A repeated call still cancels stepping above, but does not log or close the channels a
    // second time.
    if (_state->left_for_quit)
        return;
    _state->left_for_quit = true;
    INF << "[RemoteDebugger] " << QUIT_REQUESTED << std::endl;
    drop_client();   // the client hears that the script is gone, not waiting on it
}

// To be called on the script's thread, which owns the two channels closed here.
void LuaRemoteDebuggerImpl::drop_client()
{
    // Suspend goes by the watcher, whose channel it is.
    _state->connection->request().close();
    _state->connection->event().close();
    // The watcher sees this at its next wake-up, leaves its loop and closes Suspend itself.
    _state->connection_lost = true;
}

// Handles one line and tells suspend() how to go on: STEP ends the stop, CHANGED asks for a new
// snapshot, and STAY keeps waiting with the old one.
LuaRemoteDebuggerImpl::After LuaRemoteDebuggerImpl::serve(const std::string &line, LuaDebugStack *snapshot,
                                                          DebugVariableTable &variables, std::string &reply)
{
    // Tried first because parse() does not know "set" and "clear" and would treat them as unknown
    // lines.
    if (_state->front.handle_breakpoint_request(line))
        return After::STAY;
    const LuaDebugRequest request = LuaDebugRequest::parse(line);
    LuaRemoteChannel &channel = _state->connection->request();
    // Pairs each way of going on with the reason the next stop will carry and the event text. A
    // plain resume carries BREAKPOINT, since only a breakpoint or a new request should stop the
    // script after it.
    const struct {
        LuaDebugRequest::Kind kind;
        int reason;
        int mode;
        const char *reply;
    } steps[] = {
        {LuaDebugRequest::STEP_INTO, STEPPED_INTO, STEP_INTO, "resumed stepinto"},
        {LuaDebugRequest::STEP_OVER, STEPPED_OVER, STEP_OVER, "resumed stepover"},
        {LuaDebugRequest::STEP_RETURN, STEPPED_OUT, STEP_RETURN, "resumed stepreturn"},
        {LuaDebugRequest::RESUME, BREAKPOINT, RUN, "resumed client"},
    };
    for (const auto &step : steps) {
        if (request.kind == step.kind) {
            set_step(step.reason, step.mode);
            // Only handed back here; suspend() sends it once its loop has ended.
            reply = step.reply;
            return After::STEP;
        }
    }
    switch (request.kind) {
    case LuaDebugRequest::STACK:
        // The count goes ahead of the frames so that the client knows how many to read.
        channel.send_line(std::to_string(snapshot->frame_count()), true);
        snapshot->send(channel);
        return After::STAY;
    case LuaDebugRequest::EXIT:
        terminate_process(0);
    default:
        // Unknown lines land here too and come back as false, which leaves the stop unchanged.
        return serve_variable_request(state(), request, variables, channel, _state->connection->event())
                   ? After::CHANGED
                   : After::STAY;
    }
}

} // namespace vko
