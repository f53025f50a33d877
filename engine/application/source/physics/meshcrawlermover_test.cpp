/*
 * Checks the mesh-crawling mover against a model of one triangle, small enough for the expected
 * positions to be worked out by hand. The fixture places the model in the world and binds a mover
 * to it; the tests then crawl to targets, turn or delete the model, or swap the mesh for none, an
 * empty one or one without data. Model-space points become world points by the placement, so most
 * expectations are a local point plus (1000, 0, 50). Teardown lets go of the mover before the
 * model and then empties the shared mesh store, so that tests do not feed each other.
 */
#include "physics/meshcrawlermover.h"

#include "physics/collisionmeshdb.h"
#include "tests/support/errortext.h"
#include "tests/support/meshmodel.h"
#include "veskox/math/matrix4.h"
#include "veskox/render/model.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using vko::GQuat;
using vko::MeshCrawlerMover;
using vko::Vector3;

::testing::AssertionResult near(const Vector3 &a, const Vector3 &b, float tolerance = 1e-3f)
{
    // A NaN in either point makes this comparison false, so it is reported as a failure.
    if ((a - b).length() <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " is not within " << tolerance << " of " << b;
}

// A model of one triangle (0, 0, 0), (100, 0, 0), (0, 100, 0), placed at
// (1000, 0, 50), and a crawler on it; `indices` empty gives a mesh of no
// triangles.
struct Plate : ::testing::Test {
    std::optional<vko::testing::MeshModel> plate;
    vko::MeshCrawlerMoverData data;
    std::optional<MeshCrawlerMover> mover;

    // The start (1025, 25, 50) is the local point (25, 25, 0), inside the triangle, so snapping to
    // the mesh leaves the mover where it began.
    void build(const std::vector<uint16_t> &indices = {0, 1, 2})
    {
        plate.emplace(std::vector<Vector3>{{0, 0, 0}, {100, 0, 0}, {0, 100, 0}}, indices);
        place(GQuat::identity());
        mover.emplace(nullptr, data, Vector3{1025, 25, 50});
        mover->make_mesh_mopp(&plate->model);
    }
    void place(const GQuat &turn)
    {
        vko::Matrix4 m;
        m.set_rotation_translation(turn, {1000, 0, 50});
        plate->model.set_local_matrix(m);
        plate->model.update_world_transform();
    }
    // One test has already emptied the plate by now; resetting an empty optional does nothing.
    ~Plate() override
    {
        mover.reset();
        plate.reset();
        vko::CollisionMeshDB::clear_for_tests();
        vko::DeferredRelease::flush();
    }
};

TEST_F(Plate, TargetsLandOnTheNearestPointOfTheTriangle)
{
    build();
    ASSERT_EQ(mover->triangle_count(), 1u);
    const struct {
        const char *name;
        Vector3 target, expected;
    } cases[] = {
        {"above its middle", {1025, 25, 300}, {1025, 25, 50}},
        {"below it", {1010, 60, -80}, {1010, 60, 50}},
        {"beside the edge along x", {1050, -40, 60}, {1050, 0, 50}},
        {"beyond the long edge", {1100, 100, 50}, {1050, 50, 50}},
        {"past a corner", {900, -30, 50}, {1000, 0, 50}},
    };
    // One mover runs through the cases in turn, so a result must depend on the target alone, not
    // on the previous position. For the long edge, local (100, 100, 0) falls back to (50, 50, 0)
    // on the line x + y = 100.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mover->crawl(c.target);
        EXPECT_TRUE(near(mover->position(), c.expected));
    }
}

// The mover rides with the model: turned a quarter about its z between two
// updates, it carries the position and turns the rotation by as much.
TEST_F(Plate, TheModelCarriesAndTurnsTheMover)
{
    build();
    mover->update(0.02f, {}, GQuat::identity());
    EXPECT_TRUE(near(mover->position(), {1025, 25, 50}));
    GQuat quarter;
    quarter.set_axis_angle({0, 0, 1}, float(std::numbers::pi / 2));
    place(quarter);
    mover->update(0.02f, {}, GQuat::identity());
    // The local point (25, 25, 0) turned a quarter about z is (-25, 25, 0), which the placement
    // moves to (975, 25, 50).
    EXPECT_TRUE(near(mover->position(), Vector3{25, 25, 0} * plate->model.world_matrix()));
    EXPECT_TRUE(near(mover->position(), {1000 - 25, 25, 50}));
    // A quaternion and its negative are the same rotation, so the size of the dot product is
    // compared, not its sign.
    EXPECT_NEAR(std::fabs(mover->rotation().dot(quarter)), 1.0f, 1e-5f);
    mover->update(0.02f, {}, GQuat::identity());
    EXPECT_NEAR(std::fabs(mover->rotation().dot(GQuat::identity())), 1.0f, 1e-5f) << "no more turning, no carry";
}

// Without a mesh, with a mesh of no triangles and with the model gone.
TEST_F(Plate, WithoutTrianglesTheMoverStaysOrGoesToTheOrigin)
{
    build();
    // The step aims at (1075, 25, 50), still on the triangle's long edge, so a mover that wrongly
    // followed it would show a clear shift.
    const Vector3 step{50, 0, 0};
    mover->make_mesh_mopp(nullptr);
    mover->update(0.02f, step, GQuat::identity());
    EXPECT_TRUE(near(mover->position(), {1025, 25, 50})) << "nil keeps it still";
    EXPECT_TRUE(near(mover->integration_position(), mover->position()));

    mover->make_mesh_mopp(&plate->model);
    plate.reset();
    mover->update(0.02f, step, GQuat::identity());
    EXPECT_EQ(mover->mesh(), nullptr);
    EXPECT_TRUE(near(mover->position(), {1025, 25, 50})) << "a deleted model stops it";
}

TEST_F(Plate, AMeshOfNoTrianglesSendsItToTheModelsOrigin)
{
    // The braces pass an empty index list; they do not select the default argument.
    build({});
    EXPECT_EQ(mover->triangle_count(), 0u);
    mover->update(0.02f, {10, 0, 0}, GQuat::identity());
    EXPECT_TRUE(near(mover->position(), {1000, 0, 50}));
}

TEST_F(Plate, AModelWithoutMeshDataIsRefusedAndKept)
{
    build();
    vko::Model bare;
    const std::string error = vko::testing::message_of<vko::ArgumentError>([&] { mover->make_mesh_mopp(&bare); });
    EXPECT_EQ(error, "physics/staticmover:2258 ga [MeshCrawlerMover::make_mesh_mopp] Failed getting access to vertex "
                     "and index data from model.");
    EXPECT_EQ(mover->mesh(), &bare);
    EXPECT_EQ(mover->triangle_count(), 0u);
    // The bare model dies at the end of this test, before the fixture's mover, so the mover is
    // unbound from it first.
    mover->make_mesh_mopp(nullptr);
}

} // namespace
