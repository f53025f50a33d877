#pragma once

// Script host tests of the value types and the math libraries: a main
// interpreter with Vector3, Rotation, Polar, Color, OOBB and
// ScriptPolygon2D, the libraries mvector3, mrotation, utf8 and the math
// additions; near(v) and num(x), the texts of a vector and of a number
// rounded to four decimals.

#include "veskox/script/luaerror.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptmath.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/script/scriptpolygon2d.h"
#include "veskox/script/scriptutf8.h"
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
        // The first objects made on the main thread record the classes.
        ScriptVector3 vector;
        ScriptGQuat rotation;
        ScriptPolar polar;
        ScriptColor color;
        ScriptOOBB box;
        ScriptPolygon2D polygon;
        host = std::make_unique<ScriptHost>(ScriptHost::Settings{}, [](LuaInterpreter &interpreter) {
            script::open_math(interpreter.state());
            script::open_mvector3(interpreter.state());
            script::open_mrotation(interpreter.state());
            script::open_utf8(interpreter.state());
        });
        host->start_program([](LuaInterpreter &interpreter) {
            interpreter.run_string("function near(v)\n"
                                   "  local t = string.format('%.4f %.4f %.4f', v.x, v.y, v.z)\n"
                                   "  return (t:gsub('%-(0%.0000)', '%1'))\n"
                                   "end\n"
                                   "function num(x)\n"
                                   "  return (string.format('%.4f', x):gsub('^%-(0%.0000)$', '%1'))\n"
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

    // Each chunk raises a script error whose text contains the expected part.
    template <size_t N> void expect_errors(const std::pair<const char *, const char *> (&cases)[N])
    {
        for (const auto &[code, expected] : cases) {
            SCOPED_TRACE(code);
            const std::string message = error_of(code);
            EXPECT_NE(message.find(expected), std::string::npos) << message.substr(0, 300);
        }
    }

    std::unique_ptr<ScriptHost> host;
};

} // namespace vko::testing
