/*
 * Converts rigid poses between engine matrices and the physics layer, transposing the rotation and
 * scaling the translation by 100 or 0.01.
 */
#include "physics/pose.h"

namespace vko {

Matrix4 to_rotation_matrix4(const px::Pose &pose)
{
    return Matrix4(to_vector3(pose.M.column(0)), to_vector3(pose.M.column(1)), to_vector3(pose.M.column(2)),
                   Vector3{0, 0, 0});
}

Matrix4 to_matrix4(const px::Pose &pose)
{
    Matrix4 m = to_rotation_matrix4(pose);
    m.set_translation(to_vector3(pose.t) * M_TO_CM);
    return m;
}

px::Pose to_nx_pose(const Matrix4 &matrix)
{
    px::Pose pose;
    // Layer row i gathers component i of the three engine axes, so engine row 0 ends up as column
    // 0.
    for (int i = 0; i < 3; ++i)
        pose.M.row[i] = px::Vec3{matrix.m[0][i], matrix.m[1][i], matrix.m[2][i]};
    pose.t = to_nx_vector(matrix.translation() * CM_TO_M);
    return pose;
}

} // namespace vko
