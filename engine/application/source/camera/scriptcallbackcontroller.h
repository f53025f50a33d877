#pragma once

// The controller kind that hands its point to a script function:
// callback(S, R, the reference's rotation, dt), whose Vector3 first result
// is the new point. Anything else (no function, its interpreter gone, a
// script error, another result) keeps S.

#include "camera/controller.h"
#include "veskox/script/scriptref.h"

namespace target_camera {

class ScriptCallbackController : public ControllerOf<ScriptCallbackController> {
public:
    ScriptCallbackController() : ControllerOf(RECTANGULAR) {}
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    // "callback": any value; the previous reference is released.
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    // "callback": the function.
    vko::Variant get_parameter(vko::idstring key) const override;

    // Clones share the function. The reference is released with the
    // controller unless the interpreter is closing.
    vko::ScriptRef callback;
};

} // namespace target_camera
