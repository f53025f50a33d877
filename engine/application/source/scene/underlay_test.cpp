// The underlay's reference camera: the last camera of a load, and how it
// follows the main camera while the underlay renders.

#include "scene/underlay.h"

#include "veskox/device/renderingenvironment.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Its unload leaves created cameras behind, so that a load ends with them
// among the animatables as a scene file's cameras would be.
class UnderlayWithCameras : public vko::Underlay {
public:
    explicit UnderlayWithCameras(int cameras) : Underlay("bg\\"), _cameras(cameras) {}
    void unload() override
    {
        Underlay::unload();
        made.clear();
        for (int i = 0; i < _cameras; ++i)
            made.push_back(create_camera());
    }
    std::vector<vko::Camera *> made;

private:
    int _cameras;
};

TEST(Underlay, TheLastCameraOfALoadIsTheReference)
{
    struct Case {
        int cameras;
        int reference; // index among the made ones; -1 none
    } cases[] = {{0, -1}, {1, 0}, {2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cameras);
        UnderlayWithCameras underlay(c.cameras);
        underlay.load("no/such/scene.xml");
        ASSERT_EQ(underlay.made.size(), size_t(c.cameras));
        EXPECT_EQ(underlay.reference_camera(), c.reference < 0 ? nullptr : underlay.made[c.reference]);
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

} // namespace
