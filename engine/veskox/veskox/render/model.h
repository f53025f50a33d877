#pragma once

// The scene object that draws meshes: a list of render atoms, each one
// indexed draw of a range of the shared vertex and index producers with one
// material. Models come from model files, where every atom names its
// material by an index into a material group that the file holds earlier
// than the model.

#include "veskox/render/material.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/boundingvolume.h"

#include <cstdint>
#include <vector>

namespace vko {

class Bones;
class GeometryProducer;
class IndexProducer;
class LightSet;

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
};

class Model : public RenderableObject3D {
public:
    static constexpr uint32_t TYPE_ID = 0x62212D88;
    static constexpr const char *NAME_WHEN_UNNAMED = "MODEL_WITHOUT_NAME";

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // The transform's, then every atom's geometry producers, then the bones.
    // Index producers, materials and the light set are shared.
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override { return new Model(*this); }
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

    std::vector<RenderAtomRecord> _atoms;
    std::vector<Material *> _materials;
    // Kept from the file so that save can write them again.
    MaterialGroup *_material_group = nullptr;
    std::vector<uint32_t> _material_indices;
};

} // namespace vko
