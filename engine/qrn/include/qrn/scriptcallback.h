#pragma once

// Calls a script function the wrapper holds: only when the reference is set,
// its interpreter alive and the value a function. A failing callback is the
// script's fault: its error is logged on ERR after what names the callback
// ("[Component] status callback") and the program goes on.

#include "veskox/script/scriptref.h"

#include <functional>

struct lua_State;

namespace qrn {

// push_arguments pushes the arguments and answers their count.
void call_script_callback(const vko::ScriptRef &callback, const char *what,
                          const std::function<int(lua_State *)> &push_arguments);

} // namespace qrn
