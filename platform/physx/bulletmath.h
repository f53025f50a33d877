#pragma once

// Conversions between the layer's math and Bullet's, for the layer's own
// sources and for tests that build raw Bullet worlds beside it.

#include "platform/physx/types.h"

#include <LinearMath/btTransform.h>

namespace vko::px {

inline btVector3 to_bt(const Vec3 &v) { return {v.x, v.y, v.z}; }
inline Vec3 from_bt(const btVector3 &v) { return {v.x(), v.y(), v.z()}; }
inline btQuaternion to_bt(const Quat &q) { return {q.x, q.y, q.z, q.w}; }
inline Quat from_bt(const btQuaternion &q) { return {q.x(), q.y(), q.z(), q.w()}; }

inline btMatrix3x3 to_bt(const Mat33 &m)
{
    return {m.row[0].x, m.row[0].y, m.row[0].z, m.row[1].x, m.row[1].y, m.row[1].z,
            m.row[2].x, m.row[2].y, m.row[2].z};
}

inline Mat33 from_bt(const btMatrix3x3 &m)
{
    Mat33 r;
    for (int i = 0; i < 3; ++i)
        r.row[i] = from_bt(m.getRow(i));
    return r;
}

inline btTransform to_bt(const Mat34 &p) { return btTransform(to_bt(p.M), to_bt(p.t)); }
inline Mat34 from_bt(const btTransform &t) { return {from_bt(t.getBasis()), from_bt(t.getOrigin())}; }

} // namespace vko::px
