/*
 * Checks the camera's matrices, planes, screen conversions, cloning, file form, render copy and
 * script calls against worked numbers and a reference script's output. The usual path is to set
 * lens values, call update_animation and only then read matrices or planes, because setters store
 * numbers and the update derives the rest. Several tests read between those two steps on purpose,
 * to show that old results stay in force. The script tests share a fixture that publishes one
 * updated camera as the global "camera", so a change made in one script line is still there for
 * the next line of the same test.
 */
#include "veskox/scene/camera.h"

#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/referencetool.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/vesko.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vko::testing;
using vko::Camera;
using vko::GQuat;
using vko::Matrix4;
using vko::Vector3;

// Compares by component with non-fatal checks, so one failure still reports the other two
// components.
void expect_near(const Vector3 &a, const Vector3 &b, float tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(Camera, TheFactoryMakesACameraWithItsDefaults)
{
    vko::Vesko root;
    std::unique_ptr<vko::PersistentObject> made(vko::ObjectFactory::instance()->create(0x46BF31A7));
    // The cast gives null both for a missing object and for one of another type, and the fatal
    // check below stops the test before the pointer is used.
    auto *camera = dynamic_cast<Camera *>(made.get());
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->type_id(), 0x46BF31A7u);
    for (uint32_t id : {0x46BF31A7u, 0x0024AA91u, 0x0FFCD100u, 0x74F7363Fu, 0x2EB43C77u, 0x63BE3013u})
        EXPECT_TRUE(camera->is_kind_of(id)) << std::hex << id;
    EXPECT_FALSE(camera->is_kind_of(0xFFA13B80));
    EXPECT_FLOAT_EQ(camera->fov(), 0.7853982f);
    EXPECT_EQ(camera->target_distance(), 500.0f);
    EXPECT_EQ(camera->near_range(), 10.0f);
    EXPECT_EQ(camera->far_range(), 1000.0f);
    EXPECT_EQ(camera->aspect_ratio(), 1.3333334f);
    EXPECT_EQ(camera->width_multiplier(), 1.0f);
    EXPECT_EQ(camera->projection_type(), Camera::PERSPECTIVE);
    // No update has run yet, so the planes still hold their initial point and normal and the
    // projection is the identity. Construction alone does not derive them from the lens.
    for (const vko::Plane &plane : camera->planes()) {
        EXPECT_EQ(plane.point, Vector3(0, 0, 0));
        EXPECT_EQ(plane.normal, Vector3(0, 0, 1));
    }
    EXPECT_TRUE(camera->projection_matrix() == Matrix4::identity());
}

