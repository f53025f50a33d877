/*
 * Turns a stored geometry and topology into vertex and index buffers. A fill first rebuilds its
 * own declaration to lay out the caller's raw memory, then copies the stored channels and
 * texture-coordinate duplications, and the computing producers add normals or tangent frames on
 * top. Those are summed per vertex over all triangles, merged along runs of vertices with equal
 * marker bits, and clipped to the requested window only when written, so a partial fill agrees
 * with a whole one. Callers size their buffer from the declaration, so neither geometry nor
 * duplications may change between it and the fill. Access calls count readers on the stored
 * resource, and the last one to end lets its CPU copy go.
 */
#include "veskox/device/geometryproducer.h"

#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/files/archive.h"
#include "veskox/math/vector2.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vko {

namespace {

// Markers 0 and 2 differ only in bit 1: one normal run, but two tangent runs. The normal bits must
// stay a subset of the tangent bits, because TextureSpaceGP::fill closes normal runs only where a
// tangent run ends.
constexpr uint8_t NORMAL_RUN_BITS = 1;
constexpr uint8_t TANGENT_RUN_BITS = 3;

struct Triangle {
    uint32_t i0, i1, i2;
};

// Each triangle, its indices checked against the vertices as the walk
// reads them, so a fill reads the indices once: an index out of range raises
// before any later triangle is seen (those before only added to sums that
// the raise throws away), left-over indices after the last whole triangle
// included.
template <class Visit>
void for_each_checked_triangle(const std::vector<uint16_t> &indices, uint32_t vertices, Visit &&visit)
{
    // Shared by both loops: after a break it still points at the failing triangle, so the second
    // loop finds the first bad index in order. With 3 vertices and indices 0, 5, 2 the walk breaks
    // at t = 0, the second loop passes 0 and raises on 5.
    size_t t = 0;
    // Written as an addition because size() - 2 would wrap for fewer than two indices.
    for (; t + 2 < indices.size(); t += 3) {
        const Triangle triangle{indices[t], indices[t + 1], indices[t + 2]};
        if (std::max({triangle.i0, triangle.i1, triangle.i2}) >= vertices)
            break;
        visit(triangle);
    }
    // When no triangle failed, this sees just the zero to two indices left over.
    for (; t < indices.size(); ++t)
        VKO_ASSERT(indices[t] < vertices,
                   "[GeometryProducer] index " << indices[t] << " past the " << vertices << " vertices");
}

// Ends of runs: a run ends before the first vertex whose marker differs from
// its first vertex's in the given bits.
template <class EndRun> void for_each_run(const Topology &topology, size_t vertex_count, uint8_t bits, EndRun &&end)
{
    size_t start = 0;
    // Goes one step past the last vertex so that the last run is closed too; with no vertices
    // nothing is called. Markers 0, 2, 0, 2, 1, 1 give the runs [0, 4) and [4, 6) for bit 0, but
    // [0, 1), [1, 2), [2, 3), [3, 4) and [4, 6) for both bits.
    for (size_t v = 1; v <= vertex_count; ++v) {
        if (v == vertex_count || ((topology.run_marker(v) ^ topology.run_marker(start)) & bits) != 0) {
            end(start, v);
            start = v;
        }
    }
}

// Sums of one fill, cleared for it. Kept per thread and type: a large mesh
// would otherwise fault in fresh pages for them on every fill.
template <class T> std::vector<T> &cleared_scratch(size_t count)
{
    // The reference stays valid after the return, but the next call for the same type on this
    // thread clears the same values. A fill may therefore hold one scratch per type and must not
    // run another fill that uses it meanwhile.
    thread_local std::vector<T> values;
    values.assign(count, T{});
    return values;
}

// The destination of a fill: the vertices from first_vertex on, as many as
// its channel holds. A computed value goes straight to its vertex there.
class FillWindow {
public:
    FillWindow(const VertexStream &destination, uint32_t semantic, uint32_t first_vertex)
        : _out(destination.channel(semantic)), _first(first_vertex)
    {
    }
    void put(size_t vertex, const Vector3 &value) const
    {
        // The first test must come before the subtraction, which is unsigned and would wrap for
        // vertices ahead of the window. With first vertex 7 and 18 elements, vertices 7 to 24 land
        // on elements 0 to 17 and the others are dropped.
        if (vertex >= _first && vertex - _first < _out.size())
            _out.set(vertex - _first, value);
    }
    void put(size_t start, size_t end, const Vector3 &value) const
    {
        for (size_t v = start; v < end; ++v)
            put(v, value);
    }

private:
    ChannelElements<Vector3> _out;
    size_t _first;
};

// What the triangles around a vertex add up to, kept together so the
// triangle walk touches one place per corner.
struct FrameSums {
    Vector3 face, tangent, binormal;
};

void append_missing(std::vector<ChannelDescriptor> &channels, const ChannelDescriptor &channel)
{
    // Only the semantic is compared, so a channel already declared with another type stays as it
    // is.
    const bool declared = std::any_of(channels.begin(), channels.end(),
                                      [&](const ChannelDescriptor &c) { return c.semantic == channel.semantic; });
    if (!declared)
        channels.push_back(channel);
}

// Tangent and binormal of one triangle from its edges and texture deltas.
void tangent_frame(const Vector3 &e1, const Vector3 &e2, const Vector2 &d1, const Vector2 &d2, Vector3 &tangent,
                   Vector3 &binormal)
{
    // Solves e1 = tangent * d1.x + binormal * d1.y and the same for e2; d is the determinant,
    // twice the signed area of the triangle in texture space. For e1 = (1, 0, 0), e2 = (0, 1, 0),
    // d1 = (2, 0) and d2 = (0, 4), d is 8, the tangent (0.5, 0, 0) and the binormal (0, 0.25, 0).
    const float d = d1.x * d2.y - d2.x * d1.y;
    if (d != 0.0f) {
        tangent = (e1 * d2.y - e2 * d1.y) / d;
        binormal = (e2 * d1.x - e1 * d2.x) / d;
        return;
    }
    // A mapping without area: each direction along whichever edge moves it.
    tangent = d1.x != 0.0f ? e1 / d1.x : d2.x != 0.0f ? e2 / d2.x : Vector3();
    // The first edge is preferred, and a direction that neither edge moves stays zero and adds
    // nothing to the sums. Texture coordinates (0, 0), (2, 0), (4, 0) give tangent e1 / 2 and no
    // binormal.
    binormal = d1.y != 0.0f ? e1 / d1.y : d2.y != 0.0f ? e2 / d2.y : Vector3();
}

// Stored data with one more reader; the last reader's release lets the CPU
// copy go (when the resource allows it), the device having its own.
HwUploadableResource *acquire(HwUploadableResource *resource)
{
    if (resource)
        ++resource->access_count;
    return resource;
}

void release(HwUploadableResource *resource)
{
    // The zero test keeps the count from going below zero. With two readers the first release
    // takes 2 to 1 and keeps the data; the second reaches 0 and drops it.
    if (resource && resource->access_count != 0 && --resource->access_count == 0) // an extra release is harmless
        resource->release_cpu_copy();
}

} // namespace

