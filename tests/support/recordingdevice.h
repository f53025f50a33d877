#pragma once

// A null render device that keeps what it is handed: every atom given to
// render_atom or render_geometry, each with the vertices pulled through its
// geometry producers (declaration, then fill of all declared vertices), as
// a real device would upload them; the viewport rectangle it is set to; and
// the immediate-render flag. Needs the render-device resource interface,
// like the null device it extends.

#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/render/model.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vko::testing {

class RecordingDevice : public NilRenderDevice {
public:
    // The vertices of one producer of a drawn atom.
    struct Pulled {
        std::vector<ChannelDescriptor> channels;
        uint32_t vertex_count = 0;
        std::vector<uint8_t> bytes;
    };

    void render_atom(const RenderAtomRecord &atom) override
    {
        NilRenderDevice::render_atom(atom);
        keep(atom, false);
    }
    void render_geometry(const RenderAtomRecord &atom) override
    {
        NilRenderDevice::render_geometry(atom);
        keep(atom, true);
    }

    void set_viewport(const ViewportRectangle &rectangle) override
    {
        _rectangle = rectangle;
        if (on_viewport)
            on_viewport(rectangle);
    }
    const ViewportRectangle *viewport() override { return keeps_rectangle ? &_rectangle : nullptr; }
    void set_immediate_render(bool immediate) override { _immediate = immediate; }
    bool immediate_render() override { return _immediate; }

    void clear_drawn()
    {
        drawn.clear();
        through_geometry.clear();
        vertices.clear();
    }

    // In the order handed over; through_geometry tells the two calls apart.
    std::vector<RenderAtomRecord> drawn;
    std::vector<bool> through_geometry;
    // Per drawn atom, one entry per geometry producer.
    std::vector<std::vector<Pulled>> vertices;
    // Whether viewport() answers the rectangle last set.
    bool keeps_rectangle = true;
    std::function<void(const ViewportRectangle &)> on_viewport;

private:
    void keep(const RenderAtomRecord &atom, bool geometry)
    {
        drawn.push_back(atom);
        through_geometry.push_back(geometry);
        std::vector<Pulled> &pulled = vertices.emplace_back();
        for (GeometryProducer *producer : atom.geometry_producers) {
            Pulled &p = pulled.emplace_back();
            if (producer == nullptr)
                continue;
            producer->declaration(p.channels, p.vertex_count);
            p.bytes.resize(vertex_size(p.channels) * p.vertex_count);
            if (p.vertex_count > 0)
                producer->fill(p.bytes.data(), 0, p.vertex_count);
        }
    }

    ViewportRectangle _rectangle{0, 0, 1, 1};
    bool _immediate = false;
};

} // namespace vko::testing
