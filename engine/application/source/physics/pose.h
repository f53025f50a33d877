#pragma once

// Conversions between engine matrices (centimetres, 4 x 4, row vectors:
// rows 0 to 2 are the axes, row 3 the translation) and layer poses (metres,
// a 3 x 3 rotation acting on column vectors). Engine row i is layer column
// i, so the rotation is transposed either way.

#include "platform/physx/types.h"
#include "veskox/math/matrix4.h"

namespace vko {

constexpr float CM_TO_M = 0.01f;
constexpr float M_TO_CM = 100.0f;

inline px::Vec3 to_nx_vector(const Vector3 &v) { return {v.x, v.y, v.z}; }
inline Vector3 to_vector3(const px::Vec3 &v) { return {v.x, v.y, v.z}; }

// Translation x 100; the fourth column (0, 0, 0, 1).
Matrix4 to_matrix4(const px::Pose &pose);
// The rotation only, translation zero.
Matrix4 to_rotation_matrix4(const px::Pose &pose);
// Translation x 0.01.
px::Pose to_nx_pose(const Matrix4 &matrix);

} // namespace vko
