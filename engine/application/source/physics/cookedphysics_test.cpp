/*
 * Builds cooked files in memory, runs lookups on them and checks which record was found or how the
 * lookup failed. The meshes differ in their vertex count, so the count tells two records of the
 * same name apart. Failures are compared by message text, which has to contain the archive's path.
 */
#include "physics/cookedphysics.h"

#include "platform/physx/mesh.h"
#include "tests/support/cookedphysicsfile.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The file a, b, a, each mesh with 0, 1 and 2 extra points.
std::string three_records()
{
    std::string file;
    for (auto [name, extra] : {std::pair{"a", 0u}, {"b", 1u}, {"a", 2u}})
        vko::testing::append_cooked_record(file, name, extra);
    return file;
}

vko::Archive archive_over(const std::string &bytes)
{
    return vko::Archive("compiled/win32/units/crate.cok", new vko::ConstMemoryDataStore(bytes.data(), uint32_t(bytes.size()), false),
                        0, bytes.size());
}

uint32_t vertices_of(vko::Archive &archive, const char *name)
{
    vko::px::TriangleMesh *mesh = vko::load_cooked_triangle_mesh(archive, name);
    EXPECT_NE(mesh, nullptr);
    if (!mesh)
        return 0;
    const uint32_t count = mesh->vertex_count();
    // The loader leaves the mesh to its caller, so it is released once counted.
    vko::px::Mesh::release(mesh);
    return count;
}

TEST(CookedPhysicsFile, LookupsReadOnFromThePosition)
{
    const std::string file = three_records();
    vko::Archive archive = archive_over(file);
    EXPECT_EQ(vertices_of(archive, "a"), 3u);
    EXPECT_EQ(vertices_of(archive, "b"), 4u);
    EXPECT_EQ(vertices_of(archive, "a"), 5u) << "the second a, after the first";
    // The third data block was read to its last byte.
    EXPECT_EQ(archive.position(), file.size());
}

// When nothing is thrown the text returned matches none of the expected messages, so a missing
// error fails the comparison too.
std::string error_of(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no error";
}

// Everything that is not the wanted record ends in an error naming the
// file; lying sizes fail before their bytes are allocated.
TEST(CookedPhysicsFile, FailuresNameTheFile)
{
    const std::string file = three_records();
    const std::string past_end = "Attempt to read past end of archive 'compiled/win32/units/crate.cok'";
    std::string huge;
    vko::testing::append_cooked_record(huge, "a", {1, 2, 3}, 0xFFFFFFF0u);
    std::string skipped_huge;
    vko::testing::append_cooked_record(skipped_huge, "z", {1, 2, 3}, 0xFFFFFFF0u);
    // A valid b follows the bad record, yet the lookup has to stop at the size and not search on
    // to it.
    skipped_huge += file;
    struct Case {
        const char *name;
        std::string bytes;
        const char *lookup;
        std::string message;
    };
    // Cutting 5 bytes shortens the last mesh, whose size then exceeds what is left. Cutting to 20
    // leaves 14 bytes behind the first record's name with its zero (2) and size (4).
    const Case cases[] = {
        {"prefix of the name", file, "ab", past_end},
        {"empty name", file, "", past_end},
        {"truncated data", file.substr(0, file.size() - 5), "c", past_end},
        {"truncated in the wanted record", file.substr(0, 20), "a", past_end},
        {"name without its zero", "abc", "abc", past_end},
        {"huge size of the wanted record", huge, "a", past_end},
        {"huge size of a skipped record", skipped_huge, "b", past_end},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Archive archive = archive_over(c.bytes);
        std::string message = error_of([&] { vertices_of(archive, c.lookup); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // Without a data store the archive is not valid; "cooked" in the message is the condition text
    // the loader passes.
    vko::Archive closed("compiled/win32/units/missing.cok");
    std::string message = error_of([&] { vko::load_cooked_triangle_mesh(closed, "a"); });
    EXPECT_NE(message.find("cooked Could not open cooked physics file compiled/win32/units/missing.cok"), std::string::npos)
        << message;
}

} // namespace
