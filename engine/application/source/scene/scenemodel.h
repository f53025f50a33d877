#pragma once

// The objects, bodies and constraints of one unit, built from its object
// file. Bodies keep the model's order; the model owns them and switches
// their owner bit as it is enabled and disabled.

#include "animation/animatedmodel.h"
#include "physics/bodyowner.h"
#include "scene/scenemodelowner.h"
#include "scene/scenemodelsource.h"
#include "veskox/collections/symboltable.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/rtti.h"

#include "veskox/math/matrix4.h"
#include "veskox/scene/boundingvolume.h"
#include "veskox/scene/occlusionmanager.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vko {
class Animatable;
class BodyDatabase;
class CullingGroup;
class Light;
class MaterialManager;
class RenderDevice;
class Renderable;
class SearchMap;
class SoundInstance;
class BodyTemplate;
class Material;
class PhysicsScene;
class MorphTargetInterface;
class Rope;
class Object3D;
class Timer;
class Unit;
class VehicleInterface;
struct Constraint;
struct ObjectSettings;
struct PlaybackClock;
} // namespace vko

namespace animation {
class SceneModelAnimator;
}

namespace effects_tng {
class EffectSpawner;
}

namespace vko {
class DecalSurface;
class EffectSurface;
} // namespace vko

struct lua_State;

namespace ps3_name_collision {

class Body;
class Cloth;

class SceneModel : public vko::RTTI, public animation::AnimatedModel {
public:
    static constexpr uint32_t TYPE_ID = 0x3A0CC594;
    static constexpr int32_t NO_LOD_REQUEST = 2147483647;

    // A model of nothing yet, for the parts its maker adds.
    SceneModel();
    // A model of the loader's object data: its names, bodies and settings,
    // the material configuration it names (raises when the cache gives
    // none) and the default group in the World's culling, of the data's
    // viewport mask. The loader is told when the model goes.
    SceneModel(vko::SceneModelSource &loader, vko::SceneModelSource::ObjectData &data, vko::idstring name);
    // Never throws: the dynamic parts, the morph target and the animator
    // go, the loader is told, then the rest.
    ~SceneModel() override;
    SceneModel(const SceneModel &) = delete;
    SceneModel &operator=(const SceneModel &) = delete;

    // Its own id only.
    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }

    // The name it was made under; empty for a model of nothing.
    vko::idstring name() const { return _name; }
    vko::SceneModelSource::ObjectData *object_data() const { return _object_data; }
    // The set of cloned model-file objects in the loader's clone manager, -1 for none.
    int32_t registry_handle() const { return _registry_handle; }
    void set_registry_handle(int32_t handle) { _registry_handle = handle; }

    // The owning unit, which sees to its awake state as the model moves.
    vko::Unit *unit() const { return _unit != nullptr ? _unit->unit() : nullptr; }
    void set_unit(SceneModelOwner *unit) { _unit = unit; }

    // The model owns the body from here on.
    // Bodies added or released here, and units filed or moved by the unit
    // manager, change the places finds walk: a count of those changes,
    // program-wide, that the manager's places are made at.
    static uint64_t layout_changes();
    static void note_layout_change();

    // A phantom joins the phantoms, any other body the bodies.
    Body &add_body(std::unique_ptr<Body> body);
    const std::vector<std::unique_ptr<Body>> &bodies() const { return _bodies; }
    const std::vector<std::unique_ptr<Body>> &phantoms() const { return _phantoms; }
    // add_body(name, shape arguments) from stack index 2: a body of one
    // script shape on a new object named so, placed at the matrix, in the
    // scene. add_body(object name, template name, position, x, y, z, w,
    // shape arguments): the same with a template of the physics settings,
    // placed at the position and rotation. The model owns the object and the
    // builder; nothing is added when the arguments are wrong (a script error).
    Body &add_script_body(lua_State *L, vko::PhysicsScene &scene, const vko::Matrix4 &at);
    // The object owns itself; the model only names it. Objects keep the
    // order in which they were first added.
    void add_object(vko::idstring name, vko::Object3D *object);
    vko::Object3D *object(vko::idstring name) const override;
    // -1 when absent.
    int32_t object_index(vko::idstring name) const;
    size_t object_count() const { return _ordered.size(); }
    // Null for an index outside the objects (a negative one among them).
    vko::Object3D *object_at(size_t index) const { return index < _ordered.size() ? _ordered[index] : nullptr; }

