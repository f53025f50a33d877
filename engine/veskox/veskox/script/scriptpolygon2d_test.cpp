/*
 * Exercises the script class ScriptPolygon2D through Lua snippets and, for lifetime, through its
 * C++ pointer. The fixture defines make_square for tests that change a polygon, and one global
 * square shared by the read-only snippets of a test. The error cases also compare that square
 * after each failure, so a rejected call must leave it untouched. The last test follows handles
 * and weak pointer blocks while polygons are collected by Lua or deleted from C++.
 */
#include "veskox/script/scriptpolygon2d.h"

#include "veskox/script/var.h"
#include "veskox/script/weakpointer.h"
#include "tests/support/mathscripts.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::ScriptPolygon2D;

class Polygon2DScripts : public vko::testing::MathScriptTest {
protected:
    // The base SetUp must run before any script can. The third corner carries z = 7 so that tests
    // reading it back as (10, 10, 0) prove that z is dropped.
    void SetUp() override
    {
        MathScriptTest::SetUp();
        run("function make_square()\n"
            "  return ScriptPolygon2D(Vector3(0, 0), Vector3(10, 0), Vector3(10, 10, 7), Vector3(0, 10))\n"
            "end\n"
            "square = make_square()");
    }

    // Gives the polygon behind a global as a bare pointer that keeps nothing alive. Popping the
    // stack value is harmless as long as the global, or another handle, still holds the object.
    ScriptPolygon2D *object(const char *global)
    {
        lua_State *L = state();
        lua_getglobal(L, global);
        auto *polygon = vko::ScriptVar(L, -1).to_object<ScriptPolygon2D>();
        lua_pop(L, 1);
        return polygon;
    }
};

TEST_F(Polygon2DScripts, ConstructionAndText)
{
    // In the mixed table #t is 3: elements 1 and 3 are vertices, the 5 between them is skipped,
    // and the entry under x is not among 1 to #t. The text form ends each vertex with a comma and
    // a space, the last one too.
    expect_results({
        {"return #square .. ' ' .. square:maxn()", "4 4"},
        {"return #ScriptPolygon2D()", "0"},
        // Tables add their Vector3 elements 1 to #t; other arguments are skipped.
        {"return tostring(ScriptPolygon2D({Vector3(1, 2), 5, Vector3(3, 4), x = Vector3(9, 9)}, 'a', Vector3(5, 6)))",
         "ScriptPolygon2D {Vector3(1, 2), Vector3(3, 4), Vector3(5, 6), }"},
        {"return ScriptPolygon2D(Vector3(1, 2), Vector3(3, 4)):to_string()",
         "ScriptPolygon2D {Vector3(1, 2), Vector3(3, 4), }"},
        {"return tostring(ScriptPolygon2D())", "ScriptPolygon2D {}"},
        // The method tostring stays the handle text.
        {"return square:tostring():match('^%[ScriptPolygon2D %d+%]$') ~= nil", "true"},
        {"local t = square:to_table() return #t .. tostring(t[3]) .. tostring(t[4])",
         "4Vector3(10, 10, 0)Vector3(0, 10, 0)"},
    });
}

TEST_F(Polygon2DScripts, Vertices)
{
    // With four vertices, index -1 means 4 - 1 + 1 = 4, while -5 gives 0 and names none; 2.9 is
    // truncated to 2. Assigning p[6] adds vertices 5 and 6, and the fifth stays (0, 0). insert(3,
    // v) on two vertices is the allowed n + 1 and appends. insert with no or three arguments
    // changes nothing, and remove outside the range returns a zero vector with the count
    // unchanged.
    expect_results({
        {"return tostring(square[1]) .. tostring(square[3]) .. tostring(square[-1]) .. tostring(square[-4])",
         "Vector3(0, 0, 0)Vector3(10, 10, 0)Vector3(0, 10, 0)Vector3(0, 0, 0)"},
        {"return tostring(square[0]) .. tostring(square[5]) .. tostring(square[-5]) .. tostring(square[2.9])",
         "nilnilnilVector3(10, 0, 0)"},
        {"return tostring(square.nothing) .. type(square.inside)", "nilfunction"},
        // Assigning changes the polygon for every holder; past the end it grows.
        {"local p = make_square() local same = p p[2] = Vector3(20, 0, 5) return tostring(same[2])",
         "Vector3(20, 0, 0)"},
        {"local p = make_square() p[-1] = Vector3(1, 1) return tostring(p[4])", "Vector3(1, 1, 0)"},
        {"local p = ScriptPolygon2D(Vector3(1, 1), Vector3(2, 2), Vector3(3, 3), Vector3(4, 4)) p[6] = Vector3(6, 6) "
         "return #p .. tostring(p[5]) .. tostring(p[6])",
         "6Vector3(0, 0, 0)Vector3(6, 6, 0)"},
        {"local p = ScriptPolygon2D() p:insert(Vector3(1, 2)) p:insert(1, Vector3(3, 4)) p:insert(3, Vector3(5, 6)) "
         "p:insert() p:insert(1, Vector3(), 5) return p:to_string()",
         "ScriptPolygon2D {Vector3(3, 4), Vector3(1, 2), Vector3(5, 6), }"},
        {"local p = make_square() local v = p:remove() return tostring(v) .. #p", "Vector3(0, 10, 0)3"},
        {"local p = make_square() local v = p:remove(1) return tostring(v) .. #p .. tostring(p[1])",
         "Vector3(0, 0, 0)3Vector3(10, 0, 0)"},
        {"local p = make_square() local a, b = p:remove(0), p:remove(5) return tostring(a) .. tostring(b) .. #p",
         "Vector3(0, 0, 0)Vector3(0, 0, 0)4"},
        {"local p = ScriptPolygon2D() return tostring(p:remove()) .. #p", "Vector3(0, 0, 0)0"},
    });
}

