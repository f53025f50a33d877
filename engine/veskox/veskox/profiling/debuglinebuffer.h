#pragma once

// Keeps debug lines on screen for a while: two line objects take turns, and
// the one not being filled keeps its lines for one more period, so a line is
// drawn for between one and two periods.

#include <cstdint>
#include <memory>

namespace vko {

class LineObject3D;
struct OOBB;
class RenderDevice;

class DebugLineBuffer {
public:
    explicit DebugLineBuffer(float period);
    ~DebugLineBuffer();
    DebugLineBuffer(const DebugLineBuffer &) = delete;
    DebugLineBuffer &operator=(const DebugLineBuffer &) = delete;

    // Past the period (reaching it is not enough) the other line object
    // becomes current and is cleared; the rest of the step is dropped.
    void update(float dt);
    void render(RenderDevice *device);

    // Where debug drawing adds its lines now.
    LineObject3D *current() const { return _lines[_current].get(); }
    LineObject3D *line_object(int index) const { return _lines[index].get(); }
    // The box's edges in the line object of the index, for callers that
    // know boxes but not line objects.
    void add_box(int index, const OOBB &box, uint32_t color);

private:
    std::unique_ptr<LineObject3D> _lines[2];
    int32_t _current = 0;
    float _accumulated = 0.0f;
    float _period;
};

} // namespace vko
