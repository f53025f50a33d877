// The render-template file the context names, read at start-up into the
// engine root's database, and the database as scripts see it.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Used as the message of failed checks, so that a start-up that stopped early shows what it
// logged.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The XML declaration has to be the very first text of a document, so the raw string begins with
// it and not with a line break. The template declares no variables, which gives the 0 at the end
// of the expected 'template' line.
const char *const TEMPLATES = R"(<?xml version="1.0" encoding="utf-8"?>
<vesko_render_system>
    <render_templates>
        <render_template name="VertexColor" bind_shader_parameters="true">
            <technique name="default">
                <method name="vertex_color" platforms="X360 PCD3D9"/>
            </technique>
        </render_template>
    </render_templates>
</vesko_render_system>
)";

// Printed after vko_e2e::SHOW_ANSWERS.
const char *const QUESTIONS = R"(
show('database', RenderTemplateDatabase.type_name, RenderTemplateDatabase.type_id)
local vertex_color = RenderTemplateDatabase:render_template('VertexColor')
if vertex_color then
    show('template', vertex_color.type_name, vertex_color.type_id, vertex_color:name(),
         vertex_color:bind_shader_parameters(), #vertex_color:variables())
else
    show('template', vertex_color)
end
show('unknown', RenderTemplateDatabase:render_template('Unknown'))
local split = RenderTemplateDatabase:render_template_name_to_defines('N:A::B')
show('to defines', split.shader, table.concat(split.defines, ','))
show('from defines', RenderTemplateDatabase:render_template_name_from_defines('N', {'B', 'A'}))
show('name alone', RenderTemplateDatabase:render_template_name_from_defines('N'))
)";

// A tree whose context names "data/shaders/templates.xml".
struct TemplateTree : StartupTree {
    // With nullptr the file is not written, yet the context still names it; that is how the
    // missing file is set up. The context spells the path with backslashes and the tree writes it
    // with slashes, so the server has to match the two.
    explicit TemplateTree(const char *templates)
        : StartupTree(R"(<context><default_win32_render_templates file="data\shaders\templates.xml"/></context>)")
    {
        add_application_data();
        if (templates != nullptr)
            tree.write("data/shaders/templates.xml", templates);
        // The questions stand outside any function, so they run while the boot program itself is
        // executed, after the helpers that they call.
        tree.write(vko_e2e::BOOT_PROGRAM,
                   std::string(vko_e2e::SHOW_ANSWERS) + QUESTIONS + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }
    ServerRun run_server() const { return run(VKO_SERVER_BINARY, {"-q"}); }
};

// Looks for each line anywhere in stdout, without regard to order, and reports every missing one
// because EXPECT does not end the loop.
void expect_lines(const ServerRun &run, const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << both(run);
}

TEST(RenderTemplateFile, StartUpReadsItAndScriptsFindItsTemplates)
{
    const TemplateTree server(TEMPLATES);
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The two conversions are checked against each other: 'N:A::B' splits into N with A and B, the
    // empty part between the double colons being dropped, and the list {'B', 'A'} joins to N:A:B,
    // so the order in which defines are given does not show in the name. Without a list the name
    // comes back bare.
    expect_lines(run, {"database = RenderTemplateDatabase, userdata: 0x44ff3e46\n",
                       "template = RenderTemplate, userdata: 0x4e141a80, VertexColor, true, 0\n",
                       "unknown = nil\n", "to defines = N, A,B\n", "from defines = N:A:B\n", "name alone = N\n"});
}

// The file is optional; one that does not parse stops the start-up with an
// error that names it.
TEST(RenderTemplateFile, AMissingFileIsPassedOverABrokenOneStopsTheStart)
{
    {
        // The database exists even without its file. The lookup of VertexColor then gives nil, and
        // the program takes its else branch instead of calling methods on it.
        const TemplateTree server(nullptr);
        const ServerRun run = server.run_server();
        ASSERT_EQ(run.exit_code, 0) << both(run);
        expect_lines(run, {"database = RenderTemplateDatabase, userdata: 0x44ff3e46\n", "template = nil\n"});
    }
    {
        // None of the three elements is closed, so the text ends in the middle of the document and
        // cannot be parsed.
        const TemplateTree server("<vesko_render_system><render_templates>\n<render_template name='a'>");
        const ServerRun run = server.run_server();
        EXPECT_NE(run.exit_code, 0) << both(run);
        // The first question would print this, so its absence shows that the start ended before
        // the boot program ran.
        EXPECT_EQ(run.out.find("database = "), std::string::npos) << both(run);
        // The file name is accepted in either stream, as only its presence in the error matters
        // here.
        EXPECT_NE((run.out + run.err).find("templates.xml"), std::string::npos) << both(run);
    }
}

} // namespace
