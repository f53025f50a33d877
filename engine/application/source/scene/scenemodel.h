#pragma once

// The objects, bodies and constraints of one unit, built from its object
// file. Bodies keep the model's order; the model owns them and switches
// their owner bit as it is enabled and disabled.

#include "physics/bodyowner.h"
#include "veskox/collections/symboltable.h"

#include "veskox/math/matrix4.h"
#include "veskox/scene/boundingvolume.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vko {
class Animatable;
class BodyDatabase;
class BodyTemplate;
class Material;
class MaterialSource;
class PhysicsScene;
class MorphTargetInterface;
class Object3D;
class Unit;
struct Constraint;
} // namespace vko

struct lua_State;

namespace ps3_name_collision {

class Body;

class SceneModel {
public:
    SceneModel();
    ~SceneModel();
    SceneModel(const SceneModel &) = delete;
    SceneModel &operator=(const SceneModel &) = delete;

    vko::Unit *unit() const { return _unit; }
    void set_unit(vko::Unit *unit) { _unit = unit; }

    // The model owns the body from here on.
    Body &add_body(std::unique_ptr<Body> body);
    const std::vector<std::unique_ptr<Body>> &bodies() const { return _bodies; }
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
    vko::Object3D *object(vko::idstring name) const;
    // -1 when absent.
    int32_t object_index(vko::idstring name) const;
    size_t object_count() const { return _ordered.size(); }
    vko::Object3D *object_at(size_t index) const { return _ordered[index]; }

    // The model's own materials, then its material manager's, then the
    // rendering environment's global material.
    void set_material(vko::idstring name, vko::Material *material) { _materials[name] = material; }
    void set_material_manager(const vko::MaterialSource *manager) { _material_manager = manager; }
    vko::Material *material(vko::idstring name) const;
    bool has_material_assigned(vko::idstring name) const { return _materials.count(name) != 0; }

    // The level the model is drawn at, and the level its level-of-detail
    // objects ask for; a request only ever lowers it until the next frame.
    int32_t detail_level() const { return _detail_level; }
    void set_detail_level(int32_t level) { _detail_level = level; }
    int32_t requested_detail_level() const { return _requested_detail_level; }
    void set_requested_detail_level(int32_t level) { _requested_detail_level = level; }
    void lower_requested_detail_level(int32_t level);

    // The model owns its morph target; null without one.
    vko::MorphTargetInterface *morph_target() const { return _morph_target.get(); }
    void set_morph_target(std::unique_ptr<vko::MorphTargetInterface> morph_target);

    float bounding_radius() const { return _bounding_radius; }
    void set_bounding_radius(float radius) { _bounding_radius = radius; }
    // ---- queries: the model's bounds about its root, which "unit" regions place
    const vko::BoundingVolume &local_bounding_volume() const { return _local_bounding_volume; }
    void set_local_bounding_volume(const vko::BoundingVolume &volume) { _local_bounding_volume = volume; }

    // Bit 1 of every body.
    void set_enabled(bool enabled);
    bool enabled() const { return _enabled; }

    // Something moved: the active set is looked at again next update.
    void mark_dirty() { _dirty = true; }
    bool dirty() const { return _dirty; }
    // How many more updates the model's objects are looked at; only raised.
    int32_t counter() const { return _counter; }
    void raise_counter(int32_t n) { _counter = std::max(_counter, n); }
    // Whether any dynamic body has an awake actor; clears the dirty mark.
    bool refresh_active();
    bool active() const { return _active; }
    // Marked dirty, a counter left, or a body awake at the last look.
    bool moving() const { return _dirty || _active || _counter >= 1; }
    // A model of several update lists keeps serving a requested level of
    // detail while it is still.
    bool needs_still_update() const { return _update_list_count > 1; }
    void set_update_list_count(size_t count) { _update_list_count = count; }

    // ---- the owning unit's frame
    // What the passes update, in order: the entries before the physics
    // separator before the physics step, the rest after it.
    void set_update_list(std::vector<vko::Animatable *> list) { _update_list = std::move(list); }
    static vko::Animatable &physics_separator();
    void update_before_physics();
    // Also counts the counter down once.
    void update_after_physics();

    // The object whose world matrix places the unit; null without one.
    vko::Object3D *root() const { return _root; }
    void set_root(vko::Object3D *root) { _root = root; }
    // The names of the model's bodies and phantoms; null without data.
    const vko::BodyDatabase *body_database() const { return _body_database; }
    void set_body_database(const vko::BodyDatabase *database) { _body_database = database; }
    bool visible() const { return _visible; }
    void set_visible(bool visible) { _visible = visible; }

private:
    Body &add_placed_script_body(lua_State *L, vko::PhysicsScene &scene);
    Body &add_owned_body(lua_State *L, vko::PhysicsScene &scene, vko::idstring object_name,
                         std::unique_ptr<vko::BodyTemplate> tmpl, const vko::Matrix4 &at, int shape_index);

    vko::Unit *_unit = nullptr;
    // Before the bodies: what they point into goes after them.
    std::vector<std::shared_ptr<void>> _owned;
    std::vector<std::unique_ptr<Body>> _bodies;
    std::map<vko::idstring, vko::Object3D *> _objects;
    std::vector<vko::Object3D *> _ordered;
    std::map<vko::idstring, vko::Material *> _materials;
    const vko::MaterialSource *_material_manager = nullptr;
    int32_t _detail_level = 0;
    int32_t _requested_detail_level = 0;
    std::unique_ptr<vko::MorphTargetInterface> _morph_target;
    float _bounding_radius = 0.0f;
    bool _enabled = true;
    bool _dirty = false;
    vko::BoundingVolume _local_bounding_volume; // queries
    bool _active = false;
    int32_t _counter = 0;
    size_t _update_list_count = 1;
    std::vector<vko::Animatable *> _update_list;
    size_t _update_cursor = 0;
    bool _update_split = false;
    vko::Object3D *_root = nullptr;
    const vko::BodyDatabase *_body_database = nullptr;
    bool _visible = true;

    // Constraints: the model names them, the constraint manager holds them.
    // Names need not be unique; a name finds its first entry.
public:
    using Constraints = BodyOwner::Constraints;
    const Constraints &constraints() const { return _constraints; }
    Constraints &constraints() { return _constraints; }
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
};

} // namespace ps3_name_collision