    float bounding_radius() const { return _bounding_radius; }
    void set_bounding_radius(float radius) { _bounding_radius = radius; }
    // ---- queries: the model's bounds about its root, which "unit" regions place
    const vko::BoundingVolume &local_bounding_volume() const { return _local_bounding_volume; }
    void set_local_bounding_volume(const vko::BoundingVolume &volume) { _local_bounding_volume = volume; }

    // Disabling takes the lights out of the World's light sets, switches
    // off bodies and pauses the animations; enabling brings them back.
    void set_enabled(bool enabled);
    bool enabled() const { return _enabled; }

    // ---- moving state: a moving model updates its whole list every frame,
    // a still one nothing.
    // The counter becomes at least n; a still model starts moving and its
    // unit is told.
    void mark_dirty(int32_t n);
    int32_t counter() const { return _counter; }
    // The moving test; keeps its reason, leaves the moving flag alone.
    bool is_moving();
    // The moving test stored; the unit is told when the answer changed.
    void refresh_moving();
    bool moving() const { return _moving; }
    const char *moving_reason() const { return _moving_reason; }
    // Whether the unit the owning unit is linked to has a moving model, as
    // that unit reads it when it links (it knows units); or a GUI workspace
    // (which keeps the model moving for ever).
    void set_link_parent(std::function<bool()> parent_moving);
    void set_linked_to_workspace(bool linked) { _linked_to_workspace = linked; }
    // Objects without a parent: a pending world-transform update moves the model.
    void add_root_object(vko::Object3D *object) { _roots.push_back(object); }
    void set_animator(std::unique_ptr<animation::SceneModelAnimator> animator);
    animation::SceneModelAnimator *animator() const { return _animator.get(); }
    // The model owns its vehicle and switches it with the model; it goes
    // with the dynamic parts.
    void set_vehicle(std::unique_ptr<vko::VehicleInterface> vehicle);
    vko::VehicleInterface *vehicle() const { return _vehicle.get(); }
    // The model owns its cloths; a simulated one that is not held still
    // keeps the model moving.
    void add_cloth(std::unique_ptr<Cloth> cloth);
    const std::vector<std::unique_ptr<Cloth>> &cloths() const { return _cloths; }
    // The first cloth of the name, -1 when none.
    int32_t cloth_index(vko::idstring name) const;
    // The model owns its ropes; any rope keeps the model moving.
    vko::Rope &add_rope(std::unique_ptr<vko::Rope> rope);
    const std::vector<vko::Rope *> &ropes() const { return _ropes; }
    // The first rope of the name, -1 when none.
    int32_t rope_index(vko::idstring name) const;

    // Once filled: its lights placed, the levels of detail from the
    // settings, the moving test, the occluders, search entries and sounds
    // of an enabled model, the update order, and one run of both passes.
    void finish_loading(const std::map<vko::idstring, vko::ObjectSettings> &settings);

