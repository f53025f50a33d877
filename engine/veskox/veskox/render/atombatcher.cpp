/*
 * Packs queued atoms into batches and submits one atom for each batch drawn. The constructor reads
 * the mesh range and picks one of two instance streams; after that both modes share a path: queue
 * files an atom under its pass slot, render sorts and places that slot's atoms, and the scopes
 * fill their parameters, draw and empty themselves. State holds the figures that the streams, the
 * index producer, the batches and the scopes read. When a batch outgrows the capacity, grow
 * enlarges it and raises the versions of the producers sized by it. Batches outlive a render,
 * while the in-use list and the template override last for one.
 */
#include "veskox/render/atombatcher.h"

#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/vertexstream.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/material.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cstring>

namespace vko::atombatcher {

namespace {

constexpr uint32_t TRIANGLE_LIST = 3;

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/veskox/veskox/render/atombatcher.cpp";
// These numbers are fixed identifiers for the reports, so they stay as they are when the code
// around the checks moves.
constexpr int BATCH_TEMPLATE_NAME_LINE = 142;
constexpr int TEMPLATE_OVERRIDE_LINE = 207;
constexpr int ASSIGNED_TEMPLATE_NAME_LINE = 251;
constexpr int TEMPLATE_FOUND_LINE = 255;
constexpr int OWNER_TEMPLATE_LINE = 341;

GeometryAccessor *retained_accessor(const RenderAtomRecord &atom)
{
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    VKO_ASSERT(resources && !atom.geometry_producers.empty(), "no render device or no geometry for " << atom.name.s());
    GeometryAccessor *accessor = resources->create_geometry_accessor(atom.geometry_producers.front(), atom.index_producer);
    VKO_ASSERT(accessor && accessor->has_indices(), "no mesh accessor for " << atom.name.s());
    // This reference belongs to the batcher, whose destructor releases it.
    autoptr_retain(accessor);
    return accessor;
}

// The atom's own index range, checked against what the mesh holds.
const uint16_t *atom_indices(const GeometryAccessor &accessor, const RenderAtomRecord &atom)
{
    const GeometryAccessor::Indices &indices = *accessor.indices();
    // The sum is taken in 64 bits: a first index of 4294967290 with 4 primitives ends at
    // 4294967302, where 32 bits would wrap to 6 and pass the check. A range ending exactly at the
    // list's end is accepted.
    const uint64_t end = uint64_t(atom.first_index) + 3 * uint64_t(atom.primitive_count);
    VKO_ASSERT(end <= indices.count, "atom " << atom.name.s() << " reaches past its index list");
    return indices.data + atom.first_index;
}

uint32_t declared_vertex_count(GeometryProducer *producer)
{
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    producer->declaration(channels, count);
    return count;
}

Material *material_of(const RenderAtomRecord &atom)
{
    return atom.shader_parameters ? atom.shader_parameters->material() : nullptr;
}

bool same_material_parameters(const RenderAtomRecord &first, const RenderAtomRecord &atom)
{
    Material *a = material_of(first), *b = material_of(atom);
    // When either material is missing, the atoms match only if both are; comparing the pointers
    // says just that.
    if (!a || !b)
        return a == b;
    return a->equal_parameters(*b);
}

RenderTemplateDatabase *template_database()
{
    Vesko *root = Vesko::instance();
    return root ? &root->render_template_database() : nullptr;
}

} // namespace

void HWGeometry::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels = {{CT_FLOAT1, SEM_POSITION1}};
    // The declared size follows the capacity, which is why grow has to raise this producer's
    // version.
    vertex_count = static_cast<uint32_t>(_owner.capacity());
}

void HWGeometry::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    auto *out = static_cast<float *>(destination);
    // The destination starts at the requested range, not at vertex 0: filling 3 vertices from 4
    // writes 4, 5, 6 to out[0] to out[2].
    for (uint32_t i = 0; i < vertex_count; ++i)
        out[i] = static_cast<float>(first_vertex + i);
}

void SWGeometry::declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count)
{
    channels = _owner.mesh_accessor()->channels();
    // The channel list is the caller's own copy, so widening the position here leaves the mesh's
    // description alone.
    for (ChannelDescriptor &channel : channels) {
        if (channel.semantic == SEM_POSITION)
            channel.type = CT_FLOAT4;
    }
    vertex_count = static_cast<uint32_t>(_owner.capacity()) * static_cast<uint32_t>(_owner.vertices_per_instance());
}

