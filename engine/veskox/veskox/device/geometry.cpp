/*
 * Reads, rearranges and writes the vertex and index data of meshes. Loading lays the vertex block
 * out channel after channel and keeps an offset for each; convert_to() builds a new block for
 * another layout, and channel_data() finds a channel through the offsets. Both record types read
 * their arrays into local buffers and take them over at the end. Saving writes the fields in the
 * order loading expects.
 */
#include "veskox/device/geometry.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vko {

namespace {

constexpr size_t ELEMENT_SIZES[CHANNEL_TYPE_COUNT] = {0, 4, 8, 12, 16, 4, 4, 8, 12};

struct Named {
    std::string_view name;
    uint32_t value;
};

// The value 0 must stay out of this table, since value_of() returns it for an unknown name.
// Semantic 5 has no name here, so semantic_by_name() cannot give it.
constexpr Named SEMANTIC_NAMES[] = {
    {"position", 1}, {"normal", 2}, {"position1", 3}, {"normal1", 4}, {"uv0", 7},
    {"uv1", 8}, {"uv2", 9}, {"uv3", 10}, {"uv4", 11}, {"uv5", 12},
    {"uv6", 13}, {"uv7", 14}, {"bone_indices", 15}, {"bone_weights", 17}, {"binormal", 20},
    {"tangent", 21}, {"position2", 33}, {"normal2", 34},
};

constexpr Named TYPE_NAMES[] = {
    {"float", CT_FLOAT1}, {"float2", CT_FLOAT2}, {"float3", CT_FLOAT3}, {"float4", CT_FLOAT4}};

template <size_t N> uint32_t value_of(const Named (&table)[N], std::string_view name)
{
    for (const Named &entry : table) {
        if (entry.name == name)
            return entry.value;
    }
    return 0;
}

bool bytes_left(Archive &archive)
{
    return archive.size() > archive.position();
}

void read_trailing_name(PersistentObject &object, Archive &archive, ReferenceMap &references)
{
    // The qualified call runs the base class's load. A plain object.load() would be virtual and
    // start the whole record again.
    if (bytes_left(archive))
        object.PersistentObject::load(archive, references);
}

} // namespace

size_t channel_type_size(uint32_t type)
{
    return type < CHANNEL_TYPE_COUNT ? ELEMENT_SIZES[type] : 0;
}

uint32_t semantic_by_name(std::string_view name) { return value_of(SEMANTIC_NAMES, name); }

uint32_t channel_type_by_name(std::string_view name) { return value_of(TYPE_NAMES, name); }

size_t vertex_size(const std::vector<ChannelDescriptor> &declaration)
{
    size_t size = 0;
    for (const ChannelDescriptor &channel : declaration)
        size += channel_type_size(channel.type);
    return size;
}

bool Geometry::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void Geometry::load(Archive &archive, ReferenceMap &references)
{
    const uint32_t vertex_count = read_field<uint32_t>(archive);
    const uint32_t channel_count = read_count(archive, sizeof(ChannelDescriptor), "Geometry", "channels");
    std::vector<ChannelDescriptor> channels(channel_count);
    std::vector<uint32_t> offsets(channel_count);
    // Summed in 64 bits: 300 million vertices of 16 bytes are 4.8 billion bytes, more than 32 bits
    // hold.
    uint64_t size = 0;
    uint64_t vertex_size = 0;
    for (size_t i = 0; i < channel_count; ++i) {
        read_field(archive, channels[i]);
        if (channels[i].type >= CHANNEL_TYPE_COUNT)
            throw std::range_error("[Geometry] unknown channel type " + std::to_string(channels[i].type) + " in '" +
                                   archive.name() + "'");
        // The data is planar, so a channel starts where the arrays before it end. With 3 vertices
        // of float3 and float2, the offsets are 0 and 36, the block is 60 bytes and one vertex 20.
        offsets[i] = static_cast<uint32_t>(size);
        const uint64_t element = channel_type_size(channels[i].type);
        vertex_size += element;
        size += element * vertex_count;
        check_count(archive, size, 1, "Geometry", "bytes of vertices"); // before the allocation it would size
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!data.empty())
        archive.checked_read(data.data(), static_cast<uint32_t>(data.size()));
    read_trailing_name(*this, archive, references);
    // These fields are first touched here, so a read that throws above leaves the old vertices in
    // place.
    _vertex_count = vertex_count;
    _channels = std::move(channels);
    _offsets = std::move(offsets);
    _vertex_size = static_cast<uint32_t>(vertex_size);
    _data = std::move(data);
}

