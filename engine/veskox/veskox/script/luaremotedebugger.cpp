#include "veskox/script/luaremotedebugger.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <limits>

namespace vko {

namespace {

constexpr const char *SOURCE = "script/luaremotedebugger";

// The frames a recording started at attach covers, counted as the frame step counts.
constexpr int32_t PROFILE_ON_ATTACH_FRAMES = 2;

bool starts_with(const std::string &text, const char *word) { return text.rfind(word, 0) == 0; }

// The number at the start of the text as atoi reads it (leading blanks,
// a sign, digits up to the first other character), saturated.
int32_t leading_number(const std::string &text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    int64_t value = 0;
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

LuaRemoteDebugger::LuaRemoteDebugger()
{
    if (ConfigFile::get_bool("remote_debugger_enabled", false))
        enable(MAIN_THREAD);
}

LuaRemoteDebugger::~LuaRemoteDebugger() = default;

void LuaRemoteDebugger::enable(int32_t debugger_thread_index)
{
    _enabled = true;
    _debugger_thread_index = debugger_thread_index;
}

lua_State *LuaRemoteDebugger::attached_state(int index) const
{
    return index >= 0 && index < STATE_SLOTS ? _states[index] : nullptr;
}

int LuaRemoteDebugger::calling_thread_index()
{
    for (int index = 0; index < STATE_SLOTS; ++index) {
        if (ThreadRegistry::in_thread(index))
            return index;
    }
    return -1;
}

void LuaRemoteDebugger::attach(lua_State *L)
{
    if (L == nullptr)
        raise_assertion(SOURCE, __LINE__, "L_", "No state passed.");
    if (ThreadRegistry::in_thread(MAIN_THREAD)) {
        _main_state = L;
        _profiler.reset();   // dumps a recording that still runs
        _profiler = std::make_unique<LuaProfiler>(L);
        if (_profile_on_attach)
            start_profile();
    }
    if (!_enabled) {
        const int index = calling_thread_index();
        if (index >= 0)
            _states[index] = L;
        return;
    }
    if (!ThreadRegistry::in_thread(_debugger_thread_index))
        return;
    if (_connection == nullptr || !_connection->connected())
        connect();
}

void LuaRemoteDebugger::detach()
{
    const int index = calling_thread_index();
    if (index >= 0 && !_enabled)
        _states[index] = nullptr;
}

void LuaRemoteDebugger::start_profile()
{
    _profile_on_attach = false;
    LuaProfiler &profiler = *_profiler;
    if (profiler.call_records() == nullptr)
        profiler.allocate(LuaProfiler::default_buffer_size());
    profiler.set_dump_to_file(true);
    profiler.set_stats_file(false);
    LuaProfiler::set_frames_to_profile(LuaProfiler::frames_to_profile() + PROFILE_ON_ATTACH_FRAMES);
    profiler.set_recording(true);
    profiler.set_peak(0.0f);
    profiler.set_busy(true);
    profiler.frame();
}

void LuaRemoteDebugger::connect()
{
    _connection.reset();
    _connection = std::make_unique<LuaRemoteConnection>();
    INF << "[RemoteDebugger] Synchronizing breakpoints" << std::endl;
    set_source_names_only(true);
    _connection->event().send_line("started", true);
    if (!opening_exchange() || !_connection->connected())
        return;
    _connection->event().send_line("resumed client", true);
    INF << "[RemoteDebugger] Resumed" << std::endl;
}

bool LuaRemoteDebugger::opening_exchange()
{
    LuaRemoteChannel &request = _connection->request();
    std::string line;
    while (request.read_line(line, true)) {
        request.send_ok(true);
        if (handle_breakpoint_request(line))
            continue;
        if (starts_with(line, "stack")) {
            request.send_line("", true);   // no script is stopped: no frames
        } else if (starts_with(line, "identify")) {
            INF << "[RemoteDebugger] Identify!" << std::endl;
            set_source_names_only(false);
        } else if (line == "resume") {
            return true;
        }
    }
    return false;
}

bool LuaRemoteDebugger::handle_breakpoint_request(const std::string &line)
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

void LuaRemoteDebugger::add_breakpoint(const std::string &file, int32_t line)
{
    const auto same = [&](const Breakpoint &b) { return b.line == line && b.file == file; };
    if (std::any_of(_breakpoints.begin(), _breakpoints.end(), same))
        return;
    if (_breakpoints.size() >= MAX_BREAKPOINTS) {
        WRN << "[RemoteDebugger] Too many breakpoints, not adding: " << file << " [" << line << "]" << std::endl;
        return;
    }
    INF << "[RemoteDebugger] Adding line breakpoint: " << file << " [" << line << "]" << std::endl;
    _breakpoints.push_back({file, line});
}

void LuaRemoteDebugger::remove_breakpoint(const std::string &file, int32_t line)
{
    const auto same = [&](const Breakpoint &b) { return b.line == line && b.file == file; };
    const auto it = std::find_if(_breakpoints.begin(), _breakpoints.end(), same);
    if (it == _breakpoints.end())
        return;
    INF << "[RemoteDebugger] Removing line breakpoint: " << file << " [" << line << "]" << std::endl;
    _breakpoints.erase(it);
}

} // namespace vko