GeometryProducer::~GeometryProducer()
{
    // The instance is null once the interface is gone, and a producer may outlive it. The derived
    // part is already destroyed here, so the receiver can use the pointer to find its own entry
    // but must not call declaration or fill through it.
    if (RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance())
        resources->release_geometry_producer(this);
}

bool GeometryProducer::is_kind_of(uint32_t type_id) const
{
    // Each class tests its own id and passes the question to its base, so a producer answers to
    // the ids of its whole chain.
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void GeometryProducer::set_geometry(Geometry *)
{
    // Raises whenever it is called: a producer without stored data has nowhere to keep the
    // pointer. UVDuplicationBase overrides both setters.
    VKO_ASSERT(false, "[GeometryProducer] Cant set geometry to this type of GeometryProducer.");
}

void GeometryProducer::set_topology(Topology *)
{
    VKO_ASSERT(false, "[GeometryProducer] Cant set topology to this type of GeometryProducer.");
}

bool UVDuplicationBase::is_kind_of(uint32_t type_id) const
{
    return type_id == KIND_ID || GeometryProducer::is_kind_of(type_id);
}

void UVDuplicationBase::load(Archive &archive, ReferenceMap &references)
{
    // The references must be read in the order in which save writes them, geometry before
    // topology.
    read_reference(archive, references, _geometry);
    read_reference(archive, references, _topology);
    _file = idstring(archive.name());
}

void UVDuplicationBase::save(Archive &archive, ReferenceMap &references) const
{
    write_reference(archive, references, _geometry);
    write_reference(archive, references, _topology);
}

void UVDuplicationBase::post_load()
{
    // A producer may lack either reference; there is then nothing to compare.
    if (!_geometry || !_topology)
        return;
    const uint32_t vertices = _geometry->vertex_count();
    for (uint16_t index : _topology->indices) {
        // An index equal to the vertex count is already outside: 3 vertices allow 0 to 2. The
        // fills check again, since indices can also be set in code after loading.
        if (index >= vertices)
            throw std::range_error("[GeometryProducer] index " + std::to_string(index) + " of topology '" +
                                   _topology->name().s() + "' is not below the " + std::to_string(vertices) +
                                   " vertices of geometry '" + _geometry->name().s() + "' in '" + _file.s() + "'");
    }
}

HwUploadableResource *UVDuplicationBase::begin_access()
{
    // Must be paired with end_access on the same geometry: if set_geometry comes between them, the
    // release counts down on the new one.
    return acquire(_geometry);
}

void UVDuplicationBase::end_access()
{
    release(_geometry);
}

void UVDuplicationBase::pass_through_declaration(std::vector<ChannelDescriptor> &channels,
                                                 uint32_t &vertex_count) const
{
    VKO_ASSERT(_geometry != nullptr, "[GeometryProducer] no geometry to declare");
    VKO_ASSERT(_geometry->vertex_size() != 0 || _geometry->vertex_count() == 0,
               "[GeometryProducer] " << _geometry->vertex_count() << " vertices without data in geometry '"
                                     << _geometry->name().s() << "'");
    // Replaces whatever the caller's list held; both checks above come first, so a refused
    // declaration leaves the list untouched.
    channels = _geometry->channels();
    for (const auto &[source, target] : uv_duplications)
        append_missing(channels, {CT_FLOAT2, target});
    vertex_count = _geometry->vertex_count();
}

void UVDuplicationBase::copy_stored_channels(const VertexStream &destination, uint32_t first_vertex,
                                             const std::vector<uint32_t> &computed) const
{
    VertexStream source(*_geometry);
    // From here element 0 of the source is first_vertex, matching element 0 of the destination.
    source.set_first_vertex(first_vertex);
    std::vector<uint32_t> written = computed;
    // Duplications read the stored geometry, not each other's results: with uv0 to uv1 and uv1 to
    // uv2, uv2 gets the stored uv1. Each target is marked as written so that a stored channel of
    // the same semantic does not overwrite it below.
    for (const auto &[from, to] : uv_duplications) {
        copy_channel(source.channel(from), destination.channel(to), sizeof(Vector2), false);
        written.push_back(to);
    }
    for (const ChannelView &view : source.views()) {
        const uint32_t semantic = view.descriptor.semantic;
        if (std::find(written.begin(), written.end(), semantic) == written.end() && destination.has(semantic))
            copy_channel(source.moved(view), destination.channel(semantic), view.element_size(), false);
    }
}

const std::vector<uint16_t> &UVDuplicationBase::topology_indices() const
{
    // The reference returned belongs to the topology, so it holds only while that object and its
    // index list stay unchanged.
    VKO_ASSERT(_topology != nullptr, "[GeometryProducer] no topology to compute from");
    return _topology->indices;
}

void PassThroughGP::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    pass_through_declaration(channels, vertex_count);
}

