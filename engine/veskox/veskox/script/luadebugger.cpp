#include "veskox/script/luadebugger.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/path.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/threads/threadregistry.h"

#include "lauxlib.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace vko {

namespace {

// Every live debugger in construction order. The main thread and the
// loading thread each make debuggers for their own state, so the list
// itself is guarded; the debuggers are not.
std::mutex live_lock;
std::vector<LuaDebugger *> live_debuggers;

// The next live debugger of the state from index on, with index moved past
// it; null when there is none. Only the state's own thread makes or destroys
// its debuggers, so the one answered stays alive while that thread uses it.
LuaDebugger *next_debugger_of(lua_State *L, size_t &index)
{
    std::lock_guard<std::mutex> lock(live_lock);
    for (; index < live_debuggers.size(); ++index) {
        if (live_debuggers[index]->state() == L)
            return live_debuggers[index++];
    }
    return nullptr;
}

LuaDebugger *first_debugger_of(lua_State *L)
{
    size_t index = 0;
    return next_debugger_of(L, index);
}

std::atomic<bool> names_only_switch{true};

constexpr int MASK_CALL = LUA_MASKCALL;
constexpr int MASK_RETURN = LUA_MASKRET;
constexpr int MASK_LINE = LUA_MASKLINE;
// How often a debugger that takes requests from another thread looks for
// them, in virtual machine instructions: a stop still comes within
// microseconds, at a cost no script notices.
constexpr int REQUEST_COUNT = 1000;

int mode_mask(int mode)
{
    switch (mode) {
    case LuaDebugger::STEP_RETURN:
    case LuaDebugger::STOP_ON_CALLS:
        return MASK_CALL | MASK_RETURN;
    case LuaDebugger::STEP_INTO:
        return MASK_LINE;
    case LuaDebugger::STEP_OVER:
        return MASK_CALL | MASK_RETURN | MASK_LINE;
    default:
        return 0;
    }
}

bool ends_with(const char *text, const char *suffix)
{
    const size_t n = std::strlen(text);
    const size_t m = std::strlen(suffix);
    return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

std::vector<std::string> split_lines(const char *text)
{
    std::vector<std::string> lines;
    const char *start = text;
    for (const char *p = text;; ++p) {
        if (*p == '\n' || *p == '\0') {
            lines.emplace_back(start, p);
            if (*p == '\0')
                break;
            start = p + 1;
        }
    }
    return lines;
}

constexpr int MAX_LOCAL_LEVELS = 1000;
constexpr int MAX_LOCALS = 1000;

// Finds the first local of that name in the calling state's frames, from
// the innermost outward, and leaves the frame in ar with its index.
bool find_local(lua_State *L, const char *name, lua_Debug &ar, int &index)
{
    for (int level = 0; level < MAX_LOCAL_LEVELS && lua_getstack(L, level, &ar); ++level) {
        for (int i = 1; i < MAX_LOCALS; ++i) {
            const char *local = lua_getlocal(L, &ar, i);
            if (local == nullptr)
                break;
            lua_pop(L, 1);
            if (std::strcmp(local, name) == 0) {
                index = i;
                return true;
            }
        }
    }
    return false;
}

int getlocal(lua_State *L)
{
    const char *name = lua_tostring(L, 1);
    lua_Debug ar;
    int index = 0;
    if (name == nullptr || first_debugger_of(L) == nullptr || !find_local(L, name, ar, index))
        return 0;
    lua_getlocal(L, &ar, index);
    return 1;
}

int setlocal(lua_State *L)
{
    const char *name = lua_tostring(L, -2);
    lua_Debug ar;
    int index = 0;
    if (name == nullptr || first_debugger_of(L) == nullptr || !find_local(L, name, ar, index))
        return 0;
    lua_pushvalue(L, -1);
    lua_setlocal(L, &ar, index);
    lua_pushboolean(L, 1);
    return 1;
}

constexpr const char *ENVIRONMENT_CHUNK =
    "local G = {}\n"
    "getlocal, setlocal = ...\n"
    "setmetatable(G, {\n"
    "\t__index = function(___t,___k) return getlocal(___k) or _G[___k] end,\n"
    "\t__newindex = function (___t,___k,___v) return setlocal(___k,___v) or rawset(_G,___k,___v) end\n"
    "})\n"
    "return G\n";

} // namespace

std::string source_name(const char *source, bool names_only)
{
    std::string name = source != nullptr ? source : "";
    if (!name.empty() && name[0] == '@')
        name.erase(0, 1);
    return names_only ? path_filename(name) : name;
}

bool source_names_only() { return names_only_switch.load(std::memory_order_relaxed); }

void set_source_names_only(bool names_only) { names_only_switch.store(names_only, std::memory_order_relaxed); }

void lua_debug_hook(lua_State *L, lua_Debug *ar)
{
    // The list is read again on every step: a handler may make or destroy
    // debuggers.
    size_t index = 0;
    while (LuaDebugger *debugger = next_debugger_of(L, index))
        debugger->on_hook(ar);
}

LuaDebugger::LuaDebugger(lua_State *L, bool with_environment) : _state(L)
{
    {
        std::lock_guard<std::mutex> lock(live_lock);
        live_debuggers.push_back(this);
    }
    if (with_environment)
        build_environment();
}

LuaDebugger::~LuaDebugger()
{
    {
        std::lock_guard<std::mutex> lock(live_lock);
        live_debuggers.erase(std::remove(live_debuggers.begin(), live_debuggers.end(), this), live_debuggers.end());
    }
    if (_environment != LUA_NOREF && _environment != LUA_REFNIL && !script_shutdown()) {
        try {
            script::protected_call(_state, [&](lua_State *L) { luaL_unref(L, LUA_REGISTRYINDEX, _environment); });
        } catch (...) {
            // The reference stays taken; nothing else is lost.
        }
    }
}

void LuaDebugger::build_environment()
{
    const int top = lua_gettop(_state);
    try {
        script::protected_call(_state, [&](lua_State *L) {
            // Failures stay silent: the reference then holds what the call left.
            if (luaL_loadstring(L, ENVIRONMENT_CHUNK) == 0) {
                lua_pushcfunction(L, &getlocal);
                lua_pushcfunction(L, &setlocal);
                lua_pcall(L, 2, 1, 0);
            }
            _environment = luaL_ref(L, LUA_REGISTRYINDEX);
        });
    } catch (...) {
        _environment = LUA_NOREF;
    }
    lua_settop(_state, top);
}

std::optional<lua_Debug> LuaDebugger::frame_info(int level) const
{
    if (level < 0 && _current != nullptr)
        return *_current;
    lua_Debug ar;
    if (!lua_getstack(_state, std::max(level, 0), &ar))
        return std::nullopt;
    lua_getinfo(_state, "nSlu", &ar);
    return ar;
}

std::string script_call_stack_text(lua_State *L)
{
    return LuaDebugger(L).stack_trace(1);  // level 0 is the C function itself
}

std::string LuaDebugger::stack_trace(int level) const
{
    std::string text;
    lua_Debug ar;
    for (int l = std::max(level, 0); lua_getstack(_state, l, &ar); ++l) {
        lua_getinfo(_state, "nSlu", &ar);
        if (ar.name != nullptr)
            text += std::string(ar.name) + "() ";
        if (std::strcmp(ar.source, "=[C]") == 0) {
            text += "=[C]";
        } else if (ends_with(ar.source, ".lua") || ends_with(ar.source, ".luc")) {
            // Programs run from their compiled files, which may hold text.
            text += std::string(ar.source) + ":" + std::to_string(ar.currentline);
        } else {
            // A chunk made from text has the text as its source.
            const int last = static_cast<int>(split_lines(ar.source).size()) - 1;
            text += std::to_string(std::clamp(ar.currentline, 0, last));
        }
        text += "\n";
    }
    return text;
}

std::string LuaDebugger::where(int level) const
{
    const std::optional<lua_Debug> ar = frame_info(level);
    if (!ar)
        return std::string();
    std::string text;
    if (ar->name != nullptr)
        text += std::string(ar->name) + "() ";
    return text + ar->source + ":" + std::to_string(ar->currentline);
}

std::string LuaDebugger::source_excerpt(int level, int lines_before, int lines_after) const
{
    std::optional<lua_Debug> ar;
    for (int l = level;; ++l) {
        ar = frame_info(l);
        if (!ar)
            return std::string();
        if (std::strcmp(ar->source, "=[C]") != 0)
            break;
    }
    std::string text;
    for (const std::string &line : source_lines(ar->source, ar->currentline - lines_before,
                                                 ar->currentline + lines_after))
        text += line + "\n";
    return text;
}

std::vector<std::string> source_lines(const char *source, int first, int last, bool *from_file)
{
    std::vector<std::string> lines;
    if (from_file != nullptr)
        *from_file = false;
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files != nullptr && files->root() != nullptr && files->exists(source)) {
        Archive archive = files->open(source, "r", "", 0);
        if (Archive::valid(archive)) {
            if (from_file != nullptr)
                *from_file = true;
            // first - 1 lines skipped, then last - first + 1 taken: near the
            // top of a file an excerpt keeps its length (an error on line 1
            // shows lines 1 to 3).
            std::string line;
            for (int n = 1; n < first; ++n) {
                if (archive.position() >= archive.size())
                    return lines;
                archive.read_line(line);
            }
            for (int n = first; n <= last && archive.position() < archive.size(); ++n) {
                archive.read_line(line);
                lines.push_back(line);
            }
            return lines;
        }
    }
    // A chunk made from text has the text as its source.
    const std::vector<std::string> all = split_lines(source);
    for (int n = std::max(first, 1); n <= last && n <= static_cast<int>(all.size()); ++n)
        lines.push_back(all[static_cast<size_t>(n - 1)]);
    return lines;
}

