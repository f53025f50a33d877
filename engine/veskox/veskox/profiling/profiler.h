#pragma once

// Timed events per thread, turned each frame into a call tree of average
// costs, named counters and a report of unusually slow frames. Only threads
// that call frame() have profiles; each records into its own.

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/profiling/profiletree.h"
#include "veskox/utility/singleton.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vko {

struct ProfileEvent {
    static constexpr uint8_t BEGIN = 0;
    static constexpr uint8_t END = 1;
    static constexpr uint8_t BLANK = 2;
    static constexpr uint32_t NO_CORE = 0x80000000u;

    uint8_t kind = BLANK;
    const char *name = nullptr;
    const char *object = idstring().c_str();
    float data = 0.0f;
    uint64_t cycles = 0;
    int64_t time = 0;       // 0: not read for this event
    // Begin events, once the frame is finalised; one still open then is
    // measured to the frame's end.
    int64_t elapsed = 0;
    int32_t link = -1;
    uint32_t thread_id = 0;
    uint32_t core = NO_CORE;
};

struct ProfileCounter {
    const char *name = nullptr;
    int64_t time = 0;
    uint32_t calls = 0;
    uint32_t frames_since_read = 0;
};

// One thread's profile: the events of its current frame, its call tree and
// its counters. Known to the profiler as Profiler::ThreadProfile.
struct ProfilerThreadProfile {
    uint32_t thread_id = 0;
    uint32_t peak_events = 0;
    uint32_t shrink_frames = 0;
    std::vector<ProfileEvent> events;
    bool finalised = false;
    int64_t frame_start = 0;
    int64_t frame_end = 0;
    bool limit_warned = false;
    uint32_t events_since_reading = 0;

    ProfileTree tree;
    float tree_decay = 0.99f;
    uint32_t frames_accumulated = 0;
    uint32_t reset_interval = 0;    // 0: never
    uint32_t frames_since_report = 1000;
    float tree_slow_threshold = 0.0f;
    bool accumulate_other_frames = false;
    ProfileTree::ReportSettings report;

    std::vector<ProfileCounter> counters;
    bool frame_report_requested = false;
    std::string frame_report_texts[2];

    // Completes the frame's events at most once: times between readings,
    // links between begins and ends, durations.
    void finalise();

    // (key, event index) of the steps begun in this frame.
    std::vector<std::pair<uint32_t, int32_t>> steps;
};

class Profiler;
VKO_SCRIPT_CLASS(Profiler, "Profiler", NoScriptBase);

class Profiler : public AutoCreatedSingleton<Profiler>, public ScriptReferenceBase, public ScriptReference<Profiler> {
public:
    static constexpr uint32_t TYPE_ID = 0x65B4C742;
    VKO_SCRIPT_OBJECT(Profiler, push_cached_handle)
    static constexpr size_t MAX_THREADS = 20;
    static constexpr size_t MAX_EVENTS = 200000;
    static constexpr uint32_t SAMPLING_INTERVAL = 50;
    static constexpr float SLOW_FRAME_SECONDS = 0.1f;

    // Where the profiler reads its times; tests pass their own.
    struct Clock {
        int64_t (*counter)();
        int64_t (*frequency)();
        uint64_t (*cycles)();
        uint32_t (*core)();
        uint32_t (*thread_id)();
    };
    static Clock engine_clock();

    struct CounterRequest {
        idstring name;
        uint32_t frames_since_asked = 0;
        uint32_t frames_since_created = 0;
    };

    struct CounterReportEntry {
        std::string name;
        float calls_decay = 0.99f, calls_sum = 0.0f, calls_weight = 0.0f;
        float time_decay = 0.99f, time_sum = 0.0f, time_weight = 0.0f;
    };

    using ThreadProfile = ProfilerThreadProfile;

    // The constructing thread is the main thread and gets the first profile.
    explicit Profiler(Clock clock = engine_clock());
    ~Profiler() override;

    // The index of the begin event in the frame's list; -1 when the thread
    // has no profile or its frame is full.
    int32_t begin_event(idstring name, idstring object = idstring());
    // Ends the given begin event; -1, or an index that is not a begin event
    // of this frame, records nothing.
    void end_event(int32_t begin_index);
    // The frame step of the calling thread.
    void frame(bool report_slow_frames);

    // The counter of that name, as its thread's last finished frame left it;
    // all zero while it does not exist yet (asking makes it).
    ProfileCounter counter(const std::string &name);
    double counter_time(const std::string &name);
    uint32_t counter_calls(const std::string &name);

    // Ends the open step of the same key, then begins one of this name.
    void step(uint32_t key, idstring name);
    // The calling thread's call tree back to its root.
    void reset();
    void report_frame(const std::string &first, const std::string &second);

    // The call tree of a thread profile (by index; empty past the last).
    std::string profiler_report(size_t thread_index);
    std::string counter_report();
    // Adds a counter to the counter report; nothing in the engine does.
    void add_counter_report_entry(const std::string &name);

    int64_t frequency() const { return _frequency; }
    uint32_t main_thread_id() const { return _main_thread_id; }
    size_t thread_count() const { return _profile_count.load(std::memory_order_acquire); }
    // The calling thread's profile; null when it has none. Owned by the profiler.
    ThreadProfile *current_profile() const;
    ThreadProfile *profile(size_t index) const;
    const std::vector<CounterRequest> &counter_requests() const { return _requests; }

private:
    ThreadProfile *find_profile(uint32_t thread_id) const;
    ThreadProfile *add_profile(uint32_t thread_id);
    void update_counters(ThreadProfile &profile);
    void slow_frame_report(ThreadProfile &profile);
    double seconds(int64_t counts) const;

    CriticalSection _lock;
    Clock _clock;
    int64_t _frequency = 0;
    uint32_t _main_thread_id = 0;
    // Fixed slots, published by count: readers search without the lock, so
    // a slot never moves once filled.
    std::array<std::unique_ptr<ThreadProfile>, MAX_THREADS> _profiles;
    std::atomic<size_t> _profile_count{0};
    bool _table_full_warned = false;
    std::vector<CounterRequest> _requests;
    std::vector<CounterReportEntry> _counter_report;
    float _counter_report_decay = 0.99f;
    float _counter_report_divisor = 0.00016666666f;
    std::string _counter_report_label = "% 60 fps";
};

} // namespace vko
