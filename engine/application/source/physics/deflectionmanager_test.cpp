/*
 * Calls five Deflection methods from Lua with a range of argument lists and checks that each call
 * returns nothing, then checks from C++ which type ids the manager answers to. The fixture binds
 * one manager to a Lua global, so every script line reaches the same object.
 */
#include "physics/deflectionmanager.h"

#include "tests/support/mathscripts.h"

#include <gtest/gtest.h>

#include <string>

#include "lua.h"

namespace {

class DeflectionScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::DeflectionManager>::record_class();
        MathScriptTest::SetUp();
        // push leaves the manager on top of the Lua stack, where lua_setglobal takes it off again.
        deflection.push(state());
        lua_setglobal(state(), "Deflection");
    }

    vko::DeflectionManager deflection;
};

TEST_F(DeflectionScripts, EveryMethodTakesAnyArgumentsAndAnswersNothing)
{
    const char *const methods[] = {"add", "remove", "set_g_distance", "set_max_g", "set_position"};
    const char *const arguments[] = {"", "1", "nil", "'text', {}, Vector3(1, 2, 3), true, nil, 7",
                                     "Deflection, function() end"};
    for (const char *method : methods) {
        for (const char *args : arguments) {
            const std::string call = std::string("Deflection:") + method + "(" + args + ")";
            SCOPED_TRACE(call);
            // select('#', ...) counts the returned values, so a method answering a single nil
            // would give "1" and fail.
            EXPECT_EQ(run("return select('#', " + call + ")"), "0");
        }
    }
}

TEST(DeflectionKind, AnswersItsOwnIdAndTheCommonRoot)
{
    vko::DeflectionManager deflection;
    EXPECT_TRUE(deflection.is_a(709294157u));
    EXPECT_TRUE(deflection.is_a(2402961u));
    EXPECT_FALSE(deflection.is_a(1378192286u));
}

} // namespace
