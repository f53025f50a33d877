/*
 * Checks the workspace's placements, its deferred record and its billboard, then what rectangles
 * and bitmaps on a workspace derive from it: depth, world bounds, view culling and shader
 * parameters. The placements are compared with stored reference matrices, the rest with values
 * worked out by hand. Tests that need a view first make the fixture's camera current and place it,
 * then place the workspace and update its world transform, because the results are read from the
 * updated transforms.
 */
#include "veskox/gui/workspace.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/gui/workspacerect.h"
#include "veskox/device/texture.h"
#include "veskox/scene/camera.h"

#include "tests/support/guireference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace vko_gui;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::gui_reference;

constexpr float PI = 3.14159265358979f;

// Rows 0 and 1 have unit length and stand at right angles (0.8² + 0.6² = 1), but neither lies on
// an axis. A row operation that mixes up rows or components therefore gives a visibly different
// matrix.
Matrix4 start_matrix()
{
    Matrix4 m;
    m.set_row(0, {0.8f, 0.6f, 0});
    m.set_row(1, {-0.6f, 0.8f, 0});
    m.set_translation({5, -3, 2});
    return m;
}

// An object whose bounds are a box.
class Boxed : public vko::Object3D {
public:
    Boxed()
    {
        // The box is 2 by 1 and not centred in x, so a 4 x 2 workspace gets steps of 2 / 4 = 0.5
        // and 1 / 2 = 0.5, and the x and y origins differ.
        _volume.min = {-1.5f, -0.5f, 0};
        _volume.max = {0.5f, 0.5f, 1};
        _volume.flags = vko::BoundingVolume::BOX_VALID;
    }
    const vko::BoundingVolume &local_bounding_volume() const override { return _volume; }

private:
    vko::BoundingVolume _volume;
};

// The environment and the freezer are declared first, so they exist before the camera and the
// workspace are built and are destroyed after them. The workspace's constructor already asks for
// the rendering mode.
class WorkspaceTest : public ::testing::Test {
protected:
    // Camera at the origin looking along +y, moved to `at`.
    void place_camera(const Vector3 &at)
    {
        Matrix4 m;
        m.set_translation(at);
        camera.set_local_matrix(m);
        // The billboard reads the camera's world matrix and transform version, so the new position
        // has to be carried over before a test asks for a result.
        camera.update_animation();
    }

    vko::RenderingEnvironment environment{false};
    vko::RenderStateFreezer freezer{false};
    vko::Camera camera;
    Workspace workspace;
};

