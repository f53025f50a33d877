#pragma once

// One material configuration: the fully configured materials of one
// "material_config" entry of the resource database, with the shader
// variables, textures and other configurations they use. Applying it to a
// model replaces every model material of a name it holds. Configurations
// are shared through the MaterialConfigurationCache and torn down while
// the texture-channel list, the texture cache and that cache still exist.

#include "scene/materialsource.h"
#include "veskox/collections/symboltable.h"

#include <map>
#include <memory>
#include <vector>

namespace vko {

class Material;
class Model;
class Node;
class Texture;
template <class R> class CustomShaderVariable;

class MaterialManager : public MaterialSource {
public:
    struct MaterialEntry {
        std::unique_ptr<Material> material;
        idstring decal_material;
        bool used = false; // applied to a model
    };

    MaterialManager();
    // Gives back textures and used configurations; out of order, it logs
    // "destruction order incorrect" and leaves what it cannot give back.
    ~MaterialManager() override;
    MaterialManager(const MaterialManager &) = delete;
    MaterialManager &operator=(const MaterialManager &) = delete;

    // The "material" children of a materials root, each with its textures
    // and "variable" children.
    void load(const Node &root);
    // Unique materials are copied into `copies`, which the caller keeps.
    void apply(Model &model, std::vector<std::unique_ptr<Material>> &copies);
    // Null for a name the configuration lacks.
    Material *material(idstring name) const override;
    const std::map<idstring, MaterialEntry> &materials() const { return _materials; }
    const std::map<idstring, std::vector<idstring>> &listeners() const { return _listeners; }
    const std::vector<MaterialManager *> &used_configurations() const { return _used_configurations; }

    // Hands the textures of one material, or of every applied one, to the
    // render device.
    void prepare_config_textures(idstring name);
    void prepare_used_textures();

private:
    struct Variables;

    void read_material(const Node &element);
    void read_variable(Material &material, const Node &element);
    Material *mirror_source(const Node &element);
    void release_textures();

    std::map<idstring, MaterialEntry> _materials;
    std::unique_ptr<Variables> _variables; // created for the materials, owned
    std::map<idstring, std::vector<idstring>> _listeners; // light object to its variables
    std::vector<Texture *> _extra_textures;
    std::vector<MaterialManager *> _used_configurations;
};

} // namespace vko
