/*
 * Keeps together the parts of one model in the World: objects, bodies, constraints, lights,
 * culling groups, animation clocks and materials. Loading adds the parts, then finish_loading
 * picks the level of detail, registers occluders and search entries and runs a first update. After
 * that a frame calls update_before_physics and update_after_physics, which share one
 * dependency-sorted update list and a cursor into it. Both passes skip a model at rest; mark_dirty
 * wakes it and refresh_moving can let it rest again. Raw pointers in the lists are borrowed, so
 * the destructor takes parts down in a fixed order.
 */
#include "scene/scenemodel.h"

#include "animation/scenemodelanimator.h"
#include "navigation/searchmap.h"
#include "physics/body.h"
#include "physics/bodydatabase.h"
#include "physics/builder.h"
#include "physics/cloth.h"
#include "physics/constraint.h"
#include "physics/constraintmanager.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicssettings.h"
#include "physics/vehicleinterface.h"
#include "scene/cullingmanager.h"
#include "scene/effectsurface.h"
#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "scene/morphtargetinterface.h"
#include "scene/objectsettings.h"
#include "scene/rope.h"
#include "scene/scenemanager.h"
#include "scene/scenemodelworld.h"

#include "veskox/channels/controller.h"
#include "veskox/render/model.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/sound/soundinstance.h"
#include "veskox/time/playbackclock.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/utility/utility.h"

#include "lauxlib.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>

