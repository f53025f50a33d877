/*
 * Checks the shape builder from single fits up to shapes on a live actor. The first tests call the
 * fits on hand-made boxes, the next feed it script arguments through Lua, then body and phantom
 * elements over a crate's objects, and the last cook meshes from model geometry, switch shapes on
 * an actor and draw. Objects go in as centimetres while descriptions are expected in metres, with
 * the skin added to most shapes but mostly kept out of the measures. Fixtures own the physics
 * settings, whose 2.5 cm skin runs through the expected numbers. The mesh tests also need a scene
 * before shapes can be switched, and clear the mesh cache before that scene goes.
 */
#include "physics/builder.h"

#include "physics/collisionmeshdb.h"
#include "physics/physicssettings.h"
#include "physics/pose.h"
#include "physics/trifinder.h"
#include "settings/appenv.h"
#include "settings/context.h"
#include "platform/physx/actor.h"
#include "platform/physx/mesh.h"
#include "tests/support/channelcapture.h"
#include "tests/support/cookedphysicsfile.h"
#include "tests/support/crateobjects.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/scripttesting.h"
#include "tests/support/physicsworld.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmlswitches.h"
#include "veskox/config/node.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::Vector3;
constexpr float PI = 3.14159265358979f;

// A scene object with a box of its own.
class Boxed : public vko::Object3D {
public:
    // The radius is taken as given and need not match the corners: the crate of half extents (50,
    // 25, 10) has a half diagonal of about 56.8 but is given 60, so a fit reading the wrong one
    // shows up.
    Boxed(const Vector3 &min, const Vector3 &max, float radius)
    {
        _volume.min = min;
        _volume.max = max;
        _volume.radius = radius;
        // Both flags are set so that the same object serves the sphere fits, which read the
        // radius, and the box and capsule fits, which read the corners.
        _volume.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return _volume; }

private:
    vko::BoundingVolume _volume;
};