void PassThroughGP::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    declaration(channels, count);
    copy_stored_channels(VertexStream(channels, destination, vertex_count), first_vertex, {});
}

void NormalManagingGP::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    pass_through_declaration(channels, vertex_count);
    // Stays 0 when neither channel is found, which puts the normal first. For position, weights,
    // uv0 it becomes 1, then 2, and the weights end the search, so a position after them has no
    // effect.
    size_t at = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].semantic == SEM_POSITION) { // after the position, or after the weights that follow it
            at = i + 1;
        } else if (channels[i].semantic == SEM_BONE_WEIGHTS) {
            at = i + 1;
            break;
        }
    }
    channels.insert(channels.begin() + static_cast<std::ptrdiff_t>(at), {CT_FLOAT3, SEM_NORMAL});
}

void NormalManagingGP::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    declaration(channels, count);
    const VertexStream out(channels, destination, vertex_count);
    copy_stored_channels(out, first_vertex, {SEM_NORMAL}); // the normals are ours, whatever the file stored

    // Sums cover the whole geometry, not the window, since triangles outside the window can still
    // share a vertex or a run with it. The stored stream is therefore left at vertex 0 and read by
    // absolute index.
    const uint32_t vertices = geometry()->vertex_count();
    VertexStream stored(*geometry());
    const ChannelElements<Vector3> positions(stored.channel(SEM_POSITION));
    std::vector<Vector3> &normals = cleared_scratch<Vector3>(vertices);
    // A corner gets a vector as long as twice the triangle's area, pointing to the side its
    // winding gives. (0, 0, 0), (1, 0, 0), (0, 1, 0) add (0, 0, 1) in that order and (0, 0, -1)
    // with the last two swapped.
    for_each_checked_triangle(topology_indices(), vertices, [&](const Triangle &t) {
        const Vector3 p0 = positions.get(t.i0);
        // Not normalised: bigger faces weigh more in the vertex's normal.
        const Vector3 face = cross(positions.get(t.i1) - p0, positions.get(t.i2) - p0);
        normals[t.i0] += face;
        normals[t.i1] += face;
        normals[t.i2] += face;
    });
    // A run is one place split for its texture seams: its vertices share a normal, so no seam shows.
    const FillWindow window(out, SEM_NORMAL, first_vertex);
    for_each_run(*topology(), normals.size(), NORMAL_RUN_BITS, [&](size_t start, size_t end) {
        Vector3 sum;
        for (size_t v = start; v < end; ++v)
            sum += normals[v];
        // Faces that cancel, or vertices without a triangle, leave a zero sum, which stays a zero
        // normal.
        window.put(start, end, sum.normalized());
    });
}

