#pragma once

// Stored mesh data of model files. Geometry holds the vertices planar, one
// array per channel; Topology holds 16-bit indices and one run-marker byte
// per vertex. Both records end with the name, which older files leave out.
// A channel is a pair of an element type and a semantic (what it means).

#include "veskox/persistent/persistentobject.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vko {

// Channel types: 1 to 4 are one to four floats, 5 to 8 opaque elements.
enum ChannelType : uint32_t { CT_NONE = 0, CT_FLOAT1 = 1, CT_FLOAT2 = 2, CT_FLOAT3 = 3, CT_FLOAT4 = 4 };
constexpr uint32_t CHANNEL_TYPE_COUNT = 9;
// Bytes per element of a channel type; the one table of element sizes.
size_t channel_type_size(uint32_t type);

enum Semantic : uint32_t {
    SEM_POSITION = 1,
    SEM_NORMAL = 2,
    SEM_POSITION1 = 3,
    SEM_NORMAL1 = 4,
    SEM_MORPH = 5, // morph-target data; with type 5 the packed vertex colour
    SEM_UV0 = 7,
    SEM_UV7 = 14,
    SEM_BONE_INDICES = 15,
    SEM_BONE_WEIGHTS = 17,
    SEM_BINORMAL = 20,
    SEM_TANGENT = 21,
    SEM_POSITION2 = 33,
    SEM_NORMAL2 = 34,
};

// The names scripts give channels ("position", "uv3", ...) and types
// ("float" to "float4"); 0 for a name that is none of them.
uint32_t semantic_by_name(std::string_view name);
uint32_t channel_type_by_name(std::string_view name);

struct ChannelDescriptor {
    uint32_t type;
    uint32_t semantic;

    bool operator==(const ChannelDescriptor &) const = default;
};

// Bytes of one vertex of the declaration.
size_t vertex_size(const std::vector<ChannelDescriptor> &declaration);

// Data a device may copy to its own memory; the CPU copy can then go once
// nobody reads it any more.
class HwUploadableResource {
public:
    virtual void release_cpu_copy() = 0;
    virtual ~HwUploadableResource() = default;

    uint32_t access_count = 0;
};

class Geometry final : public PersistentObject, public HwUploadableResource {
public:
    static constexpr uint32_t TYPE_ID = 0x7AB072D3;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // vertex count V, channel count C, C descriptors, the planar data, and
    // the name when bytes are left.
    VKO_PERSISTENT_STORED_FORM;
    void release_cpu_copy() override;

    // Lays the data out for the declaration and vertex count: channels of
    // equal type and semantic keep their first min(old, new) elements, new
    // channels start as zeros.
    void convert_to(const std::vector<ChannelDescriptor> &declaration, uint32_t vertex_count);

    uint32_t vertex_count() const { return _vertex_count; }
    const std::vector<ChannelDescriptor> &channels() const { return _channels; }
    uint32_t vertex_size() const { return _vertex_size; }
    // The start of a channel's array in the data; null once the data is gone.
    uint8_t *channel_data(size_t channel);
    const uint8_t *channel_data(size_t channel) const;

    bool release_cpu_copy_allowed = true;

private:
    uint32_t _vertex_count = 0;
    std::vector<ChannelDescriptor> _channels;
    std::vector<uint32_t> _offsets;
    uint32_t _vertex_size = 0;
    std::vector<uint8_t> _data;
};

class Topology final : public PersistentObject, public HwUploadableResource {
public:
    static constexpr uint32_t TYPE_ID = 0x4C507A13;

    explicit Topology(uint32_t primitive_kind = 0, uint32_t index_count = 0)
        : primitive_kind(primitive_kind), indices(index_count)
    {
    }

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // primitive kind, index count N, N 16-bit indices, marker count M, M
    // bytes, and the name when bytes are left.
    VKO_PERSISTENT_STORED_FORM;
    void release_cpu_copy() override;

    uint32_t index_count() const { return static_cast<uint32_t>(indices.size()); }
    // Vertices past the stored markers read as 0.
    uint8_t run_marker(size_t vertex) const { return vertex < run_markers.size() ? run_markers[vertex] : 0; }

    uint32_t primitive_kind = 0;
    std::vector<uint16_t> indices;
    std::vector<uint8_t> run_markers;
    bool release_cpu_copy_allowed = true;
};

} // namespace vko
