#include "veskox/profiling/profiler.h"

#include "platform/timestampcounter.h"
#include "veskox/utility/debugstream.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/clock/timesource.h"

#include <algorithm>

namespace vko {

Profiler::Clock Profiler::engine_clock()
{
    return Clock{[]() -> int64_t {
                     int64_t now = 0;
                     query_performance_counter(now);
                     return now;
                 },
                 []() -> int64_t {
                     int64_t frequency = 0;
                     query_performance_frequency(frequency);
                     return frequency;
                 },
                 &platform::read_time_stamp_counter,
                 []() -> uint32_t { return ProcessorInfo::instance().current_core(); },
                 // Asked for every event: the kernel is asked once per thread.
                 []() -> uint32_t {
                     thread_local const uint32_t id = ThreadManager::current_thread_id();
                     return id;
                 }};
}

void ProfilerThreadProfile::finalise()
{
    if (finalised)
        return;
    std::vector<ProfileEvent> &ev = events;
    if (!ev.empty()) {
        if (ev.front().time == 0)
            ev.front().time = frame_start;
        if (ev.back().time == 0) // an unread last event ended with the frame
            ev.back().time = frame_end;
        // Times between two readings come from the cycle stamps when those
        // run in order, and are spaced evenly otherwise.
        for (size_t i0 = 0; i0 + 1 < ev.size();) {
            size_t i1 = i0 + 1;
            while (ev[i1].time == 0) // ends at the last event at the latest
                ++i1;
            uint64_t lo = ev[i0].cycles, hi = ev[i0].cycles;
            for (size_t j = i0; j <= i1; ++j) {
                lo = std::min(lo, ev[j].cycles);
                hi = std::max(hi, ev[j].cycles);
            }
            const int64_t t0 = ev[i0].time, span = ev[i1].time - t0;
            const uint64_t c0 = ev[i0].cycles, c1 = ev[i1].cycles;
            // Stamps from a thread that changed core need not run in order;
            // then only the count of events between the readings is trusted.
            const bool by_cycles = lo == c0 && hi == c1 && c1 > c0;
            for (size_t j = i0 + 1; j < i1; ++j)
                ev[j].time = by_cycles ? t0 + int64_t(double(ev[j].cycles - c0) * double(span) / double(c1 - c0))
                                       : t0 + int64_t(double(j - i0) * double(span) / double(i1 - i0));
            i0 = i1;
        }
        for (size_t i = 0; i < ev.size(); ++i) {
            ProfileEvent &end = ev[i];
            if (end.kind != ProfileEvent::END)
                continue;
            const int32_t b = end.link;
            if (b < 0 || size_t(b) >= i || ev[size_t(b)].kind != ProfileEvent::BEGIN ||
                (ev[size_t(b)].link != -1 && ev[size_t(b)].link != int32_t(i))) {
                end = ProfileEvent{}; // blanked: it would time the wrong begin
                continue;
            }
            ProfileEvent &begin = ev[size_t(b)];
            begin.link = int32_t(i);
            begin.elapsed = end.time - begin.time;
            end.name = begin.name;
        }
        // Steps always leave their last event open; it ran until the frame ended.
        for (ProfileEvent &begin : ev)
            if (begin.kind == ProfileEvent::BEGIN && begin.link == -1)
                begin.elapsed = frame_end - begin.time;
    }
    finalised = true;
}

Profiler::Profiler(Clock clock) : _clock(clock), _frequency(clock.frequency()), _main_thread_id(clock.thread_id())
{
    ScopedCriticalSection lock(_lock);
    add_profile(_main_thread_id);
}

Profiler::~Profiler() = default;

double Profiler::seconds(int64_t counts) const
{
    return _frequency > 0 ? double(counts) / double(_frequency) : 0.0; // a source without a rate times nothing
}

Profiler::ThreadProfile *Profiler::find_profile(uint32_t thread_id) const
{
    const size_t n = _profile_count.load(std::memory_order_acquire); // every counted profile is complete
    for (size_t i = 0; i < n; ++i)
        if (_profiles[i]->thread_id == thread_id)
            return _profiles[i].get();
    return nullptr;
}

Profiler::ThreadProfile *Profiler::current_profile() const
{
    return find_profile(_clock.thread_id());
}

Profiler::ThreadProfile *Profiler::profile(size_t index) const
{
    return index < _profile_count.load(std::memory_order_acquire) ? _profiles[index].get() : nullptr;
}

// Under the lock. The table never grows: other threads search it without
// the lock, so a thread beyond its room is simply not profiled.
Profiler::ThreadProfile *Profiler::add_profile(uint32_t thread_id)
{
    const size_t n = _profile_count.load(std::memory_order_relaxed);
    if (n >= MAX_THREADS) {
        if (!_table_full_warned) {
            _table_full_warned = true;
            WRN << "[Profiler] No room for more than " << MAX_THREADS << " profiled threads -- thread " << thread_id
                << " is not profiled.\n"
                << std::flush;
        }
        return nullptr;
    }
    auto profile = std::make_unique<ThreadProfile>();
    profile->thread_id = thread_id;
    profile->tree.frequency = _frequency;
    profile->frame_start = _clock.counter();
    profile->frame_end = _clock.counter();
    _profiles[n] = std::move(profile);
    _profile_count.store(n + 1, std::memory_order_release); // published only once built
    return _profiles[n].get();
}

int32_t Profiler::begin_event(idstring name, idstring object)
{
    ThreadProfile *p = current_profile();
    if (!p)
        return -1;
    if (p->events.size() >= MAX_EVENTS) {
        if (!p->limit_warned) {
            INF << "[Profiler] More than " << MAX_EVENTS << " events -- profiling disabled.\n" << std::flush;
            p->limit_warned = true;
        }
        return -1;
    }
    ProfileEvent e;
    e.kind = ProfileEvent::BEGIN;
    e.name = name.c_str();
    e.object = object.c_str();
    e.cycles = _clock.cycles();
    // The first event always reads the clock: finalising interpolates from it.
    if (p->events.empty() || p->events_since_reading > SAMPLING_INTERVAL) {
        e.time = _clock.counter();
        e.core = _clock.core();
        p->events_since_reading = 0;
    }
    ++p->events_since_reading;
    e.thread_id = p->thread_id;
    p->events.push_back(e);
    return int32_t(p->events.size() - 1);
}

void Profiler::end_event(int32_t begin_index)
{
    if (begin_index < 0)
        return;
    ThreadProfile *p = current_profile();
    // Only a begin of this frame that is still open can end; anything else
    // (an index from an earlier frame's list, a second end) is dropped.
    if (!p || size_t(begin_index) >= p->events.size())
        return;
    ProfileEvent &begin = p->events[size_t(begin_index)];
    if (begin.kind != ProfileEvent::BEGIN || begin.link != -1)
        return;
    ProfileEvent e;
    e.kind = ProfileEvent::END;
    e.name = idstring().c_str();
    e.cycles = _clock.cycles();
    // The frame's first event encloses the rest, so its end reads the clock too.
    if (begin_index == 0 || p->events_since_reading > SAMPLING_INTERVAL) {
        e.time = _clock.counter();
        e.core = _clock.core();
        p->events_since_reading = 0;
    }
    ++p->events_since_reading;
    e.link = begin_index;
    e.thread_id = p->thread_id;
    begin.link = int32_t(p->events.size()); // closed: a second end is dropped above
    p->events.push_back(e);
}

void Profiler::step(uint32_t key, idstring name)
{
    ThreadProfile *p = current_profile();
    if (!p)
        return;
    // The same key again ends the previous step, so steps of one key run one
    // after another; a new key nests inside the open one.
    if (!p->steps.empty() && p->steps.back().first == key) {
        end_event(p->steps.back().second);
        p->steps.pop_back();
    }
    // A refused step could never end anything; leaving it out keeps the
    // stack within the frame's event limit.
    const int32_t index = begin_event(name, idstring());
    if (index >= 0)
        p->steps.emplace_back(key, index);
}

void Profiler::reset()
{
    ThreadProfile *p = current_profile();
    if (!p)
        return;
    // Reports of this thread may be written on another thread right now.
    ScopedCriticalSection lock(_lock);
    p->tree.reset();
    p->report.start_node = 0;
}

void Profiler::report_frame(const std::string &first, const std::string &second)
{
    ThreadProfile *p = current_profile();
    if (!p)
        return;
    p->frame_report_texts[0] = first;
    p->frame_report_texts[1] = second;
    p->frame_report_requested = true;
}

void Profiler::frame(bool report_slow_frames)
{
    ScopedCriticalSection lock(_lock);
    const uint32_t thread_id = _clock.thread_id();
    ThreadProfile *p = find_profile(thread_id);
    if (!p) {
        add_profile(thread_id); // profiled from its next frame; nothing was recorded yet
        return;
    }
    p->limit_warned = false; // so a later frame that hits the limit says so again
    p->frame_end = _clock.counter();
    if (p->frame_report_requested) {
        p->finalise();
        p->frame_report_requested = false;
    } else if (report_slow_frames) {
        slow_frame_report(*p);
    }
    update_counters(*p);
    p->tree.accumulate(*p);

    p->peak_events = std::max(p->peak_events, uint32_t(p->events.size()));
    // Only after a long spell below half the room, so an odd busy frame keeps it.
    if (++p->shrink_frames > 200) {
        if (p->events.capacity() / 2 > p->peak_events) {
            std::vector<ProfileEvent> smaller;
            smaller.reserve(size_t(double(p->peak_events) * 1.2));
            p->events.swap(smaller);
        }
        p->peak_events = 0;
        p->shrink_frames = 0;
    }
    p->events.clear();
    // The events of open steps are gone with the frame, so their ends could
    // only be dropped: a step spanning frames begins afresh in the next one.
    p->steps.clear();
    p->finalised = false;
    p->frame_start = _clock.counter();
}

void Profiler::update_counters(ThreadProfile &p)
{
    // Every thread's frame counts a request: about 10 frames of each thread.
    const size_t limit = 10 * thread_count();
    for (auto it = _requests.begin(); it != _requests.end();) {
        ++it->frames_since_asked;
        ++it->frames_since_created;
        if (it->frames_since_created == limit) // once, not in every frame after
            ERR << "[Profiler] Counter not found " << it->name.c_str() << "\n" << std::flush;
        if (it->frames_since_asked > limit)
            it = _requests.erase(it);
        else
            ++it;
    }
    for (size_t i = 0; i < p.events.size() && !_requests.empty(); ++i) {
        const char *name = p.events[i].name;
        if (!name)
            continue;
        for (auto it = _requests.begin(); it != _requests.end(); ++it) {
            if (it->name.c_str() == name) { // interned: one text, one pointer
                ProfileCounter counter;
                counter.name = name;
                p.counters.push_back(counter);
                _requests.erase(it);
                break;
            }
        }
    }

    // A counter lives as long as someone reads it at least every 10 frames.
    std::erase_if(p.counters, [](ProfileCounter &c) { return ++c.frames_since_read > 10; });
    if (p.counters.empty())
        return;
    for (ProfileCounter &c : p.counters) {
        c.time = 0;
        c.calls = 0;
    }
    p.finalise(); // the durations are needed now; frames nobody counts stay raw
    for (const ProfileEvent &e : p.events) {
        if (e.kind != ProfileEvent::BEGIN)
            continue;
        for (ProfileCounter &c : p.counters) {
            if (c.name == e.name) {
                ++c.calls;
                c.time += e.elapsed;
                break;
            }
        }
    }
}

ProfileCounter Profiler::counter(const std::string &name)
{
    const idstring id(name);
    ScopedCriticalSection lock(_lock);
    const size_t n = thread_count();
    for (size_t i = 0; i < n; ++i) {
        for (ProfileCounter &c : _profiles[i]->counters) {
            if (c.name == id.c_str()) {
                c.frames_since_read = 0;
                return c;
            }
        }
    }
    for (CounterRequest &r : _requests) {
        if (r.name == id) {
            r.frames_since_asked = 0;
            return ProfileCounter{};
        }
    }
    _requests.push_back(CounterRequest{id, 0, 0});
    return ProfileCounter{};
}

double Profiler::counter_time(const std::string &name)
{
    return seconds(counter(name).time);
}

uint32_t Profiler::counter_calls(const std::string &name)
{
    return counter(name).calls;
}

namespace {

// start and stop are kept for scripts written against the profiler
// control library; they do nothing and answer 0.
int script_start_stop(lua_State *L, Profiler &)
{
    lua_pushnumber(L, 0);
    return 1;
}

} // namespace

void ScriptBinding<Profiler>::methods(ScriptMethods<Profiler> &m)
{
    // start() -> 0
    m.custom<&script_start_stop>("start");
    // stop() -> 0
    m.custom<&script_start_stop>("stop");
    // step(key, name)
    m.method<&Profiler::step>("step");
    // reset()
    m.method<&Profiler::reset>("reset");
    // profiler_report(thread_index) -> string
    m.method<&Profiler::profiler_report>("profiler_report");
    // counter_report() -> string
    m.method<&Profiler::counter_report>("counter_report");
    // counter_time(name) -> number
    m.method<&Profiler::counter_time>("counter_time");
    // counter_calls(name) -> number
    m.method<&Profiler::counter_calls>("counter_calls");
    // report_frame(first, second)
    m.method<&Profiler::report_frame>("report_frame");
}

} // namespace vko