void LuaDebugger::add_line_breakpoint(const std::string &file, int line)
{
    _breakpoints.push_back({source_name(file.c_str(), true), line});
    update_hook();
}

void LuaDebugger::remove_line_breakpoint(const std::string &file, int line)
{
    const std::string name = source_name(file.c_str(), true);
    _breakpoints.erase(std::remove_if(_breakpoints.begin(), _breakpoints.end(),
                                      [&](const LineBreakpoint &b) { return b.line == line && b.file == name; }),
                       _breakpoints.end());
    update_hook();
}

void LuaDebugger::update_hook()
{
    const int mask = mode_mask(_step_mode) | (_breakpoints.empty() ? 0 : MASK_LINE) |
                     (_taking_requests ? LUA_MASKCOUNT : 0);
    if (mask == _installed_mask)
        return;
    lua_sethook(state(), mask != 0 ? &lua_debug_hook : nullptr, mask, _taking_requests ? REQUEST_COUNT : 0);
    _installed_mask = mask;
}

void LuaDebugger::request_stop() { _stop_request.store(true); }

void LuaDebugger::take_requests(bool on)
{
    _taking_requests = on;
    update_hook();
}

void LuaDebugger::set_state(lua_State *L)
{
    _state.store(L, std::memory_order_release);
    _installed_mask = -1;   // whatever the new state has, it gets ours
    update_hook();
}

