// The underlay's reference camera: the last camera of a load, and how it
// follows the main camera while the underlay renders.

#include "scene/underlay.h"

#include "tests/support/diskvfs.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Scene files holding the named cameras, in that order, loaded through a
// description; the underlay's reference is the last camera the load reads.
TEST(Underlay, TheLastCameraOfALoadIsTheReference)
{
    struct Case {
        std::vector<std::vector<std::string>> files; // the cameras of each scene file
        const char *reference;                       // none: nullptr
    } cases[] = {
        {{}, nullptr},
        {{{}}, nullptr},
        {{{"near"}}, "near"},
        {{{"near", "far"}}, "far"},
        {{{"near", "far"}, {"high"}}, "high"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference ? c.reference : "none");
        vko::Vesko root;
        vko::testing::DiskVFS disk;
        std::string description = "<scene>";
        for (size_t file = 0; file < c.files.size(); ++file) {
            std::vector<vko::testing::ObjectRecord> records;
            uint32_t id = 1;
            for (const std::string &name : c.files[file])
                records.push_back({vko::Camera::TYPE_ID, id++, vko::testing::camera_record(name)});
            const std::string path = "bg/cameras" + std::to_string(file) + ".vesko";
            disk.dir.write(path, vko::testing::object_file(records));
            description += "<load_scene file=\"" + path + "\"/>";
        }
        disk.dir.write("bg/scene.xml", description + "</scene>");

        vko::Underlay underlay("bg\\");
        underlay.load("bg/scene.xml");
        vko::Object3D *expected = c.reference ? underlay.get_object(vko::idstring(c.reference)) : nullptr;
        ASSERT_TRUE(c.reference == nullptr || expected != nullptr);
        EXPECT_EQ(underlay.reference_camera(), expected);
        underlay.set_reference_camera(nullptr);
        EXPECT_EQ(underlay.reference_camera(), nullptr);
    }
}

// The main camera turned a quarter about z and raised; the reference camera
// takes its axes, lens and height and keeps its own x and y. Without a
// reference camera nothing changes, not even the environment's camera.
TEST(Underlay, TheReferenceCameraFollowsTheMainCamerasTurnLensAndHeight)
{
    vko::RenderingEnvironment environment(false);
    vko::Camera main;
    vko::Matrix4 view = vko::Matrix4::identity();
    view.set_row(0, vko::Vector3(0, 1, 0));
    view.set_row(1, vko::Vector3(-1, 0, 0));
    view.set_translation(vko::Vector3(10, 20, 300));
    main.set_local_matrix(view);
    main.set_fov(1.2f);
    main.set_aspect_ratio(2.0f);
    main.set_width_multiplier(0.5f);
    main.update_animation();

    for (bool with_reference : {false, true}) {
        SCOPED_TRACE(with_reference);
        vko::Underlay underlay("bg\\");
        vko::Camera *reference = underlay.create_camera();
        vko::Matrix4 placed = vko::Matrix4::identity();
        placed.set_translation(vko::Vector3(1000, 2000, 5));
        reference->set_local_matrix(placed);
        reference->update_animation();
        if (with_reference)
            underlay.set_reference_camera(reference);
        environment.current().camera = &main;

        underlay.render(nullptr);
        EXPECT_EQ(environment.current().camera, &main) << "put back after the render";
        const vko::Matrix4 &seen = reference->world_matrix();
        const vko::Matrix4 &expected = with_reference ? view : placed;
        for (int row = 0; row < 3; ++row)
            EXPECT_TRUE(seen.row(row) == expected.row(row)) << row;
        EXPECT_TRUE(seen.translation() == vko::Vector3(1000, 2000, with_reference ? 300 : 5));
        EXPECT_FLOAT_EQ(reference->fov(), with_reference ? 1.2f : vko::Camera().fov());
        EXPECT_FLOAT_EQ(reference->aspect_ratio(), with_reference ? 2.0f : vko::Camera().aspect_ratio());
        EXPECT_FLOAT_EQ(reference->width_multiplier(), with_reference ? 0.5f : 1.0f);
    }
}

// The render side takes a new reference camera at its transform sync: the
// camera it looks through is static for the freezer, the one it left is
// dynamic again. Unthreaded, nothing is queued at all.
TEST(Underlay, TheCameraTheRenderSideLooksThroughIsStatic)
{
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
        vko::RenderingEnvironment environment(threaded);
        vko::RenderStateFreezer freezer(threaded);
        vko::Underlay underlay("bg\\");
        vko::Camera *first = underlay.create_camera();
        vko::Camera *second = underlay.create_camera();
        const size_t statics = freezer.static_count();   // the scene's own drawers
        underlay.set_reference_camera(first);
        EXPECT_FALSE(first->in_static_queue());
        freezer.flush(false);
        EXPECT_EQ(first->in_static_queue(), threaded);
        underlay.set_reference_camera(second);
        EXPECT_EQ(first->in_static_queue(), threaded) << "until the render side takes the new one";
        freezer.flush(false);
        EXPECT_FALSE(first->in_static_queue());
        EXPECT_EQ(second->in_static_queue(), threaded);
        underlay.set_reference_camera(nullptr);
        freezer.flush(false);
        EXPECT_FALSE(second->in_static_queue());
        EXPECT_EQ(freezer.static_count(), statics + (threaded ? 2u : 0u)) << "one entry for each turn";
    }
}

} // namespace
