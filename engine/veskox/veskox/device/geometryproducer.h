#pragma once

// Whoever wants vertices or indices asks a producer: `declaration` tells
// the channels (or primitive kind) and the count, `fill` writes them into
// the caller's buffer, optionally between begin_access and end_access.
// The stored producers of model files read a Geometry and a Topology;
// their records hold the references and no name. A producer going away
// tells the render device through the resource interface.

#include "veskox/device/deviceresource.h"
#include "veskox/device/geometry.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/scene/versionedobject.h"
#include "veskox/utility/instanceidobject.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vko {

class VertexStream;

class GeometryProducer : public PersistentObject,
                         public DeviceResource,
                         public VersionedObject,
                         public InstanceIdObject<GeometryProducer> {
public:
    static constexpr uint32_t TYPE_ID = 0x5B504537;
    // usage: the vertices change, so readers never take the stored geometry.
    static constexpr uint32_t USAGE_DYNAMIC = 1;

    ~GeometryProducer() override;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // The stored data whose CPU copy the access keeps alive; none here.
    virtual HwUploadableResource *begin_access() { return nullptr; }
    virtual void set_owner(void *owner) { _owner = owner; }
    virtual uint32_t usage() const { return 0; }
    virtual void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) = 0;
    // Interleaved vertices in declaration order.
    virtual void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) = 0;
    virtual void end_access() {}
    virtual bool is_procedural() const { return false; }
    virtual Geometry *geometry() { return nullptr; }
    virtual Geometry *stored_geometry() { return nullptr; }
    virtual void set_geometry(Geometry *geometry);
    virtual Topology *topology() { return nullptr; }
    virtual Topology *stored_topology() { return nullptr; }
    virtual void set_topology(Topology *topology);

    void *owner() const { return _owner; }
    // The file the producer was read from.
    void set_database(ObjectDatabase *database) override { _database = database; }
    ObjectDatabase *database() const { return _database; }

private:
    void *_owner = nullptr;
    ObjectDatabase *_database = nullptr;
};

// What the three stored producers share: the geometry and topology they
// read, and the texture-coordinate copies the model asks for. Their fill
// moves the geometry's channels; the normal-managing and texture-space
// ones compute their own channels on top.
class UVDuplicationBase : public GeometryProducer {
public:
    static constexpr uint32_t KIND_ID = 0xE87CA77C;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return KIND_ID; }

    // geometry, topology
    VKO_PERSISTENT_STORED_FORM;
    // Every index of the topology must name a vertex of the geometry.
    void post_load() override;

    HwUploadableResource *begin_access() override;
    void end_access() override;
    Geometry *geometry() override { return _geometry; }
    Geometry *stored_geometry() override { return _geometry; }
    void set_geometry(Geometry *geometry) override { _geometry = geometry; }
    Topology *topology() override { return _topology; }
    Topology *stored_topology() override { return _topology; }
    void set_topology(Topology *topology) override { _topology = topology; }

    std::vector<std::pair<uint32_t, uint32_t>> uv_duplications; // (source, target) semantics

protected:
    // The geometry's channels, then a float2 channel per duplication target
    // not declared yet. Callers size buffers by it, so vertices without any
    // data (a count only the file's word backs) are refused.
    void pass_through_declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) const;
    // Writes the duplications, then every other geometry channel that the
    // destination declares and whose semantic is not in `computed`.
    void copy_stored_channels(const VertexStream &destination, uint32_t first_vertex,
                              const std::vector<uint32_t> &computed) const;
    // The topology's indices, unchecked: fills check them against the
    // geometry as they walk the triangles.
    const std::vector<uint16_t> &topology_indices() const;

private:
    Geometry *_geometry = nullptr;
    Topology *_topology = nullptr;
    idstring _file; // for the errors of post_load
};

template <uint32_t ID> class StoredGeometryProducer : public UVDuplicationBase {
public:
    static constexpr uint32_t TYPE_ID = ID;

    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || UVDuplicationBase::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }
};

class PassThroughGP final : public StoredGeometryProducer<0xE3A3B1CA> {
public:
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
};

// Smooth normals: face normals summed per vertex, then per run of vertices
// that share bit 0 of their run marker (vertices split only for a texture or
// material seam lie next to each other).
class NormalManagingGP final : public StoredGeometryProducer<0x2C1F096F> {
public:
    // A float3 normal after the position, or after the bone weights when
    // they come later, or first.
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;
};

// A tangent frame per vertex from the texture coordinates of one set:
// tangents and binormals shared along runs of equal marker bits 0 and 1,
// normals along runs of equal bit 0.
class TextureSpaceGP final : public StoredGeometryProducer<0x5ED2532F> {
public:
    // geometry, topology, UV set (one byte)
    VKO_PERSISTENT_STORED_FORM;

    // The pass-through declaration, then float3 binormal, tangent, normal.
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override;
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override;

    uint8_t uv_set = 1; // the tangents follow uv0 + uv_set
};

class IndexProducer : public PersistentObject, public DeviceResource, public VersionedObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7C0D26DD;

    ~IndexProducer() override;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    virtual HwUploadableResource *begin_access() { return nullptr; }
    virtual void set_owner(void *) {}
    virtual uint32_t usage() const { return 0; }
    virtual void declaration(uint32_t &primitive_kind, uint32_t &index_count) = 0;
    virtual void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) = 0;
    virtual void end_access() {}
    virtual Topology *stored_topology() { return nullptr; }
    virtual Topology *topology() { return nullptr; }
};

class TopologyIP final : public IndexProducer {
public:
    static constexpr uint32_t TYPE_ID = 0x03B634BD;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // topology
    VKO_PERSISTENT_STORED_FORM;

    // The topology's kind and count; none without a topology.
    void declaration(uint32_t &primitive_kind, uint32_t &index_count) override;
    // As many of the requested indices as the topology holds.
    void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override;
    // The topology with one more reader; the last reader's end lets its CPU copy go.
    HwUploadableResource *begin_access() override;
    void end_access() override;
    Topology *stored_topology() override { return _topology; }
    Topology *topology() override { return _topology; }
    void set_topology(Topology *topology) { _topology = topology; }

private:
    Topology *_topology = nullptr;
};

} // namespace vko
