#pragma once

// A renderable whose vertices scripts write, one typed channel at a time.
// Its single atom draws every whole triangle of its vertices, unindexed,
// with its material. Channels and arrays only grow; nothing is saved.

#include "veskox/device/geometryproducer.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/render/renderableobject3d.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {

class CustomGeometry;
VKO_SCRIPT_CLASS(CustomGeometry, "CustomGeometry", RenderableObject3D);

class CustomGeometry : public RenderableObject3D, public ScriptReference<CustomGeometry> {
public:
    static constexpr uint32_t TYPE_ID = 0x052D0903;
    VKO_SCRIPT_OBJECT(CustomGeometry, push_cached_handle)
    // What add_channel answers for a name outside its tables.
    static constexpr int32_t UNKNOWN_CHANNEL = -1;
    // Scripts index vertices below this; a bigger index is a script error,
    // not an allocation of its size.
    static constexpr int64_t MAX_VERTICES = 1000000;
    // A culling volume that is never tested against the frustum.
    static constexpr uint32_t UNTESTED_VOLUME = 8;

    class Geometry;
    class ShaderParameters;

    CustomGeometry(idstring name, Material *material);
    ~CustomGeometry() override;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || RenderableObject3D::is_kind_of(type_id); }
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }

    // The channel number (its semantic), or UNKNOWN_CHANNEL. A channel of
    // that semantic keeps the type it was made with.
    int32_t add_channel(idstring semantic_name, idstring type_name);
    // Raise for a channel of another type; grow the channel to index + 1.
    void set_value(uint32_t channel, uint32_t index, uint32_t type, const float *values);
    bool has_channel(uint32_t channel) const { return _channels.count(channel) != 0; }

    Material *material() const { return _material; }
    uint32_t vertex_count() const { return _vertex_count; }
    const std::vector<ChannelDescriptor> &declaration() const { return _declaration; }
    const RenderAtomRecord &atom() const { return _atom; }
    GeometryProducer &geometry_producer();
    const BoundingVolume &local_bounding_volume() const override { return _bounding_volume; }
    void render(RenderDevice *device) override;

private:
    struct Channel {
        uint32_t type;             // CT_FLOAT1 to CT_FLOAT4, also the floats a vertex
        std::vector<float> values; // type floats a vertex
    };

    std::unique_ptr<Geometry> _geometry;
    RenderAtomRecord _atom;
    Material *_material; // not owned
    std::unique_ptr<ShaderParameters> _shader_parameters;
    uint32_t _template_version = 0;
    std::map<uint32_t, Channel> _channels; // by semantic
    std::vector<ChannelDescriptor> _declaration; // in the order added
    uint32_t _vertex_count = 0;
    BoundingVolume _bounding_volume;
};

} // namespace vko
