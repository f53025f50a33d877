/*
 * Binds two small classes, a base and a class derived from it, to Lua and checks from script text
 * what the binding layer makes of them. The fixture makes objects on the main thread first and
 * then starts a ScriptHost, whose main interpreter runs the snippets. A test pushes a C++ object
 * as a global handle, runs code that calls back into the bound methods, and compares the result as
 * text. Cases in a table run in order on the same objects and globals, so a later case may rely on
 * an earlier one. The host is new for each test, but the TimerManager instance is shared by the
 * process.
 */
#include "veskox/script/scriptclass.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/variant.h"
#include "veskox/profiling/benchmark.h"
#include "veskox/profiling/profiler.h"
#include "veskox/time/timermanager.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace vko {

class TestBase;
class TestDerived;
class LuaInterpreter;
// Where TestBase.fail_inside runs its script, as an engine callback would.
LuaInterpreter *inner_interpreter = nullptr;
// The third argument is the script base: TestBase starts a chain of its own, TestDerived continues
// it and so finds TestBase's methods.
VKO_SCRIPT_CLASS(TestBase, "TestBase", NoScriptBase);
VKO_SCRIPT_CLASS(TestDerived, "TestDerived", TestBase);

class TestBase : public ScriptReferenceBase, public ScriptReference<TestBase> {
public:
    // ClassTableCarriesIdsAndNames expects this number as the text "7E570010"; change the two
    // together.
    static constexpr uint32_t TYPE_ID = 0x7E570010;
    VKO_SCRIPT_OBJECT(TestBase, push_new_handle)

    float value() const { return _value; }
    void set_value(float value) { _value = value; }
    // Not virtual, so the class table a script calls through decides the answer:
    // TestBase.who(derived) gives "base", derived:who() gives "derived".
    std::string who() const { return "base"; }
    TestBase *partner() const { return _partner; }
    // Keeps a plain pointer and owns nothing; the partner has to outlive its use here. A script's
    // nil arrives as null and clears it.
    void set_partner(TestBase *partner) { _partner = partner; }
    static TestBase *make_none() { return nullptr; }
    // Takes the text with its length, so a zero byte inside it survives.
    std::string quoted(const std::string &text) const { return "[" + text + "]"; }
    // Building the string needs a non-null pointer, so the binding has to hand over "" for a
    // missing or non-text argument. The text ends at its first zero byte.
    std::string quoted_c(const char *text) const { return "[" + std::string(text) + "]"; }
    void set_count(int32_t count)
    {
        // Checked before the write, so a refused count leaves _value as it was.
        VKO_CHECK_ARGUMENT(count >= 0, "a count of " << count);
        _value = static_cast<float>(count);
    }
    static void check_level(int32_t level) { VKO_CHECK_ARGUMENT(level <= 5, "a level of " << level); }
    // An assertion, not an argument check: it has to surface as an engine error and not as
    // something a script can catch.
    void break_state() { VKO_ASSERT(false, "the object's own state"); }
    // Dereferences inner_interpreter, so a test must set that pointer before any script calls
    // this.
    static void fail_inside() { testing::run(*inner_interpreter, "error('the inner script failed')"); }
    void read_file(const std::string &name)
    {
        // The block fails on purpose while the file is being read; the script is expected to see
        // an error that starts its description with the file name.
        read_data_file(name, [] { VKO_ASSERT(false, "a damaged block"); });
    }

private:
    float _value = 0;
    TestBase *_partner = nullptr;
};

// Carries two ScriptReference bases, its own and the one inherited through TestBase. Type queries
// must agree through both, which DerivedClassesInheritAndRebind checks.
class TestDerived : public TestBase, public ScriptReference<TestDerived> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E570011;
    VKO_SCRIPT_OBJECT(TestDerived, push_new_handle)

    std::string who() const { return "derived"; }
    float twice() const { return 2 * value(); }
};

