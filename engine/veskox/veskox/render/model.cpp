/*
 * Turns a mesh stored as index and vertex ranges, one material index per range, into the atoms a
 * render device draws. Loading fills the atoms, post_load checks their ranges and hands out the
 * producers, and link_atoms binds each atom to its shader parameter entry. Two further lists are
 * derived from the atoms: whole atoms for render_with_template and one merged list per technique
 * for render. The atoms, materials and shader parameter entries match by position, so code that
 * reorders or resizes one must carry the others along and link again. Material edits take effect
 * through apply_materials, called at once or from sync when rendering is deferred.
 */
#include "veskox/render/model.h"

#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplate.h"
#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/render/lightsorter.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include "lua.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/renderstatefreezer.h"

#include <algorithm>
#include <cfloat>
#include <stdexcept>
#include <string>
#include <utility>

namespace vko {

namespace {

// The source and the line the bones check reports, as the engine has
// always named them (not this file's path): handlers match on them.
constexpr const char SOURCE[] = "engine/veskox/veskox/model";
constexpr int MODEL_BONES_LINE = 172;

// The five atom values and the material index, as files hold them.
struct AtomRecord {
    uint32_t tag;
    uint32_t first_vertex;
    uint32_t primitive_count;
    uint32_t first_index;
    uint32_t vertex_count;
    uint32_t material_index;
};
// The struct is read and written as one block, so its memory layout is the file layout: six 4-byte
// fields, no padding. A field added here changes what load expects and save writes.
static_assert(sizeof(AtomRecord) == 24);

// A model file that cannot be drawn from is refused with one form of message,
// whether load or post_load finds the fault.
ErrorWithCStack file_error(const Model &model, const std::string &file, const std::string &text)
{
    return ErrorWithCStack("[Model] " + text + " of model '" + model.name().s() + "' in '" + file + "'");
}

// Filled at start-up, read afterwards.
std::vector<std::pair<idstring, MergerFunction>> &merger_functions()
{
    // Built on the first call, so a registration made while other static objects are still being
    // constructed finds the table ready.
    static std::vector<std::pair<idstring, MergerFunction>> functions;
    return functions;
}

// Stands in as the merger for "default" when nothing else is registered: atoms then stay one draw
// apiece and optimize_atom_order finds no partners.
bool never_merge(const RenderAtomRecord &, const RenderAtomRecord &) { return false; }

RenderTemplateDatabase *template_database()
{
    // Null while no Vesko instance exists. Callers take that as a database with no techniques and
    // version 0.
    Vesko *root = Vesko::instance();
    return root ? &root->render_template_database() : nullptr;
}

} // namespace

void register_merger_function(idstring technique, MergerFunction function)
{
    // A second registration under the same name replaces the first, so a technique has at most one
    // merger and find_merger_function need not choose.
    for (auto &[name, existing] : merger_functions()) {
        if (name == technique) {
            existing = function;
            return;
        }
    }
    merger_functions().emplace_back(technique, function);
}

MergerFunction find_merger_function(idstring technique)
{
    for (const auto &[name, function] : merger_functions()) {
        if (name == technique)
            return function;
    }
    // Null has consequences for both users: build_technique_atoms leaves that technique's list
    // empty, and optimize_atom_order gives up.
    return nullptr;
}

Model::Model()
{
    // The fallback goes only into an empty table. Once some technique has been registered,
    // whichever it is, no "default" entry is added here.
    if (merger_functions().empty())
        register_merger_function(idstring("default"), &never_merge);
}

// The copied atoms still point at the source's shader parameter entries until link_atoms gives
// this model fresh ones, so template overrides and added custom sources are not carried over. The
// technique lists are not copied either and have to be built before render draws the copy.
Model::Model(const Model &source)
    : RenderableObject3D(source),
      ScriptReference<Model>(source),
      atom_word(source.atom_word),
      geometry_producer(source.geometry_producer),
      index_producer(source.index_producer),
      light_set(source.light_set),
      flags(source.flags),
      bounding_volume(source.bounding_volume),
      bones(source.bones),
      fixed_view_depth(source.fixed_view_depth),
      skip_visibility_test(source.skip_visibility_test),
      _atoms(source._atoms),
      _materials(source._materials),
      _material_group(source._material_group),
      _material_indices(source._material_indices),
      _file(source._file)
{
    link_atoms(); // entries of its own: the source's stay bound to the source
}

Model::~Model() = default;

PersistentObject *Model::clone() const
{
    // The copy starts with the same producers, bones, materials and light set as its source.
    // remap_clone_references then looks up the producers and bones in the mapping, and
    // finish_clone links again.
    return new Model(*this);
}

bool Model::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RenderableObject3D::is_kind_of(type_id);
}

void Model::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
    // What is collected here has to match what remap_clone_references looks up. The atoms are
    // walked as well as the member because set_geometry_producers can give them producers the
    // member does not name. The index producer is not passed on here, so a clone keeps using the
    // same index list.
    RenderableObject3D::collect_clone_dependencies(dependencies);
    CloneManager::collect(dependencies, geometry_producer);
    for (const RenderAtomRecord &atom : _atoms) {
        for (GeometryProducer *producer : atom.geometry_producers)
            CloneManager::collect(dependencies, producer);
    }
    CloneManager::collect(dependencies, bones);
}

void Model::remap_clone_references(CloneMapping &mapping)
{
    RenderableObject3D::remap_clone_references(mapping);
    geometry_producer = mapping.lookup(geometry_producer);
    for (RenderAtomRecord &atom : _atoms) {
        for (GeometryProducer *&producer : atom.geometry_producers)
            producer = mapping.lookup(producer);
    }
    bones = mapping.lookup(bones);
}

