/*
 * Times the calls and returns of a Lua state and turns a recording into an XML dump and an
 * indented text report. The base class's hook brings control to suspend(), which fills two fixed
 * arrays, one for calls and one for returns. frame() divides the run into frames, counts the
 * requested ones down and calls dump() when none is left. allocate() has to provide the arrays
 * before a recording can hold anything. The switches, countdown, clock source and dump folder are
 * shared by the whole process, while the arrays and their counts belong to one profiler. Calls and
 * returns are stored unpaired, so print_stats() rebuilds the nesting from their times.
 */
#include "veskox/script/luaprofiler.h"

#include "veskox/files/archive.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/memory/heap.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/clock/timesource.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include "platform/clock.h"

#include "lua.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace vko {

// Nodes refer to each other by index because their vector grows while the tree is built, which
// would leave pointers dangling. Index 0 is the root. The call pointer leads into the profiler's
// own array, so a tree must not outlive that array.
struct LuaProfiler::CallNode {
    const CallRecord *call = nullptr;   // none for the root
    int64_t start = 0;
    // Stays equal to start until a return closes the call, so a call still open when the recording
    // ends counts as taking no time.
    int64_t end = 0;
    int64_t children_time = 0;
    size_t parent = 0;
    std::vector<size_t> children;       // in call order
    int32_t level = -1;                 // 0 for calls made from outside any recorded function
};