// The tolerance is absolute, 1e-5 in metres or a hundredth of a millimetre, so expected components
// of zero can be compared as well.
void expect_near(const vko::px::Vec3 &a, const vko::px::Vec3 &b)
{
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// Objects placed off a body at (100, 0, 0): the fits sit in the body's frame.
struct Fits : ::testing::Test {
    vko::ShapeBuilder builder;
    // The offset of 100 cm tells the frames apart: an object at x = 130 must come out at 0.3 m,
    // where a fit that forgot the body's matrix would give 1.3 m.
    Fits()
    {
        vko::Matrix4 body;
        body.set_translation({100, 0, 0});
        builder.set_matrix(body);
    }
    // These objects have no parent, so the local matrix is also the placement in the world; the
    // update carries it over before a fit reads it.
    void place(vko::Object3D &object, const Vector3 &at)
    {
        vko::Matrix4 m;
        m.set_translation(at);
        object.set_local_matrix(m);
        object.update_world_transform();
    }
};

TEST_F(Fits, SpheresBoxesAndCapsulesAroundObjects)
{
    // The plank has no extent along z and its box centre is off its origin, at (20, 0, 0); the
    // pole has three different half extents, which leaves no tie for the capsule's axis or
    // thickness.
    Boxed crate({-50, -25, -10}, {50, 25, 10}, 60), plank({0, -5, 0}, {40, 5, 0}, 20), pole({-10, -40, -20}, {10, 40, 20}, 45);
    place(crate, {130, 0, 0});
    place(plank, {100, 10, 0});
    place(pole, {100, 0, 50});
    vko::ShapeMeasures m;

    // "none": skin + 1 cm at the origin, whatever the object's size.
    auto point = builder.fit_point_sphere(crate, 7.0f, 2.5f, m);
    // Skin 2.5 + 1 = 3.5 cm. The padding of 7 is passed to show that it does not count here.
    EXPECT_FLOAT_EQ(point->radius, 0.035f);
    expect_near(point->local_pose.t, {0.3f, 0, 0});
    // The extent is that of the core without the skin: 1 cm.
    EXPECT_FLOAT_EQ(m.extent, 0.01f);
    EXPECT_FLOAT_EQ(m.volume, 4.0f * PI * 1e-6f) << "4 pi r^3, not 4/3";

    auto sphere = builder.fit_sphere(crate, 1.0f, 2.5f, m);
    // Bounding radius 60 + padding 1 + skin 2.5 = 63.5 cm. The measures below leave the skin out
    // but keep the padding, hence 61 cm.
    EXPECT_FLOAT_EQ(sphere->radius, 0.635f);
    EXPECT_FLOAT_EQ(m.extent, 0.61f);
    EXPECT_FLOAT_EQ(m.area, 4.0f * PI * 0.61f * 0.61f);

    // A flat object keeps padding + skin on its empty axis; the box sits at
    // the box's centre.
    auto flat = builder.fit_box(plank, 0.5f, 2.5f);
    // Half extents (20, 5, 0) with 0.5 + 2.5 added to each give (23, 8, 3) cm.
    expect_near(flat->dimensions, {0.23f, 0.08f, 0.03f});
    // The plank stands at (100, 10, 0) with its box centre 20 cm further along x; less the body's
    // (100, 0, 0) that is (20, 10, 0) cm.
    expect_near(flat->local_pose.t, {0.2f, 0.1f, 0});
    // A padding of -20 leaves 20 - 20 + 2.5 = 2.5 along x, but -12.5 and -17.5 along y and z.
    // Those two are raised to the skin, so the box never turns inside out.
    auto tight = builder.fit_box(plank, -20.0f, 2.5f);
    expect_near(tight->dimensions, {0.025f, 0.025f, 0.025f});

    // Half extents (10, 40, 20), padding 0, skin 2.5: radius 12.5 cm along y,
    // ends 30 cm either side of the centre.
    auto capsule = builder.fit_capsule(pole, 0.0f, 2.5f, m);
    EXPECT_FLOAT_EQ(capsule->radius, 0.125f);
    EXPECT_FLOAT_EQ(capsule->height, 0.6f);
    expect_near(capsule->local_pose.t, {0, 0, 0.5f});
    expect_near(capsule->local_pose.M.column(1), {0, 1, 0});
    // The measures use the core radius of 10 cm, not the 12.5 cm of the shape: 2 x 0.1 + 0.6 = 0.8
    // m.
    EXPECT_FLOAT_EQ(m.extent, 2 * 0.1f + 0.6f);
    // A ball of radius r plus a cylinder of height h, with r squared = 0.01 taken out of both
    // terms.
    EXPECT_NEAR(m.volume, (4.0f / 3.0f * PI * 0.1f + PI * 0.6f) * 0.01f, 1e-6f);
    // The frame is a rotation: x = y cross z.
    const vko::px::Mat33 &r = capsule->local_pose.M;
    expect_near(r.column(0), r.column(1).cross(r.column(2)));
    // The cross product above would still hold if x and z were scaled alike, so the length of z is
    // checked by itself.
    EXPECT_NEAR(r.column(2).magnitude(), 1.0f, 1e-6f);
}

// Ties: the capsule axis takes the earlier axis, the thickness the later.
TEST_F(Fits, CapsuleAxisTies)
{
    struct Case {
        Vector3 half;
        Vector3 axis;
        float radius, height;
    };
    // The first two cases have two longest axes each and a thinnest of 10: radius 10 + 2.5 cm,
    // height 2 x (30 - 10) = 40 cm. In the cube the longest and thinnest are equal, which would
    // make the height 2 x (20 - 20) = 0; the fit is expected to keep 0.02 cm instead, with the
    // axis still x.
    const Case cases[] = {
        {{30, 30, 10}, {1, 0, 0}, 0.125f, 0.4f},
        {{10, 30, 30}, {0, 1, 0}, 0.125f, 0.4f},
        {{20, 20, 20}, {1, 0, 0}, 0.225f, 0.0002f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.half);
        // The corners lie evenly about the origin, so the box centre adds nothing to the pose. The
        // radius of 0 has no bearing on the results, since a capsule is fitted from the box.
        Boxed object(c.half * -1.0f, c.half, 0);
        place(object, {100, 0, 0});
        vko::ShapeMeasures m;
        auto capsule = builder.fit_capsule(object, 0.0f, 2.5f, m);
        EXPECT_FLOAT_EQ(capsule->radius, c.radius);
        // The tolerance is far below the cube's height of 0.0002, so a height of exactly 0 would
        // still fail.
        EXPECT_NEAR(capsule->height, c.height, 1e-6f);
        expect_near(capsule->local_pose.M.column(1), vko::to_nx_vector(c.axis));
    }
}

// The builder that the Lua function add_shape fills. A function registered with Lua is a plain
// function pointer and its lambda can capture nothing, so the builder has to be reached through a
// variable outside it. It points into the running fixture and holds only as long as that does.
vko::ShapeBuilder *scripted = nullptr;

class ScriptShapes : public vko::testing::MathScriptTest {
protected:
    // The base set-up comes first because the registration needs the Lua state. The pointer is set
    // for each test anew, as every test has a fixture and a builder of its own.
    void SetUp() override
    {
        MathScriptTest::SetUp();
        lua_State *L = state();
        lua_register(L, "add_shape", [](lua_State *L) {
            // Lua counts arguments from 1, so the word naming the shape is argument 1 and its
            // numbers follow. The 0 returned tells Lua that there are no results.
            scripted->add_script_shape(L, 1);
            return 0;
        });
        scripted = &builder;
    }
    // Gives the text of the error the script raised, or "none" when it ran through. Callers
    // compare with "none" to be sure a shape was accepted without complaint.
    std::string failure_of(const std::string &code) { return vko::testing::error_of(state(), code); }
    // Never handed to the builder, yet its skin is in the results: a script radius of 10 cm
    // becomes 12.5. Being declared before the builder, it is also destroyed after it.
    vko::PhysicsSettings settings; // skin width 2.5
    vko::ShapeBuilder builder;
};

TEST_F(ScriptShapes, ShapesFromScriptArguments)
{
    ASSERT_EQ(failure_of("add_shape('sphere', 10)"), "none");
    ASSERT_EQ(builder.shapes().size(), 1u);
    // The cast is unchecked; it relies on shapes being appended in call order, so that place 0 is
    // the sphere just added, place 1 the box and so on.
    const auto &sphere = static_cast<const vko::px::SphereShapeDesc &>(*builder.shapes()[0].desc);
    EXPECT_FLOAT_EQ(sphere.radius, 0.125f);
    EXPECT_FLOAT_EQ(sphere.density, 1000.0f);
    EXPECT_STREQ(sphere.name, "script_sphere");
    EXPECT_TRUE(builder.shapes()[0].enabled);
    // Density 1000 times the volume of the core, whose radius is 0.1 m without skin.
    EXPECT_NEAR(builder.mass(), 4.0f * PI * 0.001f * 1000.0f, 1e-3f) << "about 12.57 kg";
    EXPECT_FLOAT_EQ(builder.largest_extent(), 0.1f);

    ASSERT_EQ(failure_of("add_shape('box', Vector3(10, 20, 30))"), "none");
    const auto &box = static_cast<const vko::px::BoxShapeDesc &>(*builder.shapes()[1].desc);
    // The vector holds half extents, each grown by the skin of 2.5 cm.
    expect_near(box.dimensions, {0.125f, 0.225f, 0.325f});
    // The measures run on from call to call, so the sphere's volume is still in the sum. The box
    // is counted with its skin, 0.125 x 0.225 x 0.325, while the sphere counted its core.
    EXPECT_NEAR(builder.volume(), 4.0f * PI * 0.001f + 8 * 0.125f * 0.225f * 0.325f, 1e-6f);

    ASSERT_EQ(failure_of("add_shape('capsule', Vector3(0, 0, 0), Vector3(0, 0, 60), 10)"), "none");
    const auto &capsule = static_cast<const vko::px::CapsuleShapeDesc &>(*builder.shapes()[2].desc);
    EXPECT_FLOAT_EQ(capsule.radius, 0.1f) << "no skin added";
    // The height is the distance between the two points, 60 cm, without the round ends. The pose
    // sits halfway between them and its y axis points from the first to the second.
    EXPECT_FLOAT_EQ(capsule.height, 0.6f);
    expect_near(capsule.local_pose.t, {0, 0, 0.3f});
    expect_near(capsule.local_pose.M.column(1), {0, 0, 1});

    // P0 = P1: height 0 and no axis, so the identity frame (a zero frame
    // would let the ball fall through everything).
    ASSERT_EQ(failure_of("add_shape('capsule', Vector3(5, 5, 5), Vector3(5, 5, 5), 10)"), "none");
    const auto &ball = static_cast<const vko::px::CapsuleShapeDesc &>(*builder.shapes()[3].desc);
    EXPECT_EQ(ball.height, 0.0f);
    expect_near(ball.local_pose.M.column(0), {1, 0, 0});
    expect_near(ball.local_pose.M.column(1), {0, 1, 0});
    expect_near(ball.local_pose.M.column(2), {0, 0, 1});
    // With both ends at one point the centre is that point, 5 cm along each axis.
    expect_near(ball.local_pose.t, {0.05f, 0.05f, 0.05f});
    // The corners still have their starting values, a maximum below the minimum, which is how
    // empty bounds are told.
    EXPECT_EQ(builder.bounds_max(), (Vector3{-1, -1, -1})) << "script shapes leave the bounds empty";
}

TEST_F(ScriptShapes, BadShapesAddNothing)
{
    // The word is looked up before anything is counted, so an unknown one leaves the builder as it
    // was.
    EXPECT_NE(failure_of("add_shape('cone', 10)").find("Unknown shape type 'cone'"), std::string::npos);
    // A box needs a vector; a plain number in its place is a script error and not a cube of that
    // size.
    EXPECT_NE(failure_of("add_shape('box', 10)"), "none");
    EXPECT_TRUE(builder.shapes().empty());
    EXPECT_EQ(builder.mass(), 0.0f);

    // A negative radius gives an invalid sphere: dropped, but its measures
    // were counted already.
    ASSERT_EQ(failure_of("add_shape('sphere', -10)"), "none");
    EXPECT_TRUE(builder.shapes().empty());
    // Mass is not among the measures counted early; it stays zero, while the area, with the radius
    // squared, comes to 4 pi x 0.01 even for -10 cm.
    EXPECT_EQ(builder.mass(), 0.0f);
    EXPECT_NEAR(builder.area(), 4.0f * PI * 0.01f, 1e-6f);
}

} // namespace

