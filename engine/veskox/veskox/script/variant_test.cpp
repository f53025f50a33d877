/*
 * Runs scripts in a full ScriptHost to check how Variants are read, pushed, copied and ordered,
 * and how VariantMap behaves when scripts index it. Most tests go through two helpers: read()
 * turns the result of a chunk into a Variant, and round_trip() hands a Variant to a chunk as the
 * global v and returns the result as text. The last test uses the stack directly, through
 * ScriptVar and ScriptPusher. Globals stay set within a test, so later chunks can see what earlier
 * ones left.
 */
#include "veskox/script/variant.h"

#include "veskox/script/scripthost.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"
#include "veskox/time/timermanager.h"
#include "tests/support/errortext.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

namespace {

using vko::LuaInterpreter;
using vko::ScriptHost;
using vko::Variant;
using vko::testing::run;

class Variants : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        vko::VariantMap map;
        vko::TimerManager::instance();
        host = std::make_unique<ScriptHost>(ScriptHost::Settings{});
        host->start_program([](LuaInterpreter &) {});
    }
    lua_State *state() { return host->main().state(); }
    // Reads the result of the chunk as a variant.
    Variant read(const char *code)
    {
        lua_State *L = state();
        const int top = lua_gettop(L);
        host->main().run_string(code);
        Variant v(L, -1);
        // The Variant owns its copy by now, so the chunk's results can be dropped; the stack ends
        // as it began, however many values the chunk returned.
        lua_settop(L, top);
        return v;
    }
    // Pushes the variant as global "v" and runs the chunk.
    std::string round_trip(const Variant &v, const char *code)
    {
        v.push(state());
        host->main().set_global("v");
        return run(host->main(), code);
    }
    std::unique_ptr<ScriptHost> host;
};

TEST_F(Variants, ReadsEachKind)
{
    const std::pair<const char *, Variant::Kind> cases[] = {
        {"return nil", Variant::NIL},          {"return true", Variant::BOOLEAN},
        {"return 3", Variant::NUMBER},         {"return '123'", Variant::STRING},
        {"return {}", Variant::LIST},          {"return {1, 2, x = 3}", Variant::LIST},
        {"return {x = 1}", Variant::MAP},      {"return print", Variant::NIL},
        {"return coroutine.create(function() end)", Variant::NIL},
        {"return TimerManager", Variant::MAP},
    };
    // The table shows the rules of choice: an empty table is a list, any length makes a list even
    // with named keys beside it, and functions and coroutines read as nil.
    for (const auto &[code, kind] : cases)
        EXPECT_EQ(read(code).kind(), kind) << code;
    EXPECT_EQ(read("return 'a\\0b'").as_string(), std::string("a\0b", 3));
    EXPECT_EQ(read("return {10, 20, x = 'dropped'}").as_list()->size(), 2u);
    // Neither a null state nor a slot above the top is an error; both give NIL.
    Variant outside(static_cast<lua_State *>(nullptr), 1);
    EXPECT_EQ(outside.kind(), Variant::NIL);
    EXPECT_EQ(Variant(state(), 40).kind(), Variant::NIL);
}

TEST_F(Variants, NestedTablesStopAtTheReadDepth)
{
    // The outer table is read at depth 1, {3, {4}} at depth 2, and {4} at depth 3, where reading
    // stops.
    const Variant v = read("return {1, 2, {3, {4}}}");
    ASSERT_EQ(v.kind(), Variant::LIST);
    ASSERT_EQ(v.as_list()->size(), 3u);
    const Variant &inner = (*v.as_list())[2];
    ASSERT_EQ(inner.kind(), Variant::LIST);
    // The table that was cut off still counts as an element, so the inner list has two entries,
    // the second of them NIL.
    ASSERT_EQ(inner.as_list()->size(), 2u);
    EXPECT_EQ((*inner.as_list())[1].kind(), Variant::NIL);
    // Addition binds tighter than concatenation: 1 + 2 + 3 gives 6, followed by the text of the
    // missing element.
    EXPECT_EQ(round_trip(v, "return v[1] + v[2] + v[3][1] .. tostring(v[3][2])"), "6nil");
    // A table nested into itself ends at the depth too.
    EXPECT_EQ(read("local t = {} t[1] = t return t").kind(), Variant::LIST);
}

