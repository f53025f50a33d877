#pragma once

// The engine's script errors. Every failure of a script or of loading one
// reaches engine code as one of these.

#include "veskox/utility/error.h"

#include <string>

struct lua_State;

namespace vko {

class LuaError : public ScriptFailure {
public:
    explicit LuaError(const std::string &message) : ScriptFailure(message) {}
};

// A script that cannot be opened, is empty, or does not compile.
class LuaCompileError : public LuaError {
public:
    explicit LuaCompileError(const std::string &message) : LuaError(message) {}
};

// A script failed while it ran.
class LuaRuntimeError : public LuaError {
public:
    // The message, then the source excerpt and the script stack of the
    // state as its call information stands now.
    LuaRuntimeError(lua_State *L, const std::string &message);
    // With the description script_context gave while the frames were there.
    LuaRuntimeError(const std::string &message, const std::string &context);

    // "\n\n", the source excerpt around the current line of level 1, then
    // "\n\nSCRIPT STACK\n\n" and the stack trace from level 1.
    static std::string script_context(lua_State *L);
};

namespace script {

// Installed in every state: an error outside any protected call ends here
// and leaves as LuaRuntimeError.
int panic(lua_State *L);

// The text of the error value on top of the stack: the value when it is a
// string or a number, otherwise "Unknown lua error".
std::string error_message(lua_State *L);

} // namespace script

} // namespace vko