namespace {

// Body elements over the crate's objects.
struct BodyElements : ::testing::Test, vko::testing::CrateObjects {
    // With no materials listed, the density expected below is the plain 1000.
    vko::PhysicsSettings settings; // skin width 2.5, no materials

    // Builds the tree an object file would give: a node of the given kind with a name, and below
    // it one "object" child for each inner list of attributes. Values are set as strings, so the
    // loader has to parse them, which lets the tests pass words such as "nan" or "1e39".
    vko::Node element(const char *kind, const char *name, std::vector<std::vector<std::pair<const char *, const char *>>> children)
    {
        vko::Node node;
        node.set_name(vko::idstring(kind));
        node.set_parameter(vko::idstring("name"), std::string(name));
        for (const auto &attributes : children) {
            vko::Node &child = node.make_child(vko::idstring("object"));
            for (const auto &[key, value] : attributes)
                child.set_parameter(vko::idstring(key), std::string(value));
        }
        return node;
    }
};

TEST_F(BodyElements, BoxBodyMeasuresAndMass)
{
    struct Case {
        const char *body;
        Vector3 half;
    };
    // Both bodies use the same object and attributes and differ only in name. The crate's half
    // extents of (50, 25, 10) cm grow by the 2.5 cm skin in the first, but by 0.5 cm in the
    // second: the body's name alone changes the skin.
    for (const Case &c : {Case{"crate_body", {0.525f, 0.275f, 0.125f}}, Case{"ragdoll_arm", {0.505f, 0.255f, 0.105f}}}) {
        SCOPED_TRACE(c.body);
        vko::ShapeBuilder builder("units/crate.object");
        ASSERT_TRUE(builder.load_element(element("body", c.body, {{{"name", "crate"}, {"collision_type", "box"}}}), objects,
                                         nullptr));
        ASSERT_EQ(builder.shapes().size(), 1u);
        const auto &box = static_cast<const vko::px::BoxShapeDesc &>(*builder.shapes()[0].desc);
        expect_near(box.dimensions, vko::to_nx_vector(c.half));
        EXPECT_FLOAT_EQ(box.density, 1000.0f);
        // The measures are those of the bare box of 1 x 0.5 x 0.2 m: area 2 x (0.5 + 0.2 + 0.1) =
        // 1.6, volume 0.1, mass 100 kg at density 1000. They are the same for both skins, unlike
        // those of a box from a script, which include it.
        EXPECT_NEAR(builder.area(), 1.6f, 1e-5f);
        EXPECT_NEAR(builder.volume(), 0.1f, 1e-6f);
        EXPECT_NEAR(builder.mass(), 100.0f, 1e-3f);
        EXPECT_EQ(builder.root(), &crate);
        // The bounds are in centimetres and without skin, unlike the description's dimensions.
        EXPECT_LT((builder.bounds_max() - Vector3{50, 25, 10}).length(), 1e-3f);
        EXPECT_LT((builder.bounds_min() - Vector3{-50, -25, -10}).length(), 1e-3f);
        EXPECT_EQ(builder.body_template()->ray_types, 1u) << "a body leaves the phantom ray type";
        EXPECT_STREQ(box.name, "crate");
    }
}

// An empty type is no type, as if it were not given.
TEST_F(BodyElements, NoneShapesCarryMassOnly)
{
    // Three ways to end up with no type: the word itself, an empty collision type and an empty
    // plain type. All must give the same disabled shape.
    for (auto [key, type] : {std::pair{"collision_type", "none"}, {"collision_type", ""}, {"type", ""}}) {
        SCOPED_TRACE(std::string(key) + "=" + type);
        vko::ShapeBuilder builder("units/crate.object");
        ASSERT_TRUE(builder.load_element(element("body", "weight", {{{"name", "crate"}, {key, type}, {"mass", "50"}}}),
                                         objects, nullptr));
        ASSERT_EQ(builder.shapes().size(), 1u);
        // The shape is kept in the list but marked disabled, so its mass reaches the body while
        // the shape itself is taken off the actor later.
        EXPECT_FALSE(builder.shapes()[0].enabled);
        EXPECT_FLOAT_EQ(builder.mass(), 50.0f);
        // The point sphere again: 2.5 + 1 cm, whatever the size of the crate.
        EXPECT_FLOAT_EQ(static_cast<const vko::px::SphereShapeDesc &>(*builder.shapes()[0].desc).radius, 0.035f);
    }
}

// An empty collision type is logged and leaves the shape to the "type"
// attribute, else to none: the word list's end is no word.
TEST_F(BodyElements, CollisionTypeWords)
{
    const char *const unknown_empty = "[xml_parameter] No such parameter p= for node object\n";
    const struct {
        const char *collision_type, *type;
        vko::px::ShapeType shape;
        bool enabled;
        const char *err;
    } cases[] = {
        {"box", nullptr, vko::px::SHAPE_BOX, true, ""},
        {"", nullptr, vko::px::SHAPE_SPHERE, false, unknown_empty},
        {"", "box", vko::px::SHAPE_BOX, true, unknown_empty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("collision_type=\"") + c.collision_type + "\"" + (c.type ? " type" : ""));
        std::vector<std::pair<const char *, const char *>> attributes{
            {"name", "crate"}, {"collision_type", c.collision_type}, {"mass", "50"}}; // a none shape needs a mass
        // A missing attribute and an empty one are different cases here, so "type" is set only
        // when the case has one.
        if (c.type)
            attributes.push_back({"type", c.type});
        // The capture has to start before the element is loaded, as the complaint is written
        // during loading.
        vko::testing::ChannelCapture err(vko::ERR);
        vko::ShapeBuilder builder("units/crate.object");
        ASSERT_TRUE(builder.load_element(element("body", "crate_body", {attributes}), objects, nullptr));
        ASSERT_EQ(builder.shapes().size(), 1u);
        EXPECT_EQ(builder.shapes()[0].desc->type(), c.shape);
        EXPECT_EQ(builder.shapes()[0].enabled, c.enabled);
        // The whole text is compared, so the case with a proper word also proves that nothing is
        // logged.
        EXPECT_EQ(err.text(), c.err);
    }
}

// What no body can be made of refuses the element, and with it the object
// file, as a DataError: a word of no shape kind, a shape whose numbers are
// not finite, a template number that is not one.
TEST_F(BodyElements, ElementsNoBodyCanBeMadeOfAreDataErrors)
{
    using Attributes = std::vector<std::pair<const char *, const char *>>;
    const char *const invalid = "[BodyBuilder] Could not create a valid shape from crate in units/crate.object";
    // The body's own attributes and those of its one child are kept apart, because template
    // numbers are read from the first and shape numbers from the second. The third case shows that
    // a known collision type does not hide an unknown "type". The value 1e39 is a good number as
    // text but passes the largest float, about 3.4e38, so it counts as infinite.
    const struct {
        const char *what;
        Attributes body, shape;
        const char *refusal;
    } cases[] = {
        {"an unknown collision type", {}, {{"collision_type", "cube"}},
         "[BodyBuilder] Unknown collision_type \"cube\" of object crate"},
        {"an unknown type", {}, {{"type", "cube"}}, "[BodyBuilder] Unknown type \"cube\" of object crate"},
        {"an unknown word beside a known one", {}, {{"collision_type", "box"}, {"type", "cube"}},
         "[BodyBuilder] Unknown type \"cube\" of object crate"},
        {"a box padded by nan", {}, {{"collision_type", "box"}, {"padding", "nan"}}, invalid},
        {"a box of infinite mass", {}, {{"collision_type", "box"}, {"mass", "inf"}}, invalid},
        {"a sphere whose skin is nan", {}, {{"collision_type", "sphere"}, {"skin_width", "nan"}}, invalid},
        {"infinite friction", {{"friction", "inf"}}, {{"collision_type", "box"}},
         "[BodyTemplate] friction=\"inf\" of body crate_body is not a finite number"},
        {"a restitution of nan", {{"restitution", "nan"}}, {{"collision_type", "box"}},
         "[BodyTemplate] restitution=\"nan\" of body crate_body is not a finite number"},
        {"a damping past the float range", {{"lin_damping", "1e39"}}, {{"collision_type", "box"}},
         "[BodyTemplate] lin_damping=\"1e39\" of body crate_body is not a finite number"},
        {"a friction direction with nan", {{"friction_direction", "1 nan 0"}}, {{"collision_type", "box"}},
         "[BodyTemplate] friction_direction=\"1 nan 0\" of body crate_body is not a finite number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Attributes shape{{"name", "crate"}};
        shape.insert(shape.end(), c.shape.begin(), c.shape.end());
        vko::Node body = element("body", "crate_body", {shape});
        // These go on the body element itself, not on its child.
        for (const auto &[key, value] : c.body)
            body.set_parameter(vko::idstring(key), std::string(value));
        // The source name is given with a backslash, yet the messages expected show a forward
        // slash: the builder turns it round, so messages read the same whichever way the path was
        // written.
        vko::ShapeBuilder builder("units\\crate.object");
        // Only a DataError is awaited here; the cooking tests further down await another type for
        // missing geometry.
        const std::string refusal =
            vko::testing::message_of<vko::DataError>([&] { builder.load_element(body, objects, nullptr); });
        // Only the end is compared, since the error may put text of its own in front.
        EXPECT_TRUE(refusal.ends_with(c.refusal)) << refusal;
    }
    // The same numbers, finite, make the body.
    vko::Node body = element("body", "crate_body", {{{"name", "crate"}, {"collision_type", "box"}, {"padding", "1"}}});
    // Guards against a check that refuses too much: friction and padding given as ordinary numbers
    // must load, and the friction must arrive in the template.
    body.set_parameter(vko::idstring("friction"), std::string("0.5"));
    vko::ShapeBuilder builder("units\\crate.object");
    ASSERT_TRUE(builder.load_element(body, objects, nullptr));
    EXPECT_EQ(builder.shapes().size(), 1u);
    EXPECT_FLOAT_EQ(builder.body_template()->friction, 0.5f);
}

// Editor-only bodies exist only when the context runs as the editor.
TEST_F(BodyElements, EditorOnlyBodiesNeedTheEditorContext)
{
    // Either attribute of the script element can make the context an editor: mode="editor" or
    // editor="true". Without the element, or in normal mode, the body is left out.
    const struct {
        const char *script;
        bool kept;
    } cases[] = {
        {"", false},
        {R"(<script mode="normal"/>)", false},
        {R"(<script mode="editor"/>)", true},
        {R"(<script editor="true"/>)", true},
    };
    vko::testing::SavedXMLSwitches xml_switches; // the Context sets them for the process
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        vko::testing::TempDir dir;
        dir.write("context.xml", std::string(R"(<context><windows disable_user_folder="true"/>)") + c.script +
                                     "</context>");
        // The context is opened by its bare file name, so the start directory must already point
        // at this case's own folder.
        AppEnv::instance()->set_start_directory(dir.path());
        // Has to stay alive until the element is loaded, since the loader asks the running context
        // whether it is the editor.
        Context context("context.xml");
        vko::Node body = element("body", "crate_body", {{{"name", "crate"}, {"collision_type", "box"}}});
        body.set_parameter(vko::idstring("editor_only"), std::string("true"));
        vko::ShapeBuilder builder("units/crate.object");
        // A body left out is a plain false and no error, so the rest of an object file can go on
        // loading.
        EXPECT_EQ(builder.load_element(body, objects, nullptr), c.kept);
    }
}

TEST_F(BodyElements, NamesMatchingNothingGiveNoBody)
{
    vko::testing::ChannelCapture warnings(vko::WRN);
    vko::ShapeBuilder builder("units/crate.object");
    // One child that matches nothing is enough to refuse the whole body, even though the first
    // child finds its crate.
    EXPECT_FALSE(builder.load_element(
        element("body", "crate_body", {{{"name", "crate"}, {"type", "box"}}, {{"name", "wheel*"}}}), objects, nullptr));
    // The warning lists the names that were there to choose from, straight after the pattern that
    // failed.
    EXPECT_EQ(warnings.text(), "[BodyTemplate] No matches for object wheel*crate crate_lid handle marker \n");
}

// A name with '*' takes every object it begins; the loose handle is
// relinked under the root and still becomes a shape.
TEST_F(BodyElements, LooseObjectsAreRelinkedUnderTheRoot)
{
    vko::testing::ChannelCapture warnings(vko::WRN);
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(element("body", "crate_body",
                                             {{{"name", "crate*"}, {"type", "box"}}, {{"name", "handle"}, {"type", "sphere"}}}),
                                     objects, nullptr));
    // The pattern takes crate and crate_lid, and the handle makes three; places follow the order
    // of the children, so the handle is at place 2.
    ASSERT_EQ(builder.shapes().size(), 3u);
    EXPECT_EQ(handle.parent(), &crate);
    // A new parent changes what the local matrix is relative to, so it must be worked out again
    // for the handle to stay where it was in the world.
    EXPECT_LT((handle.world_matrix().translation() - Vector3{80, 0, 100}).length(), 1e-3f) << "kept in place";
    // The pose is relative to the root: of the handle's (80, 0, 100) cm only the 80 along x is
    // left.
    expect_near(builder.shapes()[2].desc->local_pose.t, {0.8f, 0, 0});
    EXPECT_EQ(warnings.text(), "[Body]  object handle not linked to root crate in crate_body\n"
                               "--> the object has been relinked to the root crate\n");
    // Not a model: no shape.
    vko::testing::ChannelCapture more(vko::WRN);
    // An object that is no model costs only its own shape: the load still succeeds, where a name
    // matching nothing refuses the body.
    ASSERT_TRUE(builder.load_element(element("body", "crate_body", {{{"name", "crate"}, {"type", "box"}}, {{"name", "marker"}, {"type", "box"}}}),
                                     objects, nullptr));
    // Searched for and not compared whole, so other warnings of this load do not matter.
    EXPECT_NE(more.text().find("[BodyBuilder] Object marker is not a model. Cannot use it to create a body.\n"),
              std::string::npos);
}

