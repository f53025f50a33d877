#pragma once

// A Bullet soft body of a sheet made as the physics layer makes a cloth,
// for tests and benchmarks that hold the layer against raw Bullet:
// Bullet's own helper links the triangle edges, and each node weighs the
// density times its third of the area of every triangle it is a corner of.

#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftBodyHelpers.h>

#include <vector>

namespace vko::testing {

// Points are x, y, z in metres; three indices a triangle. The caller owns the body.
inline btSoftBody *raw_soft_body(btSoftBodyWorldInfo &info, const std::vector<btScalar> &points,
                                 const std::vector<int> &triangles, float density)
{
    btSoftBody *body = btSoftBodyHelpers::CreateFromTriMesh(info, points.data(), triangles.data(),
                                                            int(triangles.size() / 3), false);
    std::vector<btScalar> mass(points.size() / 3, 0.0f);
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const btVector3 &a = body->m_nodes[triangles[t]].m_x, &b = body->m_nodes[triangles[t + 1]].m_x,
                        &c = body->m_nodes[triangles[t + 2]].m_x;
        for (int k = 0; k < 3; ++k)
            mass[size_t(triangles[t + k])] += density * 0.5f * (b - a).cross(c - a).length() / 3.0f;
    }
    for (size_t i = 0; i < mass.size(); ++i)
        body->setMass(int(i), mass[i]);
    return body;
}

} // namespace vko::testing
