// The water sampler: the description it reads, the sine-wave model against
// a float64 reference, intersections, and the failures of its set-up.

#include "scene/watersampler.h"

#include "scene/scenemodel.h"

#include "tests/support/errortext.h"
#include "tests/support/referencetool.h"
#include "veskox/config/node.h"
#include "veskox/device/shadervariable.h"
#include "veskox/render/material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <sstream>

namespace {

using vko::idstring;
using vko::Vector3;
using vko::WaterSample;
using vko::WaterSamplerDesc;

// A water material and a scene model holding it with a surface object.
class WaterFixture : public ::testing::Test {
protected:
    // Leaves the wave list empty, so a test that keeps the sine model has to call add_wave before
    // it builds a sampler. The three scales differ, so that swapping two of them would change the
    // sampled velocity.
    WaterFixture()
    {
        // The name printed in failure messages; the scene model finds the material by the key
        // given in the next call.
        material.set_name(idstring("water"));
        scene_model.assign_material(idstring("water"), &material);
        scene_model.add_object(idstring("surface"), &surface);
        scene_model.add_object(idstring("volume"), &volume);
        description.name = idstring("sea");
        description.water_volume = idstring("volume");
        description.water_surface = idstring("surface");
        description.type = WaterSamplerDesc::SIMPLE_SIN;
        auto &params = description.sin_water;
        params.material = idstring("water");
        params.physics_velocity_scale_variable = scalar("velocity_scale", 0.5f);
        params.physics_lift_velocity_scale_variable = scalar("lift_scale", 2.0f);
        params.physics_backdraft_velocity_scale_variable = scalar("backdraft_scale", 0.25f);
    }

    // Returns the name it registered, so a call can stand directly where the description wants a
    // variable name.
    idstring scalar(const char *name, float value)
    {
        auto &variable = scalars.emplace_back();
        variable.set(value);
        material.add_variable(idstring(name), &variable);
        return idstring(name);
    }

    // The prefix keeps the variables of several waves apart: "a" makes "ad", "al", "ah", "av" and
    // "as". The direction may have any length, as the model normalises it.
    void add_wave(const std::string &prefix, Vector3 direction, float length, float height, float velocity,
                  float steepness)
    {
        auto &d = vectors.emplace_back();
        d.set(direction);
        material.add_variable(idstring(prefix + "d"), &d);
        // Filled by position, so the order has to follow the fields of the description's Wave.
        description.sin_water.waves.push_back({idstring(prefix + "d"), scalar((prefix + "l").c_str(), length),
                                               scalar((prefix + "h").c_str(), height),
                                               scalar((prefix + "v").c_str(), velocity),
                                               scalar((prefix + "s").c_str(), steepness)});
    }

