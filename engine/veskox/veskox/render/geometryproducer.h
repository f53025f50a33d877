#pragma once

// Whoever wants vertices or indices asks a producer. The stored producers
// of model files read a Geometry and a Topology; their records hold the two
// references and no name.

#include "veskox/persistent/persistentobject.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vko {

class Geometry;
class Topology;

class GeometryProducer : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x5B504537;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // The file the producer was read from.
    void set_database(ObjectDatabase *database) override { _database = database; }
    ObjectDatabase *database() const { return _database; }

private:
    ObjectDatabase *_database = nullptr;
};

// What the three stored producers share: the geometry and topology they
// read, and the texture-coordinate copies the model asks for.
class UVDuplicationBase : public GeometryProducer {
public:
    static constexpr uint32_t KIND_ID = 0xE87CA77C;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return KIND_ID; }

    // geometry, topology
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    Geometry *geometry = nullptr;
    Topology *topology = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> uv_duplications; // (source, target) semantics
};

template <uint32_t ID> class StoredGeometryProducer : public UVDuplicationBase {
public:
    static constexpr uint32_t TYPE_ID = ID;

    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || UVDuplicationBase::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }
};

class PassThroughGP final : public StoredGeometryProducer<0xE3A3B1CA> {};
class NormalManagingGP final : public StoredGeometryProducer<0x2C1F096F> {};

class TextureSpaceGP final : public StoredGeometryProducer<0x5ED2532F> {
public:
    // geometry, topology, flag (one byte)
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    uint8_t flag = 1; // the texture-coordinate set the tangents follow (uv0 + flag)
};

class IndexProducer : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7C0D26DD;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
};

class TopologyIP final : public IndexProducer {
public:
    static constexpr uint32_t TYPE_ID = 0x03B634BD;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // topology
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    Topology *topology = nullptr;
};

} // namespace vko
