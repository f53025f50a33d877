#pragma once

// The script host of tests that run a program's state: its first program
// started, the collector left to the tests, and references to values the
// tests' scripts make.

#include "veskox/script/scripthost.h"
#include "veskox/script/scriptref.h"

#include <memory>
#include <string>

namespace vko::testing {

inline std::unique_ptr<ScriptHost> started_script_host()
{
    ScriptHost::Settings settings;
    settings.lua_background_gc = "false";
    auto host = std::make_unique<ScriptHost>(settings);
    host->start_program([](LuaInterpreter &) {});
    return host;
}

// A reference to the value of the expression in the interpreter's state.
inline ScriptRef reference_to(LuaInterpreter &interpreter, const std::string &expression)
{
    lua_State *L = interpreter.state();
    ScriptStackGuard guard(L);
    ScriptPusher results = interpreter.run_string(("return " + expression).c_str());
    return ScriptRef(L, results.first);
}

} // namespace vko::testing