void TextureSpaceGP::load(Archive &archive, ReferenceMap &references)
{
    UVDuplicationBase::load(archive, references);
    read_field(archive, uv_set);
}

void TextureSpaceGP::save(Archive &archive, ReferenceMap &references) const
{
    UVDuplicationBase::save(archive, references);
    write_field(archive, uv_set);
}

void TextureSpaceGP::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    pass_through_declaration(channels, vertex_count);
    // The order fixes the interleaved layout: after a float3 position and a float2 uv0 the three
    // start at bytes 20, 32 and 44, for 56 bytes a vertex.
    channels.push_back({CT_FLOAT3, SEM_BINORMAL});
    channels.push_back({CT_FLOAT3, SEM_TANGENT});
    channels.push_back({CT_FLOAT3, SEM_NORMAL});
}

void TextureSpaceGP::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    declaration(channels, count);
    const VertexStream out(channels, destination, vertex_count);
    copy_stored_channels(out, first_vertex, {SEM_BINORMAL, SEM_TANGENT, SEM_NORMAL});

    const uint32_t vertices = geometry()->vertex_count();
    VertexStream stored(*geometry());
    const ChannelElements<Vector3> positions(stored.channel(SEM_POSITION));
    // Looked up in the stored geometry, not in the destination, so a set that exists only as a
    // duplication target is not found and raises.
    const ChannelElements<Vector2> uvs(stored.channel(SEM_UV0 + uv_set));
    std::vector<FrameSums> &sums = cleared_scratch<FrameSums>(vertices);
    for_each_checked_triangle(topology_indices(), vertices, [&](const Triangle &t) {
        const Vector3 p0 = positions.get(t.i0);
        const Vector3 e1 = positions.get(t.i1) - p0, e2 = positions.get(t.i2) - p0;
        const Vector2 uv0 = uvs.get(t.i0);
        Vector3 tangent, binormal;
        tangent_frame(e1, e2, uvs.get(t.i1) - uv0, uvs.get(t.i2) - uv0, tangent, binormal);
        const Vector3 face = cross(e1, e2);
        for (uint32_t v : {t.i0, t.i1, t.i2}) {
            sums[v].face += face;
            sums[v].tangent += tangent;
            sums[v].binormal += binormal;
        }
    });

    // Tangent runs lie inside normal runs: bit 0 ends both.
    const Topology &markers = *topology();
    const FillWindow binormals(out, SEM_BINORMAL, first_vertex), tangents(out, SEM_TANGENT, first_vertex),
        normals(out, SEM_NORMAL, first_vertex);
    // These two carry an open normal run across the tangent runs inside it: the sum so far and the
    // vertex it began at.
    Vector3 normal_sum;
    size_t normal_start = 0;
    for_each_run(markers, vertices, TANGENT_RUN_BITS, [&](size_t start, size_t end) {
        Vector3 tangent, binormal;
        for (size_t v = start; v < end; ++v) {
            tangent += sums[v].tangent;
            binormal += sums[v].binormal;
        }
        tangent = tangent.normalized();
        binormal = binormal.normalized();
        tangents.put(start, end, tangent);
        binormals.put(start, end, binormal);
        // For tangent (1, 0, 0) and binormal (0, 1, 0) this product is (0, 0, -1); a face sum of
        // (0, 0, 1) then turns it round to (0, 0, 1). The face at the run's first vertex decides
        // for the whole tangent run.
        Vector3 normal = cross(binormal, tangent).normalized();
        if (dot(normal, sums[start].face) < 0.0f) // a mirrored mapping flips the frame: the face says which side is out
            normal = -normal;
        // A tangent run adds one unit normal, or zero without a frame, however many vertices it
        // has.
        normal_sum += normal;
        // Leaves the normal run open while the next vertex still belongs to it. The test against
        // the vertex count forces the last run to be written; a marker past the end could
        // otherwise read as a match. With markers 0, 2, 1 the first end returns, the second writes
        // vertices 0 and 1, and the third writes vertex 2.
        if (end < vertices && ((markers.run_marker(end) ^ markers.run_marker(normal_start)) & NORMAL_RUN_BITS) == 0)
            return;
        const Vector3 shared = normal_sum.normalized();
        // The sign is chosen per vertex: with a shared normal (0, 0, 1), a vertex whose faces sum
        // to (0, 0, -2) gets (0, 0, -1).
        for (size_t v = normal_start; v < end; ++v)
            normals.put(v, dot(sums[v].face, shared) < 0.0f ? -shared : shared);
        normal_sum = Vector3();
        normal_start = end;
    });
}

