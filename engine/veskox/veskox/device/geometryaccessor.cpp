#include "veskox/device/geometryaccessor.h"

#include "veskox/device/geometryproducer.h"
#include "veskox/device/vertexstream.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>

namespace vko {

GeometryAccessorImpl::GeometryAccessorImpl(GeometryProducer *geometry, IndexProducer *indices) : _producer(geometry)
{
    refresh(false);
    if (!indices)
        return;
    _indices = std::make_unique<Indices>();
    indices->declaration(_indices->primitive_kind, _indices->count);
    if (Topology *topology = indices->stored_topology()) { // read in place: stored indices need no copy
        _indices->data = topology->indices.data();
        _indices->count = std::min(_indices->count, topology->index_count()); // never past what is stored
    } else {
        _index_buffer.resize(_indices->count);
        indices->fill(_index_buffer.data(), 0, _indices->count);
        _indices->data = _index_buffer.data();
    }
}

GeometryAccessorImpl::~GeometryAccessorImpl() = default;

void GeometryAccessorImpl::refresh(bool force)
{
    _vertices.reset();
    if (!_producer)
        return;
    Geometry *stored = _producer->stored_geometry();
    // Stored data is read where it lies; a dynamic producer's would be stale, so it fills a copy.
    if (stored && !force && _producer->usage() != GeometryProducer::USAGE_DYNAMIC) {
        _vertices = std::make_unique<VertexStream>(*stored);
        _channels = stored->channels();
        return;
    }
    std::vector<ChannelDescriptor> channels;
    uint32_t vertex_count = 0;
    _producer->declaration(channels, vertex_count);
    _vertex_buffer.assign(vertex_size(channels) * vertex_count, 0);
    _producer->fill(_vertex_buffer.data(), 0, vertex_count);
    _channels = std::move(channels);
    _vertices = std::make_unique<VertexStream>(_channels, _vertex_buffer.data(), vertex_count);
    _owns_vertex_data = true;
}

bool GeometryAccessorImpl::declares(uint32_t semantic) const
{
    return std::any_of(_channels.begin(), _channels.end(),
                       [semantic](const ChannelDescriptor &channel) { return channel.semantic == semantic; });
}

bool GeometryAccessorImpl::require_channel(uint32_t semantic)
{
    if (declares(semantic))
        return true;
    refresh(true); // the producer's own fill may add channels the stored data lacks
    if (declares(semantic))
        return true;
    ERR << "[D3DGeometryAccessor] Cant find geometry vertex channel after force producing." << std::endl;
    return false;
}

void GeometryAccessorImpl::make_own_copy()
{
    if (!_owns_vertex_data) // free of the stored data, which may be released once the device has it
        refresh(true);
}

} // namespace vko
