#pragma once

// A drawable of colour bands across its rectangle: from the object colour
// at 0 through the stops, sorted by position, to the object colour at 1,
// horizontally or vertically. n stops make n + 1 bands of two triangles.

#include "veskox/gui/workspaceobject.h"

#include <cstdint>
#include <vector>

namespace vko_gui {

struct GradientStop {
    float position = 0;
    uint32_t color = 0; // packed
};

struct WorkspaceGradientRecord {
    float rotation = 0;
    int32_t vertical = 0;
    // Sorted by position; the shape object inserts and clears them.
    std::vector<GradientStop> stops;
};

class WorkspaceGradient : public WorkspaceKind<WorkspaceGradientRecord> {
public:
    using Interface = WorkspaceGradientRecord;

    explicit WorkspaceGradient(Workspace *workspace);

    // Bands clipped to the clip rectangle, or turned about the gradient's
    // centre when rotated.
    void write_vertices(uint8_t *buffer, int32_t part) override;
    int32_t triangle_count(int32_t part) const override;
    uint32_t uv_channel_count() const override { return 0; }
};

} // namespace vko_gui
