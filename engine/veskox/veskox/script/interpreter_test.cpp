/*
 * Exercises LuaInterpreter against live Lua states: registry slots, version lookup, installed
 * globals, thread rules, deferred reference releases, copying between states, calls, collector
 * steps and class registration. The fixture's make() builds the interpreters, and the tests then
 * inspect them through the raw Lua API or by running script text. The main role, the loading
 * state, the garbage thread flag and the recorded class functions are shared by the whole process.
 * Tests that change the loading state, the flag or a thread registration therefore put it back
 * before they end.
 */
#include "veskox/script/interpreter.h"

#include "veskox/script/luaerror.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lgc.h"
#include "lstate.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::LuaInterpreter;
using vko::testing::run;

class Interpreter : public vko::testing::ScriptTest {
protected:
    // Returns an owning pointer, so a test can end an interpreter early with reset(). Passing
    // is_main as true also hands the new interpreter the main role, which its destruction clears
    // again.
    static std::unique_ptr<LuaInterpreter> make(bool libraries, bool classes = false, bool is_main = false)
    {
        return std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, libraries, classes, is_main,
                                                LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    }
};

// The version counter starts at 1 and is incremented before each use.
void exit_with_the_first_version()
{
    LuaInterpreter first(vko::MAIN_THREAD, false, false, true, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    // _Exit ends the process at once, without running the destructor of first or any static
    // cleanup, so the exit status is the version and nothing else can change it.
    std::_Exit(static_cast<int>(first.version()));
}

using InterpreterDeathTest = Interpreter;

TEST_F(InterpreterDeathTest, TheFirstInterpreterOfAProcessHasVersionTwo)
{
    // A process of its own, in which no interpreter was made before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary afresh for the child. A plain fork would inherit
    // a version counter already advanced by earlier tests, and the status would not be 2.
    EXPECT_EXIT(exit_with_the_first_version(), ::testing::ExitedWithCode(2), "");
}

TEST_F(Interpreter, RegistryLayoutAndVersions)
{
    auto first = make(false, true, true);
    auto second = make(false, false, false);
    // Holds only while nothing else creates an interpreter between the two make() calls, as each
    // construction takes the next number.
    EXPECT_EQ(second->version(), first->version() + 1);
    EXPECT_GE(first->version(), 2u);

    for (LuaInterpreter *interpreter : {first.get(), second.get()}) {
        lua_State *L = interpreter->state();
        // Each lua_rawgeti leaves its value on the stack, so every check reads index -1 and the
        // lua_settop after the last one drops all four.
        lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::MAIN_THREAD_REFERENCE);
        EXPECT_EQ(lua_tothread(L, -1), L);
        lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::VERSION_REFERENCE);
        EXPECT_EQ(lua_tonumber(L, -1), interpreter->version());
        lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::CLASS_TABLE_REFERENCE);
        EXPECT_TRUE(lua_istable(L, -1));
        lua_rawgeti(L, LUA_REGISTRYINDEX, LuaInterpreter::IS_MAIN_REFERENCE);
        // Only first was made with is_main, so the slot must be true for it and false for second.
        EXPECT_EQ(lua_toboolean(L, -1) != 0, interpreter == first.get());
        lua_settop(L, 0);
    }
    EXPECT_EQ(LuaInterpreter::current(), first.get());
    EXPECT_EQ(LuaInterpreter::main_state(), first->state());
    // The class table is published only where classes register.
    lua_getglobal(first->state(), "__classes");
    EXPECT_TRUE(lua_istable(first->state(), -1));
    lua_getglobal(second->state(), "__classes");
    EXPECT_TRUE(lua_isnil(second->state(), -1));

    EXPECT_EQ(LuaInterpreter::find(first->state(), first->version()), first.get());
    // Both halves of the pair must match: a live state combined with another interpreter's version
    // finds nothing.
    EXPECT_EQ(LuaInterpreter::find(first->state(), second->version()), nullptr);
    // Saved before reset(), since neither can be asked of a destroyed interpreter. The old pointer
    // serves only as a lookup key from here on.
    lua_State *old_state = first->state();
    const uint32_t old_version = first->version();
    first.reset();
    EXPECT_EQ(LuaInterpreter::current(), nullptr);
    EXPECT_EQ(LuaInterpreter::find(old_state, old_version), nullptr);
    // A new state at any address carries a new version, so the old pair
    // never names it.
    auto third = make(false);
    EXPECT_EQ(LuaInterpreter::find(third->state(), old_version), nullptr);
    EXPECT_EQ(LuaInterpreter::find(third->state(), third->version()), third.get());
}

