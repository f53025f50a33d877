/*
 * Turns an instance struct into lists of per-instance values and answers shader queries from them.
 * load_xml keeps the variables and texture names of the struct; fill walks the atoms of a batch
 * and has add_values append each variable's values to a list found by name; the query methods hand
 * out those lists. The lists, textures and fallback hold the last batch filled, so fill has to run
 * before the queries of each draw.
 */
#include "veskox/render/instanceparameters.h"

#include "veskox/render/lightsorter.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <algorithm>
#include <map>
#include <ostream>

namespace vko {

CustomSP &atom_custom_parameters(const RenderAtomRecord &atom)
{
    ShaderParameterSource *source = atom.shader_parameters;
    CustomSP *custom = source ? source->custom_sp() : nullptr;
    // The material is asked only when the custom interface is missing. With no source at all both
    // steps are skipped, and the assertion reports the atom.
    if (!custom && source) // a model's atoms keep their custom values in the material
        custom = source->material();
    VKO_ASSERT(custom, "atom " << atom.name.s() << " has no custom parameters");
    return *custom;
}

namespace atombatcher {

namespace {

// Built on the first load and kept: the struct file is read once.
const std::map<idstring, int32_t> &kind_table()
{
    // The type `texture` has no entry: load_xml takes it out before the lookup, so it never
    // becomes a variable.
    static const std::map<idstring, int32_t> table = {
        {idstring("world_tm"), InstanceParameters::WORLD_TM},
        {idstring("ambient_cube"), InstanceParameters::AMBIENT_CUBE},
        {idstring("diffuse_color"), InstanceParameters::DIFFUSE_COLOR},
        {idstring("bones"), InstanceParameters::BONES},
        {idstring("scalar"), InstanceParameters::SCALAR},
        {idstring("vector3"), InstanceParameters::VECTOR3},
        {idstring("matrix4"), InstanceParameters::MATRIX4},
    };
    return table;
}

// Adds an empty list when the name is new. That can move the other lists of the same vector, so
// use the returned reference before asking for another name there.
template <class T> std::vector<T> &list_named(std::vector<InstanceParameters::NamedList<T>> &lists, idstring name)
{
    for (InstanceParameters::NamedList<T> &list : lists) {
        if (list.name == name)
            return list.values;
    }
    lists.push_back({name, {}});
    return lists.back().values;
}

template <class T>
const std::vector<T> &found_or_empty(const std::vector<InstanceParameters::NamedList<T>> &lists, idstring name)
{
    // One empty vector per value type, static so that the returned reference outlives the call.
    static const std::vector<T> empty;
    for (const InstanceParameters::NamedList<T> &list : lists) {
        if (list.name == name)
            return list.values;
    }
    return empty;
}

template <class T> void empty_values(std::vector<InstanceParameters::NamedList<T>> &lists)
{
    for (InstanceParameters::NamedList<T> &list : lists)
        list.values.clear();
}

Model::ShaderParameters *model_entry(const RenderAtomRecord &atom)
{
    // Null for an atom without parameters as well as for one whose parameters are not a model's,
    // since a dynamic_cast of null gives null.
    return dynamic_cast<Model::ShaderParameters *>(atom.shader_parameters);
}

const Matrix4 &world_matrix(const RenderAtomRecord &atom)
{
    // Own transform first, then the model's matrix, then identity: every atom adds exactly one
    // matrix, which keeps place k the matrix of instance k.
    if (TransformSP *transform = atom.shader_parameters ? atom.shader_parameters->transform_sp() : nullptr)
        return transform->object_matrix();
    if (Model::ShaderParameters *entry = model_entry(atom))
        return entry->model->world_matrix();
    return Matrix4::identity();
}

// Six sides of the light sorter's cube; white without one, as shaders get it.
void add_ambient_cube(std::vector<Vector3> &list, const RenderAtomRecord &atom)
{
    Model::ShaderParameters *entry = model_entry(atom);
    const LightSorter *sorter = entry ? entry->model->light_sorter() : nullptr;
    // Six entries go in with or without a sorter, so the cube of instance k starts at 6 * k:
    // instance 2 owns places 12 to 17.
    for (int side = 0; side < 6; ++side) {
        const DIColor c = sorter ? sorter->ambient_cube()[side] : DIColor(1, 1, 1, 1);
        list.emplace_back(c.r, c.g, c.b);
    }
}

// The atom's own bone set, as its matrix-blending interface answers it: a
// skin's atoms each blend their own group of bones. A model without bones
// raises there.
void add_bones(std::vector<Matrix4> &list, const RenderAtomRecord &atom, int32_t count)
{
    MatrixBlendingSP *blending = atom.shader_parameters ? atom.shader_parameters->matrix_blending_sp() : nullptr;
    VKO_ASSERT(blending, "[Vesko:Model] Model: " << atom.name.s() << " has no bones!");
    const std::vector<const Matrix4 *> &bones = blending->bone_matrices();
    // A struct asking for more bones than the skin has gets those it has.
    const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), bones.size());
    // With three bones, a count of 4 appends three matrices and 2 the first two. A count of -1
    // appends none: max lifts it to 0 before the cast could turn it into a huge size.
    for (size_t i = 0; i < n; ++i)
        list.push_back(*bones[i]);
}

} // namespace

