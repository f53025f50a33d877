#include "veskox/script/debugvariable.h"

#include "veskox/script/luadebugger.h"
#include "veskox/script/luaremoteconnection.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
#include "tests/support/scriptobjects.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::DebugVariable;
using vko::DebugVariableTable;
using vko::LuaInterpreter;
using vko::testing::ScriptTestEnvironment;

class DebugVariableTest : public vko::testing::ScriptTest {
protected:
    DebugVariableTest() : interpreter(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR) {}

    lua_State *state() { return interpreter.state(); }

    // The chunk's first result as a top-level variable, as the globals
    // variable of a frame is made (it has no frame to read from).
    // The chunk is named by its text, as the engine names chunks made from
    // text.
    std::unique_ptr<DebugVariable> variable_of(const char *code, const char *name = "v")
    {
        const int top = lua_gettop(state());
        vko::script::load_string(state(), code);
        vko::script::call(state(), 0, 1);
        EXPECT_EQ(lua_gettop(state()), top + 1);
        return std::make_unique<DebugVariable>(state(), table, name, nullptr, DebugVariable::GLOBALS, 0, nullptr,
                                               DebugVariable::OTHER_KEY, false);
    }

    // The global of that name as a client reaches it: a child of the
    // globals variable, whose children are made anew.
    DebugVariable &global(const std::string &name)
    {
        lua_State *L = state();
        if (globals == nullptr) {
            lua_pushvalue(L, LUA_GLOBALSINDEX);
            globals = std::make_unique<DebugVariable>(L, table, "[GLOBAL]", nullptr, DebugVariable::GLOBALS, 0,
                                                      nullptr, DebugVariable::OTHER_KEY, false);
        }
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        globals->set_value();   // the globals stay as they are; the children go
        lua_pop(L, 1);
        globals->send_children(sink, table);
        for (const auto &child : globals->children()) {
            if (child->name() == name)
                return *child;
        }
        ADD_FAILURE() << "no global " << name;
        return *globals;
    }

    std::vector<std::string> child_names(const DebugVariable &v)
    {
        std::vector<std::string> names;
        for (const auto &child : v.children())
            names.push_back(child->name() + "/" + std::to_string(child->key_kind()));
        return names;
    }

    LuaInterpreter interpreter;
    DebugVariableTable table;
    vko::LuaRemoteChannel sink{"Request"};   // not connected: lines go nowhere
    std::unique_ptr<DebugVariable> globals;
};

