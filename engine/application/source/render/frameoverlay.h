#pragma once

// The on-screen boxes of the Application. The "-qa" statistics box: frame rates over four windows, the process's
// working set and the free memory of the default and script heaps, drawn
// with two engine-made brushes into the top left corner in every updating
// frame. Heap surveys walk every free block, so they run at most once per
// second of wall time; in between the last figures are drawn again.

#include "veskox/memory/heap.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vko {

class Font;
class TriDrawer;

// Frame durations over the last `length` seconds, in a ring that doubles.
class FrameRateWindow {
public:
    explicit FrameRateWindow(float length) : _length(length) {}

    // A duration above 0.5 s empties the window instead.
    void add(float duration);
    // Frames per second; 0 without frames.
    float rate() const { return _sum == 0 ? 0 : static_cast<float>(_count) / _sum; }
    size_t count() const { return _count; }

private:
    void push(float duration);
    void drop_oldest();

    std::vector<float> _ring;
    size_t _head = 0;
    size_t _count = 0;
    float _sum = 0;
    float _length;
};

// The warning panel of Application:warn: a pale box with "WARNING!" and the
// text's lines, kept for the seconds given. The drawer is cleared first.
void draw_warning(TriDrawer &drawer, const std::string &text, float seconds);

class FrameOverlay {
public:
    using HeapFinder = std::function<HeapBase *(const std::string &name)>;

    // Heaps are looked up on the first draw; the default finder asks the
    // heap manager.
    explicit FrameOverlay(HeapFinder find_heap = {});
    ~FrameOverlay();
    FrameOverlay(const FrameOverlay &) = delete;
    FrameOverlay &operator=(const FrameOverlay &) = delete;

    // The process's own, made on first use.
    static FrameOverlay &instance();

    // One frame's box: the wall timer's last step and time. Paused, the
    // drawer is aged here, since the paused frame does not age it.
    void draw(TriDrawer &drawer, bool paused, float frame_duration, float wall_time);

    // The lines of the last draw, in drawing order.
    const std::vector<std::string> &lines() const { return _lines; }
    size_t surveys() const { return _surveys; }

private:
    struct HeapLine {
        HeapBase *heap;
        std::string name;
        HeapAnalysis figures;
    };

    void find_heaps();
    std::string fps_line() const;

    HeapFinder _find_heap;
    FrameRateWindow _windows[4];
    std::vector<HeapLine> _heaps;
    bool _started = false;
    float _last_refresh = 0;
    Font *_font = nullptr;
    std::vector<std::string> _lines;
    size_t _surveys = 0;
};

} // namespace vko