namespace ps3_name_collision {

namespace {

const char *const SOURCE = "scenemodel"; // the source the model's checks name
constexpr int LINE_MATERIAL_CONFIG = 89; // the lines the model's checks report
constexpr int LINE_MORPH_TARGET = 198;
constexpr int LINE_SET_MATERIAL_CONFIG = 190;
constexpr int LINE_ATTACH = 1041;
constexpr int LINE_RENDER = 362;
const char *const NOT_MOVING = "not_moving";

// The scene of the World the models stand in; null without a World.
SceneManager *world_scene()
{
    // World lights and culling groups are reached through here, so callers must allow for null: a
    // model can be built or destroyed while no World stands.
    SceneModelWorld *world = SceneModelWorld::instance();
    return world != nullptr ? &world->model_scene() : nullptr;
}

// The slot the object data gives the name in a list of that size; -1 without one.
int32_t indexed_slot(const std::map<vko::idstring, int32_t> *index, size_t size, vko::idstring name)
{
    if (index == nullptr)
        return -1;
    // The index is data from the file while the list is filled at run time, so the slot is checked
    // against both ends. With 3 entries in the list, a stored 3 or -2 gives -1 just like an
    // unknown name.
    const auto found = index->find(name);
    return found != index->end() && found->second >= 0 && size_t(found->second) < size ? found->second : -1;
}

// Counts layout changes program-wide; models are built on loading threads.
std::atomic<uint64_t> g_layout_changes{1};

} // namespace

// Relaxed order is enough for a bare counter: no increment is lost between threads, but reading it
// makes no other memory visible. A caller can compare it with a value kept earlier to see whether
// body lists changed.
uint64_t SceneModel::layout_changes() { return g_layout_changes.load(std::memory_order_relaxed); }

void SceneModel::note_layout_change() { g_layout_changes.fetch_add(1, std::memory_order_relaxed); }

SceneModel::SceneModel() = default;

// Settings and index maps are kept as pointers, not copies, so what they point to must live as
// long as the model. Materials are fetched first; a configuration that cannot be found ends the
// construction there.
SceneModel::SceneModel(vko::SceneModelSource &loader, vko::SceneModelSource::ObjectData &data, vko::idstring name)
    : _loader(&loader), _object_data(&data), _name(name)
{
    const vko::SceneModelSource::ObjectData::ModelStart start = data.model_start();
    if (start.material_config != vko::idstring())
        retrieve_material_configuration(start.material_config, name);
    _body_database = start.body_database;
    _object_settings = &start.object_settings;
    _object_file = start.object_file;
    _effect_surface_index = &start.effect_surface_index;
    _effect_spawner_index = &start.effect_spawner_index;
    if (SceneManager *world = world_scene()) {
        // This unnamed group has to be the first one added: group_entry takes entry 0 for the
        // default and finds the named groups from entry 1 on.
        const uint32_t mask = uint32_t(start.viewport_mask);
        add_graphic_group(vko::idstring(), world->culling_manager().create_group(nullptr, mask, true, nullptr, nullptr),
                          true);
    }
}

void SceneModel::retrieve_material_configuration(vko::idstring configuration, vko::idstring owner)
{
    vko::MaterialConfigurationCache *cache = vko::MaterialConfigurationCache::instance();
    // A missing cache and an unknown configuration both end as null and raise the same assertion.
    // The configuration name is stored after that check, so it stays unset when the retrieval
    // failed.
    _material_manager = cache != nullptr ? cache->retrieve(configuration) : nullptr;
    if (_material_manager == nullptr)
        vko::raise_assertion(SOURCE, LINE_MATERIAL_CONFIG, "_material_manager",
                             std::string("Failed retrieving material config: ") + configuration.c_str() +
                                 " for object: " + owner.c_str());
    _material_config = configuration;
}

// In the order the parts depend on each other: what the bodies and joints
// hold first, the clones the World's sets name before the loader deletes
// them, the configuration the materials came from last.
SceneModel::~SceneModel()
{
    // Constraints, bodies and sounds go while the objects they refer to still exist; those are let
    // go further down, through the loader and with _owned.
    release_dynamic_parts();
    _morph_targets.clear();
    _animator.reset();
    leave_world();
    if (_loader != nullptr)
        _loader->release_model(this);
    _cloths.clear();
    _owned.clear();
    _effect_spawners.clear();
    _animations.clear();
    _occluders.clear();
    // The current configuration joins the earlier ones so that a single loop gives back one
    // retrieval for each configuration this model took. A configuration retrieved twice stands in
    // the list twice and is given back twice.
    if (_material_manager != nullptr)
        _previous_configurations.push_back(_material_manager);
    if (_previous_configurations.empty() || !vko::MaterialConfigurationCache::exists())
        return;
    for (vko::MaterialManager *configuration : _previous_configurations) {
        // The try stands inside the loop, so one configuration that fails to be given back does
        // not keep the following ones from their turn.
        try {
            vko::MaterialConfigurationCache::instance()->unretrieve(configuration);
        } catch (const std::exception &error) { // destructors never throw
            vko::ERR << "[SceneModel] " << error.what() << std::endl;
        }
    }
}

void SceneModel::leave_world()
{
    _groups.clear();
    if (SceneManager *world = world_scene())
        for (vko::Light *light : _lights)
            world->remove_model_light(*light);
}

Body &SceneModel::add_body(std::unique_ptr<Body> body)
{
    // The list is chosen while body still owns the object; after the move below, body is null and
    // could not be asked. Phantoms and bodies are numbered separately, so a phantom does not shift
    // the index of a body.
    std::vector<std::unique_ptr<Body>> &list = body->phantom() ? _phantoms : _bodies;
    list.push_back(std::move(body));
    note_layout_change();
    return *list.back();
}

Body &SceneModel::add_script_body(lua_State *L, vko::PhysicsScene &scene, const vko::Matrix4 &at)
{
    // The short form has the name at 2 and the shape from 3 on; the full form has name, template,
    // position, four rotation numbers and the shape from 9 on. lua_type looks at the actual type,
    // so a string such as '1' at 5 does not select the full form.
    if (lua_type(L, 5) == LUA_TNUMBER) // the rotation's first float: the full form
        return add_placed_script_body(L, scene);
    const vko::idstring name(luaL_checkstring(L, 2));
    // The short form makes a template that carries nothing but the object's name, leaving the
    // other values at their defaults, and needs no entry in the physics settings.
    auto tmpl = std::make_unique<vko::BodyTemplate>();
    tmpl->name = name;
    return add_owned_body(L, scene, name, std::move(tmpl), at, 3);
}

Body &SceneModel::add_placed_script_body(lua_State *L, vko::PhysicsScene &scene)
{
    const vko::idstring name(luaL_checkstring(L, 2));
    const vko::idstring template_name(luaL_checkstring(L, 3));
    const vko::Vector3 position = vko::script::vector3_at(L, 4);
    const vko::GQuat rotation(float(luaL_checknumber(L, 5)), float(luaL_checknumber(L, 6)),
                              float(luaL_checknumber(L, 7)), float(luaL_checknumber(L, 8)));
    const float place[] = {position.x, position.y, position.z, rotation.x, rotation.y, rotation.z, rotation.w};
    // One infinite or NaN value among the seven is enough to refuse the body, and this happens
    // before a template is copied or an object made.
    if (!std::all_of(std::begin(place), std::end(place), [](float v) { return std::isfinite(v); }))
        luaL_error(L, "add_body: the place of '%s' is not finite", name.c_str()); // no actor could stand there
    const vko::PhysicsSettings *settings = vko::PhysicsSettings::instance();
    const vko::BodyTemplate *found = settings != nullptr ? settings->body_template(template_name) : nullptr;
    if (found == nullptr) // a body cannot exist without its template
        luaL_error(L, "add_body: no body template named '%s'", template_name.c_str());
    // The body gets a copy, so the name filled in below does not change the shared template in the
    // settings.
    auto tmpl = std::make_unique<vko::BodyTemplate>(*found);
    if (tmpl->name == vko::idstring())
        tmpl->name = template_name;
    vko::Matrix4 at;
    rotation.to_matrix(at);
    at.set_translation(position);
    return add_owned_body(L, scene, name, std::move(tmpl), at, 9);
}

Body &SceneModel::add_owned_body(lua_State *L, vko::PhysicsScene &scene, vko::idstring object_name,
                                 std::unique_ptr<vko::BodyTemplate> tmpl, const vko::Matrix4 &at, int shape_index)
{
    // The shape is read and checked before anything is added to the model, so an argument without
    // size leaves the lists as they were.
    auto builder = std::make_shared<vko::ShapeBuilder>("add_body");
    builder->add_script_shape(L, shape_index);
    if (builder->shapes().empty())
        luaL_error(L, "add_body: the shape of '%s' has no size", object_name.c_str());
    builder->set_body_template(std::move(tmpl));

    auto object = std::make_shared<vko::Object3D>();
    object->set_name(object_name);
    object->set_local_matrix(at);
    Body &body = add_body(builder->create_body(scene, object.get()));
    // The lists take plain pointers, while _owned keeps the object and the builder alive. The
    // destructor drops the bodies before _owned, so a body does not outlast the object it was
    // created for.
    _update_list.push_back(object.get());
    _update_list.push_back(&body);
    _owned.push_back(std::move(object));
    _owned.push_back(std::move(builder));
    // The count keeps is_moving true while it is 1 or more, and an update lowers it by one. A
    // count of 10 therefore covers ten updates after adding; a longer request already running is
    // kept by the max.
    _counter = std::max(_counter, 10); // not mark_dirty: the unit refreshes itself after adding
    return body;
}

void SceneModel::add_effect_surface(std::unique_ptr<vko::EffectSurface> surface)
{
    // The raw pointers are taken before ownership moves into _owned. The order of adding matters,
    // since the index from the object data names a surface by its position in this list.
    _effect_surfaces.push_back(surface.get());
    _renderables.push_back(&surface->renderable());
    _owned.push_back(std::shared_ptr<vko::EffectSurface>(std::move(surface)));
}

void SceneModel::add_effect_spawner(std::shared_ptr<effects_tng::EffectSpawner> spawner)
{
    _effect_spawners.push_back(std::move(spawner));
}

effects_tng::EffectSpawner *SceneModel::effect_spawner_at(size_t index) const
{
    // Out of range gives null, so a caller may pass an index it got from data without testing it
    // first.
    return index < _effect_spawners.size() ? _effect_spawners[index].get() : nullptr;
}

vko::EffectSurface *SceneModel::effect_surface(vko::idstring name) const
{
    const int32_t slot = indexed_slot(_effect_surface_index, _effect_surfaces.size(), name);
    return slot >= 0 ? _effect_surfaces[size_t(slot)] : nullptr;
}

effects_tng::EffectSpawner *SceneModel::effect_spawner(vko::idstring name) const
{
    const int32_t slot = indexed_slot(_effect_spawner_index, _effect_spawners.size(), name);
    return slot >= 0 ? _effect_spawners[size_t(slot)].get() : nullptr;
}

void SceneModel::add_object(vko::idstring name, vko::Object3D *object)
{
    // try_emplace leaves an existing entry alone and reports it, which separates a new name from
    // one filled again. With a, b and c added, filling b again puts the new object at index 1 and
    // leaves c at 2.
    auto [entry, added] = _objects.try_emplace(name, object);
    if (added) {
        _ordered.push_back(object);
        return;
    }
    // A name filled again keeps its index, which every model of the file shares.
    std::replace(_ordered.begin(), _ordered.end(), entry->second, object);
    entry->second = object;
}

int32_t SceneModel::object_index(vko::idstring name) const
{
    vko::Object3D *found = object(name);
    if (found == nullptr)
        return -1;
    // The map gives the object but not its place, so the place is found by a linear search on the
    // pointer. Callers that need it often should keep the result.
    return static_cast<int32_t>(std::find(_ordered.begin(), _ordered.end(), found) - _ordered.begin());
}

vko::Object3D *SceneModel::object(vko::idstring name) const
{
    auto found = _objects.find(name);
    return found != _objects.end() ? found->second : nullptr;
}

void SceneModel::set_enabled(bool enabled)
{
    // Without this test a second disable would run the switches again, and switch_animations would
    // then record the already paused clocks as stopped, so that they would not resume.
    if (enabled == _enabled)
        return;
    _enabled = enabled;
    switch_lights(enabled);
    set_visible(enabled);
    if (!enabled && _vehicle != nullptr) // off before its bodies go, on after they are back
        _vehicle->set_active(false);
    switch_bodies(enabled);
    switch_animations(enabled);
    set_occluders_enabled(enabled);
    set_search_entries_enabled(enabled);
    set_ambient_sounds_playing(enabled);
    if (enabled && _vehicle != nullptr)
        _vehicle->set_active(true);
    if (!enabled && _constraints_dirty) // no update will come to refresh them while disabled
        refresh_constraints();
    vko::sort_by_dependencies(_update_list.begin(), _update_list.end());
}

void SceneModel::switch_lights(bool enabled)
{
    // Lights are registered with the World's scene and not with the model, so they have to be
    // taken out one by one; hiding the culling groups does not reach them.
    SceneManager *world = world_scene();
    if (world == nullptr)
        return;
    for (vko::Light *light : _lights) {
        if (enabled)
            world->add_model_light(*light);
        else
            world->remove_model_light(*light);
    }
}

void SceneModel::set_occluders_enabled(bool enabled)
{
    if (!enabled) { // the occlusion manager's entries go; they are made anew from the objects
        _occluders.clear();
        return;
    }
    SceneModelWorld *world = SceneModelWorld::instance();
    // A list that is not empty means the occluders are already registered, so enabling twice does
    // not add them twice.
    if (!_occluders.empty() || world == nullptr || world->occlusion_manager() == nullptr)
        return;
    for (vko::Object3D *object : _occluder_objects) {
        // The box is given as a centre and half its size. Bounds from (0,0,0) to (2,4,2) give the
        // local centre (1,2,1), moved into the world by the object's matrix, and the half size
        // (1,2,1).
        const vko::BoundingVolume &volume = object->local_bounding_volume();
        vko::Matrix4 box = object->world_matrix();
        // Centred on its bounds, which need not be centred on the object.
        box.set_translation(object->world_matrix().transform_point((volume.min + volume.max) * 0.5f));
        _occluders.push_back(world->occlusion_manager()->add_occluder(box, (volume.max - volume.min) * 0.5f, true));
    }
}

void SceneModel::add_search_entry(vko::SearchMap &map, vko::Object3D *object)
{
    // The map is held weakly, so the model does not keep it alive. Nothing is registered here;
    // that happens in set_search_entries_enabled.
    _search_entries.push_back({vko::WeakPointer<vko::SearchMap>(&map), object});
}

void SceneModel::set_search_entries_enabled(bool enabled)
{
    for (SearchEntry &entry : _search_entries) {
        // A handle of -1 means not registered. Testing it in both directions makes repeated calls
        // harmless: an entry is added once and removed once.
        vko::SearchMap *map = entry.map.get();
        if (map == nullptr) { // its slot went with the map
            entry.handle = -1;
        } else if (enabled && entry.handle == -1 && entry.object != nullptr) { // the data may name no object of the model
            entry.handle = map->add(entry.object, weak_search_unit());
        } else if (!enabled && entry.handle != -1) {
            map->remove(entry.handle);
            entry.handle = -1;
        }
    }
}

void SceneModel::set_search_unit(SceneModelOwner *unit)
{
    _search_unit = unit;
    // Entries already in a map are told of the new unit. The others need nothing now, because they
    // receive the unit of that moment when they are added.
    for (const SearchEntry &entry : _search_entries)
        if (vko::SearchMap *map = entry.map.get(); map != nullptr && entry.handle != -1)
            map->set_unit(entry.handle, weak_search_unit());
}

vko::WeakPointer<vko::Unit> SceneModel::weak_search_unit() const
{
    // Without a unit the map gets an empty weak pointer, and a unit that is destroyed later can be
    // noticed through the weak pointer instead of being left dangling.
    return _search_unit != nullptr ? _search_unit->weak_unit() : vko::WeakPointer<vko::Unit>();
}

void SceneModel::add_ambient_sound(vko::idstring bank, vko::idstring cue, std::unique_ptr<vko::SoundInstance> sound)
{
    _ambient_sounds.push_back({bank, cue, std::move(sound)});
}

void SceneModel::set_ambient_sounds_playing(bool playing)
{
    for (const AmbientSound &ambient : _ambient_sounds) {
        if (playing)
            ambient.sound->play();
        else
            ambient.sound->stop();
    }
}

void SceneModel::switch_bodies(bool enabled)
{
    if (enabled) {
        // Just the bodies that a disable switched off are switched on again, so one that was off
        // for another reason is not touched. The exchange empties the list first, which keeps a
        // body from being handled again by the next enable.
        for (Body *body : std::exchange(_switched_off_bodies, {}))
            body->update_enabled(Body::OWNER_BIT, true, false); // a dynamic body starts at rest
        for (const auto &phantom : _phantoms)
            phantom->update_enabled(Body::OWNER_BIT, true, true);
        if (!_switch_off_bodies) // they stayed on while the objects went on without them
            for (const auto &body : _bodies)
                body->sync_to_owner();
        return;
    }
    if (!_switch_off_bodies)
        return;
    for (const auto &body : _bodies) {
        // Normally the simulated bodies alone go off, and keyframed and fixed ones stay. With
        // _switch_off_all_bodies set, those go too, and the phantoms below with them.
        if (body->motion() == Body::DYNAMIC || _switch_off_all_bodies) {
            body->update_enabled(Body::OWNER_BIT, false, true);
            _switched_off_bodies.push_back(body.get());
        }
    }
    if (_switch_off_all_bodies)
        for (const auto &phantom : _phantoms)
            phantom->update_enabled(Body::OWNER_BIT, false, true);
}

// Disabling pauses every clock where it stands; enabling continues those
// that ran as a plain play, so a loop resumes without its loop.
void SceneModel::switch_animations(bool enabled)
{
    for (auto &[name, entry] : _animations) {
        vko::PlaybackClock &clock = *entry.clock;
        if (enabled && !entry.resume) // what was stopped before the disable stays stopped
            continue;
        clock.stop_at_target(); // a target passed meanwhile is settled before the clock is restarted
        // The flag remembers what ran before the disable: a running clock gets true and continues
        // later, a paused one gets false and is skipped by the test above when the model is
        // enabled.
        if (!enabled)
            entry.resume = !clock.paused;
        clock.restart();
        clock.paused = !enabled;
        clock.play_to = false;
        clock.looping = false;
    }
}

// ---- lookups

int32_t SceneModel::body_index(vko::idstring name) const
{
    // Bodies from the file stand first in _bodies, in the database's numbering, and those added at
    // run time follow. With 3 bodies in the database the search by name starts at 3; without a
    // database it starts at 0 and covers the whole list.
    int32_t index = vko::BodyDatabase::NOT_FOUND;
    size_t file_bodies = 0;
    if (_body_database != nullptr) {
        index = _body_database->body_index(name);
        file_bodies = size_t(_body_database->body_count());
    }
    if (index >= 0)
        return index;
    for (size_t i = file_bodies; i < _bodies.size(); ++i) // added at run time: the database never knew them
        if (_bodies[i]->name() == name)
            return int32_t(i);
    return -1;
}

Body *SceneModel::body(vko::idstring name) const
{
    // The database may number a body that this model does not hold, so a valid index is still
    // checked against the list.
    const int32_t index = body_index(name);
    return index >= 0 && size_t(index) < _bodies.size() ? _bodies[size_t(index)].get() : nullptr;
}

Body *SceneModel::phantom(vko::idstring name) const
{
    const int32_t index = _body_database != nullptr ? _body_database->phantom_index(name) : -1;
    return index >= 0 && size_t(index) < _phantoms.size() ? _phantoms[size_t(index)].get() : nullptr;
}

// The box is built in the root's frame by moving the eight corners of each object's local box
// there and taking the smallest and largest coordinates. Objects without a valid box are passed
// over, and a model without objects returns a volume with no flags set.
vko::BoundingVolume SceneModel::bounding_volume() const
{
    vko::BoundingVolume volume{};
    if (_ordered.empty())
        return volume;
    // The root's frame undone as a rotation and a translation: a scale in it stays.
    const vko::Matrix4 root = _root != nullptr ? _root->world_matrix() : vko::Matrix4::identity();
    // The inverse of a rotation is its transpose, so the matrix can be turned back without a
    // general inversion. The translation has to be rotated by that transpose before it is negated,
    // since it was applied after the rotation.
    vko::Matrix4 back = vko::Matrix4::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            back.m[r][c] = root.m[c][r];
    back.set_translation(-back.transform_vector(root.translation()));
    bool first = true;
    volume.min = {1, 1, 1}; // an inverted box until the first corner: no object with a box leaves it empty
    volume.max = {-1, -1, -1};
    for (const vko::Object3D *object : _ordered) {
        const vko::BoundingVolume &local = object->local_bounding_volume();
        if ((local.flags & vko::BoundingVolume::BOX_VALID) == 0)
            continue;
        const vko::Matrix4 to_root = object->world_matrix() * back;
        for (int corner = 0; corner < 8; ++corner) {
            // The three low bits of corner choose min or max per axis. Corner 5 is binary 101 and
            // takes max.x, min.y and max.z, so counting from 0 to 7 visits the eight corners.
            const vko::Vector3 at((corner & 1) ? local.max.x : local.min.x, (corner & 2) ? local.max.y : local.min.y,
                                  (corner & 4) ? local.max.z : local.min.z);
            const vko::Vector3 p = to_root.transform_point(at);
            volume.min = first ? p : vko::Vector3(std::min(volume.min.x, p.x), std::min(volume.min.y, p.y),
                                                  std::min(volume.min.z, p.z));
            volume.max = first ? p : vko::Vector3(std::max(volume.max.x, p.x), std::max(volume.max.y, p.y),
                                                  std::max(volume.max.z, p.z));
            first = false;
        }
    }
    for (int corner = 0; corner < 8; ++corner) {
        const vko::Vector3 at((corner & 1) ? volume.max.x : volume.min.x, (corner & 2) ? volume.max.y : volume.min.y,
                              (corner & 4) ? volume.max.z : volume.min.z);
        // The sphere is centred on the root's origin, not on the middle of the box. A box from
        // (0,0,0) to (3,4,0) has its farthest corner at distance 5 and so a radius of 5.
        volume.radius = std::max(volume.radius, at.length());
    }
    volume.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
    return volume;
}

// ---- visibility and graphic groups

void SceneModel::set_visible(bool visible)
{
    // Hiding the model does not change entry.visible. A group that was off before stays off when
    // the model is shown again, while the others return.
    for (GroupEntry &entry : _groups) // each group keeps its own flag for when the model shows again
        if (entry.group != nullptr)
            entry.group->set_visible(visible && entry.visible, true);
    _visible = visible;
}

void SceneModel::add_graphic_group(vko::idstring name, std::unique_ptr<vko::CullingGroup> group, bool visible)
{
    // The unnamed default group adds no name, which is why _group_names is one shorter than
    // _groups and group_entry adds 1 to the position it finds.
    if (name != vko::idstring())
        _group_names.push_back(name);
    _groups.push_back(GroupEntry{std::move(group), visible});
}

const SceneModel::GroupEntry *SceneModel::group_entry(vko::idstring name, const char *unknown) const
{
    // The first named group stands at 0 among the names and at 1 among the groups. A name that was
    // never added is logged, while a known one whose group is gone gives null without a message.
    const auto found = std::find(_group_names.begin(), _group_names.end(), name);
    if (found == _group_names.end()) {
        vko::ERR << "[SceneModel] " << unknown << name.c_str() << std::endl;
        return nullptr;
    }
    const size_t index = size_t(found - _group_names.begin()) + 1; // entry 0 is the default group
    return index < _groups.size() && _groups[index].group != nullptr ? &_groups[index] : nullptr;
}

void SceneModel::set_group_visibility(vko::idstring name, bool visible)
{
    // The lookup is const because group_visibility shares it. Casting that away is allowed here,
    // as the entry belongs to this model and the method itself is not const.
    auto *entry = const_cast<GroupEntry *>(group_entry(name, "Trying to set_visibility on unknown group: "));
    if (entry == nullptr)
        return;
    entry->group->set_visible(visible, true);
    entry->visible = visible;
}

bool SceneModel::group_visibility(vko::idstring name) const
{
    const GroupEntry *entry = group_entry(name, "Trying to check visibility on unknown group: ");
    return entry != nullptr && entry->visible;
}

void SceneModel::activate_graphic_group(vko::idstring name)
{
    auto *active = const_cast<GroupEntry *>(group_entry(name, "Trying to activate unknown group: "));
    if (active == nullptr)
        return;
    // A renderable belongs to one group at a time: the active group takes its members back.
    for (GroupEntry &other : _groups)
        if (&other != active && other.group != nullptr && other.group->visible())
            other.group->remove_members_of(*active->group);
    // The group is shown after the other visible groups have given up the members it shares with
    // them, so a shared renderable is not drawn through two groups.
    active->group->set_visible(true, true);
    active->visible = true;
}

void SceneModel::groups(std::vector<vko::CullingGroup *> &list) const
{
    // Groups are appended and the caller's list is not cleared, so the groups of several models
    // can be gathered in one list.
    for (const GroupEntry &entry : _groups)
        if (entry.group != nullptr)
            list.push_back(entry.group.get());
}

void SceneModel::set_object_visibility(vko::idstring name, bool visible)
{
    // An unknown name and an object that cannot be drawn both end in a null cast, and the call
    // then does nothing.
    if (auto *drawn = dynamic_cast<vko::RenderableObject3D *>(object(name)))
        drawn->set_visibility(visible);
}

void SceneModel::update_render_templates()
{
    for (vko::Object3D *each : _ordered)
        if (auto *model = dynamic_cast<vko::Model *>(each))
            model->resolve_render_templates();
}

void SceneModel::set_shadows_disabled(bool disabled)
{
    if (disabled == _shadows_disabled)
        return;
    _shadows_disabled = disabled;
    if (_object_settings == nullptr)
        return;
    for (const auto &[name, each] : _objects)
        // Only the objects the file set up; parts made at run time keep their own choice.
        if (auto *model = dynamic_cast<vko::Model *>(each); model != nullptr && _object_settings->count(name) != 0)
            model->shadows_disabled = disabled;
}

// ---- out of culling

namespace {

template <class F> void for_models(const std::vector<vko::Renderable *> &renderables, F &&f)
{
    // The list also holds renderables that are not models, such as those of effect surfaces; the
    // cast passes over them.
    for (vko::Renderable *renderable : renderables)
        if (auto *model = dynamic_cast<vko::Model *>(renderable))
            f(*model);
}

} // namespace

void SceneModel::disable_rendering_permanent(bool direct)
{
    _groups.clear(); // the names stay: a group asked for later is quietly gone
    if (!direct)
        return;
    // This is a copy of the list at this moment. A renderable added to the model afterwards is not
    // part of what render draws.
    _direct_renderables = _renderables;
    // Drawn without culling groups now, so each model tests its own visibility.
    for_models(_direct_renderables, [](vko::Model &model) { model.skip_visibility_test = false; });
}

void SceneModel::detach()
{
    // The list for direct drawing has to be filled before the model counts as detached, because
    // render accepts the model from then on.
    disable_rendering_permanent(true);
    _detached = true;
}

void SceneModel::render(vko::RenderDevice *device)
{
    if (!_detached)
        vko::raise_assertion(SOURCE, LINE_RENDER, "_detached",
                             "SceneModel::render should never get called if it's not detached.");
    if (!_enabled || !_visible)
        return;
    for (vko::Renderable *renderable : _direct_renderables)
        renderable->render(device);
}

void SceneModel::set_draw_without_culling(bool on)
{
    // Until disable_rendering_permanent has run with direct set, _direct_renderables is not filled
    // from the model's renderables, so this call belongs after detach.
    for_models(_direct_renderables, [on](vko::Model &model) { model.skip_visibility_test = on; });
}

// Kept by each model until set again: the model stores nothing of it.
void SceneModel::set_force_sort_depth(float depth)
{
    for_models(_direct_renderables, [depth](vko::Model &model) { model.fixed_view_depth = depth; });
}

// ---- moving state

void SceneModel::mark_dirty(int32_t n)
{
    _counter = std::max(_counter, n); // the longest request wins; shorter ones do not cut it
    // The unit is told of a change from rest to motion and not of a repeated request, so calling
    // this every frame for a moving model costs little.
    if (_moving)
        return;
    _moving = true;
    if (_unit != nullptr)
        _unit->refresh_awake();
}

bool SceneModel::is_moving()
{
    // The pointers are compared, not the texts. The resting answer must therefore pass NOT_MOVING
    // itself, as another literal spelled the same might count as moving.
    const auto answer = [this](const char *reason) {
        _moving_reason = reason;
        return reason != NOT_MOVING;
    };
    // The first test that holds supplies the reason, so the order decides which one is reported
    // when several apply. The simple flags come before the walks over animations, bodies and
    // cloths.
    if (_counter >= 1)
        return answer("has_counter");
    if (_vehicle != nullptr)
        return answer("has_vehicle");
    if (_animator != nullptr && _animator->enabled())
        return answer("has_animator");
    if (_linked_to_workspace)
        return answer("is_linked");
    if (_link_parent != nullptr && _link_parent())
        return answer("is_linked");
    for (auto &[name, entry] : _animations)
        if (is_running(entry))
            return answer("animation_is_playing");
    for (const auto &body : _bodies) {
        const vko::px::Actor *actor = body->actor();
        // A keyframed body follows its object and a fixed one has a static
        // actor, which never sleeps: only the simulated ones move the model.
        if (actor != nullptr && body->motion() == Body::DYNAMIC && (!actor->is_sleeping() || body->interpolating()))
            return answer("has_active_body");
    }
    for (const auto &cloth : _cloths)
        if (cloth->active())
            return answer("has_active_cloth");
    if (!_ropes.empty())
        return answer("has_enabled_rope");
    for (const vko::Object3D *root : _roots)
        if (root->dirty())
            return answer("has_dirty_root");
    const int32_t slot = _unit != nullptr ? _unit->slot() : -1;
    if (slot >= 2 && slot <= 4) // kept: data may rely on these slots never resting
        return answer("animation_is_playing");
    return answer(NOT_MOVING);
}

void SceneModel::refresh_moving()
{
    // This evaluates the full set of reasons and can also put the model to rest, unlike
    // mark_dirty, which can just wake it. The unit hears of it when the answer has changed.
    const bool moving = is_moving();
    if (moving == _moving)
        return;
    _moving = moving;
    if (_unit != nullptr)
        _unit->refresh_awake();
}

void SceneModel::set_link_parent(std::function<bool()> parent_moving) { _link_parent = std::move(parent_moving); }

void SceneModel::set_animator(std::unique_ptr<animation::SceneModelAnimator> animator)
{
    _animator = std::move(animator);
}

void SceneModel::set_vehicle(std::unique_ptr<vko::VehicleInterface> vehicle) { _vehicle = std::move(vehicle); }

void SceneModel::add_cloth(std::unique_ptr<Cloth> cloth)
{
    // The raw pointer goes into the update list before the move leaves cloth empty. The cloth list
    // owns it, and the destructor clears that list after the last update.
    _update_list.push_back(cloth.get()); // it follows its source and blows with the wind every frame
    _cloths.push_back(std::move(cloth));
}

int32_t SceneModel::cloth_index(vko::idstring name) const
{
    const auto found =
        std::find_if(_cloths.begin(), _cloths.end(), [name](const auto &cloth) { return cloth->name() == name; });
    return found != _cloths.end() ? int32_t(found - _cloths.begin()) : -1;
}

vko::Rope &SceneModel::add_rope(std::unique_ptr<vko::Rope> rope)
{
    // The reference is taken before the move. _ropes holds a plain pointer for lookup and
    // is_moving, while _owned keeps the rope alive for as long as the model.
    vko::Rope &added = *rope;
    _ropes.push_back(&added);
    _owned.push_back(std::shared_ptr<vko::Rope>(std::move(rope)));
    return added;
}

int32_t SceneModel::rope_index(vko::idstring name) const
{
    const auto found =
        std::find_if(_ropes.begin(), _ropes.end(), [name](const vko::Rope *rope) { return rope->rope_name() == name; });
    return found != _ropes.end() ? int32_t(found - _ropes.begin()) : -1;
}

// ---- levels of detail

namespace {

bool in_update_band(const vko::ObjectSettings &settings, int32_t level)
{
    // Both ends belong to the band: an object set to 1 and 2 is left out at level 0, updates at 1
    // and 2 and is left out again at 3.
    return settings.min_update_lod <= level && level <= settings.max_update_lod;
}

} // namespace

void SceneModel::build_lod_steps(const std::map<vko::idstring, vko::ObjectSettings> &settings)
{
    // The map is kept by address and read again by is_updated_at_lod and set_shadows_disabled, so
    // it must outlive the model.
    _object_settings = &settings;
    int32_t top = -1;
    // Levels above the highest minimum update the same objects as it: no list of their own.
    for (const auto &[name, entry] : settings)
        top = std::max(top, entry.min_update_lod);
    _lod_steps.clear();
    if (top < 0)
        return;
    // One list per level from 0 to top. If the highest minimum is 1 there are two lists: an object
    // with minimum 1 stands in the second alone, and an object without settings stands in both.
    _lod_steps.resize(size_t(top) + 1);
    for (vko::Animatable *animatable : _update_list) {
        const auto found = settings.find(animatable->name());
        for (int32_t level = 0; level <= top; ++level)
            if (found == settings.end() || in_update_band(found->second, level))
                _lod_steps[size_t(level)].push_back(animatable);
    }
    // Loading starts at level 0, so objects excluded there leave the update list now. Those that
    // belong to a farther level are still held in that level's list.
    _update_list = _lod_steps.front();
    if (top == 0) // one list: no levels, though level 0's choice stands
        _lod_steps.clear();
}

void SceneModel::finish_loading(const std::map<vko::idstring, vko::ObjectSettings> &settings)
{
    for (vko::Animatable *animatable : _update_list)
        if (auto *light = dynamic_cast<vko::Light *>(animatable))
            light->update_animation(); // placed before anything reads its bounds
    // The levels are chosen after the lights were placed, since this step can drop a light from
    // the update list. The sort further down works on the list that remains.
    build_lod_steps(settings);
    _moving = is_moving();
    set_occluders_enabled(true);
    set_search_entries_enabled(true);
    set_ambient_sounds_playing(true);
    vko::sort_by_dependencies(_update_list.begin(), _update_list.end());
    // The two passes run back to back, without a physics step between them, so that a moving
    // model's parts are in place before its first frame. A model found at rest skips both.
    update_before_physics();
    update_after_physics();
}

void SceneModel::set_lod(int32_t level)
{
    if (_lod_steps.empty())
        return;
    // With two lists a request for level 5 becomes 1. The comparison below uses the clamped value,
    // so asking for 5 again the next frame changes nothing.
    level = std::clamp(level, 0, int32_t(_lod_steps.size()) - 1); // farther levels update as the last one
    if (level == _lod)
        return;
    _lod = level;
    _update_list = _lod_steps[size_t(level)];
    if (_animator != nullptr) // it must not drive objects the new level leaves out
        _animator->refresh_objects(*this);
    // A model at rest skips its updates, so without this the objects that join at the new level
    // would keep their old place.
    mark_dirty(1);
}

bool SceneModel::is_updated_at_lod(vko::idstring object_name) const
{
    if (_object_settings == nullptr)
        return true;
    // Objects without settings update at each level, which matches how build_lod_steps fills the
    // lists.
    const auto found = _object_settings->find(object_name);
    return found == _object_settings->end() || in_update_band(found->second, _lod);
}

void SceneModel::rebuild_update_order()
{
    vko::sort_by_dependencies(_update_list.begin(), _update_list.end());
    for (auto &list : _lod_steps) // the other levels' lists too: a switch must not bring back a stale order
        vko::sort_by_dependencies(list.begin(), list.end());
    _order_dirty = false;
}

void SceneModel::refresh_constraints()
{
    // The flag is cleared before the manager is asked for, so a model without one does not come
    // back here on each update.
    _constraints_dirty = false;
    vko::ConstraintManager *manager = vko::ConstraintManager::instance();
    if (manager == nullptr)
        return;
    for (const auto &[name, id] : _constraints)
        manager->refresh(id);
}

void SceneModel::recreate_body_constraints(Body &body)
{
    vko::ConstraintManager *manager = vko::ConstraintManager::instance();
    if (manager == nullptr)
        return;
    const vko::ConstraintBody *side = &body.constraint_side();
    // A constraint counts if the body is on either side. Disabled ones are left alone here.
    for (const auto &[name, id] : _constraints) {
        const vko::Constraint &c = manager->constraint(id);
        if (manager->is_enabled(id) && (c.body_a == side || c.body_b == side))
            manager->recreate(id);
    }
}

// ---- the passes around the physics step

void SceneModel::update_before_physics()
{
    if (!_enabled)
        return;
    // A level change, waiting constraints and a stale order are handled before the test for
    // motion, so they also reach a model at rest. A level change may itself wake the model, and
    // _update_split below already sees that.
    if (_requested_lod != NO_LOD_REQUEST && _requested_lod != _lod)
        set_lod(_requested_lod);
    if (_constraints_dirty)
        refresh_constraints();
    if (_order_dirty)
        rebuild_update_order();
    // Records whether this first pass runs, so that the pass after the physics step knows whether
    // to go on from the cursor or to start at the beginning.
    _update_split = _moving;
    if (!_update_split)
        return;
    // Locals, not the members: an update may not move the list, and the
    // compiler cannot know that across the virtual call.
    const vko::Animatable *const split = vko::PhysicsDummyAnimatable::existing_instance(); // null: no list holds it
    vko::Animatable *const *const list = _update_list.data();
    const size_t end = _update_list.size();
    size_t cursor = 0;
    // The split object stands in the list among the others and marks the physics step. For a, b,
    // split, c this pass updates a and b and leaves the cursor at 2; the later pass goes on with
    // split and c. Without it the whole list runs here.
    for (; cursor < end && list[cursor] != split; ++cursor)
        list[cursor]->update_animation();
    _update_cursor = cursor;
}

void SceneModel::update_after_physics()
{
    _requested_lod = NO_LOD_REQUEST; // whatever happens: the next frame's culling asks again
    if (!_moving || !_enabled)
        return;
    if (!_update_split) // woken by the step: the whole list now
        _update_cursor = 0;
    _update_split = true;
    vko::Animatable *const *const list = _update_list.data();
    const size_t end = _update_list.size();
    for (size_t cursor = _update_cursor; cursor < end; ++cursor)
        list[cursor]->update_animation();
    _update_cursor = end;
    --_counter; // goes on below 0 while the model moves for other reasons
}

void SceneModel::update_all_now()
{
    // This goes through the list whether or not the model moves or is enabled, and touches neither
    // the cursor nor the counter, so the two regular passes are not disturbed.
    for (vko::Animatable *animatable : _update_list)
        animatable->update_animation();
}

// ---- animations

void SceneModel::add_animation(vko::idstring name, bool playing, float start_time)
{
    // A name added a second time keeps its first clock. Animatables already attached hold a
    // pointer to that clock, so replacing it would leave them with a dead one.
    if (_animations.count(name) != 0)
        return;
    // The time sources have to exist before the next line, which dereferences the game animation
    // source without a test.
    vko::TimerManager::make_default_time_sources();
    auto clock = std::make_unique<vko::PlaybackClock>(*vko::TimerManager::game_animation_time_source());
    clock->stop_at_target();
    clock->start = clock->now();
    clock->offset = start_time;
    clock->paused = !playing;
    clock->play_to = false;
    clock->looping = false;
    _animations.emplace(name, AnimationEntry{0.0f, false, std::move(clock), true});
}

void SceneModel::attach_to_animation(vko::idstring name, vko::Animatable &animatable)
{
    float length = 0.0f;
    bool animated = false;
    for (size_t i = 0; i < animatable.slot_count(); ++i) {
        if (const vko::Controller *channel = animatable.controller(i)) {
            // The longest channel decides. Ends at 1.5 and 3 give 3, and a group that already
            // lasts 4 keeps 4 when they are merged below.
            length = std::max(length, channel->end_time());
            animated = animated || channel->is_animated();
        }
    }
    // The group must have been made by add_animation before an animatable is attached to it; an
    // unknown name is an error here and not a warning.
    const auto found = _animations.find(name);
    if (found == _animations.end())
        vko::raise_assertion(SOURCE, LINE_ATTACH, "ait != _animations.end()", "Should never happen.");
    AnimationEntry &entry = found->second;
    entry.length = std::max(entry.length, length); // a group lasts as long as its longest channel
    entry.animated = entry.animated || animated;
    animatable.set_timer(entry.clock != nullptr ? entry.clock.get() : vko::TimerManager::game_animation_time_source());
}

SceneModel::AnimationEntry *SceneModel::find_animation(vko::idstring name)
{
    const auto found = _animations.find(name);
    // The script-facing calls come through here, so an unknown name costs a warning and the
    // callers then do nothing or answer 0 or false.
    if (found != _animations.end())
        return &found->second;
    vko::WRN << "[SceneModel] Could not find animation with name " << name.c_str() << " in " << _object_file
             << std::endl;
    return nullptr;
}

SceneModel::AnimationEntry *SceneModel::rebased_animation(vko::idstring name)
{
    AnimationEntry *entry = find_animation(name);
    if (entry != nullptr) { // the new command starts from where the clock shows now
        // A target that was passed in the meantime is settled first; otherwise the restart would
        // take a time beyond it as the new starting point.
        entry->clock->stop_at_target();
        entry->clock->restart();
    }
    return entry;
}

bool SceneModel::is_running(AnimationEntry &entry)
{
    vko::PlaybackClock &clock = *entry.clock;
    clock.stop_at_target();
    // A group without length has nothing to play and would otherwise keep the model awake.
    if (clock.paused || entry.length <= 0.0f)
        return false;
    if (entry.animated || clock.looping)
        return true;
    const float time = clock.time();
    // Forward play counts until the end and backward play until the start. With a length of 2,
    // speed 1 at time 2.5 has finished, speed -1 at 0.5 still runs, and speed 0 matches neither
    // side and does not count.
    return (clock.speed > 0.0f && time <= entry.length) || (clock.speed < 0.0f && time >= 0.0f);
}

void SceneModel::keep_moving() { mark_dirty(1); }

void SceneModel::anim_play(vko::idstring name, float speed)
{
    if (AnimationEntry *entry = rebased_animation(name)) {
        vko::PlaybackClock &clock = *entry->clock;
        clock.paused = false;
        clock.speed = speed;
        // The target and the loop of an earlier command are cleared, since the clock is shared by
        // all three kinds of play and would otherwise still obey them.
        clock.play_to = false;
        clock.looping = false;
        keep_moving(); // a model at rest must update for the clock to show
    }
}

void SceneModel::anim_play_to(vko::idstring name, float target, float speed)
{
    if (AnimationEntry *entry = rebased_animation(name)) {
        vko::PlaybackClock &clock = *entry->clock;
        clock.paused = false;
        clock.speed = speed;
        // Target mode and looping exclude each other, so one is set and the other cleared.
        // anim_play_loop does the same the other way round.
        clock.play_to = true;
        clock.target = target;
        clock.looping = false;
        keep_moving();
    }
}

void SceneModel::anim_play_loop(vko::idstring name, float loop_start, float loop_end, float speed)
{
    if (AnimationEntry *entry = rebased_animation(name)) {
        vko::PlaybackClock &clock = *entry->clock;
        clock.paused = false;
        clock.speed = speed;
        clock.loop_start = loop_start;
        clock.loop_end = loop_end;
        clock.looping = true;
        clock.play_to = false;
        keep_moving();
    }
}

void SceneModel::anim_set_time(vko::idstring name, float time)
{
    if (AnimationEntry *entry = rebased_animation(name)) {
        // The paused flag is left as it is: a stopped animation shows the new time and stays
        // stopped, while a running one goes on from there.
        entry->clock->offset = time;
        entry->clock->play_to = false;
        keep_moving();
    }
}

void SceneModel::anim_stop(vko::idstring name)
{
    AnimationEntry *entry = rebased_animation(name);
    if (entry == nullptr)
        return;
    vko::PlaybackClock &clock = *entry->clock;
    clock.paused = true;
    clock.play_to = false;
    clock.looping = false;
    // The restart has to come before the offset is set, because it would otherwise put the time
    // reached so far back in place of the 0.
    clock.restart();
    clock.offset = 0.0f; // a stopped animation stands at its start, not where it stopped
    // Stopping may take away the last reason to move, so the state is worked out anew instead of
    // being forced on as the play commands do.
    refresh_moving();
}

float SceneModel::anim_time(vko::idstring name)
{
    AnimationEntry *entry = find_animation(name);
    return entry != nullptr ? entry->clock->settled_time() : 0.0f;
}

bool SceneModel::anim_is_playing(vko::idstring name)
{
    AnimationEntry *entry = find_animation(name);
    return entry != nullptr && is_running(*entry);
}

bool SceneModel::anim_is_playing_to(vko::idstring name)
{
    const AnimationEntry *entry = find_animation(name);
    return entry != nullptr && entry->clock->play_to;
}

float SceneModel::anim_playing_to(vko::idstring name)
{
    const AnimationEntry *entry = find_animation(name);
    // This is the last target that was set, even after the play towards it has ended;
    // anim_is_playing_to tells whether it still applies.
    return entry != nullptr ? entry->clock->target : 0.0f;
}

float SceneModel::anim_playing_speed(vko::idstring name)
{
    const AnimationEntry *entry = find_animation(name);
    return entry != nullptr ? entry->clock->speed : 0.0f;
}

float SceneModel::anim_length(vko::idstring name)
{
    const AnimationEntry *entry = find_animation(name);
    return entry != nullptr ? entry->length : 0.0f;
}

std::vector<vko::idstring> SceneModel::anim_groups() const
{
    std::vector<vko::idstring> names;
    for (const auto &[name, entry] : _animations)
        names.push_back(name);
    return names;
}

void SceneModel::set_animation_timer(vko::Timer *timer)
{
    for (auto &[name, entry] : _animations)
        entry.clock->timer = timer;
}

void SceneModel::set_animations_enabled(bool enabled)
{
    if (_animator != nullptr && enabled)
        _animator->enable();
    else if (_animator != nullptr)
        _animator->disable();
    // An enabled animator is one of the reasons to move, so the model may wake or come to rest
    // through this call.
    refresh_moving();
}

void SceneModel::set_animatable_enabled(vko::idstring name, bool enabled)
{
    if (_animator != nullptr && enabled)
        _animator->enable_object(name);
    else if (_animator != nullptr)
        _animator->disable_object(name);
}

// ---- constraints

int32_t SceneModel::add_constraint(std::unique_ptr<vko::Constraint> constraint)
{
    vko::ConstraintManager *manager = vko::ConstraintManager::instance();
    VKO_ASSERT(manager != nullptr, "[SceneModel] no constraint manager to add a constraint to");
    // The name is copied before the constraint is moved to the manager on the next line, after
    // which constraint is null.
    const vko::idstring name = constraint->name;
    const int32_t id = manager->add(std::move(constraint), true);
    _constraints.emplace_back(name, id);
    return id;
}

int32_t SceneModel::constraint_id(vko::idstring name) const
{
    // An id is handed out just while the manager exists. Callers that got 0 or more can therefore
    // use the instance without testing it again. If two constraints share a name, the first one
    // added answers.
    for (const auto &[entry, id] : _constraints)
        if (entry == name && vko::ConstraintManager::instance() != nullptr)
            return id;
    vko::WRN << "[SceneModel] Constraint not found " << name.c_str() << std::endl;
    return -1;
}

bool SceneModel::is_constraint_enabled(vko::idstring name) const
{
    const int32_t id = constraint_id(name);
    return id >= 0 && vko::ConstraintManager::instance()->is_enabled(id);
}

void SceneModel::enable_constraint(vko::idstring name)
{
    if (const int32_t id = constraint_id(name); id >= 0)
        vko::ConstraintManager::instance()->enable(id);
}

void SceneModel::disable_constraint(vko::idstring name)
{
    if (const int32_t id = constraint_id(name); id >= 0)
        vko::ConstraintManager::instance()->disable(id);
}

// Before the bodies go, so that no joint outlives its actors. Without a
// manager the level went, and the constraints with it.
void SceneModel::remove_constraints()
{
    // The list is emptied before the first removal, so a failure part of the way through leaves no
    // ids behind that a later call would try again.
    const Constraints list = std::exchange(_constraints, {});
    vko::ConstraintManager *manager = vko::ConstraintManager::instance();
    for (size_t i = 0; manager != nullptr && i < list.size(); ++i) {
        try {
            manager->remove(list[i].second);
        } catch (const std::exception &error) { // destructors never throw
            vko::ERR << "[SceneModel] " << error.what() << std::endl;
        }
    }
}

void SceneModel::release_dynamic_parts()
{
    _decal_surfaces.clear();
    _vehicle.reset();
    remove_constraints(); // before the bodies their joints hold
    // The change is counted when there is something to drop, so destroying a model without bodies
    // does not make other readers of the counter look again.
    if (!_bodies.empty() || !_phantoms.empty())
        note_layout_change();
    _bodies.clear();
    _phantoms.clear();
    _switched_off_bodies.clear();
    _ambient_sounds.clear();
}

// ---- materials

vko::Material *SceneModel::material(vko::idstring name) const
{
    // What the model was assigned under this name comes before the configuration's own material,
    // so copies made for this model win. An empty assignment falls through to the manager.
    const auto assigned = _materials.find(name);
    if (assigned != _materials.end() && !assigned->second.empty())
        return assigned->second.front();
    if (_material_manager == nullptr)
        return nullptr;
    return _material_manager->find_with_program_wide(name);
}

const std::vector<vko::Material *> &SceneModel::materials_named(vko::idstring name) const
{
    // One shared empty vector lets the method return a reference even when the name is unknown.
    static const std::vector<vko::Material *> none;
    const auto found = _materials.find(name);
    return found != _materials.end() ? found->second : none;
}

vko::Material &SceneModel::own_material(std::unique_ptr<vko::Material> copy)
{
    // Ownership goes to _owned, so the returned reference stays valid until the model is
    // destroyed, even if the material leaves the assignment tables earlier.
    std::shared_ptr<vko::Material> owned = std::move(copy);
    _owned.push_back(owned);
    return *owned;
}

void SceneModel::used_materials(std::vector<vko::Material *> &list) const
{
    std::set<vko::Material *> distinct; // by identity: a unique material's copies count apart
    for (vko::Object3D *object : _ordered)
        if (object != nullptr && object->is_kind_of(vko::Model::TYPE_ID))
            for (vko::Material *material : static_cast<vko::Model *>(object)->materials())
                if (material != nullptr)
                    distinct.insert(material);
    // The caller's list is replaced, unlike in groups. The set sorts by address, so the order
    // means nothing and can differ between runs.
    list.assign(distinct.begin(), distinct.end());
}

vko::MaterialManager &SceneModel::set_material_config(vko::idstring name, bool prepare_textures)
{
    vko::MaterialConfigurationCache *cache = vko::MaterialConfigurationCache::instance();
    // The new configuration is fetched before anything is changed, so an unknown name raises while
    // the old materials and the old configuration are still in place.
    vko::MaterialManager *next = cache != nullptr ? cache->retrieve(name) : nullptr;
    if (next == nullptr)
        vko::raise_assertion(SOURCE, LINE_SET_MATERIAL_CONFIG, "_material_manager",
                             std::string("Failed settings material configuration: ") + name.c_str());
    _materials.clear(); // they may go with the previous configuration
    next->apply_to_scene_model(*this, prepare_textures);
    // The previous configuration is not given back here but kept until the destructor, so
    // materials of it that are still in use somewhere do not lose their owner.
    if (vko::MaterialManager *previous = std::exchange(_material_manager, next))
        _previous_configurations.push_back(previous);
    _material_config = name;
    return *next;
}

// ---- object queries

std::vector<vko::Object3D *> SceneModel::get_objects(const std::string &pattern) const
{
    std::vector<std::pair<vko::idstring, vko::Object3D *>> found;
    for (const auto &[name, object] : _objects)
        if (vko::wildcard_match(name.s(), pattern))
            found.emplace_back(name, object);
    // The result is sorted by the text of the names, so scripts get the same order whatever order
    // the object map keeps.
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return std::strcmp(a.first.c_str(), b.first.c_str()) < 0; });
    std::vector<vko::Object3D *> objects;
    for (const auto &[name, object] : found)
        objects.push_back(object);
    return objects;
}