TEST_F(BodyElements, PhantomsAreKeyframedAndCollideWithNothing)
{
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(element("phantom", "trigger", {{{"name", "crate"}, {"type", "sphere"}}}), objects, nullptr));
    EXPECT_TRUE(builder.phantom);
    const vko::BodyTemplate &t = *builder.body_template();
    // A phantom gets ray type 2 where a body has 1, so rays can ask for one kind without hitting
    // the other.
    EXPECT_EQ(t.ray_types, 2u);
    EXPECT_TRUE(t.flags & vko::BodyTemplate::NO_COLLISION);
    EXPECT_FALSE(t.flags & (vko::BodyTemplate::PUSHED_BY_MOVER | vko::BodyTemplate::COLLIDES_WITH_WHEELS));
    EXPECT_EQ(t.motion, vko::BodyTemplate::MOTION_KEYFRAMED);
    EXPECT_EQ(builder.template_name, vko::idstring("trigger"));
}

} // namespace

namespace {

// A model object over its own triangles (cm), its box taken from the
// positions, placed at `at`.
struct MeshModel {
    // The producers and the render atom hold pointers to members of this same struct, so it must
    // not be copied or moved once built. The model is declared last and so destroyed first, while
    // what it points to still exists.
    vko::Geometry geometry;
    vko::Topology topology;
    vko::TextureSpaceGP vertices;
    vko::TopologyIP indices;
    vko::Material material;
    vko::Model model;