// The projection entries and the local frustum of the examples: a camera at
// the origin, not turned, so local and world space are one.
TEST(Camera, ProjectionsAndPlanesOfACameraAtTheOrigin)
{
    Camera camera;
    camera.update_animation();
    // Half the width of the view at distance 1: tan(22.5 degrees) is about 0.4142, so the x scale
    // 1 / h is about 2.4142. The y scale is that times the aspect ratio, about 3.219.
    const float h = std::tan(0.7853982f / 2);
    const Matrix4 &p = camera.projection_matrix();
    EXPECT_FLOAT_EQ(p.m[0][0], 1 / h);
    EXPECT_FLOAT_EQ(p.m[1][1], 1.3333334f / h);
    // With near 10 and far 1000 the depth entries are far / (far - near) and -near * far / (far -
    // near). Depth 10 gives (10 * 1000 - 10000) / 990 / 10 = 0, and depth 1000 gives (1000 * 1000
    // - 10000) / 990 / 1000 = 1. The 1 in m[2][3] makes the view depth the divisor.
    EXPECT_FLOAT_EQ(p.m[2][2], 1000.0f / 990.0f);
    EXPECT_EQ(p.m[2][3], 1.0f);
    EXPECT_FLOAT_EQ(p.m[3][2], -10000.0f / 990.0f);
    EXPECT_EQ(p.m[3][3], 0.0f);
    // The camera looks along world +y, which must become view z, while world +z becomes view y.
    // For an unturned camera at the origin the view matrix is therefore just a swap of y and z.
    EXPECT_TRUE(camera.view_matrix() == Matrix4(Vector3(1, 0, 0), Vector3(0, 0, 1), Vector3(0, 1, 0), Vector3()));

    camera.set_projection_type(Camera::ORTHOGRAPHIC);
    // The arguments run left, right, bottom, top, unlike the fields of Rectangle, which run left,
    // bottom, right, top. The width of 20 gives the x scale 2 / 20 = 0.1 and the height of 10
    // gives 2 / 10 = 0.2.
    camera.set_orthographic_screen(-10, 10, -5, 5);
    camera.update_animation();
    EXPECT_FLOAT_EQ(camera.projection_matrix().m[0][0], 0.1f);
    EXPECT_FLOAT_EQ(camera.projection_matrix().m[1][1], 0.2f);
    EXPECT_FLOAT_EQ(camera.projection_matrix().m[2][2], 1.0f / 990.0f);
    EXPECT_FLOAT_EQ(camera.projection_matrix().m[3][2], -10.0f / 990.0f);
    // Here w stays 1, so there is no division by depth and m[3][2] is simply -near / (far - near).
    EXPECT_EQ(camera.projection_matrix().m[3][3], 1.0f);
    // Index 4 is the upper plane, at top = 5 with its normal pointing down into the volume. Index
    // 2 is the right side at x = 10, and index 0 is the near plane, 10 ahead along +y.
    EXPECT_EQ(camera.planes()[4].point, Vector3(0, 0, 5));
    EXPECT_EQ(camera.planes()[4].normal, Vector3(0, 0, -1));
    EXPECT_EQ(camera.planes()[2].point, Vector3(10, 0, 0));
    EXPECT_EQ(camera.planes()[0].point, Vector3(0, 10, 0));
}

// A camera moved and turned: the view matrix sees world points from the
// camera, right, up and forward.
TEST(Camera, TheViewMatrixSeesFromTheCamera)
{
    Camera camera;
    GQuat q;
    // The same turn takes the camera's right, +x, to world +y. Seen from (100, 20, 30), the point
    // (50, 25, 37) differs by (-50, 5, 7), which is 50 forward, 5 right and 7 up.
    q.set_axis_angle(Vector3(0, 0, 1), 1.5707964f); // forward (+y) turns to -x
    Matrix4 m;
    q.to_matrix(m);
    m.set_translation(Vector3(100, 20, 30));
    camera.set_local_matrix(m);
    camera.update_animation();
    // 50 ahead, 5 to the right (+y after the turn), 7 up.
    expect_near(camera.view_matrix().transform_point(Vector3(50, 25, 37)), Vector3(5, 7, 50), 1e-4f);
}

// One line of the reference script's output. The rectangle is kept in the script's order, left,
// bottom, right, top, so it has to be reordered when passed to set_orthographic_screen.
struct ReferenceCase {
    std::string line;
    int type;
    GQuat q;
    Vector3 t;
    float fov, aspect, width, near_range, far_range, left, bottom, right, top;
    vko::Plane planes[6];
    std::vector<std::pair<Vector3, Vector3>> points; // world, screen
};

