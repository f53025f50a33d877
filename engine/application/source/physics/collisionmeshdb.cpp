/*
 * Welds a model's vertices by position into a compact copy for physics and keeps the copies in one
 * cache for the whole program. mesh_geometry looks for a cached copy by producer pair and
 * otherwise has MeshGeometry::create read the source. create sends each index through the Welder,
 * which answers the new index and appends unseen positions, and builds the object only after the
 * last one. The cache holds on to a mesh until purge or clear_for_tests drops its entry.
 */
#include "physics/collisionmeshdb.h"

#include "veskox/device/geometryproducer.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/model.h"
#include "veskox/utility/autoptr.h"
#include "veskox/utility/error.h"

#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace vko {

namespace {

// Exact positions as bits, with -0 made +0 so that the two weld; NaNs weld
// only with the same bits, where an ordered float compare would break.
struct PositionKey {
    uint32_t bits[3];
    bool operator==(const PositionKey &) const = default;
};

// The comparison with 0.0f is true for both zeros, which gives them one key; a NaN compares
// unequal and keeps its own bits.
uint32_t key_bits(float f)
{
    return f == 0.0f ? 0u : std::bit_cast<uint32_t>(f);
}

PositionKey key_of(const Vector3 &p) { return {{key_bits(p.x), key_bits(p.y), key_bits(p.z)}}; }

size_t hash_of(const PositionKey &k)
{
    uint64_t h = (uint64_t(k.bits[0]) * 73856093u) ^ (uint64_t(k.bits[1]) * 19349663u) ^ (uint64_t(k.bits[2]) * 83492791u);
    // The slot is taken from the low bits, so higher bits are folded into them.
    return size_t(h ^ (h >> 29));
}

// Open addressing over a power-of-two table of new indices (-1 empty).
class Welder {
public:
    explicit Welder(size_t expected)
    {
        // For 100 expected positions the size goes 64, 128, 256, the first power of two that
        // reaches 200. The mask in weld works only with a power of two.
        size_t size = 64;
        while (size < expected * 2) // at most half full: probe runs stay short
            size <<= 1;
        _slots.assign(size, -1);
    }

    // The new index of the position, appending it when first seen; -1 once
    // the positions would pass the limit.
    int32_t weld(const Vector3 &p, std::vector<Vector3> &positions)
    {
        PositionKey key = key_of(p);
        size_t mask = _slots.size() - 1;
        // Linear probing: the search starts at the hashed slot and wraps round through the mask.
        // Entries are never removed one by one, so an empty slot proves that the position is new.
        for (size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
            int32_t slot = _slots[i];
            if (slot < 0)
                return insert(i, p, positions);
            if (key_of(positions[size_t(slot)]) == key)
                return slot;
        }
    }

private:
    int32_t insert(size_t slot, const Vector3 &p, std::vector<Vector3> &positions)
    {
        // Checked before anything is written, so a refused position leaves the table and the list
        // as they were.
        if (positions.size() >= CollisionMeshDB::MAX_POSITIONS)
            return -1;
        _slots[slot] = int32_t(positions.size());
        positions.push_back(p);
        if (positions.size() * 2 > _slots.size()) // kept at most half full, so a probe always finds an empty slot
            grow(positions);
        return int32_t(positions.size() - 1);
    }

    void grow(const std::vector<Vector3> &positions)
    {
        // The old slots are thrown away and refilled from the list. Its positions are all
        // distinct, so the first free slot will do and no keys are compared.
        _slots.assign(_slots.size() * 2, -1);
        size_t mask = _slots.size() - 1;
        for (size_t n = 0; n < positions.size(); ++n) {
            size_t i = hash_of(key_of(positions[n])) & mask;
            while (_slots[i] >= 0)
                i = (i + 1) & mask;
            _slots[i] = int32_t(n);
        }
    }

    std::vector<int32_t> _slots;
};

} // namespace

