/*
 * Checks the pose conversions with 200 random rigid matrices: each goes to a layer pose and back,
 * and the axis layout, the scale and the rotation-only form are compared on the way.
 */
#include "physics/pose.h"

#include "veskox/math/quaternion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Random rigid poses survive the trip both ways; the engine matrix holds the
// transposed rotation, centimetres and the fourth column (0, 0, 0, 1).
TEST(PoseConversion, RandomPosesRoundTrip)
{
    std::mt19937 random(57);
    std::uniform_real_distribution<float> angle(-3.14f, 3.14f), position(-5000.0f, 5000.0f);
    for (int n = 0; n < 200; ++n) {
        SCOPED_TRACE(n);
        vko::Matrix4 m;
        m.set_euler(angle(random), angle(random), angle(random));
        m.set_translation({position(random), position(random), position(random)});
        vko::px::Pose pose = vko::to_nx_pose(m);
        EXPECT_NEAR(pose.t.x, m.m[3][0] * 0.01f, 1e-5f);
        const vko::px::Vec3 x_image = pose.M * vko::px::Vec3{1, 0, 0};
        EXPECT_NEAR(x_image.y, m.m[0][1], 1e-6f) << "engine row 0 is layer column 0";
        vko::Matrix4 back = vko::to_matrix4(pose);
        // The tolerance grows with the element: about 0.00002 for a rotation entry of 1, about
        // 0.05 for a translation of 5000, where a float holds fewer decimals.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_NEAR(back.m[i][j], m.m[i][j], 1e-5f * (1.0f + std::fabs(m.m[i][j]))) << i << "," << j;
        vko::Matrix4 rotation = vko::to_rotation_matrix4(pose);
        EXPECT_EQ(rotation.translation(), (vko::Vector3{0, 0, 0}));
        // Exact equality holds because to_matrix4 takes its axes from to_rotation_matrix4 and then
        // sets only the translation.
        EXPECT_EQ(rotation.row(1), back.row(1));
    }
}

} // namespace
