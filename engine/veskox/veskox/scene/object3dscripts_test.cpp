// The script class Object3D: scripts link and move objects; the engine's
// owner of the objects updates them between script calls.

#include "veskox/scene/object3d.h"

#include "tests/support/mathscripts.h"
#include "veskox/render/model.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using vko::Object3D;
using vko::Vector3;

// Fixture whose C++ objects are also Lua globals of the same name. Scripts change them through
// those globals, and a test calls update() when it wants the world transforms recomputed.
class Object3DScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        // The base goes first: add() needs state() and host, which come from the base class.
        MathScriptTest::SetUp();
        // The order matters: objects[1] is A in the setter test, and C is the last one, which the
        // final test destroys with pop_back().
        for (const char *name : {"R", "A", "B", "C"})
            add(name);
    }

    // Publishes the stored object itself, not a copy, so a script's change shows up in the
    // reference returned here.
    Object3D &add(const char *name)
    {
        Object3D &object = objects.emplace_back();
        object.set_name(vko::idstring(name));
        object.push(state());
        host->main().set_global(name);
        return object;
    }

    // What the owner of a scene does each frame: every object, parents first.
    void update()
    {
        // Goes in insertion order, so parents come first only while tests link objects to ones
        // added earlier, as C to B. A child updated before its parent would be computed from the
        // parent's old transform.
        for (Object3D &object : objects)
            object.update_animation();
    }

    std::vector<std::string> info_lines()
    {
        std::vector<std::string> lines;
        // rfind(prefix, 0) == 0 means "starts with". Lines tagged [Lua] are dropped, and substr(4)
        // cuts off "INF|".
        for (const std::string &line : environment.lines())
            if (line.rfind("INF|", 0) == 0 && line.rfind("INF|[Lua]", 0) != 0)
                lines.push_back(line.substr(4));
        return lines;
    }

    // A deque, because adding at the end leaves existing elements where they are. Scripts already
    // hold the first four objects when a test adds more; a vector could move them.
    std::deque<Object3D> objects;
};

TEST_F(Object3DScripts, LinkedObjectsPrintTheirTree)
{
    // Children are listed in the order they were linked, so A is printed before B.
    run("A:link(R) B:link(R) C:link(B) R:print_tree()");
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"+ R", "|  + A", "|  + B", "|  |  + C"}));
    // Each entry builds on the links left by the one before: relinking A gives B, A; detaching A
    // leaves one child; detaching B leaves none, but C still hangs below B, so its root becomes B.
    expect_results({
        {"return C:parent():name() .. ' ' .. C:root():name() .. ' ' .. tostring(R:parent())", "B R nil"},
        {"local c = R:children() return #c .. c[1]:name() .. c[2]:name()", "2AB"},
        {"return #C:children()", "0"},
        // Linking to the same parent moves to the end; to itself or nil detaches.
        {"A:link(R) local c = R:children() return c[1]:name() .. c[2]:name()", "BA"},
        {"A:link(A) return tostring(A:parent()) .. #R:children()", "nil1"},
        {"B:link(nil) return tostring(B:parent()) .. #R:children() .. C:root():name()", "nil0B"},
        {"C:unlink() C:unlink() return tostring(C:parent())", "nil"},
    });
}

// A ring is refused with a script error, and the tree stays as it was.
TEST_F(Object3DScripts, LinkingBelowItselfIsAScriptError)
{
    // Builds the chain R, A, B, C, so the refused links cover both a distant descendant and a
    // direct child.
    run("A:link(R) B:link(A) C:link(B)");
    expect_errors({
        {"R:link(C)", "Object3D:link: 'C' lies below 'R', which would become its own ancestor"},
        {"A:link(B)", "Object3D:link: 'B' lies below 'A'"},
    });
    EXPECT_EQ(run("return tostring(R:parent()) .. A:parent():name() .. C:root():name()"), "nilRR");
}

// Setters change the local transform at once, while world getters keep answering from the last
// update.
TEST_F(Object3DScripts, PositionsLagUntilTheNextUpdate)
{
    // C's own transform is left alone, so after the update its world position is B's, (10, 0, 0).
    run("B:set_local_position(Vector3(10, 0, 0)) B:set_local_rotation(Rotation(Vector3(0, 0, 1), 90)) C:link(B)");
    update();
    expect_results({
        {"return near(C:position())", "10.0000 0.0000 0.0000"},
        {"C:set_position(Vector3(1, 2, 3)) return near(C:position())", "10.0000 0.0000 0.0000"},
        // B is turned a quarter about z: (-9, 2, 3) from B is (2, 9, 3) in B's axes.
        {"return near(C:local_position())", "2.0000 9.0000 3.0000"},
    });
    // Now the world position follows: B's axes turn (2, 9, 3) back into (-9, 2, 3), and adding
    // (10, 0, 0) gives (1, 2, 3).
    update();
    expect_results({
        {"return near(C:position())", "1.0000 2.0000 3.0000"},
        {"C:new_set_rotation(Rotation(0, 0, 0)) return near(C:new_rotation():y())", "-1.0000 0.0000 0.0000"},
    });
    // An unturned world rotation below B needs a local turn of -90 degrees about z, which sends
    // local x to (0, -1, 0) and local y to (1, 0, 0).
    update();
    expect_results({
        {"return near(C:new_rotation():y())", "0.0000 1.0000 0.0000"},
        {"return near(C:local_rotation():y())", "1.0000 0.0000 0.0000"},
        {"return near(C:rotation():x()) .. ' ' .. near(C:new_local_rotation():x())",
         "1.0000 0.0000 0.0000 0.0000 -1.0000 0.0000"},
        {"C:new_set_local_rotation(Rotation(Vector3(0, 0, 1), 90)) return near(C:local_rotation():x())",
         "0.0000 1.0000 0.0000"},
    });
}