IndexProducer::~IndexProducer()
{
    if (RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance())
        resources->release_index_producer(this);
}

bool IndexProducer::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

bool TopologyIP::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || IndexProducer::is_kind_of(type_id);
}

void TopologyIP::load(Archive &archive, ReferenceMap &references)
{
    read_reference(archive, references, _topology);
}

void TopologyIP::save(Archive &archive, ReferenceMap &references) const
{
    write_reference(archive, references, _topology);
}

void TopologyIP::declaration(uint32_t &primitive_kind, uint32_t &index_count)
{
    // Without a topology both outputs are set to 0, so the caller asks for no indices.
    primitive_kind = _topology ? _topology->primitive_kind : 0;
    index_count = _topology ? _topology->index_count() : 0;
}

HwUploadableResource *TopologyIP::begin_access()
{
    return acquire(_topology);
}

void TopologyIP::end_access()
{
    release(_topology);
}

void TopologyIP::fill(uint16_t *destination, uint32_t first_index, uint32_t index_count)
{
    // Also guards the subtraction below, which would wrap if the start lay past the end. In these
    // cases the destination is left untouched.
    if (!_topology || first_index >= _topology->indices.size())
        return;
    // With 3 indices, a start of 1 and 5 requested, 2 are copied and the rest of the destination
    // keeps its contents.
    const size_t count = std::min<size_t>(index_count, _topology->indices.size() - first_index);
    std::copy_n(_topology->indices.begin() + first_index, count, destination);
}

} // namespace vko