namespace {

// Appends to the table on the top of the stack.
void append(lua_State *L, vko::ScriptReferenceBase &object)
{
    object.push(L);
    // After the push the table lies one below the top, hence -2. The length is read while the
    // object is still on the stack: a table of 2 elements gets the new one at 3, and the call
    // takes the object off again.
    lua_rawseti(L, -2, int(lua_objlen(L, -2)) + 1);
}

template <uint32_t TYPE_ID> void push_objects_of(const SceneModel &model, lua_State *L)
{
    for (size_t i = 0; i < model.object_count(); ++i)
        if (vko::Object3D *object = model.object_at(i); object != nullptr && object->is_kind_of(TYPE_ID))
            append(L, *object);
}

void push_assigned_materials(const SceneModel &model, lua_State *L)
{
    for (const auto &[name, materials] : model.assigned_materials())
        for (vko::Material *material : materials)
            append(L, *material);
}

void push_effect_surfaces(const SceneModel &model, lua_State *L)
{
    for (vko::EffectSurface *surface : model.effect_surfaces())
        append(L, *surface);
}

// Spawners have no script class yet: the table stays empty.
void push_effect_spawners(const SceneModel &, lua_State *) {}

// render/ builds on scene/, so its two kinds are named here by their ids.
constexpr uint32_t LOD_RENDERABLE_TYPE_ID = 0x203E7706;
constexpr uint32_t CUSTOM_GEOMETRY_TYPE_ID = 0x052D0903;

// The kinds scripts ask for by name; each row appends its objects.
struct ObjectKind {
    const char *type_name;
    void (*push)(const SceneModel &model, lua_State *L);
};
// To add a kind, give it a row with a name and a function that appends to the table on the top of
// the stack and leaves the stack level.
const ObjectKind OBJECT_KINDS[] = {
    {"model", &push_objects_of<vko::Model::TYPE_ID>},
    {"light", &push_objects_of<vko::Light::TYPE_ID>},
    {"camera", &push_objects_of<vko::Camera::TYPE_ID>},
    {"object3d", &push_objects_of<vko::Object3D::TYPE_ID>},
    {"lod", &push_objects_of<LOD_RENDERABLE_TYPE_ID>},
    {"custom_geometry", &push_objects_of<CUSTOM_GEOMETRY_TYPE_ID>},
    {"material", &push_assigned_materials},
    {"effect_surface", &push_effect_surfaces},
    {"effect_spawner", &push_effect_spawners},
};

} // namespace

