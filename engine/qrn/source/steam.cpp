#include "qrn/steam.h"

#include "qrn/lightfx.h"
#include "qrn/scriptsteamid.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptvalue.h"

namespace vko {

// Its script methods come with the platform service.
void ScriptBinding<qrn::Steam>::methods(ScriptMethods<qrn::Steam> &) {}

} // namespace vko

namespace qrn {

void publish_script_globals(vko::LuaInterpreter &interpreter)
{
    lua_State *L = interpreter.state();
    vko::script::register_class_in<Steam>(L);
    vko::script::register_class_in<ScriptSteamId>(L);
    Steam::instance()->push(L);
    interpreter.set_global("Steam");
    vko::script::register_class_in<LightFX>(L);
    LightFX::instance()->push(L);
    interpreter.set_global("LightFX");
}

} // namespace qrn
