/*
 * Exercises script value classes end to end: C++ objects whose bytes are copied into Lua userdata
 * and back. Three small value classes are bound to script names, and a fixture constructs two of
 * them on the main thread before it starts a fresh host for each test. The tests then mix short
 * Lua snippets, whose results are compared as text, with direct calls on the Lua stack. Between
 * them they cover copy independence, class tables, argument conversion, transfer between
 * interpreters and registration. The third class is left out of the fixture because its test
 * depends on when and on which thread it is first constructed.
 */
#include "veskox/script/scriptvalue.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/error.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace vko {

// A value type of the tests: three floats.
class TestPoint;
VKO_SCRIPT_CLASS(TestPoint, "TestPoint", NoScriptBase);

class TestPoint : public ScriptValue<TestPoint> {
public:
    // The class table carries this number as its type_id, and reading a userdata back picks the
    // class by it, so each value class here has its own.
    static constexpr uint32_t TYPE_ID = 0x7E570001;
    TestPoint() = default;
    TestPoint(float x, float y, float z) : xyz{x, y, z} {}
    // Returns a new heap object that the caller must delete.
    ScriptValueBase *clone() const override { return new TestPoint(*this); }
    void read(Archive &) override {}
    void write(Archive &) const override {}
    // With data_size() this describes the bytes a script value holds: three floats, 12 bytes. A
    // userdata of another length under this class table fails the size check when it is read.
    void *data() override { return xyz; }
    size_t data_size() const override { return sizeof(xyz); }
    float x() const { return xyz[0]; }
    // Changes the object in place and returns nothing. Called from a script it works on the
    // script's own data, so a later p:x() sees the new value.
    void scale(float by)
    {
        for (float &v : xyz)
            v *= by;
    }
    float xyz[3] = {0, 0, 0};
};

// Another, with its own text.
class TestTag;
VKO_SCRIPT_CLASS(TestTag, "TestTag", NoScriptBase);

class TestTag : public ScriptValue<TestTag> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E570002;
    ScriptValueBase *clone() const override { return new TestTag(*this); }
    void read(Archive &) override {}
    void write(Archive &) const override {}
    void *data() override { return words; }
    size_t data_size() const override { return sizeof(words); }
    uint32_t words[2] = {7, 9};
};

namespace {

TestPoint make_point(float x, float y, float z) { return TestPoint(x, y, z); }
float point_sum(TestPoint p) { return p.xyz[0] + p.xyz[1] + p.xyz[2]; }
float add(float a, float b) { return a + b; }
std::string describe(bool flag, idstring name, std::string text) { return (flag ? "T" : "F") + std::string(name.c_str()) + text; }

// A plain Lua C function: it reads no arguments, so a script can call it without a receiver, as in
// TestTag.tostring().
int tag_text(lua_State *L)
{
    lua_pushstring(L, "tag!");
    return 1;
}

} // namespace

// Entries added with function take all their parameters from the script's arguments in order.
// Those added with method take the receiver as argument 1, which is why TestPoint.x(5) complains
// about argument #1.
void ScriptBinding<TestPoint>::methods(ScriptMethods<TestPoint> &m)
{
    m.function<&make_point>("new");
    m.function<&point_sum>("sum");
    m.function<&add>("add");
    m.function<&describe>("describe");
    m.method<&TestPoint::x>("x");
    m.method<&TestPoint::scale>("scale");
}

// Replaces the standard tostring entry, which would give the class name in brackets. No "new" is
// bound, so TestTag.new is nil in scripts, and two of the tests rely on that.
void ScriptBinding<TestTag>::methods(ScriptMethods<TestTag> &m) { m.set("tostring", &tag_text); }