TEST_F(DebugVariableTest, TextsOfEveryKindOfValue)
{
    const struct {
        const char *code;
        int lua_type;
        const char *value;
        const char *type;
        int children;
    } cases[] = {
        {"return nil", LUA_TNIL, "nil", "Nil", 0},
        {"return true", LUA_TBOOLEAN, "true", "Bool", 0},
        {"return false", LUA_TBOOLEAN, "false", "Bool", 0},
        {"return 1.5", LUA_TNUMBER, "1.5", "Number", 0},
        {"return 1/3", LUA_TNUMBER, "0.333333", "Number", 0},
        {"return 12345678", LUA_TNUMBER, "1.23457e+007", "Number", 0},
        // Texts go out as they are, a '|' included.
        {"return 'a|b'", LUA_TSTRING, "\"a|b\"", "String", 0},
        {"return ''", LUA_TSTRING, "\"\"", "String", 0},
        {"return {10, 20, x = 1}", LUA_TTABLE, "", "Table", 3},
        {"return {}", LUA_TTABLE, "", "Table", 0},
        // Class tables say what class they are.
        {"return {script_value = false, type_name = 'Unit'}", LUA_TTABLE, "[Unit metatable]", "Metatable", 0},
        {"return {script_value = true, type_name = 7}", LUA_TTABLE, "[7 metatable]", "Metatable", 0},
        {"return {script_value = true, type_name = {}}", LUA_TTABLE, "[Metatable]", "Metatable", 0},
        {"return {script_value = 1, a = 2}", LUA_TTABLE, "", "Table", 2},
        {"return print", LUA_TFUNCTION, "# Unmanaged #", "Function", 0},
        {"return newproxy()", LUA_TUSERDATA, "Userdata", "UserData", 0},
        {"return coroutine.create(function() end)", LUA_TTHREAD, "Thread", "Thread", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const int top = lua_gettop(state());
        const std::unique_ptr<DebugVariable> v = variable_of(c.code);
        EXPECT_EQ(lua_gettop(state()), top);   // the value was taken off
        EXPECT_EQ(v->lua_type_of_value(), c.lua_type);
        EXPECT_EQ(v->value_text(), c.value);
        EXPECT_EQ(v->type_text(), c.type);
        EXPECT_EQ(v->children_count(), c.children);
    }
    lua_pushlightuserdata(state(), this);
    const DebugVariable light(state(), table, "p", nullptr, DebugVariable::GLOBALS, 0, nullptr, 2, false);
    EXPECT_EQ(light.value_text(), "Lightuserdata");
    EXPECT_EQ(light.type_text(), "Lightuserdata");
}

TEST_F(DebugVariableTest, AFunctionShowsItsPlaceAndFirstLines)
{
    vko::set_source_names_only(true);
    // A chunk made from text lists its lines from the text, without a
    // marker for the lines left out.
    std::string code = "local f = function(a)\n";
    for (int i = 1; i <= 12; ++i)
        code += "  a = a + " + std::to_string(i) + "\n";
    code += "end\nreturn f";
    const std::unique_ptr<DebugVariable> f = variable_of(code.c_str());
    std::string expected = vko::source_name(code.c_str(), true) + " [1]   \n\nlocal f = function(a)\n";
    for (int i = 1; i <= 10; ++i)
        expected += "  a = a + " + std::to_string(i) + "\n";
    EXPECT_EQ(f->value_text(), expected);

    const std::unique_ptr<DebugVariable> one_line = variable_of("return function() return 1 end");
    EXPECT_EQ(one_line->value_text(), "return function() return 1 end [1]   \n\nreturn function() return 1 end\n");

    // A function of a file chunk, or a C function, is not listed.
    lua_State *L = state();
    ASSERT_EQ(luaL_loadbuffer(L, "return function() end", 21, "@scripts/a.lua"), 0);
    lua_call(L, 0, 1);
    const DebugVariable from_file(L, table, "g", nullptr, DebugVariable::GLOBALS, 0, nullptr, 2, false);
    EXPECT_EQ(from_file.value_text(), "# Unmanaged #");
}

TEST_F(DebugVariableTest, EngineObjectsAndTheirProperties)
{
    lua_State *L = state();
    vko::testing::Widget::register_script_class(L);
    interpreter.run_string("Widget.__properties = {'name', 'broken'}\n"
                           "function Widget.broken(self) error('no') end");
    auto widget = std::make_unique<vko::testing::Widget>("lamp");
    widget->push(L);
    lua_setglobal(L, "w");

    DebugVariable &live = global("w");
    EXPECT_EQ(live.type_text(), "Widget [Ref]");
    EXPECT_EQ(live.children_count(), 2);
    EXPECT_FALSE(live.value_text().empty());   // the class's __tostring

    live.send_children(sink, table);
    ASSERT_EQ(live.children().size(), 2u);
    DebugVariable &name = *live.children()[0];
    EXPECT_EQ(name.name(), "name");
    EXPECT_EQ(name.value_text(), "\"lamp\"");
    EXPECT_EQ(name.kind(), DebugVariable::PROPERTY);
    EXPECT_EQ(name.key_kind(), DebugVariable::OTHER_KEY);
    EXPECT_TRUE(name.query());
    // A failing property is shown as such and logged for whoever wrote it.
    EXPECT_EQ(live.children()[1]->value_text(), "\"<Cannot fetch value>\"");
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "ERR|[RemoteDebugger] Cannot fetch member: broken. Notify an engine programmer so that he can fix it!"),
              1u);
    // A property is read again through its parent, and cannot be assigned.
    const int top = lua_gettop(L);
    name.push_value();
    EXPECT_STREQ(lua_tostring(L, -1), "lamp");
    lua_settop(L, top);
    lua_pushnumber(L, 1);
    const std::string assigned = vko::testing::message_of<vko::ErrorWithCStack>(
        [&] { name.set_value(); });
    EXPECT_NE(assigned.find(" !_query_value Cannot set a query value!"), std::string::npos) << assigned;
    lua_settop(L, top);

    widget.reset();
    const std::unique_ptr<DebugVariable> dead = variable_of("return w");
    EXPECT_EQ(dead->type_text(), "Widget [DeadRef]");

    // Properties that are no table say so and give nothing more.
    interpreter.run_string("Widget.__properties = 5");
    const std::unique_ptr<DebugVariable> invalid = variable_of("return w");
    EXPECT_EQ(invalid->type_text(), "!! Invalid Table !!");
    EXPECT_EQ(invalid->children_count(), 0);
    EXPECT_EQ(invalid->value_text(), "");
}

