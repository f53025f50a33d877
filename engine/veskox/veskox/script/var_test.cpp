/*
 * Checks the stack layer on a bare interpreter: string arguments as C bindings read them, kind
 * tests and conversions of ScriptVar, its use as an argument cursor, and calls whose results come
 * back as a ScriptPusher range. The tests put values on the Lua stack with the plain C API and
 * look at the same slots through ScriptVar and ScriptPusher. Many expectations are slot numbers,
 * so the order of pushes within a test matters. Errors are compared by their text, which includes
 * a source name and line.
 */
#include "veskox/script/var.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptref.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::LuaInterpreter;
using vko::ScriptPusher;
using vko::ScriptVar;
using vko::testing::message_of;
using vko::testing::run;

class ScriptVarTest : public vko::testing::ScriptTest {
protected:
    ScriptVarTest() : interpreter(vko::MAIN_THREAD, true, false, true, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR) {}
    // The body of a destructor runs before the members are destroyed, so the main pointer is
    // cleared while the interpreter still exists.
    ~ScriptVarTest() override { LuaInterpreter::set_main(nullptr); }

    lua_State *L() { return interpreter.state(); }
    LuaInterpreter interpreter;
};

// A binding that reads its last argument through the string cache.
int last_argument(lua_State *L)
{
    const std::string &text = vko::script::arg_string(L, lua_gettop(L));
    // Pushed with its length, so a zero byte inside the text survives the way back to the script.
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// A binding that reads argument 3, whether or not it was passed.
int third_argument(lua_State *L)
{
    const std::string copy = vko::script::arg_string(L, 3);
    lua_pushstring(L, copy.empty() ? "(empty)" : copy.c_str());
    return 1;
}

TEST_F(ScriptVarTest, StringArgumentsUpToTheCacheSize)
{
    // Registered as globals, so that the chunks below reach the bindings through real script
    // calls, with the arguments in slots 1 and up.
    lua_register(L(), "last", &last_argument);
    lua_register(L(), "third", &third_argument);
    const std::string args31 = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";
    EXPECT_EQ(run(interpreter, ("return last(" + args31 + ")").c_str()), "31");
    // With 31 arguments the last sits in slot 31 and is read; one more puts it in slot 32, which
    // is refused with an engine error instead of a string.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { run(interpreter, ("return last(" + args31 + ", 32)").c_str()); }),
              "script/convert:248 x<LUA_MINSTACK Lua C stack smashed");
    // A missing argument and one of the wrong type look the same to the binding: both give the
    // empty string.
    EXPECT_EQ(run(interpreter, "return third(1, 2)"), "(empty)");
    EXPECT_EQ(run(interpreter, "return third(1, 2, 'c')"), "c");
    EXPECT_EQ(run(interpreter, "return third(1, 2, {})"), "(empty)");
    // The doubled backslash leaves the escape for Lua to read, so the script string holds a real
    // zero byte between the letters.
    EXPECT_EQ(run(interpreter, "return last('a\\0b') == 'a\\0b'"), "true");
}

TEST_F(ScriptVarTest, KindTestsAndConversions)
{
    vko::ScriptStackGuard guard(L());
    // These six pushes fill slots 1 to 6, which the ScriptVars below name by absolute index; a
    // push added or moved here shifts them.
    lua_pushnumber(L(), 12.5f);
    lua_pushlstring(L(), "x\0y", 3);
    lua_newtable(L());
    lua_pushcfunction(L(), &last_argument);
    vko::script::load_string(L(), "return 1");
    lua_pushboolean(L(), 1);
    ScriptVar number(L(), 1), text(L(), 2), table(L(), 3), cfunction(L(), 4), function(L(), 5), boolean(L(), 6);
    // Slot 9 lies above the six pushed values. It is expected to be invalid, yet not nil: Lua
    // tells an empty slot from one holding nil.
    ScriptVar beyond(L(), 9);

    struct Case {
        const char *name;
        ScriptVar var;
        bool is_nil, is_string, is_table, is_function, is_cfunction, is_reference;
        // Null skips the comparison: a C string would end at the zero byte of the text case, which
        // is compared by length after the loop.
        const char *string;
    };
    const Case cases[] = {
        {"number", number, false, false, false, false, false, false, "12.5"},
        {"string", text, false, true, false, false, false, false, nullptr},
        {"table", table, false, false, true, false, false, false, ""},
        {"cfunction", cfunction, false, false, false, true, true, false, ""},
        {"function", function, false, false, false, true, false, false, ""},
        {"boolean", boolean, false, false, false, false, false, false, ""},
        {"beyond the top", beyond, false, false, false, false, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.var.is_nil(), c.is_nil);
        EXPECT_EQ(c.var.is_string(), c.is_string);
        EXPECT_EQ(c.var.is_table(), c.is_table);
        EXPECT_EQ(c.var.is_function(), c.is_function);
        EXPECT_EQ(c.var.is_cfunction(), c.is_cfunction);
        EXPECT_EQ(c.var.is_reference(), c.is_reference);
        EXPECT_FALSE(c.var.is_value());
        if (c.string != nullptr) {
            EXPECT_EQ(c.var.to_string(), c.string);
        }
    }
    EXPECT_EQ(text.to_string(), std::string("x\0y", 3));
    // A number converts to text although is_string() is false for it; a table gives the empty id
    // and a null C string.
    EXPECT_EQ(number.to_idstring(), vko::idstring("12.5"));
    EXPECT_EQ(table.to_idstring(), vko::idstring());
    EXPECT_EQ(table.to_cstring(), nullptr);
    EXPECT_TRUE(ScriptVar::push_nil(L()).is_nil());
    EXPECT_FALSE(beyond.valid());
    EXPECT_TRUE(number.valid());

    // Index -3 means slot top - 2, and take_next() hands that out as an absolute index before
    // stepping on to top - 1.
    ScriptVar walker(L(), -3);
    const int top = lua_gettop(L());
    EXPECT_EQ(walker.take_next().index, top - 2);
    EXPECT_EQ(walker.index, top - 1);
    // The offset is added first and the sum then read as a stack index: 2 - 5 = -3, which is slot
    // top - 2.
    EXPECT_EQ(ScriptVar(L(), 2).offset(-5).index, top - 2);
    EXPECT_EQ(ScriptVar(L(), -1).absolute().index, top);
}