// A value class first made on another thread waits for the main thread.
class TestLate;
VKO_SCRIPT_CLASS(TestLate, "TestLate", NoScriptBase);
class TestLate : public ScriptValue<TestLate> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E570003;
    ScriptValueBase *clone() const override { return new TestLate(*this); }
    void read(Archive &) override {}
    void write(Archive &) const override {}
    void *data() override { return bytes; }
    size_t data_size() const override { return sizeof(bytes); }
    char bytes[6] = {};
};
// Even with no entries of its own the class still gets a table with the standard fields, such as
// type_name.
void ScriptBinding<TestLate>::methods(ScriptMethods<TestLate> &) {}

} // namespace vko

namespace {

using vko::LuaInterpreter;
using vko::ScriptHost;
using vko::TestPoint;
using vko::testing::run;

// gtest builds a new fixture for every test, so globals such as p that one test sets are not seen
// by the next.
class ScriptValues : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // The first construction on the main thread records the classes.
        TestPoint p;
        vko::TestTag t;
        host = std::make_unique<ScriptHost>(ScriptHost::Settings{});
        host->start_program([](LuaInterpreter &) {});
    }
    LuaInterpreter &main() { return host->main(); }
    // Null until SetUp has run; main() must not be called before that.
    std::unique_ptr<ScriptHost> host;
};

TEST_F(ScriptValues, PushAndReadGiveIndependentCopies)
{
    lua_State *L = main().state();
    TestPoint engine(1, 2, 3);
    engine.push(L);
    lua_setglobal(L, "p");
    engine.xyz[0] = 100;  // the script's copy keeps what was pushed
    // 1 + 2 + 3 = 6; had the userdata shared storage with engine, the sum would be 105.
    EXPECT_EQ(run(main(), "return TestPoint.sum(p)"), "6");

    lua_getglobal(L, "p");
    // read_value hands over a heap object, so the unique_ptr takes ownership of it.
    std::unique_ptr<vko::ScriptValueBase> read(vko::script::read_value(L, -1));
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(read->is_a(TestPoint::TYPE_ID));
    // The cast relies on the is_a assertion just before it, which ends the test for any other
    // class.
    auto *point = static_cast<TestPoint *>(read.get());
    EXPECT_EQ(point->xyz[1], 2.0f);
    point->xyz[1] = 50;  // and the engine's read does not reach back
    lua_pop(L, 1);
    // Still 6; a write through to the script's data would have given 1 + 50 + 3 = 54.
    EXPECT_EQ(run(main(), "return TestPoint.sum(p)"), "6");
    EXPECT_EQ(run(main(), "local q = TestPoint.new(1, 1, 1) return TestPoint.sum(q) + TestPoint.sum(p)"), "9");
}