void SceneModel::script_objects_by_type(lua_State *L, vko::idstring type) const
{
    // The table is pushed before the kind is looked up, so an unknown type logs an error and still
    // leaves the script an empty table to walk over.
    lua_newtable(L);
    for (const ObjectKind &kind : OBJECT_KINDS)
        if (type == vko::idstring(kind.type_name))
            return kind.push(*this, L);
    vko::ERR << "[SceneModel::script_objects_by_type] Unknown type: " << type.c_str() << std::endl;
}

// ---- morph targets

void SceneModel::add_morph_target(vko::idstring name, std::unique_ptr<vko::MorphTargetInterface> morph_target)
{
    // A second target under the same name replaces and destroys the first, so pointers handed out
    // by morph_target for that name end here.
    _morph_targets.insert_or_assign(name, std::move(morph_target));
}

vko::MorphTargetInterface *SceneModel::morph_target(vko::idstring name) const
{
    const auto found = _morph_targets.find(name);
    return found != _morph_targets.end() ? found->second.get() : nullptr;
}

void SceneModel::set_morph_target_expressions(lua_State *L, int first)
{
    // A negative position is turned into one counted from the bottom, so later pushes cannot shift
    // it. With 5 values on the stack, -3 becomes 3.
    const int index = first < 0 ? lua_gettop(L) + first + 1 : first;
    const vko::idstring name(luaL_checkstring(L, index));
    vko::MorphTargetInterface *target = morph_target(name);
    if (target == nullptr)
        vko::raise_assertion(SOURCE, LINE_MORPH_TARGET, "mit != _morph_targets.end()",
                             std::string("Could not find morph target interface for: ") + name.c_str());
    target->set_expressions_from_script(L, index + 1);
}

