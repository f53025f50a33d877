#include "veskox/render/model.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/render/geometryproducer.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/lightset.h"

#include <stdexcept>
#include <string>

namespace vko {

namespace {

// The five atom values and the material index, as files hold them.
struct AtomRecord {
    uint32_t tag;
    uint32_t first_vertex;
    uint32_t primitive_count;
    uint32_t first_index;
    uint32_t vertex_count;
    uint32_t material_index;
};
static_assert(sizeof(AtomRecord) == 24);

std::runtime_error file_error(const Model &model, Archive &archive, const std::string &text)
{
    return std::runtime_error("[Model] " + text + " of model '" + model.name().s() + "' in '" + archive.name() + "'");
}

} // namespace

bool Model::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RenderableObject3D::is_kind_of(type_id);
}

void Model::collect_clone_dependencies(CloneManager::DependencySet &dependencies)
{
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
    RenderableObject3D::finish_clone();
    link_atoms();
}

void Model::load(Archive &archive, ReferenceMap &references)
{
    RenderableObject3D::load(archive, references);
    read_field(archive, atom_word);
    read_reference(archive, references, geometry_producer);
    read_reference(archive, references, index_producer);
    std::vector<AtomRecord> records(read_count(archive, sizeof(AtomRecord), "Model", "atoms"));
    for (AtomRecord &record : records)
        read_field(archive, record);

    // The group is used now, so it must be an earlier record of the file.
    const uint32_t group_id = read_reference_id(archive);
    if (group_id != 0 && !references.registered(group_id))
        throw file_error(*this, archive, "the material group (reference id " + std::to_string(group_id) +
                                             ") comes after the model or is missing");
    MaterialGroup *group = nullptr;
    references.resolve(group_id, &group); // registered: filled now, null for another class
    const size_t material_count = group ? group->materials.size() : 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].material_index >= material_count)
            throw file_error(*this, archive,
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
        atom.primitive_kind = atom_word;
        _material_indices[i] = record.material_index;
    }
    _material_group = group;
    assign_materials();
}

void Model::save(Archive &archive, ReferenceMap &references) const
{
    RenderableObject3D::save(archive, references);
    write_field(archive, atom_word);
    write_reference(archive, references, geometry_producer);
    write_reference(archive, references, index_producer);
    write_count(archive, _atoms.size());
    for (size_t i = 0; i < _atoms.size(); ++i) {
        const RenderAtomRecord &atom = _atoms[i];
        write_field(archive, AtomRecord{atom.tag, atom.first_vertex, atom.primitive_count, atom.first_index,
                                        atom.vertex_count, _material_indices[i]});
    }
    write_reference(archive, references, _material_group);
    write_reference(archive, references, light_set);
    write_field(archive, flags);
    write_field(archive, bounding_volume);
    write_reference(archive, references, bones);
}

void Model::post_load()
{
    RenderableObject3D::post_load();
    // Materials that come later in the file than their group reach it only
    // now, once every reference is patched.
    assign_materials();
    for (RenderAtomRecord &atom : _atoms) {
        atom.geometry_producers.assign(1, geometry_producer);
        atom.index_producer = index_producer;
    }
    link_atoms();
    flags = 0;
}

void Model::assign_materials()
{
    _materials.assign(_atoms.size(), nullptr);
    if (!_material_group)
        return;
    for (size_t i = 0; i < _atoms.size(); ++i)
        _materials[i] = _material_group->materials[_material_indices[i]];
}

void Model::link_atoms()
{
    for (size_t i = 0; i < _atoms.size(); ++i)
        _atoms[i].name = atom_name(_materials[i]);
}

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

} // namespace vko