TEST_F(Variants, StringKeyedTablesKeepTheirKeys)
{
    // There is no element 1, so the table has no length and is read as a map, in which the number
    // key 5 stands beside the names.
    const Variant v = read("return {name = 'crate', size = 2, inner = {x = 1}, [5] = true}");
    ASSERT_EQ(v.kind(), Variant::MAP);
    EXPECT_EQ(v.as_map()->size(), 4u);
    EXPECT_EQ(round_trip(v, "return v.name .. v.size .. v.inner.x .. tostring(v[5])"), "crate21true");
    // A copy is deep and independent.
    Variant copy = v;
    // Overwriting the copy frees the copy's own map; the original must still hold its four pairs.
    copy = Variant(1.5f);
    EXPECT_EQ(v.as_map()->size(), 4u);
    EXPECT_EQ(round_trip(Variant(v), "return v.inner.x"), "1");
}

TEST_F(Variants, ReferencesAreWeak)
{
    auto timer = std::make_unique<vko::ChildTimer>();
    timer->set_multiplier(3);
    timer->push(state());
    host->main().set_global("t");
    const Variant v = read("return t");
    ASSERT_EQ(v.kind(), Variant::REFERENCE);
    EXPECT_EQ(v.as_reference<vko::ChildTimer>(), timer.get());
    EXPECT_EQ(round_trip(v, "return v:multiplier()"), "3");
    // Destroys the object while the Variant still refers to it. From here on the accessor gives
    // null and scripts get nil, though the kind remains REFERENCE.
    timer.reset();
    EXPECT_EQ(v.as_reference<vko::ChildTimer>(), nullptr);
    EXPECT_EQ(round_trip(v, "return v == nil"), "true");
    // The 113 comes from REFERENCE_LINE and not from where the accessor stands, so moving code in
    // the header must not change this text.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([] { Variant(2.0f).as_reference<vko::Timer>(); }),
              "script/variant:113 is_reference() ");
}