TEST_F(ScriptValues, ClassTableAndTheNoOpEntries)
{
    // Each snippet runs by itself and its result is compared as text. select('#', ...) counts
    // returned values, so "0" means the call returned nothing at all, not even nil. In contrast,
    // save() has to return the very value it was called on.
    const std::pair<const char *, const char *> cases[] = {
        {"return TestPoint.script_value and not TestPoint.script_reference", "true"},
        {"return TestPoint.type_name", "TestPoint"},
        {"return type(TestPoint.type_id)", "userdata"},
        {"return getmetatable(TestPoint.new(1, 2, 3)) == TestPoint", "true"},
        {"return tostring(TestPoint.new(1, 2, 3))", "[TestPoint]"},
        {"return TestPoint.new(0, 0, 0):tostring()", "[TestPoint]"},
        {"local p = TestPoint.new(1, 2, 3) return p:save() == p", "true"},
        {"return select('#', TestPoint.new(1, 2, 3):temp())", "0"},
        {"local p = TestPoint.new(1, 2, 3) return select('#', p:untemp()) + select('#', p:free())", "0"},
        {"return TestPoint.__temp_next .. type(TestPoint.__temp) .. type(TestPoint.__free)", "0tabletable"},
        {"return #TestPoint.__properties + #TestPoint.__property_writers", "0"},
        {"return TestTag.new == nil and TestTag.tostring()", "tag!"},
        {"return __classes.TestPoint == TestPoint", "true"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(main(), code), expected) << code;
    lua_State *L = main().state();
    lua_getglobal(L, "TestPoint");
    lua_getfield(L, -1, "type_id");
    // The id is stored as a light userdata, so the pointer itself is the number and must not be
    // dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)), TestPoint::TYPE_ID);
    lua_settop(L, 0);
}

TEST_F(ScriptValues, ClassTestLooksAtTheClassTableOnly)
{
    lua_State *L = main().state();
    // The pushes fill fixed stack slots that the checks below refer to: 1 is a TestPoint, 2 a
    // TestTag, 3 a plain table and 4 a number.
    TestPoint(1, 2, 3).push(L);
    vko::TestTag().push(L);
    lua_newtable(L);
    lua_pushnumber(L, 5);
    EXPECT_TRUE(TestPoint::is_value(L, 1));
    EXPECT_FALSE(TestPoint::is_value(L, 2));
    EXPECT_FALSE(TestPoint::is_value(L, 3));
    EXPECT_FALSE(TestPoint::is_value(L, 4));
    EXPECT_TRUE(vko::TestTag::is_value(L, 2));
    lua_settop(L, 0);
}

TEST_F(ScriptValues, ReadingOddUserdata)
{
    lua_State *L = main().state();
    // Not a userdata, or without a metatable: null.
    lua_pushnumber(L, 1);
    // 12 bytes is exactly the size of a TestPoint, so this shows that a matching size without a
    // metatable is not enough.
    lua_newuserdata(L, 12);
    EXPECT_EQ(vko::script::read_value(L, 1), nullptr);
    EXPECT_EQ(vko::script::read_value(L, 2), nullptr);
    // A type id the factory does not know: null.
    lua_newtable(L);
    lua_pushlightuserdata(L, reinterpret_cast<void *>(uintptr_t(0x12345678)));
    lua_setfield(L, -2, "type_id");
    // Pops the table and attaches it to the userdata in slot 2, which now has a type_id but one
    // that belongs to no class.
    lua_setmetatable(L, 2);
    EXPECT_EQ(vko::script::read_value(L, 2), nullptr);
    // A known class table on bytes of the wrong size.
    lua_newuserdata(L, 5);
    lua_getglobal(L, "TestPoint");
    lua_setmetatable(L, 3);
    // The class is found but 5 bytes are not 12, so the read throws and the delete is not reached.
    // It is there to free the object should the read succeed, in which case the comparison fails.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { delete vko::script::read_value(L, 3); }),
              "script/var:630 len == o->data_size() ");
    lua_settop(L, 0);
}

TEST_F(ScriptValues, ThunkArgumentConversions)
{
    // Numeric strings convert, while other text and missing arguments count as 0, so add('two', 3)
    // is 0 + 3. In the describe call with nil, 12 and a table, the flag is false and both texts
    // come out empty, leaving "F". In the last case scaling by 2 makes p (2, 4, 6), so x "2"
    // joined to the sum "12" reads "212".
    const std::pair<const char *, const char *> cases[] = {
        {"return TestPoint.add(2, 3)", "5"},
        {"return TestPoint.add('2', 3)", "5"},
        {"return TestPoint.add('two', 3)", "3"},
        {"return TestPoint.add()", "0"},
        {"return TestPoint.describe(true, 'name', 'text')", "Tnametext"},
        {"return TestPoint.describe(nil, 12, {})", "F"},
        {"local p = TestPoint.new(1, 2, 3) local q = p:save() p:scale(2) return p:x() .. TestPoint.sum(p)", "212"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(main(), code), expected) << code;
    // A value parameter takes only a value of its class.
    const char *wrong[] = {"TestPoint.sum()", "TestPoint.sum({})", "TestPoint.sum(TestTag.new and 1)",
                           "TestPoint.sum(TestPoint)", "TestPoint.x(5)"};
    // TestTag.new is nil, so the third snippet passes nil. The fourth passes the class table
    // itself, which is not a value of the class.
    for (const char *code : wrong) {
        const std::string message = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(main(), code); });
        EXPECT_NE(message.find("bad argument #1"), std::string::npos) << code << ": " << message;
        EXPECT_NE(message.find("TestPoint expected"), std::string::npos) << code << ": " << message;
    }
    lua_State *L = main().state();
    // A userdata of another value class must be refused too: the check is on the class, not merely
    // on being a userdata.
    vko::TestTag().push(L);
    main().set_global("tag");
    EXPECT_NE(vko::testing::message_of<vko::LuaRuntimeError>([&] { run(main(), "TestPoint.sum(tag)"); })
                  .find("TestPoint expected"),
              std::string::npos);
}