// Bound through custom and set: each reads its own argument.
int custom_count(lua_State *L, TestBase &self)
{
    // Index 2, since the object is at index 1. lua_tonumber gives 0 for a value that is no number,
    // which set_count accepts.
    self.set_count(static_cast<int32_t>(lua_tonumber(L, 2)));
    return 0;
}
// Registered as a plain Lua function, so it has to resolve the object from index 1 itself;
// custom_count gets it already resolved.
int raw_count(lua_State *L) { return custom_count(L, *script::resolve<TestBase>(L, 1)); }
// TestBase(level): refuses as check_level does, makes nothing.
int construct(lua_State *L)
{
    // A call TestBase(7) puts the class table at index 1 and the level at index 2.
    TestBase::check_level(static_cast<int32_t>(lua_tonumber(L, 2)));
    return 0;
}

// The kind of registration matters beyond the call: property names also appear in __properties and
// writer names in __property_writers, and the tests compare those lists.
void ScriptBinding<TestBase>::methods(ScriptMethods<TestBase> &m)
{
    m.property<&TestBase::value>("value");
    m.writer<&TestBase::set_value>("set_value");
    m.method<&TestBase::who>("who");
    m.method<&TestBase::partner>("partner");
    m.method<&TestBase::set_partner>("set_partner");
    m.function<&TestBase::make_none>("make_none");
    m.method<&TestBase::quoted>("quoted");
    m.method<&TestBase::quoted_c>("quoted_c");
    m.method<&TestBase::set_count>("set_count");
    m.function<&TestBase::check_level>("check_level");
    m.method<&TestBase::break_state>("break_state");
    m.method<&TestBase::read_file>("read_file");
    m.function<&TestBase::fail_inside>("fail_inside");
    m.custom<&custom_count>("custom_count");
    m.set("raw_count", &raw_count);
    m.constructor(&construct);
}

void ScriptBinding<TestDerived>::methods(ScriptMethods<TestDerived> &m)
{
    // Replaces the inherited entry in the derived table; the one in TestBase stays.
    m.method<&TestDerived::who>("who");
    // Listed after the inherited property, so TestDerived.__properties reads "value,twice".
    m.property<&TestDerived::twice>("twice");
}

} // namespace vko

namespace {

using vko::LuaInterpreter;
using vko::ScriptHost;
using vko::testing::run;

// The type id of a class table as hexadecimal text: ids do not fit a
// script number.
int hex_id(lua_State *L)
{
    char text[16];
    // The id is stored as a userdata pointer value. Padding to eight digits keeps leading zeros,
    // and eight digits with the terminator fit the 16 bytes.
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(lua_touserdata(L, 1))));
    lua_pushstring(L, text);
    return 1;
}

class ScriptClasses : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        // The first objects made on the main thread record the classes.
        vko::TestDerived derived;
        vko::VariantMap map;
        vko::TimerManager::instance();
        vko::Profiler profiler;
        vko::Benchmark benchmark;
        host = std::make_unique<ScriptHost>(ScriptHost::Settings{});
        // The callback gets the main interpreter, so hex_id exists there and not in an interpreter
        // a test makes itself.
        host->start_program([](LuaInterpreter &main) {
            lua_pushcfunction(main.state(), &hex_id);
            main.set_global("hex_id");
        });
    }
    LuaInterpreter &main() { return host->main(); }
    // The handle does not keep the object alive: once the C++ object is destroyed, the global
    // remains but its methods raise an error.
    void set_global(const char *name, vko::ScriptReferenceBase &object)
    {
        object.push(main().state());
        main().set_global(name);
    }
    std::unique_ptr<ScriptHost> host;
};

