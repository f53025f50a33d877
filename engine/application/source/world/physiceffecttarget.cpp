/*
 * Works out where an effect plays and what its parameters are worth at the moment of asking. A
 * target or parameter refers to objects, units and bodies that may vanish while the effect runs,
 * so each use fetches the pointer anew and tests it for null. Parameters are built from script
 * values or by the factory functions, which record a kind, and evaluate() turns that kind into a
 * world position or vector. Since nothing is cached, results follow a moving target.
 */
#include "world/physiceffecttarget.h"

#include "physics/body.h"
#include "world/unit.h"

#include "veskox/math/quaternion.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptreference.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <ostream>

namespace vko::PhysicsEffects {

// Built from the unit's local rotation and position alone, so a scale on the unit does not enter
// the pose.
Matrix4 unit_pose(const Unit &unit)
{
    Matrix4 pose;
    pose.set_rotation_translation(unit.local_rotation(), unit.local_position());
    return pose;
}

Matrix4 EffectTarget::pose() const
{
    // The most specific target still alive: an object, else the unit, else the body.
    if (const Object3D *live = object.get())
        return live->world_matrix();
    if (const Unit *live = unit.get())
        return unit_pose(*live);
    if (const ps3_name_collision::Body *live = body.get())
        return live->world_matrix();
    Matrix4 identity = Matrix4::identity();
    // A flag is needed because (0,0,0) is a valid place to play an effect and cannot stand for "no
    // position". The pose made here has no rotation.
    if (has_position) {
        identity.set_translation(position);
        return identity;
    }
    if (!reports->no_position) { // shared by the instance's actions: told once for all
        reports->no_position = true;
        ERR << "[PhysicEffects] Target has no position." << std::endl;
    }
    // Without any target the effect carries on at the world origin, unrotated.
    return identity;
}

bool EffectTarget::is_on_unit(const Unit &wanted) const
{
    // A unit that is gone reads as null here and cannot match, as wanted is a reference.
    if (unit.get() == &wanted)
        return true;
    const ps3_name_collision::Body *live = body.get();
    return live != nullptr && live->unit() == &wanted; // played on one of its bodies counts as on the unit
}

EffectParameter EffectParameter::vector(const Vector3 &v)
{
    EffectParameter made;
    made.kind = VECTOR;
    made.value = v;
    return made;
}

EffectParameter EffectParameter::of_object(Object3D *object)
{
    EffectParameter made;
    made.kind = OBJECT;
    made.object.assign(object);
    return made;
}

EffectParameter EffectParameter::of_unit(Unit *unit)
{
    EffectParameter made;
    made.kind = UNIT;
    made.unit.assign(unit);
    return made;
}

EffectParameter EffectParameter::of_body(ps3_name_collision::Body *body, bool centre_of_mass, const Vector3 &offset)
{
    // An offset of exactly zero picks the kinds without a point, which saves the transform in
    // evaluate(). With the flag set, (0,0,5) gives BODY_CENTRE_OF_MASS_POINT and (0,0,0) gives
    // BODY_CENTRE_OF_MASS.
    const bool has_offset = offset.x != 0.0f || offset.y != 0.0f || offset.z != 0.0f;
    EffectParameter made;
    made.kind = has_offset ? (centre_of_mass ? BODY_CENTRE_OF_MASS_POINT : BODY_POINT)
                           : (centre_of_mass ? BODY_CENTRE_OF_MASS : BODY);
    made.value = offset;
    made.body.assign(body);
    return made;
}

// Picks the kind from the Lua type first and from the object's class after that. A numeric string
// is not taken for a number and ends as an unset parameter.
EffectParameter EffectParameter::from_script(lua_State *L, int index)
{
    if (lua_type(L, index) == LUA_TNUMBER)
        return number(static_cast<float>(lua_tonumber(L, index)));
    if (script::is_vector3(L, index))
        return vector(script::vector3_at(L, index));
    if (!script::is_script_reference(L, index, CanHaveWeakPointer::TYPE_ID)) // anything else: an unset parameter
        return EffectParameter();
    CanHaveWeakPointer *object = script::resolve_handle(L, index, CanHaveWeakPointer::TYPE_ID);
    if (auto *unit = dynamic_cast<Unit *>(object))
        return of_unit(unit);
    if (auto *object3d = dynamic_cast<Object3D *>(object))
        return of_object(object3d);
    // A body given alone stands for its own position. The centre of mass or an offset needs the
    // script call that passes them along with the body.
    if (auto *body = dynamic_cast<ps3_name_collision::Body *>(object))
        return of_body(body, false, Vector3());
    return EffectParameter();
}

// Numbers and unset parameters have no vector value: they pass the first switch and come out as
// the zero vector.
Vector3 EffectParameter::evaluate() const
{
    switch (kind) {
    case VECTOR:
        return value;
    case OBJECT:
        return object.get() != nullptr ? object.get()->world_matrix().translation() : Vector3();
    case UNIT: // a target gone reads as the origin, not as an error
        return unit.get() != nullptr ? unit.get()->local_position() : Vector3();
    default:
        break;
    }
    const ps3_name_collision::Body *live = body.get();
    if (live == nullptr)
        return Vector3();
    switch (kind) {
    case BODY:
        return live->world_matrix().translation();
    case BODY_CENTRE_OF_MASS:
        return live->center_of_mass();
    case BODY_POINT:
        // Transformed as a point, so the offset is in the body's frame: an unrotated body at
        // (100,0,0) with offset (0,0,5) gives (100,0,5).
        return live->world_matrix().transform_point(value);
    case BODY_CENTRE_OF_MASS_POINT:
        // The centre of mass is already a world position, so the offset is turned but not
        // translated. A centre at (100,0,2) on an unrotated body with offset (0,0,5) gives
        // (100,0,7); transform_point would add the body's position twice.
        return live->center_of_mass() + live->world_matrix().transform_vector(value);
    default:
        return Vector3();
    }
}

} // namespace vko::PhysicsEffects
