#pragma once

// The scene object that draws meshes: a list of render atoms, each one
// indexed draw of a range of the shared vertex and index producers with one
// material. Models come from model files, where every atom names its
// material by an index into a material group that the file holds earlier
// than the model.

#include "veskox/device/shaderparametersource.h"
#include "veskox/render/material.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/boundingvolume.h"

#include <cstdint>
#include <memory>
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
    // A fixed view depth of this value means: computed at each render.
    static constexpr float COMPUTED_VIEW_DEPTH = 3.4028235e38f;

    class ShaderParameters;

    // Registers the never-merging "default" when no merger exists yet.
    Model();
    // Atoms, materials, light set, bones, flags, volume and view settings;
    // shader parameters of its own, one per atom; technique and whole atoms
    // wait for a build.
    Model(const Model &source);
    Model &operator=(const Model &) = delete;
    ~Model() override;

    bool is_kind_of(uint32_t type_id) const override;
    bool is_type(uint32_t id) const override { return id == TYPE_ID; }

    // The transform's, then every atom's geometry producers, then the bones.
    // Index producers, materials and the light set are shared.
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override;
    void remap_clone_references(CloneMapping &mapping) override;
    void finish_clone() override;

    // Object3D's record, atom word, geometry producer, index producer, atom
    // count n, n atoms (tag, first vertex, primitive count, first index,
    // vertex count, material index), material group, light set, flags,
    // bounding volume, bones. The atoms take their materials from the group
    // while the record is read.
    VKO_PERSISTENT_STORED_FORM;
    // Links the atoms to their producers and materials, names them, and
    // clears the flags, which the scene description sets.
    void post_load() override;

    // The volume of the record.
    const BoundingVolume &local_bounding_volume() const override { return bounding_volume; }
    // Tells the subscribers (culling) with event 2.
    void set_bounding_volume(const BoundingVolume &volume);

    // Hands the atoms of the current technique to the device, each with the
    // model's view depth.
    void render(RenderDevice *device) override;
    // Hands the whole atoms over, drawn with the template.
    void render_with_template(RenderDevice *device, RenderTemplate *render_template);
    // Visible, and the sphere of the bounding radius around the world
    // position inside the current camera's frustum (unless skipped); the
    // bones of a model that passes are brought up to date.
    bool passes_visibility_test();
    // The fixed view depth, or the world position's depth along the
    // current camera's view axis.
    float view_depth() const;

    const std::vector<RenderAtomRecord> &atoms() const { return _atoms; }
    const std::vector<ShaderParameters> &shader_parameters() const { return _shader_parameters; }
    std::vector<ShaderParameters> &shader_parameters() { return _shader_parameters; }
    // Indexed by technique index, one list more than the database has
    // techniques.
    const std::vector<std::vector<RenderAtomRecord>> &technique_atoms() const { return _technique_atoms; }
    virtual bool is_instanced() const { return false; }

    // The atoms and their materials become these; shader parameters, names
    // and whole atoms follow. The counts must agree.
    void assign_materials(const std::vector<RenderAtomRecord> &atoms, const std::vector<Material *> &materials);
    // Every atom and technique atom draws from these (morphing swaps them).
    void set_geometry_producers(const std::vector<GeometryProducer *> &producers);
    // The first atom's; empty without atoms.
    const std::vector<GeometryProducer *> &geometry_producers() const;
    // Texture channels whose uv set the first producer lacks copy uv0 into
    // it, when some material has a texture there.
    void add_uv_duplications();

    // Every atom, technique atom and whole atom draws this many: for a
    // single-atom model whose mesh changes its size between renders.
    void set_atom_counts(uint32_t vertex_count, uint32_t primitive_count);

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
    static constexpr uint32_t CASTS_SHADOWS = 1, NO_RASTERIZER_2 = 4, HAS_OPACITY = 8;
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

    // The entries of the atoms whose material has the name.
    void collect_shader_parameters(std::vector<ShaderParameters *> &out, idstring material_name);
    // To the atoms whose material has the name; the empty name means all.
    void add_custom_sp(CustomSP *source, idstring material_name);
    void remove_custom_sp(CustomSP *source, idstring material_name);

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
    float fixed_view_depth = COMPUTED_VIEW_DEPTH;
    bool skip_visibility_test = false; // for models drawn whatever the camera sees
    bool shadows_disabled = false;     // casts no shadow whatever its flags say

private:
    void take_group_materials();
    void link_atoms();
    void check_atom_ranges() const;
    bool tiles_index_list(size_t index_count) const;
    std::vector<RenderAtomRecord> merge_atoms(MergerFunction merger, int32_t technique) const;
    bool joins(MergerFunction merger, const RenderAtomRecord &atom, const RenderAtomRecord &first) const;
    template <class F> void for_material(idstring material_name, F &&action);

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
    // One atom's material, not yet handed on: materials_changed does that
    // once for a batch of atoms.
    void set_atom_material(size_t index, Material *material);

protected:
    // What clone does to a fresh copy: entries bound to the copy, technique
    // atoms and template version waiting for a build.
    void rebind_copy();
    // The lists render writes view depths into.
    std::vector<std::vector<RenderAtomRecord>> &technique_atom_lists() { return _technique_atoms; }
    std::vector<RenderAtomRecord> &atom_list() { return _atoms; }
};

// What the device and the shaders ask about one atom: its model's world
// matrix, lights, bones and volume, and its material's textures, colours
// and variables, to which custom sources (lightmaps) may be added.
class Model::ShaderParameters : public Material::Shader, public MatrixBlendingSP, public BoundingVolumeSP {
public:
    explicit ShaderParameters(Model *owner);
    // The copy has a combiner of its own over the same sources.
    ShaderParameters(const ShaderParameters &source);
    ShaderParameters &operator=(const ShaderParameters &source);
    ~ShaderParameters() override;

    // Raises for a model without bones.
    MatrixBlendingSP *matrix_blending_sp() override;
    // The combiner when sources were added, else the material.
    CustomSP *custom_sp() override;
    BoundingVolumeSP *bounding_volume_sp() override { return this; }

    const Matrix4 &object_matrix() override;
    const std::vector<Light *> &query_0() override;
    Light *query_6(int32_t index, bool second_list) override;
    // Six white entries without a light sorter.
    const DIColor *query_7() override;
    // 0 for a model with flag 4, else 2.
    int32_t query_2() const override;
    // The override, else the material's template name.
    void render_template_name(idstring &out) const override;
    const std::vector<const Matrix4 *> &bone_matrices() override;
    const BoundingVolume &bounding_volume() override { return model->bounding_volume; }

    // A combiner whose first source is the material's is made on first use.
    void add_custom_sp(CustomSP *source);
    // A combiner left with the material alone goes.
    void remove_custom_sp(CustomSP *source);
    const CustomSPCombiner *combiner() const { return _combiner.get(); }
    // Also the combiner's first source.
    void set_material(Material *material);

    Model *model;
    uint32_t atom_index = 0;
    idstring template_override; // names the atom's template instead of the material

private:
    std::unique_ptr<CustomSPCombiner> _combiner;
};

} // namespace vko
