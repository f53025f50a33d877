/*
 * Tests Raycast against a small scene of named cubes above a floor at z = 0, mostly through Lua.
 * The fixture publishes its scene in g_scene and registers three global functions that parse their
 * arguments into a Raycast and cast it; DESCRIBE turns the results into strings that the tests
 * compare. Other tests drive Raycast directly from C++ to look at bundle reports and at the full
 * hit list, which is checked against the physics layer's own query.
 */
#include "physics/raycast.h"

#include "physics/body.h"
#include "scene/scenemodel.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "world/unit.h"
#include "tests/support/channelcapture.h"
#include "tests/support/mathscripts.h"
#include "tests/support/queryscene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using ps3_name_collision::Body;
using vko::BodyTemplate;
using vko::Raycast;
using vko::testing::fixed;
using vko::Vector3;
namespace px = vko::px;

// A plain lua_CFunction has no access to the fixture, so the scene reaches it through this
// pointer. It does not own the scene and is set only between SetUp and TearDown.
const px::Scene *g_scene = nullptr;

// The World's raycast methods without a World: cast(...), cast_all(...), ballistic(...).
template <bool ALL, bool BALLISTIC> int script_raycast(lua_State *L)
{
    Raycast query(g_scene);
    // Arguments start at index 1 because these are global functions, called without a self.
    // lua_gettop counts explicit nils too, so a trailing nil is still an argument.
    query.parse_script_args(L, 1, lua_gettop(L), BALLISTIC);
    return ALL ? query.script_cast_all(L) : query.script_cast(L);
}

class Raycasts : public vko::testing::QueryScene {
protected:
    void SetUp() override
    {
        // The base has to run first: the lines below use the scene and the Lua state.
        QueryScene::SetUp();
        g_scene = &scene->scene();
        lua_register(state(), "cast", (&script_raycast<false, false>));
        lua_register(state(), "cast_all", (&script_raycast<true, false>));
        lua_register(state(), "ballistic", (&script_raycast<false, true>));
    }
    void TearDown() override
    {
        QueryScene::TearDown();
        g_scene = nullptr;
    }
};

// describe names the body by comparing it with the script globals floor, a, b and c. Its round
// goes through math.floor, so a tiny negative such as -0.04 prints as 0.0 and not as -0.0. names
// keeps only the first word and the distance without decimals, which is why 389.5 shows up as 390.
const char *const DESCRIBE = R"(
function describe(r)
  if r == nil then return "nil" end
  local function round(x) return math.floor(x * 10 + 0.5) / 10 end
  local function v(p) return string.format("%.1f %.1f %.1f", round(p.x), round(p.y), round(p.z)) end
  local who = r.body == floor and "floor" or r.body == a and "a" or r.body == b and "b" or r.body == c and "c" or "?"
  return string.format("%s d=%.1f pos=%s hit=%s ray=%s n=%s%s", who, r.distance, v(r.position), v(r.hit_position),
                       v(r.ray), v(r.normal), r.hit_segment and (" seg=" .. r.hit_segment) or "")
end
function names(list)
  local out = {}
  for i, r in ipairs(list) do out[i] = describe(r):match("^%S+") .. string.format("@%.0f", r.distance) end
  return table.concat(out, ",")
end)";