void SWGeometry::fill(void *destination, uint32_t first_vertex, uint32_t vertex_count)
{
    std::vector<ChannelDescriptor> channels;
    uint32_t total = 0;
    // Asking declaration again gives the layout and total that were announced, so the writes below
    // agree with them.
    declaration(channels, total);
    VKO_ASSERT(uint64_t(first_vertex) + vertex_count <= total, "fill past the instance vertices");
    const VertexStream out(channels, destination, vertex_count);
    const VertexStream &mesh = *_owner.mesh_accessor()->vertices();
    const std::vector<uint16_t> &distinct = _owner.distinct_vertices();
    for (const ChannelView &target : out.views()) {
        // Channels are paired by semantic because the widened position can give the two streams
        // different layouts.
        const ChannelView source = mesh.channel(target.descriptor.semantic);
        for (uint32_t i = 0; i < vertex_count; ++i) {
            const uint32_t v = first_vertex + i;
            // Vertices run instance by instance: with 24 distinct vertices, v = 53 copies
            // distinct[5] for instance 2. An empty distinct list makes the total 0, so the range
            // check above leaves nothing to fill and no division by zero arises.
            const uint16_t from = distinct[v % distinct.size()];
            VKO_ASSERT(from < source.count, "vertex " << from << " past the mesh");
            if (target.descriptor.semantic != SEM_POSITION) {
                std::memcpy(target.element(i), source.element(from), target.element_size());
                continue;
            }
            float position[4] = {0, 0, 0, static_cast<float>(v / distinct.size())};
            // At most three floats are copied, so a wider source cannot overwrite the instance
            // number in the fourth; a shorter one leaves the remaining coordinates 0.
            std::memcpy(position, source.element(from), std::min<size_t>(source.element_size(), 3 * sizeof(float)));
            std::memcpy(target.element(i), position, sizeof position);
        }
    }
}

void AtomBatcher::Indices::declaration(uint32_t &primitive_kind, uint32_t &index_count)
{
    primitive_kind = TRIANGLE_LIST;
    index_count = static_cast<uint32_t>(_owner.capacity()) * static_cast<uint32_t>(_owner.indices_per_instance());
}

void AtomBatcher::Indices::fill(uint16_t *destination, uint32_t first_index, uint32_t index_count)
{
    const std::vector<uint16_t> &one = _owner.instance_indices();
    const size_t stride = _owner.distinct_vertices().size();
    for (uint32_t i = 0; i < index_count && !one.empty(); ++i) {
        const uint32_t at = first_index + i;
        // With one = {0, 1, 2, 2, 1, 3} and 4 distinct vertices, at = 8 takes entry 2 and adds one
        // stride, giving 6. The cast loses nothing in software mode, because prepare_software
        // limits the copies to what 16 bits can address.
        destination[i] = static_cast<uint16_t>(one[at % one.size()] + (at / one.size()) * stride);
    }
}

// What every draw of the batcher reads sits together, one step from the
// batcher.
struct AtomBatcher::State {
    // This runs while the batcher's _state is still unset, so the owner may be stored as a
    // reference here but none of its accessors may be called.
    State(AtomBatcher &owner, AtomBatcherManager &manager, const InstanceParameters &structure,
          idstring render_template_name, bool hardware)
        : manager(manager), parameters(structure), hardware(hardware), render_template_name(render_template_name),
          indices(owner)
    {
    }

