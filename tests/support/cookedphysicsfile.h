#pragma once

// Cooked physics files for tests: records of a zero-terminated object name,
// a 32-bit little-endian size and cooked triangle-mesh bytes, cooked by the
// physics layer.

#include "physics/memorybuffer.h"
#include "platform/physx/cooking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vko::testing {

// One triangle, with `extra` loose points that tell meshes apart by their
// vertex count (3 + extra).
inline std::vector<uint8_t> cooked_triangle(uint32_t extra)
{
    std::vector<float> points = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (uint32_t i = 0; i < extra; ++i)
        points.insert(points.end(), {float(i), 2, 0});
    const uint16_t triangle[] = {0, 1, 2};
    px::TriangleMeshDesc desc;
    desc.point_count = uint32_t(points.size() / 3);
    desc.points = points.data();
    desc.triangle_count = 1;
    desc.triangle_stride = 6;
    desc.triangles = triangle;
    desc.flags = px::MESH_16_BIT_INDICES | px::MESH_HARDWARE;
    MemoryWriteBuffer out;
    EXPECT_TRUE(px::cook_triangle_mesh(desc, out));
    return {out.data(), out.data() + out.length()};
}

// The size is given apart from the data, so that it can lie.
inline void append_cooked_record(std::string &file, const std::string &name, const std::vector<uint8_t> &data,
                                 uint32_t size)
{
    file += name;
    file.push_back('\0');
    for (int shift = 0; shift < 32; shift += 8)
        file.push_back(char(size >> shift));
    file.append(reinterpret_cast<const char *>(data.data()), data.size());
}

inline void append_cooked_record(std::string &file, const std::string &name, uint32_t extra)
{
    const std::vector<uint8_t> mesh = cooked_triangle(extra);
    append_cooked_record(file, name, mesh, uint32_t(mesh.size()));
}

} // namespace vko::testing
