/*
 * Checks what scripts see of engine objects: identity, equality, keys, extensions, and what a
 * handle answers once its object has gone. The fixture keeps a started host's main interpreter
 * beside a second one. Tests push an object into a global of either, run short Lua chunks and
 * compare the result as text. Widget objects stay owned by the C++ side, while a Note that has
 * been pushed is deleted by the finalizers of its handles, which its static counters record.
 * Classes must be registered in a state before an object is pushed there.
 */
#include "veskox/script/scriptreference.h"

#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/garbagecollector.h"
#include "tests/support/errortext.h"
#include "tests/support/scriptobjects.h"
#include "tests/support/scripttesting.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace {

using vko::LuaInterpreter;
using vko::ScriptHost;
using vko::testing::Note;
using vko::testing::run;
using vko::testing::Widget;

// The setting is given as text. The tests bring about collection themselves with collectgarbage,
// so they can check the deletion count directly after the chunk that dropped a handle.
ScriptHost::Settings host_settings()
{
    ScriptHost::Settings s;
    s.lua_background_gc = "false";
    return s;
}

// The push and the assignment both run inside protected_call, so a Lua error raised by push
// reaches the test as a C++ exception instead of escaping through unprotected Lua code. The test
// with the bare interpreter depends on this.
void set_global_object(LuaInterpreter &interpreter, const char *name, vko::ScriptReferenceBase *object)
{
    vko::script::protected_call(interpreter.state(), [&](lua_State *L) {
        object->push(L);
        lua_setglobal(L, name);
    });
}

// The main interpreter of a started program registers classes, as does a
// second interpreter made like the program switch's temporary one.
class ScriptReferenceTest : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<ScriptHost>(host_settings());
        host->start_program([](LuaInterpreter &) {});
        // Making one object of a class on the main thread is what registers the class, so these
        // two are needed only for their constructors. They come after the host has started and
        // before the second interpreter is made.
        Widget registers_widget;
        Note *registers_note = new Note;
        delete registers_note;
        second = std::make_unique<LuaInterpreter>(vko::MAIN_THREAD, true, true, false,
                                                  LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        // The counters are static and outlive a test. They are cleared last, so that neither
        // registers_note above nor an earlier test counts towards the deletions expected later.
        Note::deletions = 0;
        Note::last_references = 0;
    }
    void TearDown() override
    {
        // The second interpreter goes before the host. One test has already destroyed it by then,
        // and resetting an empty unique_ptr does nothing.
        second.reset();
        host.reset();
    }

    LuaInterpreter &main() { return host->main(); }

    std::unique_ptr<ScriptHost> host;
    std::unique_ptr<LuaInterpreter> second;
};

// Pushing a widget twice into the main state gives the same userdata, so rawequal holds. In the
// second interpreter the two pushes give separate userdata, and only the == and same comparisons
// find them equal. Scripts there cannot rely on raw identity, for instance when using objects as
// table keys.
TEST_F(ScriptReferenceTest, OneObjectIsOneValueInTheMainStateAndEqualElsewhereUntilItDies)
{
    auto widget = std::make_unique<Widget>("bob");
    for (LuaInterpreter *interpreter : {&main(), second.get()}) {
        set_global_object(*interpreter, "a", widget.get());
        set_global_object(*interpreter, "b", widget.get());
    }
    EXPECT_EQ(run(main(), "return rawequal(a, b)"), "true");
    EXPECT_EQ(run(*second, "return rawequal(a, b)"), "false");
    EXPECT_EQ(run(*second, "return a == b"), "true");
    EXPECT_EQ(run(*second, "return a:same(b)"), "true");
    const std::string key = std::to_string(widget->key());
    EXPECT_EQ(run(main(), "return tostring(a)"), "[Widget \"bob\" " + key + "]");
    EXPECT_EQ(run(main(), "return type(a:key())"), "userdata");
    EXPECT_EQ(run(main(), "return a:key() == b:key()"), "true");

    // Another object is another value with another key.
    Widget other("other");
    set_global_object(main(), "c", &other);
    set_global_object(*second, "c", &other);
    EXPECT_EQ(run(main(), "return a == c or a:key() == c:key()"), "false");

    // The handles a and b outlive the widget in both interpreters. Indexing them still finds the
    // class's methods, which now answer false, nil or the NULL text instead of raising an error.
    // The handle c belongs to a living widget and shows that only handles of the dead one changed.
    widget.reset();
    for (LuaInterpreter *interpreter : {&main(), second.get()}) {
        const std::pair<const char *, const char *> cases[] = {
            {"return a:alive()", "false"},
            {"return a:key() == nil", "true"},
            {"return tostring(a)", "[Widget NULL]"},
            {"return a.tostring(b)", "[Widget NULL]"},
            {"return a:extension() == nil", "true"},
            {"return c:alive()", "true"},
        };
        for (const auto &[code, expected] : cases)
            EXPECT_EQ(run(*interpreter, code), expected) << code;
    }
}

