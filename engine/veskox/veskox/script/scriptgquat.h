#pragma once

// The script value type Rotation: a quaternion's four floats copied into a
// userdata. Angles cross the script boundary in degrees. Its members push
// new values; the library "mrotation" overwrites the script data of its
// first argument (of its second for the axis readers) in place.

#include "veskox/math/quaternion.h"
#include "veskox/script/scriptvalue.h"

#include <cstdint>

struct lua_State;

namespace vko {

class ScriptGQuat;
VKO_SCRIPT_CLASS(ScriptGQuat, "Rotation", NoScriptBase);

class ScriptGQuat final : public ScriptValue<ScriptGQuat>, public GQuat {
public:
    static constexpr uint32_t TYPE_ID = 0x80A63668;
    static constexpr size_t DATA_SIZE = sizeof(GQuat);

    ScriptGQuat() = default;
    explicit ScriptGQuat(const GQuat &q) : GQuat(q) {}

    ScriptValueBase *clone() const override { return new ScriptGQuat(*this); }
    // x, y, z, w as little-endian floats.
    void read(Archive &archive) override;
    void write(Archive &archive) const override;
    void *data() override { return static_cast<GQuat *>(this); }
    size_t data_size() const override { return DATA_SIZE; }
};

namespace script {

void push_rotation(lua_State *L, const GQuat &q);
// Pushes q and answers 1: how a thunk returning a Rotation ends.
inline int return_rotation(lua_State *L, const GQuat &q)
{
    push_rotation(L, q);
    return 1;
}
inline bool is_rotation(lua_State *L, int index) { return ScriptGQuat::is_value(L, index); }
// The script data of the Rotation at index, read and written in place; a
// script error for any other value.
inline GQuat &rotation_at(lua_State *L, int index) { return *static_cast<GQuat *>(value_data<ScriptGQuat>(L, index)); }
// A copy in this thread's argument slot of that index.
inline ScriptGQuat &arg_rotation(lua_State *L, int index) { return arg_value<ScriptGQuat>(L, index); }

// The rotations scripts build, angles in degrees.
GQuat rotation_from_euler(float yaw, float pitch, float roll);
GQuat rotation_from_axis_angle(const Vector3 &axis, float angle);
GQuat rotation_from_axes(const Vector3 &x, const Vector3 &y, const Vector3 &z);
// The y axis looks along forward, the z axis as near up as it can.
GQuat rotation_looking(const Vector3 &forward, const Vector3 &up);

// Sets the global "mrotation".
void open_mrotation(lua_State *L);

} // namespace script

} // namespace vko
