#pragma once

// What the bone chains, pose snapshots and modifiers of a unit ask of it:
// its name and its model's, the objects of its model by name, and where it
// stands in the world. The unit hands itself in as this side, so that the
// animation folder never includes the world above it.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>

struct lua_State;

namespace vko {
class Object3D;
class SlotMask;
} // namespace vko

namespace animation {

class Modifier;
class SceneModelAnimator;
class StateMachineInstance;

class AnimatedUnit {
public:
    virtual ~AnimatedUnit() = default;

    virtual vko::idstring name() const = 0;
    // The name its scene model answers; empty without a model.
    virtual vko::idstring model_name() const = 0;
    // The model's object of that name; null without a model or such an object.
    virtual vko::Object3D *model_object(vko::idstring name) const = 0;
    virtual vko::GQuat world_rotation() const = 0;
    virtual vko::Vector3 world_position() const = 0;

    // What trigger actions ask of its scripts; a unit without scripts
    // pushes nil and calls nothing.
    virtual void push_unit(lua_State *L);
    // The extension's table, or nil.
    virtual void push_extension(lua_State *L, vko::idstring name) const;
    // Replaces the top `arguments` values of L by the first result of
    // callback(self, arguments...) on the named extension, or else on the
    // value at stack index `object` (0: none).
    virtual void call_extension_callback(lua_State *L, int arguments, vko::idstring extension, int object,
                                         vko::idstring callback);
    // The animator of its model, which cut scenes play on; none without a
    // model or an animation set.
    virtual SceneModelAnimator *model_animator() const { return nullptr; }
    // The first hit of a plain ray between the points against the slots,
    // into hit; false for none, and always without a world to cast in.
    virtual bool cast_ray(const vko::Vector3 &, const vko::Vector3 &, const vko::SlotMask &, vko::Vector3 &) const
    {
        return false;
    }
};

// The unit a state-machine instance plays for; none for no instance or an
// instance not given one.
AnimatedUnit *owner_unit(const StateMachineInstance *owner);

// The model object a modifier instance works on: none, with one ERR line
// naming the modifier, the object and the unit, when the unit's model or
// the animatable set (a bone index of -1) lacks it. The instance is made
// all the same and changes no pose.
vko::Object3D *modifier_object(const Modifier &modifier, const AnimatedUnit *unit, vko::idstring name,
                               int32_t bone_index);

} // namespace animation