// Unlike a widget, a note pushed twice into the main state gives two userdata, yet the note and
// both handles together use one weak block. Dropping b must leave the note alive because a still
// holds it; dropping a then deletes it once and returns the block.
TEST_F(ScriptReferenceTest, ScriptOwnedObjectWithTwoHandlesIsDeletedOnceAfterCollection)
{
    const size_t blocks_before = vko::weak::pool_statistics().blocks_in_use;
    Note *note = new Note;
    set_global_object(main(), "a", note);
    set_global_object(main(), "b", note);
    EXPECT_EQ(vko::weak::pool_statistics().blocks_in_use, blocks_before + 1);
    EXPECT_EQ(run(main(), "return rawequal(a, b)"), "false");
    EXPECT_EQ(run(main(), "return a == b"), "true");

    // One full collection runs the finalizer of an unreachable userdata, while the memory of the
    // userdata itself is freed only by a later cycle, hence two collections in a row.
    run(main(), "b = nil collectgarbage('collect') collectgarbage('collect')");
    EXPECT_EQ(Note::deletions, 0);
    EXPECT_EQ(run(main(), "return a:alive()"), "true");

    run(main(), "a = nil collectgarbage('collect') collectgarbage('collect')");
    EXPECT_EQ(Note::deletions, 1);
    EXPECT_EQ(Note::last_references, 1);
    EXPECT_EQ(vko::weak::pool_statistics().blocks_in_use, blocks_before);
}

// No chunk collects garbage here and the main interpreter never gets a handle, so destroying the
// second interpreter alone has to bring the count from 0 to 1.
TEST_F(ScriptReferenceTest, ScriptOwnedObjectGoesWithTheInterpreterThatHeldIt)
{
    Note *note = new Note;
    set_global_object(*second, "a", note);
    run(*second, "a:set_extension({})");
    second.reset();  // its finalizers delete the note, which gives back its extension
    EXPECT_EQ(Note::deletions, 1);
}

// An object waiting in a DeleteQueue is already gone for scripts although its memory still exists.
// Between push and delete_all, is_script_reference accepts the handle while from_script gives
// null, so passing the handle test does not mean there is an object to use. After delete_all the
// handle test fails too.
TEST_F(ScriptReferenceTest, GarbageObjectReadsGoneButStillPassesTheHandleTest)
{
    Widget *widget = new Widget("late");
    set_global_object(main(), "a", widget);
    vko::DeleteQueue queue;
    // The queue takes over the widget from here; delete_all destroys it, so the test must not
    // delete it itself.
    queue.push(widget);
    EXPECT_EQ(run(main(), "return a:alive()"), "false");
    EXPECT_EQ(run(main(), "return a:key() == nil"), "true");
    EXPECT_EQ(run(main(), "return tostring(a)"), "[Widget NULL]");
    lua_getglobal(main().state(), "a");
    EXPECT_TRUE(Widget::is_script_reference(main().state(), -1));
    EXPECT_EQ(Widget::from_script(main().state(), -1), nullptr);
    lua_pop(main().state(), 1);
    queue.delete_all();
    lua_getglobal(main().state(), "a");
    EXPECT_FALSE(Widget::is_script_reference(main().state(), -1));
    lua_pop(main().state(), 1);
}

// The extension comes back as the very table that was set, not as a copy. The second interpreter
// holds a handle to the same widget but still reads nil, since a table of one Lua state cannot be
// used in another.
TEST_F(ScriptReferenceTest, ExtensionLivesInTheInterpreterThatSetIt)
{
    Widget widget;
    set_global_object(main(), "a", &widget);
    set_global_object(*second, "a", &widget);
    run(main(), "t = {n = 5} a:set_extension(t)");
    EXPECT_EQ(run(main(), "return a:extension() == t"), "true");
    EXPECT_EQ(run(*second, "return a:extension() == nil"), "true");
    run(main(), "a:set_extension(nil)");
    EXPECT_EQ(run(main(), "return a:extension() == nil"), "true");
}