// Arguments go back in the order they were taken, the last first.
TEST_F(ScriptVarTest, ArgumentsAreGivenBackLastFirst)
{
    vko::ScriptStackGuard guard(L());
    for (int i = 0; i < 3; ++i)
        lua_pushinteger(L(), i);
    const int top = lua_gettop(L());
    // On an otherwise empty stack the cursor starts at 1; after two takes first is 1, second is 2
    // and the cursor stands at 3.
    ScriptVar cursor(L(), top - 2);
    const ScriptVar first = cursor.take_next();
    const ScriptVar second = cursor.take_next();
    // Slot 1 does not lie directly below the cursor at 3, so the check a.i == i-1 fails and the
    // cursor must stay where it was.
    const std::string error =
        vko::testing::message_of<vko::ErrorWithCStack>([&] { cursor.give_back(first.index); });
    EXPECT_NE(error.find("a.i == i-1"), std::string::npos) << error;
    EXPECT_EQ(cursor.index, second.index + 1);
    cursor.give_back(second.index);
    cursor.give_back(first.index);
    EXPECT_EQ(cursor.index, first.index);
}

TEST_F(ScriptVarTest, CallsReturnTheirResultsAsARange)
{
    vko::ScriptStackGuard guard(L());
    vko::script::load_string(L(), "local a, b = ... return a + b, a * b, 'three'");
    // Made absolute at once, since the arguments pushed next would make -1 mean another slot.
    const ScriptVar function = ScriptVar(L(), -1).absolute();
    ScriptPusher arguments(L());
    arguments.push_int(2);
    arguments.push_float(5.0f);
    // The results are expected right above the arguments, so the call leaves the function and its
    // arguments in their slots.
    const int slot = lua_gettop(L()) + 1;
    ScriptPusher results = function.call(arguments);
    EXPECT_EQ(results.first, slot);
    EXPECT_EQ(results.count(), 3);
    // With 2 and 5 the chunk returns 7, 10 and 'three', in slots first, first + 1 and first + 2.
    EXPECT_EQ(ScriptVar(L(), results.first).to_string(), "7");
    EXPECT_EQ(ScriptVar(L(), results.first + 2).to_string(), "three");

    vko::script::load_string(L(), "return (...) .. '!'");
    EXPECT_EQ(ScriptVar(L(), ScriptVar(L(), -1).call_with_string("hey").first).to_string(), "hey!");
    lua_newtable(L());
    lua_pushnumber(L(), 3);
    lua_setfield(L(), -2, "n");
    const vko::ScriptRef table(L(), -1);
    vko::script::load_string(L(), "return (...).n + 1");
    EXPECT_EQ(ScriptVar(L(), ScriptVar(L(), -1).call_with_table(table).first).to_string(), "4");
    vko::script::load_string(L(), "return 4");
    EXPECT_EQ(ScriptVar(L(), -1).call_without_args().count(), 1);

    ScriptPusher all = vko::script::run_string(L(), "return 1, 2");
    EXPECT_EQ(all.count(), 2);
    // A syntax error shows up on loading, before anything runs; error() needs the chunk to run,
    // hence the two exception types.
    EXPECT_THROW(vko::script::load_string(L(), "return +"), vko::LuaCompileError);
    EXPECT_THROW(vko::script::run_string(L(), "error('boom')"), vko::LuaRuntimeError);
}

TEST_F(ScriptVarTest, PusherRefusesATopMovedByOthers)
{
    vko::ScriptStackGuard guard(L());
    ScriptPusher pusher(L());
    pusher.push_string("a");
    pusher.push_idstring(vko::idstring("b"));
    pusher.push_ushort(65535);
    EXPECT_EQ(pusher.result_count(), 3);
    // Pushed behind the pusher's back: Lua's top is now one above the top the pusher has counted,
    // and each of the three calls below must notice.
    lua_pushnil(L());
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { pusher.push_int(1); }), "script/convert:300 at_top() ");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { pusher.result_count(); }), "script/convert:28 s.at_top() ");
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { pusher.push_results(pusher); }), "script/convert:308 at_top() ");

    ScriptPusher copy(L());
    // The range names slots 1 to 3, both included. They are copied above the stray nil, so the
    // last of them, 65535, ends up on top.
    copy.push_results(ScriptPusher(L(), 1, 3));
    EXPECT_EQ(copy.count(), 3);
    EXPECT_EQ(ScriptVar(L(), -1).to_string(), "65535");
    EXPECT_EQ(ScriptPusher(nullptr).count(), 0);
    EXPECT_EQ(ScriptPusher(L(), -2).first, lua_gettop(L()) - 1);
}

} // namespace