    // ---- levels of detail: each level has its own update list
    // Builds the lists from the per-object settings (by object name); no
    // level above 0 means no levels at all. Takes the current update list.
    void build_lod_steps(const std::map<vko::idstring, vko::ObjectSettings> &settings);
    const std::vector<std::vector<vko::Animatable *>> &lod_steps() const { return _lod_steps; }
    // A model of several update lists keeps serving a requested level of
    // detail while it is still.
    bool needs_still_update() const { return _lod_steps.size() > 1; }
    // The smallest level asked for since the last update after physics.
    void request_lod(int32_t level) { _requested_lod = std::min(_requested_lod, level); }
    int32_t requested_lod() const { return _requested_lod; }
    int32_t lod() const { return _lod; }
    // Clamped to the lists there are; a change marks the model dirty.
    void set_lod(int32_t level);
    // True for an object without settings or one the current level updates.
    bool is_updated_at_lod(vko::idstring object_name) const override;
    // The update list and every level's list sorted by dependencies.
    void rebuild_update_order();
    // A body linked its root back under its parent: the order changes.
    void mark_order_dirty() { _order_dirty = true; }
    // A body's motion type or enabled state changed: its joints follow at
    // the next pass before physics.
    void mark_constraints_dirty() { _constraints_dirty = true; }
    bool constraints_dirty() const { return _constraints_dirty; }
    // Each constraint created in or removed from physics as its flag and
    // bodies stand.
    void refresh_constraints();
    // The body's actor was made anew: each enabled constraint that joins it
    // gets its joint built again, bound to the actor as it now is.
    void recreate_body_constraints(Body &body);

    // ---- the owning unit's frame
    // What the passes update, in order: the entries before the physics
    // separator before the physics step, the rest after it.
    void set_update_list(std::vector<vko::Animatable *> list) { _update_list = std::move(list); }
    const std::vector<vko::Animatable *> &update_list() const { return _update_list; }
    // Appends, as a body added at run time is.
    void add_to_update_list(vko::Animatable &animatable) { _update_list.push_back(&animatable); }
    // Up to the shared PhysicsDummyAnimatable, or the whole list without it.
    void update_before_physics();
    // Also counts the counter down once.
    void update_after_physics();
    // Every entry once, in order, ignoring the split.
    void update_all_now();

    // By name: the file's bodies through the body database ("@world" is
    // none, without a message; a name it lacks is logged on WRN), then
    // those added at run time. -1 or null when none has the name.
    int32_t body_index(vko::idstring name) const;
    Body *body(vko::idstring name) const;
    // The database's phantom of that name (logged on WRN when it lacks it).
    Body *phantom(vko::idstring name) const;
    // The box over every object's box, in the root's frame (its scale not
    // undone), with the sphere about the root that holds the box.
    vko::BoundingVolume bounding_volume() const;

    // The model's lights, in the World's sets while the model is enabled.
    void add_light(vko::Light *light) { _lights.push_back(light); }
    const std::vector<vko::Light *> &lights() const { return _lights; }

    // ---- while enabled: occluders in the World's occlusion manager
    // The object's box, placed by its world matrix, hides what lies behind.
    void add_occluder_object(vko::Object3D *object) { _occluder_objects.push_back(object); }
    // Creating adds one occluder per object when there are none; removing
    // forgets them (the manager takes none back).
    void set_occluders_enabled(bool enabled);
    size_t occluder_count() const { return _occluders.size(); }

    // ---- while enabled: the objects in their search maps, tracked with the
    // search unit. The maps are held weakly: one the search service has
    // deleted is passed over.
    void add_search_entry(vko::SearchMap &map, vko::Object3D *object);
    // Registering skips entries already in their map; unregistering takes
    // each out and forgets its index.
    void set_search_entries_enabled(bool enabled);
    // The unit every registered item, and every later one, belongs to.
    void set_search_unit(SceneModelOwner *unit);
    struct SearchEntry {
        vko::WeakPointer<vko::SearchMap> map;
        vko::Object3D *object = nullptr;
        int32_t handle = -1;
    };
    const std::vector<SearchEntry> &search_entries() const { return _search_entries; }

    // ---- while enabled: the ambient sounds play; the model owns them
    void add_ambient_sound(vko::idstring bank, vko::idstring cue, std::unique_ptr<vko::SoundInstance> sound);
    void set_ambient_sounds_playing(bool playing);
    size_t ambient_sound_count() const { return _ambient_sounds.size(); }