CollisionMeshDB::MeshGeometry *CollisionMeshDB::MeshGeometry::create(GeometryAccessor &source,
                                                                    const std::string &model_name)
{
    const Indices *in = source.indices();
    VertexStream *vertices = source.vertices();
    if (!in || !vertices || !vertices->has(SEM_POSITION))
        throw ErrorWithCStack("[CollisionMeshDB] No positions or indices in model " + model_name);
    ChannelElements<Vector3> source_positions(vertices->channel(SEM_POSITION));
    std::vector<uint16_t> indices;
    std::vector<Vector3> positions;
    indices.reserve(in->count);
    Welder welder(std::min<size_t>(in->count, MAX_POSITIONS)); // no more positions than indices, nor past the limit
    for (uint32_t n = 0; n < in->count; ++n) {
        uint16_t index = in->data[n];
        // Has to come before the get below, which would otherwise reach past the channel.
        if (index >= source_positions.size())
            throw ErrorWithCStack("[CollisionMeshDB] Index " + std::to_string(index) + " past the " +
                                  std::to_string(source_positions.size()) + " vertices of model " + model_name);
        int32_t welded = welder.weld(source_positions.get(index), positions);
        if (welded < 0) // 16-bit indices cannot address more; never wrap them
            throw ErrorWithCStack("[CollisionMeshDB] More than 65536 distinct positions in model " + model_name);
        indices.push_back(uint16_t(welded));
    }
    // The source's kind is kept: a strip must not pass for a list.
    return new MeshGeometry(std::move(indices), std::move(positions), in->primitive_kind);
}

CollisionMeshDB::MeshGeometry::MeshGeometry(std::vector<uint16_t> indices, std::vector<Vector3> positions,
                                            uint32_t primitive_kind)
    : _channels{{CT_FLOAT3, SEM_POSITION}}, _indices(std::move(indices)), _positions(std::move(positions))
{
    // The description and the stream point into the member vectors, not into the moved-from
    // arguments, so the vectors must not be changed afterwards.
    _index_description.count = uint32_t(_indices.size());
    _index_description.data = _indices.data();
    _index_description.first = 0;
    _index_description.primitive_kind = primitive_kind;
    _stream = std::make_unique<VertexStream>(_channels, _positions.data(), uint32_t(_positions.size()));
}

CollisionMeshDB::MeshGeometry::~MeshGeometry() = default;

bool CollisionMeshDB::MeshGeometry::require_channel(uint32_t semantic)
{
    return semantic == SEM_POSITION;
}

namespace {

std::map<std::pair<const void *, const void *>, AutoPtr<CollisionMeshDB::MeshGeometry>> &cache()
{
    // A function-local static is built on first use, so the cache does not depend on the order in
    // which other statics are set up.
    static std::map<std::pair<const void *, const void *>, AutoPtr<CollisionMeshDB::MeshGeometry>> meshes;
    return meshes;
}

} // namespace

CollisionMeshDB::MeshGeometry *CollisionMeshDB::mesh_geometry(Model &model)
{
    for (const RenderAtomRecord &atom : model.atoms()) {
        for (GeometryProducer *producer : atom.geometry_producers) {
            auto key = std::make_pair<const void *, const void *>(producer, atom.index_producer);
            // Looked up before the null checks: a pair with a null in it is never inserted, so it
            // simply misses here.
            if (auto found = cache().find(key); found != cache().end())
                return found->second.get();
            if (!producer || !atom.index_producer)
                continue;
            AutoPtr<GeometryAccessorImpl> source(new GeometryAccessorImpl(producer, atom.index_producer));
            // Geometry without positions is passed over and not remembered, so a later call tests
            // it again.
            if (!source->vertices() || !source->vertices()->has(SEM_POSITION))
                continue;
            // If create throws, nothing has been cached yet and the next call tries again.
            AutoPtr<MeshGeometry> mesh(MeshGeometry::create(*source, model.name().s()));
            return cache().emplace(key, mesh).first->second.get();
        }
    }
    return nullptr;
}

void CollisionMeshDB::purge(const std::vector<PersistentObject *> &objects)
{
    const std::set<const void *> gone(objects.begin(), objects.end());
    std::erase_if(cache(), [&](const auto &entry) { return gone.count(entry.first.first) != 0; });
}

size_t CollisionMeshDB::cached_count()
{
    return cache().size();
}

void CollisionMeshDB::clear_for_tests()
{
    cache().clear();
}

} // namespace vko
