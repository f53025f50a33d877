// What a unit's scene model answers by name: constraints (the first of a
// name until it is removed), the body that moves an object, whether bodies
// are awake, the unit's velocity, and its objects by pattern and by kind.

#include "scene/scenemodel.h"

#include "physics/body.h"
#include "physics/constraint.h"
#include "physics/constraintmanager.h"
#include "physics/physicsqueue.h"
#include "render/customgeometry.h"
#include "render/lodrenderable.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::Body;
using ps3_name_collision::SceneModel;
using vko::idstring;
using vko::testing::ChannelCapture;

// Each test starts with one unit that both sides reach: C++ through `u` and `model`, scripts
// through the global `u`. Most tests arrange the model from either side, ask through script, and
// compare the answer as text.
class ModelQueries : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        u = &unit("u", {0, 0, 1000});
        model = u->scene_model();
        // `names` joins in list order and sorts nothing, so the expected strings also check the
        // order in which the model returned the objects.
        run("function names(list) local t = {} for i, o in ipairs(list) do t[i] = o:name() end "
            "return table.concat(t, ' ') end");
    }
    // A dynamic box added by the script, known to it by the name.
    Body &dynamic_body(const char *name)
    {
        // The name serves as Lua global and as body name at once, so it has to be a valid Lua
        // identifier: "box" runs `box = u:add_body('box', 'box', Vector3(10, 10, 10))`.
        run(std::string(name) + " = u:add_body('" + name + "', 'box', Vector3(10, 10, 10))");
        // The body just added is the last one in the list, so this has to be read before anything
        // else adds a body.
        return *model->bodies().back();
    }
    // A fixed slab following the object.
    Body &fixed_body(vko::Object3D &object)
    {
        // The shape list keeps the slab by address, which is why both are fixture members and not
        // locals of this function.
        slab.dimensions = {1.0f, 1.0f, 0.1f};
        slab_shapes.shapes = {{&slab, idstring("slab"), true}};
        vko::BodyTemplate fixed;
        fixed.motion = vko::BodyTemplate::MOTION_FIXED;
        Body &body = model->add_body(std::make_unique<Body>(scene(), slab_shapes, fixed, &object, false));
        u->adopt(body);
        return body;
    }
    // Makes an object the model can find by name. The fixture owns it; the model receives a plain
    // pointer.
    template <class T> T &object(const char *name, std::unique_ptr<T> made)
    {
        // Taken before the move below, which leaves `made` empty. The object itself stays where it
        // is on the heap, so this reference and the model's pointer remain good as `objects`
        // grows.
        T &kept = *made;
        kept.set_name(idstring(name));
        model->add_object(idstring(name), &kept);
        objects.push_back(std::move(made));
        return kept;
    }

    vko::Unit *u = nullptr;
    SceneModel *model = nullptr;
    std::vector<std::unique_ptr<vko::Object3D>> objects; // after the units: the models only name them
};

// Two constraints share the name 'hold', the ball and socket made first. Queries and changes by
// that name reach only the earliest one still there.
TEST_F(ModelQueries, OfTwoAlikeNamedConstraintsTheFirstAnswersUntilRemoved)
{
    dynamic_body("b");
    run("u:make_ball_and_socket('hold', b, nil)");
    run("u:make_limited_hinge('hold', b, nil, Vector3(0, 0, 0), Vector3(0, 0, 1), -30, 30, 0)");
    // The steps run in order on the same model. Disabling 'hold' touches the ball and socket
    // alone, so once it is removed the hinge answers and is still enabled. Removing 'hold' again
    // leaves none: `has_constraint` gives false and the type is empty, hence "false[]".
    const std::pair<const char *, const char *> steps[] = {
        {"return u:constraint_type('hold')", "ball_and_socket"},
        {"u:disable_constraint('hold') return tostring(u:is_constraint_enabled('hold'))", "false"},
        {"u:remove_constraint('hold') return u:constraint_type('hold')", "limited_hinge"},
        {"return tostring(u:is_constraint_enabled('hold'))", "true"},
        {"u:remove_constraint('hold') return tostring(u:has_constraint('hold')) .. '[' .. u:constraint_type('hold') "
         ".. ']'",
         "false[]"},
    };
    // Opened before the steps and read at the end of the test, so one check covers every lookup
    // made in between.
    ChannelCapture wrn(vko::WRN);
    expect_results(steps);
    EXPECT_EQ(model->num_constraints(), 0u);

    // Two of a kind whose parameters scripts tune; neither makes a joint.
    auto motor = [] {
        auto made = std::make_unique<vko::Constraint>();
        made->kind = made->name = idstring("motor_hinge");
        return made;
    };
    // The two declarators are evaluated left to right, so `first` really is the earlier
    // constraint. The returned numbers let the test look up each one in the manager, where the
    // shared name could not tell them apart.
    const int32_t first = model->add_constraint(motor()), second = model->add_constraint(motor());
    // The name reaches the earlier constraint only: its force becomes 5 while the other keeps 0.
    run("u:configure_constraint('motor_hinge', 'max_force', 5)");
    const vko::ConstraintManager &manager = *vko::ConstraintManager::instance();
    EXPECT_EQ(manager.constraint(first).max_force, 5.0f);
    EXPECT_EQ(manager.constraint(second).max_force, 0.0f);
    // With the earlier one gone the same name now reaches the second, which takes the 7.
    run("u:remove_constraint('motor_hinge') u:configure_constraint('motor_hinge', 'max_force', 7)");
    EXPECT_EQ(manager.constraint(second).max_force, 7.0f);
    EXPECT_EQ(wrn.text(), "") << "every name was known";
}

