/*
 * Checks constraints from their XML text through to moving bodies. The reading and building tests
 * run no simulation: text becomes a template, make_constraint turns that into a record, and
 * desc_of opens the joint description for comparison with worked numbers. The World tests use a
 * live scene, where add() instantiates elements against named fake bodies and returns the id by
 * which the manager is then asked about the joint. step() advances the scene and hands broken
 * joints over after the fetch. Bodies are placed in metres but XML pivots are in centimetres, so a
 * height of 2.5 is written 250.
 */
#include "physics/constraint.h"
#include "physics/constraintmanager.h"
#include "physics/physicsqueue.h"

#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"
#include "platform/physx/shape.h"
#include "tests/support/channelcapture.h"
#include "tests/support/physxworlds.h"
#include "veskox/config/node.h"
#include "veskox/math/quaternion.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <utility>
#include <string>

namespace vko {
namespace {

constexpr float PI = 3.1415927f;
using vko::testing::ChannelCapture;

// A quarter turn about y, times the inverse of a turn of 0.5 about z, times a
// turn of 1 about x (x, y, z, w), as scipy.spatial.transform.Rotation
// composes them: from_rotvec([0, pi/2, 0]) * from_rotvec([0, 0, 0.5]).inv()
// * from_rotvec([1, 0, 0]).
constexpr px::Quat WHEEL_HOLD{-0.174941f, -0.517382f, 0.481991f, -0.685125f};

// Equal as rotations: q and -q are the same turn.
void expect_same_turn(const px::Quat &a, const px::Quat &b)
{
    // A negative dot product means the two lie on opposite sides, so b is flipped before
    // comparing. For a = (0, 0, 0, 1) and b = (0, 0, 0, -1) the dot is -1 and w compares 1 with 1.
    const float sign = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(a.x, sign * b.x, 1e-5f);
    EXPECT_NEAR(a.y, sign * b.y, 1e-5f);
    EXPECT_NEAR(a.z, sign * b.z, 1e-5f);
    EXPECT_NEAR(a.w, sign * b.w, 1e-5f);
}

// A body over a layer actor; editable or hardware as a test says.
struct FakeBody : ConstraintBody {
    // Not owned. While it is null, constraint_actor() answers null and the body's place comes from
    // pose.
    px::Actor *actor = nullptr;
    // joins_world() is true when dynamic is false or editable is true; hw is what the hardware and
    // software mix is judged by.
    bool dynamic = true, editable = false, hw = false;
    idstring name;
    Matrix4 pose; // used when there is no actor

