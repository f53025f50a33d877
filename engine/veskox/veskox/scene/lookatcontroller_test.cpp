// Aiming channels: the frames they build from the animated object and its
// target, the degenerate frames that fall back to no rotation, and the
// local frames they give under a parent.

#include "veskox/scene/lookatcontroller.h"

#include "tests/support/mathcheck.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/scene/ikchain.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/scene/object3d.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using vko::Matrix4;
using vko::Vector3;

constexpr float HALF_PI = 1.5707964f;

// Rows 0 to 2 as given, no translation.
Matrix4 frame(const Vector3 &r0, const Vector3 &r1, const Vector3 &r2)
{
    return Matrix4(r0, r1, r2, Vector3());
}

Matrix4 euler(float a, float b, float c)
{
    Matrix4 m;
    m.set_euler(a, b, c);
    return m;
}

float determinant(const Matrix4 &m)
{
    return dot(m.row(0), cross(m.row(1), m.row(2)));
}

// An animated object, its target and a parent it may be linked to.
struct Scene : ::testing::Test {
    vko::Object3D parent;
    vko::Object3D animated;
    vko::Object3D target;
    vko::Object3D up_object;

    void place(vko::Object3D &object, const Vector3 &p, const Matrix4 &rotation = Matrix4())
    {
        Matrix4 m = rotation;
        m.set_translation(p);
        object.set_local_matrix(m);
    }
    void update()
    {
        for (vko::Object3D *o : {&parent, &animated, &target, &up_object})
            o->update_animation();
    }
};

using LookAt = Scene;

