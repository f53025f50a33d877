#pragma once

// Stored mesh data of model files. Geometry holds the vertices planar, one
// array per channel; Topology holds 16-bit indices and one run-marker byte
// per vertex. Both records end with the name, which older files leave out.

#include "veskox/persistent/persistentobject.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vko {

// Channel types: 1 to 4 are one to four floats, 5 to 8 opaque elements.
enum ChannelType : uint32_t { CT_NONE = 0, CT_FLOAT1 = 1, CT_FLOAT2 = 2, CT_FLOAT3 = 3, CT_FLOAT4 = 4 };
constexpr uint32_t CHANNEL_TYPE_COUNT = 9;
// Bytes per element of a channel type; the one table of element sizes.
size_t channel_type_size(uint32_t type);

struct ChannelDescriptor {
    uint32_t type;
    uint32_t semantic;
};

class Geometry final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7AB072D3;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // vertex count V, channel count C, C descriptors, the planar data, and
    // the name when bytes are left.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    uint32_t vertex_count() const { return _vertex_count; }
    const std::vector<ChannelDescriptor> &channels() const { return _channels; }
    uint32_t vertex_size() const { return _vertex_size; }
    // The start of a channel's array in the data.
    const uint8_t *channel_data(size_t channel) const { return _data.data() + _offsets.at(channel); }

private:
    uint32_t _vertex_count = 0;
    std::vector<ChannelDescriptor> _channels;
    std::vector<uint32_t> _offsets;
    uint32_t _vertex_size = 0;
    std::vector<uint8_t> _data;
};

class Topology final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x4C507A13;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // primitive kind, index count N, N 16-bit indices, marker count M, M
    // bytes, and the name when bytes are left.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    uint32_t primitive_kind = 0;
    std::vector<uint16_t> indices;
    std::vector<uint8_t> run_markers;
};

} // namespace vko
