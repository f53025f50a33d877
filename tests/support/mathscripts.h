#pragma once

// Script host tests of the value types Vector3 and Rotation: a main
// interpreter with both classes, the libraries mvector3 and mrotation, and
// near(v), the text of a vector rounded to four decimals.

#include "veskox/script/luaerror.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptvector3.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"

#include "lua.h"

#include <memory>
#include <string>
#include <utility>

namespace vko::testing {

class MathScriptTest : public ScriptTest {
protected:
    void SetUp() override
    {
        // The first values made on the main thread record the classes.
        ScriptVector3 vector;
        ScriptGQuat rotation;
        host = std::make_unique<ScriptHost>(ScriptHost::Settings{}, [](LuaInterpreter &interpreter) {
            script::open_mvector3(interpreter.state());
            script::open_mrotation(interpreter.state());
        });
        host->start_program([](LuaInterpreter &interpreter) {
            interpreter.run_string("function near(v)\n"
                                   "  local t = string.format('%.4f %.4f %.4f', v.x, v.y, v.z)\n"
                                   "  return (t:gsub('%-(0%.0000)', '%1'))\n"
                                   "end");
        });
    }

    lua_State *state() { return host->main().state(); }
    std::string run(const std::string &code) { return testing::run(host->main(), code.c_str()); }
    // The text of the script error the code raises.
    std::string error_of(const std::string &code)
    {
        return message_of<LuaRuntimeError>([&] { run(code); });
    }

    // Each chunk's first result as text.
    template <size_t N> void expect_results(const std::pair<const char *, const char *> (&cases)[N])
    {
        for (const auto &[code, expected] : cases) {
            SCOPED_TRACE(code);
            EXPECT_EQ(run(code), expected);
        }
    }

    std::unique_ptr<ScriptHost> host;
};

} // namespace vko::testing
