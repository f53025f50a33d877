/*
 * Keeps two linked caches behind the making of scene models: object file data by name, and loaded
 * model files by a key that joins the file name with its material configuration. A preload or node
 * request fills the first cache, and opening a model file fills the second, after which lights,
 * name prefixes and materials are set on the shared objects. Reference counts tie the levels
 * together: scene models count on object data, and object data counts on its model file. Releasing
 * a model only lowers a count; the memory goes later, through a release by name or a purge.
 * Projection textures sit in a separate map and are held until the loader is destroyed.
 */
#include "world/scenemodelloader.h"

#include "animation/animationmanager.h"
#include "physics/bodydatabase.h"
#include "physics/collisionmeshdb.h"
#include "physics/constraint.h"
#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "scene/scenemodel.h"
#include "scene/texturecache.h"
#include "scene/watersampler.h"
#include "settings/datapath.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/model.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/object3d.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "world/dynamicobjectdata.h"
#include "world/vkodatabase.h"
#include "world/world.h"

#include <ostream>
#include <stdexcept>
#include <utility>

namespace vko {

namespace {

const char *const SOURCE = "scenemodel"; // the source the loader's checks name
constexpr int RELEASE_MODEL_LINE = 2252;  // the line its model check reports

} // namespace

SceneModelLoader::DynamicObjectData::DynamicObjectData() : body_database(std::make_unique<BodyDatabase>()) {}

// Defined here, where the body database header is included, so that the owning pointer can delete
// a complete type.
SceneModelLoader::DynamicObjectData::~DynamicObjectData() = default;

// The body database is passed as a raw pointer and stays owned by this entry, so it is good only
// while the entry is in the cache.
SceneModelSource::ObjectData::ModelStart SceneModelLoader::DynamicObjectData::model_start() const
{
    return {object_file,    material_config,      viewport_mask,         body_database.get(),
            object_settings, effect_surface_index, effect_spawner_index};
}

SceneModelLoader::SceneModelLoader() = default;

// The purge has an empty keep set and is forced, so cached entries go whatever their counts say.
// Each projection texture was retrieved once and is given back once; if the texture cache is
// already gone, there is nothing to give back to.
SceneModelLoader::~SceneModelLoader()
{
    purge_all({});
    if (TextureCache *textures = TextureCache::instance()) {
        for (const auto &[name, texture] : _projection_textures)
            textures->release(texture);
    }
}

// For example, "units/box" with a configuration whose text is "red" gives "units/boxred". The
// separate entries matter because materials are applied to the shared models themselves, so one
// copy could not serve both configurations.
std::string SceneModelLoader::model_file_key(const std::string &file, idstring materials)
{
    return file + materials.s(); // one file under two material configurations is two entries
}

// Looks up without loading. The pointer is borrowed from the cache and dies when the entry is
// released or purged.
SceneModelLoader::DynamicObjectData *SceneModelLoader::cached(const std::string &name) const
{
    const auto found = _object_cache.find(name);
    return found != _object_cache.end() ? found->second.get() : nullptr;
}

namespace {

// The model file's entry of type "model", else the name as a path.
Archive open_model_archive(const std::string &name)
{
    const DatabaseEntry *entry = MainDatabase::lookup(idstring("model"), idstring(name));
    if (entry != nullptr && entry->valid()) // the database first: it is where the cooked files are
        return open_main_database_entry(*entry, "r");
    // Without a file system the result is an empty archive, which the caller catches with its
    // validity test instead of a null check.
    VirtualFileSystem *files = VirtualFileSystem::instance();
    return files != nullptr ? files->open(data_path(name), "r", std::string(), 0) : Archive();
}

// Gives null when there is no world yet, and models loaded at that time then get a null light set.
// The const is cast away because the models' field takes a mutable pointer.
LightSet *world_light_set()
{
    World *world = World::instance();
    return world != nullptr ? const_cast<LightSet *>(&world->lights()) : nullptr;
}

} // namespace

// Returns the cached file, or loads and sets it up on first use. On a hit, prepare and owner have
// no effect: the name prefix and materials stay as the first caller set them. Null means the file
// could not be opened or read; nothing is cached then, so the next call tries again.
SceneModelLoader::VkoDatabase *SceneModelLoader::open_model_file(const DynamicObjectData &data, bool prepare,
                                                                 idstring owner)
{
    const std::string key = data.model_file_key();
    if (const auto found = _vesko_cache.find(key); found != _vesko_cache.end())
        return found->second.get();
    Archive archive = open_model_archive(data.model_file);
    if (!Archive::valid(archive)) {
        WRN << "[SceneModelLoader]Failed opening vesko file: " << data.model_file << " not found. " << std::endl;
        return nullptr;
    }
    // Stays outside the cache until the read has succeeded, so a failed read destroys the
    // half-filled database and leaves no entry behind. Exceptions of other types than the two
    // caught pass on to the caller.
    auto loaded = std::make_unique<VkoDatabase>();
    try {
        loaded->objects->load_content(archive);
    } catch (const std::range_error &error) { // a broken file is the read's failure, not the caller's
        ERR << "[SceneModelLoader] " << error.what() << std::endl;
        return nullptr;
    } catch (const ErrorWithCStack &error) {
        ERR << "[SceneModelLoader] " << error.what() << std::endl;
        return nullptr;
    }
    VkoDatabase &file = *_vesko_cache.emplace(key, std::move(loaded)).first->second;
    LightSet *lights = world_light_set();
    for (PersistentObject *object : file.objects->objects()) {
        if (auto *model = dynamic_cast<Model *>(object)) // their clones inherit the World's lights
            model->light_set = lights;
        if (auto *node = dynamic_cast<Object3D *>(object)) {
            node->set_name_prefix(owner); // names stay apart when two owners load one file
            if (node->name() != idstring())
                file.object_map.emplace(node->name(), node); // the first of a name stays
        }
        // With several tags in one file the last one wins, since each overwrites the one before,
        // unlike the name map above, where the first stays.
        if (auto *tag = dynamic_cast<AuthorTag *>(object)) {
            file.author_tag = idstring(tag->first());
            file.author_text = tag->second();
        }
        file.estimate(*object);
    }
    if (data.material_config != idstring() && MaterialConfigurationCache::instance() != nullptr) {
        MaterialManager *configuration = MaterialConfigurationCache::instance()->retrieve(data.material_config);
        if (configuration != nullptr) {
            file.material_configuration = configuration;
            // Records the hold taken by the retrieve above, so that a later preload of the same
            // configuration finds it here and does not hold it twice.
            file.held_configurations.push_back(configuration);
            ImmediateRenderState immediate; // the shared models take their materials before any clone is made
            file.apply(*configuration, prepare);
        }
    }
    return &file;
}

void SceneModelLoader::register_orientation(VkoDatabase &model_file, idstring orientation, const std::string &object_file)
{
    // Gives null both for a name that is not in the map and for an entry that is not an Object3D.
    const auto object_of = [&](idstring name) -> Object3D * {
        const auto found = model_file.object_map.find(name);
        return found != model_file.object_map.end() ? dynamic_cast<Object3D *>(found->second) : nullptr;
    };
    Object3D *added = object_of(orientation);
    for (const auto &[name, file] : model_file.orientation_registrations) {
        // Names registered earlier must still resolve in the file's map; one that no longer does
        // raises an assertion before the new name is stored.
        Object3D *obj3d = object_of(name);
        if (obj3d == nullptr)
            raise_assertion(SOURCE, __LINE__, "obj3d", "Unable to find node which existed previously");
        if (added != nullptr &&
            (obj3d == added || Object3D::descends_from(obj3d, added) || Object3D::descends_from(added, obj3d)))
            break;
    }
    // Registering the same orientation again replaces the object file stored for it.
    model_file.orientation_registrations[orientation] = object_file;
}

// Does nothing for a name already cached, even if prepare or owner differ from the first call. A
// failed read is logged and not raised, so the caller is not told.
void SceneModelLoader::preload(const std::string &name, bool prepare, idstring owner)
{
    if (cached(name) != nullptr)
        return;
    const DynamicObjectData *data = read_object_file(name, prepare, owner);
    if (data == nullptr) {
        ERR << "[SceneModelLoader]Failed preloading object with filename: " << name << std::endl;
        return;
    }
    if (data->animation_set != idstring()) // loaded now, before the first unit asks
        animation::AnimationManager::instance()->animation_set(data->animation_set);
}

// Adds a further configuration to a model file that is already loaded. Both the object data and
// its model file must be in their caches, otherwise it raises; a configuration that cannot be
// retrieved is skipped silently.
void SceneModelLoader::preload_material_config(const std::string &name, idstring configuration_name)
{
    DynamicObjectData *data = cached(name);
    if (data == nullptr)
        raise_assertion(SOURCE, __LINE__, "it != _object_cache.end()",
                        "Need to preload unit before preloading a material config.");
    const std::string key = data->model_file_key();
    const auto found = _vesko_cache.find(key);
    if (found == _vesko_cache.end())
        raise_assertion(SOURCE, __LINE__, "dit != _vesko_cache.end()",
                        "Could not find vesko in cache, vesko cache name: " + key);
    MaterialConfigurationCache *cache = MaterialConfigurationCache::instance();
    MaterialManager *configuration = cache != nullptr ? cache->retrieve(configuration_name) : nullptr;
    if (configuration == nullptr)
        return;
    VkoDatabase &file = *found->second;
    // Compares by pointer, so this relies on the cache handing out the same manager for the same
    // name. It also catches the configuration that was applied when the file was opened.
    if (std::find(file.held_configurations.begin(), file.held_configurations.end(), configuration) !=
        file.held_configurations.end()) {
        cache->unretrieve(configuration); // held once per file: give back the second hold
        INF << "Material configuration already preloaded: " << configuration_name.s() << " object file: " << name
            << std::endl;
        return;
    }
    file.held_configurations.push_back(configuration);
    file.apply(*configuration, true);
}

// Unlike the queries below, this loads the object file when it is not cached, with prepare on and
// no owner. The node lives inside the cache entry, so the pointer must not be kept past a release
// or purge of that name.
const Node *SceneModelLoader::object_node(const std::string &name)
{
    DynamicObjectData *data = cached(name);
    if (data == nullptr)
        data = read_object_file(name, true, idstring());
    if (data == nullptr) {
        ERR << "[SceneModelLoader]Failed loading object with filename: " << name << std::endl;
        return nullptr;
    }
    return &data->object_node;
}

// The name must have been loaded before: a miss raises here, while the next two queries answer
// with an empty name or with the name they were given.
idstring SceneModelLoader::animation_set_name(const std::string &name) const
{
    const DynamicObjectData *od = cached(name);
    if (od == nullptr)
        raise_assertion(SOURCE, __LINE__, "od", "");
    return od->animation_set;
}

idstring SceneModelLoader::material_config(const std::string &name) const
{
    const DynamicObjectData *data = cached(name);
    return data != nullptr ? data->material_config : idstring();
}

std::string SceneModelLoader::data_tree_path(const std::string &name) const
{
    const DynamicObjectData *data = cached(name);
    return data != nullptr ? data->data_tree_path : name;
}

// Several spawners sharing one effect give a single entry, and a name that is not cached gives an
// empty set.
std::set<idstring> SceneModelLoader::collect_spawner_effects(const std::string &name) const
{
    std::set<idstring> effects;
    if (const DynamicObjectData *data = cached(name)) {
        for (const auto &[object, spawner] : data->effect_spawners)
            effects.insert(spawner->effect);
    }
    return effects;
}

// Two names that share a model file give one database. Names without cached data or without a
// loaded file are skipped, and the pointers stay owned by the cache.
std::set<ObjectDatabase *> SceneModelLoader::collect_model_databases(const std::set<std::string> &names) const
{
    std::set<ObjectDatabase *> databases;
    for (const std::string &name : names) {
        const DynamicObjectData *data = cached(name);
        // The end iterator stands for both misses, no object data and no model file, so one test
        // covers them.
        const auto file = data != nullptr ? _vesko_cache.find(data->model_file_key()) : _vesko_cache.end();
        if (file != _vesko_cache.end())
            databases.insert(file->second->objects.get());
    }
    return databases;
}

// Lowers the model file's count but leaves the file cached; the caller decides whether it goes.
// The count must be lowered first, because the key is read from the entry being erased.
void SceneModelLoader::erase_object_data(std::map<std::string, std::unique_ptr<DynamicObjectData>>::iterator it)
{
    if (const auto file = _vesko_cache.find(it->second->model_file_key()); file != _vesko_cache.end())
        --file->second->reference_count;
    _object_cache.erase(it);
}

// Meshes copied from the file's producers go with it: their keys are the
// producers' addresses, which a later file may reuse.
void SceneModelLoader::erase_model_file(std::map<std::string, std::unique_ptr<VkoDatabase>>::iterator it)
{
    // Must run before the erase, while the producers still exist to be listed.
    CollisionMeshDB::purge(it->second->objects->objects());
    _vesko_cache.erase(it);
}

void SceneModelLoader::release(const std::string &name)
{
    const auto it = _object_cache.find(name);
    if (it == _object_cache.end() || it->second->reference_count != 0) // scene models still built from it
        return;
    // Copied out because the next call destroys the data it comes from. If two object files share
    // a model file with a count of 2, releasing the first leaves 1 and the file stays; releasing
    // the second leaves 0 and the file goes.
    const std::string key = it->second->model_file_key();
    erase_object_data(it);
    if (const auto file = _vesko_cache.find(key); file != _vesko_cache.end() && file->second->reference_count == 0)
        erase_model_file(file);
}

// Works in two passes, since several object files may need one model file and that is known only
// after all of them are checked. Say A is in keep, B has a count of 1 and C has 0: unforced, C
// goes and the files of A and B stay; forced, B goes too. The second pass goes by the needed keys
// and not by the files' own counts.
void SceneModelLoader::purge(const std::set<std::string> &keep, bool force)
{
    std::set<std::string> needed;
    for (auto it = _object_cache.begin(); it != _object_cache.end();) {
        // Taken before the erase, which invalidates the current iterator but not the others of the
        // map.
        const auto next = std::next(it);
        // A kept object file keeps its model file too, whatever else is purged.
        if ((!force && it->second->reference_count != 0) || keep.count(it->first) != 0)
            needed.insert(it->second->model_file_key());
        else
            erase_object_data(it);
        it = next;
    }
    for (auto it = _vesko_cache.begin(); it != _vesko_cache.end();) {
        const auto next = std::next(it);
        if (needed.count(it->first) == 0)
            erase_model_file(it);
        it = next;
    }
}

void SceneModelLoader::purge_all(const std::set<std::string> &keep)
{
    _clone_manager.clear(); // first: the clones point into the files purged next
    purge(keep, true);
}

void SceneModelLoader::purge_unused(const std::set<std::string> &keep)
{
    if (_clone_manager.empty()) // a waiting model's set keeps its id, which a new one must not take
        _clone_manager.clear();
    purge(keep, false);
}

// Lists the names with a nonzero count, the same ones an unforced purge spares without being told
// to.
std::set<std::string> SceneModelLoader::in_use() const
{
    std::set<std::string> names;
    for (const auto &[name, data] : _object_cache)
        if (data->reference_count != 0)
            names.insert(name);
    return names;
}

void SceneModelLoader::release_model(ps3_name_collision::SceneModel *model)
{
    if (model == nullptr) { // told, not raised: releasing runs in teardown paths
        ERR << assertion_message(SOURCE, RELEASE_MODEL_LINE, "model", "") << std::endl;
        return;
    }
    // The kind is checked before the cast because a model may carry object data of another type,
    // which has no count here. The entry stays cached even at zero, until a release by name or a
    // purge takes it.
    if (ObjectData *data = model->object_data(); data != nullptr && data->is_kind_of(DynamicObjectData::TYPE_ID))
        --static_cast<DynamicObjectData *>(data)->reference_count;
    // A negative handle means there is nothing to release in the clone manager.
    if (model->registry_handle() >= 0)
        _clone_manager.release(uint32_t(model->registry_handle()));
}

// Each texture is retrieved once and then served from the map, so repeated calls add no further
// holds, and prepare and type count only on the first successful call. A failed retrieve is not
// stored and is tried again next time.
Texture *SceneModelLoader::projection_texture(idstring name, bool prepare, int32_t type)
{
    if (const auto found = _projection_textures.find(name); found != _projection_textures.end())
        return found->second;
    TextureCache *textures = TextureCache::instance();
    Texture *texture = textures != nullptr ? textures->retrieve_texture(name, prepare, type) : nullptr;
    if (texture != nullptr)
        _projection_textures.emplace(name, texture);
    return texture;
}

} // namespace vko
