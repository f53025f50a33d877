#include "scene/scenemodel.h"

#include "physics/body.h"
#include "physics/builder.h"
#include "physics/constraintmanager.h"
#include "physics/physicssettings.h"
#include "scene/materialsource.h"
#include "scene/morphtargetinterface.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/animatable.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace ps3_name_collision {

SceneModel::SceneModel() = default;

SceneModel::~SceneModel() { release_dynamic_parts(); }

Body &SceneModel::add_body(std::unique_ptr<Body> body)
{
    _bodies.push_back(std::move(body));
    return *_bodies.back();
}

Body &SceneModel::add_script_body(lua_State *L, vko::PhysicsScene &scene, const vko::Matrix4 &at)
{
    if (lua_type(L, 5) == LUA_TNUMBER) // the rotation's first float: the full form
        return add_placed_script_body(L, scene);
    const vko::idstring name(luaL_checkstring(L, 2));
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
    if (!std::all_of(std::begin(place), std::end(place), [](float v) { return std::isfinite(v); }))
        luaL_error(L, "add_body: the place of '%s' is not finite", name.c_str()); // no actor could stand there
    const vko::PhysicsSettings *settings = vko::PhysicsSettings::instance();
    const vko::BodyTemplate *found = settings != nullptr ? settings->body_template(template_name) : nullptr;
    if (found == nullptr) // a body cannot exist without its template
        luaL_error(L, "add_body: no body template named '%s'", template_name.c_str());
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
    auto builder = std::make_shared<vko::ShapeBuilder>("add_body");
    builder->add_script_shape(L, shape_index);
    if (builder->shapes().empty())
        luaL_error(L, "add_body: the shape of '%s' has no size", object_name.c_str());
    builder->set_body_template(std::move(tmpl));

    auto object = std::make_shared<vko::Object3D>();
    object->set_name(object_name);
    object->set_local_matrix(at);
    Body &body = add_body(builder->create_body(scene, object.get()));
    _owned.push_back(std::move(object));
    _owned.push_back(std::move(builder));
    raise_counter(10);
    return body;
}

void SceneModel::add_object(vko::idstring name, vko::Object3D *object)
{
    auto [entry, added] = _objects.try_emplace(name, object);
    if (added) {
        _ordered.push_back(object);
        return;
    }
    std::replace(_ordered.begin(), _ordered.end(), entry->second, object);
    entry->second = object;
}

int32_t SceneModel::object_index(vko::idstring name) const
{
    vko::Object3D *found = object(name);
    if (found == nullptr)
        return -1;
    return static_cast<int32_t>(std::find(_ordered.begin(), _ordered.end(), found) - _ordered.begin());
}

vko::Material *SceneModel::material(vko::idstring name) const
{
    auto own = _materials.find(name);
    if (own != _materials.end())
        return own->second;
    if (_material_manager != nullptr) {
        if (vko::Material *managed = _material_manager->material(name))
            return managed;
    }
    const vko::RenderingEnvironment *environment = vko::RenderingEnvironment::instance();
    return environment != nullptr ? environment->global_material() : nullptr;
}

void SceneModel::lower_requested_detail_level(int32_t level)
{
    _requested_detail_level = std::min(_requested_detail_level, level);
}

void SceneModel::set_morph_target(std::unique_ptr<vko::MorphTargetInterface> morph_target)
{
    _morph_target = std::move(morph_target);
}

vko::Object3D *SceneModel::object(vko::idstring name) const
{
    auto found = _objects.find(name);
    return found != _objects.end() ? found->second : nullptr;
}

void SceneModel::set_enabled(bool enabled)
{
    _enabled = enabled;
    for (const auto &body : _bodies)
        body->update_enabled(Body::OWNER_BIT, enabled, true);
}

bool SceneModel::refresh_active()
{
    _dirty = false;
    _active = false;
    for (const auto &body : _bodies) {
        vko::px::Actor *actor = body->actor();
        if (actor != nullptr && body->motion() == Body::DYNAMIC && !actor->is_sleeping())
            _active = true;
    }
    return _active;
}

vko::Animatable &SceneModel::physics_separator()
{
    static vko::Animatable separator; // updates nothing: it only marks the split
    return separator;
}

void SceneModel::update_before_physics()
{
    if (!_enabled)
        return;
    _update_split = moving();
    if (!_update_split)
        return;
    for (_update_cursor = 0; _update_cursor < _update_list.size(); ++_update_cursor) {
        if (_update_list[_update_cursor] == &physics_separator())
            break;
        _update_list[_update_cursor]->update_animation();
    }
}

void SceneModel::update_after_physics()
{
    if (!moving() || !_enabled)
        return;
    if (!_update_split) // woken by the step: the whole list now
        _update_cursor = 0;
    _update_split = true;
    for (; _update_cursor < _update_list.size(); ++_update_cursor)
        _update_list[_update_cursor]->update_animation();
    --_counter; // goes on below 0 while the model moves for other reasons
}

// ---- constraints

int32_t SceneModel::add_constraint(std::unique_ptr<vko::Constraint> constraint)
{
    vko::ConstraintManager *manager = vko::ConstraintManager::instance();
    VKO_ASSERT(manager != nullptr, "[SceneModel] no constraint manager to add a constraint to");
    const vko::idstring name = constraint->name;
    const int32_t id = manager->add(std::move(constraint), true);
    _constraints.emplace_back(name, id);
    return id;
}

int32_t SceneModel::constraint_id(vko::idstring name) const
{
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
    remove_constraints(); // before the bodies their joints hold
    _bodies.clear();
}

} // namespace ps3_name_collision