void Model::finish_clone()
{
    // The whole atoms made in the copy constructor still hold the producers from before the remap.
    // Linking again rebuilds them from the atoms that remap_clone_references has updated.
    RenderableObject3D::finish_clone();
    link_atoms();
}

void Model::load(Archive &archive, ReferenceMap &references)
{
    // The order of the reads is the file format and must stay in step with save. Atom records go
    // into a local list first, so a refused material group or index leaves the model's own atoms
    // untouched.
    RenderableObject3D::load(archive, references);
    read_field(archive, atom_word);
    read_reference(archive, references, geometry_producer);
    read_reference(archive, references, index_producer);
    std::vector<AtomRecord> records(read_count(archive, sizeof(AtomRecord), "Model", "atoms"));
    for (AtomRecord &record : records)
        read_field(archive, record);

    // The group is used now, so it must be an earlier record of the file.
    const uint32_t group_id = read_reference_id(archive);
    // Id 0 means no group and passes this test, but material_count is then 0 and the check below
    // refuses any atom. Without a group, only a model with no atoms gets through.
    if (group_id != 0 && !references.registered(group_id))
        throw file_error(*this, archive.shown_name(),
                         "the material group (reference id " + std::to_string(group_id) +
                             ") comes after the model or is missing");
    MaterialGroup *group = nullptr;
    references.resolve(group_id, &group); // registered: filled now, null for another class
    const size_t material_count = group ? group->materials.size() : 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // take_group_materials indexes the group without a test of its own and relies on this one.
        // A group of 3 materials accepts the indices 0 to 2.
        if (records[i].material_index >= material_count)
            throw file_error(*this, archive.shown_name(),
                             "material index " + std::to_string(records[i].material_index) + " of atom " +
                                 std::to_string(i) + " is not below the " + std::to_string(material_count) +
                                 " materials of its group");
    }

    read_reference(archive, references, light_set);
    read_field(archive, flags);
    read_field(archive, bounding_volume);
    read_reference(archive, references, bones);

    _atoms.assign(records.size(), RenderAtomRecord{});
    _material_indices.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const AtomRecord &record = records[i];
        RenderAtomRecord &atom = _atoms[i];
        atom.tag = record.tag;
        atom.first_vertex = record.first_vertex;
        atom.primitive_count = record.primitive_count;
        atom.first_index = record.first_index;
        atom.vertex_count = record.vertex_count;
        // The file keeps one word for the whole model, so all atoms get the same primitive kind.
        // That is why save can take it from the first atom.
        atom.primitive_kind = atom_word;
        _material_indices[i] = record.material_index;
    }
    _material_group = group;
    // Kept because check_atom_ranges runs from post_load, which has no archive at hand to name in
    // its error.
    _file = archive.name();
    // A first pass: materials stored later than their group may still be missing from it, and
    // post_load takes them again.
    take_group_materials();
}

void Model::save(Archive &archive, ReferenceMap &references) const
{
    RenderableObject3D::save(archive, references);
    // The shared values as the first atom has them; none without atoms.
    const RenderAtomRecord *first = _atoms.empty() ? nullptr : &_atoms.front();
    write_field(archive, first ? first->primitive_kind : atom_word);
    // Read from the atom and not from the geometry_producer member, because set_geometry_producers
    // changes only the atoms. Just the first producer of the list is written.
    write_reference(archive, references,
                    first && !first->geometry_producers.empty() ? first->geometry_producers.front() : nullptr);
    write_reference(archive, references, first ? first->index_producer : nullptr);
    write_count(archive, _atoms.size());
    for (size_t i = 0; i < _atoms.size(); ++i) {
        const RenderAtomRecord &atom = _atoms[i];
        const uint32_t material_index = i < _material_indices.size() ? _material_indices[i] : 0; // 0: built in code
        write_field(archive, AtomRecord{atom.tag, atom.first_vertex, atom.primitive_count, atom.first_index,
                                        atom.vertex_count, material_index});
    }
    write_reference(archive, references, _material_group);
    write_reference(archive, references, light_set);
    write_field(archive, flags);
    write_field(archive, bounding_volume);
    write_reference(archive, references, bones);
}

// Draws read through the producers, so an atom must stay inside them.
void Model::check_atom_ranges() const
{
    uint32_t kind = 0, index_count = 0, vertex_count = 0;
    if (index_producer)
        index_producer->declaration(kind, index_count);
    std::vector<ChannelDescriptor> channels;
    if (geometry_producer)
        geometry_producer->declaration(channels, vertex_count);
    for (size_t i = 0; i < _atoms.size(); ++i) {
        const RenderAtomRecord &atom = _atoms[i];
        // Computed in 64 bits so that a large start cannot wrap round and pass. First index
        // 4294967290 with 10 triangles ends at 4294967320, which 32 bits would show as 24. An end
        // equal to the count is allowed: start 30 with 10 triangles ends at 60 and fits a list of
        // 60.
        const uint64_t index_end = uint64_t(atom.first_index) + 3 * uint64_t(atom.primitive_count);
        const uint64_t vertex_end = uint64_t(atom.first_vertex) + atom.vertex_count;
        std::string text;
        // Without a producer its range goes unchecked. If both ranges of an atom are out, the
        // message names the indices only, and the first such atom ends the load.
        if (index_producer && index_end > index_count)
            text = "indices up to " + std::to_string(index_end) + " of atom " + std::to_string(i) +
                   " leave the " + std::to_string(index_count) + " of its index producer";
        else if (geometry_producer && vertex_end > vertex_count)
            text = "vertices up to " + std::to_string(vertex_end) + " of atom " + std::to_string(i) +
                   " leave the " + std::to_string(vertex_count) + " of its geometry producer";
        if (!text.empty())
            throw file_error(*this, _file, text);
    }
}