    AtomBatcherManager &manager;
    // The limit for one scope; software mode may set it lower than the parameter structure asks.
    uint32_t instances_per_batch = 0;
    GeometryAccessor *accessor = nullptr; // one reference held
    InstanceParameters parameters;
    int32_t vertices_per_instance = 0;
    int32_t indices_per_instance = 0;
    uint32_t mesh_vertex_count = 0;
    // Hardware mode keeps the mesh's own index values here and leaves distinct_vertices empty;
    // software mode stores positions within distinct_vertices instead.
    std::vector<uint16_t> instance_indices;
    std::vector<uint16_t> distinct_vertices;
    // The instance count the producers are sized for. It starts at 0, rises as batches fill and
    // never shrinks.
    int32_t capacity = 0;
    std::vector<std::vector<RenderAtomRecord *>> queued; // by pass slot
    bool hardware;
    idstring render_template_name;
    RenderTemplate *override_template = nullptr;
    RenderTemplate *render_template = nullptr;
    uint32_t template_version = UINT32_MAX;
    std::unique_ptr<GeometryProducer> stream;
    // This and the three fields after it are set in hardware mode only, where the draw reads the
    // mesh directly; the producers are borrowed.
    GeometryProducer *source_geometry = nullptr;
    IndexProducer *source_indices = nullptr;
    uint32_t source_first_index = 0;
    uint32_t source_first_vertex = 0;
    Indices indices;
    // The pool owns the batches through pointers, so those in in_use stay valid when the pool
    // grows.
    std::vector<std::unique_ptr<Batch>> pool;
    std::vector<Batch *> in_use;
    idstring name;
};

AtomBatcher::AtomBatcher(AtomBatcherManager &manager, const RenderAtomRecord &atom, const InstanceParameters &structure,
                         idstring render_template_name, bool hardware)
    : _state(std::make_unique<State>(*this, manager, structure, render_template_name, hardware))
{
    if (_state->render_template_name.s().empty())
        raise_assertion(SOURCE, BATCH_TEMPLATE_NAME_LINE, "_render_template_name.nonempty()", "empty render template name");
    // The accessor and the vertex count must be in place before either prepare function runs,
    // since both read the accessor and the software one sizes its table by the count.
    _state->accessor = retained_accessor(atom);
    _state->mesh_vertex_count = declared_vertex_count(atom.geometry_producers.front());
    if (_state->hardware)
        prepare_hardware(atom);
    else
        prepare_software(atom);
}

AtomBatcher::~AtomBatcher()
{
    _state->pool.clear();
    autoptr_release(_state->accessor);
}

void AtomBatcher::prepare_hardware(const RenderAtomRecord &atom)
{
    _state->stream = std::make_unique<HWGeometry>(*this);
    // No 16-bit limit applies here: the mesh indices are drawn as they are and never offset for
    // further copies.
    _state->instances_per_batch = static_cast<uint32_t>(_state->parameters.instances_per_batch());
    const uint16_t *indices = atom_indices(*_state->accessor, atom);
    // Scopes draw from source_indices; this copy supplies the index count of an instance and the
    // list that instance_indices() returns.
    _state->instance_indices.assign(indices, indices + 3 * size_t(atom.primitive_count));
    _state->indices_per_instance = static_cast<int32_t>(_state->instance_indices.size());
    _state->vertices_per_instance = static_cast<int32_t>(atom.vertex_count);
    _state->source_geometry = atom.geometry_producers.front();
    _state->source_indices = atom.index_producer;
    _state->source_first_index = atom.first_index;
    _state->source_first_vertex = atom.first_vertex;
    RenderDeviceResourceInterface::instance()->prepare_geometry_producer(_state->source_geometry);
}

// One 16-bit index list covers a whole batch, so a batch holds at most as
// many copies of the mesh as 65535 vertices allow.
void AtomBatcher::prepare_software(const RenderAtomRecord &atom)
{
    _state->stream = std::make_unique<SWGeometry>(*this);
    // Counting the whole mesh rather than the distinct vertices is a cautious bound: 1000 vertices
    // give 65 copies, so a structure that allows 100 is cut to 65. A mesh without vertices skips
    // the division.
    const uint32_t fit = _state->mesh_vertex_count ? 65535 / _state->mesh_vertex_count : 65535;
    _state->instances_per_batch = std::min(static_cast<uint32_t>(_state->parameters.instances_per_batch()), fit);
    const uint16_t *indices = atom_indices(*_state->accessor, atom);
    // Maps a mesh vertex to its place among the distinct ones, with -1 for not seen yet.
    std::vector<int32_t> renumbered(size_t(_state->mesh_vertex_count) + 1, -1);
    for (size_t i = 0; i < 3 * size_t(atom.primitive_count); ++i) {
        const uint16_t source = indices[i];
        if (source >= _state->mesh_vertex_count) // the check reads as it did when the count was a member
            raise_assertion(SourceLocation::current(), "source < _mesh_vertex_count",
                            "index " + std::to_string(source) + " past the mesh of " + atom.name.s());
        // Numbers are handed out in order of first use: indices 7, 9, 8, 8, 9, 10 give distinct
        // vertices 7, 9, 8, 10 and instance indices 0, 1, 2, 2, 1, 3. Vertices outside the atom's
        // range are thus never replicated.
        if (renumbered[source] < 0) {
            renumbered[source] = static_cast<int32_t>(_state->distinct_vertices.size());
            _state->distinct_vertices.push_back(source);
        }
        _state->instance_indices.push_back(static_cast<uint16_t>(renumbered[source]));
    }
    _state->indices_per_instance = static_cast<int32_t>(_state->instance_indices.size());
    _state->vertices_per_instance = static_cast<int32_t>(_state->distinct_vertices.size());
}