void LuaDebugger::begin_step(int mode)
{
    _depth = 0;
    _entered = false;
    _step_mode = mode;
    update_hook();
}

void LuaDebugger::on_hook(lua_Debug *ar)
{
    // A handler may raise out of the hook; the record must not outlive it.
    struct CurrentRecord {
        lua_Debug *&current;
        ~CurrentRecord() { current = nullptr; }
    } scope{_current};
    _current = ar;
    if (_stop_request.exchange(false))
        stop_requested();
    // A count event only carries requests; stops happen at lines, calls and returns.
    if (ar->event == LUA_HOOKCOUNT)
        return;
    const bool call = ar->event == LUA_HOOKCALL;
    const bool ret = ar->event == LUA_HOOKRET || ar->event == LUA_HOOKTAILRET;
    const bool line = ar->event == LUA_HOOKLINE;
    if (call) {
        ++_depth;
        _entered = true;
    } else if (ret) {
        --_depth;
    }

    bool stop = false;
    switch (_step_mode) {
    case STEP_RETURN:
        stop = ret && _depth < 0;
        break;
    case STEP_INTO:
    case STOP_ON_CALLS:
        stop = true;
        break;
    case STEP_OVER:
        stop = (ret && _entered && _depth < 0) || (line && _depth <= 0);
        break;
    default:
        break;
    }

    if (!stop && line && !_breakpoints.empty()) {
        lua_getinfo(_state, "lS", ar);
        const std::string file = source_name(ar->source, true);
        stop = std::any_of(_breakpoints.begin(), _breakpoints.end(), [&](const LineBreakpoint &b) {
            return b.line == ar->currentline && b.file == file;
        });
    }

    if (stop) {
        begin_step(RUN);
        lua_getinfo(_state, "nSlu", ar);
        suspend();
    }
}

std::string main_thread_script_stack()
{
    if (!ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD))
        return std::string();
    LuaInterpreter *interpreter = LuaInterpreter::current();
    lua_Debug ar;
    if (interpreter == nullptr || interpreter->state() == nullptr || !lua_getstack(interpreter->state(), 0, &ar))
        return std::string();
    return "\n\nSCRIPT_STACK\n\n" + LuaDebugger(interpreter->state()).stack_trace(1) + "\n";
}

} // namespace vko