    MeshModel(const char *name, const std::vector<Vector3> &positions, const std::vector<uint16_t> &list,
              uint32_t primitive_kind, const Vector3 &at)
        : topology(primitive_kind, uint32_t(list.size()))
    {
        // Positions must be the first channel and three floats wide, because they are copied below
        // as one block into channel 0.
        geometry.convert_to({{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT2, vko::SEM_UV0}},
                            uint32_t(positions.size()));
        std::memcpy(geometry.channel_data(0), positions.data(), positions.size() * sizeof(Vector3));
        topology.indices = list;
        vertices.set_geometry(&geometry);
        vertices.set_topology(&topology);
        indices.set_topology(&topology);
        std::vector<vko::RenderAtomRecord> atoms(1);
        atoms[0].geometry_producers = {&vertices};
        atoms[0].index_producer = &indices;
        // Three indices make a triangle, so the cube's 36 indices give 12.
        atoms[0].primitive_count = uint32_t(list.size() / 3);
        model.assign_materials(atoms, {&material});
        model.set_name(vko::idstring(name));
        vko::BoundingVolume &bv = model.bounding_volume;
        // The box starts from the first position and not from zero, which would stretch it to the
        // origin for a model lying away from it. The list of positions must therefore not be
        // empty.
        bv.min = positions[0];
        bv.max = positions[0];
        for (const Vector3 &p : positions) {
            bv.min = {std::min(bv.min.x, p.x), std::min(bv.min.y, p.y), std::min(bv.min.z, p.z)};
            bv.max = {std::max(bv.max.x, p.x), std::max(bv.max.y, p.y), std::max(bv.max.z, p.z)};
            // Measured from the model's origin, not from the centre of the box.
            bv.radius = std::max(bv.radius, p.length());
        }
        vko::Matrix4 m;
        m.set_translation(at);
        model.set_local_matrix(m);
        model.update_world_transform();
    }
};

// A cube of 100 cm, twelve triangles.
MeshModel *make_cube(std::deque<MeshModel> &models, const char *name)
{
    std::vector<Vector3> corners;
    // The three low bits of the number choose the signs of x, y and z: corner 5 is binary 101 and
    // lies at (50, -50, 50).
    for (int i = 0; i < 8; ++i)
        corners.push_back({i & 1 ? 50.0f : -50.0f, i & 2 ? 50.0f : -50.0f, i & 4 ? 50.0f : -50.0f});
    std::vector<uint16_t> list;
    // Each group names the four corners of a face in order around it and is cut along its
    // diagonal: 0, 2, 6, 4 becomes the triangles 0 2 6 and 0 6 4.
    for (auto [a, b, c, d] : {std::array{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}})
        list.insert(list.end(), {uint16_t(a), uint16_t(b), uint16_t(c), uint16_t(a), uint16_t(c), uint16_t(d)});
    // A deque does not move its elements when it grows at the end, so the pointer returned and the
    // pointers inside the model stay good as more models are added.
    return &models.emplace_back(name, corners, list, vko::CollisionMeshDB::TRIANGLE_LIST, Vector3{0, 0, 100});
}

// A drum of 48 sides: its hull has 96 vertices.
MeshModel *make_drum(std::deque<MeshModel> &models, const char *name)
{
    std::vector<Vector3> rings;
    // Vertices go in pairs, the upper ring at even numbers and the lower at odd ones, so side i
    // starts at 2 x i.
    for (int i = 0; i < 48; ++i) {
        float a = float(i) * 2.0f * PI / 48.0f;
        rings.push_back({50.0f * std::cos(a), 10, 50.0f * std::sin(a)});
        rings.push_back({50.0f * std::cos(a), -10, 50.0f * std::sin(a)});
    }
    std::vector<uint16_t> list;
    for (int i = 0; i < 48; ++i) {
        // The remainder closes the ring: side 47 has its top at 94 and its next at 0. Only the
        // wall gets triangles, but its 96 vertices are still corners of the hull.
        uint16_t top = uint16_t(2 * i), bottom = uint16_t(top + 1), next = uint16_t(2 * ((i + 1) % 48));
        list.insert(list.end(), {top, bottom, uint16_t(next + 1), top, uint16_t(next + 1), next});
    }
    return &models.emplace_back(name, rings, list, vko::CollisionMeshDB::TRIANGLE_LIST, Vector3{0, 0, 100});
}

// A 3 x 3 vertex floor, eight triangles; `kind` other than a list names a strip.
MeshModel *make_floor(std::deque<MeshModel> &models, const char *name, uint32_t kind)
{
    std::vector<Vector3> points;
    // Rows run along x, so vertex (x, z) has number z x 3 + x. The heights alternate between 0 and
    // 10 cm, which keeps the floor from being flat.
    for (int z = 0; z < 3; ++z)
        for (int x = 0; x < 3; ++x)
            points.push_back({float(x) * 100.0f, float((x + z) % 2) * 10.0f, float(z) * 100.0f});
    std::vector<uint16_t> list;
    for (int z = 0; z < 2; ++z)
        for (int x = 0; x < 2; ++x) {
            // The corner of a square with the lowest number. For x = 1, z = 1 that is 4, and the
            // two triangles are 4 7 5 and 5 7 8.
            uint16_t a = uint16_t(z * 3 + x);
            list.insert(list.end(), {a, uint16_t(a + 3), uint16_t(a + 1), uint16_t(a + 1), uint16_t(a + 3), uint16_t(a + 4)});
        }
    // The indices are the same for any kind, so a model named as a strip differs only in what its
    // topology says of itself.
    return &models.emplace_back(name, points, list, kind, Vector3{0, 0, 0});
}

// Convex and triangle-mesh shapes over model geometry, with the physics of
// a running game (skin width 2.5) and a scene that simulates on request
// (the queue runs at once only once a scene exists).
struct MeshShapes : ::testing::Test {
    vko::testing::PhysicsWorld world{"multithreaded=\"true\""};
    std::deque<MeshModel> models;