    // The object whose world matrix places the unit; null without one.
    vko::Object3D *root() const { return _root; }
    void set_root(vko::Object3D *root) { _root = root; }
    // The names of the model's bodies and phantoms; null without data.
    const vko::BodyDatabase *body_database() const { return _body_database; }
    void set_body_database(const vko::BodyDatabase *database) { _body_database = database; }
    bool visible() const { return _visible; }
    // Showing gives every group its own stored visibility, hiding hides
    // them all and keeps what they store.
    void set_visible(bool visible);

    // ---- graphic groups: the default group first, then one per definition
    // of the object file, in its order (an empty name is the default group).
    void add_graphic_group(vko::idstring name, std::unique_ptr<vko::CullingGroup> group, bool visible);
    // Shown or hidden at once, also while the model is hidden. Unknown
    // names are logged on ERR; a group no longer there is ignored.
    void set_group_visibility(vko::idstring name, bool visible);
    // The group's stored visibility; false (logged) for an unknown name.
    bool group_visibility(vko::idstring name) const;
    // Shows the group and takes its members out of every other visible group.
    void activate_graphic_group(vko::idstring name);
    void groups(std::vector<vko::CullingGroup *> &list) const;
    // When the named object draws, its own visibility; other names are ignored.
    void set_object_visibility(vko::idstring name, bool visible);
    // Every model object resolves its render templates again.
    void update_render_templates();
    // On a change, every model object that has settings of its own (after
    // finish_loading) takes the flag.
    void set_shadows_disabled(bool disabled);
    bool shadows_disabled() const { return _shadows_disabled; }

    // ---- out of culling: drawn by whoever holds the model, or not at all
    // The renderable interface of each model object, in object order.
    void add_renderable(vko::Renderable *renderable) { _renderables.push_back(renderable); }
    // The groups go; with direct, the renderables become the model's own to
    // draw, each model testing its own visibility again.
    void disable_rendering_permanent(bool direct);
    void detach();
    bool detached() const { return _detached; }
    // Raises unless detached; draws the own renderables while enabled and visible.
    void render(vko::RenderDevice *device);
    // On every model among the own renderables; nothing before they exist.
    void set_draw_without_culling(bool on);
    void set_force_sort_depth(float depth);
    // The object file the model was made from, for messages.
    void set_object_file(std::string name) { _object_file = std::move(name); }
    // On disabling: switch off bodies at all, and also keyframed and fixed
    // ones and the phantoms. A mass unit kept with full physics clears the first.
    void set_switch_off_bodies(bool on) { _switch_off_bodies = on; }
    void set_switch_off_all_bodies(bool on) { _switch_off_all_bodies = on; }

    // ---- animations: the object file's groups, each on its own clock
    // Nothing when the name exists; else a clock of the shared animation
    // clock's timer standing at the start time, paused unless playing.
    void add_animation(vko::idstring name, bool playing, float start_time);
    // The animatable runs on the named entry's clock, which grows to its
    // length; raises for an entry that does not exist.
    void attach_to_animation(vko::idstring name, vko::Animatable &animatable);
    // An unknown name logs on WRN, does nothing and answers 0 or false.
    void anim_play(vko::idstring name, float speed);
    void anim_play_to(vko::idstring name, float target, float speed);
    void anim_play_loop(vko::idstring name, float loop_start, float loop_end, float speed);
    void anim_set_time(vko::idstring name, float time);
    void anim_stop(vko::idstring name);
    float anim_time(vko::idstring name);
    bool anim_is_playing(vko::idstring name);
    bool anim_is_playing_to(vko::idstring name);
    float anim_playing_to(vko::idstring name);
    float anim_playing_speed(vko::idstring name);
    float anim_length(vko::idstring name);
    // In name order.
    std::vector<vko::idstring> anim_groups() const;
    void set_animation_timer(vko::Timer *timer);
    // Through the animator, when there is one; the first refreshes the
    // moving state, the second does not.
    void set_animations_enabled(bool enabled);
    void set_animatable_enabled(vko::idstring name, bool enabled);

