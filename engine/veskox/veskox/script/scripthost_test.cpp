/*
 * Drives a script host through its whole life: construction, program switches that succeed or
 * fail, the loading interpreter on a second thread, the memory limit and the shutdown. The tests
 * run small Lua programs and then look at what outlived them, in "Global", in the byte count of
 * the script heap and in the flags. Those flags belong to the process and not to a host, so a test
 * that leaves one raised lowers it before it ends.
 */
#include "veskox/script/scripthost.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/memory/heap.h"
#include "veskox/script/scriptref.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using vko::LuaInterpreter;
using vko::ScriptHost;
using vko::testing::ScriptTestEnvironment;
using vko::testing::run;

using ScriptHostTest = vko::testing::ScriptTest;

// A limit of 0 gives a host without a script heap or a limit; 16 gives both. The core count keeps
// its default of 1.
ScriptHost::Settings settings(uint64_t limit_mb)
{
    ScriptHost::Settings s;
    s.memory_lua_limit_mb = limit_mb;
    s.lua_background_gc = "false";
    return s;
}

TEST_F(ScriptHostTest, ProgramSwitchKeepsGlobalAndEmptiesTheScriptHeap)
{
    int published = 0;
    ScriptHost host(settings(16), [&](LuaInterpreter &interpreter) {
        ++published;
        lua_pushstring(interpreter.state(), "engine");
        interpreter.set_global("Application");
    });
    EXPECT_EQ(vko::ScriptMemory::limit(), 16ull * 1048576);
    // The junk is 20000 strings of over 50 characters each, more than a million bytes, so that the
    // byte counts before and after the next switch lie far apart.
    host.start_program([](LuaInterpreter &main) {
        run(main, "Global = {n = 1, text = 'kept', f = function() end, list = {1, 2}}\n"
                  "Global.self = Global\n"
                  "Global.inner = {back = Global}\n"
                  "junk = {} for i = 1, 20000 do junk[i] = string.rep('j', 50) .. i end");
    });
    // The interpreter the constructor makes gets no globals, so both calls come from
    // start_program.
    EXPECT_EQ(published, 2);  // the temporary and the new main interpreter
    const uint64_t with_junk = vko::ScriptMemory::bytes_in_use();
    lua_State *old_state = host.main().state();
    // A later state may be given the same address, so the lookup of the old interpreter takes its
    // version along with the pointer.
    const uint32_t old_version = host.main().version();

    host.start_program([](LuaInterpreter &main) {
        // What the double copy through the temporary interpreter does to "Global": shared and
        // circular references still meet in the same table, the function is dropped, and plain
        // values arrive, so n, text and the length of list join to "1kept2". Other globals are
        // lost unless they are published again, as "Application" is.
        const std::pair<const char *, const char *> checks[] = {
            {"return Global.self == Global", "true"},
            {"return Global.inner.back == Global", "true"},
            {"return Global.f == nil", "true"},
            {"return Global.n .. Global.text .. #Global.list", "1kept2"},
            {"return junk == nil", "true"},
            {"return Application", "engine"},
        };
        for (const auto &[code, expected] : checks)
            EXPECT_EQ(run(main, code), expected) << code;
    });
    EXPECT_EQ(LuaInterpreter::find(old_state, old_version), nullptr);
    EXPECT_EQ(LuaInterpreter::current(), &host.main());
    EXPECT_LT(vko::ScriptMemory::bytes_in_use(), with_junk / 4);
    // Nothing but the old main interpreter lived on the script heap.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[Lua] Lua reset memory 0"), 2u);

    // The host's reference to "Global" lives in the new state.
    lua_State *L = host.main().state();
    // Pushes the referenced value, then the global, and compares them raw: the reference has to
    // name the very table that scripts see, not an equal copy. A reference taken in the old state
    // would mean nothing here.
    lua_rawgeti(L, LUA_REGISTRYINDEX, host.global_reference());
    lua_getglobal(L, "Global");
    EXPECT_TRUE(lua_istable(L, -1));
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_settop(L, 0);
}

TEST_F(ScriptHostTest, FailingProgramLeavesAUsableHost)
{
    // Publishing the globals fails in the temporary interpreter: the old
    // main interpreter stays as it was.
    bool refuse = false;
    // Throws only while refuse is set, so the first program starts normally and the second fails
    // before the old interpreter is given up.
    ScriptHost host(settings(0), [&](LuaInterpreter &) {
        if (refuse)
            throw std::runtime_error("no globals today");
    });
    host.start_program([](LuaInterpreter &main) { run(main, "Global = {0}"); });
    LuaInterpreter *before = &host.main();
    refuse = true;
    // The failure comes before run_program is reached, so the program given here must not run. The
    // host then has to make the old interpreter active and current again, which the checks below
    // ask for one by one.
    EXPECT_THROW(host.start_program([](LuaInterpreter &) { ADD_FAILURE(); }), std::runtime_error);
    refuse = false;
    EXPECT_EQ(&host.main(), before);
    EXPECT_EQ(LuaInterpreter::current(), before);
    EXPECT_TRUE(before->active());
    EXPECT_EQ(run(host.main(), "return Global[1]"), "0");

    // This failure comes later, inside the program, when the new interpreter is already in place.
    // The host keeps it with what the program had done so far, so the next start carries Global =
    // {1} over and reads "1".
    EXPECT_THROW(host.start_program([](LuaInterpreter &main) { run(main, "Global = {1} error('bad program')"); }),
                 vko::LuaRuntimeError);
    EXPECT_FALSE(vko::ScriptMemory::program_loading());
    host.start_program([](LuaInterpreter &main) { EXPECT_EQ(run(main, "return Global[1]"), "1"); });
}