TEST_F(ScriptClasses, ClassTableCarriesIdsAndNames)
{
    const std::pair<const char *, const char *> classes[] = {
        {"Timer", "EFB47773"},      {"ChildTimer", "D2533B05"},  {"TimerManager", "733DEFF4"},
        {"VariantMap", "CA580303"}, {"TestBase", "7E570010"},    {"TestDerived", "7E570011"},
        {"Profiler", "65B4C742"},   {"Benchmark", "6D61726B"},
    };
    // Each failed property appends a complaint to the id, so one comparison covers them all: a
    // class missing from the globals would read "7E570010 not global". The empty string counts as
    // true in Lua, which the and/or choices need.
    run(main(), "seen = {} for name, class in pairs(__classes) do\n"
                "  seen[name] = hex_id(class.type_id) .. (class.type_name == name and '' or ' misnamed')\n"
                "  .. (_G[name] == class and '' or ' not global') .. ((class.__index == class or name == 'VariantMap') and '' or ' no index')\n"
                "  .. ((class.script_reference and not class.script_value) and '' or ' not a reference')\n"
                "end");
    // The table seen is a global, so it outlasts the run that filled it.
    for (const auto &[name, id] : classes)
        EXPECT_EQ(run(main(), ("return seen." + std::string(name)).c_str()), id) << name;
    const char *common[] = {"__gc", "__eq", "alive", "key", "__tostring", "tostring", "extension", "set_extension"};
    for (const char *field : common)
        EXPECT_EQ(run(main(), ("return type(TestBase." + std::string(field) + ")").c_str()), "function") << field;
    EXPECT_EQ(run(main(), "return TestBase.__tostring == TestBase.tostring"), "true");
}

TEST_F(ScriptClasses, DerivedClassesInheritAndRebind)
{
    vko::TestBase base;
    vko::TestDerived derived;
    derived.set_value(4);
    set_global("base", base);
    set_global("derived", derived);
    // The cases share base. Writing 'many' after 2.5, and nothing after 7, shows that an
    // unreadable or missing number is written as 0 and does not leave the old value. With derived
    // at 4, value and twice join to "48".
    const std::pair<const char *, const char *> cases[] = {
        {"return base:who() .. derived:who()", "basederived"},
        {"return derived:value() .. derived:twice()", "48"},
        {"return TestBase.who(derived)", "base"},
        {"return base.twice == nil", "true"},
        {"return table.concat(TestDerived.__properties, ',')", "value,twice"},
        {"return table.concat(TestBase.__property_writers, ',')", "set_value"},
        {"base:set_partner(derived) return base:partner():who()", "derived"},
        {"base:set_partner(nil) return base:partner() == nil", "true"},
        {"return TestBase.make_none() == nil", "true"},
        {"base:set_value('2.5') return base:value()", "2.5"},
        {"base:set_value('many') return base:value()", "0"},
        {"base:set_value(7) base:set_value() return base:value()", "0"},
        // A base method called through the base class table on a derived object.
        {"return TestBase.twice == nil and TestBase.value(derived)", "4"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(main(), code), expected) << code;
    // Both type-query tables answer for the class, its script base and the
    // weak pointer id.
    vko::ScriptReference<vko::TestDerived> &second = derived;
    // Asks through the object and through its second reference base, which must give the same
    // answers.
    for (uint32_t id : {vko::TestDerived::TYPE_ID, vko::TestBase::TYPE_ID, vko::CanHaveWeakPointer::TYPE_ID}) {
        EXPECT_TRUE(derived.is_a(id));
        EXPECT_TRUE(second.is_a(id));
    }
    EXPECT_FALSE(base.is_a(vko::TestDerived::TYPE_ID));
    EXPECT_EQ(second.type_id(), vko::TestDerived::TYPE_ID);
}

// Text parameters read a number as its text, as Lua's own conversion and
// the argument readers do; other kinds give "".
TEST_F(ScriptClasses, TextParametersTakeTheTextOfANumber)
{
    vko::TestBase base;
    set_global("base", base);
    // The doubled backslash leaves the escape for Lua to read; a real zero byte in the C++ literal
    // would end the code text early.
    const std::pair<const char *, const char *> cases[] = {
        {"return base:quoted('a\\0b') == '[a\\0b]'", "true"},
        {"return base:quoted(123)", "[123]"},
        {"return base:quoted(-1.5)", "[-1.5]"},
        {"return base:quoted_c(42)", "[42]"},
        {"return base:quoted(true)", "[]"},
        {"return base:quoted({})", "[]"},
        {"return base:quoted(nil) .. base:quoted()", "[][]"},
        {"return base:quoted_c() .. base:quoted_c(false)", "[][]"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(main(), code), expected) << code;
}

TEST_F(ScriptClasses, MethodOfAGoneObjectRaisesNamingTheMethod)
{
    auto object = std::make_unique<vko::TestDerived>();
    set_global("gone", *object);
    // Destroys the C++ object while the script global still holds its handle.
    object.reset();
    // The message names the class that registered the method, so value reports TestBase although
    // the object was a TestDerived. A number in place of the object is a bad argument instead.
    const std::pair<const char *, const char *> cases[] = {
        {"return gone:twice()", "TestDerived:twice called without a live TestDerived"},
        {"return gone:value()", "TestBase:value called without a live TestBase"},
        {"return TestDerived.twice(42)", "bad argument #1"},
    };
    for (const auto &[code, expected] : cases) {
        const std::string message = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(main(), code); });
        EXPECT_NE(message.find(expected), std::string::npos) << code << ": " << message;
    }
    EXPECT_EQ(run(main(), "return gone:alive()"), "false");
}