    // ---- what the build fills, beyond the adders above
    // The model deletes what it owns after its bodies and groups.
    void own(std::shared_ptr<void> object) { _owned.push_back(std::move(object)); }
    std::vector<vko::Renderable *> &renderables() { return _renderables; }
    // Listed, drawn with the rest and owned.
    void add_effect_surface(std::unique_ptr<vko::EffectSurface> surface);
    const std::vector<vko::EffectSurface *> &effect_surfaces() const { return _effect_surfaces; }
    void add_effect_spawner(std::shared_ptr<effects_tng::EffectSpawner> spawner);
    size_t effect_spawner_count() const { return _effect_spawners.size(); }
    effects_tng::EffectSpawner *effect_spawner_at(size_t index) const;
    // By the names the object data gives indices; null for a name it lacks.
    vko::EffectSurface *effect_surface(vko::idstring name) const;
    effects_tng::EffectSpawner *effect_spawner(vko::idstring name) const;
    // Decal surfaces go with the dynamic parts; the first, or null.
    void add_decal_surface(std::shared_ptr<vko::DecalSurface> surface) { _decal_surfaces.push_back(std::move(surface)); }
    vko::DecalSurface *decal_surface() const { return _decal_surfaces.empty() ? nullptr : _decal_surfaces.front().get(); }
    const std::vector<vko::Object3D *> &roots() const { return _roots; }

private:
    // The entry of the named group, logged on ERR with the words given when
    // the name is unknown; null also for a group no longer there.
    struct GroupEntry {
        std::unique_ptr<vko::CullingGroup> group;
        bool visible = true;
    };
    const GroupEntry *group_entry(vko::idstring name, const char *unknown) const;

    struct AnimationEntry {
        float length = 0.0f;
        bool animated = false;
        std::unique_ptr<vko::PlaybackClock> clock;
        bool resume = true; // whether enabling continues the clock
    };
    // Null, logged on WRN, for an unknown name.
    AnimationEntry *find_animation(vko::idstring name);
    // As find_animation, with the clock's reached target taken and its
    // reading folded into the offset.
    AnimationEntry *rebased_animation(vko::idstring name);
    static bool is_running(AnimationEntry &entry);
    void keep_moving();
    // What the search maps' items keep of the search unit; none without one.
    vko::WeakPointer<vko::Unit> weak_search_unit() const;
    void switch_lights(bool enabled);
    // Out of the World for good: the groups and the lights go.
    void leave_world();
    // Raises when the cache gives no configuration of the name.
    void retrieve_material_configuration(vko::idstring configuration, vko::idstring owner);
    void switch_bodies(bool enabled);
    void switch_animations(bool enabled);

    Body &add_placed_script_body(lua_State *L, vko::PhysicsScene &scene);
    Body &add_owned_body(lua_State *L, vko::PhysicsScene &scene, vko::idstring object_name,
                         std::unique_ptr<vko::BodyTemplate> tmpl, const vko::Matrix4 &at, int shape_index);

