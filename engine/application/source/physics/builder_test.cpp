#include "physics/builder.h"

#include "physics/physicssettings.h"
#include "physics/pose.h"
#include "tests/support/channelcapture.h"
#include "veskox/config/node.h"
#include "veskox/render/model.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/script/scripthost.h"
#include "tests/support/mathscripts.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using vko::Vector3;
constexpr float PI = 3.14159265358979f;

// A scene object with a box of its own.
class Boxed : public vko::Object3D {
public:
    Boxed(const Vector3 &min, const Vector3 &max, float radius)
    {
        _volume.min = min;
        _volume.max = max;
        _volume.radius = radius;
        _volume.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return _volume; }

private:
    vko::BoundingVolume _volume;
};

void expect_near(const vko::px::Vec3 &a, const vko::px::Vec3 &b)
{
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// Objects placed off a body at (100, 0, 0): the fits sit in the body's frame.
struct Fits : ::testing::Test {
    vko::ShapeBuilder builder;
    Fits()
    {
        vko::Matrix4 body;
        body.set_translation({100, 0, 0});
        builder.set_matrix(body);
    }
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
    Boxed crate({-50, -25, -10}, {50, 25, 10}, 60), plank({0, -5, 0}, {40, 5, 0}, 20), pole({-10, -40, -20}, {10, 40, 20}, 45);
    place(crate, {130, 0, 0});
    place(plank, {100, 10, 0});
    place(pole, {100, 0, 50});
    vko::ShapeMeasures m;

    // "none": skin + 1 cm at the origin, whatever the object's size.
    auto point = builder.fit_point_sphere(crate, 7.0f, 2.5f, m);
    EXPECT_FLOAT_EQ(point->radius, 0.035f);
    expect_near(point->local_pose.t, {0.3f, 0, 0});
    EXPECT_FLOAT_EQ(m.extent, 0.01f);
    EXPECT_FLOAT_EQ(m.volume, 4.0f * PI * 1e-6f) << "4 pi r^3, not 4/3";

    auto sphere = builder.fit_sphere(crate, 1.0f, 2.5f, m);
    EXPECT_FLOAT_EQ(sphere->radius, 0.635f);
    EXPECT_FLOAT_EQ(m.extent, 0.61f);
    EXPECT_FLOAT_EQ(m.area, 4.0f * PI * 0.61f * 0.61f);

    // A flat object keeps padding + skin on its empty axis; the box sits at
    // the box's centre.
    auto flat = builder.fit_box(plank, 0.5f, 2.5f);
    expect_near(flat->dimensions, {0.23f, 0.08f, 0.03f});
    expect_near(flat->local_pose.t, {0.2f, 0.1f, 0});
    auto tight = builder.fit_box(plank, -20.0f, 2.5f);
    expect_near(tight->dimensions, {0.025f, 0.025f, 0.025f});

    // Half extents (10, 40, 20), padding 0, skin 2.5: radius 12.5 cm along y,
    // ends 30 cm either side of the centre.
    auto capsule = builder.fit_capsule(pole, 0.0f, 2.5f, m);
    EXPECT_FLOAT_EQ(capsule->radius, 0.125f);
    EXPECT_FLOAT_EQ(capsule->height, 0.6f);
    expect_near(capsule->local_pose.t, {0, 0, 0.5f});
    expect_near(capsule->local_pose.M.column(1), {0, 1, 0});
    EXPECT_FLOAT_EQ(m.extent, 2 * 0.1f + 0.6f);
    EXPECT_NEAR(m.volume, (4.0f / 3.0f * PI * 0.1f + PI * 0.6f) * 0.01f, 1e-6f);
    // The frame is a rotation: x = y cross z.
    const vko::px::Mat33 &r = capsule->local_pose.M;
    expect_near(r.column(0), r.column(1).cross(r.column(2)));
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
    const Case cases[] = {
        {{30, 30, 10}, {1, 0, 0}, 0.125f, 0.4f},
        {{10, 30, 30}, {0, 1, 0}, 0.125f, 0.4f},
        {{20, 20, 20}, {1, 0, 0}, 0.225f, 0.0002f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.half);
        Boxed object(c.half * -1.0f, c.half, 0);
        place(object, {100, 0, 0});
        vko::ShapeMeasures m;
        auto capsule = builder.fit_capsule(object, 0.0f, 2.5f, m);
        EXPECT_FLOAT_EQ(capsule->radius, c.radius);
        EXPECT_NEAR(capsule->height, c.height, 1e-6f);
        expect_near(capsule->local_pose.M.column(1), vko::to_nx_vector(c.axis));
    }
}

vko::ShapeBuilder *scripted = nullptr;

class ScriptShapes : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        MathScriptTest::SetUp();
        lua_State *L = state();
        lua_register(L, "add_shape", [](lua_State *L) {
            scripted->add_script_shape(L, 1);
            return 0;
        });
        scripted = &builder;
    }
    std::string failure_of(const std::string &code)
    {
        lua_State *L = state();
        const int top = lua_gettop(L);
        std::string error = "none";
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
            error = lua_tostring(L, -1);
        lua_settop(L, top);
        return error;
    }
    vko::PhysicsSettings settings; // skin width 2.5
    vko::ShapeBuilder builder;
};

