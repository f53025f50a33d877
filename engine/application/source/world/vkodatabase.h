#pragma once

// One loaded model file, shared by every object file and scene model that
// names it with the same material configuration. Scene models clone what
// they need; the objects here change only at load and through the
// object-file reader's one-time adjustments.

#include "world/scenemodelloader.h"

#include "veskox/persistent/objectdatabase.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class Material;
class MaterialManager;
class Model;

struct SceneModelLoader::VkoDatabase : RTTI, SceneModelLoader::RefCnt {
    static constexpr uint32_t TYPE_ID = 0xE626514A;

    VkoDatabase();
    // The replaced models, the objects, then the held configurations.
    ~VkoDatabase() override;
    VkoDatabase(const VkoDatabase &) = delete;
    VkoDatabase &operator=(const VkoDatabase &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // Adds a vertex or index producer's bytes to the memory estimate.
    void estimate(PersistentObject &object);
    // Applies a held configuration to every model of the file, unique
    // materials copied into the file's keeping; textures prepared when asked.
    void apply(MaterialManager &configuration, bool prepare);

    std::unique_ptr<ObjectDatabase> objects = std::make_unique<ObjectDatabase>();
    ObjectMap object_map; // named objects; the first of a name wins
    MaterialManager *material_configuration = nullptr;
    std::vector<MaterialManager *> held_configurations;
    idstring author_tag;
    std::string author_text;
    int32_t memory_estimate = 0;
    std::vector<std::unique_ptr<Model>> replaced_models;
    std::map<idstring, std::string> orientation_registrations;
    // Copies of unique materials the configurations made for its models.
    std::vector<std::unique_ptr<Material>> material_copies;
};

} // namespace vko