    // What the two passes read, side by side: a frame visits every model
    // twice, and each visit should cost one cache line, not four.
    std::vector<vko::Animatable *> _update_list;
    size_t _update_cursor = 0;
    int32_t _counter = 0;
    int32_t _requested_lod = NO_LOD_REQUEST;
    int32_t _lod = 0;
    bool _enabled = true;
    bool _moving = false;
    bool _update_split = false;
    bool _order_dirty = false;
    bool _constraints_dirty = false;
    SceneModelOwner *_unit = nullptr;
    vko::SceneModelSource *_loader = nullptr;
    vko::SceneModelSource::ObjectData *_object_data = nullptr;
    int32_t _registry_handle = -1;
    std::unique_ptr<vko::VehicleInterface> _vehicle;
    std::vector<std::unique_ptr<Cloth>> _cloths;
    std::vector<vko::Rope *> _ropes; // owned through _owned
    // Before the bodies: what they point into goes after them.
    std::vector<std::shared_ptr<void>> _owned;
    std::vector<std::unique_ptr<Body>> _bodies;
    std::vector<std::unique_ptr<Body>> _phantoms;
    std::map<vko::idstring, vko::Object3D *> _objects;
    std::vector<vko::Object3D *> _ordered;
    float _bounding_radius = 0.0f;
    vko::BoundingVolume _local_bounding_volume; // queries
    vko::Object3D *_root = nullptr;
    const vko::BodyDatabase *_body_database = nullptr;
    bool _visible = true;
    const char *_moving_reason = "not_moving";
    std::function<bool()> _link_parent; // whether it moves; empty for none
    bool _linked_to_workspace = false;
    std::vector<vko::Object3D *> _roots;
    std::unique_ptr<animation::SceneModelAnimator> _animator;
    std::vector<std::vector<vko::Animatable *>> _lod_steps;
    const std::map<vko::idstring, vko::ObjectSettings> *_object_settings = nullptr;
    bool _switch_off_bodies = true;
    bool _switch_off_all_bodies = true;
    std::vector<Body *> _switched_off_bodies;
    std::vector<vko::Light *> _lights;
    std::vector<vko::Object3D *> _occluder_objects;
    std::vector<vko::OcclusionManager::Handle> _occluders;
    std::vector<SearchEntry> _search_entries;
    SceneModelOwner *_search_unit = nullptr;
    struct AmbientSound {
        vko::idstring bank, cue;
        std::unique_ptr<vko::SoundInstance> sound;
    };
    std::vector<AmbientSound> _ambient_sounds;
    std::map<vko::idstring, AnimationEntry> _animations;
    std::string _object_file;
    vko::idstring _name;
    std::vector<GroupEntry> _groups;
    std::vector<vko::Renderable *> _renderables;
    std::vector<vko::Renderable *> _direct_renderables;
    bool _detached = false;
    bool _shadows_disabled = false;
    std::vector<vko::idstring> _group_names; // of the definitions: entry i + 1
    std::vector<vko::EffectSurface *> _effect_surfaces;                      // owned through _owned
    std::vector<std::shared_ptr<effects_tng::EffectSpawner>> _effect_spawners; // deleted after _owned
    std::vector<std::shared_ptr<vko::DecalSurface>> _decal_surfaces;
    const std::map<vko::idstring, int32_t> *_effect_surface_index = nullptr; // the object data's
    const std::map<vko::idstring, int32_t> *_effect_spawner_index = nullptr;

    // Constraints: the model names them, the constraint manager holds them.
    // Names need not be unique; a name finds its first entry.
public:
    using Constraints = BodyOwner::Constraints;
    const Constraints &constraints() const { return _constraints; }
    Constraints &constraints() { return _constraints; }
    size_t num_constraints() const { return _constraints.size(); }
    // The empty name for an index outside the list.
    vko::idstring constraint_name(size_t index) const
    {
        return index < _constraints.size() ? _constraints[index].first : vko::idstring();
    }
    // Adds the constraint to the manager, enabled, and its (name, id) here.
    int32_t add_constraint(std::unique_ptr<vko::Constraint> constraint);
    // By name; an unknown name logs "[SceneModel] Constraint not found "
    // and does nothing (answers false).
    bool is_constraint_enabled(vko::idstring name) const;
    void enable_constraint(vko::idstring name);
    void disable_constraint(vko::idstring name);
    // Takes every constraint of the model out of the manager: the model
    // goes, or the level whose manager holds them does.
    void remove_constraints();
    // Its bodies and constraints go at once when its unit is deleted, while
    // the model itself waits for deferred deletion; a second call finds
    // nothing left.
    void release_dynamic_parts();

private:
    // The id of the first entry of the name, -1 (logged) for none.
    int32_t constraint_id(vko::idstring name) const;
    Constraints _constraints;

