#pragma once

// A geometry accessor over a caller's interleaved vertices and 16-bit
// triangle list, both kept alive by the caller: what a model's accessor
// hands to the collision-mesh copy, without a model. Reference counted like
// every accessor: make it with new and hold it in an AutoPtr.

#include "veskox/device/geometryaccessor.h"
#include "veskox/device/vertexstream.h"

#include <cstdint>
#include <vector>

namespace vko::testing {

class GeometrySource : public GeometryAccessor {
public:
    GeometrySource(std::vector<ChannelDescriptor> channels, void *vertices, uint32_t vertex_count,
                   const std::vector<uint16_t> &indices)
        : _channels(std::move(channels)), _stream(_channels, vertices, vertex_count)
    {
        _indices.count = uint32_t(indices.size());
        _indices.data = indices.data();
    }
    bool has_indices() const override { return true; }
    const Indices *indices() const override { return &_indices; }
    const std::vector<ChannelDescriptor> &channels() const override { return _channels; }
    bool has_vertices() const override { return true; }
    VertexStream *vertices() override { return &_stream; }
    bool require_channel(uint32_t) override { return true; }
    void make_own_copy() override {}

private:
    std::vector<ChannelDescriptor> _channels;
    Indices _indices;
    VertexStream _stream;
};

} // namespace vko::testing