void AtomBatcher::queue(RenderAtomRecord *atom, int32_t pass_slot)
{
    const size_t slot = static_cast<size_t>(pass_slot);
    if (_state->queued.size() <= slot)
        _state->queued.resize(slot + 1);
    // The test has to precede the push. It holds again once render has cleared the slot, and a
    // batcher with atoms in two slots is added once for each.
    if (_state->queued[slot].empty())
        _state->manager.add_to_render_list(this);
    // Only the pointer is kept, so the record has to live until the slot has been rendered.
    _state->queued[slot].push_back(atom);
}

void AtomBatcher::set_render_template_override(RenderTemplate *render_template)
{
    if (!render_template)
        raise_assertion(SOURCE, TEMPLATE_OVERRIDE_LINE, "rt", "NULL render template override");
    _state->override_template = render_template;
}

void AtomBatcher::grow()
{
    // With a limit of 10 the capacity goes 0, 1, 2, 4, 8, 9, 10. A single step is enough for each
    // call, because add calls this as soon as one atom exceeds the capacity.
    const int32_t limit = static_cast<int32_t>(_state->instances_per_batch);
    if (_state->capacity != 0 && _state->capacity < limit / 2)
        _state->capacity *= 2;
    else
        _state->capacity += 1;
    _state->capacity = std::min(_state->capacity, limit);
    // bump belongs to the two concrete streams and not to their base, so the type has to be
    // recovered; the prepare functions create no third kind.
    if (auto *hw = dynamic_cast<HWGeometry *>(_state->stream.get()))
        hw->bump();
    else
        static_cast<SWGeometry *>(_state->stream.get())->bump();
    _state->indices.bump();
}

void AtomBatcher::place(RenderAtomRecord *atom, int32_t pass_slot)
{
    // The batch used last is tried first, which keeps neighbours in the sorted order together and
    // avoids the scan while it has room.
    if (!_state->in_use.empty() && _state->in_use.back()->add(atom, pass_slot))
        return;
    for (const std::unique_ptr<Batch> &batch : _state->pool) {
        Batch::RenderScope *scope = batch->scope(pass_slot);
        // This has to be read before add, which creates the scope and fills it. A batch is listed
        // with its first atom for the slot, so later atoms do not list it twice.
        const bool was_empty = scope == nullptr || scope->atoms().empty();
        if (batch->add(atom, pass_slot)) {
            if (was_empty)
                _state->in_use.push_back(batch.get());
            return;
        }
    }
    _state->pool.push_back(std::make_unique<Batch>(*this));
    _state->pool.back()->add(atom, pass_slot);
    _state->in_use.push_back(_state->pool.back().get());
}

void AtomBatcher::resolve_render_template()
{
    RenderTemplateDatabase *database = template_database();
    const uint32_t version = database ? database->version() : 0;
    // The pointer is reused only while the database version stands, so a changed database leads to
    // a new lookup by name. Without a database the version counts as 0 and the lookup gives null,
    // which the check below reports.
    if (version == _state->template_version && _state->render_template)
        return;
    if (_state->render_template_name.s().empty())
        raise_assertion(SOURCE, ASSIGNED_TEMPLATE_NAME_LINE, "_render_template_name.nonempty()",
                        "Empty render template name assigned to batch: " + _state->name.s());
    _state->render_template = database ? database->render_template(_state->render_template_name) : nullptr;
    if (!_state->render_template)
        raise_assertion(SOURCE, TEMPLATE_FOUND_LINE, "_render_template",
                        "Failed retrieving render template: " + _state->render_template_name.s() +
                            " assigned to batch: " + _state->name.s());
    _state->template_version = version;
}

