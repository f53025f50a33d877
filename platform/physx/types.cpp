/*
 * Converts rotations between unit quaternions and row-major matrices; to_quat undoes from_quat up
 * to the sign of the whole quaternion, as q and -q give the same matrix.
 */
#include "platform/physx/types.h"

namespace vko::px {

Mat33 Mat33::from_quat(const Quat &q)
{
    float x = q.x, y = q.y, z = q.z, w = q.w;
    Mat33 m;
    m.row[0] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)};
    m.row[1] = {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)};
    m.row[2] = {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)};
    return m;
}

// Shepperd's method: start from the largest of w, x, y, z for precision.
Quat Mat33::to_quat() const
{
    const Vec3 *r = row;
    float trace = r[0].x + r[1].y + r[2].z;
    Quat q;
    // The trace is 4w² - 1, so s is four times w here and four times the chosen component in the
    // other branches. A half turn about x has w = 0 and trace -1: the x branch gets s = 4 and x =
    // 1 without dividing by zero.
    if (trace > 0.0f) {
        float s = std::sqrt(trace + 1.0f) * 2.0f;
        q = {(r[2].y - r[1].z) / s, (r[0].z - r[2].x) / s, (r[1].x - r[0].y) / s, 0.25f * s};
    } else if (r[0].x > r[1].y && r[0].x > r[2].z) {
        float s = std::sqrt(1.0f + r[0].x - r[1].y - r[2].z) * 2.0f;
        q = {0.25f * s, (r[0].y + r[1].x) / s, (r[0].z + r[2].x) / s, (r[2].y - r[1].z) / s};
    } else if (r[1].y > r[2].z) {
        float s = std::sqrt(1.0f + r[1].y - r[0].x - r[2].z) * 2.0f;
        q = {(r[0].y + r[1].x) / s, 0.25f * s, (r[1].z + r[2].y) / s, (r[0].z - r[2].x) / s};
    } else {
        float s = std::sqrt(1.0f + r[2].z - r[0].x - r[1].y) * 2.0f;
        q = {(r[0].z + r[2].x) / s, (r[1].z + r[2].y) / s, 0.25f * s, (r[1].x - r[0].y) / s};
    }
    return q;
}

} // namespace vko::px