TEST_F(Polygon2DScripts, Queries)
{
    // The nearest edge point to (13, 14) is the corner (10, 10), so the distance is that of a 3, 4
    // offset, which is 5. An empty polygon contains no point and answers (0, 0, 0) as its closest
    // edge point.
    expect_results({
        {"return tostring(square:inside(Vector3(5, 5, 100))) .. tostring(square:inside(Vector3(15, 5)))",
         "truefalse"},
        {"return tostring(square:closest_edge_point_to(Vector3(5, -3, 8))) .. square:distance_to_edge(Vector3(5, -3))",
         "Vector3(5, 0, 0)3"},
        {"return square:distance_to_edge(Vector3(13, 14))", "5"},
        {"local p = ScriptPolygon2D() "
         "return tostring(p:inside(Vector3())) .. tostring(p:closest_edge_point_to(Vector3(3, 4)))",
         "falseVector3(0, 0, 0)"},
    });
}

TEST_F(Polygon2DScripts, OutOfRangeAndWrongKindsAreScriptErrors)
{
    // NaN fails the comparison with 1 and so counts as out of range, while 2 ^ 30 and infinity
    // pass that one and are stopped by the limit of 2 ^ 20 = 1048576. For four vertices insert
    // accepts positions up to 5, so 6 is refused. A single argument to insert is taken as a
    // vertex, never as a position, hence the complaint about a number.
    const std::pair<const char *, const char *> cases[] = {
        {"square[0] = Vector3()", "vertex number out of range"},
        {"square[-5] = Vector3()", "vertex number out of range"},
        {"square[0 / 0] = Vector3()", "vertex number out of range"},
        // A vertex far past the end would take the memory of millions of vertices.
        {"square[2 ^ 30] = Vector3()", "more than 1048576 vertices"},
        {"square[1 / 0] = Vector3()", "more than 1048576 vertices"},
        {"square.x = Vector3()", "vertex number expected"},
        {"square[1] = 5", "(Vector3 expected, got number)"},
        {"return square[true]", "vertex number or member name expected"},
        {"square:insert(0, Vector3())", "vertex number 1 to n + 1 expected"},
        {"square:insert(6, Vector3())", "vertex number 1 to n + 1 expected"},
        {"square:insert(5)", "(Vector3 expected, got number)"},
        {"square:insert(1, 2)", "(Vector3 expected, got number)"},
        {"square:inside({})", "(Vector3 expected, got table)"},
        {"ScriptPolygon2D.inside(Vector3(), Vector3())", "object expected"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        const std::string message = error_of(code);
        EXPECT_NE(message.find(expected), std::string::npos) << message.substr(0, 300);
        // Holds because the binding checks position, value and room before it resizes or writes
        // the vertices.
        EXPECT_EQ(run("return square:to_string()"),
                  "ScriptPolygon2D {Vector3(0, 0), Vector3(10, 0), Vector3(10, 10), Vector3(0, 10), }");
    }
    // Growing up to the limit is allowed.
    EXPECT_EQ(run("local p = ScriptPolygon2D() p[1048576] = Vector3(1, 2) return #p .. tostring(p[-1])"),
              "1048576Vector3(1, 2, 0)");
}

TEST_F(Polygon2DScripts, TheLastHandleDeletesThePolygon)
{
    // Handles are the only holders: when the last goes, so do its block and
    // the polygon (which the leak check at exit would otherwise report).
    run("other = ScriptPolygon2D(Vector3(1, 2))");
    ScriptPolygon2D *square = object("square");
    ASSERT_NE(square, nullptr);
    // Pushing the same object makes another handle to it, which is stored as second and must keep
    // the polygon alive once square is cleared.
    square->push(state());
    host->main().set_global("second");
    run("square = nil collectgarbage()");
    EXPECT_EQ(run("return #second"), "4");
    // Counted after the first collection, so the only block that can go in the next one is that of
    // other.
    const size_t blocks = vko::weak::pool_statistics().blocks_in_use;
    run("other = nil collectgarbage()");
    EXPECT_EQ(vko::weak::pool_statistics().blocks_in_use, blocks - 1);

    // The engine may delete a polygon scripts still hold.
    vko::WeakPointer<ScriptPolygon2D> weak(square);
    run("gone = second second = nil");
    // The pointer is still good here because gone took over the handle from second. After the
    // delete that handle remains in Lua but resolves to nothing.
    delete square;
    EXPECT_TRUE(weak.expired());
    // Member names still resolve on a polygon that is gone; vertices do not.
    EXPECT_EQ(run("return type(gone.inside) .. tostring(gone):match('^%[ScriptPolygon2D NULL%]$')"),
              "function[ScriptPolygon2D NULL]");
    EXPECT_NE(error_of("return gone[1]").find("ScriptPolygon2D:__index called on an object that is gone"),
              std::string::npos);
    // The length goes through the generic method wrapper, whereas __index resolves the polygon
    // itself, so the two report a dead object with different texts.
    EXPECT_NE(error_of("return #gone").find("called without a live ScriptPolygon2D"), std::string::npos);
}

} // namespace
