#pragma once

// One material configuration: a registry of fully configured materials by
// name, read from a material file (root "materials"), with the shader
// variables, textures and other configurations they use. Applying it to a
// model replaces every model material of a name it holds. Configurations
// are shared through the MaterialConfigurationCache and torn down while
// the texture-channel list, the texture cache and that cache still exist.
// One more, the program-wide manager, is made empty on first use and is
// searched after a configuration.

#include "scene/materialsource.h"
#include "veskox/collections/symboltable.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ps3_name_collision {
class SceneModel;
}

namespace vko {

class Clonable;
class ListenerShaderVariableByValue;
class Material;
class Model;
class Node;
class Object3D;
class PersistentObject;
class Texture;
template <class R> class CustomShaderVariable;

class MaterialManager : public RTTI, public MaterialSource {
public:
    static constexpr uint32_t TYPE_ID = 0x6D9EFF02;

    struct MaterialEntry {
        std::unique_ptr<Material> material;
        idstring decal_material;
        bool used = false; // applied to a model
    };
    // A shader variable of a material that follows an object's light.
    struct Listener {
        uint32_t kind = 0; // the reader makes only 0, and only 0 is bound
        idstring material;
        idstring variable;
        ListenerShaderVariableByValue *prototype = nullptr; // the configuration's; copies hold clones
    };

    // The name only labels log lines: the configuration's, or the path read.
    explicit MaterialManager(idstring name = idstring());
    // Gives back textures and used configurations; out of order, it logs
    // "destruction order incorrect" and leaves what it cannot give back.
    ~MaterialManager() override;
    MaterialManager(const MaterialManager &) = delete;
    MaterialManager &operator=(const MaterialManager &) = delete;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // Made on first use, deleted by the application at shutdown.
    static MaterialManager &program_wide();
    static void delete_program_wide();

    // False for a file that cannot be opened; one that does not parse
    // raises. Otherwise what read answers.
    bool read_file(const std::string &path);
    // False (with an ERR line naming the file) for a root other than
    // "materials"; each "material" child is read in order, a failing one
    // logged and skipped.
    bool read(const Node &root, const std::string &file);
    // False without a name, for an unknown "src" (the entry is removed) and
    // for a texture the cache cannot give (the channels set so far stay).
    bool read_material(const Node &element);
    void read_variable(Material &material, const Node &element);

    // Unique materials are copied into `copies`, which the caller keeps.
    void apply(Model &model, std::vector<std::unique_ptr<Material>> &copies) { apply_to_model(model, &copies, false); }
    // Every model material of a name this configuration (else the
    // program-wide one) holds is marked used and, unless `keep`, replaced
    // by it; a unique one is copied into `copies` when given.
    void apply_to_model(Model &model, std::vector<std::unique_ptr<Material>> *copies, bool keep);
    // The models among the objects, each as apply_to_model without copies;
    // then, when asked, the textures of the materials used.
    void apply_to_objects(const std::vector<PersistentObject *> &objects, bool prepare_textures, bool keep = false);
    void apply_to_one(Model &model, bool prepare_textures);
    // Every model of the scene model takes this configuration, a unique
    // material as a copy per atom that the scene model owns; each copy's
    // listeners follow that scene model's lights. Then, when asked, the
    // textures of the materials used.
    void apply_to_scene_model(ps3_name_collision::SceneModel &scene_model, bool prepare_textures);
    // The listeners kept under the object's name, on the scene model's
    // materials of their names, follow the object when it is a light.
    void bind_object_lights(ps3_name_collision::SceneModel &scene_model, Object3D &object) const;
    // Null for a name the configuration lacks.
    Material *find(idstring name) const;
    // The configuration's material of the name, else the program-wide
    // manager's when it was made; null for neither.
    Material *find_with_program_wide(idstring name) const;
    Material *material(idstring name) const override { return find(name); }
    // The "decal_material" of the material; empty when it has none.
    idstring decal_material(idstring name) const;
    const std::map<idstring, MaterialEntry> &materials() const { return _materials; }
    const std::map<idstring, std::vector<Listener>> &listeners() const { return _listeners; }
    const std::vector<MaterialManager *> &used_configurations() const { return _configurations; }
    size_t variable_count() const { return _variables.size(); }

    // Hands the textures of one material, or of every applied one, to the
    // render device.
    void prepare_config_textures(idstring name);
    void prepare_used_textures();

private:
    bool copy_source(Material &material, MaterialEntry &entry, idstring source_name);
    bool read_texture(Material &material, size_t channel, const Node &element);
    void read_mirror(Material &material, const Node &element);
    template <class R> void keep(Material &material, idstring name, std::unique_ptr<CustomShaderVariable<R>> variable);
    void remove(idstring name);
    MaterialEntry *find_entry(idstring name);
    void apply_to_atoms(Model &model, ps3_name_collision::SceneModel &scene_model);
    void release_textures();

    idstring _name;
    std::map<idstring, MaterialEntry> _materials;
    std::vector<std::unique_ptr<Material>> _removed; // mirrors made before may still read their variables
    std::vector<std::unique_ptr<Clonable>> _variables; // every variable the elements made
    std::map<idstring, std::vector<Listener>> _listeners; // by the light they follow
    std::vector<MaterialManager *> _configurations; // retrieved by mirrors, one user each
};

} // namespace vko
