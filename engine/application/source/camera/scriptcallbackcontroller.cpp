/*
 * Runs the camera point through a script function and takes the Vector3 it returns as the new
 * point. set_parameter stores the function under "callback", update_position calls it in a
 * protected call on its interpreter's main state, and get_parameter hands the same reference back.
 */
#include "camera/scriptcallbackcontroller.h"

#include "veskox/math/quaternion.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

namespace target_camera {

using vko::Vector3;

namespace {

const vko::idstring &callback_key()
{
    static const vko::idstring key("callback");
    return key;
}

} // namespace

Vector3 ScriptCallbackController::update_position(const Vector3 &running, float dt)
{
    // A nil callback is none.
    if (!callback.valid() || callback.reference() == vko::ScriptRef::NIL)
        return running;
    // Starts as the incoming point, so a callback whose result is not a Vector3 leaves the camera
    // where it was.
    Vector3 result = running;
    vko::GQuat rotation;
    rotation.from_matrix(reference());
    try {
        vko::script::protected_call(callback.main_state(), [&](lua_State *L) {
            callback.push(L);
            vko::script::push_vector3(L, running);
            vko::script::push_vector3(L, reference_position());
            vko::script::push_rotation(L, rotation);
            lua_pushnumber(L, dt);
            // Four arguments in, one result out: Lua pads a missing result with nil, so index -1
            // is the result slot even when the function returns nothing.
            lua_call(L, 4, 1);
            if (vko::script::is_vector3(L, -1))
                result = vko::script::vector3_at(L, -1);
        });
    } catch (const vko::LuaError &error) {
        // Reported as the script host reports a failed callback; the camera
        // goes on with the point it had.
        vko::ERR << error.what() << std::endl;
        return running;
    }
    return result;
}

void ScriptCallbackController::set_parameter(vko::idstring key, lua_State *L, int index)
{
    if (key == callback_key())
        callback.set(L, index);
}

vko::Variant ScriptCallbackController::get_parameter(vko::idstring key) const
{
    // Other keys answer nil.
    return key == callback_key() ? vko::Variant(callback) : vko::Variant();
}

} // namespace target_camera
