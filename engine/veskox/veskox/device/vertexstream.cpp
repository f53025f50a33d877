#include "veskox/device/vertexstream.h"

#include "veskox/math/matrix4.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace vko {

namespace {

// One copy per element size, so that the size is a constant the compiler
// can move in registers.
template <size_t SIZE> void copy_elements(const ChannelView &source, const ChannelView &destination, size_t to,
                                          size_t count)
{
    for (size_t i = 0; i < count; ++i)
        std::memcpy(destination.element(to + i), source.element(i), SIZE);
}

void copy_elements(const ChannelView &source, const ChannelView &destination, size_t element_size, size_t to,
                   size_t count)
{
    switch (element_size) {
    case 4: return copy_elements<4>(source, destination, to, count);
    case 8: return copy_elements<8>(source, destination, to, count);
    case 12: return copy_elements<12>(source, destination, to, count);
    case 16: return copy_elements<16>(source, destination, to, count);
    default:
        for (size_t i = 0; i < count; ++i)
            std::memcpy(destination.element(to + i), source.element(i), element_size);
    }
}

// The semantics a flag word transforms, in the order the copy writes them.
std::vector<uint32_t> transformed_semantics(uint32_t flags)
{
    if (flags & TRANSFORM_POSITION_AND_NORMAL)
        return {SEM_POSITION, SEM_NORMAL};
    if (flags & TRANSFORM_TANGENT_FRAME)
        return {SEM_POSITION, SEM_NORMAL, SEM_TANGENT, SEM_BINORMAL};
    if (flags & TRANSFORM_POSITION)
        return {SEM_POSITION};
    return {};
}

// One instance's copy of one channel. Pointers and strides are held in
// locals: writes through the byte pointers could alias the views' own
// fields and would reload them per vertex.
template <bool POINT>
void transform_block(const ChannelView &from, const ChannelView &to, const Matrix4 &matrix, size_t b, size_t block)
{
    using Lanes = float __attribute__((vector_size(16)));
    const uint8_t *const source = from.element(0);
    const size_t source_stride = from.stride, destination_stride = to.stride;
    const size_t room = to.count - std::min<size_t>(to.count, b * block); // a destination cut short takes what fits
    const size_t count = std::min<size_t>({block, from.count, room});
    uint8_t *const out = to.element(b * block);
    Lanes rows[4];
    std::memcpy(rows, matrix.m, sizeof rows);
    const Lanes last = POINT ? rows[3] : Lanes{0, 0, 0, 0}; // directions turn but do not move
    for (size_t i = 0; i < count; ++i) {
        float v[3];
        std::memcpy(v, source + i * source_stride, sizeof v);
        const Lanes r = v[0] * rows[0] + v[1] * rows[1] + v[2] * rows[2] + last;
        std::memcpy(out + i * destination_stride, &r, sizeof v);
    }
}

} // namespace

void check_element_size(const ChannelView &view, size_t needed)
{
    VKO_ASSERT(view.element_size() >= needed, "[vertexstream] channel " << view.descriptor.semantic << " has "
                                                  << view.element_size() << "-byte elements, " << needed
                                                  << " needed");
}

VertexStream::VertexStream(Geometry &geometry)
{
    const std::vector<ChannelDescriptor> &channels = geometry.channels();
    _views.reserve(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        const uint32_t size = static_cast<uint32_t>(channel_type_size(channels[i].type));
        _views.push_back({0, size, geometry.vertex_count(), geometry.channel_data(i), channels[i], 0});
    }
}

VertexStream::VertexStream(const std::vector<ChannelDescriptor> &declaration, void *buffer, uint32_t vertex_count)
{
    const uint32_t stride = static_cast<uint32_t>(vertex_size(declaration));
    uint32_t offset = 0;
    _views.reserve(declaration.size());
    for (const ChannelDescriptor &channel : declaration) {
        _views.push_back({offset, stride, vertex_count, static_cast<uint8_t *>(buffer), channel, 0});
        offset += static_cast<uint32_t>(channel_type_size(channel.type));
    }
}