TEST_F(ScriptShapes, ShapesFromScriptArguments)
{
    ASSERT_EQ(failure_of("add_shape('sphere', 10)"), "none");
    ASSERT_EQ(builder.shapes().size(), 1u);
    const auto &sphere = static_cast<const vko::px::SphereShapeDesc &>(*builder.shapes()[0].desc);
    EXPECT_FLOAT_EQ(sphere.radius, 0.125f);
    EXPECT_FLOAT_EQ(sphere.density, 1000.0f);
    EXPECT_STREQ(sphere.name, "script_sphere");
    EXPECT_TRUE(builder.shapes()[0].enabled);
    EXPECT_NEAR(builder.mass(), 4.0f * PI * 0.001f * 1000.0f, 1e-3f) << "about 12.57 kg";
    EXPECT_FLOAT_EQ(builder.largest_extent(), 0.1f);

    ASSERT_EQ(failure_of("add_shape('box', Vector3(10, 20, 30))"), "none");
    const auto &box = static_cast<const vko::px::BoxShapeDesc &>(*builder.shapes()[1].desc);
    expect_near(box.dimensions, {0.125f, 0.225f, 0.325f});
    EXPECT_NEAR(builder.volume(), 4.0f * PI * 0.001f + 8 * 0.125f * 0.225f * 0.325f, 1e-6f);

    ASSERT_EQ(failure_of("add_shape('capsule', Vector3(0, 0, 0), Vector3(0, 0, 60), 10)"), "none");
    const auto &capsule = static_cast<const vko::px::CapsuleShapeDesc &>(*builder.shapes()[2].desc);
    EXPECT_FLOAT_EQ(capsule.radius, 0.1f) << "no skin added";
    EXPECT_FLOAT_EQ(capsule.height, 0.6f);
    expect_near(capsule.local_pose.t, {0, 0, 0.3f});
    expect_near(capsule.local_pose.M.column(1), {0, 0, 1});

    // P0 = P1: height 0 and a zero axis.
    ASSERT_EQ(failure_of("add_shape('capsule', Vector3(5, 5, 5), Vector3(5, 5, 5), 10)"), "none");
    const auto &ball = static_cast<const vko::px::CapsuleShapeDesc &>(*builder.shapes()[3].desc);
    EXPECT_EQ(ball.height, 0.0f);
    expect_near(ball.local_pose.M.column(1), {0, 0, 0});
    EXPECT_EQ(builder.bounds_max(), (Vector3{-1, -1, -1})) << "script shapes leave the bounds empty";
}

TEST_F(ScriptShapes, BadShapesAddNothing)
{
    EXPECT_NE(failure_of("add_shape('cone', 10)").find("Unknown shape type 'cone'"), std::string::npos);
    EXPECT_NE(failure_of("add_shape('box', 10)"), "none");
    EXPECT_TRUE(builder.shapes().empty());
    EXPECT_EQ(builder.mass(), 0.0f);

    // A negative radius gives an invalid sphere: dropped, but its measures
    // were counted already.
    ASSERT_EQ(failure_of("add_shape('sphere', -10)"), "none");
    EXPECT_TRUE(builder.shapes().empty());
    EXPECT_EQ(builder.mass(), 0.0f);
    EXPECT_NEAR(builder.area(), 4.0f * PI * 0.01f, 1e-6f);
}

} // namespace

namespace {

// Body elements over a model's objects: a crate box of 100 x 50 x 20 cm at
// (0, 0, 100), a lid inside it and a loose handle.
struct BodyElements : ::testing::Test {
    vko::PhysicsSettings settings; // skin width 2.5, no materials
    vko::Model crate, lid, handle;
    vko::Object3D marker;
    std::vector<vko::Object3D *> objects{&crate, &lid, &handle, &marker};