TEST_F(DebugVariableTest, TableEntriesAreReadAndAssignedThroughTheirParent)
{
    lua_State *L = state();
    // Writes to t go through a metamethod that logs them, so that a raw
    // store shows by its absence.
    interpreter.run_string("writes = {}\n"
                           "t = setmetatable({10, 20, x = 1}, {__newindex = function(t, k, v)\n"
                           "  writes[#writes + 1] = tostring(k); rawset(t, k, v) end})");
    DebugVariable *t = &global("t");
    ASSERT_EQ(t->children_count(), 3);
    t->send_children(sink, table);
    EXPECT_EQ(child_names(*t), (std::vector<std::string>{"[1]/1", "[2]/1", "x/0"}));
    const int32_t x_id = t->children()[2]->id();
    EXPECT_EQ(&table.find(x_id), t->children()[2].get());
    EXPECT_EQ(t->children()[2]->display_path(), "[U] [GLOBAL][t][x]");
    EXPECT_EQ(t->children()[1]->display_path(), "[U] [GLOBAL][t][2]");

    // [2] is stored raw at index 2.
    lua_pushnumber(L, 5);
    t->children()[1]->set_value();
    lua_pop(L, 1);
    EXPECT_EQ(vko::testing::run(interpreter, "return t[2] .. ':' .. #writes"), "5:0");
    EXPECT_TRUE(t->children()[1]->children().empty());

    // x goes through lua_settable, so the metamethod sees a new key only;
    // a new key y through an entry named y.
    interpreter.run_string("t.x = nil");
    lua_pushstring(L, "hi");
    t->children()[2]->set_value();
    lua_pop(L, 1);
    EXPECT_EQ(vko::testing::run(interpreter, "return t.x .. ':' .. table.concat(writes, ',')"), "hi:x");

    // A metamethod that fails is reported, and nothing is stored.
    interpreter.run_string("getmetatable(t).__newindex = function() error('refused') end; t.x = nil");
    lua_pushnumber(L, 1);
    EXPECT_THROW(const_cast<DebugVariable &>(*t->children()[2]).set_value(), vko::ErrorWithCStack);
    lua_pop(L, 1);
    EXPECT_EQ(vko::testing::run(interpreter, "return tostring(t.x)"), "nil");

    // An entry whose table went is stale, not a crash.
    interpreter.run_string("t = 5");
    const int top = lua_gettop(L);
    EXPECT_THROW(t->children()[0]->push_value(), vko::ErrorWithCStack);
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(DebugVariableTest, ChildrenAndIds)
{
    const std::unique_ptr<DebugVariable> number = variable_of("return 3");
    const std::string childless =
        vko::testing::message_of<vko::ErrorWithCStack>([&] { number->send_children(sink, table); });
    EXPECT_EQ(childless.rfind("script/remotedebugger:", 0), 0u) << childless;
    EXPECT_NE(childless.find(" getNumChildren() > 0 Cannot send children for someone that does not have children!"),
              std::string::npos)
        << childless;

    // Keys of every kind; ids go on from the last one given.
    interpreter.run_string("t = {[true] = 1, [2.5] = 2}");
    DebugVariable &t = global("t");
    const int32_t before = table.last_id();
    t.send_children(sink, table);
    std::vector<std::string> names = child_names(t);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"[2.5]/1", "[<boolean>]/2"}));
    EXPECT_EQ(table.last_id(), before + 2);
    // Children are built once.
    t.send_children(sink, table);
    EXPECT_EQ(table.last_id(), before + 2);

    // A variable leaves the table when it goes; an id that names nothing
    // is an error with the id.
    const int32_t child = t.children()[0]->id();
    lua_getglobal(state(), "t");
    t.set_value();   // the same table again: the children go
    lua_pop(state(), 1);
    EXPECT_THROW(table.find(child), vko::ErrorWithCStack);
    const std::string missing = vko::testing::message_of<vko::ErrorWithCStack>([&] { table.find(77); });
    EXPECT_NE(missing.find(" it != _variables.end() Cannot access variable #77"), std::string::npos) << missing;

    table.clear();
    EXPECT_EQ(variable_of("return 1")->id(), 1);
}

TEST_F(DebugVariableTest, NestedEntriesAsDeepAsAClientGoes)
{
    // t.t.t... : every level opened by a request of its own. Reading the
    // value, the path and the deletion walk the chain without recursion.
    interpreter.run_string("t = {}; t.t = t");
    DebugVariable *v = &global("t");
    const size_t before = table.size();
    for (int depth = 0; depth < 1500; ++depth) {
        v->send_children(sink, table);
        v = v->children()[0].get();
        if (depth % 500 == 0) {
            const int top = lua_gettop(state());
            v->push_value();
            EXPECT_TRUE(lua_istable(state(), -1));
            lua_settop(state(), top);
        }
    }
    EXPECT_EQ(v->display_path().size(), std::string("[U] [GLOBAL][t]").size() + 3 * 1500);
    EXPECT_EQ(table.size(), before + 1500);
    globals.reset();
    EXPECT_EQ(table.size(), 0u);
}

} // namespace
