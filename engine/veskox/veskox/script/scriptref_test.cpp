/*
 * Follows registry references through their whole life: a test takes references to Lua values,
 * then reads slot counts, error messages or script results to see what became of them. Each test
 * gets its own ScriptHost from the fixture, and ref_of turns a Lua expression into a held
 * reference. Slot counts are compared only with an earlier count from the same test, since the
 * registry holds other entries too. Interpreters are replaced, threads joined and objects
 * destroyed in mid-test, so the order of statements carries the meaning.
 */
#include "veskox/script/scriptref.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scripthost.h"
#include "veskox/files/savedgamedatastore.h"
#include "tests/support/errortext.h"
#include "tests/support/scriptobjects.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vko::LuaInterpreter;
using vko::ScriptCallback;
using vko::ScriptHost;
using vko::ScriptRef;
using vko::ScriptTable;
using vko::testing::message_of;
using vko::testing::run;
using vko::testing::Widget;

class ScriptRefTest : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        ScriptHost::Settings settings;
        settings.lua_background_gc = "false";
        host = std::make_unique<ScriptHost>(settings);
        host->start_program([](LuaInterpreter &) {});
        // Constructed for its side effect: the ScriptReference constructor records the class, and
        // push_new_handle raises for a class without a table in the state.
        Widget registers_widget;
    }
    // Runs after the test body's locals are destroyed, so their references are released while the
    // host still exists.
    void TearDown() override { host.reset(); }

    lua_State *L() { return host->main().state(); }
    // A reference to the value of an expression.
    ScriptRef ref_of(const char *expression)
    {
        // The returned ScriptRef is built before this guard is destroyed, so results.first still
        // names a filled slot when the registry takes the value.
        vko::ScriptStackGuard guard(L());
        const std::string code = std::string("return ") + expression;
        vko::ScriptPusher results = host->main().run_string(code.c_str());
        return ScriptRef(L(), results.first);
    }
    // Number of registry slots in use; a freed slot holds the number of the
    // next free one.
    int registry_slots()
    {
        // A live reference to a number would be skipped like a freed slot, so the tests that count
        // take references to tables or nil.
        return std::stoi(run(host->main(), "local n = 0 for k, v in pairs(debug.getregistry()) do "
                                            "if type(k) == 'number' and type(v) ~= 'number' then n = n + 1 end end return n"));
    }

    std::unique_ptr<ScriptHost> host;
};

TEST_F(ScriptRefTest, NilReferenceUsesNoSlot)
{
    const int before = registry_slots();
    {
        ScriptRef nil = ref_of("nil");
        // NIL (-1) is a held value: it is valid and pushes nil. EMPTY (-2) holds nothing, and
        // pushing it raises.
        EXPECT_EQ(nil.reference(), ScriptRef::NIL);
        EXPECT_TRUE(nil.valid());
        vko::ScriptStackGuard guard(L());
        EXPECT_TRUE(nil.push(L()).is_nil());
        EXPECT_EQ(registry_slots(), before);
    }
    EXPECT_EQ(registry_slots(), before);
}

TEST_F(ScriptRefTest, CopiesAreIndependentSlots)
{
    const int before = registry_slots();
    ScriptRef original = ref_of("{answer = 42}");
    auto copy = std::make_unique<ScriptRef>(original);
    EXPECT_NE(copy->reference(), original.reference());
    // One slot for the original and one for the copy, both naming the same Lua table.
    EXPECT_EQ(registry_slots(), before + 2);
    original.release();
    EXPECT_TRUE(original.empty());
    EXPECT_FALSE(original.valid());
    {
        vko::ScriptStackGuard guard(L());
        copy->push(L());
        lua_getfield(L(), -1, "answer");
        EXPECT_EQ(lua_tonumber(L(), -1), 42.0f);
    }
    copy.reset();
    EXPECT_EQ(registry_slots(), before);
}

TEST_F(ScriptRefTest, ReferenceOfAReplacedInterpreterIsStale)
{
    ScriptRef reference = ref_of("'old'");
    lua_State *old_state = L();
    EXPECT_TRUE(reference.can_deref(old_state));
    // Replaces the interpreter that owns the reference. Its version is gone for good, so the
    // reference stays invalid even if the new state lands on the old address.
    host->start_program([](LuaInterpreter &) {});
    EXPECT_FALSE(reference.valid());
    EXPECT_FALSE(reference.can_deref(L()));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { reference.push(L()); }), "script/var:1492 can_deref(L) ");
    reference.release();  // touches no registry
    EXPECT_TRUE(reference.empty());

    // A reference set in another interpreter cannot be pushed here.
    LuaInterpreter other(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    lua_pushstring(other.state(), "elsewhere");
    ScriptRef foreign(other.state(), -1);
    // The registry slot keeps the string, so the stack copy can go. Being declared after its
    // interpreter, the reference is also destroyed before it.
    lua_pop(other.state(), 1);
    EXPECT_TRUE(foreign.valid());
    EXPECT_FALSE(foreign.can_deref(L()));
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { foreign.push(L()); }), "script/var:1492 can_deref(L) ");
}