TEST_F(Interpreter, LibrariesAndEngineGlobals)
{
    auto bare = make(false);
    auto full = make(true);
    struct Case {
        const char *global;
        int bare_type;
        int full_type;
    };
    // load, loadfile, pcall and xpcall are nil even with the libraries open, so scripts cannot
    // reach them as globals, while loadstring stays available.
    const Case cases[] = {
        {"require", LUA_TNIL, LUA_TFUNCTION}, {"dofile", LUA_TNIL, LUA_TFUNCTION},
        {"PRODUCTION", LUA_TNIL, LUA_TFUNCTION}, {"loadfile", LUA_TNIL, LUA_TNIL},
        {"load", LUA_TNIL, LUA_TNIL},           {"pcall", LUA_TNIL, LUA_TNIL},
        {"xpcall", LUA_TNIL, LUA_TNIL},         {"string", LUA_TNIL, LUA_TTABLE},
        {"loadstring", LUA_TNIL, LUA_TFUNCTION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.global);
        EXPECT_EQ(lua_type(bare->state(), bare->get_global(c.global).index), c.bare_type);
        EXPECT_EQ(lua_type(full->state(), full->get_global(c.global).index), c.full_type);
    }
    // select('#') counts the values passed to it, so 0 proves that PRODUCTION returns nothing at
    // all; a returned nil would count as 1.
    EXPECT_EQ(run(*full, "return select('#', PRODUCTION(1, 2, {}))"), "0");
    // A module that cannot be found surfaces as a compile error, whereas calling dofile without a
    // path is a runtime error.
    EXPECT_THROW(run(*full, "require('anything')"), vko::LuaCompileError);
    EXPECT_THROW(run(*full, "dofile()"), vko::LuaRuntimeError);
}

TEST_F(Interpreter, MainRoleBelongsToTheMainThread)
{
    auto main = make(false, false, true);
    std::string current_error;
    std::string state_error;
    std::thread([&] {
        // The exceptions are caught inside the thread because one that leaves a thread function
        // terminates the process. The strings carry the texts out, and join() makes them readable
        // here.
        try {
            LuaInterpreter::current();
        } catch (const vko::ErrorWithCStack &e) {
            current_error = e.what();
        }
        try {
            LuaInterpreter::main_state();
        } catch (const vko::ErrorWithCStack &e) {
            state_error = e.what();
        }
    }).join();
    // rfind with position 0 can match only at the start, so this checks a prefix. The two finds
    // after it show that the calls test different conditions: current() tolerates an unregistered
    // main thread, main_state() does not.
    EXPECT_EQ(current_error.rfind("script/interpreter:", 0), 0u) << current_error;
    EXPECT_NE(current_error.find(" ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD) "), std::string::npos);
    EXPECT_NE(state_error.find(" ThreadRegistry::in_thread(vko::MAIN_THREAD) "), std::string::npos) << state_error;

    // Before the main thread is known anyone may ask for the interpreter,
    // nobody for its state.
    vko::ThreadRegistry::unregister_thread(vko::MAIN_THREAD);
    LuaInterpreter *seen = nullptr;
    std::thread([&] { seen = LuaInterpreter::current(); }).join();
    EXPECT_EQ(seen, main.get());
    EXPECT_THROW(LuaInterpreter::main_state(), vko::ErrorWithCStack);
    // The registration is put back at once, since later code on this thread relies on being known
    // as the main thread.
    vko::ThreadRegistry::register_thread(vko::MAIN_THREAD);

    try {
        // 2 is neither of the two Allocator values, so the constructor must throw instead of
        // producing an interpreter.
        LuaInterpreter bad(vko::MAIN_THREAD, false, false, false, 2);
        ADD_FAILURE();
    } catch (const vko::ErrorWithCStack &e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("script/interpreter:", 0), 0u);
        EXPECT_NE(text.find(" false Bad allocation"), std::string::npos) << text;
    }
}