// A function the engine keeps by reference goes back to scripts as that
// function; copies hold references of their own, and a state of another
// interpreter gets nil.
TEST_F(Variants, FunctionsKeptByReferenceGoBackAsThemselves)
{
    lua_State *L = state();
    host->main().run_string("function twice(x) return 2 * x end");
    // Declared outside the block so that it outlives both the ScriptRef and the Variant it is
    // copied from.
    Variant copy;
    {
        const int top = lua_gettop(L);
        lua_getglobal(L, "twice");
        const vko::ScriptRef function(L, -1);
        // Takes the function off the stack, so what follows works through the reference and not
        // through the slot.
        lua_settop(L, top);
        const Variant v(function);
        ASSERT_EQ(v.kind(), Variant::FUNCTION);
        EXPECT_EQ(round_trip(v, "return v == twice"), "true");
        copy = v;
    }
    // The original Variant and its reference are gone, so this call works through the reference
    // the copy made for itself.
    EXPECT_EQ(round_trip(copy, "return v(21)"), "42");
    EXPECT_EQ(Variant(copy).as_function()->valid(), true);
    // An empty reference still makes a FUNCTION variant; it turns into nil when pushed, as
    // can_deref() fails.
    EXPECT_EQ(round_trip(Variant(vko::ScriptRef()), "return v == nil"), "true");
    LuaInterpreter other(vko::MAIN_THREAD, false, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    // The reference belongs to the first interpreter, so pushing into this one has to give nil and
    // not some value of its own.
    copy.push(other.state());
    EXPECT_TRUE(lua_isnil(other.state(), -1));
    // Read from a stack slot a function is still nothing.
    EXPECT_EQ(read("return twice").kind(), Variant::NIL);
}

TEST_F(Variants, Ordering)
{
    // Spares the table below from spelling out the vector type for each nested list.
    auto list = [](std::initializer_list<Variant> items) { return Variant::list(Variant::List(items)); };
    const std::pair<Variant, Variant> less[] = {
        {Variant(), Variant::boolean(false)},
        {Variant::boolean(false), Variant::boolean(true)},
        {Variant::integer(5), Variant(1.0f)},
        {Variant(1.0f), Variant(2.0f)},
        // Strings byte by byte: not by length, not up to a zero byte, and
        // bytes above 0x7F after the others.
        {Variant(std::string("a")), Variant(std::string("b"))},
        {Variant(std::string("ab")), Variant(std::string("b"))},
        {Variant(std::string("a")), Variant(std::string("ab"))},
        {Variant(std::string()), Variant(std::string("a"))},
        {Variant(std::string("a\0b", 3)), Variant(std::string("a\0c", 3))},
        {Variant(std::string("a", 1)), Variant(std::string("a\0", 2))},
        {Variant(std::string("z")), Variant(std::string("\xE9"))},
        {list({Variant(1.0f)}), list({Variant(1.0f), Variant(0.0f)})},
        {list({Variant(1.0f), Variant(0.0f)}), list({Variant(2.0f)})},
    };
    for (size_t i = 0; i < std::size(less); ++i) {
        SCOPED_TRACE(i);
        // Both directions are checked, as a std::map needs a strict order: if a comes before b, b
        // must not come before a.
        EXPECT_TRUE(less[i].first < less[i].second);
        EXPECT_FALSE(less[i].second < less[i].first);
    }
    // Two nil variants are equivalent, so a map can hold one nil key at most.
    EXPECT_FALSE(Variant() < Variant());
    EXPECT_EQ(round_trip(Variant::integer(-7), "return v"), "-7");
}

TEST_F(Variants, VariantMapFromScripts)
{
    vko::VariantMap map;
    map.values()[vko::idstring("speed")] = Variant(4.0f);
    map.push(state());
    host->main().set_global("m");
    // The order matters: speed is read before it is set to nil, and the read of missing adds the
    // name that is looked for after the loop.
    const std::pair<const char *, const char *> cases[] = {
        {"return m.speed", "4"},
        {"return m.missing == nil", "true"},
        {"m.list = {1, 2, 3} return #m.list", "3"},
        // Not read again here: a read would create the name anew.
        {"m.speed = nil return 'assigned'", "assigned"},
        {"m[1] = 'numbers become the empty name' return m['']", "numbers become the empty name"},
    };
    for (const auto &[code, expected] : cases)
        EXPECT_EQ(run(host->main(), code), expected) << code;
    // Reading a missing name added it; assigning nil kept the name.
    EXPECT_EQ(map.values().count(vko::idstring("missing")), 1u);
    // Asserted first because at() in the next line throws for a missing name.
    ASSERT_EQ(map.values().count(vko::idstring("speed")), 1u);
    EXPECT_EQ(map.values().at(vko::idstring("speed")).kind(), Variant::NIL);
    EXPECT_EQ(map.values()[vko::idstring("list")].as_list()->size(), 3u);
}

} // namespace

namespace {

// The stack layer's variant conversions.
TEST_F(Variants, StackSlotsReadAndPushVariants)
{
    lua_State *L = state();
    const int top = lua_gettop(L);
    lua_pushstring(L, "text");
    lua_pushnumber(L, 2.5f);
    // The text lies at top + 1 and the number at top + 2, which is also -1; top + 5 is above both
    // and reads as NIL.
    EXPECT_EQ(vko::ScriptVar(L, top + 1).to_variant().as_string(), "text");
    EXPECT_EQ(vko::ScriptVar(L, -1).to_variant().as_number(), 2.5f);
    EXPECT_EQ(vko::ScriptVar(L, top + 5).to_variant().kind(), Variant::NIL);

    // Starts counting at the present top, so the two values already there are not part of its
    // count.
    vko::ScriptPusher pusher(L);
    pusher.push_variant(Variant::integer(-3));
    pusher.push_variant(Variant::list({Variant(std::string("a")), Variant::boolean(true)}));
    EXPECT_EQ(pusher.count(), 2);
    // Two values were there and two were pushed; the list takes one slot whatever its length.
    EXPECT_EQ(lua_gettop(L), top + 4);
    EXPECT_EQ(lua_tonumber(L, top + 3), -3.0f);
    ASSERT_TRUE(lua_istable(L, top + 4));
    EXPECT_EQ(lua_objlen(L, top + 4), 2u);
    lua_pushnil(L);  // somebody else moved the top
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { pusher.push_variant(Variant()); }),
              "script/convert:300 at_top() ");
    // The check comes before the push, so the stray nil at top + 5 is still the last value.
    EXPECT_EQ(lua_gettop(L), top + 5);
    lua_settop(L, top);
}

} // namespace
