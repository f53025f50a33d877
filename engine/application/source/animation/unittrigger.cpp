#include "animation/unittrigger.h"

#include "animation/animatedunit.h"
#include "animation/statemachineinstance.h"
#include "animation/triggerworld.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <ostream>
#include <variant>

#include "lua.h"

namespace animation {

namespace {

// The test key's marker: a sphere of 200 in white, 20 segments and 2 rings.
constexpr float TEST_SPHERE_RADIUS = 200;
constexpr uint32_t TEST_SPHERE_COLOR = 0xFFFFFFFF;
constexpr int TEST_SPHERE_SEGMENTS = 20;
constexpr int TEST_SPHERE_RINGS = 2;

bool given(vko::idstring name) { return name != vko::idstring(); }

void push_parameter(lua_State *L, const TriggerParameter &parameter)
{
    if (const float *number = std::get_if<float>(&parameter))
        lua_pushnumber(L, *number);
    else
        lua_pushstring(L, std::get<std::string>(parameter).c_str());
}

// The unit, then the key's parameters, or its name when it has none: how many.
int push_callback_arguments(lua_State *L, AnimatedUnit &unit, const TriggerAction &action)
{
    unit.push_unit(L);
    if (action.parameters.empty()) {
        lua_pushstring(L, action.name.s().c_str());
        return 2;
    }
    for (const TriggerParameter &parameter : action.parameters)
        push_parameter(L, parameter);
    return 1 + static_cast<int>(action.parameters.size());
}

// On the extension the key names, else on the instance's callback object.
void call_back(AnimatedUnit &unit, const StateMachineInstance &instance, const TriggerAction &action)
{
    lua_State *L = vko::LuaInterpreter::main_state();
    if (L == nullptr)
        return;
    vko::script::protected_call(L, [&](lua_State *state) { // in a frame of its own: the stack is as it was after
        int object = 0;
        if (!given(action.class_name) && instance.callback_object().can_deref(state)) {
            instance.callback_object().push(state);
            object = lua_gettop(state);
        }
        const int arguments = push_callback_arguments(state, unit, action);
        unit.call_extension_callback(state, arguments, action.class_name, object, action.callback);
    });
}

void play_physic_effect(AnimatedUnit &unit, vko::Object3D *object, vko::idstring effect)
{
    lua_State *L = vko::LuaInterpreter::main_state();
    TriggerWorld *world = TriggerWorld::instance();
    if (L == nullptr || world == nullptr)
        return;
    vko::script::protected_call(L, [&](lua_State *state) {
        if (object != nullptr)
            object->push(state);
        else
            unit.push_unit(state);
        world->play_physic_effect(effect, state, 1, 1);
    });
}

void set_extension_value(AnimatedUnit &unit, const TriggerAction &action)
{
    lua_State *L = vko::LuaInterpreter::main_state();
    if (L == nullptr)
        return;
    vko::script::protected_call(L, [&](lua_State *state) {
        unit.push_extension(state, action.set_extension);
        if (!lua_istable(state, -1))
            return;
        push_parameter(state, parameter_of(action.extension_value));
        lua_setfield(state, -2, action.extension_key.s().c_str());
    });
}

void set_modes(StateMachineInstance &instance, const TriggerAction &action)
{
    if (given(action.force_modifier))
        instance.force_modifier(action.force_modifier);
    if (given(action.forbid_modifier))
        instance.forbid_modifier(action.forbid_modifier);
    if (given(action.allow_modifier))
        instance.allow_modifier(action.allow_modifier);
    if (given(action.set_global))
        instance.set_global_value(action.set_global, action.value);
    if (given(action.set_global_soft))
        instance.blend_global_value(action.set_global_soft, action.value, action.rate);
}

void draw_test_key(const vko::Vector3 &position)
{
    vko::INF << "[Trigger] Test key." << std::endl;
    if (vko::Vesko *root = vko::Vesko::instance())
        root->debug_line_object(0).add_sphere(position, TEST_SPHERE_RADIUS, TEST_SPHERE_COLOR, TEST_SPHERE_SEGMENTS,
                                              TEST_SPHERE_RINGS);
}

} // namespace

void UnitTrigger::bind(vko::CanHaveWeakPointer &unit_object, AnimatedUnit &unit, StateMachineInstance &instance)
{
    _unit_object.assign(&unit_object);
    _unit = &unit;
    _instance = &instance;
}

void UnitTrigger::fire(const TriggerAction &action)
{
    if (_instance != nullptr && unit() != nullptr)
        _instance->collected_actions.push_back(action);
}

bool UnitTrigger::execute(const TriggerAction &action)
{
    AnimatedUnit *target = unit();
    if (target == nullptr || _instance == nullptr)
        return false;
    vko::Object3D *object = given(action.object) ? target->model_object(action.object) : nullptr;
    const vko::Vector3 position = object != nullptr ? object->position() : target->world_position();
    if (given(action.callback)) {
        // The callback may delete the unit, and with it the instance this sink lives in.
        const vko::WeakPointer<vko::CanHaveWeakPointer> unit_alive = _unit_object;
        const vko::WeakPointer<StateMachineInstance> instance_alive(_instance);
        call_back(*target, *_instance, action);
        if (unit_alive.get() == nullptr || instance_alive.get() == nullptr)
            return false;
    }
    if (given(action.decal))
        if (TriggerWorld *world = TriggerWorld::instance())
            world->place_decal(action.decal, position, action.slot_mask);
    if (given(action.physic_effect))
        play_physic_effect(*target, object, action.physic_effect);
    // A sound has nothing to play on: the server has no sound world.
    set_modes(*_instance, action);
    if (given(action.set_extension))
        set_extension_value(*target, action);
    if (given(action.for_state) && !action.unblock_groups.empty())
        _instance->unblock(action.for_state, action.unblock_groups);
    if (given(action.clear_unblocks_for))
        _instance->clear_unblocks(action.clear_unblocks_for);
    if (action.test)
        draw_test_key(position);
    return true;
}

AnimatedUnit *UnitTrigger::unit() const
{
    return _unit_object.get() != nullptr ? _unit : nullptr;
}

} // namespace animation