// Runs the script and parses one case per output line. The extraction order below must match the
// order in which the script prints its numbers, since the values carry no labels.
std::vector<ReferenceCase> reference_cases(int count)
{
    std::vector<ReferenceCase> cases;
    std::istringstream lines(reference_tool_output("camera_reference.py", {std::to_string(count)}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        ReferenceCase c;
        c.line = line;
        // The type and the point count are read as floats and cast later, so a value printed as
        // "1.0" is consumed whole. Reading it into an int would stop at the decimal point and
        // shift the numbers after it.
        float type = 0, points = 0;
        in >> type >> c.q.x >> c.q.y >> c.q.z >> c.q.w >> c.t.x >> c.t.y >> c.t.z >> c.fov >> c.aspect >> c.width >>
            c.near_range >> c.far_range >> c.left >> c.bottom >> c.right >> c.top;
        c.type = static_cast<int>(type);
        for (vko::Plane &plane : c.planes)
            in >> plane.normal.x >> plane.normal.y >> plane.normal.z >> plane.point.x >> plane.point.y >> plane.point.z;
        in >> points;
        for (int i = 0; i < static_cast<int>(points); ++i) {
            Vector3 world, screen;
            in >> world.x >> world.y >> world.z >> screen.x >> screen.y >> screen.z;
            c.points.emplace_back(world, screen);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// Random cameras of both kinds against frusta built from their corners in
// float64: each plane has the reference's direction and passes through the
// reference's point; perspective points land where they were placed.
TEST(Camera, PlanesAndScreenPointsAgreeWithAnIndependentReference)
{
    const std::vector<ReferenceCase> cases = reference_cases(100);
    // A count of 100 yields 200 cases. The check is fatal so that missing output cannot leave the
    // loop with nothing to compare and the maxima at zero.
    ASSERT_EQ(cases.size(), 200u);
    // The largest error of each sort is gathered over all cases and judged once after the loop, so
    // a failure reports the worst value.
    double worst_normal = 0, worst_offset = 0, worst_screen = 0;
    for (const ReferenceCase &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 200));
        Camera camera;
        Matrix4 world;
        c.q.to_matrix(world);
        world.set_translation(c.t);
        camera.set_local_matrix(world);
        camera.set_fov(c.fov);
        camera.set_aspect_ratio(c.aspect);
        camera.set_width_multiplier(c.width);
        camera.set_near_range(c.near_range);
        camera.set_far_range(c.far_range);
        camera.set_projection_type(c.type);
        camera.set_orthographic_screen(c.left, c.right, c.bottom, c.top);
        camera.update_animation();
        // Distances are measured against the size of the scene.
        const double scale = 1.0 + c.t.length() + c.far_range + 50.0;
        for (int i = 0; i < 6; ++i) {
            const vko::Plane &plane = camera.planes()[i], &expected = c.planes[i];
            // The camera's normals carry the scale of the world matrix and are normalized before
            // the comparison; the reference normals are used as they are.
            worst_normal = std::max<double>(worst_normal, (plane.normal.normalized() - expected.normal).length());
            // The two points may lie anywhere on the same plane, so only their distance along the
            // normal counts. It is divided by the scene size because float error grows with the
            // coordinates.
            worst_offset = std::max<double>(worst_offset,
                                            std::fabs(dot(expected.normal, plane.point - expected.point)) / scale);
        }
        for (const auto &[point, screen] : c.points) {
            const Vector3 s = camera.world_to_screen(point);
            // Screen x and y are compared directly, as they run from -1 to 1 across the view.
            // Screen z is a distance along the view direction, not a clip depth, so its error is
            // taken relative to the scene size.
            worst_screen = std::max<double>({worst_screen, std::fabs(s.x - screen.x), std::fabs(s.y - screen.y),
                                             std::fabs(s.z - screen.z) / scale});
            // The way back starts from the reference's screen point and not from s, so matching
            // errors in the two conversions cannot cancel out.
            const Vector3 back = camera.screen_to_world(screen);
            worst_offset = std::max<double>(worst_offset, (back - point).length() / scale);
        }
    }
    EXPECT_LT(worst_normal, 1e-5);
    EXPECT_LT(worst_offset, 1e-5);
    EXPECT_LT(worst_screen, 5e-5); // a float depth of hundreds keeps about 1e-5 of it
}

TEST(Camera, FloatChannelsDriveTheLens)
{
    // Slot 3 is the far range and slot 4 the near range, in that order. The four values differ, so
    // a mix-up of slots would show. The controllers are declared before the camera and are
    // therefore destroyed after it.
    vko::ConstFloatController fov, far_range, near_range, target;
    fov.value = 1.0f;
    far_range.value = 300.0f;
    near_range.value = 3.0f;
    target.value = 42.0f;
    Camera camera;
    camera.set_controller(2, &fov);
    camera.set_controller(3, &far_range);
    camera.set_controller(4, &near_range);
    camera.set_controller(5, &target);
    camera.update_animation();
    EXPECT_EQ(camera.fov(), 1.0f);
    EXPECT_EQ(camera.far_range(), 300.0f);
    EXPECT_EQ(camera.near_range(), 3.0f);
    EXPECT_EQ(camera.target_distance(), 42.0f);
    // One update both reads the channels and rebuilds from them: fov 1 gives 1 / tan(0.5) in the
    // projection, and the far plane already stands at 300.
    EXPECT_FLOAT_EQ(camera.projection_matrix().m[0][0], 1.0f / std::tan(0.5f));
    EXPECT_EQ(camera.planes()[1].point, Vector3(0, 300, 0));
}

TEST(Camera, ClonesKeepAllButTheOrthographicScreen)
{
    Camera camera;
    camera.set_fov(1.5f);
    camera.set_width_multiplier(2.0f);
    camera.set_projection_type(Camera::ORTHOGRAPHIC);
    camera.set_orthographic_screen(-4, 4, -3, 3);
    camera.update_animation();
    // The source is updated before cloning, so its finished matrix and planes are what the clone
    // takes over. That is why the clone's projection matches and its right plane stands at x = 4
    // although its own rectangle is zero. It needs a new rectangle before its next orthographic
    // update.
    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&camera}));
    auto &copy = dynamic_cast<Camera &>(*set.front().object);
    EXPECT_EQ(copy.fov(), 1.5f);
    EXPECT_EQ(copy.width_multiplier(), 2.0f);
    EXPECT_EQ(copy.projection_type(), Camera::ORTHOGRAPHIC);
    EXPECT_TRUE(copy.projection_matrix() == camera.projection_matrix());
    EXPECT_EQ(copy.planes()[2].point, Vector3(4, 0, 0));
    EXPECT_EQ(copy.orthographic_screen().right, 0.0f);
    EXPECT_EQ(copy.orthographic_screen().top, 0.0f);
}

