/*
 * Turns one model and a set of matrix lists into a single draw with a replicated mesh. The
 * constructor copies the source's vertices and indices into the group and points one atom at the
 * group's own two producers. Each render sizes the group, refreshes the atom's template and
 * counts, raises the vertex version and submits the atom; the producers write the copies when they
 * are filled. Declarations, fill checks and atom counts all rest on size(), so the lists must not
 * change length between declaring and filling.
 */
#include "veskox/render/modelinstancegroup.h"

#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/vertexstream.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <limits>
#include <ostream>

namespace vko {

namespace {

constexpr uint32_t TRIANGLE_LIST = 3;
// Bounds the total of indices and the total of vertices alike; with at most 65535 vertices the
// highest index is 65534.
constexpr uint32_t INDEX_LIMIT = 0xFFFF;

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/veskox/veskox/render/modelinstancegroup.cpp";
constexpr int VERTEX_OFFSET_LINE = 49;
constexpr int VERTEX_COUNT_LINE = 52;
constexpr int INDEX_OFFSET_LINE = 67;
constexpr int INDEX_COUNT_LINE = 71;

// Normals and the tangent frame turn with the instance where the mesh has them.
uint32_t transform_flags(const vko::Geometry &geometry)
{
    uint32_t flags = TRANSFORM_POSITION;
    for (const ChannelDescriptor &channel : geometry.channels()) {
        // A tangent settles the answer at once, while a normal only raises the flags and the
        // search goes on, so the result does not depend on whether the normal or the tangent comes
        // first.
        if (channel.semantic == SEM_TANGENT)
            return TRANSFORM_POSITION | TRANSFORM_TANGENT_FRAME;
        if (channel.semantic == SEM_NORMAL)
            flags = TRANSFORM_POSITION | TRANSFORM_POSITION_AND_NORMAL;
    }
    return flags;
}

} // namespace

void ModelInstanceGroup::Geometry::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels = _group._source_geometry.channels();
    // Three instances of a 24-vertex mesh declare 72 vertices.
    vertex_count = _group._source_geometry.vertex_count() * _group.size();
}

void ModelInstanceGroup::Geometry::fill(void *destination, uint32_t vertex_offset, uint32_t vertices)
{
    // Writing begins with the first instance at the start of the destination, so a fill from an
    // offset cannot be served.
    if (vertex_offset != 0)
        raise_assertion(SOURCE, VERTEX_OFFSET_LINE, "vertex_offset == 0", "");
    const uint32_t size = _group.size();
    if (vertices != size * _group._source_geometry.vertex_count())
        raise_assertion(SOURCE, VERTEX_COUNT_LINE, "vertices == _group->size() * _group->_source_geometry.size()", "");
    // The qualifier is needed: inside this class plain Geometry means the producer itself.
    vko::Geometry &source = _group._source_geometry;
    // The destination is laid out with the source's channels, the same ones declaration()
    // reported.
    const VertexStream out(source.channels(), destination, vertices);
    copy_instance_transforms(VertexStream(source), out, _group.drawn_matrices(size), transform_flags(source));
}

void ModelInstanceGroup::GIndices::declaration(uint32_t &primitive_kind, uint32_t &index_count)
{
    primitive_kind = TRIANGLE_LIST;
    index_count = static_cast<uint32_t>(_group._indices.size()) * _group.size();
}

