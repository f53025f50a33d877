/*
 * Tests the script class OOBB from Lua: chunks of script run against a prepared box, and their
 * returned text or error message is compared with worked values. The fixture makes two global
 * boxes for each test, one along the world axes and one turned, so that a mix-up of axes shows in
 * the results. Most checks stay in script; those on lifetime and drawing also take the C++ object
 * behind a handle, or an engine root, and look at the state from that side.
 */
#include "veskox/script/scriptoobb.h"

#include "veskox/render/lineobject3d.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/script/var.h"
#include "veskox/script/weakpointer.h"
#include "veskox/vesko.h"
#include "tests/support/mathscripts.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::ScriptOOBB;

class OOBBScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        MathScriptTest::SetUp();
        // The half extents of box are 2, 3 and 4. The axes of turned are y, -x and z with half
        // extents 1, 2 and 3, so in world terms it spans x 8 to 12, y -1 to 1 and z -3 to 3.
        run("box = OOBB(Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 4))\n"
            "turned = OOBB(Vector3(10, 0, 0), Vector3(0, 1, 0), Vector3(-2, 0, 0), Vector3(0, 0, 3))");
    }

    // The object behind the handle in the global of that name.
    ScriptOOBB *object(const char *global)
    {
        // The pointer is borrowed: it outlives the pop only because the global still holds a
        // handle. It is null when the box behind the handle is gone.
        lua_State *L = state();
        lua_getglobal(L, global);
        ScriptOOBB *box = vko::ScriptVar(L, -1).to_oobb();
        lua_pop(L, 1);
        return box;
    }
};

TEST_F(OOBBScripts, Measures)
{
    // With half extents 2, 3, 4 the volume is 8 * 24 = 192 and the area 4 * (6 + 12 + 8) = 104. An
    // edge index is truncated, so 2.7 means axis 2. The point (5, 7, 0) lies 3 beyond the x face
    // and 4 beyond the y face, hence a distance of 5.
    expect_results({
        {"return tostring(box:size())", "Vector3(4, 6, 8)"},
        {"return box:volume() .. ' ' .. box:area()", "192 104"},
        {"return tostring(box:corner(7)) .. tostring(box:corner(0)) .. tostring(box:corner(4))",
         "Vector3(2, 3, 4)Vector3(-2, -3, -4)Vector3(2, -3, -4)"},
        {"return tostring(box:corner(1)) .. tostring(box:corner(2))", "Vector3(-2, -3, 4)Vector3(-2, 3, -4)"},
        {"return tostring(box:center()) .. tostring(turned:center())", "Vector3(0, 0, 0)Vector3(10, 0, 0)"},
        {"return tostring(box:edge(0)) .. tostring(box:edge(1)) .. tostring(box:edge(2.7))",
         "Vector3(2, 0, 0)Vector3(0, 3, 0)Vector3(0, 0, 4)"},
        {"return tostring(turned:edge(1))", "Vector3(-2, 0, 0)"},
        // The turned box's axes are y, -x and z.
        {"return tostring(turned:to_local(Vector3(11, 2, 3)))", "Vector3(2, -1, 3)"},
        {"return tostring(box:point_inside(Vector3(2, 3, 4))) .. tostring(box:point_inside(Vector3(2.01, 0, 0)))",
         "truefalse"},
        {"return tostring(turned:point_inside(Vector3(11.9, 0.5, 0))) .. "
         "tostring(turned:point_inside(Vector3(10.5, 1.5, 0)))",
         "truefalse"},
        {"return box:distance_to_point(Vector3(5, 0, 0)) .. ' ' .. box:distance_to_point(Vector3(1, 1, 1))", "3 0"},
        {"return box:distance_to_point(Vector3(5, 7, 0))", "5"},
        {"return turned:distance_to_point(Vector3(10, 4, 0))", "3"},
        {"return tostring(box) .. box:tostring()", "OOBBOOBB"},
        {"return OOBB(Vector3(), Vector3(), Vector3(), Vector3()):volume()", "0"},
    });
}

