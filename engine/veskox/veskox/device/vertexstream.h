#pragma once

// Typed views of vertex channels. A stream lies over stored planar data (a
// Geometry: one array per channel) or over an interleaved buffer of whole
// vertices; either way element i of a channel is at base + offset + i *
// stride, so producers and readers need not know which layout they have.

#include "veskox/device/geometry.h"
#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vko {

struct Matrix4;

struct ChannelView {
    uint32_t offset = 0;
    uint32_t stride = 0;
    uint32_t count = 0;
    uint8_t *base = nullptr;
    ChannelDescriptor descriptor{};
    uint32_t first = 0;

    uint8_t *element(size_t index) const { return base + offset + index * stride; }
    size_t element_size() const { return channel_type_size(descriptor.type); }
};

// An element read as T. Vectors go float by float: one copied whole lands
// on the stack in two stores, and the compiler's wider load across them
// then stalls for longer than the arithmetic done on the vector.
template <class T> T load_element(const uint8_t *p)
{
    auto at = [p](size_t k) {
        float f;
        std::memcpy(&f, p + 4 * k, 4);
        return f;
    };
    if constexpr (std::is_same_v<T, Vector3>) {
        return Vector3(at(0), at(1), at(2));
    } else if constexpr (std::is_same_v<T, Vector2>) {
        return Vector2(at(0), at(1));
    } else {
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }
}

// A view read and written as T. Raises when the channel's elements are
// smaller than a T: data files choose the types, and a short element would
// let the reads run past the channel.
template <class T> class ChannelElements {
public:
    explicit ChannelElements(const ChannelView &view);

    T get(size_t index) const { return load_element<T>(_view.element(index)); }
    void set(size_t index, const T &value) const { std::memcpy(_view.element(index), &value, sizeof(T)); }
    uint32_t size() const { return _view.count; }

private:
    ChannelView _view;
};

// Raises "[vertexstream] channel S has N-byte elements, M needed".
void check_element_size(const ChannelView &view, size_t needed);

template <class T> ChannelElements<T>::ChannelElements(const ChannelView &view) : _view(view)
{
    check_element_size(view, sizeof(T));
}

class VertexStream {
public:
    VertexStream() = default;
    // Over the geometry's own arrays; writes through the stream change it.
    explicit VertexStream(Geometry &geometry);
    // Over a caller's buffer of vertex_count whole vertices.
    VertexStream(const std::vector<ChannelDescriptor> &declaration, void *buffer, uint32_t vertex_count);

    bool has(uint32_t semantic) const { return find(semantic) != nullptr; }
    // The first view of the semantic, moved to the first vertex. Raises
    // "[vertexstream::channel_base] failed finding vertexchannel N".
    ChannelView channel(uint32_t semantic) const;
    // The stream's own first view of the semantic, unmoved; null without one.
    const ChannelView *find(uint32_t semantic) const;
    // A view over the caller's values, which must stay as they are while the
    // stream is used: it replaces the first view of the semantic or is added.
    void set_channel(const ChannelDescriptor &descriptor, std::vector<Vector3> &values);
    // A view of this stream moved to the first vertex.
    ChannelView moved(const ChannelView &view) const;

    const std::vector<ChannelView> &views() const { return _views; }
    uint32_t first_vertex() const { return _first_vertex; }
    void set_first_vertex(uint32_t first) { _first_vertex = first; }

private:
    std::vector<ChannelView> _views;
    uint32_t _first_vertex = 0;
};

// Copies elements of element_size bytes, each view at its own stride; both
// views must hold elements at least that large. Without repeat (or with
// equal counts) the source's elements go once, as many as the destination
// holds; with repeat the source is copied again and again until the
// destination is full.
void copy_channel(const ChannelView &source, const ChannelView &destination, size_t element_size, bool repeat);

// Instance transform flags: which channels a copy transforms.
constexpr uint32_t TRANSFORM_POSITION = 1;
constexpr uint32_t TRANSFORM_POSITION_AND_NORMAL = 2;
constexpr uint32_t TRANSFORM_TANGENT_FRAME = 4;

// Writes one copy of the source's vertices per matrix into consecutive
// blocks of the destination (as many as fit): positions with the whole
// matrix, normals, tangents and binormals (as the flags choose) with its
// rotation; every other channel both streams have is repeated unchanged
// into every block.
void copy_instance_transforms(const VertexStream &source, const VertexStream &destination,
                              const std::vector<Matrix4> &matrices, uint32_t flags);

} // namespace vko
