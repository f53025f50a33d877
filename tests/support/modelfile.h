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
    Vector3 at{}; // the local translation
    // The first channel's values and a triangle list over them in order;
    // empty: every value 0 and every index 0.
    std::vector<Vector3> positions;
};

// A model file of meshes, plain nodes, lights and an author tag, with ids
// handed out in the order things are added.
class ModelFile {
public:
    ModelFile()
    {
        _records = {{Material::TYPE_ID, MATERIAL, material_record("paint")},
                    {MaterialGroup::TYPE_ID, GROUP, reference_list({MATERIAL})}};
    }

    uint32_t mesh(const Mesh &m)
    {
        static const uint32_t semantics[] = {SEM_POSITION, SEM_NORMAL, SEM_UV0, SEM_UV0 + 1};
        const uint32_t geometry = next(), triangles = next(), producer = next(), indices = next(), model = next();
        RecordBody body;
        body.u32(m.vertices).u32(uint32_t(m.channels.size()));
        for (size_t i = 0; i < m.channels.size(); ++i)
            body.u32(m.channels[i]).u32(semantics[i]);
        for (size_t i = 0; i < m.channels.size(); ++i)
            body.bytes(i == 0 && !m.positions.empty()
                           ? std::string(reinterpret_cast<const char *>(m.positions.data()), m.positions.size() * sizeof(Vector3))
                           : std::string(m.vertices * channel_type_size(m.channels[i]), '\0'));
        _records.push_back({Geometry::TYPE_ID, geometry, body.text(m.name + "_mesh").str()});
        _records.push_back({Topology::TYPE_ID, triangles, m.positions.empty() ? topology(TRIANGLE_LIST, 3)
                                                                              : counting_topology(uint32_t(m.positions.size()))});
        _records.push_back({PassThroughGP::TYPE_ID, producer, RecordBody().u32(geometry).u32(triangles).str()});
        _records.push_back({TopologyIP::TYPE_ID, indices, RecordBody().u32(triangles).str()});
        ModelFields fields{.geometry_producer = producer, .index_producer = indices, .material_group = GROUP};
        fields.transform.parent = m.parent;
        fields.transform.local.set_translation(m.at);
        for (uint32_t i = 0; i < m.atoms; ++i)
            fields.atoms.push_back({i + 1, 0, 1, 0, 3, 0});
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
        const uint32_t triangles = add(Topology::TYPE_ID, topology(kind, count));
        add(TopologyIP::TYPE_ID, RecordBody().u32(triangles).str());
    }
    void author(const std::string &tag, const std::string &text)
    {
        add(AuthorTag::TYPE_ID, RecordBody().text("").text(tag).text(text).u32(0).str());
    }
    std::string bytes() const { return object_file(_records); }

private:
    static std::string topology(uint32_t kind, uint32_t count)
    {
        return RecordBody().u32(kind).u32(count).bytes(std::string(count * 2, '\0')).u32(0).text("").str();
    }
    // A triangle list of the indices 0 to count - 1.
    static std::string counting_topology(uint32_t count)
    {
        RecordBody body;
        body.u32(TRIANGLE_LIST).u32(count);
        std::string indices;
        for (uint32_t i = 0; i < count; ++i)
            indices += {char(i & 0xff), char(i >> 8)};
        return body.bytes(indices).u32(0).text("").str();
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