void Model::post_load()
{
    // Comes first, while the atoms still have no producers, so a model whose ranges do not fit
    // throws before it is linked for drawing.
    check_atom_ranges();
    RenderableObject3D::post_load();
    // Materials that come later in the file than their group reach it only
    // now, once every reference is patched.
    take_group_materials();
    for (RenderAtomRecord &atom : _atoms) {
        // The list has one element even when the model has no geometry producer. That element is
        // then null, which is why readers test the first producer as well as the list being empty.
        atom.geometry_producers.assign(1, geometry_producer);
        atom.index_producer = index_producer;
    }
    link_atoms();
    // The flags read from the file do not outlive loading. Until other code sets NO_RASTERIZER_2,
    // query_2 returns 2.
    flags = 0;
}

void Model::take_group_materials()
{
    // Sized to the atoms even without a group, since link_atoms and others read a material for
    // each atom and accept null.
    _materials.assign(_atoms.size(), nullptr);
    if (!_material_group)
        return;
    for (size_t i = 0; i < _atoms.size(); ++i)
        _materials[i] = _material_group->materials[_material_indices[i]];
}

// Replaces the atoms with ones built in code. Both lists must have the same length, because
// position pairs an atom with its material. The technique lists are not rebuilt here and keep the
// earlier atoms until build_technique_atoms runs.
void Model::assign_materials(const std::vector<RenderAtomRecord> &atoms, const std::vector<Material *> &materials)
{
    VKO_ASSERT(atoms.size() == materials.size(), "atoms.size() != materials.size()");
    _atoms = atoms;
    _materials = materials;
    // No group holds these materials: a save names none.
    _material_group = nullptr;
    _material_indices.assign(_atoms.size(), 0);
    link_atoms();
}

// Entries kept are moved along with their atoms by whoever reorders; new
// ones are bound to this model.
void Model::link_atoms()
{
    // Resizing may move the entries in memory, so the loop below renews the pointer in each atom
    // even where nothing else changed. Entries that survive keep their overrides and custom
    // sources.
    if (_shader_parameters.size() != _atoms.size())
        _shader_parameters.resize(_atoms.size(), ShaderParameters(this));
    for (size_t i = 0; i < _atoms.size(); ++i) {
        ShaderParameters &entry = _shader_parameters[i];
        entry.model = this;
        // bone_matrices uses this position to pick the bone set of the atom, so it must follow any
        // reordering.
        entry.atom_index = static_cast<uint32_t>(i);
        entry.set_material(_materials[i]);
        // Points into the vector and holds only until the entries are next resized or replaced.
        // Whoever does that has to call link_atoms afterwards.
        _atoms[i].shader_parameters = &entry;
        _atoms[i].name = atom_name(_materials[i]);
    }
    // Must follow the loop: the whole atoms copy the name and the entry pointer of the atoms.
    rebuild_whole_atoms();
}

void Model::resolve_render_templates()
{
    RenderTemplateDatabase *database = template_database();
    for (size_t i = 0; i < _atoms.size(); ++i) {
        const ShaderParameters &entry = _shader_parameters[i];
        // A template named by the entry wins over the one of the material. Without a database it
        // cannot be looked up and the atom is left with no template.
        if (!entry.template_override.s().empty())
            _atoms[i].render_template = database ? database->render_template(entry.template_override) : nullptr;
        else
            _atoms[i].render_template = _materials[i] ? _materials[i]->render_template() : nullptr;
    }
    for (std::vector<RenderAtomRecord> &technique : _technique_atoms) {
        for (RenderAtomRecord &atom : technique) {
            Material *material = atom.shader_parameters ? atom.shader_parameters->material() : nullptr;
            atom.render_template = material ? material->render_template() : nullptr;
        }
    }
    // render compares this with the database's version and resolves again when they differ, so
    // template pointers from an earlier version are replaced before the draw.
    _template_version = database ? database->version() : 0;
}

// Makes one list for each technique, in the database's order, because render picks the list by
// template index. Templates must be resolved beforehand: merge_atoms copies them and leaves out
// atoms without a usable method.
void Model::build_technique_atoms()
{
    _technique_atoms.clear();
    RenderTemplateDatabase *database = template_database();
    const size_t techniques = database ? database->techniques().size() : 0;
    _technique_atoms.resize(techniques + 1); // the last list stays empty
    for (size_t t = 0; t < techniques; ++t) {
        // A technique with no registered merger keeps its empty list, so render draws nothing for
        // it.
        if (MergerFunction merger = find_merger_function(database->techniques()[t]))
            _technique_atoms[t] = merge_atoms(merger, static_cast<int32_t>(t));
    }
}

// Bone sets of single atoms are not kept, so atoms of a skinned model are
// never taken for sharing one.
bool Model::joins(MergerFunction merger, const RenderAtomRecord &atom, const RenderAtomRecord &first) const
{
    return bones == nullptr && merger(atom, first);
}