// Whatever way a function is bound, its refusal, a file it reads failing
// its checks, or a script it runs failing, reaches the script as an error a
// coroutine catches, at the caller's line, and changes nothing; a failed
// check of the engine's own state stays an engine error.
TEST_F(ScriptClasses, RefusedArgumentsAreScriptErrorsTheCallerCatches)
{
    vko::TestBase base;
    base.set_value(7);
    set_global("base", base);
    // The same interpreter that runs the outer script, so fail_inside nests one run in another. It
    // must be set before the cases run.
    vko::inner_interpreter = &main();
    const std::pair<const char *, const char *> cases[] = {
        {"base:set_count(-1)", "count >= 0 a count of -1"},
        {"TestBase.check_level(6)", "level <= 5 a level of 6"},
        {"base:custom_count(-2)", "count >= 0 a count of -2"},
        {"base:raw_count(-3)", "count >= 0 a count of -3"},
        {"TestBase(7)", "level <= 5 a level of 7"},
        {"base:read_file('data/units/crate.xml')", "data/units/crate.xml: "},
        {"TestBase.fail_inside()", "the inner script failed"},
    };
    for (const auto &[call, refusal] : cases) {
        SCOPED_TRACE(call);
        const std::string in_coroutine = std::string("local ok, e = coroutine.resume(coroutine.create(function()\n") +
                                         call + "\nend)) return tostring(ok) .. ' ' .. e";
        const std::string answer = run(main(), in_coroutine.c_str());
        // Finding the text at position 0 tests that the answer starts with it.
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
        EXPECT_NE(answer.find(":2: "), std::string::npos) << answer;  // the line of the call
        EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
        // Uncaught it is the script error of the run, with the script's stack.
        const std::string uncaught = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(main(), call); });
        EXPECT_NE(uncaught.find(refusal), std::string::npos) << uncaught;
        EXPECT_NE(uncaught.find("SCRIPT STACK"), std::string::npos) << uncaught;
    }
    // None of the refused calls above may have touched the 7 set at the start.
    EXPECT_EQ(base.value(), 7.0f);
    EXPECT_EQ(run(main(), "base:set_count(3) return base:value()"), "3");

    // The prefix records which handler took the exception, so the caller can tell a script error
    // from an engine error.
    const auto engine_error = [&](const char *code) {
        try {
            run(main(), code);
        } catch (const vko::LuaError &error) {
            return std::string("a script error: ") + error.what();
        } catch (const vko::ErrorWithCStack &error) {
            return std::string(error.what());
        }
        return std::string("(nothing raised)");
    };
    // Had the coroutine caught the failure, resume would return normally and the answer would be
    // "(nothing raised)", which fails the next check.
    const std::string state_check =
        engine_error("return coroutine.resume(coroutine.create(function() base:break_state() end))");
    EXPECT_NE(state_check.find("the object's own state"), std::string::npos) << state_check;
    EXPECT_EQ(state_check.find("a script error"), std::string::npos) << state_check;
}