    // Made here and not in the tests, so that none can change shapes through the queue before a
    // scene exists.
    MeshShapes() { world.make_scene(); }
    // Runs before the members are destroyed, so the world is still there when cached meshes are
    // let go. Clearing the cache comes before the flush, so that releases it defers are carried
    // out too.
    ~MeshShapes() override
    {
        vko::CollisionMeshDB::clear_for_tests();
        vko::DeferredRelease::flush();
    }

    vko::Node element(const char *body, std::vector<std::pair<const char *, const char *>> attributes)
    {
        vko::Node node;
        node.set_name(vko::idstring("body"));
        node.set_parameter(vko::idstring("name"), std::string(body));
        vko::Node &child = node.make_child(vko::idstring("object"));
        for (const auto &[key, value] : attributes)
            child.set_parameter(vko::idstring(key), std::string(value));
        return node;
    }
    // Leaves the scene in the middle of a step with its results not yet fetched. A failed
    // assertion leaves only this helper, and the calling test goes on.
    void simulate()
    {
        world.scene->update(0.02f);
        world.scene->step();
        ASSERT_TRUE(world.scene->simulating());
    }
};

// A cube's hull: its eight corners pushed out by the skin along their
// directions from the centre, in the root frame; the mass from the box.
TEST_F(MeshShapes, ConvexShapesAreHullsGrownByTheSkin)
{
    MeshModel *cube = make_cube(models, "crate");
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(element("crate_body", {{"name", "crate"}, {"collision_type", "convex"}}),
                                     {&cube->model}, nullptr));
    ASSERT_EQ(builder.shapes().size(), 1u);
    const auto &convex = static_cast<const vko::px::ConvexShapeDesc &>(*builder.shapes()[0].desc);
    ASSERT_NE(convex.mesh, nullptr);
    EXPECT_EQ(convex.mesh->vertex_count(), 8u);
    // The twelve triangles are joined into the six flat faces of the cube.
    EXPECT_EQ(convex.mesh->polygon_count(), 6u);
    // Each corner moves 0.025 m along its diagonal, which is 0.025 / sqrt(3) on each axis: about
    // 0.5144 instead of 0.5.
    const float corner = 0.5f + 0.025f / std::sqrt(3.0f);
    const float *v = static_cast<const float *>(convex.mesh->vertex_base());
    // The vertices are read as one run of floats. By symmetry they all have the same size and
    // differ only in sign, so the order in which the cooker puts them does not matter.
    for (uint32_t i = 0; i < 3 * convex.mesh->vertex_count(); ++i)
        EXPECT_NEAR(std::fabs(v[i]), corner, 1e-5f) << i;
    // The vertices themselves are in the root's frame already, so the pose adds no offset.
    expect_near(convex.local_pose.t, {0, 0, 0});
    EXPECT_FLOAT_EQ(convex.density, 1000.0f);
    // A mass of -1 means not given, which leaves the weight to the density; the skin of -1 means
    // the settings' own, as the hull has been grown already.
    EXPECT_FLOAT_EQ(convex.mass, -1.0f);
    EXPECT_FLOAT_EQ(convex.skin_width, -1.0f);
    // One cubic metre at 1000: the cube before it was grown.
    EXPECT_NEAR(builder.mass(), 1000.0f, 0.1f);
    EXPECT_STREQ(convex.name, "crate");
}

// The layer's hull cooker gives the same hull twice: more than 32
// vertices is no shape, said once.
TEST_F(MeshShapes, HullsOfMoreThanThirtyTwoVerticesGiveNoShape)
{
    MeshModel *drum = make_drum(models, "drum");
    vko::testing::ChannelCapture warnings(vko::WRN);
    vko::ShapeBuilder builder("units/drum.object");
    // The body still loads; only the shape is missing, and with it the mass.
    ASSERT_TRUE(builder.load_element(element("drum_body", {{"name", "drum"}, {"type", "convex"}}), {&drum->model},
                                     nullptr));
    EXPECT_TRUE(builder.shapes().empty());
    EXPECT_EQ(builder.mass(), 0.0f);
    // Comparing the whole text proves that the warning comes once, although the cooker was tried
    // twice.
    EXPECT_EQ(warnings.text(), "[ShapeBuilder] Hull of drum in units/drum.object has more than 32 vertices or faces: no shape\n");
}