TEST_F(ScriptRefTest, SettingInAStateWithoutVersionIsRefused)
{
    lua_State *plain = luaL_newstate();
    lua_pushnumber(plain, 1);
    // A state from luaL_newstate carries no interpreter version, so set refuses it. The
    // constructor throws, hence no destructor runs and nothing is left to release before
    // lua_close.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { ScriptRef r(plain, -1); }), "script/var:86 _version > 0 ");
    lua_close(plain);
}

TEST_F(ScriptRefTest, ReleaseFromAnotherThreadWaitsForTheOwner)
{
    auto reference = std::make_unique<ScriptRef>(ref_of("{}"));
    // Counted while the reference is still held, so its own slot is included and the final count
    // is one lower.
    const int before = registry_slots();
    std::thread([&] { reference.reset(); }).join();
    EXPECT_EQ(host->main().queued_releases(), 1u);
    EXPECT_EQ(registry_slots(), before);
    // Only the owner's update empties the queue. Until then the slot stays taken, though the
    // ScriptRef itself was destroyed on the other thread.
    host->update();
    EXPECT_EQ(host->main().queued_releases(), 0u);
    EXPECT_EQ(registry_slots(), before - 1);
}

TEST_F(ScriptRefTest, OtherThreadsAskWhileInterpretersComeAndGo)
{
    ScriptRef reference = ref_of("{}");
    std::atomic<bool> done{false};
    std::atomic<int> invalid{0};
    // Asks about one interpreter that stays alive throughout, so a single false answer means the
    // lookup was disturbed by the others.
    std::thread reader([&] {
        while (!done.load()) {
            if (!reference.valid())
                ++invalid;
        }
    });
    // Each round holds 100 interpreters at once and destroys them at its end, 400 in all, so the
    // set of live ones grows and shrinks four times under the reader.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<LuaInterpreter>> many;
        for (int i = 0; i < 100; ++i)
            many.push_back(std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, false, false, false,
                                                            LuaInterpreter::DEFAULT_HEAP_ALLOCATOR));
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(invalid.load(), 0);
}

TEST_F(ScriptRefTest, AfterShutdownReleasesChangeNothing)
{
    ScriptRef reference = ref_of("{}");
    const int before = registry_slots();
    vko::set_script_shutdown(true);
    reference.release();
    // Cleared again before the test ends: the flag is process-wide, and the reference still needs
    // its destructor to give the slot back.
    vko::set_script_shutdown(false);
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(registry_slots(), before);
}

TEST_F(ScriptRefTest, TableOperations)
{
    ScriptTable table(L());
    const int top = lua_gettop(L());
    table.append_string(vko::idstring("one"));
    // The explicit length of 3 carries the zero byte; text measured as a C string would stop after
    // "t".
    table.append_std_string(std::string("t\0o", 3));
    table.set_string("name", "box");
    table.set_float(vko::idstring("width"), 2.5f);
    table.set_int(std::string("count"), 7);
    Widget widget("w");
    table.append_object(&widget);
    table.append_object(nullptr);  // nil at #t + 1 leaves the length alone
    EXPECT_EQ(lua_gettop(L()), top);
    // "one", the three-byte string and the widget's handle make 3; the keys name, width and count
    // are not part of the array length.
    EXPECT_EQ(table.size(), 3);
    EXPECT_TRUE(table.has("name"));
    EXPECT_FALSE(table.has("missing"));
    {
        vko::ScriptStackGuard guard(L());
        EXPECT_EQ(table.at(0).to_string(), "one");
        EXPECT_EQ(table.at(1).to_string(), std::string("t\0o", 3));
        EXPECT_EQ(table.get("width").to_string(), "2.5");
        EXPECT_EQ(table.at(2).to_object<Widget>(), &widget);
    }
    EXPECT_EQ(lua_gettop(L()), top);

    // Keyed stores go through __newindex; appends are raw.
    ScriptRef proxy_ref = ref_of("setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v .. '!') end})");
    ScriptTable proxy;
    {
        vko::ScriptStackGuard guard(L());
        // The new ScriptTable takes a registry slot of its own, so the guard may drop the pushed
        // value at the end of the block.
        proxy = ScriptTable(L(), proxy_ref.push(L()).index);
    }
    proxy.set_string("k", "v");
    proxy.append_std_string("raw");
    {
        vko::ScriptStackGuard guard(L());
        // The keyed store of "v" passed through __newindex and became "v!". The append wrote t[1]
        // directly, or at(0) would read "raw!".
        EXPECT_EQ(proxy.get("k").to_string(), "v!");
        EXPECT_EQ(proxy.at(0).to_string(), "raw");
    }

    ScriptTable strings = ScriptTable::from_strings(L(), {vko::idstring("a"), vko::idstring("b")});
    EXPECT_EQ(strings.size(), 2);

    // An empty or stale table raises instead of touching any state.
    ScriptTable empty;
    ScriptCallback no_function;
    const std::function<void()> invalid_uses[] = {
        [&] { empty.size(); },
        [&] { empty.has("x"); },
        [&] { empty.append_string(vko::idstring("x")); },
        [&] { empty.set_int("x", 1); },
        [&] { empty.to_symbol_map(); },
        [&] { no_function.add_argument("x"); },
    };
    for (const auto &use : invalid_uses)
        EXPECT_EQ(message_of<vko::ErrorWithCStack>(use), "script/var:1492 can_deref(L) ");
    // Binding an argument needs a state and raises without one, but calling an empty callback is
    // skipped silently.
    no_function.call();
}