void ModelInstanceGroup::GIndices::fill(uint16_t *destination, uint32_t index_offset, uint32_t vertices)
{
    if (index_offset != 0)
        raise_assertion(SOURCE, INDEX_OFFSET_LINE, "index_offset == 0", "");
    const uint32_t size = _group.size();
    const std::vector<uint16_t> &one = _group._indices;
    // The parameter is called vertices but counts indices here: 108 for three instances of 36.
    if (vertices != size * one.size())
        raise_assertion(SOURCE, INDEX_COUNT_LINE, "vertices == _group->size() * _group->_indices.size()", "");
    // Narrowing loses nothing that matters: for a mesh of more than 65535 vertices size() is 0 and
    // the loop below does not run.
    const uint16_t stride = static_cast<uint16_t>(_group._source_geometry.vertex_count());
    uint16_t offset = 0;
    for (uint32_t k = 0; k < size; ++k, offset = static_cast<uint16_t>(offset + stride)) {
        // With 24 vertices per copy, index 5 of the third instance becomes 5 + 48 = 53.
        for (uint16_t index : one)
            *destination++ = static_cast<uint16_t>(index + offset);
    }
}

ModelInstanceGroup::ModelInstanceGroup(Model &source, bool deferred)
    : _vertex_producer(*this), _index_producer(*this), _deferred(deferred),
      _reads_copies(RenderingEnvironment::deferred_rendering()), _source(&source)
{
    // Each instance's matrix places the mesh, so the model itself stands at the origin.
    source.unlink();
    source.set_local_matrix(Matrix4::identity());
    source.update_world_transform();

    VKO_ASSERT(!source.atoms().empty(), "model " << source.name().s() << " has no atoms to instance");
    // Only the first atom serves as the pattern. Its index range is dropped below, since the group
    // draws the source's whole index list.
    const RenderAtomRecord &first = source.atoms().front();
    _atom = first;
    _atom.view_depth = std::numeric_limits<float>::max();
    // The counts are filled in by render(), once the number of instances is known.
    _atom.primitive_count = 0;
    _atom.name = idstring("ModelInstanceGroup");
    _atom.first_vertex = 0;
    _atom.first_index = 0;
    // The atom holds the addresses of this group's members, so the group must stay where it is and
    // outlive any use of the atom.
    _atom.index_producer = &_index_producer;
    _atom.geometry_producers = {&_vertex_producer};
    _atom.reserved_d = 0;

    GeometryProducer *g = first.geometry_producers.empty() ? nullptr : first.geometry_producers.front();
    IndexProducer *i = first.index_producer;
    VKO_ASSERT(g && i, "model " << source.name().s() << " has no producers to instance");
    // The accessor reads the mesh from its CPU copies, which must stay.
    if (vko::Geometry *stored = g->geometry())
        stored->release_cpu_copy_allowed = false;
    if (Topology *topology = i->topology())
        topology->release_cpu_copy_allowed = false;
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    GeometryAccessor *accessor = resources ? resources->create_geometry_accessor(g, i) : nullptr;
    VKO_ASSERT(accessor && accessor->has_vertices() && accessor->has_indices(), "no mesh accessor for the group");
    // Held until the vertices and indices have been copied out; the accessor's pointers are not
    // used after the release below.
    autoptr_retain(accessor);
    std::vector<ChannelDescriptor> channels;
    uint32_t vertex_count = 0;
    g->declaration(channels, vertex_count);
    _source_geometry.convert_to(channels, vertex_count);
    _source_geometry.release_cpu_copy_allowed = false; // every fill copies from it
    // Made after convert_to, so that its views describe the converted storage.
    const VertexStream stored(_source_geometry);
    for (const ChannelView &target : stored.views()) {
        // Channels are matched by semantic, so their order in the mesh does not matter.
        const ChannelView *from = accessor->vertices()->find(target.descriptor.semantic);
        if (from) // a channel the mesh lacks stays zero
            copy_channel(accessor->vertices()->moved(*from), target, target.element_size(), false);
    }
    const GeometryAccessor::Indices &indices = *accessor->indices();
    _indices.assign(indices.data, indices.data + indices.count);
    autoptr_release(accessor);
}

ModelInstanceGroup::~ModelInstanceGroup() = default;

