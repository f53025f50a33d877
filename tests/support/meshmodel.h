#pragma once

// A model drawing one atom over the caller's positions and triangle list,
// with the geometry, topology and producers it needs, as an object file
// would give them: for what copies a model's mesh (the mesh crawler).

#include "physics/collisionmeshdb.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vko::testing {

struct MeshModel {
    Geometry geometry;
    Topology topology{CollisionMeshDB::TRIANGLE_LIST, 0};
    TextureSpaceGP vertices;
    TopologyIP indices;
    Material material;
    Model model;

    MeshModel(const std::vector<Vector3> &positions, const std::vector<uint16_t> &triangles)
    {
        geometry.convert_to({{CT_FLOAT3, SEM_POSITION}}, uint32_t(positions.size()));
        std::memcpy(geometry.channel_data(0), positions.data(), positions.size() * sizeof(Vector3));
        topology.indices = triangles;
        vertices.set_geometry(&geometry);
        vertices.set_topology(&topology);
        indices.set_topology(&topology);
        std::vector<RenderAtomRecord> atoms(1);
        atoms[0].geometry_producers = {&vertices};
        atoms[0].index_producer = &indices;
        atoms[0].primitive_count = uint32_t(triangles.size() / 3);
        model.assign_materials(atoms, {&material});
        model.update_world_transform();
    }
};

} // namespace vko::testing
