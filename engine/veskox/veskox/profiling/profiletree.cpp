#include "veskox/profiling/profiletree.h"

#include "veskox/profiling/profiler.h"

#include <algorithm>
#include <iomanip>
#include <string>

namespace vko {

namespace {

const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

} // namespace

ProfileTree::ProfileTree(int64_t frequency) : frequency(frequency)
{
    reset();
}

void ProfileTree::reset()
{
    _nodes.clear();
    Node root;
    root.name = idstring("root").c_str();
    _nodes.push_back(root);
}

void ProfileTree::decay(float f)
{
    frames_a *= f;
    frames_b *= f;
    for (Node &node : _nodes) {
        node.calls_a *= f;
        node.calls_b *= f;
        node.time_a = int64_t(double(node.time_a) * f);
        node.time_b = int64_t(double(node.time_b) * f);
    }
}

int32_t ProfileTree::child(int32_t parent, const char *name)
{
    for (int32_t c = _nodes[parent].first_child; c != NONE; c = _nodes[c].next_sibling)
        if (_nodes[c].name == name) // interned names: one text, one pointer
            return c;
    const int32_t index = int32_t(_nodes.size());
    Node node;
    node.name = name;
    node.parent = parent;
    _nodes.push_back(node);
    Node &p = _nodes[parent];
    if (p.last_child == NONE)
        p.first_child = index;
    else
        _nodes[p.last_child].next_sibling = index;
    p.last_child = index;
    return index;
}

void ProfileTree::add_frame(const std::vector<ProfileEvent> &events, bool to_b, float hide_threshold)
{
    // A hundredth of what a report shows: many short calls still add up to a shown node.
    const double shortest = 0.01 * double(hide_threshold);
    std::vector<int32_t> stack{0};
    for (size_t i = 0; i < events.size(); ++i) {
        const ProfileEvent &e = events[i];
        if (e.kind == ProfileEvent::BEGIN) {
            const double seconds = frequency > 0 ? double(e.elapsed) / double(frequency) : 0.0;
            if (!(seconds > shortest) || stack.size() > MAX_DEPTH) {
                // Skipped with everything inside it; one still open at the
                // end of the frame holds the rest of the frame.
                if (e.link < 0)
                    break;
                i = size_t(e.link);
                continue;
            }
            const int32_t node = child(stack.back(), e.name);
            Node &n = _nodes[node];
            (to_b ? n.calls_b : n.calls_a) += 1.0f;
            (to_b ? n.time_b : n.time_a) += e.elapsed;
            stack.push_back(node);
        } else if (e.kind == ProfileEvent::END) {
            // An end whose begin never entered the tree closes nothing.
            if (stack.size() > 1)
                stack.pop_back();
        }
    }
    (to_b ? frames_b : frames_a) += 1.0f;
}

void ProfileTree::accumulate(ProfilerThreadProfile &p)
{
    // Only the frames just after a report count, so an unread tree costs nothing.
    if (p.frames_since_report < 10) {
        ++p.frames_accumulated;
        if (p.reset_interval != 0 && p.frames_accumulated > p.reset_interval) {
            reset();
            p.report.start_node = 0;
            p.frames_accumulated = 0;
        }
        decay(p.tree_decay);
        const double frame_seconds = frequency > 0 ? double(p.frame_end - p.frame_start) / double(frequency) : 0.0;
        if (frame_seconds > p.tree_slow_threshold) {
            p.finalise();
            add_frame(p.events, false, p.report.hide_threshold);
        } else if (p.accumulate_other_frames) {
            p.finalise();
            add_frame(p.events, true, p.report.hide_threshold);
        }
    }
    if (p.frames_since_report < UINT32_MAX) // saturates: wrapping would start accumulating unasked
        ++p.frames_since_report;
}

double ProfileTree::calls_per_frame(int32_t node) const
{
    const Node &n = _nodes[node];
    // The other frames, when kept, are the baseline the slow ones are read against.
    return (frames_a != 0.0f ? n.calls_a / frames_a : 0.0) - (frames_b != 0.0f ? n.calls_b / frames_b : 0.0);
}

double ProfileTree::time_per_frame(int32_t node) const
{
    if (frequency <= 0)
        return 0.0;
    const Node &n = _nodes[node];
    const double f = double(frequency);
    return (frames_a != 0.0f ? double(n.time_a) / f / frames_a : 0.0) -
           (frames_b != 0.0f ? double(n.time_b) / f / frames_b : 0.0);
}

void ProfileTree::write(std::ostream &out, const ReportSettings &settings) const
{
    ReportSettings s = settings;
    if (s.start_node < 0 || size_t(s.start_node) >= _nodes.size()) // a node the tree no longer has
        s.start_node = 0;
    if (!(s.percent_divisor > 0.0f))
        s.percent_divisor = 1.0f;
    write_node(out, s, s.start_node, 0);
}

bool ProfileTree::write_node(std::ostream &out, const ReportSettings &s, int32_t node, int depth) const
{
    const double time = time_per_frame(node);
    if (node != s.start_node && time < s.hide_threshold)
        return false;
    const double calls = calls_per_frame(node);
    auto line = [&](int indent, const char *name, int width, double value) {
        out << std::string(size_t(std::max(indent, 0)), ' ') << std::left << std::setw(width) << name << std::right
            << std::setw(7) << calls << std::setw(9) << value / s.percent_divisor << '\n';
    };
    if (node != 0) // the root is the header; its children stand at its depth
        line(depth, text_or_empty(_nodes[node].name), 50 - depth, time);

    std::vector<std::pair<int32_t, double>> children;
    for (int32_t c = _nodes[node].first_child; c != NONE; c = _nodes[c].next_sibling)
        children.emplace_back(c, time_per_frame(c));
    // Stable: children of equal cost keep the order they were first met in.
    std::stable_sort(children.begin(), children.end(), [](const auto &a, const auto &b) { return a.second > b.second; });

    const int child_depth = node == 0 ? depth : depth + 2;
    double remaining = time, hidden = 0.0;
    bool any_shown = false;
    for (const auto &[c, child_time] : children) {
        remaining -= child_time;
        if (write_node(out, s, c, child_depth))
            any_shown = true;
        else
            hidden += child_time;
    }
    if (any_shown) {
        if (hidden > s.hide_threshold)
            line(depth + 2, "(hidden)", 48 - depth, hidden);
        if (remaining > s.hide_threshold)
            line(depth + 2, "(unreported)", 48 - depth, remaining);
    }
    return true;
}

} // namespace vko