    // Names must outlive the fixture's idstrings: the table interns them.
    vko::Material material;
    // The material is handed the address of each variable. A list leaves its elements in place as
    // it grows, where a vector could move them.
    std::list<vko::DynamicScalarVariable> scalars;
    std::list<vko::DynamicVector3Variable> vectors;
    vko::Object3D surface, volume;
    ps3_name_collision::SceneModel scene_model;
    // Samplers refer to this without copying it; as a member it outlives the ones built inside a
    // test.
    WaterSamplerDesc description;
};

TEST_F(WaterFixture, OneWaveRisesToItsCrestAQuarterLengthBack)
{
    // With length 100 and velocity 0 the phase at x = -25 is a quarter turn, so the sine is 1 and
    // the height the full 10. At x = 0 the sine is 0, which gives half of it, 5.
    add_wave("a", Vector3(1, 0, 0), 100, 10, 0, 1);
    vko::WaterSampler sampler(scene_model, description);
    EXPECT_EQ(sampler.parent(), &surface);
    EXPECT_EQ(sampler.water_volume_object(), &volume);
    EXPECT_EQ(sampler.name(), idstring("sea"));
    WaterSample at_zero, at_crest;
    sampler.sample(at_zero, Vector3(0, 0, 0));
    sampler.sample(at_crest, Vector3(-25, 0, 0));
    EXPECT_NEAR(at_zero.height, 5.0f, 1e-5f);
    EXPECT_NEAR(at_crest.height, 10.0f, 1e-5f);
    // The slope carries the cosine of the phase, which is zero at the crest, so the normal stands
    // upright.
    EXPECT_NEAR(at_crest.normal.x, 0.0f, 1e-5f);
    EXPECT_NEAR(at_crest.normal.z, 1.0f, 1e-5f);
    EXPECT_EQ(at_zero.velocity, Vector3(0, 0, 0)); // velocity 0: no drift, backdraft or lift
}

TEST_F(WaterFixture, SamplesAgreeWithTheFloat64Reference)
{
    // Steepness 1 and 3 take the two branches of the normal's exponent, and (3, 4) checks that a
    // direction is normalised, here to (0.6, 0.8).
    add_wave("a", Vector3(1, 0, 0), 100, 10, 3, 1);
    add_wave("b", Vector3(3, 4, 0), 37, 2.5f, 1.5f, 3);
    material.clock().stop(); // a time that stands, not the wall clock's
    material.clock().set_time(12.5);
    vko::WaterSampler sampler(scene_model, description);
    WaterSample first;
    sampler.sample(first, Vector3()); // reads the material, the clock's time among it
    // Exact equality holds because 12.5 has an exact float form.
    ASSERT_EQ(static_cast<vko::SinWater *>(sampler.wave_model())->time(), 12.5f);
    const float time = static_cast<vko::SinWater *>(sampler.wave_model())->time();
    std::ostringstream time_text;
    // Nine significant digits bring any float back unchanged, so the reference works with the very
    // same time.
    time_text.precision(9);
    time_text << time;
    std::istringstream reference(vko::testing::reference_tool_output("water_reference.py", {time_text.str(), "10000", "62"}));
    size_t count = 0;
    for (std::string line; std::getline(reference, line); ++count) {
        std::istringstream numbers(line);
        float x, y, h;
        Vector3 n, v;
        // The order of a reference line: position, height, normal, velocity.
        numbers >> x >> y >> h >> n.x >> n.y >> n.z >> v.x >> v.y >> v.z;
        WaterSample s;
        sampler.sample(s, Vector3(x, y, 0));
        const float errors[] = {s.height - h, s.normal.x - n.x, s.normal.y - n.y, s.normal.z - n.z,
                                s.velocity.x - v.x, s.velocity.y - v.y, s.velocity.z - v.z};
        // A mismatch doesn't end the loop, so one run reports all the points that differ.
        for (float error : errors)
            if (std::fabs(error) > 1e-4f)
                ADD_FAILURE() << line << " differs by " << error;
    }
    // Without this, a reference tool that printed nothing would let the test pass with no point
    // compared.
    EXPECT_EQ(count, 10000u);
}

TEST_F(WaterFixture, IntersectFindsTheSurfaceBetweenAPointAboveAndOneBelow)
{
    add_wave("a", Vector3(1, 0, 0), 100, 10, 0, 1);
    vko::WaterSampler sampler(scene_model, description);
    // A marker value, to show that a failed intersect leaves the result untouched.
    Vector3 result(7, 7, 7);
    // The wave stays between 0 and 10, so both ends are above it here and both below it in the
    // next call.
    EXPECT_FALSE(sampler.intersect(Vector3(0, 0, 50), Vector3(10, 0, 40), 0.1f, result));
    EXPECT_FALSE(sampler.intersect(Vector3(0, 0, -50), Vector3(10, 0, -40), 0.1f, result));
    EXPECT_EQ(result, Vector3(7, 7, 7));
    // The midpoint lies at z = 0, yet the result is 5, the height of the surface there.
    ASSERT_TRUE(sampler.intersect(Vector3(0, 0, 50), Vector3(0, 0, -50), 0.1f, result)); // one midpoint
    EXPECT_NEAR(result.z, 5.0f, 1e-5f);
    // No distance is smaller than a tolerance of 0, so only the limit on halvings ends this
    // search. The first midpoint, (-10, 0, 0), is under water and becomes the new lower end.
    ASSERT_TRUE(sampler.intersect(Vector3(-60, 0, 50), Vector3(40, 0, -50), 0.0f, result)); // ends anyway
    EXPECT_NEAR(result.z, static_cast<vko::SinWater *>(sampler.wave_model())->height_at(result.x, result.y, 0), 1e-5f);
}

TEST_F(WaterFixture, SetUpFailuresNameWhatIsMissing)
{
    add_wave("a", Vector3(1, 0, 0), 100, 10, 0, 1);
    WaterSamplerDesc missing_material = description;
    missing_material.sin_water.material = idstring("lava");
    WaterSamplerDesc not_scalar = description;
    // "ad" exists, as the direction vector of wave "a", so this fails on the kind of the variable
    // and not on its absence.
    not_scalar.sin_water.physics_lift_velocity_scale_variable = idstring("ad");
    // The rest of the description is valid, so set-up gets as far as its last check.
    WaterSamplerDesc no_waves = description;
    no_waves.sin_water.waves.clear();
    const struct Case {
        const WaterSamplerDesc *description;
        const char *message;
    } cases[] = {
        {&missing_material, "watersampler:62 _material [WaterSampler::SinWater] Failed looking up material: lava"},
        {&not_scalar, "watersampler:65 _material->type(_params.physics_lift_velocity_scale_variable) == "
                      "vko::CSP_SCALAR Failed looking up: ad in material: water"},
        {&no_waves, "watersampler:0 !_params.waves.empty() [WaterSampler::SinWater] No waves in water sampler: sea"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(vko::testing::message_of([&] { vko::WaterSampler sampler(scene_model, *c.description); }), c.message);
    }
}

TEST_F(WaterFixture, WithoutAWaveModelTheWaterIsFlatAndStill)
{
    surface.set_position(Vector3(0, 0, 12));
    // The water level is read from the world matrix, so the move has to reach that matrix first.
    surface.update_animation();
    // The type alone decides: the sine parameters are still filled in but go unused.
    description.type = WaterSamplerDesc::NO_WAVE_MODEL;
    vko::WaterSampler sampler(scene_model, description);
    EXPECT_EQ(sampler.wave_model(), nullptr);
    WaterSample s;
    sampler.sample(s, Vector3(3, 4, 0));
    EXPECT_EQ(s.height, 12.0f);
    EXPECT_EQ(s.normal, Vector3(0, 0, 1));
    EXPECT_EQ(s.velocity, Vector3(0, 0, 0));
    Vector3 result;
    // The first midpoint is at z = 10; the result has 12, the water level.
    ASSERT_TRUE(sampler.intersect(Vector3(1, 1, 20), Vector3(1, 1, 0), 0.5f, result));
    EXPECT_EQ(result, Vector3(1, 1, 12));
}

TEST(WaterSamplerDesc, ReadsSimpleSinWithItsWavesAndKeepsOtherTypesWithoutWaves)
{
    vko::Node element(idstring("water_sampler"), false);
    element.set_parameter(idstring("name"), std::string("sea"));
    element.set_parameter(idstring("type"), std::string("simple_sin"));
    element.set_parameter(idstring("material"), std::string("water"));
    element.make_child(idstring("wave")).set_parameter(idstring("length"), std::string("l0"));
    // A child of another name between the waves must be skipped without disturbing their order.
    element.make_child(idstring("foam"));
    element.make_child(idstring("wave")).set_parameter(idstring("height"), std::string("h1"));
    WaterSamplerDesc read;
    EXPECT_TRUE(read.read(element));
    EXPECT_EQ(read.type, WaterSamplerDesc::SIMPLE_SIN);
    ASSERT_EQ(read.sin_water.waves.size(), 2u);
    EXPECT_EQ(read.sin_water.waves[0].length, idstring("l0"));
    EXPECT_EQ(read.sin_water.waves[1].height, idstring("h1"));
    // A parameter the element lacks is read as an empty name and does not make the read fail.
    EXPECT_EQ(read.sin_water.waves[1].length, idstring());

    element.set_parameter(idstring("type"), std::string("gerstner"));
    // A new object, because a failed read does not reset the type and the first one would still
    // say SIMPLE_SIN. The element still has its wave children, so the empty list shows that they
    // are not read for another type.
    WaterSamplerDesc other;
    EXPECT_FALSE(other.read(element));
    EXPECT_EQ(other.type, WaterSamplerDesc::NO_WAVE_MODEL);
    EXPECT_EQ(other.name, idstring("sea"));
    EXPECT_TRUE(other.sin_water.waves.empty());
}

} // namespace