void Geometry::release_cpu_copy()
{
    if (!release_cpu_copy_allowed || _data.empty()) // some readers (instancing, morphs) need it kept
        return;
    // The channel list stays, so channels() still answers while channel_data() gives null. With
    // the count at 0, a later save() writes a mesh without vertices.
    _data = {};
    _vertex_count = 0;
    _vertex_size = 0;
}

void Geometry::convert_to(const std::vector<ChannelDescriptor> &declaration, uint32_t vertex_count)
{
    if (vertex_count == _vertex_count && declaration == _channels) // the data stays as it is
        return;
    std::vector<uint32_t> offsets(declaration.size());
    size_t size = 0;
    for (size_t i = 0; i < declaration.size(); ++i) {
        offsets[i] = static_cast<uint32_t>(size);
        size += channel_type_size(declaration[i].type) * vertex_count;
    }
    std::vector<uint8_t> data(size);
    // Going from 4 to 6 vertices copies 4 and leaves the last 2 zero; going from 6 to 4 drops 2.
    // After a release this is 0, so the null from channel_data() does not reach memcpy.
    const size_t kept = std::min(vertex_count, _vertex_count);
    for (size_t i = 0; i < declaration.size(); ++i) {
        // Type and semantic must both match: a float3 position asked for as float4 is not
        // converted but starts as zeros.
        const auto old = std::find(_channels.begin(), _channels.end(), declaration[i]);
        const size_t bytes = kept * channel_type_size(declaration[i].type);
        if (old != _channels.end() && bytes != 0) // new channels start zeroed
            std::memcpy(data.data() + offsets[i], channel_data(static_cast<size_t>(old - _channels.begin())), bytes);
    }
    // The copying above needed the old count, channels and offsets, so they change only now.
    _vertex_count = vertex_count;
    _channels = declaration;
    _offsets = std::move(offsets);
    // Qualified because the member vertex_size() hides the free function.
    _vertex_size = static_cast<uint32_t>(vko::vertex_size(declaration));
    _data = std::move(data);
}

uint8_t *Geometry::channel_data(size_t channel)
{
    // A bad channel number throws std::out_of_range, but only while there is data; without data
    // any number gives null.
    return _data.empty() ? nullptr : _data.data() + _offsets.at(channel);
}

const uint8_t *Geometry::channel_data(size_t channel) const
{
    return _data.empty() ? nullptr : _data.data() + _offsets.at(channel);
}

void Geometry::save(Archive &archive, ReferenceMap &references) const
{
    // Offsets and vertex size are not stored, as load() works them out from the channels and the
    // count.
    write_field(archive, _vertex_count);
    write_count(archive, _channels.size());
    for (const ChannelDescriptor &channel : _channels)
        write_field(archive, channel);
    if (!_data.empty())
        archive.checked_write(_data.data(), static_cast<uint32_t>(_data.size()));
    PersistentObject::save(archive, references);
}

bool Topology::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void Topology::load(Archive &archive, ReferenceMap &references)
{
    read_field(archive, primitive_kind);
    std::vector<uint16_t> loaded_indices(read_count(archive, sizeof(uint16_t), "Topology", "indices"));
    if (!loaded_indices.empty())
        archive.checked_read(loaded_indices.data(), static_cast<uint32_t>(loaded_indices.size() * sizeof(uint16_t)));
    std::vector<uint8_t> markers(read_count(archive, 1, "Topology", "run markers"));
    if (!markers.empty())
        archive.checked_read(markers.data(), static_cast<uint32_t>(markers.size()));
    read_trailing_name(*this, archive, references);
    // Both arrays are taken over after the last read, so one that throws leaves the old indices
    // and markers.
    indices = std::move(loaded_indices);
    run_markers = std::move(markers);
}

void Topology::release_cpu_copy()
{
    // Only the indices go; run_marker() keeps answering from the markers.
    if (release_cpu_copy_allowed)
        indices = {};
}

void Topology::save(Archive &archive, ReferenceMap &references) const
{
    write_field(archive, primitive_kind);
    write_count(archive, indices.size());
    // The stored count is in elements but the archive takes bytes: 3 indices are 6 bytes.
    if (!indices.empty())
        archive.checked_write(indices.data(), static_cast<uint32_t>(indices.size() * sizeof(uint16_t)));
    write_count(archive, run_markers.size());
    if (!run_markers.empty())
        archive.checked_write(run_markers.data(), static_cast<uint32_t>(run_markers.size()));
    PersistentObject::save(archive, references);
}

} // namespace vko