    px::Actor *constraint_actor() const override { return actor; }
    bool is_dynamic() const override { return dynamic; }
    bool joins_world() const override { return !dynamic || editable; }
    bool hardware() const override { return hw; }
    idstring body_name() const override { return name; }
    Matrix4 world_matrix() const override
    {
        if (!actor)
            return pose;
        // The layer's pose keeps its axes in columns and metres; the engine matrix keeps them in
        // rows and centimetres. Column r therefore becomes row r, and an actor at y = 2 answers a
        // translation of 200.
        const px::Pose p = actor->global_pose();
        Matrix4 m;
        for (int r = 0; r < 3; ++r)
            m.set_row(r, {p.M.column(r).x, p.M.column(r).y, p.M.column(r).z});
        m.set_translation({p.t.x * 100, p.t.y * 100, p.t.z * 100});
        return m;
    }
};

// Bodies and objects by name, none of them owned. A name that is not in the map answers null,
// which is how the tests bring about the missing body and missing object messages.
struct FakeScene : ConstraintScene {
    std::map<std::string, FakeBody *> bodies;
    std::map<std::string, Object3D *> objects;
    ConstraintBody *find_body(idstring n) const override
    {
        auto it = bodies.find(n.c_str());
        return it == bodies.end() ? nullptr : it->second;
    }
    const Object3D *find_object(idstring n) const override
    {
        auto it = objects.find(n.c_str());
        return it == objects.end() ? nullptr : it->second;
    }
    // The missing body message quotes this name, so the expected text in the tests has to say
    // crate as well.
    idstring unit_name() const override { return idstring("crate"); }
};

// The text needs one root element, which is why callers with several constraints wrap them in a
// parent.
Node parse(const std::string &xml)
{
    Node node;
    Node::parse(node, xml);
    return node;
}

// The parsed node is a temporary. The template holds its own ids and strings, so it can outlive
// the node.
ConstraintTemplate element(const std::string &xml) { return ConstraintTemplate::from_node(parse(xml)); }

// With no scene both sides are the world, and the identity model leaves vectors as they were
// written, so expected values can be read straight from the XML.
std::unique_ptr<Constraint> made(const std::string &xml, const ConstraintScene *scene = nullptr)
{
    return make_constraint(element(xml), scene, Matrix4::identity());
}

// The cast is unchecked: D must be the description type of the record's kind, and desc must not be
// null. The reference points into the record, so callers keep the record in a local while they use
// it.
template <class D>
const D &desc_of(const Constraint &c)
{
    return static_cast<const D &>(*c.desc);
}

// The tolerance applies to each component by itself, not to the distance between the points.
void expect_near(const px::Vec3 &a, const px::Vec3 &b, float tolerance = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(ConstraintReading, TheFourteenKindsMakeTheirJointTypes)
{
    // Several kinds share a layer type: the four hinges are all 1, and the fixed, wheel and
    // powered_prismatic kinds are 9, as opposed to 0 for the plain prismatic.
    const struct { const char *kind; int type; } cases[] = {
        {"ball_and_socket", 3}, {"hinge", 1}, {"limited_hinge", 1}, {"powered_hinge", 1}, {"motor_hinge", 1},
        {"stiff_spring", 6}, {"ragdoll", 3}, {"powered_ragdoll", 3}, {"soft_powered_ragdoll", 9},
        {"friction_ragdoll", 9}, {"fixed", 9}, {"powered_prismatic", 9}, {"wheel", 9}, {"prismatic", 0},
    };
    std::string xml = "<constraints>";
    for (const auto &c : cases)
        xml += std::string("<") + c.kind + " name=\"" + c.kind + "\" pivot=\"vector:0 10 0\" pivot_b=\"vector:0 20 0\"/>";
    // The unknown kind goes last so that templates().back() finds it and the indices before it
    // match the table.
    xml += "<slider name=\"unknown\"/></constraints>";
    const ConstraintsInit init = ConstraintsInit::from_node(parse(xml));
    // Reading keeps the unknown element as well, giving 14 + 1 = 15 templates. This must stop the
    // test on failure, as the loop below indexes by the table's size.
    ASSERT_EQ(init.templates().size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].kind);
        auto c = make_constraint(init.templates()[i], nullptr, Matrix4::identity());
        ASSERT_TRUE(c->desc);
        EXPECT_EQ(c->desc->type(), cases[i].type);
    }
    // An unknown kind still makes a record; it just carries no description.
    EXPECT_FALSE(make_constraint(init.templates().back(), nullptr, Matrix4::identity())->desc);
}

TEST(ConstraintReading, DefaultsChildrenAndVectors)
{
    Object3D marker;
    Matrix4 m;
    // Row 0 is the marker's x axis, so this quarter turn about z makes "xaxis:marker" read (0, 1,
    // 0).
    m.set_row(0, {0, 1, 0});
    m.set_row(1, {-1, 0, 0});
    m.set_translation({5, 6, 7});
    marker.set_world_matrix(m);
    marker.update_world_transform();
    FakeScene scene;
    scene.objects["marker"] = &marker;

    auto d = made("<ragdoll name=\"r\"/>");
    EXPECT_TRUE(d->enabled);
    // Templates hold degrees and records radians: -30 becomes about -0.5236.
    EXPECT_NEAR(d->twist_min, -30 * 0.017453292f, 1e-6f);
    EXPECT_NEAR(d->cone, 50 * 0.017453292f, 1e-6f);
    // The record's own initialiser is (0, 0, 1), so this value is supplied while the record is
    // made from a template without a twist axis.
    EXPECT_EQ(d->twist_axis, Vector3(0, 1, 0));
    EXPECT_FLOAT_EQ(d->spring_constant, 1000);
    EXPECT_FLOAT_EQ(d->min_restitution, 0.1f);

    // The element is read first and its children after it, so max_force goes 5, 7, 9. The
    // children's tag names play no part.
    auto c = made("<hinge name=\"h\" enable=\"false\" max_force=\"5\"><p max_force=\"7\"/><q max_force=\"9\"/></hinge>");
    EXPECT_FALSE(c->enabled);
    EXPECT_FLOAT_EQ(c->max_force, 9); // the last child's attribute wins

    ChannelCapture err(ERR);
    // Four cases in one element: an upper-case prefix that still matches, an axis taken from an
    // object, an object that does not exist, and text with no colon. The last two leave the
    // default, and the missing object is also reported.
    auto v = made("<hinge pivot=\"POSITION:marker\" axis=\"xaxis:marker\" twist_axis=\"zaxis:nothing\" "
                  "plane_axis=\"nocolon\"/>",
                  &scene);
    EXPECT_EQ(v->pivot, Vector3(5, 6, 7));
    EXPECT_EQ(v->axis, Vector3(0, 1, 0));
    EXPECT_EQ(v->twist_axis, Vector3(0, 1, 0)); // kept its default
    EXPECT_EQ(v->plane_axis, Vector3(0, 0, 1));
    EXPECT_NE(err.text().find("[SceneModelLoader:object]Cant find object \"nothing\""), std::string::npos);
}

TEST(ConstraintReading, MissingBodiesJoinTheWorldAndTheModelMatrixApplies)
{
    FakeBody a;
    FakeScene scene;
    scene.bodies["a"] = &a;
    // A quarter turn about z followed by a move of 100 along x, chosen so that a pivot and an axis
    // come out differently.
    Matrix4 model;
    model.set_row(0, {0, 1, 0});
    model.set_row(1, {-1, 0, 0});
    model.set_translation({100, 0, 0});
    ChannelCapture err(ERR);
    // The pivot (10, 0, 0) is turned to (0, 10, 0) and moved to (100, 10, 0). The axis (2, 0, 0)
    // is a direction: it is turned, not moved, and brought to unit length, giving (0, 1, 0).
    auto c = make_constraint(element("<hinge body_a=\"a\" body_b=\"gone\" target_a=\"nowhere\" pivot=\"vector:10 0 0\" "
                                     "axis=\"vector:2 0 0\"/>"),
                             &scene, model);
    EXPECT_EQ(c->body_a, &a);
    EXPECT_EQ(c->body_b, nullptr);
    // A missing target is reported and left null, so side A's frame falls back to its body.
    EXPECT_EQ(c->target_a, nullptr);
    EXPECT_EQ(c->pivot, Vector3(100, 10, 0));
    EXPECT_EQ(c->axis, Vector3(0, 1, 0));
    EXPECT_NE(err.text().find("[ConstraintManager] Cannot find body gone in unit crate to make constraint. Using "
                              "@world instead."),
              std::string::npos);
    EXPECT_NE(err.text().find("[ConstraintManager] Cannot find target object nowhere to make constraint."),
              std::string::npos);
    // The text "nan" reads as a float without complaint, so the check for finite angles when the
    // record is made is what raises.
    EXPECT_THROW(made("<limited_hinge name=\"bad\" min_angle=\"nan\"/>"), ErrorWithCStack);
}

TEST(ConstraintBuilding, TheNumbers)
{
    // Limits of -90 and 270 turn the normal by -90 degrees about the axis.
    auto lh = made("<limited_hinge axis=\"vector:0 0 1\" min_angle=\"-90\" max_angle=\"270\"/>");
    const auto &r = desc_of<px::RevoluteJointDesc>(*lh);
    // Low goes from -90 to -180 and high from 270 to 180: both move by the same -90 that turns the
    // normal, so the joint's physical range is unchanged.
    EXPECT_NEAR(r.limit.low.value, -PI, 1e-5f);
    EXPECT_NEAR(r.limit.high.value, PI, 1e-5f);
    EXPECT_EQ(r.flags, px::REVOLUTE_LIMIT_ENABLED);
    // The perpendicular of z is (0, 1, 0) ... turned by -90 about z: (1, 0, 0).
    expect_near(r.local_normal[0], {1, 0, 0});
    expect_near(r.local_axis[1], {0, 0, 1});

    auto ph = made("<powered_hinge min_angle=\"-45\" max_angle=\"45\" target_angle=\"30\" damping=\"3\"/>");
    const auto &p = desc_of<px::RevoluteJointDesc>(*ph);
    EXPECT_EQ(p.flags, 5u);
    EXPECT_NEAR(p.spring.target_value, 30 * 0.017453292f, 1e-6f);
    EXPECT_FLOAT_EQ(p.spring.damper, 3);
    // Limits past 180 degrees move low to -180, and the target moves with them.
    auto wide = made("<powered_hinge axis=\"vector:0 0 1\" min_angle=\"-90\" max_angle=\"270\" target_angle=\"30\"/>");
    const auto &wh = desc_of<px::RevoluteJointDesc>(*wide);
    EXPECT_NEAR(wh.limit.low.value, -PI, 1e-5f);
    // The target of 30 degrees takes the same turn of -90 as the limits and becomes -60, which is
    // -PI / 3. Left at 30 it would aim at a different physical angle.
    EXPECT_NEAR(wh.spring.target_value, -PI / 3, 1e-5f);

    auto ss = made("<stiff_spring pivot_a=\"vector:1 2 3\" pivot_b=\"vector:1 2 3\"/>");
    // The length is the distance between the two pivots. Here they coincide, so it is 0, and an
    // equal minimum and maximum leave the spring no play.
    EXPECT_EQ(desc_of<px::DistanceJointDesc>(*ss).max_distance, 0);
    EXPECT_EQ(desc_of<px::DistanceJointDesc>(*ss).min_distance, 0);
    EXPECT_EQ(desc_of<px::DistanceJointDesc>(*ss).flags, 3u);

    auto fx = made("<fixed projection=\"2\" breaking_threshold=\"50\" internal_collision=\"true\"/>");
    const auto &f = desc_of<px::D6JointDesc>(*fx);
    EXPECT_EQ(f.projection_mode, px::PROJECTION_POINT_MINDIST);
    // The distance is in metres, so 5 cm; the angle is in radians, about 2.5 degrees.
    EXPECT_FLOAT_EQ(f.projection_distance, 0.05f);
    EXPECT_FLOAT_EQ(f.projection_angle, 0.0436f);
    // One breaking threshold serves as the limit for both force and torque.
    EXPECT_FLOAT_EQ(f.max_force, 50);
    EXPECT_FLOAT_EQ(f.max_torque, 50);
    EXPECT_TRUE(f.joint_flags & px::JOINT_COLLISION_ENABLED);

    auto wv = made("<wheel target_velocity=\"5\"/>");
    const auto &w = desc_of<px::D6JointDesc>(*wv);
    EXPECT_EQ(w.twist_drive.drive_type, px::D6_DRIVE_VELOCITY);
    // A target velocity other than 0 selects the velocity drive, and its sign is reversed about
    // the drive's x axis.
    expect_near(w.drive_angular_velocity, {-5, 0, 0});
    EXPECT_EQ(w.z_motion, px::D6_MOTION_LIMITED);
    EXPECT_EQ(w.twist_motion, px::D6_MOTION_FREE);

    // With 0 it holds q conj(qa) qb: checked by turning vectors one rotation at a time.
    FakeBody a, b;
    // Neither body has an actor, so these rotations reach the builder through pose and
    // world_matrix().
    GQuat qa, qb;
    qa.set_axis_angle({0, 0, 1}, 0.5f);
    qb.set_axis_angle({1, 0, 0}, 1.0f);
    qa.to_matrix(a.pose);
    qb.to_matrix(b.pose);
    FakeScene scene;
    scene.bodies = {{"a", &a}, {"b", &b}};
    auto held = made("<wheel body_a=\"a\" body_b=\"b\"/>", &scene);
    const auto &h = desc_of<px::D6JointDesc>(*held);
    EXPECT_EQ(h.twist_drive.drive_type, px::D6_DRIVE_POSITION);
    const GQuat got(h.drive_orientation.x, h.drive_orientation.y, h.drive_orientation.z, h.drive_orientation.w);
    GQuat quarter;
    quarter.set_axis_angle({0, 1, 0}, PI / 2);
    // Comparing turned vectors is unaffected by the quaternion's sign and spells out the order: qb
    // first, then the inverse of qa, then the quarter turn. The comparison with WHEEL_HOLD
    // afterwards does not depend on GQuat's own conventions.
    for (const Vector3 v : {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0.3f, -0.2f, 0.9f)}) {
        const Vector3 want = quarter.rotate(qa.conjugate().rotate(qb.rotate(v))), have = got.rotate(v);
        EXPECT_NEAR((want - have).length(), 0, 1e-4f);
    }    expect_same_turn(h.drive_orientation, WHEEL_HOLD);
}