void AtomBatcher::render(RenderDevice *device, int32_t pass_slot)
{
    const size_t slot = static_cast<size_t>(pass_slot);
    if (slot < _state->queued.size()) {
        std::vector<RenderAtomRecord *> &atoms = _state->queued[slot];
        std::sort(atoms.begin(), atoms.end(), [](const RenderAtomRecord *a, const RenderAtomRecord *b) {
            // Equal depths fall back to the address, so the order of ties does not depend on the
            // order of queueing.
            return a->view_depth != b->view_depth ? a->view_depth < b->view_depth : a < b;
        });
        for (RenderAtomRecord *atom : atoms)
            place(atom, pass_slot);
        // Emptying the slot also lets the next queue call put the batcher on the render list
        // again.
        atoms.clear();
    }
    // An override makes the lookup needless, so a batcher can draw with one even when its named
    // template cannot be found.
    if (!_state->override_template)
        resolve_render_template();
    for (Batch *batch : _state->in_use) {
        Batch::RenderScope *scope = batch->scope(pass_slot);
        if (!scope)
            break;
        if (!scope->atoms().empty()) // used in another slot only
            scope->render(device);
    }
    // The scopes read the override while they draw, so it can be dropped only after the loop.
    _state->override_template = nullptr;
    _state->in_use.clear();
}

idstring AtomBatcher::name() const { return _state->name; }
// A scope copies the name when it is made, so a later change reaches new scopes and the messages
// here, but not the atoms of existing scopes.
void AtomBatcher::set_name(idstring name) { _state->name = name; }
uint32_t AtomBatcher::instances_per_batch() const { return _state->instances_per_batch; }
int32_t AtomBatcher::capacity() const { return _state->capacity; }
int32_t AtomBatcher::vertices_per_instance() const { return _state->vertices_per_instance; }
int32_t AtomBatcher::indices_per_instance() const { return _state->indices_per_instance; }
uint32_t AtomBatcher::mesh_vertex_count() const { return _state->mesh_vertex_count; }
bool AtomBatcher::hardware_instancing() const { return _state->hardware; }
const std::vector<uint16_t> &AtomBatcher::instance_indices() const { return _state->instance_indices; }
const std::vector<uint16_t> &AtomBatcher::distinct_vertices() const { return _state->distinct_vertices; }
const InstanceParameters &AtomBatcher::instance_parameters() const { return _state->parameters; }
RenderTemplate *AtomBatcher::render_template() const { return _state->render_template; }
RenderTemplate *AtomBatcher::render_template_override() const { return _state->override_template; }
GeometryProducer &AtomBatcher::instance_stream() { return *_state->stream; }
AtomBatcher::Indices &AtomBatcher::indices() { return _state->indices; }
GeometryAccessor *AtomBatcher::mesh_accessor() const { return _state->accessor; }
const std::vector<std::unique_ptr<AtomBatcher::Batch>> &AtomBatcher::batches() const { return _state->pool; }
const std::vector<AtomBatcher::Batch *> &AtomBatcher::batches_in_use() const { return _state->in_use; }

AtomBatcher::Batch::~Batch() = default;

AtomBatcher::Batch::RenderScope *AtomBatcher::Batch::scope(int32_t pass_slot) const
{
    const size_t slot = static_cast<size_t>(pass_slot);
    return slot < _scopes.size() ? _scopes[slot].get() : nullptr;
}

bool AtomBatcher::Batch::add(RenderAtomRecord *atom, int32_t pass_slot)
{
    const size_t slot = static_cast<size_t>(pass_slot);
    // Lower slots are filled in too: a first atom for slot 2 creates scopes 0, 1 and 2. A scope's
    // existence therefore does not show that it is used; its atom list does.
    while (_scopes.size() <= slot)
        _scopes.push_back(std::make_unique<RenderScope>(*this));
    std::vector<RenderAtomRecord *> &atoms = _scopes[slot]->atoms();
    if (atoms.size() >= _owner.instances_per_batch())
        return false;
    if (!atoms.empty()) {
        // Comparing with the first atom is enough, since each later one was admitted by the same
        // comparison. Materials are compared by parameters, so separate objects can share a batch.
        const RenderAtomRecord &first = *atoms.front();
        if (first.render_template != atom->render_template || !same_material_parameters(first, *atom))
            return false;
    }
    atoms.push_back(atom);
    // The streams need an entry for each instance before the draw, so the capacity is raised as
    // soon as the largest scope passes it.
    if (atoms.size() > static_cast<size_t>(_owner.capacity()))
        _owner.grow();
    return true;
}

