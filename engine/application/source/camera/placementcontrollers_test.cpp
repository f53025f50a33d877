/*
 * Tests the placement controllers and the script callback controller through their public calls.
 * Controllers are mostly made from attribute lists, as they would be from an element, and get
 * their matrices through set_context before an update reads them. Expected points come from an
 * outside reference tool, from values worked out by hand, or from rows of the matrix itself.
 * Drawing is checked by comparing line vertices, and error reporting by counting the log lines the
 * test environment captures.
 */
#include "camera/placementcontrollers.h"

#include "camera/controllerfactory.h"
#include "camera/controllerstack.h"
#include "camera/scriptcallbackcontroller.h"
#include "tests/support/cameracontrollers.h"
#include "tests/support/scripttesting.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"
#include "veskox/vesko.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using target_camera::Controller;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::Attributes;
using vko::testing::controller_element;
using vko::testing::made;
using vko::testing::placed;
using vko::testing::text_of;

class PlacementControllers : public vko::testing::ScriptTest {};

// Each kind against a turned reference away from the origin, with the
// point the reference tool works out from the same rule.
TEST_F(PlacementControllers, PlaceThePointAgainstTheReference)
{
    // A tilted turn and an off-centre position, so that mixing up rows, or leaving out the
    // translation, changes the results.
    const Matrix4 turned = placed(Vector3(0.2f, -0.3f, 1), 35, Vector3(120, -80, 40));
    // With forward straight up, the flattened backward vector is about zero, the edge case for the
    // kind that works out its spin from it.
    const Matrix4 upright = placed(Vector3(1, 0, 0), 90, Vector3(-30, 60, 10)); // row1 straight up
    // Stands well away from the own object, so the shoulder case takes the direction between the
    // two; the "together" case passes one matrix for both.
    const Matrix4 target = placed(Vector3(0, 0, 1), -20, Vector3(500, 300, -60));
    const Vector3 r = turned.translation();
    struct Case {
        const char *name;
        Attributes attributes;
        Vector3 s;
        const Matrix4 *own;
        const Matrix4 *other; // also the reference: every kind tracks its target here
        const char *tool;     // the tool's kind and settings
    };
    // Settings left out of the attributes are left out of the tool's text as well, which compares
    // the defaults of both sides. The two offsets near R fall on either side of the 0.1 limit:
    // 0.09 on an axis is together, 0.2 is apart. "cylinder local" gives two numbers only and
    // expects the third to keep its default of 1.
    const Case cases[] = {
        {"distance", {{"type", "distance"}, {"distance", "500"}}, {400, -300, 120}, &turned, &turned,
         "distance d=500"},
        {"distance default", {{"type", "distance"}}, {-400, 300, 20}, &turned, &turned, "distance"},
        {"distance S at R", {{"type", "distance"}, {"distance", "500"}}, r + Vector3(0.09f, -0.09f, 0.05f), &turned,
         &turned, "distance d=500"},
        {"distance just apart", {{"type", "distance"}, {"distance", "500"}}, r + Vector3(0, 0.2f, 0), &turned,
         &turned, "distance d=500"},
        {"distance 0", {{"type", "distance"}, {"distance", "0"}}, {400, -300, 120}, &turned, &turned, "distance d=0"},
        {"height", {{"type", "height"}, {"height", "250"}}, {400, -300, 120}, &turned, &turned, "height h=250"},
        {"height default", {{"type", "height"}}, {4, -3, 12}, &turned, &turned, "height"},
        {"behind", {{"type", "behind"}}, r + Vector3(300, 100, 200), &turned, &turned, "behind"},
        {"behind 90", {{"type", "behind"}, {"angle", "90"}}, r + Vector3(300, 100, 200), &turned, &turned,
         "behind angle=90"},
        {"behind upright", {{"type", "behind"}, {"angle", "30"}}, Vector3(200, 0, 90), &upright, &upright,
         "behind angle=30"},
        {"shoulder", {{"type", "shoulder"}, {"angle", "-40"}}, r + Vector3(50, 60, 70), &turned, &target,
         "shoulder angle=-40"},
        {"shoulder together", {{"type", "shoulder"}}, r + Vector3(50, 60, 70), &turned, &turned, "shoulder"},
        {"cylinder", {{"type", "cylinder"}, {"radius", "700"}}, r + Vector3(100, -200, 300), &turned, &turned,
         "cylinder radius=700"},
        {"cylinder on axis", {{"type", "cylinder"}, {"radius", "700"}}, r + Vector3(0, 0, 300), &turned, &turned,
         "cylinder radius=700"},
        {"cylinder tilted axis", {{"type", "cylinder"}, {"dir", "1 0 1"}}, r + Vector3(100, -200, 300), &turned,
         &turned, "cylinder axis=1,0,1"},
        {"cylinder local", {{"type", "cylinder"}, {"local_dir", "0 1"}}, r + Vector3(100, -200, 300), &turned,
         &turned, "cylinder axis=0,1,1 local=1"},
        {"cylinder local on axis", {{"type", "cylinder"}, {"local_dir", "1 0 0"}}, r + turned.row(0) * 50.0f,
         &turned, &turned, "cylinder axis=1,0,0 local=1"},
        {"plane", {{"type", "plane"}}, r + Vector3(10, 20, 30), &turned, &turned, "plane"},
        {"plane normal 2", {{"type", "plane"}, {"normal", "0 0 2"}}, r + Vector3(10, 20, 30), &turned, &turned,
         "plane normal=0,0,2"},
        {"plane local",
         {{"type", "plane"}, {"local_normal", "0 1 0"}, {"offset", "5 6 7"}, {"local_offset", "0 100 0"}},
         Vector3(300, 200, 100), &turned, &turned, "plane normal=0,1,0 local=1 offset=5,6,7 local_offset=0,100,0"},
        {"object_rotation -y", {{"type", "object_rotation"}, {"forward", "-y"}, {"distance", "500"}}, {1, 2, 3},
         &turned, &turned, "object_rotation axis=-y d=500"},
        {"object_rotation default", {{"type", "object_rotation"}}, {1, 2, 3}, &turned, &turned,
         "object_rotation axis=y d=1000"},
        {"object_rotation z", {{"type", "object_rotation"}, {"forward", "z"}, {"distance", "-20"}}, {1, 2, 3},
         &turned, &turned, "object_rotation axis=z d=-20"},
    };
    // All cases go to the tool in one request. The "c" plus index at the front of each line is the
    // key its answer is found under below.
    std::vector<std::string> specs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        specs.push_back("c" + std::to_string(i) + " " + c.tool + " s=" + text_of(c.s) + " ref=" + text_of(*c.other) +
                        " own=" + text_of(*c.own) + " other=" + text_of(*c.other));
    }
    const auto expected = vko::testing::reference_points(specs);
    // Empty, since the target serves as the reference in these cases.
    const std::vector<Matrix4> refs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Controller> controller = made(c.attributes);
        // Stops here when the element gave no controller, because the next lines dereference it.
        ASSERT_NE(controller, nullptr);
        // The order matters: the update reads the matrices stored by this call.
        controller->set_context(*c.own, *c.other, refs, &c.s);
        vko::testing::expect_near(controller->update_position(c.s, 0.1f), expected.at("c" + std::to_string(i)));
        // A clone places the same point.
        const std::unique_ptr<Controller> copy = controller->clone();
        // The clone gets its context afresh, so the comparison covers the copied settings and not
        // whatever context a clone may carry.
        copy->set_context(*c.own, *c.other, refs, &c.s);
        // Exact equality is fair here, as both run the same arithmetic on the same inputs.
        EXPECT_EQ(copy->update_position(c.s, 0.1f), controller->update_position(c.s, 0.1f));
    }
}