// A triangle mesh is cooked here unless an open cooked file holds it; the
// cooked file's mesh is the one its record gives.
TEST_F(MeshShapes, TriangleMeshesCookedHereOrReadFromTheCookedFile)
{
    // Three records in a row: one of another name that a search for "floor" has to pass over, then
    // two of that name told apart by their vertices, 3 more than the number given here: 5 and 8.
    std::string file;
    for (auto [name, extra] : {std::pair{"rock", 0u}, {"floor", 2u}, {"floor", 5u}})
        vko::testing::append_cooked_record(file, name, extra);
    // The archive reads straight from the string's memory, so the string must neither change nor
    // go away while the archive is in use.
    vko::Archive open("compiled/win32/units/floor.cok",
                      new vko::ConstMemoryDataStore(file.data(), uint32_t(file.size()), false), 0, file.size());
    // An archive that was never opened counts as none, and the mesh is cooked here.
    vko::Archive unopened("compiled/win32/units/floor.cok");
    // The last two cases depend on their order. They share the open archive, which is read onward
    // from where the last search stopped, so the first finds the floor record of 5 vertices and
    // the second the one of 8. Flag 1 is on every mesh here and two-sided adds 2, which gives 3.
    struct Case {
        const char *name;
        vko::Archive *cooked;
        const char *two_sided;
        uint32_t vertices;
        uint32_t mesh_flags;
    } cases[] = {
        {"cooked here", nullptr, "false", 9, 1},
        {"two-sided", nullptr, "true", 9, 3},
        {"unopened file", &unopened, "false", 9, 1},
        {"first floor record", &open, "false", 5, 1},
        {"read on: the second", &open, "true", 8, 3},
    };
    MeshModel *floor = make_floor(models, "floor", vko::CollisionMeshDB::TRIANGLE_LIST);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::ShapeBuilder builder("units/floor.object");
        ASSERT_TRUE(builder.load_element(
            element("floor_body", {{"name", "floor"}, {"type", "mesh_mopp"}, {"two_sided", c.two_sided}}),
            {&floor->model}, c.cooked));
        ASSERT_EQ(builder.shapes().size(), 1u);
        const auto &mesh = static_cast<const vko::px::TriangleMeshShapeDesc &>(*builder.shapes()[0].desc);
        ASSERT_NE(mesh.mesh, nullptr);
        EXPECT_EQ(mesh.mesh->vertex_count(), c.vertices);
        EXPECT_EQ(mesh.mesh_flags, c.mesh_flags);
        EXPECT_FLOAT_EQ(mesh.skin_width, 0.0f);
        EXPECT_FLOAT_EQ(mesh.density, 1.0f);
        EXPECT_FLOAT_EQ(mesh.mass, builder.mass()) << "a mesh carries its mass, not a density";
        EXPECT_GT(builder.mass(), 0.0f);
    }
    // Cooked here, in metres: the floor's far corner.
    vko::ShapeBuilder builder("units/floor.object");
    ASSERT_TRUE(builder.load_element(element("floor_body", {{"name", "floor"}, {"type", "mesh_mopp"}}), {&floor->model},
                                     nullptr));
    const auto &mesh = static_cast<const vko::px::TriangleMeshShapeDesc &>(*builder.shapes()[0].desc);
    EXPECT_EQ(mesh.mesh->flags(), vko::px::MESH_16_BIT_INDICES | vko::px::MESH_HARDWARE);
    const float *v = static_cast<const float *>(mesh.mesh->vertex_base());
    float far = 0;
    // Takes the largest of all coordinates together. The floor reaches 200 cm along x and z but
    // only 10 in height, so the answer is 2.0 m, with no skin added.
    for (uint32_t i = 0; i < 3 * mesh.mesh->vertex_count(); ++i)
        far = std::max(far, v[i]);
    EXPECT_FLOAT_EQ(far, 2.0f);
}

// Cooking makes meshes in the SDK: a running simulation is fetched first.
TEST_F(MeshShapes, CookingFetchesTheSimulationFirst)
{
    MeshModel *cube = make_cube(models, "crate");
    MeshModel *floor = make_floor(models, "floor", vko::CollisionMeshDB::TRIANGLE_LIST);
    struct Case {
        const char *type;
        vko::Model *model;
    } cases[] = {{"convex", &cube->model}, {"mesh_mopp", &floor->model}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Started anew for each case, because loading the case before has fetched the results and
        // ended the step.
        simulate();
        vko::ShapeBuilder builder("units/any.object");
        ASSERT_TRUE(builder.load_element(element("body", {{"name", c.model->name().c_str()}, {"type", c.type}}),
                                         {c.model}, nullptr));
        EXPECT_EQ(builder.shapes().size(), 1u);
        // Nothing in the test fetched the results, so the load must have done it.
        EXPECT_FALSE(world.scene->simulating());
    }
}

TEST_F(MeshShapes, MissingOrUnlistedGeometryRaises)
{
    // Has a name but no geometry: it is found as a model and fails only when its vertices are
    // asked for.
    vko::Model ghost;
    ghost.set_name(vko::idstring("ghost"));
    // One past the list's number stands for any kind that is not a list. The indices are the usual
    // ones, so the kind alone causes the refusal.
    MeshModel *strip = make_floor(models, "strip", vko::CollisionMeshDB::TRIANGLE_LIST + 1);
    struct Case {
        const char *type;
        vko::Model *model;
        std::string message;
    } cases[] = {
        {"convex", &ghost,
         "ga [ShapeBuilder::make_convex] Failed getting access to vertex and index data from model."},
        {"mesh_mopp", &ghost, "ga [ShapeBuilder::make_mesh] Failed getting access to vertex and index data from model."},
        {"mesh_mopp", &strip->model, "indices->type() == IndexProducer::TRIANGLE_LIST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        vko::ShapeBuilder builder("units/any.object");
        const std::string error = vko::testing::message_of<vko::ErrorWithCStack>([&] {
            builder.load_element(element("body", {{"name", c.model->name().c_str()}, {"type", c.type}}), {c.model},
                                 nullptr);
        });
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The error comes before an entry is appended, so no half-made shape stays behind.
        EXPECT_TRUE(builder.shapes().empty());
    }
}

} // namespace

