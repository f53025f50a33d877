#pragma once

// Model files for the object-file tests and fuzz target, written record by
// record: meshes (a vertex and an index producer over their own geometry
// and triangle, drawn by a model), plain nodes, lights and an author tag.

#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vko::testing {

enum ModelFileId : uint32_t { MATERIAL = 1, GROUP = 2, FIRST_FREE = 10 };
constexpr uint32_t TRIANGLE_LIST = 3;

struct Mesh {
    std::string name;
    uint32_t vertices = 3;
    std::vector<uint32_t> channels{CT_FLOAT3};
    uint32_t atoms = 1;
    uint32_t parent = 0;
    std::vector<float> positions{};  // the first channel's values; zeros when empty
    std::vector<uint16_t> indices{}; // a triangle list; one triangle of zeros when empty
    Vector3 bounds_min{-1, -2, -3};
    Vector3 bounds_max{1, 2, 3};
    float bounds_radius = 4;
    Vector3 at{}; // the local translation
};

// A box from min to max (cm) as a mesh of its eight corners and twelve
// triangles, its bounding volume the box itself.
inline Mesh box_mesh(const std::string &name, const Vector3 &min, const Vector3 &max, uint32_t parent = 0)
{
    Mesh box{.name = name, .vertices = 8, .parent = parent, .bounds_min = min, .bounds_max = max,
             .bounds_radius = std::max(min.length(), max.length())};
    for (int corner = 0; corner < 8; ++corner) {
        box.positions.push_back(corner & 1 ? max.x : min.x);
        box.positions.push_back(corner & 2 ? max.y : min.y);
        box.positions.push_back(corner & 4 ? max.z : min.z);
    }
    // Two triangles per face, the faces at -x, +x, -y, +y, -z, +z.
    box.indices = {0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5, 0, 1, 5, 0, 5, 4,
                   2, 6, 7, 2, 7, 3, 0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6};
    return box;
}

// A model file of meshes, plain nodes, lights and an author tag, with ids
// handed out in the order things are added.
class ModelFile {
public:
    explicit ModelFile(const std::string &material = "paint")
    {
        _records = {{Material::TYPE_ID, MATERIAL, material_record(material)},
                    {MaterialGroup::TYPE_ID, GROUP, reference_list({MATERIAL})}};
    }

    uint32_t mesh(const Mesh &m)
    {
        static const uint32_t semantics[] = {SEM_POSITION, SEM_NORMAL, SEM_UV0, SEM_UV0 + 1};
        const uint32_t geometry = next(), triangles = next(), producer = next(), indices_producer = next(),
                       model = next();
        RecordBody body;
        body.u32(m.vertices).u32(uint32_t(m.channels.size()));
        for (size_t i = 0; i < m.channels.size(); ++i)
            body.u32(m.channels[i]).u32(semantics[i]);
        for (size_t i = 0; i < m.channels.size(); ++i) {
            if (i == 0 && !m.positions.empty())
                for (float value : m.positions)
                    body.f32(value);
            else
                body.bytes(std::string(m.vertices * channel_type_size(m.channels[i]), '\0'));
        }
        _records.push_back({Geometry::TYPE_ID, geometry, body.text(m.name + "_mesh").str()});
        const std::vector<uint16_t> indices = m.indices.empty() ? std::vector<uint16_t>(3, 0) : m.indices;
        _records.push_back({Topology::TYPE_ID, triangles, topology(TRIANGLE_LIST, indices)});
        _records.push_back({PassThroughGP::TYPE_ID, producer, RecordBody().u32(geometry).u32(triangles).str()});
        _records.push_back({TopologyIP::TYPE_ID, indices_producer, RecordBody().u32(triangles).str()});
        ModelFields fields{.geometry_producer = producer, .index_producer = indices_producer,
                           .material_group = GROUP, .bounds_min = m.bounds_min, .bounds_max = m.bounds_max,
                           .bounds_radius = m.bounds_radius};
        fields.transform.parent = m.parent;
        fields.transform.local.set_translation(m.at);
        // Without positions of its own an atom draws the one triangle.
        const uint32_t triangle_count = uint32_t(indices.size() / 3);
        const uint32_t vertex_count = m.positions.empty() ? 3 : m.vertices;
        for (uint32_t i = 0; i < m.atoms; ++i)
            fields.atoms.push_back({i + 1, 0, triangle_count, 0, vertex_count, 0});
        _records.push_back({Model::TYPE_ID, model, model_record(m.name, fields)});
        return model;
    }
    uint32_t node(const std::string &name, uint32_t parent = 0, const Vector3 &at = {})
    {
        Object3DFields fields;
        fields.parent = parent;
        fields.local.set_translation(at);
        return add(Object3D::TYPE_ID, object3d_record(name, fields));
    }
    uint32_t light(const std::string &name) { return add(Light::TYPE_ID, light_record(name, 0, 100)); }
    // An index producer of its own topology, drawn by no model.
    void indices(uint32_t kind, uint32_t count)
    {
        const uint32_t triangles = add(Topology::TYPE_ID, topology(kind, std::vector<uint16_t>(count, 0)));
        add(TopologyIP::TYPE_ID, RecordBody().u32(triangles).str());
    }
    void author(const std::string &tag, const std::string &text)
    {
        add(AuthorTag::TYPE_ID, RecordBody().text("").text(tag).text(text).u32(0).str());
    }
    std::string bytes() const { return object_file(_records); }

private:
    static std::string topology(uint32_t kind, const std::vector<uint16_t> &indices)
    {
        RecordBody body;
        body.u32(kind).u32(uint32_t(indices.size()));
        body.bytes(std::string(reinterpret_cast<const char *>(indices.data()), indices.size() * 2)); // little-endian
        return body.u32(0).text("").str();
    }
    uint32_t next() { return _next++; }
    uint32_t add(uint32_t type, const std::string &body)
    {
        const uint32_t id = next();
        _records.push_back({type, id, body});
        return id;
    }

    std::vector<ObjectRecord> _records;
    uint32_t _next = FIRST_FREE;
};

// The crate: models "g_a", "g_b" and "box" under a root node, a node named
// exactly "g_", a light and a plain marker.
inline ModelFile crate_file()
{
    ModelFile file;
    const uint32_t root = file.node("root");
    file.mesh({.name = "g_a", .parent = root});
    file.mesh({.name = "g_b", .parent = root});
    file.mesh({.name = "box", .parent = root});
    file.node("g_", root);
    file.light("lamp");
    file.node("marker", root);
    file.author("ann", "made by hand");
    return file;
}

} // namespace vko::testing