TEST_F(OOBBScripts, RaysBoxesAndPlanes)
{
    // A miss returns no values at all, not nil, which is why select('#') is used: one ray stops at
    // x = -3, short of the face at -2, the other passes at y = 5, above the face at 3. The unit
    // boxes 5 apart are separated by 5 - 1 - 1 = 3. Against itself box gives -4, -6 and -8 on its
    // axes, and the largest counts.
    expect_results({
        // The normal is the axis times the face's sign: zeros keep the sign.
        {"local p, n = box:raycast(Vector3(-10, 0, 0), Vector3(10, 0, 0)) return tostring(p) .. tostring(n)",
         "Vector3(-2, 0, 0)Vector3(-1, -0, -0)"},
        {"local p, n = box:raycast(Vector3(0, 0, 10), Vector3(0, 0, -10)) return tostring(p) .. tostring(n)",
         "Vector3(0, 0, 4)Vector3(0, 0, 1)"},
        {"return select('#', box:raycast(Vector3(-10, 0, 0), Vector3(-3, 0, 0)))", "0"},
        {"return select('#', box:raycast(Vector3(-10, 5, 0), Vector3(10, 5, 0)))", "0"},
        // A start inside is a hit there, the normal pointing away from the centre.
        {"local p, n = box:raycast(Vector3(0, 0, 0), Vector3(10, 0, 0)) return tostring(p) .. tostring(n)",
         "Vector3(0, 0, 0)Vector3(0, 0, 0)"},
        {"local p, n = box:raycast(Vector3(0, 2, 0), Vector3(10, 0, 0)) return tostring(p) .. tostring(n)",
         "Vector3(0, 2, 0)Vector3(0, 1, 0)"},
        {"local p, n = turned:raycast(Vector3(10, -10, 0), Vector3(10, 10, 0)) return tostring(p) .. tostring(n)",
         "Vector3(10, -1, 0)Vector3(-0, -1, -0)"},
        {"local b = OOBB(Vector3(5, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)) "
         "return OOBB(Vector3(), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)):principal_distance(b)",
         "3"},
        {"return box:principal_distance(box)", "-4"},
        {"local q = box:quad_on_plane(Vector3(0, 0, 1)) return #q .. tostring(q[1]) .. tostring(q[2]) .. "
         "tostring(q[3]) .. tostring(q[4])",
         "4Vector3(-2, -3, -4)Vector3(-2, 3, -4)Vector3(2, 3, -4)Vector3(2, -3, -4)"},
        {"return box == OOBB(Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 4))", "true"},
        {"return box == OOBB(Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 5))", "false"},
        {"return box == turned", "false"},
        // X first, then Y, Z, the centre and the half extents.
        {"return tostring(turned < box) .. tostring(box < turned)", "truefalse"},
        {"return tostring(box < OOBB(Vector3(), Vector3(2, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 5))) .. "
         "tostring(box <= box) .. tostring(box < box)",
         "truetruefalse"},
    });
}

TEST_F(OOBBScripts, ChangesReachEveryHolder)
{
    // The order of these cases matters, as they change one box in turn: grow(1) makes the half
    // extents 3, 4, 5, shrink(10) stops them at 0, and grow(-1), which has no lower limit, takes
    // them from 0 to -1.
    expect_results({
        {"local same = box box:grow(1) return tostring(same:size())", "Vector3(6, 8, 10)"},
        {"box:shrink(10) return tostring(box:size())", "Vector3(0, 0, 0)"},
        {"box:grow(-1) return tostring(box:size())", "Vector3(-2, -2, -2)"},
    });
    // Two handles of one object: a change through one shows through the other.
    ScriptOOBB *turned = object("turned");
    ASSERT_NE(turned, nullptr);
    lua_State *L = state();
    // This makes a second handle, unlike a script assignment, which would only copy the reference
    // to the first. So rawequal is false while == still compares the boxes by value.
    turned->push(L);
    host->main().set_global("second");
    EXPECT_EQ(run("return rawequal(second, turned)"), "false");
    EXPECT_EQ(run("second:grow(1) return tostring(turned:size()) .. tostring(second == turned)"),
              "Vector3(4, 6, 8)true");
}