    BodyElements()
    {
        struct Part {
            vko::Model *model;
            const char *name;
            Vector3 half, at;
        };
        for (const Part &p : {Part{&crate, "crate", {50, 25, 10}, {0, 0, 100}}, Part{&lid, "crate_lid", {40, 20, 2}, {0, 0, 110}},
                              Part{&handle, "handle", {5, 5, 5}, {80, 0, 100}}}) {
            p.model->set_name(vko::idstring(p.name));
            p.model->bounding_volume.min = p.half * -1.0f;
            p.model->bounding_volume.max = p.half;
            p.model->bounding_volume.radius = p.half.length();
            vko::Matrix4 m;
            m.set_translation(p.at);
            p.model->set_local_matrix(m);
            p.model->update_world_transform();
        }
        marker.set_name(vko::idstring("marker"));
        lid.link(&crate);
        vko::Matrix4 m;
        m.set_translation({0, 0, 10});
        lid.set_local_matrix(m);
        lid.update_world_transform();
    }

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
    for (const Case &c : {Case{"crate_body", {0.525f, 0.275f, 0.125f}}, Case{"ragdoll_arm", {0.505f, 0.255f, 0.105f}}}) {
        SCOPED_TRACE(c.body);
        vko::ShapeBuilder builder("units/crate.object");
        ASSERT_TRUE(builder.load_element(element("body", c.body, {{{"name", "crate"}, {"collision_type", "box"}}}), objects,
                                         nullptr));
        ASSERT_EQ(builder.shapes().size(), 1u);
        const auto &box = static_cast<const vko::px::BoxShapeDesc &>(*builder.shapes()[0].desc);
        expect_near(box.dimensions, vko::to_nx_vector(c.half));
        EXPECT_FLOAT_EQ(box.density, 1000.0f);
        EXPECT_NEAR(builder.area(), 1.6f, 1e-5f);
        EXPECT_NEAR(builder.volume(), 0.1f, 1e-6f);
        EXPECT_NEAR(builder.mass(), 100.0f, 1e-3f);
        EXPECT_EQ(builder.root(), &crate);
        EXPECT_LT((builder.bounds_max() - Vector3{50, 25, 10}).length(), 1e-3f);
        EXPECT_LT((builder.bounds_min() - Vector3{-50, -25, -10}).length(), 1e-3f);
        EXPECT_EQ(builder.body_template()->ray_types, 1u) << "a body leaves the phantom ray type";
        EXPECT_STREQ(box.name, "crate");
    }
}

TEST_F(BodyElements, NoneShapesCarryMassOnly)
{
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(
        element("body", "weight", {{{"name", "crate"}, {"collision_type", "none"}, {"mass", "50"}}}), objects, nullptr));
    ASSERT_EQ(builder.shapes().size(), 1u);
    EXPECT_FALSE(builder.shapes()[0].enabled);
    EXPECT_FLOAT_EQ(builder.mass(), 50.0f);
    EXPECT_FLOAT_EQ(static_cast<const vko::px::SphereShapeDesc &>(*builder.shapes()[0].desc).radius, 0.035f);
}

TEST_F(BodyElements, NamesMatchingNothingGiveNoBody)
{
    vko::testing::ChannelCapture warnings(vko::WRN);
    vko::ShapeBuilder builder("units/crate.object");
    EXPECT_FALSE(builder.load_element(
        element("body", "crate_body", {{{"name", "crate"}, {"type", "box"}}, {{"name", "wheel*"}}}), objects, nullptr));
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
    ASSERT_EQ(builder.shapes().size(), 3u);
    EXPECT_EQ(handle.parent(), &crate);
    EXPECT_LT((handle.world_matrix().translation() - Vector3{80, 0, 100}).length(), 1e-3f) << "kept in place";
    expect_near(builder.shapes()[2].desc->local_pose.t, {0.8f, 0, 0});
    EXPECT_EQ(warnings.text(), "[Body]  object handle not linked to root crate in crate_body\n"
                               "--> the object has been relinked to the root crate\n");
    // Not a model: no shape.
    vko::testing::ChannelCapture more(vko::WRN);
    ASSERT_TRUE(builder.load_element(element("body", "crate_body", {{{"name", "crate"}, {"type", "box"}}, {{"name", "marker"}, {"type", "box"}}}),
                                     objects, nullptr));
    EXPECT_NE(more.text().find("[BodyBuilder] Object marker is not a model. Cannot use it to create a body.\n"),
              std::string::npos);
}

TEST_F(BodyElements, PhantomsAreKeyframedAndCollideWithNothing)
{
    vko::ShapeBuilder builder("units/crate.object");
    ASSERT_TRUE(builder.load_element(element("phantom", "trigger", {{{"name", "crate"}, {"type", "sphere"}}}), objects, nullptr));
    EXPECT_TRUE(builder.phantom);
    const vko::BodyTemplate &t = *builder.body_template();
    EXPECT_EQ(t.ray_types, 2u);
    EXPECT_TRUE(t.flags & vko::BodyTemplate::NO_COLLISION);
    EXPECT_FALSE(t.flags & (vko::BodyTemplate::PUSHED_BY_MOVER | vko::BodyTemplate::COLLIDES_WITH_WHEELS));
    EXPECT_EQ(t.motion, vko::BodyTemplate::MOTION_KEYFRAMED);
    EXPECT_EQ(builder.template_name, vko::idstring("trigger"));
}

} // namespace