TEST(Camera, TheRenderSideReadsItsCopyWhenDeferred)
{
    vko::RenderStateFreezer freezer(true);
    std::unique_ptr<Camera> camera;
    {
        // The environment lives only for this block, yet the camera made inside it goes on reading
        // its render copy afterwards. The choice of render sources is thus tied to construction,
        // and the camera made after the block reads its own fields.
        vko::RenderingEnvironment environment(true);
        camera = std::make_unique<Camera>();
    }
    Camera direct;
    for (Camera *c : {camera.get(), &direct}) {
        c->set_local_position(Vector3(1, 2, 3));
        c->set_fov(1.0f);
        c->update_animation();
    }
    // Comparing addresses shows that the undeferred camera hands out its own fields; equal values
    // would not tell them apart from a copy.
    EXPECT_EQ(&direct.render_projection_matrix(), &direct.projection_matrix());
    EXPECT_EQ(&direct.render_lens(), &direct.lens());
    // The update has changed the camera's own fields, but the render copy keeps its initial
    // values, including the default fov, until the flush.
    EXPECT_TRUE(camera->render_projection_matrix() == Matrix4::identity());
    EXPECT_FLOAT_EQ(camera->render_lens().fov, 0.7853982f);
    EXPECT_EQ(camera->render_planes()[0].normal, Vector3(0, 0, 1));

    freezer.flush(false);
    EXPECT_TRUE(camera->render_projection_matrix() == camera->projection_matrix());
    EXPECT_TRUE(camera->render_view_matrix() == camera->view_matrix());
    EXPECT_EQ(camera->render_lens().fov, 1.0f);
    EXPECT_EQ(camera->render_planes()[0].point, camera->planes()[0].point);
    // The flush also carries over the part of the render state that belongs to Object3D, here the
    // world matrix.
    EXPECT_EQ(camera->render_world_matrix().translation(), Vector3(1, 2, 3));
}