// A game script's division by zero reaches a setter now and then: the value
// is stored as given and the script goes on; a warning names the object,
// then the caller's stack follows. Other values stay script errors.
TEST_F(Object3DScripts, SettersStoreValuesThatAreNotFiniteAndWarn)
{
    run("A:link(R)");
    // The method is the name the warning prints, which for new_set_rotation is set_rotation. Row 3
    // holds the translation, rows 0 to 2 the axes.
    const struct {
        const char *script;
        const char *method;
        int row;  // of the local matrix that holds what is not finite
    } cases[] = {
        {"A:set_local_position(Vector3(0/0, 0, 0))", "set_local_position", 3},
        {"A:set_position(Vector3(0, 1/0, 0))", "set_position", 3},
        {"A:set_local_rotation(Rotation(0/0, 0, 0))", "set_local_rotation", 0},
        {"A:set_rotation(Rotation(0, -1/0, 0))", "set_rotation", 0},
        {"A:new_set_rotation(Rotation(0, 0, 0/0))", "set_rotation", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        Object3D &a = objects[1];
        // Clears what the previous case stored, so that each case starts from finite local and
        // world matrices.
        a.set_local_matrix(vko::Matrix4::identity());
        update();
        const std::string warning =
            std::string("WRN|[Object3D] Object3D:") + c.method + " of 'A' stores a value that is not finite (";
        // Lines logged earlier stay in the list, so the checks start at this index.
        const size_t before = environment.lines().size();
        EXPECT_EQ(run(std::string(c.script) + " return 'went on'"), "went on");
        const std::vector<std::string> lines = environment.lines();
        // An assert rather than an expect: the lines below index up to before + 1.
        ASSERT_GE(lines.size(), before + 2);
        EXPECT_EQ(lines[before].rfind(warning, 0), 0u) << lines[before];
        EXPECT_EQ(lines[before + 1].rfind("WRN|", 0), 0u);
        EXPECT_NE(lines[before + 1], "WRN|") << "a stack line follows";
        const vko::Vector3 row = a.local_matrix().row(c.row);
        EXPECT_FALSE(std::isfinite(row.x) && std::isfinite(row.y) && std::isfinite(row.z)) << "stored";
        // An update over the stored value must leave the link to R intact.
        update();
        EXPECT_EQ(run("return A:parent():name()"), "R");
    }
    expect_errors({
        {"A:set_position(1)", "Vector3"},
        {"A:set_local_rotation(Vector3())", "Rotation"},
    });
}

// Random trees of turned, moved and scaled objects: a point taken to world
// space and back comes home, and so does a rotation.
TEST_F(Object3DScripts, ToLocalUndoesToWorldOnRandomHierarchies)
{
    for (int i = 0; i < 36; ++i)
        add(("O" + std::to_string(i)).c_str());
    // Linking only to earlier objects rules out rings and keeps update() going parents first. The
    // table and r are globals because the next script uses them again.
    run("objects = {R, A, B, C}\n"
        "for i = 0, 35 do objects[#objects + 1] = _G['O' .. i] end\n"
        "math.randomseed(41)\n"
        "function r(a) return (math.random() * 2 - 1) * a end\n"
        "for i, o in ipairs(objects) do\n"
        "  if i > 1 and math.random() < 0.85 then o:link(objects[math.random(1, i - 1)]) end\n"
        "  o:set_local_rotation(Rotation(r(180), r(90), r(180)))\n"
        "  o:set_local_position(Vector3(r(5), r(5), r(5)))\n"
        "end");
    std::mt19937 random(41);
    std::uniform_real_distribution<float> scale(0.7f, 1.4f);
    // One factor for all three axis rows keeps the scale uniform, so turned children are not
    // sheared and rotations can survive the round trip. The translation in row 3 is not scaled.
    for (Object3D &object : objects) {
        vko::Matrix4 local = object.local_matrix();
        const float s = scale(random);
        for (int row = 0; row < 3; ++row)
            local.set_row(row, local.row(row) * s);
        object.set_local_matrix(local);
    }
    update();
    // Relative to the point's size: a world point far out keeps fewer
    // digits below the decimal point.
    EXPECT_EQ(run("local worst = 0\n"
                  "for _, o in ipairs(objects) do\n"
                  "  for k = 1, 25 do\n"
                  "    local p = Vector3(r(20), r(20), r(20))\n"
                  "    local back = o:to_local(o:to_world(p))\n"
                  "    worst = math.max(worst, (back - p):length() / math.max(1, p:length()))\n"
                  "    local q = Rotation(r(180), r(90), r(180))\n"
                  "    local turned = o:to_local(o:to_world(q))\n"
                  "    for _, axis in ipairs({'x', 'y', 'z'}) do\n"
                  "      worst = math.max(worst, (turned[axis](turned) - q[axis](q)):length())\n"
                  "    end\n"
                  "  end\n"
                  "end\n"
                  "return worst < 1e-5 and 'home' or tostring(worst)"),
              "home");
    // Guards against a draw so flat that the round trip proves little: a depth of 4 means a chain
    // of five objects.
    EXPECT_EQ(run("local deepest = 0\n"
                  "for _, o in ipairs(objects) do\n"
                  "  local d = 0 local p = o:parent() while p do d = d + 1 p = p:parent() end\n"
                  "  deepest = math.max(deepest, d)\n"
                  "end\n"
                  "return deepest >= 4"),
              "true")
        << "the tree has some depth";
}

TEST_F(Object3DScripts, ConversionsTakeVectorsAndRotationsOnly)
{
    run("R:set_local_position(Vector3(1, 2, 3))");
    update();
    // Points take the translation, rotations do not. For another type the call returns no values
    // at all, hence the count of 0; the extra parentheses turn an empty result into one nil for
    // tostring.
    expect_results({
        {"return near(R:to_world(Vector3(1, 0, 0)))", "2.0000 2.0000 3.0000"},
        {"return near(R:to_local(Vector3(1, 2, 3)))", "0.0000 0.0000 0.0000"},
        {"return near(R:to_world(Rotation(Vector3(0, 0, 1), 90)):x())", "0.0000 1.0000 0.0000"},
        {"return select('#', R:to_local(5)) .. tostring((R:to_world('x'))) .. tostring((R:to_local(nil)))", "0nilnil"},
    });
}

TEST_F(Object3DScripts, BoundingVolumesOfPlainObjectsAndModels)
{
    vko::Model model;
    model.set_name(vko::idstring("crate"));
    // Only the box is marked valid and the radius is 0, yet inside_bs is expected to hold even for
    // a point 90 units away.
    model.bounding_volume = {Vector3(-1, -2, -3), Vector3(1, 2, 3), 0.0f, vko::BoundingVolume::BOX_VALID};
    model.set_local_position(Vector3(10, 0, 0));
    // The model is not in objects, so update() never reaches it.
    model.update_animation();
    model.push(state());
    host->main().set_global("crate");
    run("R:set_local_position(Vector3(0, 3, 4))");
    update();
    // R has no box, so its distance is measured to its position: (0, 3, 4) is 5 from the origin.
    // The crate spans x 9 to 11 and z -3 to 3, borders included, so z = 7 is 4 away.
    expect_results({
        {"return tostring(R:inside_bv(Vector3(1e6, 0, 0)))", "true"},
        {"return R:distance_to_bounding_volume(Vector3(0, 0, 0))", "5"},
        {"return tostring(crate:inside_bv(Vector3(11, 2, 3))) .. tostring(crate:inside_oobb(Vector3(11.5, 0, 0)))",
         "truefalse"},
        {"return tostring(crate:inside_bs(Vector3(100, 0, 0)))", "true"},
        {"return crate:distance_to_bounding_volume(Vector3(10, 0, 7))", "4"},
        {"return tostring(crate:oobb():size()) .. tostring(crate:oobb():center())",
         "Vector3(2, 4, 6)Vector3(10, 0, 0)"},
        {"local q = crate:bounding_quad_on_plane(Vector3(0, 0, 1)) return #q .. tostring(q[1]) .. tostring(q[3])",
         "4Vector3(9, -2, -3)Vector3(11, 2, -3)"},
        {"return tostring(R:visibility()) .. tostring((R:set_visibility(true))) .. tostring(R:visibility())",
         "falsenilfalse"},
    });
}

TEST_F(Object3DScripts, TheClassTableListsPropertiesAndWriters)
{
    expect_results({
        {"return table.concat(Object3D.__properties, ',')",
         "name,parent,local_position,position,local_rotation,rotation,new_local_rotation,new_rotation,visibility"},
        {"return table.concat(Object3D.__property_writers, ',')",
         "set_local_position,set_position,set_local_rotation,set_rotation,new_set_local_rotation,new_set_rotation,"
         "set_visibility"},
        {"return Object3D.type_name .. ' ' .. R.type_name", "Object3D Object3D"},
        {"return R:name() .. tostring(R == R) .. tostring(R:alive())", "Rtruetrue"},
    });
    // Destroys C while the Lua global still refers to it. After that alive() answers false, and
    // name() raises a script error.
    objects.pop_back();
    EXPECT_EQ(run("return tostring(C:alive())"), "false");
    expect_errors({{"C:name()", "called without a live Object3D"}});
}

} // namespace