namespace {

// A call record and a return record: what the arrays take per recorded pair,
// and what the memory figures leave out.
constexpr int64_t RECORD_PAIR_BYTES = sizeof(LuaProfiler::CallRecord) + sizeof(LuaProfiler::ReturnRecord);
static_assert(RECORD_PAIR_BYTES == 136, "records keep the size of the dump's memory accounting");

// Checks name their source as the engine's paths do, without the extension.
constexpr const char *SOURCE = "script/luaprofiler";
// The text of the check as reported; it states the opposite of the condition tested in
// record_return(), so the two have to change together.
constexpr const char *UNBALANCED_CHECK = "(_num_returns <= _num_calls) && (_depth >= 0)";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int UNBALANCED_LINE = 330;

constexpr int MAX_DUMP_NUMBER = 100;
// The share of a 1/60 s frame in percent, and microseconds, per second.
constexpr double FRAME_PERCENT = 6000.0;
constexpr double MICROSECONDS = 1000000.0025247573;   // the factor as stored

std::atomic<uint32_t> default_size{LuaProfiler::MIN_BUFFER_SIZE};
// The countdown is shared rather than kept per profiler, which is how a newly made profiler can
// carry on a request that is still running.
std::atomic<int32_t> frames_left{0};
std::atomic<bool> record_fragmentation{false};
std::atomic<double> overhead_ticks{0.0};

std::mutex folder_lock;
std::string folder;

std::string local_time_of_day() { return platform::local_time_text("%H%M%S"); }
std::atomic<LuaProfiler::TimeText> time_text{&local_time_of_day};

int64_t real_counter()
{
    int64_t now = 0;
    query_performance_counter(now);
    return now;
}

// Read once per process.
const LuaProfiler::Counter &real_counter_source()
{
    static const LuaProfiler::Counter source{&real_counter, [] {
                                                 // A failed query leaves 0; print_stats() then
                                                 // divides by 1 instead.
                                                 int64_t f = 0;
                                                 return query_performance_frequency(f) ? f : 0;
                                             }()};
    return source;
}

std::atomic<const LuaProfiler::Counter *> counter_source{nullptr};

const LuaProfiler::Counter &counter()
{
    // The source is held by pointer, so one given to set_counter() must stay alive while it is
    // installed. Null selects the real counter.
    const LuaProfiler::Counter *source = counter_source.load(std::memory_order_relaxed);
    return source != nullptr ? *source : real_counter_source();
}

int64_t counter_now() { return counter().now(); }
// Read when a dump or report is made, not stored with the records: the source must still be the
// one that timed them, or the ticks are scaled wrongly.
int64_t counter_frequency() { return counter().frequency; }

int32_t saturated(int64_t value)
{
    // Clamps instead of wrapping: 3221225472 bytes (3 GiB) becomes 2147483647, not a negative
    // figure.
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Free memory below the heap's top, in percent of its size.
float fragmentation_percent(HeapBase *heap)
{
    // Also keeps the division below from dividing by zero.
    if (heap == nullptr || heap->size() == 0)
        return 0.0f;
    HeapAnalysis analysis;
    analysis.free_only = 1;
    heap->analyze(analysis);
    if (analysis.free_bytes <= analysis.top_size)
        return 0.0f;
    // With a heap of 1000 bytes, 300 of them free and 200 of those in the top, 100 bytes lie
    // scattered below it: 10 percent.
    return static_cast<float>(double(analysis.free_bytes - analysis.top_size) * 100.0 / double(heap->size()));
}

struct MemoryFigures {
    int32_t lua_bytes;
    int32_t default_bytes;
    float lua_fragmentation = 0.0f;
    float default_fragmentation = 0.0f;
};

MemoryFigures memory_figures()
{
    MemoryFigures m;
    // Bounded before the cast, since an unsigned value above INT64_MAX would turn negative and be
    // clamped to the wrong end.
    m.lua_bytes = saturated(int64_t(std::min<uint64_t>(ScriptMemory::bytes_in_use(), INT64_MAX)));
    // Leaves out the profiler's own arrays: with 1000 entries, 136000 bytes come off the live
    // bytes.
    m.default_bytes = saturated(int64_t(default_heap()->live_bytes()) - int64_t(default_size.load()) * RECORD_PAIR_BYTES);
    // When on, both heaps are analyzed for each recorded event. That work falls between the two
    // counter readings in suspend(), so it is taken out of the later timestamps.
    if (record_fragmentation.load(std::memory_order_relaxed)) {
        m.lua_fragmentation = fragmentation_percent(ScriptMemory::heap());
        m.default_fragmentation = fragmentation_percent(default_heap());
    }
    return m;
}

// Both kinds of record carry the same figures.
template <class Record> void take_memory_figures(Record &r)
{
    const MemoryFigures m = memory_figures();
    r.lua_bytes = m.lua_bytes;
    r.default_bytes = m.default_bytes;
    r.lua_fragmentation = m.lua_fragmentation;
    r.default_fragmentation = m.default_fragmentation;
}

bool ends_with(const char *text, const char *suffix)
{
    const size_t n = std::strlen(text);
    const size_t m = std::strlen(suffix);
    return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

void copy_cut(char (&target)[LuaProfiler::NAME_SIZE], const std::string &text)
{
    // A longer text loses its end; one byte is kept for the terminator, which the readers of the
    // record rely on.
    const size_t n = std::min(text.size(), LuaProfiler::NAME_SIZE - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// What a record calls the file of a source.
std::string record_file(const char *source, int line)
{
    const bool at_file = source[0] == '@';
    std::string file = "???";
    if ((!at_file && std::strcmp(source, "=[C]") != 0) || (at_file && ends_with(source, ".lua")))
        file = source_name(source, source_names_only());
    // A text chunk named "data/x.lua" passes under that name. Chunk text without ".lua" in it
    // becomes "{inline_code}", and a C function, whose current line is -1, becomes "{built_in}".
    if (file.find(".lua") == std::string::npos)
        file = line == -1 ? "{built_in}" : "{inline_code}";
    return file;
}

// Declared apart from its definition because GCC accepts the attribute in this place on a
// declaration only; it makes the compiler check the arguments against the format.
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string printed(const char *format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // vsnprintf returns the length it wanted to write: 300 is cut to the 255 characters that fit,
    // and a negative error result gives an empty string.
    return std::string(text, static_cast<size_t>(std::clamp(n, 0, int(sizeof(text)) - 1)));
}

std::string fragmentation_text(float lua, float default_heap)
{
    // The switch is read when the text is made, not when the record was taken. Records made while
    // it was off show 0.00 if it is on by then.
    if (!record_fragmentation.load(std::memory_order_relaxed))
        return std::string();
    return printed(" lua_frag=\"%.2f\" default_frag=\"%.2f\"", lua, default_heap);
}

} // namespace

uint32_t LuaProfiler::default_buffer_size() { return default_size.load(); }
int32_t LuaProfiler::frames_to_profile() { return frames_left.load(); }
void LuaProfiler::set_frames_to_profile(int32_t frames) { frames_left.store(frames); }
bool LuaProfiler::fragmentation_recording() { return record_fragmentation.load(); }
void LuaProfiler::set_fragmentation_recording(bool on) { record_fragmentation.store(on); }
double LuaProfiler::timer_overhead() { return overhead_ticks.load(); }
void LuaProfiler::set_timer_overhead(double ticks) { overhead_ticks.store(ticks); }
void LuaProfiler::set_time_text(TimeText text) { time_text.store(text ? text : &local_time_of_day); }
void LuaProfiler::set_counter(const Counter *source) { counter_source.store(source); }

std::string LuaProfiler::dump_folder()
{
    std::lock_guard<std::mutex> lock(folder_lock);
    // Copied while the lock is held, so the caller's string is unaffected by a later
    // set_dump_folder().
    return folder;
}

void LuaProfiler::set_dump_folder(const std::string &path)
{
    std::lock_guard<std::mutex> lock(folder_lock);
    folder = path;
}

LuaProfiler::LuaProfiler(lua_State *L) : LuaDebugger(L, false)
{
    // Reads the frequency now, so that the first timed event does not have to.
    real_counter_source();
    if (frames_to_profile() > 0) {
        // A recording that runs on across a new profiler.
        if (!_calls)
            allocate(default_buffer_size());
        _dump_to_file = true;
        _stats_file = false;
        _recording = true;
        _peak = 0.0f;
        // While _busy is set, frame() neither counts a frame off nor dumps. It goes straight to
        // reset(), which clears _busy again, and then arms the hook.
        _busy = true;
        frame();
    }
}

LuaProfiler::~LuaProfiler()
{
    try {
        // Writes out what a recording still in progress has gathered, before the arrays go away.
        dump();
    } catch (const std::exception &e) {
        try {
            ERR << "[LuaProfiler] " << e.what() << std::endl;
        } catch (...) {
            // nothing may leave a destructor
        }
    } catch (...) {
        // nothing may leave a destructor
    }
}

void LuaProfiler::allocate(uint32_t n)
{
    if (n == 0 || n == _buffer_size)
        return;
    // The old arrays go first and the size stays 0 until both new ones exist. If an allocation
    // throws, suspend() finds no buffer and records nothing.
    _calls.reset();
    _returns.reset();
    _buffer_size = 0;
    n = std::max(n, MIN_BUFFER_SIZE);
    default_size.store(n);
    INF << "[LuaProfiler] Allocating memory for " << n << " entries" << std::endl;
    _calls.reset(new CallRecord[n]);
    _returns.reset(new ReturnRecord[n]);
    _buffer_size = n;
}

void LuaProfiler::suspend()
{
    if (_busy)
        return;
    const lua_Debug &ar = *current_record();
    const bool call = ar.event == LUA_HOOKCALL;
    // Lua reports a function left through a tail call with LUA_HOOKTAILRET. It has to count as a
    // return, since the call that replaced it raised a call event of its own.
    const bool ret = ar.event == LUA_HOOKRET || ar.event == LUA_HOOKTAILRET;
    if (_monitoring || _recording) {
        if (call) {
            // Counted even once the buffer is full, so that the message in dump() can tell how
            // many calls there really were.
            ++_call_events;
            _max_depth = std::max(_max_depth, ++_depth);
        } else if (ret) {
            --_depth;
        }
    }
    // Without arrays nothing can be recorded: a recording started before
    // allocate() stays empty instead of writing through no buffer.
    if (_recording && _buffer_ok && _buffer_size > 0) {
        // Takes the recorder's own cost out of the times. With t0 = 1000 and an offset of 50 the
        // record gets 950; if recording ends at 1030 and the overhead is 2, the offset becomes 82.
        // An event at 1100 is then stamped 1018.
        const int64_t t0 = counter_now();
        const int64_t t = t0 - _timer_offset;
        if (call)
            record_call(ar, t);
        else if (ret)
            record_return(t);
        const int64_t t1 = counter_now();
        _timer_offset += static_cast<int64_t>(double(t1 - t0) + timer_overhead());
        // Cleared as soon as an array is full, before a write could pass its end. With 4 entries
        // the fourth call clears it, so a recording that fills the buffer exactly is not dumped
        // either.
        _buffer_ok = _call_events < _buffer_size && _num_calls < _buffer_size && _num_returns < _buffer_size;
    }
    // A negative depth means that a function was left whose call was not seen. Recording and
    // dumping then stay blocked until reset().
    _buffer_ok = _buffer_ok && _depth >= 0;
    if (_monitoring || _recording)
        begin_step(STOP_ON_CALLS);
}

void LuaProfiler::record_call(const lua_Debug &ar, int64_t time)
{
    CallRecord &r = _calls[_num_calls];
    std::string name;
    const char *source = ar.source != nullptr ? ar.source : "";
    int line = ar.currentline;
    if (ar.name != nullptr) {
        name = ar.name;
    } else if (ar.what != nullptr) {
        name = std::string("[") + ar.what + "] ";
        if (std::strcmp(ar.what, "C") == 0) {
            // An unnamed C function is known by the function that called it.
            lua_Debug caller;
            // In a call event level 0 is the C function itself and level 1 its caller. Called from
            // update() it is recorded as "[C] update", with the file and line of the call in the
            // script.
            if (lua_getstack(state(), 1, &caller) && lua_getinfo(state(), "nSl", &caller) &&
                caller.name != nullptr && caller.name[0] != '\0') {
                name += caller.name;
                source = caller.source;
                line = caller.currentline;
            }
        } else {
            name += "???";
        }
    } else {
        name = "???";
    }
    copy_cut(r.name, name);
    copy_cut(r.file, record_file(source, line));
    r.time = time;
    r.line = line;
    take_memory_figures(r);
    ++_num_calls;
}

void LuaProfiler::record_return(int64_t time)
{
    ReturnRecord &r = _returns[_num_returns];
    r.time = time;
    take_memory_figures(r);
    ++_num_returns;
    // Both counts already include this event: a fourth return after three calls fails here.
    if (_num_returns > _num_calls || _depth < 0)
        raise_assertion(SOURCE, UNBALANCED_LINE, UNBALANCED_CHECK,
                        "Invalid profile: Calls: " + std::to_string(_num_calls) +
                            " Exits: " + std::to_string(_num_returns) + " Depth:" + std::to_string(_depth));
}

void LuaProfiler::frame()
{
    // A positive _peak cancels the countdown; it also keeps the branch below from dumping, so the
    // recorded calls are dropped by reset().
    if (_peak > 0.0f)
        set_frames_to_profile(0);
    bool keep_recording = false;
    if (_recording && _num_calls != 0 && !_busy) {
        // Frames counted down pile up in the same arrays. With 2 left and calls recorded, the next
        // two frame() calls leave 1 and then 0, and the third writes one dump holding them
        // together.
        if (frames_to_profile() > 0) {
            set_frames_to_profile(frames_to_profile() - 1);
            keep_recording = true;
        } else if (_peak == 0.0f) {
            dump();
            _recording = false;
            _peak = 0.0f;
        }
    } else if (frames_to_profile() > 0 && !_busy) {
        set_frames_to_profile(frames_to_profile() - 1);
        keep_recording = true;
    }
    if (!keep_recording)
        reset();
    // The correction starts afresh with the frame, even when the recording goes on.
    _timer_offset = 0;
    if (_monitoring || _recording)
        begin_step(STOP_ON_CALLS);
}

void LuaProfiler::reset()
{
    _num_calls = 0;
    _num_returns = 0;
    _call_events = 0;
    _depth = 0;
    _max_depth = 0;
    _buffer_ok = true;
    _busy = false;
}

void LuaProfiler::dump()
{
    if (!_recording || _busy)
        return;
    // An incomplete recording is reported, not written, since its calls and returns would no
    // longer pair up.
    if (!_buffer_ok) {
        ERR << "[LuaProfiler] Cannot dump frame, having " << _call_events << " calls with a buffer of "
            << default_buffer_size() << std::endl;
        return;
    }
    if (!_dump_to_file)
        return;
    DiskFileSystem files(dump_folder());
    const TimeText now = time_text.load();
    std::string base_name = now();
    // If "142530.pf" exists, "142530_01" to "142530_99" are tried in turn; when those are taken
    // too, the recording is not written.
    for (int number = 1; files.exists(base_name + ".pf"); ++number) {
        if (number == MAX_DUMP_NUMBER)
            return;
        // Asks for the time again, so the name can move on to a new second during the search.
        base_name = printed("%s_%02d", now().c_str(), number);
    }
    write_dump(base_name);
}

void LuaProfiler::write_dump(const std::string &base_name)
{
    DiskFileSystem files(dump_folder());
    // Written under a temporary name and renamed into place, so that a
    // reader never sees half a dump.
    const auto write_file = [&](const std::string &name, const std::string &text) {
        const std::string temporary = name + ".tmp";
        {
            // The block ends the archive's life before the rename, which needs the finished file.
            Archive archive = files.open(temporary, "w", "", 0);
            for (size_t at = 0; at < text.size();) {
                // The length is passed as 32 bits, so a longer text is written in several pieces.
                const uint32_t piece = uint32_t(std::min<size_t>(text.size() - at, UINT32_MAX));
                archive.checked_write(text.data() + at, piece);
                at += piece;
            }
        }
        if (!files.rename(temporary, name)) {
            files.delete_file(temporary);
            throw DiskError("Cannot write " + files.root() + name);
        }
    };
    const std::string dump_name = base_name + ".pf";
    INF << "[LuaProfiler] Writing lua profiler dump to " << files.root() + dump_name << std::endl;
    // The dump is in place before the report is begun, so a failure of the report leaves the .pf
    // file. Exceptions other than DiskError pass on to the caller of dump().
    try {
        write_file(dump_name, profile_text());
        INF << "[LuaProfiler] Dump successfully created" << std::endl;
        if (_stats_file) {
            std::ostringstream report;
            print_stats(report);
            write_file(base_name + ".txt", report.str() + "\r\n");
        }
    } catch (const DiskError &e) {
        ERR << "[LuaProfiler] " << e.what() << std::endl;
    }
}

std::string LuaProfiler::profile_text() const
{
    std::string text;
    text.reserve(size_t(_num_calls) * 160 + size_t(_num_returns) * 80 + 256);
    const auto line = [&](const std::string &piece) { text += piece + "\r\n"; };
    line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    line("<lua_profiler>");
    // Times are written as raw counter ticks; a reader needs freq to turn them into seconds.
    line(printed("<frame freq=\"%#llx\" entries=\"%llu\">", (unsigned long long)counter_frequency(),
                 (unsigned long long)_num_calls));
    line("\t<starts>");
    for (uint64_t i = 0; i < _num_calls; ++i) {
        const CallRecord &r = _calls[i];
        // Names come from scripts: escaped, so that any name leaves the
        // document well-formed.
        line(printed("\t\t<start at=\"%#llx\" lua_heap=\"%08d\" default_heap=\"%09d\"", (unsigned long long)r.time,
                     r.lua_bytes, r.default_bytes) +
             fragmentation_text(r.lua_fragmentation, r.default_fragmentation) + " file=\"" + xml_escaped(r.file) +
             "\" func=\"" + xml_escaped(r.name) + "\" line=\"" + std::to_string(r.line) + "\"/>");
    }
    line("\t</starts>");
    line("\t<ends>");
    for (uint64_t i = 0; i < _num_returns; ++i) {
        const ReturnRecord &r = _returns[i];
        line(printed("\t\t<end at=\"%#llx\" lua_heap=\"%08d\" default_heap=\"%09d\"", (unsigned long long)r.time,
                     r.lua_bytes, r.default_bytes) +
             fragmentation_text(r.lua_fragmentation, r.default_fragmentation) + "/>");
    }
    line("\t</ends>");
    line("</frame>");
    line("</lua_profiler>");
    return text;
}

namespace {

using CallNode = LuaProfiler::CallNode;

// The tree of the recorded calls: starts and ends ordered by time, each
// start a child of the call running then. Built without recursion, since a
// recording may be as deep as its buffer is long.
std::vector<CallNode> call_tree(const LuaProfiler::CallRecord *calls, uint64_t num_calls,
                                const LuaProfiler::ReturnRecord *returns, uint64_t num_returns)
{
    struct Event {
        uint64_t time;
        const LuaProfiler::CallRecord *call;   // null for an end
    };
    std::vector<Event> events;
    events.reserve(size_t(num_calls + num_returns));
    for (uint64_t i = 0; i < num_calls; ++i)
        events.push_back({uint64_t(calls[i].time), &calls[i]});
    for (uint64_t i = 0; i < num_returns; ++i)
        events.push_back({uint64_t(returns[i].time), nullptr});
    // Starts were added before ends and the sort is stable, so at equal times a start comes first.
    // A call beginning and ending at tick 10 is opened and then closed; the other way round, its
    // end would close the caller.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.time < b.time; });

    std::vector<CallNode> nodes(1);
    size_t current = 0;
    for (const Event &e : events) {
        const int64_t time = int64_t(e.time);
        if (e.call != nullptr) {
            CallNode node;
            node.call = e.call;
            node.start = node.end = time;
            node.parent = current;
            // The root stands at -1, which puts the outermost recorded calls at level 0.
            node.level = nodes[current].level + 1;
            nodes.push_back(std::move(node));
            // The parent is looked up again by index, because push_back may have moved the nodes.
            nodes[current].children.push_back(nodes.size() - 1);
            current = nodes.size() - 1;
        } else if (current != 0) {   // an end with no call open has nothing to close
            CallNode &node = nodes[current];
            node.end = time;
            // Adds the whole duration of a direct child; deeper calls are already contained in it.
            nodes[node.parent].children_time += node.end - node.start;
            current = node.parent;
        }
    }
    if (!events.empty()) {
        // The root spans the first to the last event, which is the total that the percentages
        // refer to.
        nodes[0].start = int64_t(events.front().time);
        nodes[0].end = int64_t(events.back().time);
    }
    return nodes;
}

} // namespace

void LuaProfiler::print_stats(std::ostream &out) const
{
    if (_num_calls == 0) {
        out << "Empty profile" << "\n";
        return;
    }
    const std::vector<CallNode> nodes = call_tree(_calls.get(), _num_calls, _returns.get(), _num_returns);
    const double frequency = counter_frequency() > 0 ? double(counter_frequency()) : 1.0;
    const auto seconds = [&](const CallNode &n) { return double(n.end - n.start) / frequency; };
    const double total = seconds(nodes[0]);
    const auto total_percent = [&](double d) { return total == 0.0 ? 100.0 : d / total * 100.0; };
    const int max_depth = _max_depth;

    out << std::fixed << std::setprecision(2);
    // The first two columns take 4 + 2 * max_depth + 39 characters. The rows below split the same
    // width differently by level, so the numbers stay aligned while the names are indented.
    out << std::left << std::setw(4) << "Lvl" << std::setw(2 * max_depth + 39) << "Function" << std::right
        << std::setw(8) << "%60" << std::setw(12) << "us" << std::setw(8) << "% Tot" << std::setw(9) << "Self % "
        << std::left << std::setw(39) << "Filename" << std::right << std::setw(5) << "Line" << "\n\n";

    const auto row = [&](const CallNode &n) {
        const double d = seconds(n);
        // A call of 10 ms whose direct children took 4 ms has 60 percent for itself. One without
        // measurable time shows 100 instead of dividing by zero.
        const double self = d == 0.0 ? 100.0 : (d - double(n.children_time) / frequency) / d * 100.0;
        const std::string file = std::strcmp(n.call->file, "???") == 0 ? std::string() : n.call->file;
        const std::string line = n.call->line < 0 ? std::string() : std::to_string(n.call->line);
        // Level 2 at a max_depth of 5 gives 3 + 5 + 45 = 53 characters, the same as the heading's
        // 4 + 49.
        out << std::right << std::setw(3) << n.level << std::setw(2 * n.level + 1) << "" << std::left
            << std::setw((max_depth - n.level) * 2 + 39) << n.call->name << std::right << std::setw(8)
            << d * FRAME_PERCENT << std::setw(12) << d * MICROSECONDS << std::setw(8) << total_percent(d)
            << std::setw(8) << self << " " << std::left << std::setw(39) << file << std::right << std::setw(5)
            << line << "\n";
    };
    const auto hidden_row = [&](int level, double d) {
        // The level is the parent's, so the line is indented like the children it stands for.
        out << std::right << std::setw(3) << level + 1 << std::setw(2 * level + 3) << "" << std::left
            << std::setw((max_depth - level) * 2 + 37) << "(Hidden)" << std::right << std::setw(8)
            << d * FRAME_PERCENT << std::setw(12) << d * MICROSECONDS << std::setw(8) << total_percent(d) << "\n";
    };
    const auto shown = [&](const CallNode &n) {
        const double d = seconds(n);
        // Outermost calls are listed whatever they cost; deeper ones must reach both thresholds.
        return n.level == 0 || (d * FRAME_PERCENT >= _above && total_percent(d) >= _above_total);
    };

    // Depth first, children in call order; each entry is a node and the next
    // of its children to look at.
    struct Visit {
        size_t node;
        size_t next_child;
        double hidden;
    };
    std::vector<Visit> stack{{0, 0, 0.0}};
    while (!stack.empty()) {
        Visit &v = stack.back();
        const CallNode &n = nodes[v.node];
        if (v.next_child < n.children.size()) {
            const CallNode &child = nodes[n.children[v.next_child++]];
            if (shown(child)) {
                row(child);
                // v refers into the stack and may dangle after this push, so the loop goes round
                // and fetches the top entry again.
                stack.push_back({size_t(&child - nodes.data()), 0, 0.0});
            } else {
                // A call left out is not descended into; its whole time, nested calls included,
                // goes into the parent's "(Hidden)" line.
                v.hidden += seconds(child);
            }
            continue;
        }
        // Reached once the children are done, so the sum is complete and its line follows the rows
        // of those shown.
        if (v.hidden != 0.0)
            hidden_row(n.level, v.hidden);
        if (n.level == 0)
            out << std::string(size_t(2 * max_depth + 120), '-') << "\n";
        stack.pop_back();
    }
}

} // namespace vko