TEST_F(ScriptReferenceTest, WrongKindOfSelfOrArgumentIsAScriptError)
{
    Widget widget;
    set_global_object(main(), "w", &widget);
    const char *cases[] = {
        "return Widget.alive(5)",
        "return Widget.key({})",
        "return Widget.tostring('x')",
        "return Widget.extension(true)",
        "return Widget.set_extension(function() end, 1)",
        "return Widget.name(5)",
        "return w:same(5)",
        "return w:same({})",
        // A metatable a script gave to other userdata is not a class tag.
        "local p = newproxy(true) debug.setmetatable(p, Widget) return Widget.alive(p)",
        "local f = io.tmpfile() debug.setmetatable(f, Widget) return f:alive()",
        "local f = io.tmpfile() debug.setmetatable(f, Widget) return f:same(w)",
    };
    // Only the common part of the message is compared, because the cases differ in the function
    // called and the value passed.
    for (const char *code : cases) {
        const std::string message =
            vko::testing::message_of<vko::LuaRuntimeError>([&] { run(main(), code); });
        EXPECT_NE(message.find("object expected"), std::string::npos) << code << ": " << message;
    }
    // Nil is no object: alive says false, a method finds no object.
    EXPECT_EQ(run(main(), "return Widget.alive(nil)"), "false");
    EXPECT_EQ(run(main(), "return w:same(nil)"), "false");
    EXPECT_EQ(run(main(), "return w:name()"), "widget");
    // A method whose self no longer resolves names itself and runs nothing.
    auto gone = std::make_unique<Widget>();
    // The handle is made while the widget lives and then outlasts it. Where alive would answer
    // false, an ordinary method such as name raises an error.
    set_global_object(main(), "g", gone.get());
    gone.reset();
    const std::string message = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(main(), "return g:name()"); });
    EXPECT_NE(message.find("[Lua] name called on an object that is gone"), std::string::npos) << message;
    // The proxy and the temporary files above carry Widget as their metatable without being
    // handles. Collecting now takes them through collection with that table while the test is
    // still running.
    run(main(), "collectgarbage('collect')");
}

// This interpreter differs from the fixture's second one in its third constructor argument, and
// Note has no class table in it. The block count is read after the note is made, so it measures
// the push alone: a failed push must leave no block behind. As no handle took over the note, the
// test deletes it.
TEST_F(ScriptReferenceTest, PushIntoAStateWithoutTheClassIsAScriptError)
{
    LuaInterpreter bare(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    Note *note = new Note;
    const size_t blocks_before = vko::weak::pool_statistics().blocks_in_use;
    EXPECT_THROW(set_global_object(bare, "a", note), vko::LuaRuntimeError);
    EXPECT_EQ(vko::weak::pool_statistics().blocks_in_use, blocks_before);
    delete note;
}

} // namespace

namespace {

TEST_F(ScriptReferenceTest, CopiedValuesCarryHandlesOnlyWithObjects)
{
    Widget widget("copied");
    auto gone = std::make_unique<Widget>("gone");
    set_global_object(main(), "w", &widget);
    set_global_object(main(), "g", gone.get());
    gone.reset();
    run(main(), "t = {w = w, g = g, n = 1}");
    // The number is copied in both passes and the handle of the dead widget arrives as nil in
    // both; only the living widget depends on the flag. Each pass replaces the second
    // interpreter's t, so the second result cannot come from the first copy.
    for (bool with_objects : {true, false}) {
        main().get_global("t");
        main().copy_value(*second, with_objects);
        second->set_global("t");
        EXPECT_EQ(run(*second, "return t.w ~= nil and t.w:name() or 'nil'"), with_objects ? "copied" : "nil");
        EXPECT_EQ(run(*second, "return tostring(t.g) .. t.n"), "nil1");
    }
}

} // namespace

namespace {

// Used by one test only, so its registration state is that test's.
class Gadget : public vko::ScriptReferenceBase, public vko::ScriptReference<Gadget> {
public:
    static constexpr uint32_t TYPE_ID = 0x7E570003;
    uint32_t type_id() const override { return TYPE_ID; }
    // The call has to be qualified: a plain is_a here would find this override and call itself
    // without end.
    bool is_a(uint32_t id) const override { return ScriptReference<Gadget>::is_a(id); }
    void push(lua_State *L) override { push_cached_handle(L, this); }
    // Registration calls this as C::register_script_class for a state that has no table of the
    // class yet, so it must stay public, static and take only the state.
    static void register_script_class(lua_State *L)
    {
        vko::testing::build_test_class_table<Gadget>(L, "Gadget", nullptr);
    }
};

// An object made on a worker thread must neither register the class nor use up the chance to do so
// later. The first one made on the main thread then registers it in both interpreters, although
// both already existed. Joining the worker first keeps the two constructions in order.
TEST_F(ScriptReferenceTest, ClassRegistersWithTheFirstObjectMadeOnTheMainThread)
{
    std::thread([] { Gadget on_worker; }).join();
    EXPECT_FALSE(Gadget::registered());
    EXPECT_EQ(run(main(), "return Gadget == nil"), "true");
    Gadget on_main;
    EXPECT_TRUE(Gadget::registered());
    EXPECT_EQ(run(main(), "return Gadget.type_name"), "Gadget");
    EXPECT_EQ(run(*second, "return Gadget.type_name"), "Gadget");
    set_global_object(main(), "g", &on_main);
    EXPECT_EQ(run(main(), "return g:alive()"), "true");
}

} // namespace
