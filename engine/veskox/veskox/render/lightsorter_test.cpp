#include "veskox/render/lightsorter.h"

#include "veskox/render/lineobject3d.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>

namespace {

using vko::DIColor;
using vko::Light;
using vko::LightSorter;
using vko::Vector3;

void expect_near(const DIColor &a, const DIColor &b)
{
    EXPECT_FLOAT_EQ(a.r, b.r);
    EXPECT_FLOAT_EQ(a.g, b.g);
    EXPECT_FLOAT_EQ(a.b, b.b);
    EXPECT_FLOAT_EQ(a.a, b.a);
}

// A receiver at the origin and ambient-cube lights whose sides are all one
// colour, placed and updated.
struct AmbientBlend : ::testing::Test {
    Light &light_at(const Vector3 &p, const Vector3 &color)
    {
        Light &light = lights.emplace_back();
        light.set_properties("ambient_cube");
        for (size_t side = 0; side < Light::CUBE_SIDES; ++side)
            light.set_ambient_cube_side(side, color * static_cast<float>(side + 1));
        light.set_local_position(p);
        light.update_animation();
        return light;
    }

    void move_receiver(const Vector3 &p)
    {
        receiver.set_local_position(p);
        receiver.update_animation();
    }

    // Each side's colour of the blend of cubes (c, 2c, ... 6c) by weights.
    static DIColor blended_side(size_t side, const std::vector<std::pair<Vector3, float>> &weighted)
    {
        float sum = 0;
        for (const auto &[c, w] : weighted)
            sum += w;
        DIColor expected(0, 0, 0, 0);
        for (const auto &[c, w] : weighted) {
            const Vector3 v = c * static_cast<float>(side + 1);
            expected.r += v.x * w / sum;
            expected.g += v.y * w / sum;
            expected.b += v.z * w / sum;
            expected.a += w / sum;
        }
        return expected;
    }

    vko::LineObject3D receiver;
    std::deque<Light> lights;
    LightSorter sorter{&receiver};
};

// Distances 1 and 2: weights 1 and 0.25, so (cube0 + 0.25 × cube1) / 1.25.
TEST_F(AmbientBlend, NearerLightsWeighMoreByTheirSquaredDistance)
{
    receiver.update_animation();
    const Vector3 red(0.5f, 0, 0), blue(0, 0, 1);
    sorter.ambient_slots()[0].light = &light_at(Vector3(1, 0, 0), red);
    sorter.ambient_slots()[1].light = &light_at(Vector3(0, -2, 0), blue);
    const vko::AmbientCube &cube = sorter.blend_ambient_cubes();
    for (size_t side = 0; side < Light::CUBE_SIDES; ++side) {
        SCOPED_TRACE(side);
        const float n = static_cast<float>(side + 1);
        expect_near(cube[side], DIColor((0.5f * n) / 1.25f, 0, (0.25f * n) / 1.25f, 1));
    }
    // The first light farther than the second: the same normalised weights.
    sorter.ambient_slots()[0].light = &lights[1];
    sorter.ambient_slots()[1].light = &lights[0];
    move_receiver(Vector3(0, 0, 0));
    expect_near(sorter.blend_ambient_cubes()[2], blended_side(2, {{blue, 1}, {red, 4}}));
}

// Empty slots are skipped, whichever they are; three lights blend alike.
TEST_F(AmbientBlend, OnlyTheFilledSlotsBlendInSlotOrder)
{
    const Vector3 a(1, 0, 0), b(0, 1, 0), c(0, 0, 1);
    const struct {
        std::array<int, 3> slots; // light index per slot, -1 for none
        std::vector<std::pair<Vector3, float>> expected;
    } cases[] = {
        {{-1, 1, 2}, {{b, 1}, {c, 4.0f / 9.0f}}},
        {{0, -1, 2}, {{a, 1}, {c, 1.0f / 9.0f}}},
        {{-1, -1, 1}, {{b, 1}}},
        {{0, 1, 2}, {{a, 1}, {b, 0.25f}, {c, 1.0f / 9.0f}}},
    };
    light_at(Vector3(0, 0, 1), a);
    light_at(Vector3(0, 2, 0), b);
    light_at(Vector3(-3, 0, 0), c);
    float x = 0;
    for (const auto &[slots, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(slots));
        for (size_t i = 0; i < 3; ++i)
            sorter.ambient_slots()[i].light = slots[i] < 0 ? nullptr : &lights[static_cast<size_t>(slots[i])];
        // The receiver moves along a line the lights do not care for: far
        // below the precision of the distances, a new version each time.
        move_receiver(Vector3(0, 0, x -= 1e-9f));
        for (size_t side = 0; side < Light::CUBE_SIDES; ++side)
            expect_near(sorter.blend_ambient_cubes()[side], blended_side(side, expected));
    }
}

// The blend is kept while the receiver stands still, even when the lights
// move or change; it is made again when the receiver moves.
TEST_F(AmbientBlend, TheCacheFollowsTheReceiverOnly)
{
    receiver.update_animation();
    Light &near_light = light_at(Vector3(1, 0, 0), Vector3(1, 1, 1));
    Light &far_light = light_at(Vector3(2, 0, 0), Vector3(0, 0, 0));
    sorter.ambient_slots()[0].light = &near_light;
    sorter.ambient_slots()[2].light = &far_light;
    const DIColor first = sorter.blend_ambient_cubes()[0];
    expect_near(first, DIColor(0.8f, 0.8f, 0.8f, 1));

    far_light.set_local_position(Vector3(1, 0, 0));
    far_light.update_animation();
    near_light.set_ambient_cube_side(0, Vector3(0, 0, 0));
    EXPECT_EQ(sorter.blend_ambient_cubes()[0], first);

    move_receiver(Vector3(0, 0, 1e-3f));
    expect_near(sorter.blend_ambient_cubes()[0], DIColor(0, 0, 0, 1));
}

// Without lights the cache answers and keeps its key, so the first light
// given later blends although the receiver has not moved since.
TEST_F(AmbientBlend, WithoutLightsTheCacheStaysAsItWas)
{
    receiver.update_animation();
    const vko::AmbientCube &empty = sorter.blend_ambient_cubes();
    for (const DIColor &side : empty)
        EXPECT_EQ(side, DIColor(0, 0, 0, 0));
    sorter.ambient_slots()[1].light = &light_at(Vector3(0, 5, 0), Vector3(0.25f, 0.5f, 1));
    expect_near(sorter.blend_ambient_cubes()[1], DIColor(0.5f, 1, 2, 1));

    sorter.ambient_slots()[1].light = nullptr;
    move_receiver(Vector3(3, 0, 0));
    expect_near(sorter.blend_ambient_cubes()[1], DIColor(0.5f, 1, 2, 1));
}

// A light standing on the receiver takes the whole blend; several such
// lights share it equally. The farther ones weigh nothing.
TEST_F(AmbientBlend, LightsOnTheReceiverTakeTheWholeBlend)
{
    const Vector3 a(1, 0, 0), b(0, 1, 0), c(0, 0, 1);
    receiver.update_animation();
    sorter.ambient_slots()[0].light = &light_at(Vector3(1, 0, 0), a);
    sorter.ambient_slots()[1].light = &light_at(Vector3(0, 0, 0), b);
    expect_near(sorter.blend_ambient_cubes()[0], DIColor(0, 1, 0, 1));

    sorter.ambient_slots()[2].light = &light_at(Vector3(0, 0, 0), c);
    move_receiver(Vector3(0, 0, 0));
    expect_near(sorter.blend_ambient_cubes()[3], DIColor(0, 2, 2, 1));
}

} // namespace
