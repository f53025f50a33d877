#include "qrn/scriptcallback.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

namespace qrn {

void call_script_callback(const vko::ScriptRef &callback, const char *what,
                          const std::function<int(lua_State *)> &push_arguments)
{
    if (callback.empty() || !callback.valid())
        return;
    lua_State *L = callback.main_state();
    try {
        vko::script::protected_call(L, [&](lua_State *state) {
            callback.push(state);
            if (!lua_isfunction(state, -1))
                return;
            const int count = push_arguments(state);
            lua_call(state, count, 0);
        });
    } catch (const vko::LuaError &error) {
        vko::ERR << what << " failed: " << error.what() << std::endl;
    }
}

} // namespace qrn
