/*
 * Builds a scene from an XML description and the object files it names. The description and its
 * files are read whole into memory first, then the old scene is unloaded, then each load_scene
 * element is applied in document order: its file, its materials, its child elements. Loading a
 * file fills the shared tables of names, animatables, culling and lights, and the child elements
 * then find their objects through the name table. Shadow casters are collected by name on the way
 * and set at the very end, once every file is in.
 */
#include "scene/scenemanager.h"

#include "scene/cullingmanager.h"
#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"

#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/scopedcall.h"
#include "veskox/utility/text.h"
#include "veskox/utility/utility.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlnode.h"

#include "platform/files.h"

#include <algorithm>
#include <ostream>

namespace ps3_name_collision {

namespace {

// The words of scene descriptions, interned once.
struct SceneWords {
    vko::idstring load_scene{"load_scene"}, file{"file"}, materials{"materials"}, object{"object"}, ghost{"ghost"},
        light{"light"}, default_shadow_light{"default_shadow_light"}, animation_group{"animation_group"},
        name{"name"}, type{"type"}, texture{"texture"}, hidden{"hidden"}, force_sort_depth{"force_sort_depth"},
        shadow_caster{"shadow_caster"}, has_opacity{"has_opacity"};
    vko::idstring all_lights{"LightSet:All Lights"}; // the one set of a scene file whose lights the scene takes

