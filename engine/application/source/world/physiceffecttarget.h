#pragma once

// What a physics effect is played on, and the values of its parameters.
// Both hold their objects weakly: an object, unit or body that dies while
// the effect plays reads as gone, and its value as (0, 0, 0).

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <memory>

struct lua_State;

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Object3D;
class Unit;

namespace PhysicsEffects {

// Exactly one of unit, body, object and position is set by a play.
class EffectTarget {
public:
    // The lines a playing instance writes once, whichever copy of its
    // target meets the fault; the copies share them.
    struct Reports {
        bool no_position = false;
        bool no_bounding_object = false;
    };

    EffectTarget() : reports(std::make_shared<Reports>()) {}

    // The object's world matrix; else the unit's local rotation and
    // position; else the body's world pose; else the position; else the
    // identity, with "[PhysicEffects] Target has no position." on ERR.
    Matrix4 pose() const;
    // The unit, or the unit of the body, when alive.
    bool is_on_unit(const Unit &unit) const;

    WeakPointer<Unit> unit;
    WeakPointer<ps3_name_collision::Body> body;
    WeakPointer<Object3D> object;
    Vector3 position;
    bool has_position = false;
    std::shared_ptr<Reports> reports;
};

// The unit's local rotation as rows and its local position as translation.
Matrix4 unit_pose(const Unit &unit);

class EffectParameter {
public:
    enum Kind : int32_t {
        NOTHING = 0,
        VECTOR = 1,
        OBJECT = 2,
        UNIT = 3,
        BODY = 4,
        BODY_CENTRE_OF_MASS = 5,
        BODY_POINT = 6,
        BODY_CENTRE_OF_MASS_POINT = 7,
    };

    static EffectParameter number(float n) { return vector(Vector3(n, n, n)); }
    static EffectParameter vector(const Vector3 &v);
    static EffectParameter of_object(Object3D *object);
    static EffectParameter of_unit(Unit *unit);
    // Kind 4 to 7: the flag and a non-zero offset choose.
    static EffectParameter of_body(ps3_name_collision::Body *body, bool centre_of_mass, const Vector3 &offset);
    // A number or Vector3 (kind 1), unit, Object3D or body (kind 4); else kind 0.
    static EffectParameter from_script(lua_State *L, int index);

    Vector3 evaluate() const;

    Kind kind = NOTHING;
    Vector3 value;
    WeakPointer<Object3D> object;
    WeakPointer<Unit> unit;
    WeakPointer<ps3_name_collision::Body> body;
};

} // namespace PhysicsEffects
} // namespace vko