TEST(ConstraintBuilding, LimitNormalisation)
{
    // Apart from whole turns, both limits move by the returned angle. For 1 and 0.5, high first
    // becomes 0.5 + 2 PI, then both move by -PI - 1, to -PI and PI - 0.5. For 4 PI and 4 PI + 1,
    // whole turns are dropped and the normal stays, so the answer is 0.
    const struct { float low, high, want_low, want_high, turn; } cases[] = {
        {-0.5f, 0.5f, -0.5f, 0.5f, 0},
        {-PI / 2, 3 * PI / 2, -PI, PI, -PI / 2},
        {4 * PI, 4 * PI + 1, 0, 1, 0},
        {1, 0.5f, -PI, 0.5f - 1 + 2 * PI - PI, -PI - 1}, // high wraps above low first
        {1e30f, 1e30f, 0, 0, 0},                            // finishes for huge values
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.low);
        // The function writes its results through these, so it is given copies.
        float low = c.low, high = c.high;
        const float turn = normalise_limits(low, high);
        EXPECT_GE(low, -PI - 1e-4f);
        EXPECT_LE(high, PI + 1e-4f);
        // Near 1e30 neighbouring floats are far more than 2 PI apart, so taking off one turn at a
        // time would change nothing. For that case the test asks just that the call returns with
        // limits in range.
        if (c.low < 1e20f) {
            EXPECT_NEAR(low, c.want_low, 1e-4f);
            EXPECT_NEAR(high, c.want_high, 1e-4f);
            EXPECT_NEAR(turn, c.turn, 1e-4f);
        }
    }
}