const ChannelView *VertexStream::find(uint32_t semantic) const
{
    for (const ChannelView &view : _views) {
        if (view.descriptor.semantic == semantic)
            return &view;
    }
    return nullptr;
}

ChannelView VertexStream::channel(uint32_t semantic) const
{
    const ChannelView *view = find(semantic);
    if (!view)
        VKO_ASSERT(false, "[vertexstream::channel_base] failed finding vertexchannel " << semantic);
    return moved(*view);
}

ChannelView VertexStream::moved(const ChannelView &view) const
{
    ChannelView result = view;
    const uint32_t first = std::min(_first_vertex, view.count); // past the end: an empty view, not one before it
    if (result.base)
        result.base += static_cast<size_t>(first) * view.stride;
    result.count -= first;
    result.first = first;
    return result;
}

void VertexStream::set_channel(const ChannelDescriptor &descriptor, std::vector<Vector3> &values)
{
    const ChannelView view{0, sizeof(Vector3), static_cast<uint32_t>(values.size()),
                           reinterpret_cast<uint8_t *>(values.data()), descriptor, 0};
    for (ChannelView &existing : _views) {
        if (existing.descriptor.semantic == descriptor.semantic) {
            existing = view;
            return;
        }
    }
    _views.push_back(view);
}

void copy_channel(const ChannelView &source, const ChannelView &destination, size_t element_size, bool repeat)
{
    check_element_size(source, element_size);
    check_element_size(destination, element_size);
    // Repeating fills a longer destination with copies of the source, one after another.
    if (!repeat || source.count == destination.count || source.count == 0) {
        copy_elements(source, destination, element_size, 0, std::min(source.count, destination.count));
        return;
    }
    for (size_t to = 0; to < destination.count; to += source.count)
        copy_elements(source, destination, element_size, to, std::min<size_t>(destination.count - to, source.count));
}

void copy_instance_transforms(const VertexStream &source, const VertexStream &destination,
                              const std::vector<Matrix4> &matrices, uint32_t flags)
{
    const ChannelView source_positions = source.channel(SEM_POSITION);
    const ChannelView destination_positions = destination.channel(SEM_POSITION);
    const size_t block = source_positions.count;
    // Whole instances only: as many as both the matrices and the destination hold.
    const size_t blocks = block == 0 ? 0 : std::min<size_t>(matrices.size(), destination_positions.count / block);
    const std::vector<uint32_t> transformed = transformed_semantics(flags);
    struct Pair {
        ChannelView from, to;
        bool point;
    };
    std::vector<Pair> pairs;
    for (uint32_t semantic : transformed) {
        if (!source.has(semantic) || !destination.has(semantic))
            continue;
        const ChannelView from = source.channel(semantic), to = destination.channel(semantic);
        check_element_size(from, sizeof(Vector3));
        check_element_size(to, sizeof(Vector3));
        pairs.push_back({from, to, semantic == SEM_POSITION}); // only positions move; the frame's axes turn
    }
    // Instance by instance, so that each block is written while it is cached.
    for (size_t b = 0; b < blocks; ++b) {
        for (const Pair &pair : pairs) {
            if (pair.point)
                transform_block<true>(pair.from, pair.to, matrices[b], b, block);
            else
                transform_block<false>(pair.from, pair.to, matrices[b], b, block);
        }
    }
    for (const ChannelView &view : source.views()) {
        const uint32_t semantic = view.descriptor.semantic;
        if (std::find(transformed.begin(), transformed.end(), semantic) != transformed.end() ||
            !destination.has(semantic))
            continue;
        // The rest (uvs, colours) is the same for every instance: repeated as it is.
        copy_channel(source.moved(view), destination.channel(semantic), view.element_size(), true);
    }
}

} // namespace vko