    // ---- materials: the configuration in use and what it put on the atoms
public:
    // The first material the configuration put on an atom under the name;
    // else null without a configuration; else the configuration's, then the
    // program-wide manager's (null when neither has it).
    vko::Material *material(vko::idstring name) const;
    // What the configuration put on the atoms under the name, in order.
    const std::vector<vko::Material *> &materials_named(vko::idstring name) const;
    bool has_material_assigned(vko::idstring name) const { return _materials.count(name) != 0; }
    // Records a material put on an atom, under its name.
    void assign_material(vko::idstring name, vko::Material *material) { _materials[name].push_back(material); }
    // The model owns the copy from here on.
    vko::Material &own_material(std::unique_ptr<vko::Material> copy);
    vko::MaterialManager *material_manager() const { return _material_manager; }
    vko::idstring material_config() const { return _material_config; }
    const std::map<vko::idstring, std::vector<vko::Material *>> &assigned_materials() const { return _materials; }
    // Every material the model objects carry, each once, in address order;
    // what the list held goes.
    void used_materials(std::vector<vko::Material *> &list) const;
    // The cache's configuration of the name, applied, becomes the model's
    // and the previous one is given back; raises "Failed settings material
    // configuration: " when the cache has none, keeping the previous.
    vko::MaterialManager &set_material_config(vko::idstring name, bool prepare_textures);

    // ---- object queries
    // The objects whose names match the pattern ('*' any run), by name.
    std::vector<vko::Object3D *> get_objects(const std::string &pattern) const;
    // Pushes a table of the objects of a kind ("model", "light", "camera",
    // "object3d", "lod", "custom_geometry", "material", "effect_surface",
    // "effect_spawner"); any other type is
    // logged on ERR and gets an empty table.
    void script_objects_by_type(lua_State *L, vko::idstring type) const;

private:
    vko::MaterialManager *_material_manager = nullptr; // the cache's, given back at the end
    // Configurations switched away from: atoms a later one has no material
    // for still carry theirs, so they are given back with the model.
    std::vector<vko::MaterialManager *> _previous_configurations;
    vko::idstring _material_config;
    std::map<vko::idstring, std::vector<vko::Material *>> _materials;

    // ---- morph targets by the name of their base object
public:
    // The model owns it; a second of the name replaces the first.
    void add_morph_target(vko::idstring name, std::unique_ptr<vko::MorphTargetInterface> morph_target);
    // Null for a name it lacks.
    vko::MorphTargetInterface *morph_target(vko::idstring name) const;
    // set_morph_target_expressions(name[, expression, weight, ...]) with the
    // name at `first` (a negative index counts from the top); raises for a
    // name it lacks.
    void set_morph_target_expressions(lua_State *L, int first);

private:
    std::map<vko::idstring, std::unique_ptr<vko::MorphTargetInterface>> _morph_targets;

    // ---- constraints by name for scripts, and what the bodies answer
public:
    // make_limited_hinge(name, body_a, body_b, pivot, axis, min_degrees,
    // max_degrees, friction), make_ball_and_socket(name, body_a, body_b[,
    // pivot_a[, pivot_b]]) from the name at `first` (a negative index counts
    // from the top): added enabled, the pair appended. Wrong arguments, or
    // a World without a level, are script errors. Answers the id.
    int32_t make_constraint(lua_State *L, vko::idstring kind, int first);
    // An unknown name logs "[SceneModel] Constraint not found " and does
    // nothing, as for enabling.
    void configure_constraint(vko::idstring name, vko::idstring parameter, float value);
    void remove_constraint(vko::idstring name);
    // Neither logs: false, and the empty name, for a name it lacks.
    bool has_constraint(vko::idstring name) const;
    vko::idstring constraint_type(vko::idstring name) const;

    // Of the bodies following the object or one of its ancestors: the first
    // dynamic one with an actor, else the first with an actor, else the
    // first; null for none.
    Body *body_of_object(const vko::Object3D *object) const;
    bool any_body_awake() const;
    void sleep_bodies();
    // That of the root's body, else of the first body; 0 without bodies.
    vko::Vector3 velocity() const;
};

} // namespace ps3_name_collision