TEST(Camera, DrawsItsFrustumIntoTheEngineRootsFirstDrawer)
{
    vko::Vesko root;
    Camera camera;
    camera.set_aspect_ratio(2.0f);
    camera.update_animation();
    camera.debug_draw_frustum(0xFFFF7F00);
    EXPECT_TRUE(root.debug_line_buffer().current()->thread_lines().empty()) << "not the swapping buffer";
    // Twelve edges with two ends each make 24 vertices, with each corner repeated for the edges
    // that meet there.
    const std::vector<vko::LineVertex> lines = root.debug_line_object(0).thread_lines();
    ASSERT_EQ(lines.size(), 24u);
    const float h = std::tan(0.7853982f / 2);
    // At depth d the half width is d * h, and with aspect ratio 2 the half height is half of that.
    // The corners lie near (4.14, 2.07) off the axis at depth 10 and near (414.2, 207.1) at depth
    // 1000.
    std::vector<Vector3> expected;
    for (float depth : {10.0f, 1000.0f})
        for (float side : {-1.0f, 1.0f})
            for (float height : {-1.0f, 1.0f})
                expected.emplace_back(side * depth * h, depth, height * depth * h / 2);
    for (const vko::LineVertex &v : lines) {
        EXPECT_EQ(v.color, 0xFFFF7F00u);
        // Vertices are matched to the closest expected corner, so the test does not depend on the
        // order in which edges are drawn. The count below is needed as well, because 24 vertices
        // on a single corner would pass this check.
        const auto nearest = std::min_element(expected.begin(), expected.end(), [&](const Vector3 &a, const Vector3 &b) {
            return (a - v.position).length() < (b - v.position).length();
        });
        EXPECT_LT((*nearest - v.position).length(), 1e-3f);
    }
    // Every corner meets three edges.
    for (const Vector3 &corner : expected) {
        const auto ends = std::count_if(lines.begin(), lines.end(),
                                        [&](const vko::LineVertex &v) { return (v.position - corner).length() < 1e-3f; });
        EXPECT_EQ(ends, 3);
    }
}

struct CameraFile : ::testing::Test {
    vko::Vesko root;
    vko::ObjectDatabase database;
};

// Files keep the five lens numbers: a camera comes back perspective, with
// width multiplier 1, and its matrices made in post_load.
TEST_F(CameraFile, ASavedCameraComesBackPerspective)
{
    Camera camera;
    camera.set_name(vko::idstring("eye"));
    camera.set_local_position(Vector3(0, -50, 10));
    camera.set_fov(1.2f);
    camera.set_target_distance(300);
    camera.set_near_range(2);
    camera.set_far_range(900);
    camera.set_aspect_ratio(1.6f);
    // The multiplier, the projection type and the rectangle are set to values other than the
    // defaults so that their loss in the file can be seen after loading.
    camera.set_width_multiplier(2);
    camera.set_projection_type(Camera::ORTHOGRAPHIC);
    camera.set_orthographic_screen(-1, 1, -1, 1);
    camera.update_animation();
    const std::string file = saved_object_file({&camera});

    vko::Archive in = file_archive(file, "eye.vesko");
    database.load_content(in);
    ASSERT_EQ(database.objects().size(), 1u);
    auto &loaded = dynamic_cast<Camera &>(*database.objects()[0]);
    EXPECT_STREQ(loaded.name().c_str(), "eye");
    EXPECT_EQ(std::make_tuple(loaded.fov(), loaded.target_distance(), loaded.near_range(), loaded.far_range(),
                              loaded.aspect_ratio()),
              std::make_tuple(1.2f, 300.0f, 2.0f, 900.0f, 1.6f));
    EXPECT_EQ(loaded.projection_type(), Camera::PERSPECTIVE);
    EXPECT_EQ(loaded.width_multiplier(), 1.0f);
    EXPECT_FLOAT_EQ(loaded.projection_matrix().m[0][0], 1.0f / std::tan(0.6f));
    // The near plane stands 2 ahead of the camera along +y, so its y is -50 + 2 = -48. No
    // update_animation is called on the loaded camera here.
    EXPECT_EQ(loaded.planes()[0].point, Vector3(0, -48, 10));
    // Saving the loaded camera gives the same bytes, although its projection type and width
    // multiplier now differ from the source's: neither reaches the file.
    EXPECT_EQ(saved_object_file({&loaded}), file);

    // The record without the last of its five numbers.
    const std::string body = file.substr(16);
    // A second database, so that the camera loaded above does not count in the emptiness check at
    // the end.
    vko::ObjectDatabase again;
    // The aspect ratio is written last, so dropping 4 bytes removes exactly that float. The name
    // has been read by then, which lets the message name 'eye'.
    vko::Archive cut = file_archive(object_file({{Camera::TYPE_ID, 1, body.substr(0, body.size() - 4)}}), "eye.vesko");
    EXPECT_EQ(message_of([&] { again.load_content(cut); }),
              "Archive::checked_read() Attempt to read past end of archive 'eye.vesko' in the record of 'eye' (type "
              "id 46bf31a7)");
    EXPECT_TRUE(again.objects().empty());
}