TEST_F(OOBBScripts, TheLastHandleDeletesTheBox)
{
    // Handles are the only holders: when the last goes, so do its block and
    // the box (which the leak check at exit would otherwise report).
    ScriptOOBB *turned = object("turned");
    ASSERT_NE(turned, nullptr);
    turned->push(state());
    host->main().set_global("second");
    // Clearing the global only makes the handle garbage; the full collection is what releases it.
    run("turned = nil collectgarbage()");
    EXPECT_EQ(run("return tostring(second:center())"), "Vector3(10, 0, 0)");
    // Counted while second still holds the box, so that the drop of exactly one block belongs to
    // the last handle.
    const size_t blocks = vko::weak::pool_statistics().blocks_in_use;
    run("second = nil collectgarbage()");
    EXPECT_EQ(vko::weak::pool_statistics().blocks_in_use, blocks - 1);

    // A handle whose box is gone: methods are script errors, the text and
    // equality still answer.
    ScriptOOBB *doomed = object("box");
    // Both names refer to the same handle as box, so gone == other is settled by Lua's identity
    // check, without calling __eq.
    run("gone = box other = box");
    // Deletes the object directly while its handles remain, a state that dropping handles from
    // script cannot produce.
    delete doomed;
    EXPECT_NE(error_of("return gone:area()").find("[Lua] OOBB:area called without a live OOBB"), std::string::npos);
    EXPECT_EQ(run("return tostring(gone) .. tostring(gone == other) .. tostring(math.nice(gone))"), "OOBBtruetrue");
    EXPECT_EQ(object("gone"), nullptr);
}

TEST_F(OOBBScripts, WrongArgumentsAreScriptErrors)
{
    // The receiver is not counted, so stack index 2 is reported as argument 1. NaN fails both
    // range comparisons in edge and is refused like 3 and -1. A nil box argument gets the message
    // of box_arg, while a Vector3 is refused earlier, with another text.
    const std::pair<const char *, const char *> cases[] = {
        {"return box:edge(3)", "bad argument #1 to 'edge' (edge index 0 to 2 expected)"},
        {"return box:edge(-1)", "bad argument #1 to 'edge' (edge index 0 to 2 expected)"},
        {"return box:edge(0 / 0)", "bad argument #1 to 'edge' (edge index 0 to 2 expected)"},
        {"return box:to_local(5)", "(Vector3 expected, got number)"},
        {"return box:raycast(Vector3())", "(Vector3 expected, got no value)"},
        {"return box:principal_distance(Vector3())", "object expected"},
        {"return box:principal_distance(nil)", "OOBB:principal_distance: argument 1 is not a live OOBB"},
        {"return box < Vector3()", "attempt to compare"},
        {"return OOBB(Vector3(), Vector3(), Vector3())", "(Vector3 expected, got no value)"},
        {"return OOBB.area(Vector3())", "object expected"},
    };
    expect_errors(cases);
    // The failed calls must leave the box as it was.
    EXPECT_EQ(run("return tostring(box:size())"), "Vector3(4, 6, 8)");
}

TEST_F(OOBBScripts, DebugDrawAndFiniteness)
{
    // Without an engine root there is nowhere to draw: nothing happens.
    EXPECT_EQ(run("box:debug_draw(1, 0, 0) return 'drawn'"), "drawn");

    // From here debug_draw finds a root through Vesko::instance(), so the same call that did
    // nothing above now adds lines.
    vko::Vesko root;
    vko::LineObject3D &lines = *root.debug_line_buffer().line_object(0);
    run("box:debug_draw(2, 0.5, -1)");
    const std::vector<vko::LineVertex> drawn = lines.thread_lines();
    // Twelve edges with two end points each.
    ASSERT_EQ(drawn.size(), 24u);
    for (const vko::LineVertex &v : drawn) {
        // The components are limited to 0 to 1 before packing: 2 becomes FF, -1 becomes 00, and
        // 0.5 * 255 = 127.5 is cut to 7F. Alpha is always 1.
        EXPECT_EQ(v.color, 0xFFFF7F00u);
        // The box is centred on the origin, so each end point is a corner and differs from the
        // half extents in sign only.
        EXPECT_EQ(std::fabs(v.position.x), 2.0f);
        EXPECT_EQ(std::fabs(v.position.y), 3.0f);
        EXPECT_EQ(std::fabs(v.position.z), 4.0f);
    }
    EXPECT_TRUE(root.debug_line_buffer().line_object(1)->thread_lines().empty());

    // An infinity in either the centre or the half extents is enough to make math.nice false.
    expect_results({
        {"return math.nice(box)", "true"},
        {"return math.nice(OOBB(Vector3(1 / 0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)))",
         "false"},
        {"local b = OOBB(Vector3(), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)) b:grow(1 / 0) "
         "return math.nice(b)",
         "false"},
    });
}

} // namespace