// The edge cases by their exact values.
TEST_F(PlacementControllers, EdgeCases)
{
    const Matrix4 m = placed(Vector3(0, 0, 1), 90, Vector3(100, 200, 300)); // forward is -x
    const std::vector<Matrix4> refs;
    // Each call makes a fresh controller, so no setting carries over from one check to the next.
    const auto update = [&](const Attributes &attributes, const Vector3 &s) {
        const std::unique_ptr<Controller> controller = made(attributes);
        controller->set_context(m, m, refs, &s);
        return controller->update_position(s, 0.1f);
    };
    const Vector3 r = m.translation();
    // The offset is about 0.156 long but under 0.1 on each axis. The default distance is 1000, so
    // a result at R shows that the early return was taken.
    vko::testing::expect_near(update({{"type", "distance"}}, r + Vector3(0.09f, 0.09f, -0.09f)), r, 1e-6f);
    // The point is far from R, so only the zero distance can bring it there.
    vko::testing::expect_near(update({{"type", "distance"}, {"distance", "0"}}, Vector3(9, 9, 9)), r, 1e-6f);
    // On the axis the cylinder takes +y for a z axis.
    vko::testing::expect_near(update({{"type", "cylinder"}, {"radius", "70"}}, r + Vector3(0, 0, 40)),
                              r + Vector3(0, 70, 40), 1e-5f);
    // A normal of length 2 moves a point four times its height.
    vko::testing::expect_near(update({{"type", "plane"}, {"normal", "0 0 2"}}, r + Vector3(5, 6, 10)),
                              r + Vector3(5, 6, -30), 1e-5f);
    // 500 behind a reference that looks along -x.
    vko::testing::expect_near(
        update({{"type", "object_rotation"}, {"forward", "-y"}, {"distance", "500"}}, Vector3()),
        r + Vector3(500, 0, 0), 1e-4f);
    // Behind a reference looking along -x is +x; 90 degrees more is +y.
    vko::testing::expect_near(update({{"type", "behind"}, {"angle", "90"}}, r + Vector3(0, -50, 0)),
                              r + Vector3(0, 50, 0), 1e-3f);
    // The up_vector kind leaves the point where it was.
    EXPECT_EQ(update({{"type", "up_vector"}}, Vector3(1, 2, 3)), Vector3(1, 2, 3));
}