TEST_F(Raycasts, RaysHonourSlotsRayTypesAndForms)
{
    // The cubes stand 300 cm apart, so a vertical ray meets one of them at most. Hits at z = 110.5
    // put the top face 10.5 above the given position: from z = 500 that is a distance of 389.5.
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b", {300.0f, 0.0f, 100.0f}, 2);
    cube("c", {600.0f, 0.0f, 100.0f}, 3, fixed(2)); // "phantom" only
    run(DESCRIBE);
    // The rays that end at z = 200 stop short of the cube and expect nothing. In the 'points' case
    // the first piece runs level for 100 cm and misses, and the second falls to the floor; the
    // expected distance is 500, not 600, so it counts from the start of the piece that hit, which
    // seg=2 names.
    expect_results({
        {"return describe(cast(Vector3(0, 0, 500), Vector3(0, 0, -500)))",
         "a d=389.5 pos=0.0 0.0 110.5 hit=0.0 0.0 110.5 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500)))",
         "a d=389.5 pos=0.0 0.0 110.5 hit=0.0 0.0 110.5 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast(Vector3(0, 0, 500), Vector3(0, 0, 200)))", "nil"},
        // Slots 1 and 3 leave b out; the floor has no unit and passes.
        {"return describe(cast(Vector3(300, 0, 500), Vector3(300, 0, -500), 1, 3))",
         "floor d=500.0 pos=300.0 0.0 0.0 hit=300.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast('ray', Vector3(300, 0, 500), Vector3(300, 0, -500), 'slot_mask', 1, 2))",
         "b d=389.5 pos=300.0 0.0 110.5 hit=300.0 0.0 110.5 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast(Vector3(600, 0, 500), Vector3(600, 0, -500)))",
         "floor d=500.0 pos=600.0 0.0 0.0 hit=600.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast(Vector3(600, 0, 500), Vector3(600, 0, -500), 'all'))",
         "c d=389.5 pos=600.0 0.0 110.5 hit=600.0 0.0 110.5 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast(Vector3(0, 0, 500), Vector3(0, 0, -500), '-phantom'))", "nil"},
        {"return describe(cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'ignore_body', a))",
         "floor d=500.0 pos=0.0 0.0 0.0 hit=0.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'target_body', floor, 'accelerated'))",
         "floor d=500.0 pos=0.0 0.0 0.0 hit=0.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return describe(cast('points', {Vector3(0, 0, 500), Vector3(0, 100, 500), Vector3(0, 100, -500)}))",
         "floor d=500.0 pos=0.0 100.0 0.0 hit=0.0 100.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0 seg=2"},
        {"return names(cast_all(Vector3(0, 0, 500), Vector3(0, 0, -500), 'all'))", "a@390,floor@500"},
        {"return names(cast_all(Vector3(0, 0, 500), Vector3(0, 0, 200)))", ""},
    });
}