// Variables and textures are appended, never cleared, so a second load on the same object would
// add to the first struct.
bool InstanceParameters::load_xml(const XMLNode &element)
{
    const std::string struct_name = element.parameter_or(idstring("name"), "");
    int per_batch = 0;
    const bool counted = element.read_int(per_batch, idstring("instances_per_batch"));
    // Stored before the check at the end, so a refused struct still holds its bad count: go by the
    // return value.
    _instances_per_batch = per_batch;
    for (XMLNode *child : element.children(XMLNode::ELEMENT)) {
        if (child->name() != idstring("variable"))
            continue;
        const idstring type = child->parameter_idstring(idstring("type"), idstring());
        const idstring name(child->parameter_or(idstring("name"), "").c_str());
        // Only the name is known at load time; fill looks up the texture itself for each batch.
        if (type == idstring("texture")) {
            _textures.push_back({name, nullptr});
            continue;
        }
        const auto kind = kind_table().find(type);
        if (kind == kind_table().end()) {
            ERR << "[InstanceParameter::load_xml] Unknown variable type: " << type.s()
                << " found in instance_struct: " << struct_name << std::endl;
            continue; // the rest of the struct still loads
        }
        // Read for every kind, though add_values hands it on for bones alone.
        int count = 0;
        child->read_int(count, idstring("value"));
        _variables.push_back({name, kind->second, count});
    }
    // Checked last, so every unknown type above is still reported.
    if (!counted || per_batch < 1) {
        ERR << "[InstanceParameter::load_xml] instances_per_batch missing or below 1 in instance_struct: "
            << struct_name << std::endl;
        return false;
    }
    return true;
}

void InstanceParameters::fill(const std::vector<RenderAtomRecord *> &atoms)
{
    // Emptied, not dropped: the lists' storage serves the next batch.
    empty_values(_vector3_lists);
    empty_values(_matrix4_lists);
    empty_values(_scalar_lists);
    // Raises when the first atom has no custom parameters, even if no variable needs them. An
    // empty batch leaves the fallback and all textures null, so single-value queries end in the
    // base's error.
    CustomSP *first = atoms.empty() ? nullptr : &atom_custom_parameters(*atoms.front());
    _fallback = first;
    for (const RenderAtomRecord *atom : atoms) {
        for (const Variable &variable : _variables)
            add_values(variable, *atom);
    }
    for (TextureEntry &entry : _textures) // one per batch: instancing cannot vary textures
        entry.texture = first ? first->texture(entry.name) : nullptr;
}

void InstanceParameters::add_values(const Variable &variable, const RenderAtomRecord &atom)
{
    // The first four kinds file their values under fixed names and ignore the variable's own name;
    // the last three use that name both for the list and for the query to the atom.
    switch (variable.kind) {
    case WORLD_TM:
        list_named(_matrix4_lists, idstring("world_tm")).push_back(world_matrix(atom));
        break;
    case AMBIENT_CUBE:
        add_ambient_cube(list_named(_vector3_lists, idstring("ambient_cube")), atom);
        break;
    case DIFFUSE_COLOR: {
        Material *material = atom.shader_parameters ? atom.shader_parameters->material() : nullptr;
        // Without a material the atom adds zeros, opacity included, so that both lists still grow
        // by one and later instances keep their places.
        const std::array<float, 4> c = material ? material->diffuse_color() : std::array<float, 4>{};
        list_named(_vector3_lists, idstring("diffuse_color")).emplace_back(c[0], c[1], c[2]);
        list_named(_scalar_lists, idstring("diffuse_opacity")).push_back(c[3]);
        break;
    }
    case BONES:
        add_bones(list_named(_matrix4_lists, idstring("bones")), atom, variable.count);
        break;
    case SCALAR:
        // Asks the atom itself, not the fallback, which would give every instance the first atom's
        // value.
        list_named(_scalar_lists, variable.name).push_back(atom_custom_parameters(atom).scalar(variable.name));
        break;
    case VECTOR3:
        list_named(_vector3_lists, variable.name).push_back(atom_custom_parameters(atom).vector(variable.name));
        break;
    case MATRIX4:
        list_named(_matrix4_lists, variable.name).push_back(atom_custom_parameters(atom).matrix(variable.name));
        break;
    }
}

// The reference is to the live list: the next fill empties and refills it. A name that was never
// filled is no error and gives an empty list.
const std::vector<Vector3> &InstanceParameters::vector3_list(idstring name)
{
    return found_or_empty(_vector3_lists, name);
}

const std::vector<Matrix4> &InstanceParameters::matrix4_list(idstring name)
{
    return found_or_empty(_matrix4_lists, name);
}

const std::vector<float> &InstanceParameters::scalar_list(idstring name)
{
    return found_or_empty(_scalar_lists, name);
}

const Texture *InstanceParameters::texture(idstring name)
{
    for (const TextureEntry &entry : _textures) {
        if (entry.name == name)
            return entry.texture;
    }
    // A null answer can also come from the loop, when the name is listed but fill has not run or
    // the batch was empty.
    return nullptr;
}

} // namespace atombatcher
} // namespace vko
