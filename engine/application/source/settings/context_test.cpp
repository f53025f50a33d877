#include "settings/context.h"

#include "settings/appenv.h"

#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/error.h"

#include "tests/support/tempdir.h"
#include "tests/support/xmlswitches.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A Context over a scratch start directory whose user folder is the start
// directory, so that no run touches the user's data folder.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("context.xml", R"(<context><windows disable_user_folder="true"/></context>)");
        AppEnv::instance()->set_start_directory(dir.path());
        context = std::make_unique<Context>("context.xml");
    }
    void TearDown() override
    {
        context.reset();
        AppEnv::instance()->quit_requested = false;
    }

    vko::testing::SavedXMLSwitches xml_switches; // a Context sets them for the process
    vko::testing::TempDir dir;
    std::unique_ptr<Context> context;
};

TEST_F(ContextTest, CurrentProgramIsTheNameWithoutItsLastExtension)
{
    EXPECT_EQ(context->current_program(), vko::idstring("init_game"));
    struct Case {
        const char *given, *kept;
    } cases[] = {
        {"main.lua", "main"},
        {"menu", "menu"},
        {"levels/arena.v2.lua", "levels/arena.v2"},
        {".lua", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        context->set_current_program(c.given);
        EXPECT_EQ(context->current_program(), vko::idstring(c.kept));
    }
}

// A quit request ends recovery from script errors: the main loop must not
// wait for a fix once a file-access log run has reached its end.
TEST_F(ContextTest, ScriptErrorRecoveryNeedsTheSwitchAndNoQuitRequest)
{
    struct Case {
        const char *context;
        bool quit_requested, recovery;
    } cases[] = {
        {R"(<script fix_and_continue="true"/>)", false, true},
        {R"(<script fix_and_continue="true"/>)", true, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.context);
        context.reset();
        dir.write("context.xml", std::string(R"(<context><windows disable_user_folder="true"/>)") + c.context +
                                     "</context>");
        AppEnv::instance()->quit_requested = c.quit_requested;
        context = std::make_unique<Context>("context.xml");
        EXPECT_EQ(context->script_error_recovery(), c.recovery);
    }
}

// The program-wide file system outlives a Context in tests only; it must not
// keep mounts that went with the Context.
TEST_F(ContextTest, IsPublishedForItsLifeAndTakesItsMountsWithIt)
{
    context.reset();
    vko::VirtualFileSystem files;
    context = std::make_unique<Context>("context.xml");
    EXPECT_EQ(Context::instance(), context.get());
    EXPECT_TRUE(files.exists("context.xml"));
    context->set_effects_quality(0.75f);
    EXPECT_EQ(context->settings().effects_quality, 0.75f);
    context.reset();
    EXPECT_EQ(Context::instance(), nullptr);
    EXPECT_EQ(files.root(), nullptr);
}

// A Context that cannot be made takes its mounts with it: the program-wide
// file system is left with no root, not with one that points at them.
TEST(ContextConstruction, AFailedConstructionLeavesNothingMounted)
{
    struct Case {
        const char *name;
        const char *context;   // null: no file
    } cases[] = {
        {"no context file", nullptr},
        {"a context file that does not parse", "<context><script"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::testing::TempDir dir;
        if (c.context)
            dir.write("context.xml", c.context);
        AppEnv::instance()->set_start_directory(dir.path());
        vko::VirtualFileSystem files;
        EXPECT_THROW(Context("context.xml"), vko::ErrorWithCStack);
        EXPECT_EQ(Context::instance(), nullptr);
        EXPECT_EQ(files.root(), nullptr);
    }
}

} // namespace
