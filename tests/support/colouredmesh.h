#pragma once

// A one-atom model over the caller's positions and triangles, with an ARGB
// colour per vertex and, when asked, the two-float channels 7 and 8: what a
// cloth is cut from. The render device the cloth reads it through comes
// with it.

#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vko::testing {

struct ColouredMesh {
    static constexpr uint32_t PACKED_COLOUR = 5; // the channel type of 32-bit ARGB

    RenderDeviceResourceInterface resources;
    NilRenderDevice device;
    Geometry geometry;
    Topology topology{3, 0};
    PassThroughGP vertices;
    TopologyIP indices;
    Material material, second_material;
    Model model;

    // uvs, when given, fill channel 7 with them and channel 8 with them negated.
    ColouredMesh(const std::vector<Vector3> &positions, const std::vector<uint32_t> &colours,
                 const std::vector<uint16_t> &triangles, const std::vector<Vector2> &uvs = {},
                 size_t materials = 1)
    {
        std::vector<ChannelDescriptor> channels{{CT_FLOAT3, SEM_POSITION}};
        if (!colours.empty())
            channels.push_back({PACKED_COLOUR, SEM_MORPH});
        if (!uvs.empty())
            channels.insert(channels.end(), {{CT_FLOAT2, SEM_UV0}, {CT_FLOAT2, SEM_UV0 + 1u}});
        geometry.convert_to(channels, uint32_t(positions.size()));
        size_t channel = 0;
        std::memcpy(geometry.channel_data(channel++), positions.data(), positions.size() * sizeof(Vector3));
        if (!colours.empty())
            std::memcpy(geometry.channel_data(channel++), colours.data(), colours.size() * sizeof(uint32_t));
        if (!uvs.empty()) {
            std::vector<Vector2> negated;
            for (const Vector2 &uv : uvs)
                negated.push_back(Vector2(-uv.x, -uv.y));
            std::memcpy(geometry.channel_data(channel++), uvs.data(), uvs.size() * sizeof(Vector2));
            std::memcpy(geometry.channel_data(channel++), negated.data(), negated.size() * sizeof(Vector2));
        }
        topology.indices = triangles;
        vertices.set_geometry(&geometry);
        vertices.set_topology(&topology);
        indices.set_topology(&topology);
        std::vector<RenderAtomRecord> atoms(materials);
        for (RenderAtomRecord &atom : atoms) {
            atom.geometry_producers = {&vertices};
            atom.index_producer = &indices;
            atom.primitive_count = uint32_t(triangles.size() / 3);
        }
        std::vector<Material *> assigned{&material, &second_material};
        assigned.resize(materials);
        model.assign_materials(atoms, assigned);
        model.update_world_transform();
    }
};

} // namespace vko::testing