// ---- constraints by name for scripts, and what the bodies answer

namespace {

// A body argument's side; nil, or a body that is gone, is the world.
vko::ConstraintBody *side_at(lua_State *L, int index)
{
    // A nil side is allowed and ties the other body to the world, so a null result is not treated
    // as an error.
    Body *body = vko::script::resolve<Body>(L, index);
    return body != nullptr ? &body->constraint_side() : nullptr;
}

// The arguments after the name, at `index` on.
std::unique_ptr<vko::Constraint> scripted_limited_hinge(lua_State *L, vko::idstring name, int index)
{
    // From index on the stack holds the two bodies, pivot, axis, low and high limit and friction,
    // seven values in this order.
    vko::ConstraintBody *a = side_at(L, index);
    vko::ConstraintBody *b = side_at(L, index + 1);
    const vko::Vector3 pivot = vko::script::vector3_at(L, index + 2), axis = vko::script::vector3_at(L, index + 3);
    const float low = float(luaL_checknumber(L, index + 4)), high = float(luaL_checknumber(L, index + 5));
    const float friction = float(luaL_checknumber(L, index + 6));
    return vko::make_limited_hinge(name, a, b, pivot, axis, low, high, friction);
}

std::unique_ptr<vko::Constraint> scripted_ball_and_socket(lua_State *L, vko::idstring name, int index)
{
    vko::ConstraintBody *a = side_at(L, index);
    vko::ConstraintBody *b = side_at(L, index + 1);
    const int top = lua_gettop(L);
    // A pivot that was not given is passed on as null, which is different from a pivot at the
    // origin. The count decides, not the value, so an explicit nil in that place counts as given
    // and is read as a vector.
    const vko::Vector3 *pivot_a = top >= index + 2 ? &vko::script::vector3_at(L, index + 2) : nullptr;
    const vko::Vector3 *pivot_b = top >= index + 3 ? &vko::script::vector3_at(L, index + 3) : nullptr;
    return vko::make_ball_and_socket(name, a, b, pivot_a, pivot_b);
}

} // namespace

