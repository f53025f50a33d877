// The data compiler through the executable: a source tree ("bundled_build"
// off) is compiled at every start before the Context exists, and the boot
// program then runs from its compiled chunk; a compile that fails ends the
// start-up before any frame.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The smallest font the tests need: one glyph, id 65 (the letter A). The second test writes the
// same text as other.fnt, so beside broken.fnt there is a font known to compile.
const char *const FNT = "<font><info face=\"Vesko\" size=\"16\"/><common lineHeight=\"18\"/>"
                        "<chars><char id=\"65\" width=\"5\"/></chars></font>\n";

const char *const CONTEXT = R"(<context><script base="data\lib" exec="main"/></context>)";

// The "spawned" line doubles as the sign that init() ran: the tests look for it after a good
// compile and for its absence after a failed one.
const std::string PROGRAM = std::string(vko_e2e::SHOW_ANSWERS) +
                            "function init()\n"
                            "    local u = World:spawn_unit('crate', Vector3(1, 2, 3), Rotation())\n"
                            "    show('spawned', u:name(), u.type_name)\n"
                            "end\n" +
                            vko_e2e::QUIT_AFTER_FIRST_FRAME;

// Both streams together, for failure messages and for checking that a text appears on neither of
// them.
std::string both(const ServerRun &run) { return run.out + run.err; }

// GoogleTest builds a new fixture for each test, so neither test sees the other's compiled files;
// starts within one test share the tree and build on each other.
class CompiledServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.add_application_data();
        tree.add_unit_types({"crate"});
        tree.tree.write("data/lib/main.lua", PROGRAM);
        tree.tree.write("data/fonts/vesko.fnt", FNT);
    }

    StartupTree tree{CONTEXT, "bundled_build = false\n", vko_e2e::TreeBuild::SOURCE};
};

TEST_F(CompiledServer, TheFirstStartCompilesTheTreeAndRunsTheCompiledChunk)
{
    const ServerRun first = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(first.exit_code, 0) << both(first);
    vko_e2e::expect_in_order(first.out, {
                                            "[Datacompiler] Font blob version has changed, recompiling all fonts. \n",
                                            "[Datacompiler] Physx cooking blob version has changed, recooking all "
                                            "physics.\n",
                                            "[DataCompiler] NATIVE DATA COMPILE\n",
                                            "Compiling data\\lib\\main.lua\n",
                                            "FINISHED COMPILING (",
                                            "spawned = crate, ",
                                        });
    // Searched for apart from the ordered list, so the test does not fix where fonts and units
    // come relative to the script.
    EXPECT_NE(first.out.find("Compiling data\\fonts\\vesko.fnt\n"), std::string::npos) << both(first);
    EXPECT_NE(first.out.find("Compiling data\\units\\crate.xml\n"), std::string::npos) << both(first);
    EXPECT_EQ(first.out.find("Compiling data\\main.lua"), std::string::npos);
    const std::string chunk = tree.tree.read("compiled/win32/data/lib/main.luc");
    // Escape (octal 33) and "Lua" open every precompiled Lua chunk, so source text merely copied
    // to the .luc path would fail here.
    EXPECT_EQ(chunk.substr(0, 4), "\033Lua");
    EXPECT_TRUE(tree.tree.exists("compiled/win32/data/fonts/vesko.blb"));
    EXPECT_TRUE(tree.tree.exists("compiled/win32/data/units/crate.xmb"));
    // The whole file is compared, so a new version number for any kind of data has to be entered
    // here too.
    EXPECT_EQ(tree.tree.read("compiled/win32/compile_version.xml"),
              "<compile_version font=\"2\" lua=\"1\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" database=\"1\" "
              "physx_cooking=\"1\"/>\n");
    EXPECT_NE(tree.tree.read("compile_report.xml").find("<source path=\"data\\lib\\main.lua\"/>"), std::string::npos);

    // Nothing changed since the first start, so no file may be compiled again. The search is
    // case-sensitive: "FINISHED COMPILING (" does not match "Compiling ".
    const ServerRun second = tree.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(second.exit_code, 0) << both(second);
    EXPECT_EQ(second.out.find("Compiling "), std::string::npos) << both(second);
    EXPECT_EQ(second.out.find("has changed"), std::string::npos) << both(second);
    vko_e2e::expect_in_order(second.out, {"[DataCompiler] NATIVE DATA COMPILE\n", "FINISHED COMPILING (",
                                          "spawned = crate, "});
}

TEST_F(CompiledServer, AFailedCompileEndsTheStartUpBeforeAnyFrame)
{
    // A good start comes first and leaves a working main.luc behind. A later start that fell back
    // to that old chunk would print "spawned =", which the checks below rule out.
    ASSERT_EQ(tree.run(VKO_SERVER_BINARY, {}).exit_code, 0);

    // The name is missing on the second line of the script, hence the ":2:" in the expected
    // message.
    tree.tree.write("data/lib/main.lua", "function init()\n    local = 1\nend\n");
    const ServerRun syntax = tree.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(syntax.exit_code, 255) << both(syntax);
    EXPECT_NE(syntax.err.find("[string \"data\\lib\\main.lua\"]:2: '<name>' expected near '='"), std::string::npos)
        << both(syntax);
    EXPECT_EQ(both(syntax).find("FINISHED COMPILING"), std::string::npos);
    EXPECT_EQ(both(syntax).find("spawned ="), std::string::npos);

    // The script is made valid again, which leaves broken.fnt as the only failure.
    tree.tree.write("data/lib/main.lua", PROGRAM);
    tree.tree.write("data/fonts/broken.fnt", "<font>\n<chars>\n<char id=\"1\"\n</font>\n");
    tree.tree.write("data/fonts/other.fnt", FNT);
    const ServerRun font = tree.run(VKO_SERVER_BINARY, {});
    EXPECT_EQ(font.exit_code, 255) << both(font);
    EXPECT_NE(font.err.find("ERR\t[Datacompiler] Font description does not parse: data/fonts/broken.fnt (4): "),
              std::string::npos)
        << both(font);
    EXPECT_NE(font.err.find("ERR\t[Datacompiler] 1 files failed to compile\n"), std::string::npos) << both(font);
    // One bad file does not stop the others: broken.fnt leaves no blob, while other.fnt and the
    // script are still compiled before the start-up ends.
    EXPECT_FALSE(tree.tree.exists("compiled/win32/data/fonts/broken.blb"));
    EXPECT_TRUE(tree.tree.exists("compiled/win32/data/fonts/other.blb"));
    EXPECT_NE(font.out.find("Compiling data\\lib\\main.lua\n"), std::string::npos) << both(font);
    EXPECT_EQ(both(font).find("FINISHED COMPILING"), std::string::npos);
    EXPECT_EQ(both(font).find("spawned ="), std::string::npos);
}

} // namespace
