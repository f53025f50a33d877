// Pens drawing from scripts: their defaults, the degrees of arcs, their
// colour, and the counts scripts may not exceed.

#include "render/pen.h"

#include "tests/support/mathscripts.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/script/luaerror.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vko::LineVertex;
using vko::Vector3;

class PenScripts : public vko::testing::MathScriptTest {
protected:
    // Leaves a global named pen in the script state for every test's code to draw with.
    void SetUp() override
    {
        vko::Pen recorded;  // the first pen on the main thread records the class
        MathScriptTest::SetUp();
        // An index one above the top means no arguments, so the pen skips set and stays opaque
        // white.
        vko::Pen::push_new(state(), lua_gettop(state()) + 1);
        host->main().set_global("pen");
    }

    // Clears first, so the vertices returned come from this code alone; they are a copy that later
    // drawing leaves as it is.
    std::vector<LineVertex> drawn(const std::string &code)
    {
        lines().clear();
        run(code);
        return lines().thread_lines();
    }
    vko::LineObject3D &lines() { return root.debug_line_object(0); }

    // Pens draw into the root's line object. As a member it exists before SetUp runs.
    vko::Vesko root;
};

TEST_F(PenScripts, DrawsEachShapeWithItsDefaults)
{
    struct Case {
        const char *code;
        size_t lines;
    };
    const Case cases[] = {
        {"pen:line(Vector3(0, 0, 0), Vector3(1, 0, 0))", 1},
        {"pen:circle(Vector3(0, 0, 0), 1)", 32},
        {"pen:circle(Vector3(0, 0, 0), 1, Vector3(1, 0, 0), 5)", 5},
        {"pen:sphere(Vector3(0, 0, 0), 10)", 3 * 20 + 6 * 17},
        {"pen:plane(Vector3(0, 0, 0), Vector3(0, 0, 1), 5, 0)", 1},
        {"pen:plane(Vector3(0, 0, 0), Vector3(0, 0, 1), 5, 4)", 11},
        {"pen:tesselated_sphere(Vector3(0, 0, 0), 1, 0)", 12},
        {"pen:tesselated_sphere(Vector3(0, 0, 0), 1)", 192},
        {"pen:cross(Vector3(0, 0, 0))", 3},
        {"pen:cylinder(Vector3(0, 0, 0), Vector3(0, 0, 2), 1)", 4 * 20 + 10},
        {"pen:cone(Vector3(0, 0, 1), Vector3(0, 0, 0), 1)", 20 + 10},
        {"pen:cone(Vector3(0, 0, 1), Vector3(0, 0, 0), 1, 8, 0)", 8},
        {"pen:torus(Vector3(0, 0, 0), 3, 1, Vector3(0, 0, 1), 2, 3, 4, 5)", 2 * 4 + 3 * 5},
    };
    // The table counts lines while the object holds vertices, two to a line: a default circle has
    // 32 segments and so 64 vertices, the torus 2 * 4 + 3 * 5 = 23 lines and so 46.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(drawn(c.code).size(), 2 * c.lines);
    }
    run("pen:line(Vector3(0, 0, 0), Vector3(1, 0, 0)) pen:clear()");
    EXPECT_TRUE(lines().thread_lines().empty());
}

TEST_F(PenScripts, ArcsTakeDegreesAndSetTakesTheColour)
{
    // Two segments of 45 degrees each: v[1] ends the first at (0.7071, -0.7071), v[3] ends the
    // second at (0, -1).
    const std::vector<LineVertex> v =
        drawn("pen:set(Color(1, 1, 0, 0)) pen:arc(Vector3(0, 0, 0), Vector3(1, 0, 0), 90, Vector3(0, 0, 1), 2)");
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[1].position.x, 0.70710677f, 1e-5f);
    EXPECT_NEAR(v[1].position.y, -0.70710677f, 1e-5f);
    EXPECT_NEAR(v[3].position.y, -1.0f, 1e-5f);
    // Alpha comes first: Color(1, 1, 0, 0) is opaque red.
    EXPECT_EQ(v[0].color, 0xFFFF0000u);
}

TEST_F(PenScripts, CountsAboveTenThousandAndNegativeLevelsAreScriptErrors)
{
    struct Case {
        const char *code;
        const char *error;
    };
    // 0/0 gives NaN, which has to be refused like a count that is too high.
    const Case cases[] = {
        {"pen:tesselated_sphere(Vector3(0, 0, 0), 1, 6)", "n <= 5 Not more than 5 subdivisions."},
        {"pen:tesselated_sphere(Vector3(0, 0, 0), 1, -1)", "tesselation level -1 is below 0"},
        {"pen:sphere(Vector3(0, 0, 0), 1, 20, 10001)", "above 10000"},
        {"pen:circle(Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 1e9)", "above 10000"},
        {"pen:plane(Vector3(0, 0, 0), Vector3(0, 0, 1), 1, 0/0)", "above 10000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        lines().clear();
        // The level check is the line object's refusal, the rest the pen's own: all script errors.
        const std::string error = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(c.code); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The refusal has to come before the first line is drawn.
        EXPECT_TRUE(lines().thread_lines().empty());
    }
    // The limit itself is allowed: 10000 segments, two vertices each.
    EXPECT_EQ(drawn("pen:circle(Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 10000)").size(), 20000u);
    // A count far below the range of an int draws nothing and raises no error.
    EXPECT_TRUE(drawn("pen:circle(Vector3(0, 0, 0), 1, Vector3(0, 0, 1), -1e30)").empty());
}

} // namespace