// Up from the axes of the reference: object_rotation's named one, the
// up_vector kind's z; an unknown name gives zero with an ERR line on each
// update, and puts the point at R.
TEST_F(PlacementControllers, AxesOfTheReference)
{
    // Turned about a diagonal, so the three rows differ from each other and from the world axes,
    // and a wrong row cannot pass by chance.
    const Matrix4 m = placed(Vector3(1, 1, 0), 60, Vector3(7, 8, 9));
    const std::vector<Matrix4> refs;
    struct Case {
        const char *name;
        Attributes attributes;
        Vector3 up;
        Vector3 position;
        size_t errors; // per update_position and per update_up
    };
    // The "unknown" case has a different bad name for each axis, so the log shows which lookup
    // failed; its "Z" also shows that case counts. The up_vector case expects its start point back
    // unchanged.
    const Case cases[] = {
        {"defaults", {{"type", "object_rotation"}}, m.row(2), m.translation() + m.row(1) * 1000.0f, 0},
        {"x and -z", {{"type", "object_rotation"}, {"forward", "x"}, {"up", "-z"}, {"distance", "3"}}, -m.row(2),
         m.translation() + m.row(0) * 3.0f, 0},
        {"-x and y", {{"type", "object_rotation"}, {"forward", "-x"}, {"up", "y"}, {"distance", "3"}}, m.row(1),
         m.translation() - m.row(0) * 3.0f, 0},
        {"unknown", {{"type", "object_rotation"}, {"forward", "w"}, {"up", "Z"}}, Vector3(), m.translation(), 1},
        {"up_vector", {{"type", "up_vector"}}, m.row(2), Vector3(4, 5, 6), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Controller> controller = made(c.attributes);
        const Vector3 start(4, 5, 6);
        controller->set_context(m, m, refs, &start);
        // A second pass proves that the error line comes on every update and is not reported just
        // once.
        for (int pass = 0; pass < 2; ++pass) {
            size_t before = environment.lines().size();
            vko::testing::expect_near(controller->update_position(start, 0.1f), c.position, 1e-5f);
            EXPECT_EQ(environment.lines().size(), before + c.errors);
            if (c.errors) {
                EXPECT_EQ(environment.lines().back(), "ERR|[Camera] Unknown axis reference w");
            }
            // Counted anew, so the line from the position update is not charged to the up update.
            before = environment.lines().size();
            // Compared exactly, since the result is a row of the matrix or its negation with no
            // further arithmetic.
            EXPECT_EQ(controller->update_up(Vector3(0, 0, 1), 0.1f), c.up);
            EXPECT_EQ(environment.lines().size(), before + c.errors);
            if (c.errors) {
                EXPECT_EQ(environment.lines().back(), "ERR|[Camera] Unknown axis reference Z");
            }
        }
    }
    // Never loaded, the kind has no axis names.
    target_camera::ObjectRotationController bare;
    EXPECT_EQ(bare.forward_axis, vko::idstring());
}

// The kinds that draw: a sphere of the distance (0.1 for 0), a cylinder
// 200 axis lengths each way, a plane of the drawer's size 400; around the
// other matrix when the controller tracks its target, else its own. Each is
// compared with the drawer's own shape of the expected arguments.
TEST_F(PlacementControllers, DebugDrawingStandsWhereTheKindWorks)
{
    // The debug lines belong to the engine object, so one is made when none exists yet. Holding it
    // in an optional at this level keeps it alive to the end of the test.
    std::optional<vko::Vesko> engine_root;
    if (vko::Vesko::instance() == nullptr)
        engine_root.emplace();
    vko::LineObject3D &lines = vko::Vesko::instance()->debug_line_object(0);
    // The two matrices differ in both place and turn, so drawing around the wrong one shows up in
    // the vertices.
    const Matrix4 own = placed(Vector3(0, 0, 1), 30, Vector3(10, 20, 30));
    const Matrix4 other = placed(Vector3(1, 0, 0), 45, Vector3(-5, 6, 70));
    const uint32_t color = 0xff336633;
    using Draw = std::function<void(vko::LineObject3D &)>;
    struct Case {
        const char *name;
        Attributes attributes;
        Draw expected;
    };
    // Not normalised: its length is about 1.414, so the expected cylinder reaches about 283 units
    // each way.
    const Vector3 tilted = other.transform_vector(Vector3(0, 1, 1));
    // Cases without track_target draw around the other matrix; those that set it to false draw
    // around the own one.
    const Case cases[] = {
        {"distance", {{"type", "distance"}, {"distance", "250"}},
         [&](vko::LineObject3D &l) { l.add_sphere(other.translation(), 250, color, 20, 2); }},
        {"distance 0 own", {{"type", "distance"}, {"distance", "0"}, {"track_target", "false"}},
         [&](vko::LineObject3D &l) { l.add_sphere(own.translation(), 0.1f, color, 20, 2); }},
        {"cylinder", {{"type", "cylinder"}, {"radius", "80"}},
         [&](vko::LineObject3D &l) {
             l.add_cylinder(other.translation() - Vector3(0, 0, 200), other.translation() + Vector3(0, 0, 200), 80,
                            color, 20, 4, 10);
         }},
        {"cylinder local", {{"type", "cylinder"}, {"local_dir", "0 1 1"}},
         [&](vko::LineObject3D &l) {
             // The 1000 is the default radius, as this case sets none.
             l.add_cylinder(other.translation() - tilted * 200, other.translation() + tilted * 200, 1000, color, 20,
                            4, 10);
         }},
        {"plane", {{"type", "plane"}, {"local_normal", "0 1 1"}, {"offset", "1 2 3"}, {"track_target", "false"}},
         [&](vko::LineObject3D &l) {
             // The offset is added as it stands while the normal is turned by the matrix, which
             // tells the world setting from the local one.
             l.add_plane(own.translation() + Vector3(1, 2, 3), own.transform_vector(Vector3(0, 1, 1)), 400, color, 10);
         }},
        {"height draws nothing", {{"type", "height"}}, [](vko::LineObject3D &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Expected and drawn shapes go through the same line object one after the other. It is
        // emptied before each, and the expected vertices are copied out before the second clear.
        lines.clear();
        c.expected(lines);
        const std::vector<vko::LineVertex> expected = lines.thread_lines();
        lines.clear();
        made(c.attributes)->debug_draw(own, other, color);
        const std::vector<vko::LineVertex> drawn = lines.thread_lines();
        // Equal sizes are required before the loop indexes both vectors by the same counter.
        ASSERT_EQ(drawn.size(), expected.size());
        for (size_t i = 0; i < drawn.size(); ++i) {
            EXPECT_EQ(drawn[i].position, expected[i].position);
            EXPECT_EQ(drawn[i].color, expected[i].color);
        }
    }
    // The object is shared through the engine instance, so the last case's lines are removed.
    lines.clear();
}

class ScriptCallbacks : public vko::testing::CameraScriptTest {
protected:
    // The controller's "callback" := what the chunk returns.
    void set_callback(Controller &controller, const char *code) { set(controller, "callback", code); }
};

// The script kind's point comes from its function, called with S, R, the
// reference's rotation and dt; anything but a Vector3 result keeps S.
TEST_F(ScriptCallbacks, TheFunctionPlacesThePoint)
{
    // A quarter turn about z takes x to y, so the rotation handed to the script has a visible
    // effect.
    const Matrix4 m = placed(Vector3(0, 0, 1), 90, Vector3(100, 200, 300));
    const std::vector<Matrix4> refs;
    const Vector3 s(1, 2, 3);
    struct Case {
        const char *name;
        const char *code; // returns the callback
        Vector3 expected;
        const char *error; // the start of the ERR line it gives, or null
    };
    // For "vector", s + r is (101, 202, 303), the turned (10, 0, 0) adds 10 to y and a dt of 0.5
    // goes to z, giving (101, 212, 303.5). "second result" shows that only the first returned
    // value is looked at. A nil callback is silent, while a value that cannot be called is
    // reported.
    const Case cases[] = {
        // S + R, then the rotation's turn of x (y) times 10, then dt.
        {"vector", "return function(s, r, q, dt) return s + r + Vector3(10, 0, 0):rotate_with(q) + Vector3(0, 0, dt) end",
         {101, 212, 303.5f}, nullptr},
        {"nothing", "return function() end", s, nullptr},
        {"number", "return function() return 5 end", s, nullptr},
        {"second result", "return function(s) return nil, s * 2 end", s, nullptr},
        {"error", "return function() error('no camera today') end", s, "ERR|"},
        {"nil callback", "return nil", s, nullptr},
        {"not a function", "return 7", s, "ERR|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Controller> controller = made({{"type", "script"}});
        set_callback(*controller, c.code);
        controller->set_context(m, m, refs, &s);
        // Taken after the callback is set, so only lines logged by the update itself are counted.
        const size_t before = environment.lines().size();
        vko::testing::expect_near(controller->update_position(s, 0.5f), c.expected, 1e-5f);
        const std::vector<std::string> lines = environment.lines();
        if (c.error) {
            // Guards the lookup of lines[before], which needs at least one new line.
            ASSERT_GT(lines.size(), before);
            EXPECT_EQ(lines[before].rfind(c.error, 0), 0u) << lines[before];
        } else {
            EXPECT_EQ(lines.size(), before);
        }
        // Each outcome, a script error included, has to leave the Lua stack empty; otherwise
        // values would pile up with every update.
        EXPECT_EQ(lua_gettop(state()), 0);
    }
    // Without a callback the point stays too.
    target_camera::ScriptCallbackController bare;
    bare.set_context(m, m, refs, &s);
    EXPECT_EQ(bare.update_position(s, 0.5f), s);
}

// Clones call the same function; get_parameter hands it back; a function
// whose interpreter is gone keeps the point.
TEST_F(ScriptCallbacks, ClonesShareTheFunctionUntilTheInterpreterGoes)
{
    const Matrix4 m = Matrix4::identity();
    const std::vector<Matrix4> refs;
    const Vector3 s(1, 2, 3);
    const std::unique_ptr<Controller> controller = made({{"type", "script"}});
    // The counter is a global of the interpreter, so it adds up calls made through any controller
    // that holds the function.
    set_callback(*controller, "calls = 0; return function(s) calls = calls + 1; return s * 2 end");
    const std::unique_ptr<Controller> copy = controller->clone();
    for (Controller *c : {controller.get(), copy.get()}) {
        c->set_context(m, m, refs, &s);
        EXPECT_EQ(c->update_position(s, 0.1f), Vector3(2, 4, 6));
    }
    // One call through the original and one through the clone make 2.
    EXPECT_EQ(vko::testing::run(host->main(), "return calls"), "2");
    const vko::Variant function = controller->get_parameter(vko::idstring("callback"));
    ASSERT_EQ(function.kind(), vko::Variant::FUNCTION);
    // Handing the value back to Lua under a global name shows that it can still be called as an
    // ordinary function.
    function.push(state());
    host->main().set_global("f");
    EXPECT_EQ(vko::testing::run(host->main(), "return tostring(f(Vector3(1, 0, 0)))"), "Vector3(2, 0, 0)");
    // A key the kind does not know gives nil.
    EXPECT_EQ(controller->get_parameter(vko::idstring("distance")).kind(), vko::Variant::NIL);
    // Replacing the function releases the old one; the copy keeps its own.
    set_callback(*controller, "return function(s) return s * 3 end");
    EXPECT_EQ(controller->update_position(s, 0.1f), Vector3(3, 6, 9));
    // Still doubling: the clone holds its own hold on the first function, so replacing it in the
    // original does not take it away.
    EXPECT_EQ(copy->update_position(s, 0.1f), Vector3(2, 4, 6));
    // Ends the interpreter while both controllers and the Variant still hold functions from it.
    // Updates must then return the point they were given, and the destructors at the end of the
    // test also run without an interpreter.
    host.reset();
    EXPECT_EQ(controller->update_position(s, 0.1f), s);
    EXPECT_EQ(copy->update_position(s, 0.1f), s);
}

// A NaN from the script never becomes the running point: the pass keeps
// the one it had and says so once for the controller.
TEST_F(ScriptCallbacks, ANonFinitePointKeepsTheRunningOne)
{
    const Matrix4 m = Matrix4::identity();
    const std::vector<Matrix4> refs;
    vko::ControllerStack stack;
    // The name is set because the expected error line contains it.
    std::unique_ptr<Controller> script = made({{"type", "script"}, {"name", "spoiler"}});
    // Only x is NaN, but the whole point is dropped: y stays 2 in the results below and does not
    // become the script's 1.
    set_callback(*script, "return function(s) return Vector3(0/0, 1, 2) end");
    // The script comes first, so the height controller after it shows which point was passed on.
    stack.add(std::move(script), vko::CameraInterpolation());
    stack.add(made({{"type", "height"}, {"height", "50"}}), vko::CameraInterpolation());
    Vector3 previous;
    const std::string line = "ERR|[TargetCamera] Non-finite point from controller spoiler";
    // The script's point is refused, (1, 2, 3) goes on, and the height controller sets z to 0 +
    // 50.
    EXPECT_EQ(stack.evaluate_snap(Vector3(1, 2, 3), m, m, refs, 0.1f), Vector3(1, 2, 50));
    // The same bad point comes up again in this pass, yet the count at the end stays at one line.
    EXPECT_EQ(stack.evaluate(Vector3(1, 2, 3), m, m, refs, previous, 0.1f), Vector3(1, 2, 50));
    // Neither controller changes the up vector, so it comes back as it went in.
    vko::testing::expect_near(stack.evaluate_up(Vector3(0, 0, 1), m, refs, 0.1f), Vector3(0, 0, 1), 1e-6f);
    EXPECT_EQ(environment.count_lines_starting(line), 1u);
}

} // namespace