TEST_F(ScriptRefTest, MapReadersKeepTheTraversalWhole)
{
    // Number keys are the hard case: lua_tolstring converts a number in place, and lua_next would
    // then be handed a key that is not in the table.
    ScriptRef source = ref_of("{alpha = 'x', beta = 3, [1] = 'one', [2] = 'two', [3.5] = 'three', [true] = 'skip'}");
    vko::ScriptStackGuard guard(L());
    ScriptTable table(L(), source.push(L()).index);
    const std::map<std::string, vko::idstring> symbols = table.to_symbol_map();
    const std::map<std::string, vko::idstring> expected = {
        {"alpha", vko::idstring("x")}, {"beta", vko::idstring()},   {"1", vko::idstring("one")},
        {"2", vko::idstring("two")},   {"3.5", vko::idstring("three")},
    };
    // Of six pairs, the one keyed true is dropped. beta stays with an empty symbol, because its
    // value 3 is a number and not a string.
    EXPECT_EQ(symbols, expected);
    const std::map<std::string, ScriptRef> references = table.to_reference_map();
    // The same five keys, beta included, since a reference can hold a value of any type.
    EXPECT_EQ(references.size(), 5u);
    EXPECT_EQ(references.at("2").push(L()).to_string(), "two");
}

TEST_F(ScriptRefTest, CallbackRunsWithItsArgumentsUnlessABoundObjectDied)
{
    run(host->main(), "calls = {} function record(a, b) calls[#calls + 1] = tostring(a) .. '|' .. tostring(b) end");
    auto widget = std::make_unique<Widget>("w");
    ScriptRef function = ref_of("record");
    ScriptCallback with_text(function);
    with_text.add_argument("first");
    with_text.add_argument(std::string("second"));
    with_text.call();
    EXPECT_EQ(run(host->main(), "return calls[1]"), "first|second");

    ScriptCallback with_object(function);
    {
        vko::ScriptStackGuard guard(L());
        vko::ScriptPusher pusher(L());
        pusher.push_reference(widget.get());
        // Bound as a plain reference to the handle, not through add_object; call must still notice
        // when the object behind it dies.
        with_object.add_argument(ScriptRef(L(), -1));
    }
    with_object.add_argument("x");
    with_object.call();
    // The leading 2 is the call count; the rest is calls[2], with the handle rendered by the
    // class's tostring as type name, quoted name and key.
    EXPECT_EQ(run(host->main(), "return #calls .. calls[2]"), "2[Widget \"w\" " + std::to_string(widget->key()) + "]|x");
    widget.reset();
    // The handle is still a valid Lua value, but its object is dead, so the whole call is dropped
    // and the count stays at 2.
    with_object.call();
    EXPECT_EQ(run(host->main(), "return #calls"), "2");

    // A callback of a replaced interpreter does nothing.
    host->start_program([](LuaInterpreter &) {});
    with_text.call();
}

TEST_F(ScriptRefTest, SavedGameStoreKeepsItsOwnCopyOfTheScriptTable)
{
    auto store = std::make_unique<vko::SavedGameDataStoreDiskFile>(vko::Archive("save0.sav", new vko::MemoryDataStore));
    EXPECT_EQ(store->script_table(), nullptr);
    {
        ScriptRef table = ref_of("{saved = true}");
        store->set_script_table(std::make_shared<const ScriptRef>(table));
        store->set_script_table(std::make_shared<const ScriptRef>(table));  // the first copy is given back
    }
    // The local reference is gone by now, so only the store's copy keeps the table from being
    // collected.
    run(host->main(), "collectgarbage('collect')");
    const int before = registry_slots();
    {
        vko::ScriptStackGuard guard(L());
        ASSERT_NE(store->script_table(), nullptr);
        store->script_table()->push(L());
        lua_getfield(L(), -1, "saved");
        EXPECT_TRUE(lua_toboolean(L(), -1));
    }
    // Destroying the store drops the last shared copy, and with it exactly one slot.
    store.reset();
    EXPECT_EQ(registry_slots(), before - 1);
}

} // namespace