class CameraScripts : public MathScriptTest {
protected:
    // The base set-up must come first because the Lua state and the host are used here. The camera
    // is updated once so that scripts find finished matrices and planes, then its script handle is
    // pushed and given its global name.
    void SetUp() override
    {
        MathScriptTest::SetUp();
        camera = std::make_unique<Camera>();
        camera->update_animation();
        camera->push(state());
        host->main().set_global("camera");
    }

    size_t error_lines_starting(const std::string &text)
    {
        return ScriptTestEnvironment::count_lines_starting("ERR|" + text);
    }

    std::unique_ptr<Camera> camera;
};

// The examples: a default camera at the origin after one update.
TEST_F(CameraScripts, ScreenConversionsOfADefaultCamera)
{
    // x is 500 * 2.4142 / 500 = 2.4142, and a height of 100 at depth 500 gives 100 * 3.219 / 500 =
    // 0.6438, negative because screen y points down. A point at depth 0 gives zeros instead of
    // infinities. Scripts read fov in degrees, so the stored 0.7854 radians come back as 45.
    expect_results({
        {"return near(camera:world_to_screen(Vector3(0, 500, 0)))", "0.0000 0.0000 500.0000"},
        {"return near(camera:world_to_screen(Vector3(500, 500, 0)))", "2.4142 0.0000 500.0000"},
        {"return near(camera:world_to_screen(Vector3(0, 500, 100)))", "0.0000 -0.6438 500.0000"},
        {"return near(camera:world_to_screen(Vector3(0, 0, 0)))", "0.0000 0.0000 0.0000"},
        // Behind the camera: divided by the depth's size, so mirrored.
        {"return near(camera:world_to_screen(Vector3(100, -500, 0)))", "0.4828 0.0000 -500.0000"},
        {"return near(camera:screen_to_world(Vector3(0, 0, 100)))", "0.0000 100.0000 0.0000"},
        {"return near(camera:screen_to_world(camera:world_to_screen(Vector3(30, 200, -40))))",
         "30.0000 200.0000 -40.0000"},
        {"return num(camera:fov())", "45.0000"},
    });
}

TEST_F(CameraScripts, SettersStoreAndTheUpdateApplies)
{
    // After set_fov(90) the same point still lands at 2.4142, since the projection is the one of
    // the last update. A far range below the near range is stored as given; the setters do not
    // order or clamp the two.
    expect_results({
        {"camera:set_fov(90) return num(camera:fov())", "90.0000"},
        {"return near(camera:world_to_screen(Vector3(500, 500, 0)))", "2.4142 0.0000 500.0000"},
        {"camera:set_target_dist(250) camera:set_width_multiplier(2) camera:set_far_range(20) "
         "camera:set_near_range(30) camera:set_aspect_ratio(2) "
         "return camera:target_dist() .. ' ' .. camera:width_multiplier() .. ' ' .. camera:far_range() .. ' ' .. "
         "camera:near_range() .. ' ' .. camera:aspect_ratio()",
         "250 2 20 30 2"},
    });
    // Now the x scale is 1 / tan(45 degrees) divided by the width multiplier 2, so x becomes 500 *
    // 0.5 / 500 = 0.5.
    camera->update_animation();
    expect_results({
        {"return near(camera:world_to_screen(Vector3(500, 500, 0)))", "0.5000 0.0000 500.0000"},
    });
}

TEST_F(CameraScripts, ViewTestsUseThePlanesOfTheLastUpdate)
{
    // The view reaches from 10 to 1000 ahead and is about 207 wide to either side at depth 500. A
    // sphere counts once it reaches in: centred at 5, radius 6 crosses the near plane and radius 4
    // does not. In the last row the camera has moved back 1000, which would put the point 1500
    // ahead, but the old planes still decide.
    expect_results({
        {"return tostring(camera:is_point_in_view(Vector3(0, 500, 0)))", "true"},
        {"return tostring(camera:is_point_in_view(Vector3(0, 5, 0)))", "false"},
        {"return tostring(camera:is_point_in_view(Vector3(0, 1000.5, 0)))", "false"},
        {"return tostring(camera:is_point_in_view(Vector3(500, 500, 0)))", "false"},
        {"return tostring(camera:is_sphere_in_view(Vector3(0, 5, 0), 6))", "true"},
        {"return tostring(camera:is_sphere_in_view(Vector3(0, 5, 0), 4))", "false"},
        {"return tostring(camera:is_sphere_in_view(Vector3(0, 1010, 0), 11))", "true"},
        {"camera:set_local_position(Vector3(0, -1000, 0)) return tostring(camera:is_point_in_view(Vector3(0, 500, 0)))",
         "true"},
    });
}