TEST_F(ScriptClasses, EveryInterpreterGetsTheSameClassIndices)
{
    auto second = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, true, false,
                                                   LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    const std::pair<const char *, int> classes[] = {
        {"TestBase", vko::ScriptReference<vko::TestBase>::class_index()},
        {"TestDerived", vko::ScriptReference<vko::TestDerived>::class_index()},
        {"Timer", vko::ScriptReference<vko::Timer>::class_index()},
    };
    for (LuaInterpreter *interpreter : {&main(), second.get()}) {
        lua_State *L = interpreter->state();
        for (const auto &[name, index] : classes) {
            EXPECT_GT(index, 0);
            vko::script::push_class_table(L, index);
            lua_getglobal(L, name);
            // Needed beside the comparison below: two nils would also be raw equal.
            EXPECT_TRUE(lua_istable(L, -1)) << name;
            EXPECT_TRUE(lua_rawequal(L, -1, -2)) << name;
            // Drops both tables, so the next name starts from an empty stack.
            lua_settop(L, 0);
        }
    }
    // A handle pushed into the second state works there too.
    vko::TestDerived derived;
    derived.set_value(3);
    derived.push(second->state());
    second->set_global("d");
    EXPECT_EQ(run(*second, "return d:twice()"), "6");
}

TEST_F(ScriptClasses, TimersFromScripts)
{
    vko::TimerManager &timers = *vko::TimerManager::instance();
    set_global("timers", timers);
    // Order matters: the case that makes 's12' comes before those that look it up. Making it again
    // with another parent returns the existing timer. The two steps, 0.25 and 0.125, add up
    // exactly to 0.375.
    const std::pair<const char *, const char *> cases[] = {
        {"return timers:game().type_name", "ChildTimer"},
        {"return timers:wall().type_name", "Timer"},
        {"return timers:game() == timers:game()", "true"},
        {"return rawequal(timers:main(), timers:main())", "true"},
        {"local t = timers:make_timer('s12', timers:main()) t:set_multiplier('0.5') return t:multiplier()", "0.5"},
        {"return timers:timer('s12') == timers:make_timer('s12', timers:wall())", "true"},
        // Following jumps, it starts where its parent is: the wall clock has
        // run on when earlier tests of the process updated the timers.
        {"local t, w = timers:timer('s12'), timers:wall() return t:time() == w:time() and t:delta_time() == w:delta_time()",
         "true"},
        {"local t = timers:timer('s12') t:pause() local p = t:is_paused() t:play() return tostring(p) .. tostring(t:is_paused())", "truefalse"},
        {"local t = timers:timer('s12') t:set_max_step(0.25) t:set_min_step(0.125) return t:max_step() + t:min_step()", "0.375"},
        {"return timers:timer('no such timer') == nil", "true"},
        {"return table.concat(ChildTimer.__properties, ',')", "time,delta_time,multiplier,is_paused,max_step,min_step"},
        {"return table.concat(ChildTimer.__property_writers, ',')", "set_max_step,set_min_step"},
        {"return table.concat(TimerManager.__properties, ',')",
         "game,pausable,wall,wall_running,main,game_animation,physics"},
        {"return type(timers:now())", "number"},
        {"local t = timers:timer('s12') timers:ramp_multiplier(t, 2, 1, timers:wall()) return 1", "1"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(main(), code), expected) << code;
    // The ramp started by the last case is visible from C++ under the same timer name.
    EXPECT_TRUE(timers.has_ramp(timers.timer(vko::idstring("s12"))));
    // Read before the reset below; its value depends on what ran earlier in the process, so it is
    // checked just for not being negative.
    const double before = timers.wall().time();
    run(main(), "timers:jump(1) timers:wall():reset()");
    EXPECT_EQ(timers.wall().time(), 0.0);
    EXPECT_GE(before, 0.0);
}

} // namespace
