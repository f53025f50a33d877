/*
 * Turns configuration nodes into named materials with textures and shader variables, then puts
 * those materials onto models by matching names. Lookups for applying try this configuration first
 * and the program-wide one second, and mark the entry found as used so that its textures can be
 * prepared. The manager owns materials and variables while models receive bare pointers, so it
 * must outlive the models it was applied to. Texture references taken while reading go back to the
 * texture cache on replacement, removal or teardown, so both caches have to outlive the manager.
 * Read before applying: an unknown name leaves the model's own material in place.
 */
#include "scene/materialmanager.h"

#include "scene/materialconfigurationcache.h"
#include "scene/scenemodel.h"
#include "scene/texturecache.h"
#include "veskox/config/node.h"
#include "veskox/device/globaltexturemanager.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/shadervariable.h"
#include "veskox/math/dicolor.h"
#include "veskox/render/material.h"

#include "platform/files.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <array>
#include <ostream>

namespace vko {

namespace {

const char *const SOURCE = "materialmanager";
// Already a fraction, so it is used without the percent factor: 0.2 here equals a file value of
// 20.
constexpr float DEFAULT_GLOSSINESS = 0.2f;
constexpr float GLOSSINESS_PERCENT = 0.01f; // files give glossiness in percent

// Null until program_wide() is first called. Lookups that must not create the shared manager read
// this pointer directly and test it.
MaterialManager *program_wide_manager = nullptr;

// Checks that would raise where nothing may throw: the line goes to ERR.
bool order_holds(bool condition, const char *check)
{
    // A failed check is logged and handed back as false, so the destructor skips that one step and
    // carries on with the rest.
    if (!condition)
        ERR << assertion_message(SOURCE, 0, check, "destruction order incorrect") << std::endl;
    return condition;
}

void release_textures_of(Material &material)
{
    TextureCache *cache = TextureCache::instance();
    // Taken by reference so that the null below lands in the material itself. A second call then
    // finds nothing to release, which lets release_textures() run before the destructor does the
    // same work again.
    for (Texture *&texture : material.textures) {
        if (texture && cache)
            cache->release(texture);
        texture = nullptr;
    }
}

void prepare(Material &material)
{
    // Takes no reference and changes no channel. Empty channels are skipped, and without a render
    // device interface the whole call does nothing.
    RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    for (Texture *texture : material.textures) {
        if (texture && resources)
            resources->prepare_texture(texture);
    }
}

// The texture kinds of a channel's "type"; anything else is a plain texture.
int32_t texture_kind(const Node &element)
{
    const idstring type = element.parameter_idstring(idstring("type"));
    if (type == idstring("cubemap"))
        return TextureCache::CUBEMAP;
    if (type == idstring("volumemap"))
        return TextureCache::VOLUMEMAP;
    return TextureCache::NORMAL;
}

// Stored as the renderer reads it: packed to a byte per channel.
std::array<float, 4> packed_color(const std::string &text)
{
    // The round trip through the packed form rounds the parsed colour to what a byte per channel
    // can hold, so the result can differ slightly from the text.
    const DIColor c = DIColor::from_argb(parse_color(text, false).to_argb());
    return {c.r, c.g, c.b, c.a};
}

} // namespace

MaterialManager::MaterialManager(idstring name) : _name(name) {}

MaterialManager::~MaterialManager()
{
    // Textures go first, while the materials that list them still exist. Materials in _removed
    // need no pass here, because remove() released theirs.
    if (order_holds(TEXTURE_CHANNELS.exists() && TextureCache::instance() != nullptr,
                    "vko::TEXTURE_CHANNELS::exists() && TextureCache::exists()"))
        release_textures();
    if (order_holds(MaterialConfigurationCache::exists(), "MaterialConfigurationCache::exists()")) {
        // A configuration retrieved for three mirrors stands in the list three times and is given
        // back three times, which balances the retrieve calls in read_mirror().
        for (MaterialManager *used : _configurations)
            MaterialConfigurationCache::instance()->unretrieve(used);
    }
    // Variables are cleared last because materials and listener records were given bare pointers
    // to them.
    _configurations.clear();
    _materials.clear();
    _removed.clear();
    _listeners.clear();
    _variables.clear();
}

MaterialManager &MaterialManager::program_wide()
{
    if (!program_wide_manager)
        program_wide_manager = new MaterialManager();
    return *program_wide_manager;
}

void MaterialManager::delete_program_wide()
{
    // Deleting null is harmless, so this may run when the shared manager was never made. A later
    // program_wide() call would start a new, empty one.
    delete program_wide_manager;
    program_wide_manager = nullptr;
}

void MaterialManager::release_textures()
{
    for (auto &[name, entry] : _materials)
        release_textures_of(*entry.material);
}

void MaterialManager::remove(idstring name)
{
    // The name must be present, since the result is used unchecked. read_material() meets this by
    // calling it for the entry it has just looked up or created. References to that entry are dead
    // afterwards, though the material itself lives on.
    const auto found = _materials.find(name);
    release_textures_of(*found->second.material);
    // Kept alive, not deleted: mirrors made before may still read its variables.
    _removed.push_back(std::move(found->second.material));
    _materials.erase(found);
}

bool MaterialManager::read_file(const std::string &path)
{
    Node root;
    // The tree is read only when parsing reports success, so a false result covers both a file
    // that gave no tree and a wrong root tag.
    return Node::parse_file_if_present(root, path) && read(root, path);
}

bool MaterialManager::read(const Node &root, const std::string &file)
{
    if (root.name() != idstring("materials")) {
        ERR << "[MaterialManager] Unknown material file: " << platform::shown_path(file)
            << " Root tag was not <materials>, but <" << root.name().s() << ">. " << std::endl;
        return false;
    }
    // A material that fails is logged and the loop goes on, so true means the root tag was right,
    // not that every material was read. Children with other names are ignored.
    for (const Node &element : root.children()) {
        if (element.name() == idstring("material") && !read_material(element))
            ERR << "[MaterialManager] file: " << element.name().s() << std::endl;
    }
    return true;
}

bool MaterialManager::read_material(const Node &element)
{
    if (!element.has_parameter(idstring("name")))
        return false;
    const idstring name = element.parameter_idstring(idstring("name"));
    const idstring decal_material = element.parameter_idstring(idstring("decal_material"));
    // Creates the entry when the name is new. This happens before the source lookup, so a material
    // naming itself as source finds its own entry.
    MaterialEntry &entry = _materials[name];
    if (!entry.material) // a name read again updates the same material, which models hold
        entry.material = std::make_unique<Material>();
    // Stored before copy_source() runs, because that method fills in the source's decal material
    // only when this one is empty.
    entry.decal_material = decal_material;
    Material &material = *entry.material;
    // The source is copied before the element's own settings are read, so that those settings
    // override the copied ones. If the source is unknown, the entry is taken out again.
    if (element.has_parameter(idstring("src")) &&
        !copy_source(material, entry, element.parameter_idstring(idstring("src")))) {
        remove(name);
        return false;
    }
    // Must precede the children: a listener variable records material.name(), and
    // bind_object_lights() later searches the scene by that name.
    material.set_name(name);
    idstring render_template;
    if (element.read_idstring(render_template, idstring("render_template")))
        material.set_render_template_name(render_template);
    bool unique = false;
    if (element.read_bool(unique, idstring("unique")))
        material.set_unique(unique);
    if (element.has_parameter(idstring("diffuse_color")))
        material.set_diffuse_color(packed_color(element.parameter_ref(idstring("diffuse_color"))));
    float glossiness = 0.0f;
    // Set on every read, whatever the source copy brought. A file value of 50 becomes 0.5, and an
    // element without the parameter gets 0.2.
    material.set_glossiness(element.read_float(glossiness, idstring("glossiness")) ? glossiness * GLOSSINESS_PERCENT
                                                                                   : DEFAULT_GLOSSINESS);
    for (const Node &child : element.children()) {
        // A negative index means the child is no texture channel; unless it is a variable it is
        // then passed over. A texture that cannot be read ends the loop, so later children are not
        // read, but the entry stays with what it has so far.
        const int32_t channel = TEXTURE_CHANNELS.find(child.name());
        if (child.name() == idstring("variable"))
            read_variable(material, child);
        else if (channel >= 0 && !read_texture(material, static_cast<size_t>(channel), child))
            return false;
    }
    return true;
}

// The source is one read before, of this configuration or else of the
// program-wide one. False when neither has it.
bool MaterialManager::copy_source(Material &material, MaterialEntry &entry, idstring source_name)
{
    const MaterialManager *owner = this;
    // Only the absence of the name here leads to the shared manager, so a local material hides a
    // program-wide one of the same name. program_wide() creates that manager if needed.
    if (owner->_materials.count(source_name) == 0) // a configuration may build on the shared materials
        owner = &program_wide();
    const auto source = owner->_materials.find(source_name);
    if (source == owner->_materials.end())
        return false;
    // Without this exit the release below would empty the very channels that are about to be
    // copied.
    if (source->second.material.get() == &material)
        return true; // a material read again as its own source keeps what it has
    release_textures_of(material); // its own references go before the copy's are taken
    material.copy_settings(*source->second.material);
    TextureCache *cache = TextureCache::instance();
    if (entry.decal_material.s().empty()) // its own decal material, when it names one, wins
        entry.decal_material = source->second.decal_material;
    // The copy now lists the same textures as its source. One extra reference per filled channel
    // lets both materials release theirs independently.
    for (Texture *texture : material.textures) {
        if (texture && cache)
            cache->add_reference(texture);
    }
    return true;
}

// A global texture wins over a file; a file the cache cannot give fails.
bool MaterialManager::read_texture(Material &material, size_t channel, const Node &element)
{
    Texture *texture = nullptr;
    TextureCache *cache = TextureCache::instance();
    if (element.has_parameter(idstring("global_texture"))) {
        const GlobalTextureManager *globals = GlobalTextureManager::instance();
        // A global texture that is not found leaves null, and the channel is then stored empty
        // with a result of true. Only the file branch reports failure.
        texture = globals ? globals->find_texture(element.parameter_idstring(idstring("global_texture"))) : nullptr;
        if (texture && cache)
            cache->add_reference(texture); // every channel gives one back, whoever made its texture
    } else {
        texture = cache ? cache->retrieve_texture(element.parameter_idstring(idstring("file")), false,
                                                  texture_kind(element))
                        : nullptr;
        if (!texture)
            return false;
    }
    // The new reference is already held at this point. If both textures are the same one, its
    // count goes up before it comes down, so it cannot drop to nothing in between.
    if (material.textures[channel] && cache) // a channel given twice gives its first texture back
        cache->release(material.textures[channel]);
    material.textures[channel] = texture;
    return true;
}

template <class R>
void MaterialManager::keep(Material &material, idstring name, std::unique_ptr<CustomShaderVariable<R>> variable)
{
    // The material gets the bare pointer before the move, because variable is null afterwards.
    // Ownership goes to _variables, which keeps the object until teardown even if the material
    // later gets another variable under the same name.
    material.add_variable(name, variable.get());
    _variables.push_back(std::move(variable));
}

void MaterialManager::read_variable(Material &material, const Node &element)
{
    // Elements lacking a name or type are skipped without a message. This holds for mirrors too,
    // although they are registered under the name of the variable they mirror.
    if (!element.has_parameter(idstring("name")) || !element.has_parameter(idstring("type")))
        return;
    const idstring type = element.parameter_idstring(idstring("type"));
    const idstring name = element.parameter_idstring(idstring("name"));
    if (type == idstring("scalar")) {
        auto variable = std::make_unique<DynamicScalarVariable>();
        // The type argument is spelled out because the compiler cannot deduce it from a unique_ptr
        // to a derived class. A variable that fails to read its configuration is dropped here and
        // never reaches the material.
        if (variable->read_configured(element))
            keep<float>(material, name, std::move(variable));
    } else if (type == idstring("vector3")) {
        auto variable = std::make_unique<DynamicVector3Variable>();
        if (variable->read_configured(element))
            keep<const Vector3 &>(material, name, std::move(variable));
    } else if (type == idstring("rotation")) {
        auto variable = std::make_unique<DynamicMatrix4Variable>();
        if (variable->read_configured(element))
            keep<const Matrix4 &>(material, name, std::move(variable));
    } else if (type == idstring("listener")) {
        if (element.parameter_ref(idstring("value")) != "light::color")
            return;
        material.set_unique(true); // bound to its own light, so never shared
        auto variable = std::make_unique<ListenerShaderVariableByValue>(&Light::color);
        const idstring object = element.parameter_idstring(idstring("object"));
        // Filed under the object's name, which is how bind_object_lights() finds it. The pointer
        // must be taken before keep() moves the variable away; the object itself stays at the same
        // address.
        _listeners[object].push_back({0, material.name(), name, variable.get()});
        keep<const Vector3 &>(material, name, std::move(variable));
    } else if (type == idstring("mirror")) {
        read_mirror(material, element);
    }
}

// The mirrored material is of this configuration or, when the element
// names one, of another configuration, which this one then keeps. A
// mirror needs a source variable of one of the five kinds.
void MaterialManager::read_mirror(Material &material, const Node &element)
{
    if (!element.has_parameter(idstring("material")) || !element.has_parameter(idstring("variable")))
        return;
    const idstring material_name = element.parameter_idstring(idstring("material"));
    const idstring variable = element.parameter_idstring(idstring("variable"));
    idstring configuration = _name;
    Material *source = nullptr;
    if (element.has_parameter(idstring("material_config"))) {
        configuration = element.parameter_idstring(idstring("material_config"));
        MaterialConfigurationCache *cache = MaterialConfigurationCache::instance();
        if (MaterialManager *other = cache ? cache->retrieve(configuration) : nullptr) {
            // Noted before the material is looked up, so the retrieve is balanced at teardown even
            // when the material turns out to be missing.
            _configurations.push_back(other); // one user per mirror, given back at teardown
            source = other->find(material_name);
        }
    } else {
        // Searches this configuration only, not the program-wide one. The source material must
        // therefore have been read already, with its variable.
        source = find(material_name);
    }
    // The kind picks the type with which find_variable() is asked, so each case must use the type
    // belonging to its kind. A missing material counts as NO_VARIABLE and ends in the logged
    // default.
    switch (source ? source->kind(variable) : NO_VARIABLE) {
    case SCALAR_VARIABLE:
        return keep<float>(material, variable,
                           std::make_unique<MirrorShaderVariable<float, float>>(source->find_variable<float>(variable)));
    case VECTOR3_VARIABLE:
        return keep<const Vector3 &>(material, variable,
                                     std::make_unique<MirrorShaderVariable<Vector3, const Vector3 &>>(
                                         source->find_variable<const Vector3 &>(variable)));
    case MATRIX4_VARIABLE:
        return keep<const Matrix4 &>(material, variable,
                                     std::make_unique<MirrorShaderVariable<Matrix4, const Matrix4 &>>(
                                         source->find_variable<const Matrix4 &>(variable)));
    case TEXTURE_VARIABLE:
        return keep<const Texture *>(material, variable,
                                     std::make_unique<MirrorShaderVariable<Texture *, const Texture *>>(
                                         source->find_variable<const Texture *>(variable)));
    case STATE_VARIABLE:
        return keep<unsigned int>(material, variable,
                                  std::make_unique<MirrorShaderVariable<unsigned int, unsigned int>>(
                                      source->find_variable<unsigned int>(variable)));
    default:
        ERR << "[MaterialManager] Failed finding mirrored variable: " << variable.s()
            << " of material: " << material_name.s() << " in material config: " << configuration.s() << std::endl;
    }
}

MaterialManager::MaterialEntry *MaterialManager::find_entry(idstring name)
{
    // The order gives local materials precedence. When this is itself the program-wide manager it
    // is searched twice, with the same result.
    for (MaterialManager *manager : {this, program_wide_manager}) { // the program-wide one when it was made
        if (!manager)
            continue;
        const auto found = manager->_materials.find(name);
        if (found != manager->_materials.end())
            return &found->second;
    }
    return nullptr;
}

void MaterialManager::apply_to_model(Model &model, std::vector<std::unique_ptr<Material>> *copies, bool keep)
{
    // Names are gathered first because replacing materials changes the list being walked.
    // Materials named A, A, B give A and B, so each name is replaced once.
    std::vector<idstring> names;
    for (const Material *current : model.materials()) {
        if (current && std::find(names.begin(), names.end(), current->name()) == names.end())
            names.push_back(current->name());
    }
    for (idstring name : names) {
        MaterialEntry *entry = find_entry(name);
        if (!entry)
            continue; // the model's own material stays
        entry->used = true;
        Material *applied = entry->material.get();
        // With keep set, the entry is only marked as used and the model is left alone. The same
        // happens when the model already has this very material.
        if (keep || std::find(model.materials().begin(), model.materials().end(), applied) != model.materials().end())
            continue;
        // Without a copies list even a unique material is shared. With one, the caller owns the
        // copy and must keep it as long as the model uses it; growing the vector does not move the
        // material itself.
        if (applied->unique() && copies) { // a copy per model, so each can be changed apart
            copies->push_back(std::make_unique<Material>(*applied));
            applied = copies->back().get();
        }
        model.replace_materials(name, applied);
    }
}

void MaterialManager::apply_to_objects(const std::vector<PersistentObject *> &objects, bool prepare_textures, bool keep)
{
    for (PersistentObject *object : objects) {
        if (auto *model = dynamic_cast<Model *>(object))
            apply_to_model(*model, nullptr, keep);
    }
    if (prepare_textures)
        prepare_used_textures();
}

void MaterialManager::apply_to_one(Model &model, bool prepare_textures)
{
    apply_to_model(model, nullptr, false);
    if (prepare_textures)
        prepare_used_textures();
}

// Atom by atom: a unique material gets one copy per atom, so that each
// copy's listeners can follow a light of their own.
void MaterialManager::apply_to_atoms(Model &model, ps3_name_collision::SceneModel &scene_model)
{
    // A snapshot by value, since set_atom_material() changes the model's materials during the
    // loop. The position in the list is the atom's index.
    const std::vector<Material *> current = model.materials();
    for (size_t atom = 0; atom < current.size(); ++atom) {
        MaterialEntry *entry = current[atom] ? find_entry(current[atom]->name()) : nullptr;
        if (!entry)
            continue; // the model's own material stays
        entry->used = true;
        Material *applied = entry->material.get();
        // The scene model takes ownership of the copy, while a material that is not unique is
        // passed on as the manager's own object.
        if (applied->unique())
            applied = &scene_model.own_material(std::make_unique<Material>(*applied));
        model.set_atom_material(atom, applied);
        // Registers the material under its name, which is what materials_named() searches when
        // lights are bound.
        scene_model.assign_material(applied->name(), applied);
    }
    // Called once after the loop, when all atoms have their final material, rather than after each
    // one.
    model.materials_changed();
}

void MaterialManager::apply_to_scene_model(ps3_name_collision::SceneModel &scene_model, bool prepare_textures)
{
    for (size_t i = 0; i < scene_model.object_count(); ++i) {
        Object3D *object = scene_model.object_at(i);
        if (object && object->is_kind_of(Model::TYPE_ID))
            apply_to_atoms(static_cast<Model &>(*object), scene_model);
    }
    // A second pass is needed because a light may stand before the models it affects. With a light
    // at 0 and a model at 1, a single pass would bind the light before the model's copies were
    // registered.
    for (size_t i = 0; i < scene_model.object_count(); ++i) {
        if (Object3D *object = scene_model.object_at(i))
            bind_object_lights(scene_model, *object);
    }
    if (prepare_textures)
        prepare_used_textures();
}

void MaterialManager::bind_object_lights(ps3_name_collision::SceneModel &scene_model, Object3D &object) const
{
    const auto found = _listeners.find(object.name());
    if (found == _listeners.end() || !object.is_kind_of(Light::TYPE_ID))
        return;
    for (const Listener &listener : found->second) {
        if (listener.kind != 0)
            continue;
        // The variable is looked up by name on each material in the scene instead of through the
        // pointer in the listener record, so that per-atom copies are reached as well.
        for (Material *material : scene_model.materials_named(listener.material)) {
            // The cast gives null both for a missing variable and for one of another class under
            // that name, and such a material is skipped.
            auto *variable = dynamic_cast<ListenerShaderVariable *>(
                material->find_variable<const Vector3 &>(listener.variable));
            if (variable)
                variable->set_light(static_cast<Light *>(&object));
        }
    }
}

Material *MaterialManager::find(idstring name) const
{
    const auto found = _materials.find(name);
    return found != _materials.end() ? found->second.material.get() : nullptr;
}

Material *MaterialManager::find_with_program_wide(idstring name) const
{
    // Uses the pointer instead of program_wide(), so a plain lookup never creates the shared
    // manager.
    Material *found = find(name);
    return found == nullptr && program_wide_manager != nullptr ? program_wide_manager->find(name) : found;
}

idstring MaterialManager::decal_material(idstring name) const
{
    // Looks in this configuration only, and an unknown name gives a default idstring rather than
    // an error.
    const auto found = _materials.find(name);
    return found != _materials.end() ? found->second.decal_material : idstring();
}

void MaterialManager::prepare_config_textures(idstring name)
{
    const auto found = _materials.find(name);
    // The caller must pass a name from this configuration; the program-wide one is not searched.
    // The used mark plays no part here.
    VKO_ASSERT(found != _materials.end(), "no material " << name.s() << " in the configuration");
    prepare(*found->second.material);
}

void MaterialManager::prepare_used_textures()
{
    for (auto &[name, entry] : _materials) {
        // The mark is set by the apply methods and not reset by them, so a later call prepares
        // materials from earlier models again.
        if (entry.used)
            prepare(*entry.material);
    }
}

} // namespace vko