// Joins neighbouring atoms into single draws. Say atom A has first index 0, 10 triangles and
// vertices 0 to 39, and atom B has first index 30, 5 triangles and vertices 40 to 59. B starts at
// 0 + 3 * 10, so if the merger agrees the result is one atom with 15 triangles, first vertex 0 and
// 60 vertices.
std::vector<RenderAtomRecord> Model::merge_atoms(MergerFunction merger, int32_t technique) const
{
    std::vector<RenderAtomRecord> merged;
    // Position of the atom that opened the current draw. The merger is given that original atom
    // and not the merged one, whose ranges have grown.
    size_t last_source = 0;
    for (size_t i = 0; i < _atoms.size(); ++i) {
        const RenderAtomRecord &atom = _atoms[i];
        // One draw reads one run of indices: the atom must continue the last.
        if (!merged.empty() && atom.index_producer == merged.back().index_producer &&
            atom.first_index == uint64_t(merged.back().first_index) + 3 * uint64_t(merged.back().primitive_count) &&
            joins(merger, atom, _atoms[last_source])) {
            RenderAtomRecord &last = merged.back();
            // Has to be taken before first_vertex is lowered below, since it depends on the old
            // start and count together.
            const uint64_t end = std::max(uint64_t(last.first_vertex) + last.vertex_count,
                                          uint64_t(atom.first_vertex) + atom.vertex_count);
            last.primitive_count += atom.primitive_count; // its indices follow: optimize_atom_order saw to it
            last.first_vertex = std::min(last.first_vertex, atom.first_vertex);
            // Uses the first_vertex just updated, so the range spans both atoms along with any
            // vertices lying between them.
            last.vertex_count = static_cast<uint32_t>(end - last.first_vertex);
            continue;
        }
        // Technique -1 keeps every atom. Otherwise an atom that would open a draw is dropped when
        // its template has no named method for the technique. Atoms that joined above are not
        // tested, as they are drawn with the first atom's template.
        if (technique != -1) {
            const RenderTemplate::Method *method =
                atom.render_template ? atom.render_template->method(static_cast<size_t>(technique)) : nullptr;
            if (!method || method->name.s().empty())
                continue;
        }
        merged.push_back(atom);
        last_source = i;
    }
    return merged;
}

// The rewritten list must hold every index once, in the same amount: then
// whatever else draws from the list stays inside it. Ranges that overlap,
// leave gaps or run past the end are left as they are.
bool Model::tiles_index_list(size_t index_count) const
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const RenderAtomRecord &atom : _atoms) {
        // An atom without triangles covers nothing, yet its first_index could lie anywhere and
        // break the chain below, so it is left out.
        if (atom.primitive_count != 0)
            ranges.emplace_back(atom.first_index, atom.first_index + 3 * uint64_t(atom.primitive_count));
    }
    std::sort(ranges.begin(), ranges.end());
    uint64_t next = 0;
    for (const auto &[begin, end] : ranges) {
        // With the ranges sorted, each must start where the previous one ended. (0, 30) and (30,
        // 45) tile a list of 45, while (0, 30) and (33, 45) fail because 33 is not 30.
        if (begin != next)
            return false;
        next = end;
    }
    // Catches a last range that stops short of the list or runs past it. A model whose atoms have
    // no triangles passes only for an empty list.
    return next == index_count;
}

// Reorders the atoms and rewrites the index list so that atoms the merger accepts lie next to each
// other, which merge_atoms needs to join them. The topology is taken from the first atom, so the
// atoms must share one index list, as post_load sets them up. Call build_technique_atoms
// afterwards: the lists made earlier hold the old ranges and entry pointers.
void Model::optimize_atom_order()
{
    MergerFunction merger = find_merger_function(idstring("default"));
    if (!merger) {
        ERR << "[Model::optimize_atom_order] No merger function provided for 'default' render technique. "
            << std::endl;
        return;
    }
    Topology *topology = !_atoms.empty() && _atoms[0].index_producer ? _atoms[0].index_producer->topology() : nullptr;
    if (!topology || topology->index_count() == 0)
        return;
    if (!tiles_index_list(topology->indices.size()))
        return;

    // Each group holds atom positions, and a newcomer is compared with the group's first member
    // only. For a skinned model joins is false throughout, so every atom forms its own group, the
    // order stays as it was and atoms keep matching their bone sets.
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < _atoms.size(); ++i) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<size_t> &members) {
            return joins(merger, _atoms[i], _atoms[members.front()]);
        });
        if (group == groups.end())
            groups.push_back({i});
        else
            group->push_back(i);
    }

    std::vector<RenderAtomRecord> atoms;
    std::vector<Material *> materials;
    std::vector<uint32_t> material_indices;
    std::vector<ShaderParameters> entries;
    std::vector<uint16_t> indices;
    for (const std::vector<size_t> &members : groups) {
        for (size_t i : members) {
            RenderAtomRecord atom = _atoms[i];
            const auto first = topology->indices.begin() + atom.first_index;
            // The start becomes the place where the copied run begins in the new list. With 10, 5
            // and 4 triangles and atoms 0 and 2 grouped, the new order is 0, 2, 1 and the starts
            // are 0, 30 and 42.
            atom.first_index = static_cast<uint32_t>(indices.size());
            indices.insert(indices.end(), first, first + 3 * size_t(atom.primitive_count));
            atoms.push_back(atom);
            materials.push_back(_materials[i]);
            // The whole entry travels with its atom, so a template override or custom source stays
            // with the same geometry.
            entries.push_back(_shader_parameters[i]);
            if (i < _material_indices.size())
                material_indices.push_back(_material_indices[i]); // saved in the new order
        }
    }
    _atoms = std::move(atoms);
    _materials = std::move(materials);
    _material_indices = std::move(material_indices);
    _shader_parameters = std::move(entries);
    // Replaced only after the loop, which still copies runs out of the old list.
    topology->indices = std::move(indices);
    // The moved entries have new addresses and positions, so the atoms' pointers and atom_index
    // values must be set again.
    link_atoms();
}

