#pragma once

// The script profiler: records every call and return of one state with a
// timestamp and memory figures, over one or more frames, and writes the
// record as an XML dump ("HHMMSS.pf") and optionally as a call-tree report
// ("HHMMSS.txt"). It is a debugger that stops on every call and return, and
// its suspension handler records the event; records go into arrays sized
// once, so recording allocates nothing. The remote debugger's front makes
// it for the main state and starts its recordings.
//
// Dumps go to the dump folder (set_dump_folder; the start-up sets the user
// folder), under a temporary name renamed into place.

#include "veskox/script/luadebugger.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace vko {

class LuaProfiler : public LuaDebugger {
public:
    static constexpr uint32_t MIN_BUFFER_SIZE = 10000;
    static constexpr size_t NAME_SIZE = 38;   // 37 characters and the terminator

    struct CallRecord {
        char name[NAME_SIZE];
        char file[NAME_SIZE];
        int64_t time;               // counter ticks less the profiler's own time
        int32_t line;               // -1 for a C function
        int32_t lua_bytes;          // in use in the script heap
        int32_t default_bytes;      // in use in the default heap, the profiler's arrays not counted
        float lua_fragmentation;    // percent, with fragmentation recording only
        float default_fragmentation;
    };
    struct ReturnRecord {
        int64_t time;
        int32_t lua_bytes;
        int32_t default_bytes;
        float lua_fragmentation;
        float default_fragmentation;
    };
    // A call of the report's tree; built only while the report is written.
    struct CallNode;

    explicit LuaProfiler(lua_State *L);
    // Dumps a running recording first.
    ~LuaProfiler() override;

    // Arrays of n records of each kind, n raised to at least
    // MIN_BUFFER_SIZE; nothing for 0 or the current size.
    void allocate(uint32_t n);
    // The frame step: counts down the frames to profile, dumps and stops a
    // recording that has run its frames, and starts the next frame's record.
    void frame();
    // Writes the files of the recording; logs why when it cannot.
    void dump();
    // The call-tree report.
    void print_stats(std::ostream &out) const;

    bool monitoring() const { return _monitoring; }
    void set_monitoring(bool on) { _monitoring = on; }
    bool recording() const { return _recording; }
    void set_recording(bool on) { _recording = on; }
    bool dump_to_file() const { return _dump_to_file; }
    void set_dump_to_file(bool on) { _dump_to_file = on; }
    bool stats_file() const { return _stats_file; }
    void set_stats_file(bool on) { _stats_file = on; }
    // While busy, events are not looked at.
    bool busy() const { return _busy; }
    void set_busy(bool on) { _busy = on; }
    // Report thresholds on the "%60" and "% Tot" columns.
    float above() const { return _above; }
    void set_above(float value) { _above = value; }
    float above_total() const { return _above_total; }
    void set_above_total(float value) { _above_total = value; }
    // Frame-time threshold in milliseconds; a positive one keeps recording
    // without dumps.
    float peak() const { return _peak; }
    void set_peak(float milliseconds) { _peak = milliseconds; }

    uint64_t calls_recorded() const { return _num_calls; }
    uint64_t returns_recorded() const { return _num_returns; }
    uint64_t call_events() const { return _call_events; }
    int32_t max_depth() const { return _max_depth; }
    bool buffer_ok() const { return _buffer_ok; }
    uint32_t buffer_size() const { return _buffer_size; }
    const CallRecord *call_records() const { return _calls.get(); }
    const ReturnRecord *return_records() const { return _returns.get(); }

    // Process-wide, shared by every profiler.
    static uint32_t default_buffer_size();
    static int32_t frames_to_profile();
    static void set_frames_to_profile(int32_t frames);
    static bool fragmentation_recording();
    static void set_fragmentation_recording(bool on);
    // Ticks added to the profiler's own time for every recorded event.
    static double timer_overhead();
    static void set_timer_overhead(double ticks);
    // Where dumps are written; empty is the working directory.
    static std::string dump_folder();
    static void set_dump_folder(const std::string &folder);
    // The base name of a dump: the local time as "%H%M%S". Tests set their
    // own clock; null restores the real one.
    using TimeText = std::string (*)();
    static void set_time_text(TimeText time_text);
    // The performance counter that stamps the records, and its frequency.
    // Tests set their own; null restores the real one.
    struct Counter {
        int64_t (*now)();
        int64_t frequency;
    };
    static void set_counter(const Counter *counter);

protected:
    // Records the call or return event being handled.
    void suspend() override;

private:
    void record_call(const lua_Debug &ar, int64_t time);
    void record_return(int64_t time);
    void reset();
    void write_dump(const std::string &base_name);
    std::string profile_text() const;

    uint64_t _num_calls = 0;
    uint64_t _num_returns = 0;
    uint64_t _call_events = 0;
    int32_t _depth = 0;
    int32_t _max_depth = 0;
    bool _monitoring = false;
    bool _recording = false;
    bool _dump_to_file = false;
    bool _stats_file = false;
    bool _buffer_ok = true;
    std::unique_ptr<CallRecord[]> _calls;
    std::unique_ptr<ReturnRecord[]> _returns;
    float _above = 0.0f;
    float _above_total = 0.0f;
    uint32_t _buffer_size = 0;
    int64_t _timer_offset = 0;
    float _peak = 0.0f;
    bool _busy = false;
};

} // namespace vko