// The program-setup flag is up while a program loads; a caller that raised
// it first, to keep it up until the program's init has run, finds it up after
// the load too, whether the program ran or failed.
TEST_F(ScriptHostTest, AProgramLoadLeavesTheProgramSetupFlagAsTheCallerHadIt)
{
    ScriptHost host(settings(0));
    // With false the load itself raises the flag and lowers it again; with true it finds the flag
    // up and has to leave it up. Either way the value is restored while the stack unwinds, so the
    // failing program gives the same answer as the one that ran.
    for (const bool raised : {false, true}) {
        SCOPED_TRACE(raised);
        vko::ScriptMemory::set_program_loading(raised);
        bool during = false;
        host.start_program([&](LuaInterpreter &) { during = vko::ScriptMemory::program_loading(); });
        EXPECT_TRUE(during);
        EXPECT_EQ(vko::ScriptMemory::program_loading(), raised);
        EXPECT_THROW(host.start_program([](LuaInterpreter &main) { run(main, "error('bad program')"); }),
                     vko::LuaRuntimeError);
        EXPECT_EQ(vko::ScriptMemory::program_loading(), raised);
    }
    vko::ScriptMemory::set_program_loading(false);
}

TEST_F(ScriptHostTest, ShutdownFlagIsSetBeforeTheMainInterpreterGoes)
{
    {
        ScriptHost host(settings(0));
        EXPECT_FALSE(vko::script_shutdown());
    }
    EXPECT_TRUE(vko::script_shutdown());
    // The destructor leaves the flag up after the host is gone, and the tests that follow expect
    // it down.
    vko::set_script_shutdown(false);
}

TEST_F(ScriptHostTest, LoadingInterpreterRunsOnTheLoadingThread)
{
    ScriptHost host(settings(16));
    host.start_program([](LuaInterpreter &) {});
    lua_State *M = host.main().state();
    run(host.main(), "level = {name = 'harbour', f = print, parts = {1, 2, 3}}");
    // Leaves the level on top of the main stack, where create_loading_interpreter takes it from
    // and pops it; the empty stack checked below shows that it did.
    lua_getglobal(M, "level");
    auto loading = host.create_loading_interpreter();
    EXPECT_EQ(lua_gettop(M), 0);
    // It lives on the default heap: the script heap's count does not move.
    const uint64_t script_bytes = vko::ScriptMemory::bytes_in_use();
    // The copy leaves functions out, so arg.f is nil and the parts give "harbour3nil". The
    // thousand tables are garbage made only to move a count if this interpreter used the script
    // heap.
    EXPECT_EQ(run(*loading, "local t = {} for i = 1, 1000 do t[i] = {i} end return arg.name .. #arg.parts .. tostring(arg.f)"),
              "harbour3nil");
    EXPECT_EQ(vko::ScriptMemory::bytes_in_use(), script_bytes);

    lua_State *L = loading->state();
    lua_newtable(L);
    const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
    // From here the interpreter belongs to the loading thread. An unref from the main thread may
    // not touch the state directly, so it is queued for the owner to carry out.
    loading->set_thread_index(vko::LOADING_THREAD);
    loading->unref(reference);  // the main thread no longer owns it
    EXPECT_EQ(loading->queued_releases(), 1u);

    lua_State *seen = nullptr;
    // The thread has to register its index and set the loading state before it can look its state
    // up. It undoes both before it ends, and the join lets the main thread read the results.
    std::thread([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        LuaInterpreter::set_loading_state(L);
        seen = LuaInterpreter::state_of_current_thread();
        run(*loading, "for i = 1, 1000 do local t = {i} end");
        loading->gc_step();
        LuaInterpreter::set_loading_state(nullptr);
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    }).join();
    EXPECT_EQ(seen, L);
    // The release queued by the main thread has been carried out on the loading thread.
    EXPECT_EQ(loading->queued_releases(), 0u);
    loading.reset();
    EXPECT_EQ(run(host.main(), "return level.name"), "harbour");
}

} // namespace

namespace {

TEST_F(ScriptHostTest, ScriptLimitStopsScriptsBeforeTheHeapRunsOut)
{
    ScriptHost host(settings(16));
    vko::HeapBase *heap = vko::ScriptMemory::heap();
    ASSERT_NE(heap, nullptr);
    // For a limit of 16 the host asks for a heap of 16 + 16 / 2 + 1 = 25 MB, so the limit is met
    // first.
    EXPECT_GT(heap->size(), 16ull * 1048576);
    host.start_program([](LuaInterpreter &) {});
    // Long strings and short ones: the allocator's overhead differs a lot.
    for (const char *code : {"t = {} local s = string.rep('x', 4096) for i = 1, 100000 do t[i] = s .. i end",
                             "t = {} for i = 1, 2000000 do t[i] = 'k' .. i end"}) {
        SCOPED_TRACE(code);
        try {
            run(host.main(), code);
            ADD_FAILURE() << "the script was not stopped";
        } catch (const vko::LuaRuntimeError &e) {
            // Searching backwards from position 0 can match only at the start, so this asks for a
            // message that begins with these words.
            EXPECT_EQ(std::string(e.what()).rfind("not enough memory", 0), 0u) << e.what();
        }
        // Dropping the data needs no memory; the step's full collection
        // gives it back (the string table shrinks by halves, so not all at
        // once) and scripts run again.
        lua_pushnil(host.main().state());
        host.main().set_global("t");
        host.update();
        EXPECT_LT(vko::ScriptMemory::bytes_in_use(), 4u * 1024u * 1024u);
        EXPECT_EQ(run(host.main(), "return 'running'"), "running");
    }
    // At least one line for each of the two scripts.
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("ERR|Above lua memory limit: "), 2u);
}

} // namespace