int32_t SceneModel::make_constraint(lua_State *L, vko::idstring kind, int first)
{
    const int index = first < 0 ? lua_gettop(L) + first + 1 : first;
    // The check gets the number of arguments from the name on: with 9 values on the stack and the
    // name at 3 that is 7. It runs before an argument is read.
    vko::check_scripted_constraint(kind, lua_gettop(L) - index + 1); // its error is the manager's
    if (vko::ConstraintManager::instance() == nullptr)
        luaL_error(L, "make_%s: the World has no level", kind.c_str());
    const vko::idstring name(luaL_checkstring(L, index));
    if (kind == vko::idstring("limited_hinge"))
        return add_constraint(scripted_limited_hinge(L, name, index + 1));
    // A kind other than limited_hinge ends up here, so the check at the top has to refuse unknown
    // kinds. A new kind needs a branch of its own before this line.
    return add_constraint(scripted_ball_and_socket(L, name, index + 1));
}

void SceneModel::configure_constraint(vko::idstring name, vko::idstring parameter, float value)
{
    if (const int32_t id = constraint_id(name); id >= 0)
        vko::ConstraintManager::instance()->set_parameter(id, parameter, value);
}

void SceneModel::remove_constraint(vko::idstring name)
{
    const int32_t id = constraint_id(name);
    if (id < 0)
        return;
    // The manager forgets the constraint first, then the model's entry goes. The entry is found by
    // id and not by name, because another constraint may carry the same name and must stay.
    vko::ConstraintManager::instance()->remove(id);
    const auto first = std::find_if(_constraints.begin(), _constraints.end(),
                                    [&](const auto &entry) { return entry.second == id; });
    _constraints.erase(first);
}

