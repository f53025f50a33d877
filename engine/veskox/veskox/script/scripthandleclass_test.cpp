/*
 * Proves that a class declared through the handle template answers its id through both of its
 * bases and reaches Lua by its push policy. One test class keeps the default policy, the other
 * asks for the cached handle, and a table row for each says what to expect. The fixture's host
 * supplies the interpreter that the handles are pushed to.
 */
#include "veskox/script/scripthandleclass.h"

#include "veskox/script/scripthost.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vko {

class TestMarker;
class TestService;
VKO_SCRIPT_CLASS(TestMarker, "TestMarker", NoScriptBase);
VKO_SCRIPT_CLASS(TestService, "TestService", NoScriptBase);

class TestMarker : public ScriptHandleClass<TestMarker, 0x7E570020> {};
class TestService : public ScriptHandleClass<TestService, 0x7E570021, HandlePush::CACHED> {};

// Neither class binds a method of its own, so the alive() that the test calls does not come from
// here.
void ScriptBinding<TestMarker>::methods(ScriptMethods<TestMarker> &) {}
void ScriptBinding<TestService>::methods(ScriptMethods<TestService> &) {}

} // namespace vko

namespace {

using vko::testing::run;

class ScriptHandleClasses : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([](vko::LuaInterpreter &) {});
    }
    vko::LuaInterpreter &main() { return host->main(); }

    // The first objects made on the main thread record the classes.
    vko::TestMarker marker;
    vko::TestService service;
    // Declared last so that it is destroyed first: the interpreter goes while the two objects its
    // handles refer to still exist.
    std::unique_ptr<vko::ScriptHost> host;
};

struct HandleCase {
    const char *name;
    uint32_t type_id;
    uint32_t other_id;
    bool one_handle; // the cached policy gives the main state one handle
};

template <class C> void check_object(C &object, const HandleCase &row)
{
    // The same questions again through the second base, since one override has to serve both.
    vko::ScriptReference<C> &reference = object;
    EXPECT_EQ(object.type_id(), row.type_id);
    EXPECT_EQ(reference.type_id(), row.type_id);
    for (uint32_t id : {row.type_id, vko::CanHaveWeakPointer::TYPE_ID}) {
        EXPECT_TRUE(object.is_a(id));
        EXPECT_TRUE(reference.is_a(id));
    }
    EXPECT_FALSE(object.is_a(row.other_id));
}

TEST_F(ScriptHandleClasses, AnswerTheirIdAndPushByTheirPolicy)
{
    const HandleCase cases[] = {
        {"TestMarker", vko::TestMarker::TYPE_ID, vko::TestService::TYPE_ID, false},
        {"TestService", vko::TestService::TYPE_ID, vko::TestMarker::TYPE_ID, true},
    };
    vko::ScriptReferenceBase *objects[] = {&marker, &service};
    check_object(marker, cases[0]);
    check_object(service, cases[1]);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const HandleCase &row = cases[i];
        SCOPED_TRACE(row.name);
        for (const char *global : {"first", "second"}) {
            objects[i]->push(main().state());
            main().set_global(global);
        }
        // Two distinct handles of one object still compare equal with ==, so only rawequal tells
        // the policies apart: two pushes of the marker give two handles and "false", two of the
        // service give one handle and "true".
        EXPECT_EQ(run(main(), "return rawequal(first, second)"), row.one_handle ? "true" : "false");
        EXPECT_EQ(run(main(), "return first == second and first:alive()"), "true");
        EXPECT_EQ(run(main(), "return getmetatable(first).type_name"), row.name);
        EXPECT_EQ(run(main(), "return getmetatable(first) == _G[getmetatable(first).type_name]"), "true");
    }
}

} // namespace
