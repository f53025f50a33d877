#pragma once

// The scene object that draws meshes: a list of render atoms, each one
// indexed draw of a range of the shared vertex and index producers with one
// material. Models come from model files, where every atom names its
// material by an index into a material group that the file holds earlier
// than the model.

#include "veskox/render/material.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/render/shaderparametersource.h"
#include "veskox/scene/boundingvolume.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class Bones;
class GeometryProducer;
class IndexProducer;
class LightSet;
class RenderTemplate;

// One draw. The tag and the ranges are the model file's; the name is made
// from the model's and the material's.
struct RenderAtomRecord {
    uint32_t tag = 0;
    uint32_t first_vertex = 0;
    uint32_t primitive_count = 0;
    uint32_t first_index = 0;
    uint32_t vertex_count = 0;
    uint32_t primitive_kind = 0;
    std::vector<GeometryProducer *> geometry_producers;
    IndexProducer *index_producer = nullptr;
    idstring name;
    float view_depth = 0;
    RenderTemplate *render_template = nullptr;   // resolved, not owned
    ShaderParameterSource *shader_parameters = nullptr; // the model's entry for this atom
    // Never read here; copied with the atom.
    uint32_t reserved_a = 0, reserved_b = 0, reserved_c = 0, reserved_d = 0;
};

// Whether the second atom may be drawn in one call with the first in a
// technique.
using MergerFunction = bool (*)(const RenderAtomRecord &atom, const RenderAtomRecord &other);
// Replaces the function of a technique already listed.
void register_merger_function(idstring technique, MergerFunction function);
// Null for a technique without one.
MergerFunction find_merger_function(idstring technique);

class Model;
VKO_SCRIPT_CLASS(Model, "Model", RenderableObject3D);

class Model : public RenderableObject3D, public ScriptReference<Model> {
public:
    static constexpr uint32_t TYPE_ID = 0x62212D88;
    VKO_SCRIPT_OBJECT(Model, push_cached_handle)
    static constexpr const char *NAME_WHEN_UNNAMED = "MODEL_WITHOUT_NAME";

    // What the device asks about one atom: its model, place and material.
    class ShaderParameters : public ShaderParameterSource {
    public:
        explicit ShaderParameters(Model *owner) : model(owner) {}
        Material *material() override { return atom_material; }

        Model *model;
        uint32_t atom_index = 0;
        Material *atom_material = nullptr;
        idstring render_template_name; // overrides the material's when set
    };

    // Registers the never-merging "default" when no merger exists yet.
    Model();

    bool is_kind_of(uint32_t type_id) const override;
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }

    // The transform's, then every atom's geometry producers, then the bones.
    // Index producers, materials and the light set are shared.
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    // Shares atoms, materials, light set and producers; its shader
    // parameters are its own, its technique atoms wait for a build.
    PersistentObject *clone() const override;
    void remap_clone_references(CloneMapping &mapping) override;
    void finish_clone() override;

    // Object3D's record, atom word, geometry producer, index producer, atom
    // count n, n atoms (tag, first vertex, primitive count, first index,
    // vertex count, material index), material group, light set, flags,
    // bounding volume, bones. The atoms take their materials from the group
    // while the record is read.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;
    // Links the atoms to their producers and materials, names them, and
    // clears the flags, which the scene description sets.
    void post_load() override;

    // The volume of the record.
    const BoundingVolume &local_bounding_volume() const override { return bounding_volume; }

    // Hands its atoms to the device; the null device draws nothing, so
    // nothing is handed over yet.
    void render(RenderDevice *) override {}

    const std::vector<RenderAtomRecord> &atoms() const { return _atoms; }
    const std::vector<ShaderParameters> &shader_parameters() const { return _shader_parameters; }
    // Indexed by technique index, one list more than the database has
    // techniques.
    const std::vector<std::vector<RenderAtomRecord>> &technique_atoms() const { return _technique_atoms; }
    virtual bool is_instanced() const { return false; }

    // The box and sphere of the first producer's stored positions; flags 0
    // alone when there are none.
    void compute_bounding_volume(BoundingVolume &out) const;

    // 0 without atoms; else what the first atom's producers declare (the
    // stored geometry's count when there is one).
    uint32_t vertex_count() const;
    uint32_t triangle_count() const;
    // One atom over the whole mesh, or a copy of every atom for a skinned
    // model: what drawing with one template for all uses.
    void rebuild_whole_atoms();
    const std::vector<RenderAtomRecord> &whole_atoms() const { return _whole_atoms; }

    bool has_bones() const { return bones != nullptr; }
    bool has_opacity() const { return (flags & HAS_OPACITY) != 0; }
    bool cast_shadows() const { return (flags & CASTS_SHADOWS) != 0; }
    static constexpr uint32_t CASTS_SHADOWS = 1, HAS_OPACITY = 8;
    static constexpr uint32_t MATERIALS_CHANGED = 4; // render-state flag

    // The first atom whose material has the name takes the new one.
    void set_material(idstring name, Material *material);
    // Applied now, or at the render side's next sync when rendering is
    // deferred.
    void materials_changed();
    // Hands the materials to the shader parameters, then re-resolves and
    // rebuilds the technique atoms.
    void apply_materials();
    // The base's sync; the materials with flag 4.
    void sync(uint32_t flags) override;

    // Each atom's template: the entry's named one, else its material's.
    void resolve_render_templates();
    // Joins, per technique, the atoms its merger lets share a draw.
    virtual void build_technique_atoms();
    // Puts the atoms that "default" would merge next to each other, their
    // indices in consecutive ranges, so that merging adds up counts.
    void optimize_atom_order();
    // One per atom, in atom order.
    const std::vector<Material *> &materials() const { return _materials; }
    // The atom's name for a material: prefix ":" model name ":" material name.
    idstring atom_name(const Material *material) const;

    uint32_t atom_word = 0;  // every atom's primitive kind
    GeometryProducer *geometry_producer = nullptr;
    IndexProducer *index_producer = nullptr;
    LightSet *light_set = nullptr;
    uint32_t flags = 0;
    BoundingVolume bounding_volume;
    Bones *bones = nullptr;

private:
    void assign_materials();
    void link_atoms();
    void check_atom_ranges() const;
    bool tiles_index_list(size_t index_count) const;
    std::vector<RenderAtomRecord> merge_atoms(MergerFunction merger, int32_t technique) const;
    bool joins(MergerFunction merger, const RenderAtomRecord &atom, const RenderAtomRecord &first) const;

    std::vector<RenderAtomRecord> _atoms;
    std::vector<Material *> _materials;
    // Kept from the file so that save can write them again.
    MaterialGroup *_material_group = nullptr;
    std::vector<uint32_t> _material_indices;
    std::vector<ShaderParameters> _shader_parameters;
    std::vector<std::vector<RenderAtomRecord>> _technique_atoms;
    std::vector<RenderAtomRecord> _whole_atoms;
    uint32_t _template_version = 0;
    std::string _file; // named by the load errors found once references resolve

public:
    // Every atom whose material has the name takes the new one.
    void replace_materials(idstring name, Material *material);

protected:
    // What clone does to a fresh copy: entries bound to the copy, technique
    // atoms and template version waiting for a build.
    void rebind_copy();
    // The lists render writes view depths into.
    std::vector<std::vector<RenderAtomRecord>> &technique_atom_lists() { return _technique_atoms; }
    std::vector<RenderAtomRecord> &atom_list() { return _atoms; }
};

} // namespace vko
