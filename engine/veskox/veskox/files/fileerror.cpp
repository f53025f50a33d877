#include "veskox/files/fileerror.h"

#include "platform/files.h"
#include "platform/system.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/luadebugger.h"
#include "veskox/utility/error.h"
#include "veskox/threads/threadregistry.h"

#include "lua.h"

namespace vko {

namespace {

// The script call that led to the failure, when the main thread is inside
// one: a file a script asked for is easier to find from there.
std::string script_stack()
{
    if (!ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD))
        return std::string();
    LuaInterpreter *interpreter = LuaInterpreter::current();
    lua_Debug ar;
    if (interpreter == nullptr || interpreter->state() == nullptr || !lua_getstack(interpreter->state(), 0, &ar))
        return std::string();
    return "\n\nSCRIPT_STACK\n\n" + LuaDebugger(interpreter->state()).stack_trace(1) + "\n";
}

} // namespace

void raise_file_error(const std::string &text, int error, const char *file, int line)
{
    std::string message = "[File] " + text + " => error code " + std::to_string(platform::windows_error_code(error)) +
                          ": " + platform::error_text(error) + " (" + file + ":" + std::to_string(line) + ")";
    throw DiskError(message + script_stack());
}

} // namespace vko