void ModelInstanceGroup::add_instance_list(const std::vector<Matrix4> *list)
{
    // Only the pointer is kept, and it is dereferenced later, so the list must not be null and
    // must live as long as the group is drawn or synced.
    _instance_lists.push_back(list);
    if (_deferred) // the renderer reads copies of the lists, made at the next sync
        notify_render_state(this, INSTANCE_LISTS_CHANGED);
}

void ModelInstanceGroup::sync(uint32_t flags)
{
    RenderableObject3D::sync(flags);
    if ((flags & INSTANCE_LISTS_CHANGED) == 0)
        return;
    // All copies are rebuilt in list order; a later change to a caller's list reaches them only
    // through another sync with this flag.
    _render_copies.clear();
    for (const std::vector<Matrix4> *list : _instance_lists)
        _render_copies.push_back(*list);
}

uint32_t ModelInstanceGroup::size()
{
    size_t n = 0;
    if (_reads_copies) {
        for (const std::vector<Matrix4> &list : _render_copies)
            n += list.size();
    } else {
        for (const std::vector<Matrix4> *list : _instance_lists)
            n += list->size();
    }
    // Both the index count and the highest index must fit 16 bits.
    const size_t per_index = _indices.empty() ? n : INDEX_LIMIT / _indices.size();
    // For 36 indices and 24 vertices the limits are 65535 / 36 = 1820 and 65535 / 24 = 2730, so
    // 1820 wins. An empty mesh side takes n as its limit, which avoids dividing by zero and caps
    // nothing.
    const size_t per_vertex = _source_geometry.vertex_count() == 0 ? n : INDEX_LIMIT / _source_geometry.vertex_count();
    const size_t cap = std::min(per_index, per_vertex);
    if (n <= cap)
        return static_cast<uint32_t>(n);
    if (!_warned) { // once: the group is sized every frame
        WRN << "[ModelInstanceGroup] Does not handle more than 0xffff vertices." << std::endl;
        _warned = true;
    }
    return static_cast<uint32_t>(cap);
}

// The copy takes as many matrices as the destination has room for, so a
// single list goes as it is.
const std::vector<Matrix4> &ModelInstanceGroup::drawn_matrices(uint32_t count)
{
    if (_reads_copies && _render_copies.size() == 1)
        return _render_copies.front();
    if (!_reads_copies && _instance_lists.size() == 1)
        return *_instance_lists.front();
    // The scratch is reused, so the returned reference holds only until the next call.
    _drawn.clear();
    const auto take = [&](const std::vector<Matrix4> &list) {
        // Lists of 1500 and 500 with a count of 1820 give 1500 and then 320. The subtraction
        // cannot wrap, because no step takes more than the room left.
        const size_t n = std::min<size_t>(list.size(), count - _drawn.size());
        _drawn.insert(_drawn.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    };
    if (_reads_copies) {
        for (const std::vector<Matrix4> &list : _render_copies)
            take(list);
    } else {
        for (const std::vector<Matrix4> *list : _instance_lists)
            take(*list);
    }
    return _drawn;
}

void ModelInstanceGroup::render(RenderDevice *device)
{
    const uint32_t n = size();
    if (n == 0)
        return;
    Vesko *root = Vesko::instance();
    const uint32_t version = root ? root->render_template_database().version() : 0;
    // The stored version starts at UINT32_MAX, so the first draw normally resolves the templates;
    // later ones do so only when the database version changes. The atom is a copy, so the new
    // template has to be fetched from the source again.
    if (version != _template_version) {
        _source->resolve_render_templates();
        _atom.render_template = _source->atoms().front().render_template;
        _template_version = version;
    }
    // size() keeps the product within 65535: 36 * 1820 / 3 gives 21840 triangles.
    _atom.primitive_count = static_cast<uint32_t>(_indices.size()) * n / 3;
    _atom.vertex_count = _source_geometry.vertex_count() * n;
    // The matrices may have changed since the last draw, so the vertex version goes up on each
    // one.
    _vertex_producer.bump();
    if (device)
        device->render_atom(_atom);
}

} // namespace vko