    // Built on the first call and shared from then on, so tags and parameters are compared as
    // idstrings instead of being interned again for each node.
    static const SceneWords &get()
    {
        static const SceneWords words;
        return words;
    }
};

// Without a virtual file system no file exists, so the readers below take their missing-file path
// instead of opening anything.
bool file_exists(const std::string &path)
{
    vko::VirtualFileSystem *files = vko::VirtualFileSystem::instance();
    return files != nullptr && files->exists(path);
}

// The path up to its last separator, always within "\".
std::string scene_directory(const std::string &path)
{
    std::string directory = path.find_last_of("\\/") == std::string::npos ? std::string() : vko::directory_of(path);
    // Separators are turned before the front is tested: a leading "/" is by then a "\" and gets no
    // second one. A bare "a.scene" has no directory, stays empty and becomes "\".
    std::replace(directory.begin(), directory.end(), '/', '\\');
    if (directory.empty() || directory.front() != '\\')
        directory.insert(directory.begin(), '\\');
    return directory;
}

// Null when there is no such file; one that fails its checks is a
// DataError naming it.
std::unique_ptr<vko::ObjectDatabase> read_scene_file(const std::string &path)
{
    if (!file_exists(path))
        return nullptr;
    return vko::read_data_file(vko::platform::shown_path(path), [&] {
        vko::Archive in;
        vko::VirtualFileSystem::open(in, path, "r", std::string(), 0);
        auto file = std::make_unique<vko::ObjectDatabase>();
        file->load_content(in);
        return file;
    });
}

// The cast also accepts classes derived from T; objects of other types are passed over.
template <class T> void for_each_of(const vko::ObjectDatabase &file, const auto &action)
{
    for (vko::PersistentObject *object : file.objects()) {
        if (auto *found = dynamic_cast<T *>(object))
            action(*found);
    }
}

} // namespace

// A description and the scene files its load_scene elements name, read
// before the scene it replaces goes.
struct SceneManager::Description {
    vko::XMLDocument document;
    bool read = false; // false: there is none, or it is empty (logged)
    // A file named twice has two entries, each with its own database, since a database moves into
    // the scene when it is used.
    std::vector<std::pair<std::string, std::unique_ptr<vko::ObjectDatabase>>> files; // in document order
};

// When the reading raises, unload is not reached. A path with no file does not raise: the old
// scene still goes and nothing replaces it.
void SceneManager::load(const std::string &path)
{
    finish_render_work(); // the renderer may still be drawing what the unload deletes
    Description description;
    read_description(path, description); // first: a file that fails its checks leaves this scene whole
    unload();
    apply_description(description);
}

void SceneManager::read_description(const std::string &path, Description &description) const
{
    if (!file_exists(path))
        return; // a scene without a description stays empty
    description.read = vko::read_data_file(vko::platform::shown_path(path),
                                           [&] { return description.document.parse_from_file(path, 0); });
    if (!description.read)
        return;
    const SceneWords &w = SceneWords::get();
    // Only top-level load_scene elements with a file are read here, the same ones
    // apply_description visits. A file that does not exist gets no entry and does not stop the
    // load.
    for (vko::XMLNode *node : description.document.children(vko::XMLNode::ELEMENT)) {
        if (node->name() != w.load_scene || !node->has_parameter(w.file))
            continue;
        const std::string file = node->parameter_or(w.file, "");
        if (std::unique_ptr<vko::ObjectDatabase> read = read_scene_file(file))
            description.files.emplace_back(file, std::move(read));
    }
}

void SceneManager::apply_description(Description &description)
{
    if (!description.read)
        return;
    // Handed over through a member because read_load_scene knows its file only by path;
    // load_scene_file looks it up here.
    _read_ahead = std::move(description.files);
    const vko::ScopedCall forget([](auto *files) { files->clear(); }, &_read_ahead); // none outlives this load
    for (vko::XMLNode *node : description.document.children(vko::XMLNode::ELEMENT)) {
        if (node->name() == SceneWords::get().load_scene)
            read_load_scene(*node);
    }
    apply_shadow_casters(); // last: the shadow settings of every file's objects are known only now
}

// The order matters: the materials go to the file loaded last, and the child elements look up
// objects that the file has just added. An element with materials but no file therefore applies
// them to the last file of an earlier element.
void SceneManager::read_load_scene(const vko::XMLNode &node)
{
    const SceneWords &w = SceneWords::get();
    if (node.has_parameter(w.file))
        load_scene_file(node.parameter_or(w.file, ""));
    if (node.has_parameter(w.materials))
        apply_configuration(node.parameter_idstring(w.materials, vko::idstring()));
    for (vko::XMLNode *child : node.children(vko::XMLNode::ELEMENT))
        read_scene_node(*child);
}

// The configuration is held whether or not a scene file takes it, so that
// material() finds its materials.
void SceneManager::apply_configuration(vko::idstring name)
{
    // With no cache, or a name the cache does not return, the current configuration stays in
    // force.
    vko::MaterialConfigurationCache *cache = vko::MaterialConfigurationCache::instance();
    vko::MaterialManager *configuration = cache != nullptr ? cache->retrieve(name) : nullptr;
    if (configuration == nullptr)
        return;
    // Each successful retrieve leaves one entry to give back, even for a repeated name: after A,
    // B, A the list holds A and B and the current one is A, so the release returns three.
    if (_material_configuration != nullptr) // still held: models of earlier files use its materials
        _material_configurations.push_back(_material_configuration);
    _material_configuration = configuration;
    if (_scene_files.empty()) {
        vko::WRN << "[SceneManager] <load_scene> -- no scene file to apply materials " << name.s() << " to"
                 << std::endl;
        return;
    }
    const vko::ObjectDatabase &file = *_scene_files.back(); // it applies to the file named before it
    // A named local, so it lasts until the function returns and spans both calls below; a
    // temporary would end on this line.
    vko::ImmediateRenderState immediate;
    configuration->apply_to_objects(file.objects(), true);
    for_each_of<vko::Model>(file, [](vko::Model &model) { model.apply_materials(); });
}

// The current configuration joins the older ones so that one loop gives back every retrieve.
// Afterwards material() finds nothing until another configuration is applied.
void SceneManager::release_material_configurations()
{
    vko::MaterialConfigurationCache *cache = vko::MaterialConfigurationCache::instance();
    if (_material_configuration != nullptr)
        _material_configurations.push_back(_material_configuration);
    if (cache != nullptr) {
        for (vko::MaterialManager *configuration : _material_configurations)
            cache->unretrieve(configuration);
    }
    _material_configurations.clear();
    _material_configuration = nullptr;
}

void SceneManager::load_scene_file(const std::string &path)
{
    std::unique_ptr<vko::ObjectDatabase> read;
    // Entries already taken are null and are skipped, so the second load of a path named twice
    // gets the second database. Outside a load the list is empty and the file is read now.
    const auto ahead = std::find_if(_read_ahead.begin(), _read_ahead.end(),
                                    [&](const auto &entry) { return entry.first == path && entry.second; });
    if (ahead != _read_ahead.end())
        read = std::move(ahead->second); // the file a load read before its unload
    else
        read = read_scene_file(path);
    if (read == nullptr)
        return;
    // The scene keeps the database, because the tables filled below hold plain pointers to its
    // objects and must not outlast it.
    _scene_files.push_back(std::move(read));
    vko::ObjectDatabase &file = *_scene_files.back();
    _directory = scene_directory(path);

    for (vko::PersistentObject *object : file.objects())
        add_file_object(*object);
    // The list spans all files loaded so far, so objects of earlier files are sorted and updated
    // again too.
    vko::sort_by_dependencies(_animatables.begin(), _animatables.end()); // parents first, for the transforms below
    for (vko::Animatable *animatable : _animatables) {
        if (auto *object = dynamic_cast<vko::Object3D *>(animatable))
            object->update_world_transform();
    }
    for_each_of<vko::Model>(file, [this](vko::Model &model) { model.light_set = &_lights; });
}

// The tests are independent, not a chain, since one object can be of several of these kinds and
// must enter each table. Objects without a name are left out of the name table, so get_object
// cannot reach them.
void SceneManager::add_file_object(vko::PersistentObject &object)
{
    if (auto *animatable = dynamic_cast<vko::Animatable *>(&object))
        _animatables.push_back(animatable);
    auto *object3d = dynamic_cast<vko::Object3D *>(&object);
    if (object3d != nullptr && !object.name().s().empty())
        _objects_by_name.emplace(object.name(), object3d); // the first file's object of a name stays
    if (auto *renderable = dynamic_cast<vko::Renderable *>(&object))
        _culling_group->add(renderable);
    auto *set = dynamic_cast<vko::LightSet *>(&object);
    if (set != nullptr && set->name() == SceneWords::get().all_lights) {
        _all_light_sets.push_back(set);
        for (vko::Light *light : set->lights()) {
            if (light != nullptr) // a slot may be empty after loading
                light_set_of(*light).add_light(light);
        }
    }
    vko::RenderDeviceResourceInterface *resources = vko::RenderDeviceResourceInterface::instance();
    // Scene textures go to the device while loading, not at their first draw.
    if (auto *texture = dynamic_cast<vko::Texture *>(&object); texture != nullptr && resources != nullptr)
        resources->prepare_texture(texture);
}

// Elements with other names are ignored without a message, as is a default_shadow_light without a
// name.
void SceneManager::read_scene_node(const vko::XMLNode &node)
{
    const SceneWords &w = SceneWords::get();
    const vko::idstring name = node.name();
    if (name == w.object) {
        read_object_node(node);
    } else if (name == w.ghost) {
        vko::WRN << "[SceneManager:xml_node]\"ghost\" tag should not be used."
                 << " Should be named \"object\"" << std::endl;
        read_object_node(node);
    } else if (name == w.light) {
        read_light_node(node);
    } else if (name == w.default_shadow_light && node.has_parameter(w.name)) {
        // The cast of a null pointer is null, so an unknown name and an object that is not a light
        // both end in the warning.
        auto *light = dynamic_cast<vko::Light *>(get_object(node.parameter_idstring(w.name, vko::idstring())));
        if (light != nullptr)
            _global_shadow_caster.assign(light);
        else
            vko::WRN << "[SceneManager] Failed hooking default shadow light. " << std::endl;
    } else if (name == w.animation_group) {
        read_animation_group_node(node);
    }
}

// The name is looked up across all files: if two files hold a "box", an element under the second
// still changes the first file's "box".
void SceneManager::read_object_node(const vko::XMLNode &node)
{
    const SceneWords &w = SceneWords::get();
    vko::Object3D *object = get_object(node.parameter_idstring(w.name, vko::idstring()));
    if (object == nullptr)
        return;
    auto *model = dynamic_cast<vko::Model *>(object);
    // Without the parameter the visibility is left alone; "true" hides the object, and any other
    // value, such as "1", shows it.
    if (const vko::XMLText *hidden = node.find_parameter(w.hidden)) {
        if (auto *renderable = dynamic_cast<vko::RenderableObject3D *>(object))
            renderable->set_visibility(!(*hidden == "true"));
    }
    float depth = 0.0f;
    if (model != nullptr && node.read_float(depth, w.force_sort_depth))
        model->fixed_view_depth = depth;
    bool shadow_caster = false;
    // Only the name is noted here, for apply_shadow_casters; a value of false does not take back a
    // name noted earlier.
    if (node.read_bool(shadow_caster, w.shadow_caster) && shadow_caster)
        _shadow_caster_names.insert(object->name());
    if (model != nullptr && node.has_parameter(w.has_opacity))
        model->flags |= vko::Model::HAS_OPACITY; // whatever the value says
}

// Name and type are both required, the texture is optional; a name that is unknown or not a
// light's is passed over silently.
void SceneManager::read_light_node(const vko::XMLNode &node)
{
    const SceneWords &w = SceneWords::get();
    if (!node.has_parameter(w.name) || !node.has_parameter(w.type))
        return;
    if (auto *light = dynamic_cast<vko::Light *>(get_object(node.parameter_idstring(w.name, vko::idstring()))))
        apply_light_type(*light, node.parameter_or(w.type, ""), node.parameter_or(w.texture, ""));
}

void SceneManager::read_animation_group_node(const vko::XMLNode &node)
{
    const SceneWords &w = SceneWords::get();
    const vko::idstring group = node.parameter_idstring(w.name, vko::idstring());
    if (group.s().empty())
        return;
    for (vko::XMLNode *member : node.children(vko::XMLNode::ELEMENT)) {
        const vko::idstring name = member->parameter_idstring(w.name, vko::idstring());
        // A missing member is logged and skipped, and the rest of the group is still added.
        if (vko::Object3D *object = get_object(name))
            add_to_animation_group(group, *object);
        else
            vko::ERR << "[SceneManager] <animation_group> -- no object named " << name.s() << std::endl;
    }
}

// Matching is by name over every file, unlike get_object: if "crate" is marked and two files each
// hold a model "crate", both cast shadows. Marked objects that are not models are unaffected.
// Clearing the names keeps them from marking models of the next load.
void SceneManager::apply_shadow_casters()
{
    for (const auto &file : _scene_files) {
        for_each_of<vko::Model>(*file, [this](vko::Model &model) {
            if (_shadow_caster_names.count(model.name()) != 0)
                model.flags |= vko::Model::CASTS_SHADOWS;
        });
    }
    _shadow_caster_names.clear();
}

// Null for an unknown name, which callers must check.
vko::Object3D *SceneManager::get_object(vko::idstring name) const
{
    const auto found = _objects_by_name.find(name);
    return found != _objects_by_name.end() ? found->second : nullptr;
}

// Searches only the configuration applied last; earlier ones are still held for their models but
// are not looked in.
vko::Material *SceneManager::material(vko::idstring name) const
{
    return _material_configuration != nullptr ? _material_configuration->find(name) : nullptr;
}

} // namespace ps3_name_collision