TEST_F(Raycasts, PassedHitsAreReportedInFrontOfTheBlock)
{
    // The ray meets b first, then a, then the floor. b must not appear in any result, while a is
    // handed to the callback and does not stop the ray.
    cube("a", {0.0f, 0.0f, 100.0f}, 1, fixed(1, BodyTemplate::RAY_PASS));
    cube("b", {0.0f, 0.0f, 300.0f}, 1, fixed(1, BodyTemplate::RAY_IGNORE));
    run(DESCRIBE);
    // The callback's table carries the blocking hit as "final", here the floor. The short ray ends
    // at z = 105, just below a's top at 110.5, so a is passed but nothing blocks; the sum is 1
    // without a "final" and would be 10 with one. cast_all lists the passed a together with the
    // floor.
    expect_results({
        {"local seen = {}; local r = cast(Vector3(0, 0, 500), Vector3(0, 0, -500), function(t) "
         "seen[#seen + 1] = describe(t) .. ' final=' .. describe(t.final) end); "
         "return describe(r) .. ' | ' .. table.concat(seen, ';')",
         "floor d=500.0 pos=0.0 0.0 0.0 hit=0.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0 | "
         "a d=389.5 pos=0.0 0.0 110.5 hit=0.0 0.0 110.5 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0 final=floor d=500.0 "
         "pos=0.0 0.0 0.0 hit=0.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        // Nothing blocks in front of a: no "final".
        {"local seen = 0; cast(Vector3(0, 0, 500), Vector3(0, 0, 105), function(t) seen = seen + (t.final and 10 or 1) "
         "end); return seen",
         "1"},
        {"return names(cast_all(Vector3(0, 0, 500), Vector3(0, 0, -500)))", "a@390,floor@500"},
    });
}

TEST_F(Raycasts, ArgumentErrorsAreLoggedAndCastNothing)
{
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    // The ballistic case gives six arguments, one too few; the valid ballistic calls in the next
    // test end in nil to make seven.
    const std::pair<const char *, const char *> cases[] = {
        {"return tostring(cast(Vector3(0, 0, 500)))", "[Raycast] Requires at least two arguments.\n"},
        {"return tostring(cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'colour', 1))",
         "[Raycast] Unknown argument key colour\n"},
        {"return tostring(cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'drag', nil))",
         "[Raycast] Error in call to raycast, no value for key drag\n"},
        {"return tostring(cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 5, 1))",
         "[Raycast] Error in call to raycast, keyword argument is not string.\n"},
        {"return tostring(#cast_all('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'colour', 1))",
         "[Raycast] Unknown argument key colour\n"},
        {"return tostring(ballistic(Vector3(), Vector3(), 1, Vector3(), Vector3(), 0))",
         "[World:ballistic_raycast] requires at least 7 arguments\n"},
    };
    for (const auto &[code, message] : cases) {
        SCOPED_TRACE(code);
        // Created anew for each case before the script runs, so the text holds no message from an
        // earlier case.
        vko::testing::ChannelCapture errors(vko::ERR);
        const std::string result = run(code);
        // A failed cast gives nil and a failed cast_all an empty list, whose length prints as 0.
        EXPECT_TRUE(result == "nil" || result == "0") << result;
        // Only the start is compared, so text logged after the expected message does not fail the
        // case.
        EXPECT_EQ(errors.text().substr(0, std::string(message).size()), message);
    }
}

TEST_F(Raycasts, ShapedCastsMeetTheFloor)
{
    run(DESCRIBE);
    // A sweep stops its centre one radius above the floor, give or take the skin.
    const float z = std::stof(run("return cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), "
                                  "'sphere_cast_radius', 20).position.z"));
    EXPECT_NEAR(z, 20.0f, 3.0f);
    // The rays of a bundle lie in rings; the one meeting the floor first
    // stands back by the sphere's depth at its ring.
    const std::pair<int, std::vector<float>> bundles[] = {
        {8, {0, 10, 10, 10, 20, 20, 20, 20}},
        {5, {0, 20, 20, 20, 20}},
    };
    // The expected offsets follow the ring split: 8 rays make rings of 1, 3 and 4 at radii 0, 10
    // and 20, and 5 rays make 1 and 4 at 0 and 20. The reports must come centre first, then ring
    // by ring outwards.
    for (const auto &[n, lateral] : bundles) {
        SCOPED_TRACE(n);
        Raycast query(g_scene);
        query.sphere_cast_radius = 20.0f;
        query.bundle = n;
        query.set_ray({0, 0, 500}, {0, 0, -500});
        const vko::RaycastResult r = query.cast();
        // This has to stop the test on a mismatch, since the loop below indexes the reports by the
        // size of lateral.
        ASSERT_EQ(query.bundle_reports().size(), lateral.size());
        for (size_t i = 0; i < lateral.size(); ++i)
            EXPECT_NEAR(query.bundle_reports()[i].offset.length(), lateral[i], 0.01f);
        ASSERT_TRUE(r.hit);
        // On a flat floor the centre ray would stand back by the full 20 and a ray on the outer
        // ring by 0, so a height anywhere between the two is accepted.
        EXPECT_GE(r.position.z, 0.0f);
        EXPECT_LE(r.position.z, 20.01f);
    }
    // A bundle of one behaves as a plain ray: it reports the floor itself at 0, not a centre 20
    // above it.
    EXPECT_EQ(run("return cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'sphere_cast_radius', 20, "
                  "'bundle', 1).position.z"),
              "0");
    // From 1000 cm up at 1000 cm/s sideways under 982 cm/s²: the floor at x = v·sqrt(2h/g).
    const float x = std::stof(run("return ballistic(Vector3(0, 0, 1000), Vector3(1000, 0, 0), 100000, "
                                  "Vector3(0, 0, -982), Vector3(), 0, nil).position.x"));
    // The formula gives about 1427.1 cm, after a fall of about 1.43 s. At 1000 cm/s the tolerance
    // of 12 cm stands for 0.012 s of flight.
    EXPECT_NEAR(x, 1000.0f * std::sqrt(2.0f * 1000.0f / 982.0f), 12.0f);
    // No gravity, wind or drag: one straight piece of the given length.
    EXPECT_EQ(run("return describe(cast('trajectory', Vector3(0, 0, 500), Vector3(0, 0, -100), 400, "
                  "'gravity', Vector3(), 'drag', 0))"),
              "nil");
    // The third value is the length of the path, not a time: 400 ends at z = 100, above the floor,
    // while 600 reaches past it and hits after 500.
    EXPECT_EQ(run("return describe(cast('trajectory', Vector3(0, 0, 500), Vector3(0, 0, -100), 600, "
                  "'gravity', Vector3(), 'drag', 0))"),
              "floor d=500.0 pos=0.0 0.0 0.0 hit=0.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0");
    // With neither velocity nor gravity the path never moves, so the length of 600 can never be
    // used up; the cast still has to return, and with no hit.
    EXPECT_EQ(run("return describe(ballistic(Vector3(0, 0, 500), Vector3(), 600, Vector3(), Vector3(), 0, nil))"),
              "nil");
}

TEST(BundleRings, SplitAsTheRaysAllow)
{
    // In each case the first ring is the single centre ray and the counts add up to n. Seven rays
    // still fit one ring of 6 around the centre, while eight open a second ring.
    const std::pair<int, std::vector<int>> cases[] = {
        {2, {1, 1}}, {5, {1, 4}}, {7, {1, 6}}, {8, {1, 3, 4}}, {13, {1, 4, 8}}, {9, {1, 3, 5}},
    };
    for (const auto &[n, rings] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(vko::bundle_rings(n), rings);
    }
}

// Every hit of the physics layer's own all-hits cast, nearest first.
class AllHits : public px::UserRaycastReport {
public:
    bool on_hit(const px::RaycastHit &hit) override
    {
        // Distances are kept in the order the hits arrive and in the layer's metres; the test
        // sorts them before comparing.
        distances.push_back(hit.distance);
        return true;
    }
    std::vector<float> distances;
};

TEST_F(Raycasts, CastAllAgreesWithThePhysicsLayer)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-400.0f, 400.0f);
    const char *names[] = {"a", "b", "c"};
    // Cube positions lie between z = 50 and z = 450, and the rays run from z = 600 to z = -100, so
    // each ray starts above the positions and crosses the floor's height.
    for (int i = 0; i < 30; ++i)
        cube(names[i % 3], {spread(random), spread(random), 50.0f + std::fabs(spread(random))}, 1 + i % 3);
    for (int i = 0; i < 50; ++i) {
        const Vector3 from{spread(random), spread(random), 600.0f};
        const Vector3 to{spread(random), spread(random), -100.0f};
        SCOPED_TRACE(i);
        Raycast query(g_scene);
        // Has to be set before cast(), which then fills all_results, the list compared below.
        query.collect_all = true;
        query.set_ray(from, to);
        query.cast();
        AllHits raw;
        const Vector3 d = (to - from).normalized();
        // Only the origin and the length are scaled to metres; the direction is a unit vector and
        // has no scale.
        g_scene->raycast_all_shapes({{from.x * 0.01f, from.y * 0.01f, from.z * 0.01f}, {d.x, d.y, d.z}}, raw,
                                    px::ALL_SHAPES, 35, (to - from).length() * 0.01f);
        std::sort(raw.distances.begin(), raw.distances.end());
        // The counts must match before the loop, which reads all_results by the raw list's index.
        ASSERT_EQ(query.all_results.size(), raw.distances.size());
        // Dividing by the ray's length in metres gives a fraction free of units: a hit at 3.5 m on
        // a 7 m ray is 0.5. Comparing by index also requires all_results to be ordered nearest
        // first.
        for (size_t k = 0; k < raw.distances.size(); ++k)
            EXPECT_NEAR(query.all_results[k].fraction, raw.distances[k] / ((to - from).length() * 0.01f), 1e-5f);
    }
}

} // namespace
