#include "physics/builder.h"

#include "physics/physicssettings.h"
#include "physics/pose.h"
#include "veskox/scene/object3d.h"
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