TEST_F(CameraScripts, OrthographicProjection)
{
    run("camera:set_projection_type('orthographic') camera:set_orthographic_screen(-10, 10, -5, 5)");
    camera->update_animation();
    EXPECT_EQ(camera->projection_type(), Camera::ORTHOGRAPHIC);
    expect_results({
        {"return near(camera:world_to_screen(Vector3(5, 100, 2.5)))", "0.5000 -0.5000 100.0000"},
        // The depth of s is not used; the point lies the near range behind.
        {"return near(camera:screen_to_world(Vector3(0.5, -0.5, 7)))", "5.0000 -10.0000 2.5000"},
        {"return tostring(camera:is_point_in_view(Vector3(9, 500, -4))) .. "
         "tostring(camera:is_point_in_view(Vector3(11, 500, 0)))",
         "truefalse"},
        {"camera:set_projection_type('fisheye') return 1", "1"},
        {"camera:set_projection_type(7) return 1", "1"},
    });
    // A rejected name or number leaves the type as it was.
    EXPECT_EQ(camera->projection_type(), Camera::ORTHOGRAPHIC);
    EXPECT_EQ(error_lines_starting("[Camera] Unknown projection type: fisheye"), 1u);
    // This shorter prefix also matches the fisheye line, so the second hit comes from the call
    // with 7.
    EXPECT_EQ(error_lines_starting("[Camera] Unknown projection type: "), 2u);
    run("camera:set_projection_type('perspective')");
    EXPECT_EQ(camera->projection_type(), Camera::PERSPECTIVE);
}

// Each of the four calls of the old convention logs once per process, with
// the calling script's stack, and works either way.
TEST_F(CameraScripts, DeprecatedCallsLogOnceAndStillWork)
{
    const char *texts[] = {
        "[Camera] Deprecated script call local_rotation() used on a camera. Use new_local_rotation() instead.",
        "[Camera] Deprecated script call set_local_rotation() used on a camera. Use new_set_local_rotation() instead.",
        "[Camera] Deprecated script call rotation() used on a camera. Use new_rotation() instead.",
        "[Camera] Deprecated script call set_rotation() used on a camera. Use new_set_rotation() instead.",
    };
    // The old identity looked down -z with y up.
    expect_results({
        {"camera:set_local_rotation(Rotation()) return near(camera:new_local_rotation():y()) .. ' ' .. "
         "near(camera:new_local_rotation():z())",
         "0.0000 0.0000 -1.0000 0.0000 1.0000 0.0000"},
        {"return near(camera:local_rotation():y())", "0.0000 1.0000 0.0000"},
        {"camera:set_local_rotation(Rotation(Vector3(0, 1, 0), 90)) "
         "return near(camera:new_local_rotation():y())",
         "-1.0000 0.0000 0.0000"},
        {"camera:local_rotation() camera:rotation() return 1", "1"},
    });
    // rotation() reads the world transform, which follows the local one only at an update. Without
    // this call it would not yet show the 90 degree turn set above.
    camera->update_animation();
    expect_results({
        {"return near(camera:rotation():x())", "0.0000 0.0000 -1.0000"},
        {"camera:set_local_position(Vector3(1, 2, 3)) camera:set_rotation(Rotation()) "
         "return near(camera:local_position())",
         "1.0000 2.0000 3.0000"},
    });
    camera->update_animation();
    EXPECT_EQ(run("return near(camera:new_rotation():y())"), "0.0000 0.0000 -1.0000");
    EXPECT_EQ(run("return near(camera:position())"), "1.0000 2.0000 3.0000");
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        // Three of the four calls ran twice above, so a count of one shows that repeats stay
        // silent.
        EXPECT_EQ(error_lines_starting(text), 1u);
    }
    // The stack follows the message: the chunk that called.
    const std::vector<std::string> lines = ScriptTestEnvironment::lines();
    const auto first = std::find(lines.begin(), lines.end(), std::string("ERR|") + texts[0]);
    ASSERT_NE(first, lines.end());
    // Needed before first[1] is read, as the message could be the last line logged.
    ASSERT_NE(first + 1, lines.end());
    EXPECT_EQ(first[1].rfind("ERR|", 0), 0u);
    EXPECT_NE(first[1], std::string("ERR|")) << "a stack line, not an empty one";
}

