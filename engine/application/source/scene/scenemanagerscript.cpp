// The script classes SceneManager and Underlay. The scene manager's binding
// runs into the table of every class whose script base it is (Underlay, the
// World), so the 30 shared methods are registered once, in this order.

#include "scene/scenemanager.h"
#include "scene/underlay.h"

#include "gui/gui.h"
#include "scene/modellocker.h"

#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lauxlib.h"
#include "lua.h"

#include <vector>

namespace vko {

namespace {

using ps3_name_collision::SceneManager;

// The elements 1 to n of the table at index as T objects (null for any
// other value) that `keep`, given each with its index, keeps.
template <class T, class Keep> std::vector<T *> objects_of_table(lua_State *L, int index, Keep &&keep)
{
    luaL_checktype(L, index, LUA_TTABLE);
    std::vector<T *> objects;
    const int count = static_cast<int>(lua_objlen(L, index));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, i);
        T *object = script::is_handle(L, -1) ? script::resolve<T>(L, -1) : nullptr;
        lua_pop(L, 1);
        if (keep(i, object))
            objects.push_back(object);
    }
    return objects;
}

// save_ambient_cubes(lights, path): every element is checked before the
// file is opened.
int save_ambient_cubes(lua_State *L, SceneManager &self)
{
    const std::vector<Light *> cubes = objects_of_table<Light>(L, 2, [](int i, Light *object) {
        VKO_CHECK_ARGUMENT(object != nullptr, "[SceneManager:save_ambient_cubes] Element " << i << " is not a Light");
        return true;
    });
    self.save_ambient_cubes(cubes, script::Arg<std::string>::read(L, 3));
    return 0;
}

// load_ambient_cubes(path[, offset])
int load_ambient_cubes(lua_State *L, SceneManager &self)
{
    const Vector3 offset = lua_isnoneornil(L, 3) ? Vector3() : script::vector3_at(L, 3);
    self.load_ambient_cubes(script::Arg<std::string>::read(L, 2), offset);
    return 0;
}

// scene() -> the receiver
int scene(lua_State *L, SceneManager &self)
{
    self.push(L);
    return 1;
}

// freeze(object)
int freeze(lua_State *L, SceneManager &self)
{
    Object3D *object = script::resolve<Object3D>(L, 2);
    VKO_CHECK_ARGUMENT(object != nullptr, "[SceneManager:freeze] Expected a live Object3D");
    self.freeze(*object);
    return 0;
}

// lock_models(name, models, depth_only, min, max): -1 leaves a side
// unbounded, an omitted depth counts as 0.
int lock_models(lua_State *L, SceneManager &self)
{
    const std::vector<Model *> models = objects_of_table<Model>(L, 3, [](int i, Model *model) {
        if (model == nullptr)
            WRN << "[SceneManager:lock_models] Element " << i << " is not a live Model, skipped." << std::endl;
        return model != nullptr;
    });
    self.model_locker().lock(script::Arg<idstring>::read(L, 2), models, lua_toboolean(L, 4) != 0,
                             float(lua_tonumber(L, 5)), float(lua_tonumber(L, 6)));
    return 0;
}

// unlock_models(name)
int unlock_models(lua_State *L, SceneManager &self)
{
    self.model_locker().unlock(script::Arg<idstring>::read(L, 2));
    return 0;
}

// set_lock_enable(name, enabled)
int set_lock_enable(lua_State *L, SceneManager &self)
{
    self.model_locker().set_lock_enable(script::Arg<idstring>::read(L, 2), lua_toboolean(L, 3) != 0);
    return 0;
}

// make_camera() -> Camera, with a warning every call
int make_camera(lua_State *L, SceneManager &self)
{
    WRN << "make_camera() deprecated and will be removed - use create_camera() instead. " << std::endl;
    self.create_camera()->push(L);
    return 1;
}

// make_light(type[, texture]) -> Light, with a warning every call
int make_light(lua_State *L, SceneManager &self)
{
    WRN << "make_light() deprecated and will be removed - use create_light() instead. " << std::endl;
    self.create_light(script::Arg<std::string>::read(L, 2), script::Arg<std::string>::read(L, 3))->push(L);
    return 1;
}

} // namespace

void ScriptBinding<SceneManager>::methods(ScriptMethods<SceneManager> &m)
{
    m.method<&SceneManager::load>("load");                                  // load(path)
    m.method<&SceneManager::unload>("unload");                              // unload()
    m.method<&SceneManager::loaded>("loaded");                              // loaded() -> boolean
    m.custom<&save_ambient_cubes>("save_ambient_cubes");                    // save_ambient_cubes({Light, ...}, path)
    m.custom<&load_ambient_cubes>("load_ambient_cubes");                    // load_ambient_cubes(path[, offset])
    m.method<&SceneManager::get_object>("get_object");                      // get_object(name) -> Object3D or nil
    m.method<&SceneManager::play_animation>("play");                        // play(name, speed)
    m.method<&SceneManager::play_animation_to>("play_to");                  // play_to(name, time)
    m.method<&SceneManager::stop_animation>("stop");                        // stop(name)
    m.method<&SceneManager::set_animation_time>("set_time");                // set_time(name, time)
    m.method<&SceneManager::animation_time>("time");                        // time(name) -> number
    m.method<&SceneManager::animation_length>("length");                    // length(name) -> number
    m.method<&SceneManager::has_animation>("has_animation");                // has_animation(name) -> boolean
    m.method<&SceneManager::is_animation_playing>("is_playing");            // is_playing(name) -> boolean
    m.method<&SceneManager::gui>("gui");                                    // gui() -> Gui
    m.method<&SceneManager::gui>("newgui");                                 // newgui() -> the same Gui
    m.custom<&scene>("scene");                                              // scene() -> the receiver
    m.method<&SceneManager::create_camera>("create_camera");                // create_camera() -> Camera
    m.method<&SceneManager::create_light>("create_light");                  // create_light(type[, texture]) -> Light
    m.method<&SceneManager::delete_camera>("delete_camera");                // delete_camera(camera)
    m.method<&SceneManager::delete_light>("delete_light");                  // delete_light(light)
    m.custom<&freeze>("freeze");                                            // freeze(object)
    m.method<&SceneManager::material>("material");                          // material(name) -> Material or nil
    m.method<&SceneManager::set_global_shadow_caster>("set_global_shadow_caster"); // set_global_shadow_caster(light)
    m.method<&SceneManager::global_shadow_caster>("global_shadow_caster");  // global_shadow_caster() -> Light or nil
    m.custom<&lock_models>("lock_models");                                  // lock_models(name, {Model, ...}, depth_only, min, max)
    m.custom<&unlock_models>("unlock_models");                              // unlock_models(name)
    m.custom<&set_lock_enable>("set_lock_enable");                          // set_lock_enable(name, enabled)
    m.custom<&make_camera>("make_camera");                                  // make_camera() -> Camera (deprecated)
    m.custom<&make_light>("make_light");                                    // make_light(type[, texture]) -> Light (deprecated)
}

void ScriptBinding<Underlay>::methods(ScriptMethods<Underlay> &m)
{
    m.method<&Underlay::set_reference_camera>("set_reference_camera"); // set_reference_camera(camera)
}

} // namespace vko