TEST_F(ScriptValues, ValuesCrossInterpretersAsCopies)
{
    auto with_classes = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, true, false,
                                                         LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    auto without = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, false, false,
                                                    LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    const std::pair<LuaInterpreter *, const char *> targets[] = {{with_classes.get(), "7 true"},
                                                                 {without.get(), "nil"}};
    for (const auto &[target, expected] : targets) {
        // The same value sits under two keys, and both must arrive in the target.
        main().run_string("local p = TestPoint.new(1, 2, 4) return {p = p, q = p}");
        main().copy_value(*target, true);
        target->set_global("copied");
        // With the class known, the sum 1 + 2 + 4 and the test of q give "7 true". Without it
        // TestPoint is nil, so the expression falls through to tostring(copied.p), and "nil" shows
        // that the value was dropped from the copied table.
        EXPECT_EQ(run(*target, "return TestPoint and TestPoint.sum(copied.p) .. ' ' .. tostring(copied.q ~= nil) "
                               "or tostring(copied.p)"),
                  expected);
    }
}

// Registering a class in a state that holds its table keeps that table: a
// new one would part the values already made from their class.
TEST_F(ScriptValues, RegisteringInAStateKeepsTheTableItHolds)
{
    run(main(), "p = TestPoint.new(1, 2, 3)");
    // p was made under the existing table, so sum accepts it afterwards only if that table is
    // still the one in use.
    vko::script::register_class_in<TestPoint>(main().state());
    EXPECT_EQ(run(main(), "return TestPoint.sum(p)"), "6");

    // A state that takes no recorded classes gets the table there and then.
    auto without = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, false, false,
                                                    LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    EXPECT_EQ(run(*without, "return type(TestPoint)"), "nil");
    vko::script::register_class_in<TestPoint>(without->state());
    EXPECT_EQ(run(*without, "return TestPoint.sum(TestPoint.new(1, 2, 4))"), "7");
}

TEST_F(ScriptValues, ClassesRecordedOnlyFromTheMainThread)
{
    // Joined at once, so the construction has finished before the script looks for the class.
    std::thread([] { vko::TestLate late; }).join();
    EXPECT_EQ(run(main(), "return TestLate == nil"), "true");
    // Constructing it here makes the class appear in the interpreter that is already running; no
    // new host is needed.
    vko::TestLate late;
    EXPECT_EQ(run(main(), "return TestLate.type_name"), "TestLate");
}

TEST_F(ScriptValues, EveryInterpreterGetsTheSameClassIndex)
{
    auto second = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, true, false,
                                                   LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    for (LuaInterpreter *interpreter : {&main(), second.get()}) {
        lua_State *L = interpreter->state();
        // The one C++ index must lead to the right table in both states, though each state holds a
        // table of its own.
        vko::script::push_class_table(L, vko::script::class_index<TestPoint>);
        lua_getglobal(L, "TestPoint");
        // Rules out two nils, which would also compare as equal in the next check.
        EXPECT_TRUE(lua_istable(L, -1));
        EXPECT_TRUE(lua_rawequal(L, -1, -2));
        lua_settop(L, 0);
    }
    EXPECT_EQ(run(*second, "return TestPoint.sum(TestPoint.new(1, 2, 4))"), "7");
}

} // namespace