namespace {

// Shapes switched by name on an actor made from every description.
TEST_F(MeshShapes, ShapesSwitchByNameOnTheActor)
{
    vko::PhysicsScene &scene = *world.scene;
    vko::ShapeBuilder builder("units/cart.object");
    // Entries are appended directly, without an element or models, since switching needs only a
    // name and a description. The two disabled ones stand at places 1 and 3, one in the middle and
    // one at the end.
    for (auto [name, enabled] : {std::pair{"chassis", true}, {"lid", false}, {"wheel", true}, {"ballast", false}}) {
        auto box = std::make_unique<vko::px::BoxShapeDesc>();
        box->dimensions = {0.5f, 0.5f, 0.5f};
        builder.add_entry(std::move(box), vko::idstring(name), enabled);
    }
    vko::px::BodyDesc body;
    vko::px::ActorDesc desc;
    desc.body = &body;
    desc.density = 1.0f;
    // The actor must get the shapes in the order of the entries, because the release below matches
    // them by place.
    for (const vko::ShapeBuilder::Entry &entry : builder.shapes())
        desc.shapes.push_back(entry.desc.get());
    vko::px::Actor *actor = scene.scene().create_actor(desc);
    ASSERT_NE(actor, nullptr);
    auto names = [&] {
        std::vector<std::string> list;
        for (uint32_t i = 0; i < actor->shape_count(); ++i)
            list.push_back(actor->shape(i)->name());
        return list;
    };
    // Goes from place 3 down to 1. Releasing the lid at 1 first would move the ballast from 3 to
    // 2, and the places would no longer fit the entries.
    builder.release_disabled_shapes(*actor);
    EXPECT_EQ(names(), (std::vector<std::string>{"chassis", "wheel"})) << "released from the last";

    // The steps build on each other, each starting from the shapes the last one left. A shape
    // enabled again goes to the end, so the lid is now behind the wheel.
    struct Step {
        bool enable;
        const char *shape;
        std::vector<std::string> after;
    } steps[] = {
        {true, "lid", {"chassis", "wheel", "lid"}},
        {true, "lid", {"chassis", "wheel", "lid"}},  // there already
        {true, "horn", {"chassis", "wheel", "lid"}}, // no such description
        {false, "chassis", {"wheel", "lid"}},
        {false, "chassis", {"wheel", "lid"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.enable ? "enable " : "release ") + s.shape);
        if (s.enable)
            builder.enable_shape(*actor, vko::idstring(s.shape));
        else
            builder.release_shape(*actor, vko::idstring(s.shape));
        // The scene is not simulating here, so the queue runs a change at once and the names can
        // be read straight after.
        EXPECT_EQ(names(), s.after);
    }
    // While the scene simulates the change waits for the fetch.
    simulate();
    builder.release_shape(*actor, vko::idstring("wheel"));
    builder.enable_shape(*actor, vko::idstring("ballast"));
    // Still the old list: both changes are waiting, and making them during the step would touch an
    // actor the simulation is using.
    EXPECT_EQ(names(), (std::vector<std::string>{"wheel", "lid"}));
    world.scene->fetch_results();
    // One fetch carries out both, the release of the wheel and the adding of the ballast.
    EXPECT_EQ(names(), (std::vector<std::string>{"lid", "ballast"}));
}

// A body whose only shape is "none" weighs its mass and keeps no shape
// once its actor is made.
TEST_F(MeshShapes, ANoneShapeLeavesTheActorWithoutShapes)
{
    MeshModel *cube = make_cube(models, "crate");
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(element("weight", {{"name", "crate"}, {"type", "none"}, {"mass", "50"}}),
                                     {&cube->model}, nullptr));
    vko::px::BodyDesc body;
    // Mass and inertia are given outright, so the actor does not depend on the shape for them and
    // keeps its 50 kg once that shape is gone.
    body.mass = builder.mass();
    body.mass_space_inertia = {1, 1, 1};
    vko::px::ActorDesc desc;
    desc.body = &body;
    desc.shapes.push_back(builder.shapes()[0].desc.get());
    vko::px::Actor *actor = world.scene->scene().create_actor(desc);
    ASSERT_NE(actor, nullptr);
    ASSERT_EQ(actor->shape_count(), 1u);
    builder.release_disabled_shapes(*actor);
    EXPECT_EQ(actor->shape_count(), 0u);
    EXPECT_FLOAT_EQ(actor->mass(), 50.0f);
}

// Every description is drawn, placed by the matrix, in the colour.
TEST_F(MeshShapes, DrawingDrawsEveryDescription)
{
    constexpr uint32_t COLOR = 0xff336699;
    MeshModel *cube = make_cube(models, "crate");
    MeshModel *floor = make_floor(models, "floor", vko::CollisionMeshDB::TRIANGLE_LIST);
    // A box is drawn by its 12 edges. Meshes are drawn triangle by triangle with three lines each,
    // so edges shared by two triangles count twice: 12 x 3 = 36 for the cube's hull and 8 x 3 = 24
    // for the floor. The last case adds up 12 + 24.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> children; // object, type
        size_t lines;
    } cases[] = {
        {"box", {{"crate", "box"}}, 12},
        {"convex cube: twelve hull triangles", {{"crate", "convex"}}, 36},
        {"floor mesh: eight triangles", {{"floor", "mesh_mopp"}}, 24},
        {"both", {{"crate", "box"}, {"floor", "mesh_mopp"}}, 36},
    };
    vko::Matrix4 place;
    place.set_translation({1000, 0, 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Node node;
        node.set_name(vko::idstring("body"));
        node.set_parameter(vko::idstring("name"), std::string("cart"));
        for (auto [object, type] : c.children) {
            vko::Node &child = node.make_child(vko::idstring("object"));
            child.set_parameter(vko::idstring("name"), std::string(object));
            child.set_parameter(vko::idstring("type"), std::string(type));
        }
        vko::ShapeBuilder builder("units/cart.object");
        // Both models are offered in every case, and the names in the children choose between
        // them.
        ASSERT_TRUE(builder.load_element(node, {&cube->model, &floor->model}, nullptr));
        vko::LineObject3D lines;
        builder.draw(place, COLOR, lines);
        const std::vector<vko::LineVertex> drawn = lines.thread_lines();
        // Two vertices for each line.
        EXPECT_EQ(drawn.size(), 2 * c.lines);
        vko::TriFinder::Box bounds;
        for (const vko::LineVertex &v : drawn) {
            EXPECT_EQ(v.color, COLOR);
            bounds.add(v.position);
        }
        if (c.children.size() == 1 && std::string(c.children[0].second) == "box") {
            // Drawn in centimetres again: 1000 + 50 + 2.5 along x, 50 + 2.5 along the others. The
            // crate's own place at z = 100 does not appear, as the shape is relative to the root
            // and the matrix given stands for the root.
            EXPECT_LT((bounds.max - Vector3{1052.5f, 52.5f, 52.5f}).length(), 1e-3f);
            EXPECT_LT((bounds.min - Vector3{947.5f, -52.5f, -52.5f}).length(), 1e-3f);
        }
    }
}

} // namespace
