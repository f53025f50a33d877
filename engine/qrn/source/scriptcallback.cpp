/*
 * Keeps and calls Lua callbacks that may be either functions or coroutines. A function is called
 * afresh each time, while a coroutine is resumed where it last yielded. Errors are logged under
 * the caller's name and don't reach the caller. A function that fails is kept for the next call; a
 * coroutine that fails or has ended can't go on, so its reference is released.
 */
#include "qrn/scriptcallback.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptinterrupt.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <string>

namespace qrn {

namespace {

enum class Outcome { DONE, FAILED, DEAD };

// Resumes the coroutine with the arguments on top of L; what it yields or
// returns is dropped.
Outcome resume(lua_State *L, lua_State *coroutine, int nargs, std::string &message)
{
    // A new coroutine has its body on the stack and a suspended one has the status LUA_YIELD, so
    // status 0 with an empty stack means there is nothing left to run.
    if (lua_status(coroutine) == 0 && lua_gettop(coroutine) == 0) {
        // Resuming would have taken the arguments off L; here they must be removed by hand.
        lua_pop(L, nargs);
        return Outcome::DEAD;   // returned, or never had a body
    }
    lua_xmove(L, coroutine, nargs);
    vko::script::CallScope running(coroutine);
    const int status = lua_resume(coroutine, nargs);
    if (status != 0 && status != LUA_YIELD) {
        const char *text = lua_tostring(coroutine, -1);
        // lua_tostring gives null for an error value such as a table, which can't be put into a
        // string.
        message = text ? text : "(error object is not a string)";
        return Outcome::FAILED;
    }
    // Clears yielded values so they don't mix with the next arguments. For a coroutine that has
    // returned, it leaves the empty stack by which the next call finds it dead.
    lua_settop(coroutine, 0);
    return Outcome::DONE;
}

} // namespace

// Does nothing for an empty or no longer valid reference. The arguments are pushed after the
// callback, by a function that returns how many it pushed, and the callback's results are dropped.
void call_script_callback(vko::ScriptRef &callback, const char *caller, ArgumentPusher push, const void *context)
{
    if (callback.empty() || !callback.valid())
        return;
    Outcome outcome = Outcome::DONE;
    std::string message;
    try {
        vko::script::protected_call(callback.main_state(), [&](lua_State *L) {
            callback.push(L);
            if (lua_isfunction(L, -1)) {
                const int nargs = push(L, context);
                lua_call(L, nargs, 0);
            } else if (lua_State *coroutine = lua_tothread(L, -1)) {
                const int nargs = push(L, context);
                outcome = resume(L, coroutine, nargs, message);
            }
        });
    } catch (const vko::LuaError &error) {
        vko::ERR << caller << " : callback failed: " << error.what() << "\n";
        return;
    }
    if (outcome == Outcome::DONE)
        return;
    if (outcome == Outcome::DEAD)
        vko::ERR << caller << " : callback coroutine is dead, forgotten\n";
    else
        vko::ERR << caller << " : callback coroutine failed, forgotten: " << message << "\n";
    // Reached for a dead or failed coroutine only, so the same error isn't logged again at each
    // later call.
    callback.release();
}

bool is_script_callback(lua_State *L, int index) { return lua_isfunction(L, index) || lua_isthread(L, index); }

// A value of another type is refused before set(), so the callback held so far stays in place.
bool keep_script_callback(vko::ScriptRef &callback, lua_State *L, int index)
{
    if (!is_script_callback(L, index))
        return false;
    callback.set(L, index);
    return true;
}

bool script_callback_ready(const vko::ScriptRef &callback)
{
    if (callback.empty() || !callback.valid())
        return false;
    lua_State *L = callback.main_state();
    const int top = lua_gettop(L);
    callback.push(L);
    const bool ready = is_script_callback(L, -1);
    // Puts the main stack back to its earlier height, whatever the check left on it.
    lua_settop(L, top);
    return ready;
}

} // namespace qrn