// An unknown name never raises a script error. Calls that need the constraint log one warning and
// carry on, while `has_constraint` and `constraint_type` exist to ask and so stay silent.
TEST_F(ModelQueries, UnknownConstraintNamesAreLoggedExceptByTheTwoQuestions)
{
    dynamic_body("b");
    run("u:make_ball_and_socket('hold', b, nil)");
    const struct {
        const char *script, *answer;
        bool logged;
    } cases[] = {
        {"u:configure_constraint('nope', 'spring_constant', 1) return 'done'", "done", true},
        {"u:remove_constraint('nope') return tostring(u:has_constraint('hold'))", "true", true},
        {"return tostring(u:is_constraint_enabled('nope'))", "false", true},
        {"u:enable_constraint('nope') return 'done'", "done", true},
        {"return tostring(u:has_constraint('nope'))", "false", false},
        {"return '[' .. u:constraint_type('nope') .. ']'", "[]", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // A new capture for each case keeps one case's warning out of the next comparison, which
        // is against the whole text.
        ChannelCapture wrn(vko::WRN);
        EXPECT_EQ(run(c.script), c.answer);
        EXPECT_EQ(wrn.text(), c.logged ? "[SceneModel] Constraint not found nope\n" : "");
    }
    // Removing 'nope' must not have taken 'hold' with it.
    EXPECT_EQ(model->num_constraints(), 1u);

    // Calls with too few arguments do raise. The numbers in "bad argument" leave out the unit
    // itself: `configure_constraint('hold', 'spring_constant')` lacks its value, which is #3.
    const struct {
        const char *script, *error;
    } refused[] = {
        {"u:configure_constraint('hold', 'spring_constant')", "bad argument #3 to 'configure_constraint'"},
        {"u:remove_constraint()", "bad argument #1 to 'remove_constraint'"},
        {"u:make_limited_hinge('h', b, nil)", "Need 8 arguments to make a limited hinge"},
        {"u:make_ball_and_socket('s')", "Need 3 arguments to make a ball and socket constraint"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.script);
        EXPECT_NE(error_of(c.script).find(c.error), std::string::npos);
    }
    // Still only 'hold': a refused make call leaves no constraint behind.
    EXPECT_EQ(model->num_constraints(), 1u);
}

// A fixed slab follows F; the dynamic box's object hangs below F, and C
// below the box's object. Bodies follow an object or one of its ancestors.
TEST_F(ModelQueries, TheBodyOfAnObjectFollowsItOrAnAncestor)
{
    vko::Object3D &parent = object("p", std::make_unique<vko::Object3D>());
    vko::Object3D &f = object("f", std::make_unique<vko::Object3D>());
    ASSERT_TRUE(f.link(&parent));
    // Added before the box, so the slab comes first in body order. The first case needs this to
    // show that a dynamic body wins over an earlier fixed one, and the last case falls back on it.
    Body &slab_body = fixed_body(f);
    Body &box = dynamic_body("box");
    ASSERT_TRUE(box.root_object()->link(&f));
    vko::Object3D &child = object("c", std::make_unique<vko::Object3D>());
    ASSERT_TRUE(child.link(box.root_object()));

    // The changes pile up: the box switched off in the sixth case is still off in the seventh.
    // From `child` upwards the chain is the box's object, `f`, `parent`, so both bodies are
    // candidates. The box wins while it is on, and the slab answers once it is off.
    const struct {
        const char *what;
        std::function<void()> change;
        const vko::Object3D *object;
        Body *found;
    } cases[] = {
        {"a child of the box's object: the dynamic one before the earlier fixed one", [] {}, &child, &box},
        {"the box's own object", [] {}, box.root_object(), &box},
        {"F: only the slab follows it", [] {}, &f, &slab_body},
        {"F's parent: no body", [] {}, &parent, nullptr},
        {"no object", [] {}, nullptr, nullptr},
        {"the box off: the first with an actor", [&] { box.update_enabled(Body::OWN_BIT, false, true); }, &child,
         &slab_body},
        {"both off: the first", [&] { slab_body.update_enabled(Body::OWN_BIT, false, true); }, &child, &slab_body},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(model->body_of_object(c.object), c.found);
    }
}

// The velocity comes from the body that moves the model's root object, or from the first body if
// the root leads to none. The two bodies move along different axes, so the answer shows which one
// was read.
TEST_F(ModelQueries, VelocityIsTheRootBodysAndSleepingStillsEveryBody)
{
    EXPECT_EQ(run("return near(u:velocity())"), "0.0000 0.0000 0.0000") << "no bodies";
    EXPECT_FALSE(model->any_body_awake());
    Body &first = dynamic_body("first");
    Body &rooted = dynamic_body("rooted");
    vko::Object3D &below = object("below", std::make_unique<vko::Object3D>());
    ASSERT_TRUE(below.link(rooted.root_object()));
    vko::Object3D &apart = object("apart", std::make_unique<vko::Object3D>());
    run("first:set_velocity(Vector3(0, 100, 0)) rooted:set_velocity(Vector3(300, 0, 0))");
    // Runs the queued physics work, so that the velocities set by the script are in place before
    // they are read.
    vko::PhysicsQueue::instance()->run();

    // `below` hangs under the second body's object and so finds it through its parent. `apart` is
    // linked to nothing and falls back to the first body, the one moving at 100 along y.
    const struct {
        const char *what;
        vko::Object3D *root;
        const char *velocity;
    } cases[] = {
        {"the root's body", rooted.root_object(), "300.0000 0.0000 0.0000"},
        {"a root below a body's object", &below, "300.0000 0.0000 0.0000"},
        {"a root without a body: the first body", &apart, "0.0000 100.0000 0.0000"},
        {"no root: the first body", nullptr, "0.0000 100.0000 0.0000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        model->set_root(c.root);
        EXPECT_EQ(run("return near(u:velocity())"), c.velocity);
    }
    // Checked before the bodies are put to sleep, as otherwise the false answers afterwards would
    // prove nothing.
    EXPECT_TRUE(first.active());
    EXPECT_TRUE(model->any_body_awake());
    model->sleep_bodies();
    vko::PhysicsQueue::instance()->run();
    EXPECT_FALSE(first.active());
    EXPECT_FALSE(rooted.active());
    EXPECT_FALSE(model->any_body_awake());
}

// Patterns answer sorted by name, kinds in the order the objects were added. The objects are
// therefore added out of name order: 'g_*' gives "g_a g_b", while 'model' gives "g_b g".
TEST_F(ModelQueries, ObjectsAreListedByPatternInNameOrderAndByKindInObjectOrder)
{
    vko::Material paint;
    paint.set_name(idstring("paint"));
    object("g_b", std::make_unique<vko::Model>());
    object("lamp", std::make_unique<vko::Light>());
    object("g_a", std::make_unique<vko::Object3D>());
    object("eye", std::make_unique<vko::Camera>());
    object("tree", std::make_unique<vko::LodRenderable>(model));
    object("ribbon", std::make_unique<vko::CustomGeometry>(idstring("ribbon"), &paint));
    object("g", std::make_unique<vko::Model>());
    // Assigned twice on purpose: the 'material' list has an entry for each assignment, so the
    // expected answer is "paint paint".
    model->assign_material(idstring("paint"), &paint);
    model->assign_material(idstring("paint"), &paint);

    // A pattern without a star has to match the whole name, so 'g' does not find g_a or g_b. The
    // kind 'object3d' takes in the derived kinds too and lists all seven objects.
    const std::pair<const char *, const char *> cases[] = {
        {"return names(u:get_objects('*'))", "eye g g_a g_b lamp ribbon tree"},
        {"return names(u:get_objects('g_*'))", "g_a g_b"},
        {"return names(u:get_objects('g'))", "g"},
        {"return #u:get_objects('x*')", "0"},
        {"return names(u:get_objects_by_type('model'))", "g_b g"},
        {"return names(u:get_objects_by_type('light'))", "lamp"},
        {"return names(u:get_objects_by_type('camera'))", "eye"},
        {"return names(u:get_objects_by_type('object3d'))", "g_b lamp g_a eye tree ribbon g"},
        {"return names(u:get_objects_by_type('lod'))", "tree"},
        {"return names(u:get_objects_by_type('custom_geometry'))", "ribbon"},
        {"return names(u:get_objects_by_type('material'))", "paint paint"},
    };
    ChannelCapture err(vko::ERR);
    expect_results(cases);
    EXPECT_EQ(err.text(), "");
    // An unknown kind gives an empty list and one log line, whereas a missing pattern below is a
    // script error.
    EXPECT_EQ(run("return #u:get_objects_by_type('foo')"), "0");
    EXPECT_EQ(err.text(), "[SceneModel::script_objects_by_type] Unknown type: foo\n");
    EXPECT_NE(error_of("u:get_objects()").find("bad argument #1 to 'get_objects'"), std::string::npos);
}

} // namespace