TEST(ConstraintScripts, ArgumentCountsAndKinds)
{
    // For limited_hinge both 7 and 9 are refused and 8 passes. For ball_and_socket 2 is refused
    // but 5 passes, so its 3 is not an exact count. A hinge is refused for its kind, even with 8.
    const struct { const char *kind; int count; const char *error; } cases[] = {
        {"limited_hinge", 7, "[ConstraintManager] Need 8 arguments to make a limited hinge."},
        {"limited_hinge", 9, "[ConstraintManager] Need 8 arguments to make a limited hinge."},
        {"limited_hinge", 8, nullptr},
        {"ball_and_socket", 2, "[ConstraintManager] Need 3 arguments to make a ball and socket constraint."},
        {"ball_and_socket", 5, nullptr},
        {"hinge", 8, "[ConstraintManager] Can only script create limited hinge or ball_and_socket."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.count));
        try {
            check_scripted_constraint(idstring(c.kind), c.count);
            // Reached when nothing was raised, which is right just for the rows without an error
            // text.
            EXPECT_EQ(c.error, nullptr);
        } catch (const ErrorWithCStack &e) {
            ASSERT_NE(c.error, nullptr);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    const Vector3 pa(0, 100, 0), pb(0, 200, 0);
    auto b = make_ball_and_socket(idstring("b"), nullptr, nullptr, &pa, &pb);
    EXPECT_EQ(b->pivot_a, pa);
    EXPECT_EQ(b->pivot_b, pb);
    expect_near(b->desc->local_anchor[0], {0, 1, 0}); // pivot A anchors both sides
    EXPECT_EQ(b->axis, Vector3(0, 0, 1));
    // The script passes degrees, and an axis that need not have unit length.
    auto h = make_limited_hinge(idstring("h"), nullptr, nullptr, {}, {0, 0, 3}, -10, 10, 0.5f);
    EXPECT_EQ(h->kind, idstring("limited_hinge"));
    EXPECT_FLOAT_EQ(h->friction, 0.5f);
    EXPECT_NEAR(desc_of<px::RevoluteJointDesc>(*h).limit.high.value, 10 * 0.017453292f, 1e-6f);
    EXPECT_THROW(make_limited_hinge(idstring("h"), nullptr, nullptr, {}, {0, 0, 1}, NAN, 10, 0), ErrorWithCStack);
}

// A scene with gravity, and boxes made as bodies.
struct World : ::testing::Test, px::UserNotify {
    // The sdk takes references to the allocator and the output, so both are declared before it:
    // members are built in this order and destroyed in reverse.
    test::CountingAllocator allocator;
    test::RecordingOutput messages;
    px::Sdk sdk{allocator, messages};
    px::Scene *scene = nullptr;
    std::unique_ptr<ConstraintManager> manager;
    // Held by pointer so that a FakeBody keeps its address when the vector grows; model and the
    // records keep raw pointers to it.
    std::vector<std::unique_ptr<FakeBody>> bodies;
    FakeScene model;

    World()
    {
        px::SceneDesc desc;
        desc.gravity = {0, -9.81f, 0};
        desc.user_notify = this;
        scene = sdk.create_scene(desc);
        // The same length that step() passes to simulate().
        scene->set_timing(test::STEP, 1);
        manager = std::make_unique<ConstraintManager>(*scene);
    }
    ~World() override
    {
        // The manager refers to the scene, so it has to go first. Left to member destruction, it
        // would go after the scene had been released.
        manager.reset();
        sdk.release_scene(*scene);
    }
    std::vector<px::Joint *> broken; // handed to the manager after the fetch, as the world does
    // Called while results are being fetched, so it just notes the joint. Returning false leaves
    // the joint in being, as step() still passes this pointer to the manager.
    bool on_joint_break(px::Joint &joint) override
    {
        broken.push_back(&joint);
        return false;
    }
    void on_wake(px::Actor **, uint32_t) override {}
    void on_sleep(px::Actor **, uint32_t) override {}

    // The position, and half, which is half the box's edge, are in metres: 0.1 gives a 20 cm cube.
    FakeBody &body(const char *name, px::Vec3 at_metres, bool dynamic = true, float mass = 1.0f, float half = 0.1f)
    {
        px::BoxShapeDesc box;
        box.dimensions = {half, half, half};
        px::BodyDesc b;
        b.mass = mass;
        px::ActorDesc d;
        d.global_pose.t = at_metres;
        // The description points at the local box and body descriptions, so they must live until
        // create_actor returns.
        d.shapes = {&box};
        // Without a body description the layer makes a static actor, which is how a fixed body is
        // built here.
        if (dynamic)
            d.body = &b;
        auto fake = std::make_unique<FakeBody>();
        fake->actor = scene->create_actor(d);
        fake->dynamic = dynamic;
        fake->name = idstring(name);
        // A second body of the same name takes over the entry, so later elements find the newer
        // one.
        model.bodies[name] = fake.get();
        bodies.push_back(std::move(fake));
        return *bodies.back();
    }
    // Returns the id of the last element, so the text must hold at least one. Ids of earlier
    // elements in the same text are dropped.
    int add(const std::string &xml)
    {
        ConstraintsInit::Names names;
        ConstraintsInit::from_node(parse("<c>" + xml + "</c>")).instantiate(&model, Matrix4::identity(), names);
        return names.back().second;
    }
    void step(int count)
    {
        for (int i = 0; i < count; ++i) {
            scene->simulate(test::STEP);
            scene->fetch_results(px::ALL_FINISHED, true);
            // The list is taken and emptied before it is handled, so a break is passed on once.
            // The manager must recognise the joint as one of its own.
            for (px::Joint *joint : std::exchange(broken, {}))
                EXPECT_TRUE(manager->joint_broken(*joint));
        }
    }
    static px::Vec3 at(const FakeBody &b) { return b.actor->global_pose().t; }
};

TEST_F(World, IdsAreReusedAndChecked)
{
    body("a", {0, 1, 0});
    const int first = add("<ball_and_socket body_a=\"a\" body_b=\"@world\" pivot=\"vector:0 100 0\"/>");
    const int second = add("<ball_and_socket body_a=\"a\" body_b=\"@world\" pivot=\"vector:0 100 0\" enable=\"false\"/>");
    EXPECT_TRUE(manager->in_scene(first));
    EXPECT_FALSE(manager->in_scene(second));
    // The element has no name attribute, so the kind stands in for it.
    EXPECT_EQ(manager->name(first), idstring("ball_and_socket"));
    manager->remove(first);
    // The freed id is handed out again before a new one; the next add finds no gap and gets 2.
    EXPECT_EQ(add("<hinge body_a=\"a\" body_b=\"@world\"/>"), first);
    EXPECT_EQ(add("<hinge body_a=\"a\" body_b=\"@world\"/>"), 2);
    manager->remove(2);
    // An id just freed, a negative one and one beyond those in use must all raise the same check.
    for (int bad : {2, -1, 3}) {
        SCOPED_TRACE(bad);
        try {
            manager->remove(bad);
            ADD_FAILURE() << "no check";
        } catch (const ErrorWithCStack &e) {
            EXPECT_NE(std::string(e.what()).find("id>=0 && id<_constraints.capacity()"), std::string::npos);
        }
    }
    ChannelCapture wrn(WRN);
    // Enabling what is enabled and disabling what is disabled changes nothing and gives no
    // warning.
    manager->enable(first);
    manager->disable(second);
    EXPECT_TRUE(manager->in_scene(first));
    EXPECT_FALSE(manager->is_enabled(second));
    EXPECT_EQ(wrn.text(), "");
    manager->disable(first);
    EXPECT_FALSE(manager->in_scene(first));
    manager->enable(first);
    EXPECT_TRUE(manager->in_scene(first));
}

TEST_F(World, JointsHoldWhatTheySay)
{
    FakeBody &ball = body("ball", {0, 2, 0});
    FakeBody &hinged = body("hinged", {1, 2, 0});
    FakeBody &base = body("base", {3, 2, 0}, false);
    FakeBody &slider = body("slider", {3, 3, 0});
    FakeBody &welded = body("welded", {6, 2, 0});
    // With no body_b the other side is the world. The pivot is at 2.5 m and the ball at 2 m, so it
    // hangs on an arm of 0.5 m.
    const int ball_id = add("<ball_and_socket body_a=\"ball\" pivot=\"vector:0 250 0\"/>");
    const int hinge_id = add("<hinge body_a=\"hinged\" body_b=\"@world\" pivot=\"vector:100 250 0\"/>");
    // The limits are in centimetres along the axis: the slider may go 0.1 m down and 0.2 m up from
    // its start at y = 3.
    add("<prismatic body_a=\"base\" body_b=\"slider\" pivot=\"vector:300 300 0\" axis=\"vector:0 1 0\" "
        "min_limit=\"-10\" max_limit=\"20\"/>");
    add("<fixed body_a=\"base\" body_b=\"welded\" pivot=\"vector:600 200 0\"/>");
    const px::Vec3 welded_start = at(welded);
    slider.actor->add_force({0, 5000, 0});
    float slider_max = 0, slider_min = 0;
    for (int i = 0; i < 120; ++i) {
        // The slider has a mass of 1 and weighs about 9.8 N, so 400 N up for 15 frames and then
        // 400 N down drives it hard at both stops.
        if (i < 30)
            slider.actor->add_force({0, i < 15 ? 400.0f : -400.0f, 0});
        step(1);
        slider_max = std::max(slider_max, at(slider).y - 3);
        slider_min = std::min(slider_min, at(slider).y - 3);
        EXPECT_LT((at(ball) - px::Vec3{0, 2.5f, 0}).magnitude(), 0.5f + 0.01f);
        EXPECT_NEAR((at(hinged) - px::Vec3{1, 2.5f, 0}).magnitude(), 0.5f, 0.01f);
    }
    EXPECT_LT(slider_max, 0.2f + 0.02f);
    EXPECT_GT(slider_min, -0.1f - 0.02f);
    // Without this, a slider that never moved would pass both limit checks.
    EXPECT_GT(slider_max, 0.1f); // it was pushed into the upper limit
    expect_near(at(welded), welded_start, 0.01f);
    EXPECT_EQ(base.actor->global_pose().t, (px::Vec3{3, 2, 0}));
    EXPECT_TRUE(manager->in_scene(ball_id));
    // While hinged the body cannot sink below 2.5 - 0.5 = 2 m, so a height under 1.5 m shows that
    // the joint has really gone.
    manager->disable(hinge_id);
    step(60);
    EXPECT_LT(at(hinged).y, 1.5f); // falls once free
}

TEST_F(World, KindsHoldUnderLoad)
{
    // Each body hangs from the world; what is measured after every frame.
    struct Case {
        const char *name, *xml;
        // Run after each frame. The lambdas capture nothing, so the fixture is passed in.
        std::function<void(World &, int id, FakeBody &)> check;
    };
    // The ball's own anchor is carried by its pose and must stay at the pivot (0.5, 2.5, 0). The
    // hinge gets 2 degrees of slack over its 30. The spring's pivots are 1 m apart, with A at the
    // body's centre, so the centre must stay 1 m from (0, 3, 0).
    const Case cases[] = {
        {"ball anchors within 1 cm",
         "<ball_and_socket body_a=\"b\" body_b=\"@world\" pivot=\"vector:50 250 0\"/>",
         [](World &w, int id, FakeBody &b) {
             const px::Vec3 anchor = b.actor->global_pose() * w.manager->constraint(id).desc->local_anchor[0];
             EXPECT_LT((anchor - px::Vec3{0.5f, 2.5f, 0}).magnitude(), 0.01f);
         }},
        {"limited hinge inside its limits",
         "<limited_hinge body_a=\"b\" body_b=\"@world\" pivot=\"vector:-50 200 0\" min_angle=\"-30\" "
         "max_angle=\"30\"/>",
         [](World &w, int id, FakeBody &) {
             EXPECT_LE(std::fabs(w.manager->joint(id)->angle()), 32 * 0.017453292f);
         }},
        {"stiff spring keeps its distance",
         "<stiff_spring body_a=\"b\" body_b=\"@world\" pivot_a=\"vector:0 200 0\" pivot_b=\"vector:0 300 0\"/>",
         [](World &, int, FakeBody &b) { EXPECT_NEAR((at(b) - px::Vec3{0, 3, 0}).magnitude(), 1.0f, 0.01f); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBody &b = body("b", {0, 2, 0}, true, 1.0f, 0.25f);
        // A push along z, so the joints are loaded out of the x-y plane as well as by gravity.
        b.actor->set_linear_velocity({0, 0, 0.5f});
        const int id = add(c.xml);
        ASSERT_TRUE(manager->in_scene(id));
        for (int i = 0; i < 120; ++i) {
            step(1);
            c.check(*this, id, b);
        }
        // The constraint goes before the actor it joins, so no joint is left holding a released
        // actor.
        manager->remove(id);
        scene->release_actor(*b.actor);
    }
}

TEST_F(World, PoweredAndMotorHingesReachTheirTargets)
{
    FakeBody &spun = body("spun", {0, 2, 0});
    FakeBody &turned = body("turned", {3, 2, 0});
    // The pivot is at the body's centre and the axis is vertical, so gravity neither helps nor
    // hinders the turning.
    const int motor = add("<motor_hinge body_a=\"spun\" body_b=\"@world\" pivot=\"vector:0 200 0\" "
                          "axis=\"vector:0 1 0\" target_velocity=\"3\" max_force=\"100\"/>");
    // Limits of 170 degrees either way stay inside a half turn, so they are not shifted and the
    // target of 45 is kept as written.
    const int powered = add("<powered_hinge body_a=\"turned\" body_b=\"@world\" pivot=\"vector:300 200 0\" "
                            "axis=\"vector:0 1 0\" min_angle=\"-170\" max_angle=\"170\" target_angle=\"45\" "
                            "spring_constant=\"10\" damping=\"1\"/>");
    step(120);
    // The absolute value is taken, so the test does not fix the direction of turning.
    EXPECT_NEAR(std::fabs(manager->joint(motor)->velocity()), 3.0f, 0.15f);
    EXPECT_NEAR(std::fabs(manager->joint(powered)->angle()), 45 * 0.017453292f, 2 * 0.017453292f);
    (void)spun, (void)turned;
}

TEST_F(World, FixedSidesJoinTheWorldAndHardwareIsRefused)
{
    FakeBody &wall = body("wall", {0, 2, 0}, false);
    FakeBody &held = body("held", {0.5f, 2, 0});
    wall.actor = nullptr; // a fixed body without an actor still counts by its place
    wall.pose.set_translation({0, 200, 0});
    FakeBody &chip = body("chip", {5, 2, 0});
    chip.hw = true;
    body("soft", {6, 2, 0});
    ChannelCapture err(ERR);
    const int refused = add("<ball_and_socket body_a=\"chip\" body_b=\"soft\"/>");
    // Refusal keeps the constraint out of the scene but does not disable it: being enabled and
    // being in the scene are separate states.
    EXPECT_FALSE(manager->in_scene(refused));
    EXPECT_TRUE(manager->is_enabled(refused));
    EXPECT_NE(err.text().find("[Constraints] Cannot create constraint between hardware and software body chip soft"),
              std::string::npos);
    const int pending = add("<fixed body_a=\"wall\" body_b=\"held\" pivot=\"vector:25 200 0\"/>");
    EXPECT_FALSE(manager->in_scene(pending)); // a present body without an actor waits
    wall.actor = scene->create_actor([] {
        px::ActorDesc d;
        d.global_pose.t = {0, 2, 0};
        return d;
    }());
    // The joint is not made just because an actor has appeared; the manager is asked here to try
    // again.
    manager->refresh(pending);
    ASSERT_TRUE(manager->in_scene(pending));
    px::Actor *a0 = nullptr, *a1 = nullptr;
    manager->joint(pending)->actors(&a0, &a1);
    EXPECT_EQ(a0, nullptr); // the fixed side is the world
    EXPECT_EQ(a1, held.actor);
    step(120);
    expect_near(at(held), {0.5f, 2, 0}, 0.01f);
}

TEST_F(World, BreakingDisablesAndSetParameterRetunes)
{
    body("heavy", {0, 2, 0}, true, 50.0f);
    const int breaking =
        add("<ball_and_socket body_a=\"heavy\" body_b=\"@world\" pivot=\"vector:0 250 0\" breaking_threshold=\"10\"/>");
    // The body weighs about 50 * 9.81 = 490 N against a threshold of 10, so holding it up is
    // enough to break the joint.
    step(5);
    EXPECT_FALSE(manager->is_enabled(breaking));
    EXPECT_FALSE(manager->in_scene(breaking));
    step(5);
    EXPECT_FALSE(manager->is_enabled(breaking)); // stays disabled

    FakeBody &door = body("door", {10, 2, 0});
    const int powered = add("<powered_hinge body_a=\"door\" pivot=\"vector:1000 250 0\" min_angle=\"-170\" "
                            "max_angle=\"170\" damping=\"5\"/>");
    // The parameter is in degrees, as in the XML, and reaches the live spring in radians: 90
    // becomes PI / 2. The damper must survive the change.
    manager->set_parameter(powered, idstring("target_angle"), 90);
    EXPECT_NEAR(manager->joint(powered)->spring().target_value, PI / 2, 1e-6f);
    EXPECT_FLOAT_EQ(manager->joint(powered)->spring().damper, 5);
    // A value that is not finite raises before the spring is touched, so the target set earlier
    // still stands.
    EXPECT_THROW(manager->set_parameter(powered, idstring("target_angle"), NAN), ErrorWithCStack);
    EXPECT_NEAR(manager->joint(powered)->spring().target_value, PI / 2, 1e-6f);
    (void)door;
}


TEST_F(World, WheelsRetuneThroughThePhysicsQueue)
{
    FakeBody &hub = body("hub", {0, 2, 0}), &tyre = body("tyre", {0.5f, 2, 0});
    // Quaternions take half angles: these are 0.5 about z and 1 about x, the same turns as in the
    // held wheel above, so WHEEL_HOLD is the answer here too.
    hub.actor->set_global_orientation_quat({0, 0, std::sin(0.25f), std::cos(0.25f)});
    tyre.actor->set_global_orientation_quat({std::sin(0.5f), 0, 0, std::cos(0.5f)});
    const int wheel = add("<wheel body_a=\"hub\" body_b=\"tyre\" target_velocity=\"5\" max_force=\"20\"/>");
    // Reads back the joint itself and not the record's description. The result is copied out
    // because the saved description dies with the lambda.
    auto live = [&] {
        std::unique_ptr<px::JointDesc> d = manager->joint(wheel)->save_to_desc();
        return *static_cast<px::D6JointDesc *>(d.get());
    };
    PhysicsQueue &queue = *PhysicsQueue::instance();
    // The queue is shared beyond this test, so its mode is kept and put back at the end.
    const bool direct = queue.direct();
    queue.set_direct(false); // as while the scene simulates
    manager->set_parameter(wheel, idstring("target_velocity"), 0);
    manager->set_parameter(wheel, idstring("max_force"), 30);
    EXPECT_EQ(live().twist_drive.drive_type, px::D6_DRIVE_VELOCITY); // waiting in the queue
    // Both waiting changes are applied: a velocity of 0 turns the drive into one that holds a
    // position, and the force limit goes from 20 to 30.
    queue.run();
    EXPECT_EQ(live().twist_drive.drive_type, px::D6_DRIVE_POSITION);
    EXPECT_FLOAT_EQ(live().twist_drive.force_limit, 30);
    expect_same_turn(live().drive_orientation, WHEEL_HOLD);
    // Going back to a velocity other than 0 must switch the drive type again, not just its number.
    manager->set_parameter(wheel, idstring("target_velocity"), 5);
    queue.run();
    EXPECT_EQ(live().twist_drive.drive_type, px::D6_DRIVE_VELOCITY);
    expect_near(live().drive_angular_velocity, {-5, 0, 0});
    queue.set_direct(direct);
}

} // namespace
} // namespace vko
