#pragma once

// Calls of the functions that scripts hand the wrapper to be told of
// platform events later. A callback is a function or a coroutine: a
// function is called, a coroutine resumed, with the event's arguments. A
// failing function is logged and kept; a coroutine that fails or is dead is
// logged once and forgotten.

#include "veskox/script/scriptref.h"

struct lua_State;

namespace qrn {

// Pushes the call's arguments and answers how many.
using ArgumentPusher = int (*)(lua_State *L, const void *context);

void call_script_callback(vko::ScriptRef &callback, const char *caller, ArgumentPusher push, const void *context);

// push(L) -> number of arguments pushed.
template <class Push> void call_script_callback(vko::ScriptRef &callback, const char *caller, const Push &push)
{
    call_script_callback(
        callback, caller, [](lua_State *L, const void *p) { return (*static_cast<const Push *>(p))(L); }, &push);
}

// Whether the value can serve as a callback.
bool is_script_callback(lua_State *L, int index);
// Keeps the value at index in callback when it can serve as one; false
// leaves the callback held before.
bool keep_script_callback(vko::ScriptRef &callback, lua_State *L, int index);
// Whether the stored callback can be called now: set, its interpreter
// alive, and a function or a coroutine.
bool script_callback_ready(const vko::ScriptRef &callback);

} // namespace qrn