TEST_F(LookAt, AimsRowTwoAwayFromTheTargetAndRollsAboutIt)
{
    vko::LookAtRotationController aim;
    vko::ConstFloatController roll;
    aim.target = &target;
    aim.origin = &animated;
    struct Case {
        const char *what;
        Vector3 object, goal;
        float roll; // none when NaN
        Matrix4 expected;
    } cases[] = {
        // d = (0, 1, 0): s = z × d = -x, u = d × s = z.
        {"level", {0, 0, 0}, {0, -5, 0}, NAN, frame({-1, 0, 0}, {0, 0, 1}, {0, 1, 0})},
        {"level, roll 0 channel", {0, 0, 0}, {0, -5, 0}, 0.0f, frame({-1, 0, 0}, {0, 0, 1}, {0, 1, 0})},
        // The roll-free rows turned by 90 degrees about row 2.
        {"roll a quarter turn", {0, 0, 0}, {0, -5, 0}, HALF_PI, frame({0, 0, 1}, {1, 0, 0}, {0, 1, 0})},
        // d = (1, 0, 0): s = z × x = y, u = x × y = z.
        {"away from the origin", {3, 4, 0}, {1, 4, 0}, NAN, frame({0, 1, 0}, {0, 0, 1}, {1, 0, 0})},
        // d = (1, 0, 1)/√2: s = normalise(z × d) = y, u = d × y.
        {"from below", {0, 0, 0}, {-1, 0, -1}, NAN,
         frame({0, 1, 0}, {-0.70710677f, 0, 0.70710677f}, {0.70710677f, 0, 0.70710677f})},
        // Straight along the up vector: no side axis, no rotation.
        {"target straight below", {0, 0, 0}, {0, 0, -4}, NAN, Matrix4()},
        {"target straight above", {1, 1, 1}, {1, 1, 9}, NAN, Matrix4()},
        // Closer than the normalisation limit: d is zero.
        {"target on the object", {1, 2, 3}, {1, 2, 3.00001f}, NAN, Matrix4()},
        // v × d of length 0.0005 is an axis; of 0.00005 it is zero, and so
        // is the frame's side row: no rotation.
        {"target just off the up vector", {0, 0, 0}, {-0.005f, 0, -10}, NAN,
         frame({0, 1, 0}, {-1, 0, 0.0005f}, {0.0005f, 0, 1})},
        {"target nearer the up vector than the limit", {0, 0, 0}, {-0.0005f, 0, -10}, NAN, Matrix4()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        place(animated, c.object);
        place(target, c.goal);
        update();
        aim.roll = std::isnan(c.roll) ? nullptr : &roll;
        roll.value = std::isnan(c.roll) ? 0.0f : c.roll;
        Matrix4 out = euler(1, 2, 3); // replaced
        aim.evaluate_matrix(0.0f, out);
        EXPECT_ALL_NEAR(out, c.expected, 1e-6f);
        vko::GQuat q;
        aim.evaluate(0.0f, q);
        EXPECT_ALL_NEAR(vko::rotation_matrix(q), c.expected, 2e-6f);
    }
}

TEST_F(LookAt, UnderAParentGivesTheLocalFrame)
{
    vko::LookAtRotationController aim;
    aim.target = &target;
    aim.origin = &animated;
    const Matrix4 turn = euler(0.3f, -0.7f, 1.9f);
    place(parent, {10, 0, 2}, turn);
    place(animated, {0, 2, 0});
    ASSERT_TRUE(animated.link(&parent));
    place(target, {-3, 5, 1});
    update();

    Matrix4 local;
    aim.evaluate_matrix(0.0f, local);
    // The world frame the channel aims with, from the object's world position.
    const Vector3 d = (animated.position() - target.position()).normalized();
    const Vector3 s = cross(Vector3(0, 0, 1), d).normalized();
    const Matrix4 world = frame(s, cross(d, s), d);
    Matrix4 rotation_only = parent.world_matrix();
    rotation_only.set_translation({});
    Matrix4 recombined = local;
    recombined.set_translation({});
    EXPECT_ALL_NEAR(recombined * rotation_only, world, 2e-6f);
    // The fourth column is reset; the translation row is the inverse parent's.
    Matrix4 inverse = parent.world_matrix();
    inverse.invert();
    EXPECT_ALL_NEAR(local.translation(), inverse.translation(), 1e-5f);
    EXPECT_EQ(local.m[0][3], 0.0f);
    EXPECT_EQ(local.m[3][3], 1.0f);

    // Set as the object's rotation channel, the object ends up facing so.
    animated.set_controller(1, &aim);
    animated.update_animation();
    Matrix4 applied = animated.world_matrix();
    applied.set_translation({});
    EXPECT_ALL_NEAR(applied, world, 2e-6f);
}

TEST_F(LookAt, WritesNothingWithoutTargetOrObjectAndFollowsTheRoll)
{
    vko::LookAtRotationController aim;
    const Matrix4 before = euler(0.1f, 0.2f, 0.3f);
    const vko::GQuat q_before(0.5f, 0.5f, 0.5f, 0.5f);
    for (int missing = 0; missing < 2; ++missing) {
        aim.target = missing == 0 ? nullptr : &target;
        aim.origin = missing == 0 ? &animated : nullptr;
        Matrix4 m = before;
        vko::GQuat q = q_before;
        aim.evaluate_matrix(0.0f, m);
        aim.evaluate(0.0f, q);
        EXPECT_EQ(m, before);
        EXPECT_EQ(q, q_before);
    }

    // The channel's times are the roll channel's.
    vko::LinearFloatController roll;
    roll.keys.set_key({2.0f, 0.0f});
    roll.keys.set_key({6.0f, 1.0f});
    EXPECT_EQ(aim.start_time(), 0.0f);
    aim.roll = &roll;
    EXPECT_EQ(aim.start_time(), 2.0f);
    EXPECT_EQ(aim.end_time(), 6.0f);
    EXPECT_FALSE(aim.is_looping());
}

using ConstrainedLookAt = Scene;

// Every aim axis, sign, up axis and up sign: the aim axis points at the
// target (or away), the frame is a right-handed rotation, and the axis that
// is neither aim nor derived leans towards the up direction (or away).
TEST_F(ConstrainedLookAt, EveryAxisChoiceGivesARightHandedFrame)
{
    vko::LookAtConstrRotationController aim;
    aim.target = &target;
    aim.origin = &animated;
    aim.up_object = &up_object;
    place(animated, {1, 2, 3});
    place(target, {4, -2, 5});
    place(up_object, {0, 0, 0}, euler(0.4f, 0.2f, -0.5f));
    update();
    const Vector3 to_target = (target.position() - animated.position()).normalized();

    for (uint32_t up_row = 0; up_row < 3; ++up_row) {
        const Vector3 w = up_object.world_matrix().row(static_cast<int>(up_row));
        for (int i = 0; i < 3; ++i) {
            for (uint32_t aim_away = 0; aim_away < 2; ++aim_away) {
                for (int k = 0; k < 4; ++k) {
                    for (uint32_t up_away = 0; up_away < 2; ++up_away) {
                        aim.options = up_row | uint32_t(i) << 2 | aim_away << 4 | uint32_t(k) << 5 | up_away << 7;
                        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << aim.options);
                        Matrix4 out;
                        aim.evaluate_matrix(0.0f, out);
                        EXPECT_ALL_NEAR(out.row(i), aim_away ? -to_target : to_target, 1e-6f);
                        EXPECT_NEAR(determinant(out), 1.0f, 1e-5f);
                        for (int a = 0; a < 3; ++a)
                            EXPECT_NEAR(out.row(a).length(), 1.0f, 1e-5f);
                        // The derived axis: for x, z unless the up axis is z;
                        // otherwise x unless the up axis is x.
                        const int j = i == 0 ? (k == 2 ? 1 : 2) : (k != 0 ? 0 : (i == 1 ? 2 : 1));
                        const int m = 3 - i - j;
                        EXPECT_NEAR(dot(out.row(j), w), 0.0f, 1e-5f);
                        EXPECT_GT(dot(out.row(m), w) * (up_away ? -1.0f : 1.0f), 0.0f);
                    }
                }
            }
        }
    }
}

