// The profiler's three texts: the call tree, the slow-frame report and the
// counter report.

#include "veskox/utility/debugstream.h"
#include "veskox/profiling/profiler.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace vko {

namespace {

// The report's indentation is cut from a fixed run of blanks; nesting
// deeper than it reaches keeps the deepest indentation.
std::string indentation(size_t n)
{
    return std::string(std::min<size_t>(n, 99), ' ');
}

void header(std::ostream &out, size_t name_width, const std::string &label)
{
    out << "Counter" << std::string(name_width - 6, ' ') << "Calls" << std::string(3, ' ') << label << '\n'
        << std::string(name_width, '-') << ' ' << std::string(6, '-') << "  " << std::string(10, '-') << '\n'
        << std::fixed << std::setprecision(1);
}

} // namespace

std::string Profiler::profiler_report(size_t thread_index)
{
    ScopedCriticalSection lock(_lock);
    ThreadProfile *p = profile(thread_index);
    if (!p)
        return std::string();
    if (p->frames_since_report > 100) { // averages that old mislead: start over
        p->tree.reset();
        p->report.start_node = 0;
    }
    std::ostringstream out;
    header(out, 50, p->report.label);
    p->tree.write(out, p->report);
    p->frames_since_report = 0; // the tree takes in the next 10 frames again
    return out.str();
}

void Profiler::add_counter_report_entry(const std::string &name)
{
    ScopedCriticalSection lock(_lock);
    CounterReportEntry entry;
    entry.name = name;
    entry.calls_decay = entry.time_decay = _counter_report_decay;
    _counter_report.push_back(entry);
}

std::string Profiler::counter_report()
{
    ScopedCriticalSection lock(_lock);
    for (CounterReportEntry &e : _counter_report) {
        const ProfileCounter c = counter(e.name); // also asks for it: the first report shows 0
        e.calls_sum = e.calls_sum * e.calls_decay + float(c.calls);
        e.calls_weight = e.calls_weight * e.calls_decay + 1.0f;
        e.time_sum = e.time_sum * e.time_decay + float(seconds(c.time));
        e.time_weight = e.time_weight * e.time_decay + 1.0f;
    }
    std::ostringstream out;
    header(out, 40, _counter_report_label);
    for (const CounterReportEntry &e : _counter_report) {
        // Decayed sums over decayed weights: a running average that leans on
        // the recent reports.
        const double calls = e.calls_weight > 0.0f ? double(e.calls_sum) / e.calls_weight : 0.0;
        const double time = e.time_weight > 0.0f ? double(e.time_sum) / e.time_weight : 0.0;
        out << std::left << std::setw(40) << e.name << std::right << std::setw(7) << calls << std::setw(9)
            << time / _counter_report_divisor << '\n';
    }
    return out.str();
}

void Profiler::slow_frame_report(ThreadProfile &p)
{
    const double frame_seconds = seconds(p.frame_end - p.frame_start);
    // A lone event is the frame itself; nothing inside it to point at.
    if (p.events.size() <= 1 || !(frame_seconds > SLOW_FRAME_SECONDS))
        return;
    p.finalise();

    struct Level {
        double duration, shown, hidden;
    };
    std::vector<Level> levels{{frame_seconds, 0.0, 0.0}};
    std::ostringstream out;
    out << std::fixed << std::setprecision(3);
    auto remark = [&](size_t depth, double value, const char *word) {
        out << indentation(4 * depth) << std::setw(7) << value << " s " << std::string(20, ' ') << word << '\n';
    };
    const std::vector<ProfileEvent> &ev = p.events;
    for (size_t i = 0; i < ev.size(); ++i) {
        const ProfileEvent &e = ev[i];
        if (e.kind == ProfileEvent::BEGIN) {
            if (e.link < 0) // never ended: no duration to judge
                continue;
            const double d = seconds(e.elapsed);
            if (d > SLOW_FRAME_SECONDS) {
                levels.back().shown += d;
                out << indentation(4 * (levels.size() - 1)) << std::setw(7) << d << " s " << std::string(20, ' ')
                    << (e.name ? e.name : "") << "    " << (e.object ? e.object : "") << '\n';
                levels.push_back({d, 0.0, 0.0});
            } else {
                levels.back().hidden += d;
                i = size_t(e.link); // what a fast event holds is faster still
            }
        } else if (e.kind == ProfileEvent::END) {
            if (levels.size() <= 1) // its begin lies before the frame: no level of it is open
                continue;
            const Level level = levels.back();
            levels.pop_back();
            if (level.shown > 0.0) { // a level with nothing shown needs no remainder either
                if (level.hidden > SLOW_FRAME_SECONDS)
                    remark(levels.size(), level.hidden, "(hidden)");
                const double rest = level.duration - level.shown - level.hidden;
                if (rest > SLOW_FRAME_SECONDS)
                    remark(levels.size(), rest, "(unreported)");
            }
        }
    }
    const std::string text = out.str();
    if (!text.empty())
        INF << text << std::flush;
}

} // namespace vko
