#pragma once

// The point kinds of drawable, never clipped: a polyline stroked at a line
// width, with square ends and mitred joins, and a polygon of whole
// triangles. Points are stored relative to the object's size when they are
// set, and scaled by its size as it is when they are drawn.

#include "veskox/gui/workspaceobject.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <vector>

namespace vko_gui {

struct WorkspacePolylineRecord {
    float rotation = 0;
    std::vector<vko::Vector3> points; // x, y over the object's width and height; z unused
    bool closed = false;
    float line_width = 1.0f;
};

class WorkspacePolyline : public WorkspaceKind<WorkspacePolylineRecord> {
public:
    using Interface = WorkspacePolylineRecord;

    explicit WorkspacePolyline(Workspace *workspace);

    // Two triangles a segment. The two sides of the stroke are built in
    // scratch arrays shared by every polyline, so writers must not run on
    // two threads at once.
    void write_vertices(uint8_t *buffer, int32_t part) override;
    // 2n closed, 2n - 2 open, never below 0.
    int32_t triangle_count(int32_t part) const override;
    uint32_t uv_channel_count() const override { return 0; }
};

struct PolygonVertex {
    float x = 0, y = 0; // over the object's width and height
    float z = 0;
    uint32_t color = 0; // packed
    bool has_color = false; // else the object's colour when drawn
};

struct WorkspacePolygonRecord {
    float rotation = 0;
    std::vector<PolygonVertex> vertices; // three a triangle
};

class WorkspacePolygon : public WorkspaceKind<WorkspacePolygonRecord> {
public:
    using Interface = WorkspacePolygonRecord;

    explicit WorkspacePolygon(Workspace *workspace);

    void write_vertices(uint8_t *buffer, int32_t part) override;
    int32_t triangle_count(int32_t part) const override;
    uint32_t uv_channel_count() const override { return 0; }
};

} // namespace vko_gui