TEST_F(ConstrainedLookAt, DegenerateChoicesGiveNoRotation)
{
    vko::LookAtConstrRotationController aim;
    aim.target = &target;
    aim.origin = &animated;
    place(animated, {0, 0, 0});
    place(target, {3, 4, 0});
    update();

    // Flags 0 without an up object: row 0 at the target, row 2 :=
    // normalise(row 0 × x), row 1 := row 2 × row 0.
    Matrix4 out = euler(1, 1, 1);
    aim.evaluate_matrix(0.0f, out);
    EXPECT_ALL_NEAR(out, frame({0.6f, 0.8f, 0}, {0.8f, -0.6f, 0}, {0, 0, -1}), 1e-6f);

    struct Case {
        const char *what;
        uint32_t flags;
        Vector3 goal;
    } cases[] = {
        {"target on the world x axis through the object", 0, {-7, 0, 0}},
        {"aim axis value 3", 3 << 2, {3, 4, 0}},
        {"up direction value 3", 3, {3, 4, 0}},
        {"target on the object", 0, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        aim.options = c.flags;
        place(target, c.goal);
        target.update_animation();
        out = euler(1, 1, 1);
        aim.evaluate_matrix(0.0f, out);
        EXPECT_EQ(out, Matrix4());
    }

    // Aim axis 3 under a parent: the inverse parent rotation.
    aim.options = 3 << 2;
    const Matrix4 turn = euler(0.5f, 0, 1);
    place(parent, {0, 0, 5}, turn);
    ASSERT_TRUE(animated.link(&parent));
    update();
    aim.evaluate_matrix(0.0f, out);
    Matrix4 inverse = parent.world_matrix();
    inverse.invert();
    EXPECT_ALL_NEAR(out, inverse, 1e-6f);
}

TEST_F(ConstrainedLookAt, UpObjectRowsAndDependencies)
{
    vko::LookAtConstrRotationController aim;
    aim.target = &target;
    aim.origin = &animated;
    std::vector<vko::Animatable *> list;
    aim.add_dependencies(list);
    EXPECT_EQ(list, std::vector<vko::Animatable *>{&target});
    aim.up_object = &up_object;
    list.clear();
    aim.add_dependencies(list);
    EXPECT_EQ(list, (std::vector<vko::Animatable *>{&target, &up_object}));

    // Aim y at the target, z up along the up object's row 1 (its y axis,
    // turned to the world z): the same frame as aiming with the world z.
    place(animated, {0, 0, 0});
    place(target, {5, 0, 0});
    place(up_object, {9, 9, 9}, euler(HALF_PI, 0, 0));
    update();
    aim.options = 1 | 1 << 2 | 2 << 5;
    Matrix4 with_object;
    aim.evaluate_matrix(0.0f, with_object);
    aim.up_object = nullptr;
    aim.options = 2 | 1 << 2 | 2 << 5;
    Matrix4 with_world_z;
    aim.evaluate_matrix(0.0f, with_world_z);
    EXPECT_ALL_NEAR(with_object, with_world_z, 1e-6f);
    EXPECT_ALL_NEAR(with_world_z, frame({0, -1, 0}, {1, 0, 0}, {0, 0, 1}), 1e-6f);
}

} // namespace

namespace {

// The aiming channels and the chain come from the factory in their default
// state, and, unlike the keyed channels, copy themselves.
TEST(AimingChannels, FactoryMakesThemWithTheirIds)
{
    vko::Vesko root;
    struct Row {
        const char *name;
        uint32_t id;
        bool channel;
    } rows[] = {
        {"LookAtRotationController", 0x22126DC0, true},
        {"LookAtConstrRotationController", 0x679D695B, true},
        {"IKChainRotationController", 0xF6C1EEF7, true},
        {"IKChainTarget", 0x3D756E0C, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<vko::PersistentObject> made(vko::ObjectFactory::instance()->create(row.id));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->type_id(), row.id);
        EXPECT_TRUE(made->name() == vko::idstring());
        for (uint32_t id : {row.id, 0x2EB43C77u, 0x63BE3013u})
            EXPECT_TRUE(made->is_kind_of(id));
        EXPECT_EQ(made->is_kind_of(0x564E7A11u), row.channel);
        EXPECT_EQ(made->is_kind_of(0x7A136AF5u), row.channel);
        for (const Row &other : rows)
            EXPECT_EQ(made->is_kind_of(other.id), other.id == row.id) << other.name;
        std::unique_ptr<vko::PersistentObject> copy(made->clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->type_id(), row.id);
    }
    auto look_at = std::make_unique<vko::LookAtRotationController>();
    EXPECT_EQ(look_at->up_vector, Vector3(0, 0, 1));
    look_at->up_vector = {1, 0, 0};
    std::unique_ptr<vko::PersistentObject> copy(look_at->clone());
    EXPECT_EQ(dynamic_cast<vko::LookAtRotationController &>(*copy).up_vector, Vector3(1, 0, 0));
}

} // namespace
