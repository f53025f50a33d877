#pragma once

// The script value type Vector3: three floats copied into a userdata. Its
// members never change the value they are called on and push new values;
// the library "mvector3" overwrites the script data of its first argument
// in place, so hot loops need not create values.

#include "veskox/math/vector3.h"
#include "veskox/script/scriptvalue.h"

#include <cstdint>

struct lua_State;

namespace vko {

class ScriptVector3;
VKO_SCRIPT_CLASS(ScriptVector3, "Vector3", NoScriptBase);

class ScriptVector3 final : public ScriptValue<ScriptVector3>, public Vector3 {
public:
    static constexpr uint32_t TYPE_ID = 0x02B4DAB5;
    static constexpr size_t DATA_SIZE = sizeof(Vector3);

    ScriptVector3() = default;
    explicit ScriptVector3(const Vector3 &v) : Vector3(v) {}

    ScriptValueBase *clone() const override { return new ScriptVector3(*this); }
    // x, y, z as little-endian floats.
    void read(Archive &archive) override;
    void write(Archive &archive) const override;
    void *data() override { return static_cast<Vector3 *>(this); }
    size_t data_size() const override { return DATA_SIZE; }
};

namespace script {

void push_vector3(lua_State *L, const Vector3 &v);
// Pushes v and answers 1: how a thunk returning a Vector3 ends.
inline int return_vector3(lua_State *L, const Vector3 &v)
{
    push_vector3(L, v);
    return 1;
}
inline bool is_vector3(lua_State *L, int index) { return ScriptVector3::is_value(L, index); }
// The script data of the Vector3 at index, read and written in place; a
// script error for any other value.
inline Vector3 &vector3_at(lua_State *L, int index)
{
    return *static_cast<Vector3 *>(value_data<ScriptVector3>(L, index));
}
// The same, or null for any other value.
Vector3 *find_vector3(lua_State *L, int index);
// A copy in this thread's argument slot of that index.
inline ScriptVector3 &arg_vector3(lua_State *L, int index) { return arg_value<ScriptVector3>(L, index); }

// A direction at most half_angle degrees away from a unit v, from two draws
// of the engine random state; v itself is not normalised first.
Vector3 random_in_cone(const Vector3 &v, float half_angle);
// A unit vector perpendicular to a unit v, from one draw.
Vector3 random_orthogonal(const Vector3 &v);
// from moved toward to by at most distance: to itself when it is that near
// (reached then says so).
Vector3 step_toward(const Vector3 &from, const Vector3 &to, float distance, bool *reached = nullptr);

// Sets the global "mvector3".
void open_mvector3(lua_State *L);

} // namespace script

} // namespace vko
