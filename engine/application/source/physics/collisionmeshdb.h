#pragma once

// Position-only copies of model meshes for physics: run-time cooking of
// convex and triangle meshes, and the triangle finder. Vertices are welded by
// exact position (+0 and -0 are one) into at most 65,536 positions, so the
// triangles fit 16-bit indices. One copy per geometry and index set is kept
// for the program's life.

#include "veskox/device/geometryaccessor.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class Model;
class PersistentObject;

class CollisionMeshDB {
public:
    static constexpr uint32_t TRIANGLE_LIST = 3;
    static constexpr size_t MAX_POSITIONS = 65536;

    class MeshGeometry;

    // The copy of the first render atom geometry with positions; null when
    // the model has none. Raises for a mesh that cannot be welded.
    static MeshGeometry *mesh_geometry(Model &model);
    // Drops the meshes copied from producers of these objects: they go with
    // their model file, and a later file may reuse their addresses.
    static void purge(const std::vector<PersistentObject *> &objects);
    static size_t cached_count();
    // Drops the cache; for tests.
    static void clear_for_tests();
};

class CollisionMeshDB::MeshGeometry : public GeometryAccessor {
public:
    // The source must offer positions and indices. Raises naming the model
    // when an index passes the vertex count or more than MAX_POSITIONS
    // distinct positions appear; the copy is made only once welding worked
    // (a reference-counted object must not fail half made).
    static MeshGeometry *create(GeometryAccessor &source, const std::string &model_name);
    ~MeshGeometry() override;

    bool has_indices() const override { return true; }
    const Indices *indices() const override { return &_index_description; }
    const std::vector<ChannelDescriptor> &channels() const override { return _channels; }
    bool has_vertices() const override { return true; }
    VertexStream *vertices() override { return _stream.get(); }
    bool require_channel(uint32_t semantic) override;
    void make_own_copy() override {}

    const std::vector<uint16_t> &index_list() const { return _indices; }
    const std::vector<Vector3> &positions() const { return _positions; }

private:
    MeshGeometry(std::vector<uint16_t> indices, std::vector<Vector3> positions, uint32_t primitive_kind);

    std::vector<ChannelDescriptor> _channels;
    std::unique_ptr<VertexStream> _stream;
    Indices _index_description;
    std::vector<uint16_t> _indices;
    std::vector<Vector3> _positions;
};

} // namespace vko
