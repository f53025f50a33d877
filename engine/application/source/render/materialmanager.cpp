/*
 * Builds materials from a configuration tree and puts them on models in place of the materials of
 * the same name. Loading fills an entry per material name, takes its textures from the texture
 * cache and makes its shader variables, which may mirror a variable of another material or
 * configuration. Applying swaps the entries into a model and marks them used, and the prepare
 * calls then hand their textures to the device. Textures and mirrored configurations are held as
 * counted users, so teardown has to run while both caches still exist.
 */
#include "render/materialmanager.h"

#include "render/materialconfigurationcache.h"
#include "render/texturecache.h"
#include "veskox/config/node.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/shadervariable.h"
#include "veskox/math/dicolor.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <ostream>

namespace vko {

namespace {

// Stands where the log line names its source; with the line number 0 the message starts with
// "materialmanager:0".
const char *const SOURCE = "materialmanager";
constexpr float DEFAULT_GLOSSINESS = 0.2f;

// Checks that would raise where nothing may throw: the line goes to ERR.
bool order_holds(bool condition, const char *check)
{
    if (!condition)
        ERR << assertion_message(SOURCE, 0, check, "destruction order incorrect") << std::endl;
    return condition;
}

// Does nothing without a resource interface, and skips channels that hold no texture.
void prepare(Material &material)
{
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    for (Texture *texture : material.textures) {
        if (texture && resources)
            resources->prepare_texture(texture);
    }
}

} // namespace

// Variables of every kind the reader made; the materials only refer to them.
struct MaterialManager::Variables {
    // The lists hold base pointers, so configured and mirroring variables share them. Each
    // variable is allocated on its own, so the address a material was given stays valid when a
    // list grows.
    std::vector<std::unique_ptr<CustomShaderVariable<float>>> scalars;
    std::vector<std::unique_ptr<CustomShaderVariable<const Vector3 &>>> vectors;
    std::vector<std::unique_ptr<CustomShaderVariable<const Matrix4 &>>> matrices;
};

// Defined here, as the destructor is, because the unique_ptr needs the complete Variables type to
// delete it.
MaterialManager::MaterialManager() : _variables(std::make_unique<Variables>()) {}

MaterialManager::~MaterialManager()
{
    // The release walks the entries' texture slots, so it has to come before the entries are
    // cleared. When a cache is missing, its give-back is skipped and the rest of the teardown goes
    // on.
    if (order_holds(TEXTURE_CHANNELS.exists() && TextureCache::instance() != nullptr,
                    "vko::TEXTURE_CHANNELS::exists() && TextureCache::exists()"))
        release_textures();
    if (order_holds(MaterialConfigurationCache::exists(), "MaterialConfigurationCache::exists()")) {
        for (MaterialManager *used : _used_configurations)
            MaterialConfigurationCache::instance()->unretrieve(used);
    }
    _used_configurations.clear();
    // The materials point to the variables, so they go first.
    _materials.clear();
    _variables.reset();
    _listeners.clear();
}

// Needs a live texture cache, which the destructor checks before calling.
void MaterialManager::release_textures()
{
    TextureCache &cache = *TextureCache::instance();
    for (auto &[name, entry] : _materials) {
        // Taken by reference so that the slot itself is cleared; the material must not keep a
        // texture whose user was given back.
        for (Texture *&texture : entry.material->textures) {
            if (texture)
                cache.release(texture);
            texture = nullptr;
        }
    }
    for (Texture *texture : _extra_textures)
        cache.release(texture);
    _extra_textures.clear();
}

// Elements are read in file order, so a mirror within this configuration finds only materials and
// variables that stand above it. Elements of other names are skipped.
void MaterialManager::load(const Node &root)
{
    for (const Node &element : root.children()) {
        if (element.name() == idstring("material"))
            read_material(element);
    }
}

void MaterialManager::read_material(const Node &element)
{
    const idstring name = element.parameter_idstring(idstring("name"));
    // A second element of the same name goes on with the same entry: what it gives replaces the
    // earlier value, and most of what it omits stays.
    MaterialEntry &entry = _materials[name];
    if (!entry.material)
        entry.material = std::make_unique<Material>();
    Material &material = *entry.material;
    material.set_name(name);
    element.read_idstring(entry.decal_material, idstring("decal_material"));
    idstring render_template;
    if (element.read_idstring(render_template, idstring("render_template")))
        material.set_render_template_name(render_template);
    bool unique = false;
    if (element.read_bool(unique, idstring("unique")))
        material.set_unique(unique);
    if (element.has_parameter(idstring("diffuse_color"))) {
        const DIColor c = parse_color(element.parameter_ref(idstring("diffuse_color")), false);
        material.set_diffuse_color({c.r, c.g, c.b, c.a});
    }
    // The exception to that: glossiness is set on every read, so a later element without one puts
    // it back to 0.2.
    float glossiness = DEFAULT_GLOSSINESS;
    element.read_float(glossiness, idstring("glossiness"));
    material.set_glossiness(glossiness);
    TextureCache *cache = TextureCache::instance();
    // Without a texture cache no channel is read and the material keeps its textures as they are.
    for (size_t channel = 0; channel < TEXTURE_CHANNELS.count() && cache; ++channel) {
        idstring texture;
        if (!element.read_idstring(texture, TEXTURE_CHANNELS.name(channel)) || texture.s().empty())
            continue;
        // The slot may hold a texture from an earlier element of the same name; its user is given
        // back before the pointer is overwritten, or the count would never drop.
        if (material.textures[channel])
            cache->release(material.textures[channel]);
        material.textures[channel] = cache->retrieve_texture(texture, false, TextureCache::NORMAL);
    }
    for (const Node &child : element.children()) {
        if (child.name() == idstring("variable"))
            read_variable(material, child);
    }
}

// Makes the variable, gives the material a plain pointer and keeps ownership in the lists. A type
// outside the five handled here adds nothing.
void MaterialManager::read_variable(Material &material, const Node &element)
{
    const idstring type = element.parameter_idstring(idstring("type"));
    const idstring name = element.parameter_idstring(idstring("name"));
    if (type == idstring("scalar")) {
        auto variable = std::make_unique<DynamicScalarVariable>();
        variable->read_configured(element);
        material.add_variable(name, variable.get());
        _variables->scalars.push_back(std::move(variable));
    } else if (type == idstring("vector3")) {
        auto variable = std::make_unique<DynamicVector3Variable>();
        variable->read_configured(element);
        material.add_variable(name, variable.get());
        _variables->vectors.push_back(std::move(variable));
    } else if (type == idstring("rotation")) {
        auto variable = std::make_unique<DynamicMatrix4Variable>();
        variable->read_configured(element);
        material.add_variable(name, variable.get());
        _variables->matrices.push_back(std::move(variable));
    } else if (type == idstring("listener")) {
        // Bound to its light by the scene model; a bound material is its own.
        material.set_unique(true);
        // The unique attribute is read before the variables, so a listener wins over
        // unique="false". An object can have several listening variables; their names collect
        // under its id.
        _listeners[element.parameter_idstring(idstring("object"))].push_back(name);
    } else if (type == idstring("mirror")) {
        const idstring variable = element.parameter_idstring(idstring("variable"));
        Material *source = mirror_source(element);
        // The variable's kind is not stated in the element, so a scalar is tried first and then a
        // vector. A missing source material makes both lookups null and ends in the log line, as
        // does a matrix variable, which is not looked for.
        if (auto *scalar = source ? source->find_variable<float>(variable) : nullptr) {
            _variables->scalars.push_back(std::make_unique<MirrorShaderVariable<float, float>>(scalar));
            material.add_variable(name, _variables->scalars.back().get());
        } else if (auto *vector = source ? source->find_variable<const Vector3 &>(variable) : nullptr) {
            _variables->vectors.push_back(std::make_unique<MirrorShaderVariable<Vector3, const Vector3 &>>(vector));
            material.add_variable(name, _variables->vectors.back().get());
        } else {
            ERR << "[MaterialManager] Failed finding mirrored variable: " << variable.s() << " of material: "
                << element.parameter_ref(idstring("material")) << std::endl;
        }
    }
}

// The mirrored material, of this configuration or, when the element names
// one, of another configuration, which this one then keeps.
Material *MaterialManager::mirror_source(const Node &element)
{
    const idstring material_name = element.parameter_idstring(idstring("material"));
    idstring configuration;
    // An empty configuration name counts as none given, so the material is sought in this
    // configuration.
    if (!element.read_idstring(configuration, idstring("material_config")) || configuration.s().empty())
        return material(material_name);
    MaterialConfigurationCache *cache = MaterialConfigurationCache::instance();
    MaterialManager *other = cache ? cache->retrieve(configuration) : nullptr;
    if (!other)
        return nullptr;
    _used_configurations.push_back(other); // one user per mirror, given back at teardown
    return other->material(material_name);
}

// The names are collected before anything is replaced, because replacing changes the list being
// walked. A material used by three atoms is collected once, so a unique one gets a single copy per
// call. Slots that already hold this configuration's own material are left out.
void MaterialManager::apply(Model &model, std::vector<std::unique_ptr<Material>> &copies)
{
    std::vector<idstring> names;
    for (const Material *current : model.materials()) {
        if (current && _materials.count(current->name()) &&
            _materials.at(current->name()).material.get() != current &&
            std::find(names.begin(), names.end(), current->name()) == names.end())
            names.push_back(current->name());
    }
    for (idstring name : names) {
        MaterialEntry &entry = _materials.at(name);
        Material *applied = entry.material.get();
        if (applied->unique()) {
            // The copy belongs to the caller's list, which has to live as long as the model uses
            // the material.
            copies.push_back(std::make_unique<Material>(*applied));
            applied = copies.back().get();
        }
        model.replace_materials(name, applied);
        entry.used = true;
    }
}

// Null for an unknown name, which mirror_source passes on as a failed mirror.
Material *MaterialManager::material(idstring name) const
{
    const auto found = _materials.find(name);
    return found != _materials.end() ? found->second.material.get() : nullptr;
}

// Prepares the material whether or not a model uses it; an unknown name raises.
void MaterialManager::prepare_config_textures(idstring name)
{
    const auto found = _materials.find(name);
    VKO_ASSERT(found != _materials.end(), "no material " << name.s() << " in the configuration");
    prepare(*found->second.material);
}

// Goes by the marks that apply sets, so models have to be given their materials first; entries no
// model took are skipped.
void MaterialManager::prepare_used_textures()
{
    for (auto &[name, entry] : _materials) {
        if (entry.used)
            prepare(*entry.material);
    }
}

} // namespace vko
