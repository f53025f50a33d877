/*
 * Runs Lua snippets against Utility:split_string in a real script host and checks the pieces, or
 * the error, that come back. The fixture sets the helper as the global Utility while the host is
 * being set up, so the main state already has it when a test runs its code.
 */
#include "utility/scriptutility.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/scripthost.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class ScriptUtilityTest : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{}, [this](vko::LuaInterpreter &interpreter) {
            utility.push(interpreter.state());
            interpreter.set_global("Utility");
        });
        host->start_program([](vko::LuaInterpreter &) {});
    }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }

    // Declared before the host so that it is destroyed after it: the host's Lua states hold a
    // handle to this object.
    vko::ScriptUtility utility;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(ScriptUtilityTest, SplitStringGivesThePiecesBetweenSeparators)
{
    const struct {
        const char *text;
        const char *separator;
        const char *pieces;  // joined by '|'
    } cases[] = {
        {"a b c", " ", "a|b|c"},
        {"a,,b,", ",", "a|b"},  // empty pieces are left out
        {"one::two", "::", "one|two"},
        {"", ",", ""},
        {"whole", ";", "whole"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Joining with '|' turns the returned table into one string to compare: "a,,b," split at
        // "," must give "a|b", where a kept empty piece would show as "a||b".
        EXPECT_EQ(run(std::string("return table.concat(Utility:split_string('") + c.text + "', '" + c.separator +
                      "'), '|')"),
                  c.pieces);
    }
}

TEST_F(ScriptUtilityTest, SplitStringWithoutASeparatorIsTheScriptsError)
{
    try {
        run("return Utility:split_string('a,b', '')");
        FAIL() << "no error";
    } catch (const vko::LuaRuntimeError &error) {
        EXPECT_NE(std::string(error.what()).find("the separator is empty"), std::string::npos) << error.what();
    }
}

} // namespace