bool SceneModel::has_constraint(vko::idstring name) const
{
    const auto named = [&](const auto &entry) { return entry.first == name; };
    // Asks the list directly and not constraint_id, which would log a warning for a name that is
    // simply absent.
    return std::any_of(_constraints.begin(), _constraints.end(), named);
}

vko::idstring SceneModel::constraint_type(vko::idstring name) const
{
    vko::ConstraintManager *manager = vko::ConstraintManager::instance();
    // An unknown name and a missing manager both give the empty name, without a warning.
    for (const auto &[entry, id] : _constraints)
        if (entry == name && manager != nullptr)
            return manager->name(id);
    return vko::idstring();
}

Body *SceneModel::body_of_object(const vko::Object3D *object) const
{
    // Gathers the bodies whose root object is the object itself or one of its parents. For a wheel
    // below an axle below a chassis, a body on the chassis counts as well; the break keeps a body
    // from being listed twice.
    std::vector<Body *> following;
    for (const auto &body : _bodies)
        for (const vko::Object3D *o = object; o != nullptr; o = o->parent())
            if (body->root_object() == o) {
                following.push_back(body.get());
                break;
            }
    const auto first_of = [&](auto &&test) -> Body * {
        const auto found = std::find_if(following.begin(), following.end(), test);
        return found != following.end() ? *found : nullptr;
    };
    // A simulated body with an actor is preferred, then one that at least has an actor, then the
    // first that follows the object. Within a step the order of _bodies decides, not the distance
    // to the object.
    if (Body *dynamic = first_of([](Body *b) { return b->actor() != nullptr && b->motion() == Body::DYNAMIC; }))
        return dynamic;
    if (Body *with_actor = first_of([](Body *b) { return b->actor() != nullptr; }))
        return with_actor;
    return following.empty() ? nullptr : following.front();
}

bool SceneModel::any_body_awake() const
{
    return std::any_of(_bodies.begin(), _bodies.end(), [](const auto &body) { return body->active(); });
}

void SceneModel::sleep_bodies()
{
    for (const auto &body : _bodies)
        body->put_to_sleep(); // skips a body without an actor
}

vko::Vector3 SceneModel::velocity() const
{
    // Without a root object the walk over the parents finds nothing, so the first body answers
    // instead. A model without bodies reports zero velocity.
    const Body *body = body_of_object(_root);
    if (body == nullptr && !_bodies.empty())
        body = _bodies.front().get();
    return body != nullptr ? body->velocity() : vko::Vector3();
}

} // namespace ps3_name_collision
