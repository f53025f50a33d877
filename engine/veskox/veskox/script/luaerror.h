#pragma once

// The engine's script errors. Every failure of a script or of loading one
// reaches engine code as one of these.

#include "veskox/utility/error.h"

#include <string>

struct lua_State;

namespace vko {

class LuaError : public ErrorWithCStack {
public:
    explicit LuaError(const std::string &message) : ErrorWithCStack(message) {}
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

private:
    static std::string compose(lua_State *L, const std::string &message);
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