TEST_F(Interpreter, StateOfTheCallingThread)
{
    auto main = make(false, false, true);
    auto loading = make(false);
    LuaInterpreter::set_loading_state(loading->state());
    EXPECT_EQ(LuaInterpreter::state_of_current_thread(), main->state());
    // Both start as the main state, so the expected loading state and the expected null can only
    // come from the threads' own calls.
    lua_State *on_loading = main->state();
    lua_State *on_other = main->state();
    std::thread([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        on_loading = LuaInterpreter::state_of_current_thread();
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    }).join();
    std::thread([&] { on_other = LuaInterpreter::state_of_current_thread(); }).join();
    EXPECT_EQ(on_loading, loading->state());
    EXPECT_EQ(on_other, nullptr);
    // Cleared while loading is still alive; otherwise the published pointer would outlive the
    // state it names.
    LuaInterpreter::set_loading_state(nullptr);
}

TEST_F(Interpreter, ReleasesFromElsewhereWaitForTheOwningThread)
{
    auto interpreter = make(true);
    lua_State *L = interpreter->state();
    auto take_reference = [&] {
        lua_newtable(L);
        return luaL_ref(L, LUA_REGISTRYINDEX);
    };
    auto released = [&](int reference) {
        // A released number is the next one handed out again.
        const int again = take_reference();
        // Giving the probe's number back leaves the free list as it was found, so the check does
        // not disturb later references.
        luaL_unref(L, LUA_REGISTRYINDEX, again);
        return again == reference;
    };

    const int here = take_reference();
    interpreter->unref(here);
    EXPECT_EQ(interpreter->queued_releases(), 0u);
    EXPECT_TRUE(released(here));

    const int from_thread = take_reference();
    std::thread([&] { interpreter->unref(from_thread); }).join();
    // Taken after the other thread's release was queued. That release has not been carried out, so
    // from_thread is still occupied and this gets a different number.
    const int while_collecting = take_reference();
    LuaInterpreter::set_in_garbage_thread(true);
    // The caller is the owning thread, but the flag makes it count as the collector, so this
    // release must be queued too.
    interpreter->unref(while_collecting);
    LuaInterpreter::set_in_garbage_thread(false);
    EXPECT_EQ(interpreter->queued_releases(), 2u);
    lua_rawgeti(L, LUA_REGISTRYINDEX, from_thread);
    EXPECT_TRUE(lua_istable(L, -1));  // untouched until the step
    lua_pop(L, 1);

    interpreter->gc_step();
    EXPECT_EQ(interpreter->queued_releases(), 0u);
    lua_rawgeti(L, LUA_REGISTRYINDEX, from_thread);
    // luaL_unref reuses the freed slot as a link in its free list, so the slot need not be nil;
    // the check is only that the table is gone.
    EXPECT_FALSE(lua_istable(L, -1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, while_collecting);
    EXPECT_FALSE(lua_istable(L, -1));
    lua_settop(L, 0);
}

TEST_F(Interpreter, CopyValueKeepsShapeAndDropsWhatCannotCross)
{
    auto source = make(true);
    auto target = make(true);
    lua_State *S = source->state();
    lua_State *T = target->state();
    // Of the eleven entries, three cannot cross: the function f, the coroutine co and the entry
    // keyed by print. That leaves the eight counted below. shared appears as two values and a key,
    // and self closes a cycle, so the copy has to keep identity rather than duplicate tables.
    run(*source, "shared = {n = 1}\n"
                 "value = {text = 'ab\\0cd', number = 2.5, yes = true, f = print, shared = shared,\n"
                 "         again = shared, list = {1, 2, 3}, [print] = 'function key',\n"
                 "         co = coroutine.create(function() end), [shared] = 'table key'}\n"
                 "value.self = value");
    lua_pushnumber(S, 99);  // below the value: must stay
    source->get_global("value");
    // A marker on the target's stack: afterwards the count must be 2, the 7 and the copy, while
    // the source keeps only its 99.
    lua_pushnumber(T, 7);
    source->copy_value(*target, false);
    EXPECT_EQ(lua_gettop(S), 1);
    EXPECT_EQ(lua_gettop(T), 2);
    target->set_global("copy");
    lua_settop(S, 0);
    lua_settop(T, 0);

    const std::pair<const char *, const char *> checks[] = {
        {"return copy.self == copy", "true"},
        {"return copy.shared == copy.again", "true"},
        {"return copy[copy.shared]", "table key"},
        {"return copy.text", "ab"},
        {"return copy.number", "2.5"},
        {"return copy.yes", "true"},
        {"return copy.f == nil and copy.co == nil", "true"},
        {"local n = 0 for k, v in pairs(copy) do n = n + 1 end return n", "8"},
        {"return #copy.list .. copy.list[3]", "33"},
    };
    for (const auto &[code, expected] : checks)
        EXPECT_EQ(run(*target, code), expected) << code;

    // Too deep to copy: a script error, the source value still consumed.
    run(*source, "deep = {} local t = deep for i = 1, 1000 do t.next = {} t = t.next end");
    source->get_global("deep");
    EXPECT_THROW(source->copy_value(*target, true), vko::LuaRuntimeError);
    // The failure must leave both stacks balanced: the source value is gone and no partial copy
    // remains on the target.
    EXPECT_EQ(lua_gettop(S), 0);
    EXPECT_EQ(lua_gettop(T), 0);
}

TEST_F(Interpreter, CallReturnsTheRangeOfResults)
{
    auto interpreter = make(true);
    lua_State *L = interpreter->state();
    run(*interpreter, "function three(a, b) return a, b, a + b end");
    lua_pushstring(L, "below");
    const int base = lua_gettop(L);
    interpreter->get_global("three");
    lua_pushnumber(L, 2);
    lua_pushnumber(L, 5);
    // With "below" at 1, base is 1, the function sits at 2 and its arguments at 3 and 4. The
    // results replace them from index 2, so three values end at index 4, which holds 2 + 5 = 7.
    vko::ScriptPusher results = interpreter->call(base, lua_gettop(L));
    EXPECT_EQ(results.first, base + 1);
    EXPECT_EQ(results.count(), 3);
    EXPECT_EQ(lua_tonumber(L, results.top), 7);
    EXPECT_STREQ(lua_tostring(L, 1), "below");
}

TEST(InterpreterCollector, BudgetFractionIsClamped)
{
    struct Case {
        int peak;
        int minimum;
        float fraction;
    };
    // The rows with an estimate follow peak / minimum - 1.1, held between 0.05 and 1: 120/100
    // gives 0.1, 200/100 gives 0.9, and 115/100 lands exactly on the lower bound. A minimum of 0
    // must yield the lower bound without dividing by it.
    const Case cases[] = {
        {0, 0, 0.05f},       {5000, 0, 0.05f},  // no estimate yet
        {100, 100, 0.05f},   {115, 100, 0.05f}, {120, 100, 0.1f},
        {200, 100, 0.9f},    {210, 100, 1.0f},  {5000, 100, 1.0f},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(LuaInterpreter::gc_budget_fraction(c.peak, c.minimum), c.fraction, 1e-5f) << c.peak << "/" << c.minimum;
}

int64_t standing_counter() { return 0; }

// A clock that never passes the deadline: only the step count and the end
// of the collector's work stop a step.
TEST_F(Interpreter, StepEndsWithTheCycleThatLeavesNothingToFree)
{
    struct Case {
        const char *name;
        bool past_the_mark;  // made while the cycle sweeps: kept by it
        const char *garbage;
        uint32_t cycles;
    };
    const char *const tables = "for i = 1, 2000 do local t = {i, tostring(i)} end";
    const Case cases[] = {
        {"nothing made", false, "", 1},
        {"tables before the mark", false, tables, 1},
        {"tables past the mark", true, tables, 2},
        // Finalized in the first cycle, freed in the second.
        {"finalized objects", false, "for i = 1, 200 do getmetatable(newproxy(true)).__gc = function() end end", 2},
    };
    LuaInterpreter::set_gc_clock(&standing_counter, 1000000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto interpreter = make(true);
        lua_State *L = interpreter->state();
        lua_gc(L, LUA_GCCOLLECT, 0);
        // Advances the collector in small steps until marking is over. Objects created during the
        // sweep carry the colour that it keeps, so garbage made then survives this cycle and needs
        // a second one.
        while (c.past_the_mark && G(L)->gcstate < GCSsweepstring)
            lua_gc(L, LUA_GCSTEP, 0);
        // Has to follow the collect and step calls, because they set the collection threshold
        // again and so re-enable automatic collection. Stopped, the collector leaves all the
        // garbage for gc_step() to find.
        lua_gc(L, LUA_GCSTOP, 0);
        run(*interpreter, c.garbage);
        const LuaInterpreter::GcStepReport report = interpreter->gc_step();
        EXPECT_TRUE(report.idle);
        EXPECT_EQ(report.cycles_finished, c.cycles);
        // With the clock standing still no deadline can end the step, so this bound catches one
        // that keeps going long after the work is done.
        EXPECT_LT(report.steps, 5000u);
        EXPECT_LE(lua_gc(L, LUA_GCCOUNT, 0), lua_gc(L, LUA_GCESTIMATE, 0));
        // With nothing made since, the next frame's step is one cycle.
        EXPECT_EQ(interpreter->gc_step().cycles_finished, 1u);
    }
}

// At file scope because a ClassRegistration is a plain function pointer and cannot carry captured
// state.
std::vector<lua_State *> registered_in;

void record_registration(lua_State *L)
{
    registered_in.push_back(L);
    // Left behind on purpose, so the test can check that the interpreter restores the stack after
    // a registration function.
    lua_pushstring(L, "left on the stack");
}

TEST_F(Interpreter, ClassRegistrationReachesActiveRegisteringInterpreters)
{
    registered_in.clear();
    auto registering = make(false, true);
    auto inactive = make(false, true);
    auto not_registering = make(false, false);
    inactive->set_active(false);
    LuaInterpreter::register_class(&record_registration);
    // Exactly one call is expected: inactive is skipped for its active flag, and not_registering
    // because it was made without class registration.
    EXPECT_EQ(registered_in, std::vector<lua_State *>{registering->state()});
    EXPECT_EQ(lua_gettop(registering->state()), 0);

    // Later interpreters that register classes run every recorded function.
    registered_in.clear();
    auto later = make(false, true);
    EXPECT_EQ(registered_in, std::vector<lua_State *>{later->state()});

    LuaInterpreter::set_in_garbage_thread(true);
    try {
        LuaInterpreter::register_class(&record_registration);
        ADD_FAILURE();
    } catch (const vko::ErrorWithCStack &e) {
        EXPECT_NE(std::string(e.what()).find(
                      "!LuaInterpreter::in_garbage_thread() Registering class while garbage collecting."),
                  std::string::npos)
            << e.what();
    }
    // Reached on both outcomes because the exception is caught above. Left set, the flag would
    // make later class registrations throw and later releases wait in the queue.
    LuaInterpreter::set_in_garbage_thread(false);
}

} // namespace
