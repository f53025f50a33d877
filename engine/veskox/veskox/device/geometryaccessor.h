#pragma once

// CPU-side access to a producer's vertices and indices, for the code that
// reads meshes outside the renderer (morph targets, instance batching,
// physics meshes). Over stored geometry the accessor reads the geometry's
// own arrays; otherwise, or once asked for its own copy, it has the
// producer fill an interleaved buffer of its own. Reference counted: whoever
// creates one releases it.

#include "veskox/device/geometry.h"
#include "veskox/utility/referencecounted.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {

class GeometryProducer;
class IndexProducer;
class VertexStream;

class GeometryAccessor : public ReferenceCounted {
public:
    struct Indices {
        uint32_t count = 0;
        const uint16_t *data = nullptr;
        uint32_t first = 0;
        uint32_t reserved = 0;
        uint32_t unused[2] = {0, 0};
        uint32_t primitive_kind = 3;
    };

    ~GeometryAccessor() override = default;
    virtual bool has_indices() const = 0;
    virtual const Indices *indices() const = 0;
    virtual const std::vector<ChannelDescriptor> &channels() const = 0;
    virtual bool has_vertices() const = 0;
    virtual VertexStream *vertices() = 0;
    // True when the vertices hold the semantic, produced again if needed.
    virtual bool require_channel(uint32_t semantic) = 0;
    // Makes the vertices a copy of the accessor's own.
    virtual void make_own_copy() = 0;
};

class GeometryAccessorImpl : public GeometryAccessor {
public:
    // The index producer may be null.
    GeometryAccessorImpl(GeometryProducer *geometry, IndexProducer *indices);
    ~GeometryAccessorImpl() override;

    bool has_indices() const override { return _indices != nullptr; }
    const Indices *indices() const override { return _indices.get(); }
    const std::vector<ChannelDescriptor> &channels() const override { return _channels; }
    bool has_vertices() const override { return _vertices != nullptr; }
    VertexStream *vertices() override { return _vertices.get(); }
    // Logs "[D3DGeometryAccessor] Cant find geometry vertex channel after
    // force producing." when even a produced copy lacks it.
    bool require_channel(uint32_t semantic) override;
    void make_own_copy() override;

    bool owns_vertex_data() const { return _owns_vertex_data; }

private:
    // Forced, or for a producer whose vertices change, the producer fills
    // the accessor's buffer; otherwise the stored geometry is read in place.
    void refresh(bool force);
    bool declares(uint32_t semantic) const;

    GeometryProducer *_producer;
    std::vector<ChannelDescriptor> _channels;
    std::unique_ptr<VertexStream> _vertices;
    bool _owns_vertex_data = false;
    std::unique_ptr<Indices> _indices;
    std::vector<uint16_t> _index_buffer;
    std::vector<uint8_t> _vertex_buffer;
    std::map<uint32_t, uint32_t> _spare; // the device's; stays empty here
};

} // namespace vko
