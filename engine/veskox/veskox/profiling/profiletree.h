#pragma once

// The call tree of one thread's profile: average costs per named event
// under each parent, decayed frame by frame, and its text report.

#include <cstdint>
#include <ostream>
#include <vector>

namespace vko {

struct ProfileEvent;
struct ProfilerThreadProfile;

class ProfileTree {
public:
    static constexpr int32_t NONE = -2;
    static constexpr int32_t ROOT_PARENT = -3;
    // Events nested deeper than this are left out of the tree with
    // everything inside them, so a runaway script cannot grow the report's
    // recursion without bound.
    static constexpr size_t MAX_DEPTH = 64;

    struct Node {
        const char *name = nullptr;
        float calls_a = 0.0f;
        int64_t time_a = 0;
        float calls_b = 0.0f;
        int64_t time_b = 0;
        int32_t parent = ROOT_PARENT;
        int32_t first_child = NONE;
        int32_t last_child = NONE;
        int32_t next_sibling = NONE;
    };

    // How the report is written.
    struct ReportSettings {
        int32_t start_node = 0;
        float hide_threshold = 0.0016666667f;
        float percent_divisor = 0.00016666666f;
        const char *label = "% 60 fps";
    };

    explicit ProfileTree(int64_t frequency = 0);

    // Removes every node and adds the root again; the frame counts stay.
    void reset();
    // The call-tree step of the profile's frame step: while reports are
    // being asked for, decays the tree and adds the finished frame.
    void accumulate(ProfilerThreadProfile &profile);
    // Multiplies the frame counts and every node's calls and times by f.
    void decay(float f);
    // Adds a finalised frame's events to the A (or B) accumulators; the hide
    // threshold decides which events are too short to enter.
    void add_frame(const std::vector<ProfileEvent> &events, bool to_b, float hide_threshold);

    double calls_per_frame(int32_t node) const;
    double time_per_frame(int32_t node) const;

    // The node lines below the header, from the start node on.
    void write(std::ostream &out, const ReportSettings &settings) const;

    const std::vector<Node> &nodes() const { return _nodes; }
    float frames_a = 0.0f;
    float frames_b = 0.0f;
    int64_t frequency = 0;

private:
    int32_t child(int32_t parent, const char *name);
    bool write_node(std::ostream &out, const ReportSettings &settings, int32_t node, int depth) const;

    std::vector<Node> _nodes;
};

} // namespace vko