// Joins prefix, model name and material name with colons: prefix "a", model "b" and material "c"
// give "a:b:c". Without prefix and material the result is just "b". link_atoms stores the result,
// so a later change of name shows up only after the next link.
idstring Model::atom_name(const Material *material) const
{
    std::string text;
    if (!name_prefix().s().empty())
        text = name_prefix().s() + ":";
    text += name().s().empty() ? NAME_WHEN_UNNAMED : name().s();
    if (material)
        text += ":" + material->name().s();
    return idstring(text);
}

namespace {

// The stored float positions of the geometry; null when it has none.
const float *stored_positions(Geometry &geometry)
{
    const std::vector<ChannelDescriptor> &channels = geometry.channels();
    for (size_t c = 0; c < channels.size(); ++c) {
        // The first position channel decides. If it holds anything but three floats the answer is
        // null, as callers step through the data three floats per vertex.
        if (channels[c].semantic == SEM_POSITION)
            return channels[c].type == CT_FLOAT3 ? reinterpret_cast<const float *>(geometry.channel_data(c)) : nullptr;
    }
    return nullptr;
}

} // namespace

void Model::compute_bounding_volume(BoundingVolume &out) const
{
    // Cleared first so that every early return leaves the volume marked as not valid. The other
    // fields are then left as the caller had them.
    out.flags = 0;
    GeometryProducer *producer =
        _atoms.empty() || _atoms[0].geometry_producers.empty() ? nullptr : _atoms[0].geometry_producers[0];
    if (!producer || !producer->geometry())
        return;
    std::vector<ChannelDescriptor> declaration;
    uint32_t vertex_count = 0;
    producer->declaration(declaration, vertex_count);
    const bool positioned = std::any_of(declaration.begin(), declaration.end(),
                                        [](const ChannelDescriptor &c) { return c.semantic == SEM_POSITION; });
    Geometry &geometry = *producer->geometry();
    const float *positions = stored_positions(geometry);
    // The geometry's own count bounds the read: the declaration may claim more.
    const uint32_t count = std::min(vertex_count, geometry.vertex_count());
    if (count == 0 || !positioned || !positions)
        return;
    // Starts inside out, so the first vertex sets both corners whatever its sign.
    Vector3 low(FLT_MAX, FLT_MAX, FLT_MAX), high(-FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (uint32_t v = 0; v < count; ++v) {
        const Vector3 p(positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]);
        low = Vector3(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
        high = Vector3(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
    }
    // The centre is known only once all vertices have been seen, hence the second pass for the
    // radius. For vertices (0, 0, 0) and (2, 0, 0) the centre is (1, 0, 0) and the radius 1.
    const Vector3 centre = low + (high - low) * 0.5f;
    float radius = 0;
    for (uint32_t v = 0; v < count; ++v)
        radius = std::max(radius, (Vector3(positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]) - centre).length());
    out.min = low;
    out.max = high;
    out.radius = radius;
    out.flags = BoundingVolume::BOX_VALID | BoundingVolume::SPHERE_VALID;
}

// Asks the first producer of the first atom, which stands for the whole mesh. The count of its
// geometry goes before the declared one, and the declaration is used only when no geometry is
// held.
uint32_t Model::vertex_count() const
{
    GeometryProducer *producer =
        _atoms.empty() || _atoms[0].geometry_producers.empty() ? nullptr : _atoms[0].geometry_producers[0];
    if (!producer)
        return 0;
    if (Geometry *geometry = producer->geometry())
        return geometry->vertex_count();
    if (producer->is_kind_of(UVDuplicationBase::KIND_ID)) // its stored geometry was thrown out: nothing to draw
        return 0;
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    producer->declaration(channels, count);
    return count;
}

// Counts the whole index list of the first atom's producer, not the sum over the atoms: 180
// indices give 60 triangles.
uint32_t Model::triangle_count() const
{
    if (_atoms.empty() || !_atoms[0].index_producer)
        return 0;
    uint32_t kind = 0, count = 0;
    _atoms[0].index_producer->declaration(kind, count);
    return count / 3;
}

void Model::rebuild_whole_atoms()
{
    _whole_atoms.clear();
    if (_atoms.empty())
        return;
    // Each atom of a skinned model has its own bone set, found through its shader parameter entry,
    // so the atoms cannot be drawn as one.
    if (bones) {
        _whole_atoms = _atoms;
        return;
    }
    const RenderAtomRecord &first = _atoms.front();
    // Covers the full mesh in one draw. The start fields are not set and keep the defaults of a
    // new record, and the first atom's entry answers for the whole.
    RenderAtomRecord whole;
    whole.tag = first.tag;
    whole.primitive_kind = first.primitive_kind;
    whole.geometry_producers = first.geometry_producers;
    whole.name = first.name;
    whole.shader_parameters = first.shader_parameters;
    whole.index_producer = first.index_producer;
    whole.primitive_count = triangle_count();
    whole.vertex_count = vertex_count();
    _whole_atoms.push_back(whole);
}

// Changes only the first atom whose material has this name, while replace_materials changes all of
// them. Atoms without a material are passed over, and materials_changed runs even when nothing
// matched.
void Model::set_material(idstring name, Material *material)
{
    for (Material *&current : _materials) {
        if (current && current->name() == name) {
            current = material;
            break;
        }
    }
    materials_changed();
}

// With deferred rendering _materials is already changed on return, but the entries, templates and
// technique lists stay as they were until sync receives MATERIALS_CHANGED.
void Model::materials_changed()
{
    if (RenderingEnvironment::deferred_rendering())
        notify_render_state(this, MATERIALS_CHANGED);
    else
        apply_materials();
}

// The order matters: build_technique_atoms copies the templates out of the atoms, so they have to
// be resolved first, and resolving a technique atom reads the material from its entry.
void Model::apply_materials()
{
    for (size_t i = 0; i < _atoms.size(); ++i)
        _shader_parameters[i].set_material(_materials[i]);
    resolve_render_templates();
    build_technique_atoms();
}

// The parameter hides the model's own flags member. These bits say what has changed.
void Model::sync(uint32_t flags)
{
    RenderableObject3D::sync(flags);
    if (flags & MATERIALS_CHANGED)
        apply_materials();
}

void Model::set_bounding_volume(const BoundingVolume &volume)
{
    bounding_volume = volume;
    publish(BOUNDING_VOLUME_CHANGED);
}

// The technique lists and whole atoms hold copies of the atom records, so each list is updated as
// well. The geometry_producer member is not touched.
void Model::set_geometry_producers(const std::vector<GeometryProducer *> &producers)
{
    for (RenderAtomRecord &atom : _atoms)
        atom.geometry_producers = producers;
    for (std::vector<RenderAtomRecord> &technique : _technique_atoms) {
        for (RenderAtomRecord &atom : technique)
            atom.geometry_producers = producers;
    }
    // The whole atoms draw the same mesh: a depth pass over the old
    // producers would miss what morphing moved.
    for (RenderAtomRecord &atom : _whole_atoms)
        atom.geometry_producers = producers;
}

const std::vector<GeometryProducer *> &Model::geometry_producers() const
{
    // Static, so that a reference can be returned for a model without atoms.
    static const std::vector<GeometryProducer *> none;
    return _atoms.empty() ? none : _atoms.front().geometry_producers;
}

// Lets a mesh with a single uv set serve materials that read others, by having the producer repeat
// uv0 under the missing semantics. It looks at the current materials, so it belongs after they
// have been assigned.
void Model::add_uv_duplications()
{
    const std::vector<GeometryProducer *> &producers = geometry_producers();
    // The first producer may itself be null, and the cast then simply yields null too.
    auto *producer = producers.empty() ? nullptr : dynamic_cast<UVDuplicationBase *>(producers.front());
    if (!producer || !producer->geometry())
        return;
    // Cleared first, so that the declaration holds only the stored channels
    // and a second call adds the same again.
    producer->uv_duplications.clear();
    std::vector<ChannelDescriptor> channels;
    uint32_t vertex_count = 0;
    producer->declaration(channels, vertex_count);
    const auto declared = [&](uint32_t semantic) {
        return std::any_of(channels.begin(), channels.end(),
                           [&](const ChannelDescriptor &c) { return c.semantic == semantic; });
    };
    // The uv set each texture channel reads; uv0 is the source of all.
    static constexpr std::pair<uint32_t, size_t> UV_OF_CHANNEL[] = {{7, 0}, {8, 1}, {10, 2}, {11, 3}};
    for (const auto &[semantic, channel] : UV_OF_CHANNEL) {
        // A structured binding cannot be captured directly before C++20, so the lambda takes its
        // own copy of the channel.
        const bool textured = std::any_of(_materials.begin(), _materials.end(), [&, channel = channel](Material *m) {
            return m && m->textures[channel] != nullptr;
        });
        // For example, if some material has a texture in channel 1 and the mesh declares uv0 but
        // not semantic 8, uv0 is duplicated as 8. Without uv0 there is nothing to copy from and
        // the channel is skipped.
        if (textured && !declared(semantic) && declared(SEM_UV0))
            producer->uv_duplications.emplace_back(SEM_UV0, semantic);
    }
}

namespace {

const Camera *current_camera()
{
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    return environment ? environment->current().camera : nullptr;
}

} // namespace

// Decides whether the model is drawn and, if so, prepares its bones. Both render functions call it
// before they submit an atom.
bool Model::passes_visibility_test()
{
    if (!render_visible())
        return false;
    const Camera *camera = current_camera();
    // Without a camera there is nothing to test against, and a visible model passes.
    if (!skip_visibility_test && camera) {
        const Vector3 position = render_world_matrix().translation();
        for (const Plane &plane : camera->render_planes()) {
            // The plane normals point into the view, so a negative distance lies outside. With
            // radius 4, a position 5 behind a plane is rejected since -5 < -4, while one 3 behind
            // is kept because the sphere still reaches in.
            if (dot(plane.normal, position - plane.point) < -bounding_volume.radius)
                return false;
        }
    }
    // Done only for models that passed, so hidden ones cost no skinning. It must precede the draw,
    // which may read the matrices through bone_matrices.
    if (bones)
        bones->update_skin_matrices();
    return true;
}

float Model::view_depth() const
{
    if (fixed_view_depth != COMPUTED_VIEW_DEPTH)
        return fixed_view_depth;
    const Camera *camera = current_camera();
    if (!camera)
        return 0; // nothing looks: no depth to sort by
    const Matrix4 &view = camera->render_view_matrix();
    const Vector3 p = render_world_matrix().translation();
    // The z component of the translation in view space, with the translation as a row vector and
    // m[3] as the offset row. With an identity view matrix, a model at (1, 2, 5) has depth 5.
    return view.m[0][2] * p.x + view.m[1][2] * p.y + view.m[2][2] * p.z + view.m[3][2];
}

// Gives every atom the same two counts, in the derived lists too since they are copies. The starts
// are unchanged and nothing is compared with the producers here, so the caller must pass counts
// that fit them.
void Model::set_atom_counts(uint32_t vertex_count, uint32_t primitive_count)
{
    auto set = [&](std::vector<RenderAtomRecord> &atoms) {
        for (RenderAtomRecord &atom : atoms) {
            atom.vertex_count = vertex_count;
            atom.primitive_count = primitive_count;
        }
    };
    set(_atoms);
    set(_whole_atoms);
    for (std::vector<RenderAtomRecord> &atoms : _technique_atoms)
        set(atoms);
}

void Model::render(RenderDevice *device)
{
    if (!passes_visibility_test())
        return;
    const RenderTemplateDatabase *database = template_database();
    if (database && database->version() != _template_version)
        resolve_render_templates();
    const RenderingEnvironment *environment = RenderingEnvironment::instance();
    // Index 0 is used when there is no rendering environment.
    const int32_t technique = environment ? environment->current().template_index : 0;
    if (technique < 0 || static_cast<size_t>(technique) >= _technique_atoms.size())
        return; // a technique the database does not list draws nothing
    const float depth = view_depth();
    // The atoms are written to before they are submitted, hence no const. They share one depth, so
    // sorting by it cannot separate the atoms of a model.
    for (RenderAtomRecord &atom : _technique_atoms[static_cast<size_t>(technique)]) {
        atom.view_depth = depth;
        device->render_atom(atom);
    }
}

// Draws the mesh with one given template, ignoring the materials' own. The template is stored in
// the whole atoms and stays there until the next call overwrites it.
void Model::render_with_template(RenderDevice *device, RenderTemplate *render_template)
{
    if (!passes_visibility_test())
        return;
    const float depth = view_depth();
    for (RenderAtomRecord &atom : _whole_atoms) {
        atom.render_template = render_template;
        atom.view_depth = depth;
        device->render_atom(atom);
    }
}

template <class F> void Model::for_material(idstring material_name, F &&action)
{
    for (size_t i = 0; i < _shader_parameters.size(); ++i) {
        const Material *material = i < _materials.size() ? _materials[i] : nullptr;
        // An empty name selects every entry, even those whose atom has no material. A name that is
        // given needs a material to match.
        if (material_name.s().empty() || (material && material->name() == material_name))
            action(_shader_parameters[i]);
    }
}

// Unlike for_material, an empty name is no wildcard here. The pointers lead into the model's
// vector, so they must be collected again after the entries are resized or reordered.
void Model::collect_shader_parameters(std::vector<ShaderParameters *> &out, idstring material_name)
{
    for (size_t i = 0; i < _shader_parameters.size(); ++i) {
        if (_materials[i] && _materials[i]->name() == material_name)
            out.push_back(&_shader_parameters[i]);
    }
}

void Model::add_custom_sp(CustomSP *source, idstring material_name)
{
    for_material(material_name, [source](ShaderParameters &entry) { entry.add_custom_sp(source); });
}

void Model::remove_custom_sp(CustomSP *source, idstring material_name)
{
    for_material(material_name, [source](ShaderParameters &entry) { entry.remove_custom_sp(source); });
}

Model::ShaderParameters::ShaderParameters(Model *owner) : model(owner) {}

Model::ShaderParameters::ShaderParameters(const ShaderParameters &source)
    : Material::Shader(source),
      MatrixBlendingSP(source),
      BoundingVolumeSP(source),
      model(source.model),
      atom_index(source.atom_index),
      template_override(source.template_override),
      _combiner(source._combiner ? std::make_unique<CustomSPCombiner>() : nullptr)
{
    // The combiner is held by a unique pointer, so the copy gets its own and the sources are added
    // in the same order. That keeps the material in slot 0, where set_material replaces it.
    if (_combiner) {
        for (CustomSP *added : source._combiner->sources())
            _combiner->add_source(added);
    }
}

Model::ShaderParameters &Model::ShaderParameters::operator=(const ShaderParameters &source)
{
    if (this != &source) {
        // The copy, with its new combiner, is finished before this entry is changed. If building
        // it throws, the entry is as it was.
        ShaderParameters copy(source);
        Material::Shader::operator=(copy);
        model = copy.model;
        atom_index = copy.atom_index;
        template_override = copy.template_override;
        _combiner = std::move(copy._combiner);
    }
    return *this;
}

Model::ShaderParameters::~ShaderParameters() = default;

MatrixBlendingSP *Model::ShaderParameters::matrix_blending_sp()
{
    if (!model->bones)
        raise_assertion(SOURCE, MODEL_BONES_LINE, "model->bones()",
                        "[Vesko:Model] Model: " + model->name().s() + " has no bones!");
    return this;
}

CustomSP *Model::ShaderParameters::custom_sp()
{
    // A combiner exists only while there are custom sources to put beside the material. Otherwise
    // the material answers directly, and the result can be null.
    if (_combiner)
        return _combiner.get();
    return shader_material();
}

const Matrix4 &Model::ShaderParameters::object_matrix()
{
    return model->render_world_matrix();
}

const std::vector<Light *> &Model::ShaderParameters::query_0()
{
    return model->light_set ? model->light_set->render_lights() : Material::Shader::query_0();
}

Light *Model::ShaderParameters::query_6(int32_t index, bool second_list)
{
    const LightSorter *sorter = model->light_sorter();
    return sorter ? sorter->selected_light(second_list, index) : nullptr;
}

const DIColor *Model::ShaderParameters::query_7()
{
    // Static because the caller receives a pointer to the six colours and reads them after the
    // return.
    static constexpr AmbientCube WHITE = {DIColor(1, 1, 1, 1), DIColor(1, 1, 1, 1), DIColor(1, 1, 1, 1),
                                          DIColor(1, 1, 1, 1), DIColor(1, 1, 1, 1), DIColor(1, 1, 1, 1)};
    const LightSorter *sorter = model->light_sorter();
    return sorter ? sorter->ambient_cube().data() : WHITE.data();
}

int32_t Model::ShaderParameters::query_2() const
{
    return (model->flags & NO_RASTERIZER_2) ? 0 : 2;
}

void Model::ShaderParameters::render_template_name(idstring &out) const
{
    // The override comes first, then the material, then the base class. resolve_render_templates
    // puts the first two in the same order.
    if (!template_override.s().empty())
        out = template_override;
    else if (const Material *material = shader_material())
        out = material->render_template_name();
    else
        Material::Shader::render_template_name(out);
}

const std::vector<const Matrix4 *> &Model::ShaderParameters::bone_matrices()
{
    static const std::vector<const Matrix4 *> none;
    const Bones *bones = model->bones;
    // An empty list is returned both without bones and when the bones have fewer groups than the
    // model has atoms.
    if (!bones || atom_index >= bones->group_matrices().size())
        return none;
    return bones->group_matrices()[atom_index];
}

void Model::ShaderParameters::add_custom_sp(CustomSP *source)
{
    if (!_combiner) {
        _combiner = std::make_unique<CustomSPCombiner>();
        // The material has to go in first: set_material replaces slot 0, and remove_custom_sp
        // takes a single remaining source to be the material.
        _combiner->add_source(shader_material());
    }
    if (source)
        _combiner->add_source(source);
}

void Model::ShaderParameters::remove_custom_sp(CustomSP *source)
{
    if (!_combiner)
        return;
    _combiner->remove_source(source);
    // With the sources {material, a}, removing a leaves one and the combiner is dropped.
    if (_combiner->sources().size() <= 1)
        _combiner.reset(); // the material alone answers again
}

void Model::ShaderParameters::set_material(Material *material)
{
    set_shader_material(material);
    if (_combiner) {
        _combiner->set_source(0, material);
        // Answers already cached may come from the previous material, so they are dropped along
        // with it.
        _combiner->clear_cache();
    }
}

namespace {

// materials() -> {Material, ...}: one entry per atom, in atom order
int script_materials(lua_State *L, Model &self)
{
    // Only a size hint for the table. The entries are set one by one below.
    lua_createtable(L, static_cast<int>(self.materials().size()), 0);
    int index = 1;
    for (Material *material : self.materials()) {
        if (material)
            material->push(L);
        else
            lua_pushnil(L);
        // Takes the value just pushed off the stack, which leaves the table on top for the next
        // round.
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

// ambient_cube() -> {Vector3 x 6} or nil without a light sorter
int script_ambient_cube(lua_State *L, Model &self)
{
    const LightSorter *sorter = self.light_sorter();
    if (!sorter) {
        ERR << "[Model] Failed getting ambient_cube, model: " << self.name().s() << " lacks light sorter."
            << std::endl;
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 6, 0);
    int index = 1;
    for (const DIColor &side : sorter->ambient_cube()) {
        // Only red, green and blue are passed on. The alpha value is dropped.
        script::push_vector3(L, Vector3(side.r, side.g, side.b));
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

} // namespace

void ScriptBinding<Model>::methods(ScriptMethods<Model> &m)
{
    // has_bones() -> boolean
    m.method<&Model::has_bones>("has_bones");
    // has_opacity() -> boolean
    m.method<&Model::has_opacity>("has_opacity");
    // cast_shadows() -> boolean
    m.method<&Model::cast_shadows>("cast_shadows");
    // materials() -> {Material, ...}
    m.custom<&script_materials>("materials");
    // ambient_cube() -> {Vector3 x 6} or nil
    m.custom<&script_ambient_cube>("ambient_cube");
    // is_instanced() -> boolean
    m.method<&Model::is_instanced>("is_instanced");
    // set_material(name or nil, Material)
    m.method<&Model::set_material>("set_material");
}

// For atoms with materials a, b, a, replacing a changes the first and the third, where
// set_material would change only the first. The lists are refreshed once, after the loop.
void Model::replace_materials(idstring name, Material *material)
{
    for (Material *&current : _materials) {
        if (current && current->name() == name)
            current = material;
    }
    materials_changed();
}

// Only stores the material, so several atoms can be set before one refresh. The entries and draw
// lists follow once apply_materials has run.
void Model::set_atom_material(size_t index, Material *material)
{
    VKO_ASSERT(index < _materials.size(), "atom " << index << " of " << _materials.size());
    _materials[index] = material;
}

void Model::rebind_copy()
{
    // The copied technique atoms point at shader parameter entries of the model they came from, so
    // they are discarded instead of relinked. With no lists render draws nothing until
    // build_technique_atoms has run.
    _technique_atoms.clear();
    _template_version = 0;
    link_atoms();
}

} // namespace vko