// Every placement against the reference's matrices: the screen mapping of
// whole and partial rectangles, a box's span, and the row operations,
// where turning back and mirroring twice restore the start.
TEST_F(WorkspaceTest, PlacementsMatchTheReference)
{
    Boxed box;
    struct Case {
        const char *name;
        std::function<void(Workspace &)> place;
        bool screen;
    };
    // The row operations work from a 200 x 100 workspace, whose half sizes are 100 and 50. For
    // scale(2, 0.5) the origin moves by r0 * -100 + r1 * 25 = (-95, -40, 0), from (5, -3, 2) to
    // (-90, -43, 2). For move(3, -2) it moves by (3.6, 0.2, 0).
    const Case cases[] = {
        {"screen_whole", [](Workspace &w) { w.set_screen(1280, 720, 0, 0, 1280, 720, 1280, 720); }, true},
        {"screen_part", [](Workspace &w) { w.set_screen(640, 360, 100, 50, 320, 180, 1280, 720); }, true},
        {"object_box", [&](Workspace &w) { w.set_object(4, 2, &box, {1, 0.5f, 0.25f}); }, false},
        {"move", [](Workspace &w) { w.move(3, -2); }, false},
        {"scale", [](Workspace &w) { w.scale(2, 0.5f); }, false},
        {"rotate", [](Workspace &w) { w.rotate(PI / 2); }, false},
        {"rotate_back",
         [](Workspace &w) {
             // The quarter turn takes the origin to (155, 47, 2); the turn back must return it to
             // (5, -3, 2), to within rounding.
             w.rotate(PI / 2);
             w.rotate(-PI / 2);
         },
         false},
        {"mirror_x", [](Workspace &w) { w.mirror_x(); }, false},
        {"mirror_x_twice",
         [](Workspace &w) {
             // The first mirror moves the origin by r0 * 200 to (165, 117, 2) and negates r0, so
             // the second one moves it back by the same amount.
             w.mirror_x();
             w.mirror_x();
         },
         false},
        {"mirror_y", [](Workspace &w) { w.mirror_y(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        // The row operations build on this start. The screen and object placements replace the
        // whole matrix and size, so nothing of it may show in their results.
        w.set_world(200, 100, start_matrix());
        c.place(w);
        const auto found = gui_reference().matrices.find(c.name);
        // The case name is the key into the reference. A missing entry ends the test here, before
        // the iterator is used.
        ASSERT_NE(found, gui_reference().matrices.end());
        ASSERT_EQ(found->second.size(), 16u);
        for (int i = 0; i < 16; ++i) {
            const double expected = found->second[size_t(i)];
            // The tolerance is absolute up to a magnitude of 1 and relative above it: an expected
            // 155 may be off by 0.000155.
            EXPECT_NEAR(w.local_matrix().m[i / 4][i % 4], expected, 1e-6 * std::max(1.0, std::abs(expected)))
                << "element " << i / 4 << " " << i % 4;
        }
        EXPECT_TRUE(w.dirty());
        EXPECT_EQ(w.interface().screen, c.screen);
    }
    // The issue's own numbers for a whole 1280 x 720 screen.
    Workspace w;
    w.set_screen(1280, 720, 0, 0, 1280, 720, 1280, 720);
    EXPECT_FLOAT_EQ(w.local_matrix().m[0][0], 2.0f / 1280);
    EXPECT_FLOAT_EQ(w.local_matrix().m[1][1], -2.0f / 720);
    // With left 0 the half pixel is -0.5 / 1280 * 2 = -1 / 1280, which puts the origin just
    // outside -1. In y the sign is turned round, so the origin ends just above 1.
    EXPECT_FLOAT_EQ(w.local_matrix().m[3][0], -1 - 1.0f / 1280);
    EXPECT_FLOAT_EQ(w.local_matrix().m[3][1], 1 + 1.0f / 720);
    EXPECT_EQ(w.interface().width, 1280);
    EXPECT_EQ(w.interface().height, 720);
}

TEST_F(WorkspaceTest, AnObjectPlacementLinksUnderTheObjectAndANullOneDoesNothing)
{
    Boxed box;
    // A size and matrix unlike those of the calls below, so that anything written before the null
    // check would show.
    workspace.set_world(7, 9, start_matrix());
    workspace.set_object(4, 2, nullptr, {1, 1, 1});
    EXPECT_EQ(workspace.local_matrix(), start_matrix());
    EXPECT_EQ(workspace.interface().width, 7);
    EXPECT_EQ(workspace.parent(), nullptr);
    workspace.set_object(4, 2, &box, {0, 0, 0});
    EXPECT_EQ(workspace.parent(), &box);
    EXPECT_EQ(workspace.interface().width, 4);
    EXPECT_FALSE(workspace.interface().screen);
}

// To every kind test and script it is an Object3D, with an id of its own.
TEST_F(WorkspaceTest, AnswersKindTestsAsAnObject3D)
{
    // The literal pins the id itself: comparing with TYPE_ID would still pass if the constant were
    // changed.
    EXPECT_EQ(workspace.type_id(), 0x03A21915u);
    EXPECT_TRUE(workspace.is_kind_of(vko::Object3D::TYPE_ID));
    // Only type_id is overridden, so the kind test does not know the workspace's own id.
    EXPECT_FALSE(workspace.is_kind_of(Workspace::TYPE_ID));
    EXPECT_TRUE(workspace.is_a(vko::Object3D::TYPE_ID));
}

// The flags and size reach a deferred render side at the flush only.
TEST(Workspace, TheRecordReachesADeferredRenderSideAtTheFlush)
{
    // Made before the workspace, whose constructor then points its render side at the second
    // record.
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    Workspace workspace;
    workspace.set_screen(320, 200, 0, 0, 320, 200, 640, 400);
    workspace.set_billboard(true);
    // Still the defaults of a new record, though both setters have run.
    EXPECT_FALSE(workspace.render_interface().screen);
    EXPECT_EQ(workspace.render_interface().width, 1);
    // The flush runs the workspace's sync, which copies the whole record at once.
    freezer.flush(false);
    EXPECT_TRUE(workspace.render_interface().screen);
    EXPECT_TRUE(workspace.render_interface().billboard);
    EXPECT_EQ(workspace.render_interface().width, 320);
    EXPECT_EQ(workspace.render_interface().height, 200);
}

// A workspace standing upright, facing -y: the billboard turns its
// normal's back (its viewing side) toward the camera about the world z
// axis through its centre, which stays where it was.
TEST_F(WorkspaceTest, TheBillboardTurnsTheWorkspaceToTheCamera)
{
    // Without a current camera the billboard functions would just return their untouched caches.
    environment.current().camera = &camera;
    Matrix4 upright;
    upright.set_row(0, {1, 0, 0});
    upright.set_row(1, {0, 0, -1});
    upright.set_row(2, {0, 1, 0});
    // The size below is 2 x 2, so the centre is (-1, 0, 1) + (1, 0, 0) + (0, 0, -1) = (0, 0, 0).
    upright.set_translation({-1, 0, 1});
    const Vector3 centre{0, 0, 0};
    // The cameras stand on different sides and at different heights. For (10, 0, 0) the workspace
    // turns from its heading of -90 degrees to 0, while (0, -5, 3) needs no turn at all.
    const Vector3 cameras[] = {{10, 0, 0}, {0, -5, 3}, {-3, 4, -2}, {7, 7, 0}, {0, 20, 1}};
    for (const Vector3 &at : cameras) {
        SCOPED_TRACE(testing::Message() << at.x << " " << at.y << " " << at.z);
        place_camera(at);
        workspace.set_world(2, 2, upright);
        // The turn is computed from the world matrix, so the placement has to reach it first.
        workspace.update_world_transform();
        const Matrix4 turn = workspace.billboard_matrix();
        const Vector3 c = turn.transform_point(centre);
        EXPECT_NEAR(c.x, 0, 1e-5);
        EXPECT_NEAR(c.y, 0, 1e-5);
        const Vector3 facing = turn.transform_vector(-upright.row(2));
        // Height is left out because the turn is about z only: for (-3, 4, -2) the length is 5 and
        // the workspace must face (-0.6, 0.8, 0).
        const float length = std::hypot(at.x, at.y);
        EXPECT_NEAR(facing.x, at.x / length, 1e-5);
        EXPECT_NEAR(facing.y, at.y / length, 1e-5);
        EXPECT_NEAR(facing.z, 0, 1e-6);
        // With row vectors the left factor acts first: turn, then view. Swapping them would turn
        // about the camera's axes instead.
        const Matrix4 expected_view = turn * camera.view_matrix();
        EXPECT_EQ(workspace.billboard_view_matrix(), expected_view);
    }
}

// Cached while the camera and its transform version hold: a moved
// workspace keeps the old turn until the camera moves.
TEST_F(WorkspaceTest, TheBillboardIsRecomputedOnlyWhenTheCameraChanges)
{
    environment.current().camera = &camera;
    place_camera({10, 0, 0});
    Matrix4 facing_y;
    // Row 2 alone decides the heading, so the other rows can keep their defaults.
    facing_y.set_row(2, {0, 1, 0});
    workspace.set_world(2, 2, facing_y);
    workspace.update_world_transform();
    // Copied, not kept as a reference: the function returns its cache, which a later computation
    // overwrites.
    const Matrix4 first = workspace.billboard_matrix();
    const Matrix4 first_view = workspace.billboard_view_matrix();

    // A quarter turn away from facing_y, so a fresh computation would give a different matrix and
    // reveal a missed cache.
    Matrix4 facing_x;
    facing_x.set_row(2, {1, 0, 0});
    workspace.set_world(2, 2, facing_x);
    workspace.update_world_transform();
    EXPECT_EQ(workspace.billboard_matrix(), first) << "same camera, same version: the cached turn";
    EXPECT_EQ(workspace.billboard_view_matrix(), first_view);

    const uint32_t version = camera.transform_version();
    // Only the height changes, which leaves the camera's heading from the workspace as it was. The
    // new turn differs because the workspace's change to facing_x is now taken in.
    place_camera({10, 0.0f, 0.5f});
    ASSERT_NE(camera.transform_version(), version);
    EXPECT_NE(workspace.billboard_matrix(), first) << "the camera moved: computed again";
    EXPECT_NE(workspace.billboard_view_matrix(), first_view);

    vko::Camera other;
    // The second camera stands where the first does, so position cannot explain a new result. The
    // difference at the end comes from facing_y, which is read only once the camera is swapped.
    other.set_local_matrix(camera.local_matrix());
    other.update_animation();
    const Matrix4 before = workspace.billboard_matrix();
    workspace.set_world(2, 2, facing_y);
    workspace.update_world_transform();
    EXPECT_EQ(workspace.billboard_matrix(), before);
    environment.current().camera = &other;
    EXPECT_NE(workspace.billboard_matrix(), before) << "another camera: computed again";
}

// Screen objects sort by -layer; in the world each layer step lowers the
// view depth by max(|z| x 1e-6, 0.01).
TEST_F(WorkspaceTest, DepthSortsByLayer)
{
    environment.current().camera = &camera;
    place_camera({0, 0, 0});
    struct Case {
        bool screen;
        float distance;
        int32_t layer;
        float depth;
    };
    // At distance 50 a step is 0.01, as 50 x 1e-6 is smaller, so layer 2 gives 49.98. At 1e5 a
    // step is 0.1, so layer 2 lowers the depth by 0.2. The negative distance shows that the step
    // depends on |z| but is still subtracted.
    const Case cases[] = {
        {true, 50, 3, -3},      {true, 50, -2, 2},          {false, 50, 0, 50},
        {false, 50, 2, 49.98f}, {false, 1e5f, 2, 1e5f - 0.2f}, {false, -40, 1, -40.01f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen << " " << c.distance << " " << c.layer);
        Workspace w;
        if (c.screen) {
            w.set_screen(100, 100, 0, 0, 100, 100, 100, 100);
        } else {
            Matrix4 m;
            // The camera looks along +y, so only the distance counts; the sideways 3 and -2 must
            // not show in the depth.
            m.set_translation({3, c.distance, -2});
            w.set_world(100, 100, m);
        }
        w.update_world_transform();
        WorkspaceRect rect(&w);
        rect.set_layer(c.layer);
        // The tolerance grows with the depth but stays below the shift made by the layers: 0.1
        // against 0.2 at 1e5.
        EXPECT_NEAR(rect.depth(), c.depth, std::abs(c.depth) * 1e-6f);
    }
}

TEST_F(WorkspaceTest, WorldBoundsHoldTheCornersAndAreEmptyForARectangleNotFinite)
{
    Matrix4 m;
    m.set_row(0, {2, 0, 0});
    m.set_row(1, {0, 0, -3});
    m.set_translation({10, 20, 30});
    workspace.set_world(10, 10, m);
    workspace.update_world_transform();
    WorkspaceRect rect(&workspace);
    // Left 1, top 2, width 3, height 4, so x runs from 1 to 4 and y from 2 to 6. That gives world
    // x from 10 + 2 * 1 = 12 to 18 and, as row 1 points down, world z from 30 - 3 * 6 = 12 to 24.
    rect.set_rect(1, 2, 3, 4);
    const Bounds box = rect.world_bounds();
    ASSERT_TRUE(box.valid());
    EXPECT_EQ(box.min, Vector3(12, 20, 12));
    EXPECT_EQ(box.max, Vector3(18, 20, 24));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One rectangle starts at NaN, the other has an infinite height: either a position or an
    // extent is enough to make the bounds empty.
    for (const std::array<float, 4> r : {std::array<float, 4>{nan, 0, 1, 1}, std::array<float, 4>{0, 0, 1, INFINITY}}) {
        rect.set_rect(r[0], r[1], r[2], r[3]);
        const Bounds empty = rect.world_bounds();
        EXPECT_FALSE(empty.valid());
        // An empty box is turned inside out, with max below min on each axis.
        EXPECT_EQ(empty.max, Vector3(-1, -1, -1));
        EXPECT_EQ(empty.min, Vector3(1, 1, 1));
    }
}

// Outside when all four corners lie behind one plane; never on the screen.
TEST_F(WorkspaceTest, OutsideViewTestsTheCornersAgainstEachPlane)
{
    environment.current().camera = &camera;
    place_camera({0, 0, 0});
    struct Case {
        const char *name;
        Vector3 at;
        bool screen;
        bool outside;
    };
    // The camera stands at the origin and looks along +y, with its default view volume. The last
    // case takes the position of "behind", which counts as outside in the world.
    const Case cases[] = {
        {"ahead", {0, 100, 0}, false, false},
        {"behind", {0, -100, 0}, false, true},
        {"past the far plane", {0, 5000, 0}, false, true},
        {"far to the side", {5000, 100, 0}, false, true},
        {"on the screen", {0, -100, 0}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        Matrix4 m;
        m.set_translation(c.at);
        // The screen placement does not use the matrix, so c.at has no effect there.
        if (c.screen)
            w.set_screen(10, 10, 0, 0, 10, 10, 10, 10);
        else
            w.set_world(10, 10, m);
        w.update_world_transform();
        WorkspaceRect rect(&w);
        // One unit square, so its four corners lie close together at c.at and fall behind the same
        // plane.
        rect.set_rect(0, 0, 1, 1);
        EXPECT_EQ(rect.outside_view(), c.outside);
    }
}

// What a renderer reads: blend and wrap from the render record, the
// depth flag from the placement, and a screen projection flattening z.
TEST_F(WorkspaceTest, ShaderParametersAnswerFromTheObjectAndThePlacement)
{
    environment.current().camera = &camera;
    // Away from the origin, so that the camera's view cannot be mistaken for the identity expected
    // on the screen.
    place_camera({1, 2, 3});
    for (bool screen : {true, false}) {
        SCOPED_TRACE(screen ? "screen" : "world");
        Workspace w;
        if (screen)
            w.set_screen(10, 10, 0, 0, 10, 10, 10, 10);
        else
            w.set_world(10, 10, start_matrix());
        w.update_world_transform();
        WorkspaceBitmap bitmap(&w);
        vko::SimpleTexture texture;
        bitmap.set_texture(&texture);
        bitmap.set_blend_mode(4, 1);
        bitmap.set_wrap_mode(3);
        // The third part is asked for first, so parts must not depend on being made in order; the
        // same pointer has to come back below.
        WorkspaceObject::ShaderParameters *third = bitmap.shader_parameters(2);
        EXPECT_EQ(bitmap.shader_parameters(0)->part(), 0);
        EXPECT_EQ(bitmap.shader_parameters(1)->part(), 1);
        EXPECT_EQ(third->part(), 2);
        EXPECT_EQ(bitmap.shader_parameters(2), third) << "made once";
        vko::RasterizerSP *rasterizer = third->rasterizer_sp();
        // The rasterizer interface is the parameter object itself, not a separate one.
        ASSERT_EQ(rasterizer, static_cast<vko::RasterizerSP *>(third));
        EXPECT_EQ(rasterizer->query_0(), 0);
        EXPECT_EQ(rasterizer->query_1(), 2);
        EXPECT_EQ(rasterizer->query_2(), screen ? 0 : 1);
        // The two blend arguments differ, so swapping them would show here and in the next check.
        EXPECT_EQ(rasterizer->query_3(), 4);
        EXPECT_EQ(rasterizer->query_4(), 1);
        EXPECT_EQ(rasterizer->query_5(7), 3);
        EXPECT_FALSE(rasterizer->query_6());
        EXPECT_EQ(rasterizer->query_8(), 1.0f);
        EXPECT_EQ(rasterizer->query_9(), 0);
        EXPECT_EQ(third->texture(0), &texture);
        EXPECT_EQ(third->material(), nullptr);
        EXPECT_EQ(third->transform_sp()->object_matrix(), w.render_world_matrix());
        if (screen) {
            EXPECT_EQ(third->view_matrix(), Matrix4::identity());
            Matrix4 flat;
            // Identity apart from the z scale: x and y already come out in screen coordinates from
            // the workspace's own matrix.
            flat.m[2][2] = 0;
            EXPECT_EQ(third->projection_matrix(), flat);
        } else {
            EXPECT_EQ(third->view_matrix(), camera.view_matrix());
            EXPECT_EQ(third->projection_matrix(), camera.projection_matrix());
            // Set after the parameters were made, so they have to look at the workspace on each
            // call and cannot keep a view from their creation.
            w.set_billboard(true);
            EXPECT_EQ(third->view_matrix(), w.billboard_view_matrix());
        }
    }
}

} // namespace