// The camera's own rotation setters store what is not finite as Object3D's
// do, with a warning naming the camera; the script goes on.
TEST_F(CameraScripts, RotationsThatAreNotFiniteAreStoredWithAWarning)
{
    camera->set_name(vko::idstring("eye"));
    for (const char *call : {"set_local_rotation", "set_rotation", "new_set_rotation"}) {
        SCOPED_TRACE(call);
        // Starts each round from a finite matrix, so that the value left by the previous setter
        // cannot make the check below pass.
        camera->set_local_matrix(vko::Matrix4::identity());
        camera->update_animation();
        // In Lua 0/0 is not a number and raises no error, so the value reaches the setter. The
        // returned text shows that the script ran on past the call.
        EXPECT_EQ(run(std::string("camera:") + call + "(Rotation(0, 0/0, 0)) return 'went on'"), "went on");
        EXPECT_FALSE(std::isfinite(camera->local_matrix().m[1][1]));
    }
    const std::string warning = "WRN|[Object3D] ";
    const std::string rest = " of 'eye' stores a value that is not finite (";
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(warning + "Camera:set_local_rotation" + rest), 1u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(warning + "Camera:set_rotation" + rest), 1u);
    // new_set_rotation on a camera reports itself as Object3D:set_rotation, which shows that it is
    // the base class's setter under another name.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(warning + "Object3D:set_rotation" + rest), 1u);
}

TEST_F(CameraScripts, DrawsTheFrustumOpaqueInTheColourGiven)
{
    vko::Vesko root;
    run("camera:debug_draw_frustum(Color(0, 0.5, 1, 0)) camera:debug_draw_frustum(Vector3(0, 0, 1))");
    const std::vector<vko::LineVertex> lines = root.debug_line_object(0).thread_lines();
    ASSERT_EQ(lines.size(), 48u);
    // Color takes alpha first: (0, 0.5, 1, 0) is red 0.5, green 1 and blue 0, packed as 7F, FF and
    // 00 under an alpha forced to FF. The first vertex belongs to the first call and the last one
    // to the Vector3 call.
    EXPECT_EQ(lines.front().color, 0xFF7FFF00u) << "a transparent Color is drawn opaque";
    EXPECT_EQ(lines.back().color, 0xFF0000FFu);
    expect_errors({{"camera:debug_draw_frustum(1)", "Vector3"}});
}

TEST_F(CameraScripts, TheClassTableAddsTheCameraMethodsToObject3Ds)
{
    // The camera's table holds inherited and own methods, while Object3D's table stays without the
    // camera's. In the property lists the camera's two rotation entries are appended after the
    // inherited ones, so those names occur twice and the order is part of the check.
    expect_results({
        {"return camera.type_name .. ' ' .. Camera.type_name", "Camera Camera"},
        {"return type(Camera.print_tree) .. type(Camera.new_rotation) .. type(Camera.is_sphere_in_view)",
         "functionfunctionfunction"},
        {"return tostring(Object3D.is_sphere_in_view)", "nil"},
        {"return table.concat(Camera.__properties, ',')",
         "name,parent,local_position,position,local_rotation,rotation,new_local_rotation,new_rotation,visibility,"
         "local_rotation,rotation"},
        {"return table.concat(Camera.__property_writers, ',')",
         "set_local_position,set_position,set_local_rotation,set_rotation,new_set_local_rotation,new_set_rotation,"
         "set_visibility,set_local_rotation,set_rotation"},
    });
}

} // namespace