// Sets the parts of the submitted atom that stay the same from draw to draw; render fills in the
// template, depth and counts. The atom points at this scope's own parameters, so the scope must
// stay at its address, which the batch ensures by holding it through a pointer.
AtomBatcher::Batch::RenderScope::RenderScope(Batch &batch)
    : _batch(batch), _parameters(batch.owner(), batch.owner().instance_parameters())
{
    AtomBatcher &owner = batch.owner();
    State &shared = *owner._state;
    _atom.primitive_kind = TRIANGLE_LIST;
    _atom.shader_parameters = &_parameters;
    _atom.name = owner.name();
    if (owner.hardware_instancing()) {
        // The mesh comes first and the instance numbers second, with the mesh's own indices and
        // starting offsets.
        _atom.geometry_producers = {shared.source_geometry, shared.stream.get()};
        _atom.index_producer = shared.source_indices;
        _atom.first_vertex = shared.source_first_vertex;
        _atom.first_index = shared.source_first_index;
    } else {
        // The replicated stream already contains both the mesh data and the instance number, and
        // its index list is numbered to match.
        _atom.geometry_producers = {shared.stream.get()};
        _atom.index_producer = &shared.indices;
    }
}

// Needs at least one atom, for front() and for the division by n; the batcher skips empty scopes
// before calling.
void AtomBatcher::Batch::RenderScope::render(RenderDevice *device)
{
    const State &shared = *_batch.owner()._state;
    float depth = 0;
    for (const RenderAtomRecord *atom : _atoms)
        depth += atom->view_depth;
    // This must be set before the device gets the atom, because most parameter queries are passed
    // on to the first atom.
    _parameters.first_atom = _atoms.front();
    _parameters.parameters.fill(_atoms);
    RenderTemplate *render_template = shared.override_template ? shared.override_template : shared.render_template;
    if (!render_template)
        raise_assertion(SOURCE, OWNER_TEMPLATE_LINE, "owner->render_template()", "NULL owner render template");
    const uint32_t n = static_cast<uint32_t>(_atoms.size());
    _parameters.instance_count = n;
    _atom.render_template = render_template;
    // The batch is given the mean depth of its instances: 2, 4 and 9 give 5.
    _atom.view_depth = depth / static_cast<float>(n);
    const uint32_t primitives = static_cast<uint32_t>(shared.indices_per_instance) / 3;
    const uint32_t vertices = static_cast<uint32_t>(shared.vertices_per_instance);
    // Hardware mode states the counts of one instance and reports the number of copies through
    // instance_count; software mode has to count the copies itself. Five instances of 12 triangles
    // are 12 primitives in the first case and 60 in the second.
    _atom.primitive_count = shared.hardware ? primitives : n * primitives;
    _atom.vertex_count = shared.hardware ? vertices : n * vertices;
    // Without a device nothing is submitted, but the scope is still filled in and emptied.
    if (device)
        device->render_atom(_atom);
    // The list is emptied for reuse, while first_atom and the submitted atom keep their values
    // until the next draw.
    _atoms.clear();
}

ShaderParameterSource *AtomBatcher::Batch::RenderScope::ShaderParameters::first()
{
    // The queries passed on to the first atom come through here, so using them before render has
    // set first_atom fails this check.
    VKO_ASSERT(first_atom && first_atom->shader_parameters, "scope asked before its first draw");
    return first_atom->shader_parameters;
}

const Matrix4 &AtomBatcher::Batch::RenderScope::ShaderParameters::view_matrix()
{
    // The view is taken from the first atom for the whole batch; if that atom has no transform,
    // the identity is used.
    TransformSP *transform = first()->transform_sp();
    return transform ? transform->view_matrix() : Matrix4::identity();
}

const Matrix4 &AtomBatcher::Batch::RenderScope::ShaderParameters::projection_matrix()
{
    TransformSP *transform = first()->transform_sp();
    return transform ? transform->projection_matrix() : Matrix4::identity();
}

} // namespace vko::atombatcher
