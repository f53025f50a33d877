/*
 * Casts thin rays, swept spheres, ray bundles, trajectories and poly-lines at small scenes of
 * boxes, and checks which body comes back, where and in what order. The first fixture registers
 * bare script functions that build a query over a global scene pointer; many checks run a line of
 * Lua through them and compare text, while others drive the query, its report, the filter or the
 * debug drawing directly. Random scenes are also compared with Bullet's own ray test. The second
 * fixture builds a world with a level and spawned units, for the methods scripts call on those.
 * Positions are centimetres and are scaled by 0.01 where the physics layer or Bullet takes metres.
 */
#include "world/raycast.h"

#include "physics/body.h"
#include "scene/scenemodel.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/world.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/utility/error.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/queryscene.h"
#include "tests/support/unitworld.h"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// The registered script functions are plain C functions with no access to the fixture, so they
// find the scene here. The fixture sets it once its scene exists and clears it at the end.
const px::Scene *g_scene = nullptr;

// The World's raycast methods without a World: cast(...), cast_all(...), ballistic(...).
template <bool ALL, bool BALLISTIC> int script_raycast(lua_State *L)
{
    // A new query for each script call, so no filter, callback or result carries over from one
    // call to the next. The arguments start at index 1 because these are free functions; a method
    // call would have its object there and start at 2.
    Raycast query(g_scene);
    query.parse_script_args(L, 1, lua_gettop(L), BALLISTIC);
    return ALL ? query.script_cast_all(L) : query.script_cast(L);
}

// Adds the three bare cast functions to the base's scene and script state. A test places its cubes
// first and then runs script text against them; the functions read the scene pointer at the time
// of the call.
class Raycasts : public vko::testing::QueryScene {
protected:
    void SetUp() override
    {
        // The scene and the script state used below are the base's, so its set-up has to come
        // first.
        QueryScene::SetUp();
        g_scene = &scene->scene();
        lua_register(state(), "cast", (&script_raycast<false, false>));
        lua_register(state(), "cast_all", (&script_raycast<true, false>));
        lua_register(state(), "ballistic", (&script_raycast<false, true>));
    }
    void TearDown() override
    {
        QueryScene::TearDown();
        // With a null scene a cast misses instead of reading the scene of a finished test.
        g_scene = nullptr;
    }
};

// Each call answers nil (a list, its length 0) and logs the message first on "ERR".
void expect_logged(const std::function<std::string(const char *)> &run,
                   std::initializer_list<std::pair<const char *, const char *>> cases)
{
    // The scripts wrap their answer in tostring, so a cast that was refused reads as "nil", and
    // the length of an empty list as "0".
    for (const auto &[code, message] : cases) {
        SCOPED_TRACE(code);
        // One capture per case, so that a message logged by an earlier call cannot satisfy this
        // one.
        vko::testing::ChannelCapture errors(vko::ERR);
        const std::string result = run(code);
        EXPECT_TRUE(result == "nil" || result == "0") << result;
        // Compares the start of the log, so later lines may follow. The expected texts end in a
        // newline, which makes the first logged line match to its end; a log shorter than the
        // message fails the comparison rather than the substr.
        EXPECT_EQ(errors.text().substr(0, std::string(message).size()), message);
    }
}

// describe rounds with floor before formatting, so that -0.04 becomes floor(-0.4 + 0.5) / 10 = 0
// and prints "0.0", where "%.1f" alone would print "-0.0". Bodies are told apart by comparing with
// the globals floor, a, b and c; a name the test never set is nil and matches no hit. names keeps
// the first word of describe and adds the distance in whole centimetres.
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
    // The arguments are name, centre, slot and body template. The ray meets the top of a cube
    // centred at z = 100 at 110.5, so from z = 500 the distance is 500 - 110.5 = 389.5. The
    // default query asks for ray type bit 1, "body"; c has just bit 2, so it needs 'all' to be
    // seen.
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b", {300.0f, 0.0f, 100.0f}, 2);
    cube("c", {600.0f, 0.0f, 100.0f}, 3, fixed(2)); // "phantom" only
    run(DESCRIBE);
    // Both call forms are covered: two points followed by optional ray types and slots, and a
    // leading kind such as 'ray' followed by keys and values. In the 'points' case the distance
    // 500 is measured along the second segment, not from the first point, and seg counts from 1.
    // '-phantom' alone names no type to look for, so it finds nothing although a and the floor lie
    // on the line. The sphere cases round the centre's height to tens: about 130 above b gives 13,
    // about 20 above the floor gives 2.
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
        // The slots stop at the next key: a sphere through slots 1 and 2, then 1 and 3.
        {"local r = cast('ray', Vector3(300, 0, 500), Vector3(300, 0, -500), 'slot_mask', 1, 2, "
         "'sphere_cast_radius', 20) return tostring(r.body == b) .. ' ' .. math.floor(r.position.z / 10 + 0.5)",
         "true 13"},
        {"local r = cast('ray', Vector3(300, 0, 500), Vector3(300, 0, -500), 'slot_mask', 1, 3, "
         "'sphere_cast_radius', 20) return tostring(r.body == floor) .. ' ' .. math.floor(r.position.z / 10 + 0.5)",
         "true 2"},
        // A hit names its body's unit; the floor has none.
        {"return cast(Vector3(0, 0, 500), Vector3(0, 0, -500)).unit.type_name", "Unit"},
        {"return tostring(cast(Vector3(600, 0, 500), Vector3(600, 0, -500)).unit)", "nil"},
    });
}

// An excluded ray type leaves out every body that has it, even one that also
// has a required type.
TEST_F(Raycasts, ExcludedRayTypesExclude)
{
    cube("a", {0.0f, 0.0f, 100.0f}, 1, fixed(3)); // "body" and "phantom"
    cube("b", {300.0f, 0.0f, 100.0f}, 1);         // "body"
    run(DESCRIBE);
    // The first line is the control: without the exclusion a is hit. With it, having the required
    // "body" no longer helps a, and the ray goes on to the floor.
    expect_results({
        {"return describe(cast(Vector3(0, 0, 500), Vector3(0, 0, -500), 'body')):match('^%S+')", "a"},
        {"return describe(cast(Vector3(0, 0, 500), Vector3(0, 0, -500), 'body -phantom')):match('^%S+')", "floor"},
        {"return describe(cast(Vector3(300, 0, 500), Vector3(300, 0, -500), 'body -phantom')):match('^%S+')", "b"},
        {"return names(cast_all(Vector3(0, 0, 500), Vector3(0, 0, -500), 'body -phantom'))", "floor@500"},
    });
}

// The report keeps a blocking hit right at the segment's end (fraction 1),
// none past it.
TEST_F(Raycasts, AHitAtTheSegmentsEndCounts)
{
    // The report is fed by hand here, without a cast, because a real ray could not be made to land
    // exactly on fraction 1. The cube merely lends a real shape from which the report can find a
    // body.
    Body &a = cube("a", {0.0f, 0.0f, 100.0f}, 1);
    const struct {
        const char *name;
        float fraction;
        bool hit;
    } cases[] = {{"inside", 0.5f, true}, {"at the end", 1.0f, true}, {"past the end", 1.0001f, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vko::ScriptRaycastReport report;
        // From z = 500 to 100 the segment is 400 cm long. No filter is given, so the fraction
        // alone decides.
        report.reset(false, false, nullptr, {0.0f, 0.0f, 500.0f}, {0.0f, 0.0f, 100.0f});
        px::RaycastHit raw;
        raw.shape = a.actor()->shape(0);
        // The layer reports metres: the 400 cm segment gives 2 m, 4 m and 4.0004 m for the three
        // cases. The impact point below is in metres too, starting from z = 5.
        raw.distance = report.length * 0.01f * c.fraction;
        raw.world_impact = {0.0f, 0.0f, 5.0f - raw.distance};
        raw.world_normal = {0.0f, 0.0f, 1.0f};
        // True asks the layer to go on with further hits; it does not say that this one was kept.
        // The hit past the end also answers true.
        EXPECT_TRUE(report.on_hit(raw));
        EXPECT_EQ(report.hit, c.hit);
        if (c.hit) {
            EXPECT_EQ(report.best_fraction, c.fraction);
        }
    }
}

TEST_F(Raycasts, PassedHitsAreReportedInFrontOfTheBlock)
{
    // A passing body is reported to the callback but does not stop the ray; an ignored one is
    // neither reported nor listed, even by cast_all. The floor behind them blocks.
    cube("a", {0.0f, 0.0f, 100.0f}, 1, fixed(1, BodyTemplate::RAY_PASS));
    cube("b", {0.0f, 0.0f, 300.0f}, 1, fixed(1, BodyTemplate::RAY_IGNORE));
    run(DESCRIBE);
    // The callback gets the passed hit with the blocking result in its "final" field, so the
    // blocking hit has to be settled before the callbacks run. In the second case the ray ends at
    // z = 105, inside a, whose top is at 110.5: a is passed and nothing blocks, so the count is 1
    // and not 10.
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
    // The cube lies on the line of the keyed casts below, so an answer of nil shows that a wrong
    // argument stops the cast altogether and is not just skipped.
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    // A key followed by nil counts as a key without a value. A refused cast_all answers an empty
    // list rather than nil, so the script can take its length. The ballistic call passes six
    // arguments where seven are needed.
    expect_logged([this](const char *code) { return run(code); }, {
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
    });
}

TEST_F(Raycasts, ShapedCastsMeetTheFloor)
{
    run(DESCRIBE);
    // A sweep stops its centre one radius above the floor, give or take the skin.
    const float z = std::stof(run("return cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), "
                                  "'sphere_cast_radius', 20).position.z"));
    // The centre is checked, not the contact point: a sphere of radius 20 resting on a floor at z
    // = 0 has its centre at 20.
    EXPECT_NEAR(z, 20.0f, 3.0f);
    // The rays of a bundle lie in rings; the one meeting the floor first
    // stands back by the sphere's depth at its ring.
    const std::pair<int, std::vector<float>> bundles[] = {
        {8, {0, 10, 10, 10, 20, 20, 20, 20}},
        {5, {0, 20, 20, 20, 20}},
    };
    // Reports are in ring order, centre first. With radius 20, eight rays split into 1, 3 and 4,
    // at 0, 10 and 20 cm from the centre line; five rays split into 1 and 4, at 0 and 20 cm.
    for (const auto &[n, lateral] : bundles) {
        SCOPED_TRACE(n);
        Raycast query(g_scene);
        query.sphere_cast_radius = 20.0f;
        query.bundle = n;
        query.set_ray({0, 0, 500}, {0, 0, -500});
        const vko::RaycastResult r = query.cast();
        // The sizes must match before the loop below indexes the reports by the expected list.
        ASSERT_EQ(query.bundle_reports().size(), lateral.size());
        for (size_t i = 0; i < lateral.size(); ++i)
            EXPECT_NEAR(query.bundle_reports()[i].offset.length(), lateral[i], 0.01f);
        ASSERT_TRUE(r.hit);
        // At distance r from its axis a sphere of radius 20 has its surface sqrt(400 - r²) ahead
        // of its centre: 20 on the axis, 17.3 at 10 cm, 0 at 20 cm. Which ring answers on a flat
        // floor is left open, so the centre may come out anywhere from 0 to 20.
        EXPECT_GE(r.position.z, 0.0f);
        EXPECT_LE(r.position.z, 20.01f);
    }
    // One ray makes no sphere: with a bundle of 1 the radius has no effect, and the position is
    // the point on the floor itself, not 20 above it.
    EXPECT_EQ(run("return cast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'sphere_cast_radius', 20, "
                  "'bundle', 1).position.z"),
              "0");
    // From 1000 cm up at 1000 cm/s sideways under 982 cm/s²: the floor at x = v·sqrt(2h/g).
    const float x = std::stof(run("return ballistic(Vector3(0, 0, 1000), Vector3(1000, 0, 0), 100000, "
                                  "Vector3(0, 0, -982), Vector3(), 0, nil).position.x"));
    // sqrt(2000 / 982) = 1.427 s of fall gives x = 1427 cm. The curve is cast as straight pieces,
    // so the crossing is approximate; 12 cm is 12 ms of flight at this speed.
    EXPECT_NEAR(x, 1000.0f * std::sqrt(2.0f * 1000.0f / 982.0f), 12.0f);
    // No gravity, wind or drag: one straight piece of the given length.
    EXPECT_EQ(run("return describe(cast('trajectory', Vector3(0, 0, 500), Vector3(0, 0, -100), 400, "
                  "'gravity', Vector3(), 'drag', 0))"),
              "nil");
    // The third argument is a path length in centimetres, not a time. 400 from z = 500 ends at
    // 100, above the floor; 600 would end at -100 and so meets the floor after 500.
    EXPECT_EQ(run("return describe(cast('trajectory', Vector3(0, 0, 500), Vector3(0, 0, -100), 600, "
                  "'gravity', Vector3(), 'drag', 0))"),
              "floor d=500.0 pos=0.0 0.0 0.0 hit=0.0 0.0 0.0 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0");
    // With no velocity, gravity or wind the path goes nowhere and its length cannot be used up;
    // the call still has to return, with nil. The trailing nil is needed, since an explicit nil
    // counts towards the seven arguments.
    EXPECT_EQ(run("return describe(ballistic(Vector3(0, 0, 500), Vector3(), 600, Vector3(), Vector3(), 0, nil))"),
              "nil");
}

// A box under one outer ray of five, neither the first nor the last: the
// bundle answers that nearest ray, carried back to the centre line.
TEST_F(Raycasts, ABundleAnswersItsNearestRay)
{
    // The four outer rays stand 20 cm out on the diagonals, at 20·cos 45° = 14.14 in x and y, so
    // one of them comes down near the middle of this cube. The cube ends at about x = -3.6, so the
    // centre ray and the other three go past it to the floor.
    cube("a", {-14.1f, -14.1f, 100.0f}, 1);
    Raycast query(g_scene);
    query.sphere_cast_radius = 20.0f;
    query.bundle = 5;
    query.set_ray({0, 0, 500}, {0, 0, -500});
    const vko::RaycastResult r = query.cast();
    ASSERT_TRUE(r.hit);
    // The cube's unit is the last one made, hence back().
    EXPECT_EQ(r.unit, units.back().get());
    // The ray itself hit near x = -14.1. The answer is the sphere's centre, so the ray's offset
    // has been taken off again.
    EXPECT_NEAR(r.position.x, 0.0f, 0.01f);
    // At the outer ring the sphere's surface is level with its centre, so the depth is 0 and the
    // centre's height equals the contact's, 110.5.
    EXPECT_NEAR(r.position.z, 110.5f, 0.5f);
}

TEST(BundleRings, SplitAsTheRaysAllow)
{
    // The sizes of a split add up to n, with the centre ray as the first 1. Of the sizes tried, 7
    // still has a single ring and 8 is the first with two, the outer one holding more rays than
    // the inner.
    const std::pair<int, std::vector<int>> cases[] = {
        {2, {1, 1}}, {5, {1, 4}}, {7, {1, 6}}, {8, {1, 3, 4}}, {13, {1, 4, 8}}, {9, {1, 3, 5}},
    };
    for (const auto &[n, rings] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(vko::bundle_rings(n), rings);
    }
}

// Every hit of the physics layer's own all-hits cast, in its report order.
class AllHits : public px::UserRaycastReport {
public:
    bool on_hit(const px::RaycastHit &hit) override
    {
        // Distances are the layer's metres. Hits are kept in order of arrival, which is what
        // decides between equal distances later.
        hits.emplace_back(hit.distance, hit.shape);
        // Returning true keeps the cast going, so that the list is complete.
        return true;
    }
    std::vector<std::pair<float, px::Shape *>> hits;
};

// Raw Bullet's all-hits fractions along from..to (cm), nearest first.
std::vector<float> bullet_fractions(const px::Scene &scene, const Vector3 &from, const Vector3 &to)
{
    const btVector3 a(from.x * 0.01f, from.y * 0.01f, from.z * 0.01f), b(to.x * 0.01f, to.y * 0.01f, to.z * 0.01f);
    btCollisionWorld::AllHitsRayResultCallback all(a, b);
    // Goes straight to Bullet, past the engine's layer and its filters, to have an independent
    // answer to compare with.
    scene.bullet_world().rayTest(a, b, all);
    std::vector<float> fractions(all.m_hitFractions.size());
    for (int k = 0; k < all.m_hitFractions.size(); ++k)
        fractions[k] = all.m_hitFractions[k];
    // Bullet adds hits in the order its broadphase meets the objects, not by distance. Sorting
    // bare fractions loses which object each belongs to, so this list serves for counts and
    // fractions, and shapes are checked another way.
    std::sort(fractions.begin(), fractions.end());
    return fractions;
}

TEST_F(Raycasts, CastAllAgreesWithRawBulletAndThePhysicsLayer)
{
    // The fixed seed makes a failure repeatable: the trace number then names the same ray on the
    // next run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-400.0f, 400.0f);
    const char *names[] = {"a", "b", "c"};
    // Thirty cubes, and for six of them (i = 0, 5, 10, ... 25) a second at the same place in
    // another slot. Centres lie between z = 50 and 450, so rays from 600 start above them all.
    for (int i = 0; i < 30; ++i) {
        const Vector3 at{spread(random), spread(random), 50.0f + std::fabs(spread(random))};
        cube(names[i % 3], at, 1 + i % 3);
        if (i % 5 == 0)
            cube(names[(i + 1) % 3], at, 1 + (i + 1) % 3); // level with it: equal fractions
    }
    for (int i = 0; i < 200; ++i) {
        Vector3 from{spread(random), spread(random), 600.0f};
        const Vector3 to{spread(random), spread(random), -100.0f};
        if (i % 4 == 0) // straight down onto a pair of level cubes
            from = Vector3{to.x, to.y, 600.0f};
        SCOPED_TRACE(i);
        Raycast query(g_scene);
        // Without this flag the cast keeps its nearest blocking hit and does not fill the list of
        // results.
        query.collect_all = true;
        query.set_ray(from, to);
        query.cast();
        const std::vector<float> bullet = bullet_fractions(*g_scene, from, to);
        // Bullet's side knows nothing of ray types or slots, so the counts can agree only if the
        // default query accepts each body hit here.
        ASSERT_EQ(query.all_results.size(), bullet.size());
        for (size_t k = 0; k < bullet.size(); ++k)
            EXPECT_NEAR(query.all_results[k].fraction, bullet[k], 1e-5f);
        // Equal fractions keep the order the layer reported them in.
        AllHits layer;
        const Vector3 d = (to - from).normalized();
        // The origin and the length are scaled to metres; the direction is a unit vector and needs
        // no scaling.
        g_scene->raycast_all_shapes({{from.x * 0.01f, from.y * 0.01f, from.z * 0.01f}, {d.x, d.y, d.z}}, layer,
                                    px::ALL_SHAPES, 35, (to - from).length() * 0.01f);
        // A stable sort, because the twin cubes give equal distances: std::sort could swap them,
        // and the comparison of shapes below would then fail for no reason.
        std::stable_sort(layer.hits.begin(), layer.hits.end(),
                         [](const auto &x, const auto &y) { return x.first < y.first; });
        ASSERT_EQ(query.all_results.size(), layer.hits.size());
        for (size_t k = 0; k < layer.hits.size(); ++k)
            EXPECT_EQ(query.all_results[k].shape, layer.hits[k].second) << k;
    }
}

TEST_F(Raycasts, APassedHitLevelWithTheBlockIsNotReported)
{
    // a and b share one place, so the ray meets the passing one and the blocking one at the same
    // fraction. A passed hit must lie strictly in front of the block to be reported: c, 200 cm
    // higher, is, and a is not.
    cube("a", {0.0f, 0.0f, 100.0f}, 1, fixed(1, BodyTemplate::RAY_PASS));
    cube("b", {0.0f, 0.0f, 100.0f}, 1);
    cube("c", {0.0f, 0.0f, 300.0f}, 1, fixed(1, BodyTemplate::RAY_PASS));
    run(DESCRIBE);
    EXPECT_EQ(run("local seen = {}; local r = cast(Vector3(0, 0, 500), Vector3(0, 0, -500), function(t) "
                  "seen[#seen + 1] = describe(t):match('^%S+') end); "
                  "return describe(r):match('^%S+') .. ' | ' .. table.concat(seen, ',')"),
              "b | c");
}

TEST_F(Raycasts, AFindableBodyWithoutCollisionsIsHit)
{
    BodyTemplate phantom = fixed(2);
    // Assigned, not added, so these two flags replace any the template came with.
    phantom.flags = BodyTemplate::NO_COLLISION | BodyTemplate::FINDABLE; // in no collision class, no ray group
    cube("c", {0.0f, 0.0f, 100.0f}, 1, phantom);
    run(DESCRIBE);
    // Although c collides with nothing, a query for its ray type finds it, and so does a query for
    // all types, in its place before the floor.
    expect_results({
        {"return describe(cast(Vector3(0, 0, 500), Vector3(0, 0, -500), 'phantom'))",
         "c d=389.5 pos=0.0 0.0 110.5 hit=0.0 0.0 110.5 ray=0.0 0.0 -1.0 n=0.0 0.0 1.0"},
        {"return names(cast_all(Vector3(0, 0, 500), Vector3(0, 0, -500), 'all'))", "c@390,floor@500"},
    });
}

// Bodies without collisions carry only their ray groups, so the groups a
// cast meets decide alone what the scene shows it. Slot 1 "body" and slot 2
// "phantom" are accelerated; everything else falls to the catch-all group.
TEST_F(Raycasts, CastsMeetTheMaskGroupsThatCoverTheirRayTypesAndSlots)
{
    vko::Node root;
    vko::Node::parse(root, R"(<physics_settings><accelerate_raycast slots="1" ray_types="body"/>
        <accelerate_raycast slots="2" ray_types="phantom"/></physics_settings>)");
    // Read before any body is added, so that the bodies' groups and the casts' masks go by the
    // same settings.
    world.settings->read(root, "physics.xml");
    // Ray types are bits: 1 is "body", 2 is "phantom", 3 is both.
    const auto findable = [](uint32_t ray_types) {
        BodyTemplate t = fixed(ray_types);
        t.flags = BodyTemplate::NO_COLLISION | BodyTemplate::FINDABLE;
        return t;
    };
    Body &a = cube("a", {0.0f, 0.0f, 100.0f}, 1, findable(1)); // group of slot 1 "body"
    cube("b", {200.0f, 0.0f, 100.0f}, 2, findable(2)); // group of slot 2 "phantom"
    Body &c = cube("c", {400.0f, 0.0f, 100.0f}, 3, findable(1)); // catch-all
    cube("d", {600.0f, 0.0f, 100.0f}, 1, findable(3)); // slot 1 "body", catch-all for its "phantom"
    add("e", {10.0f, 10.0f, 10.0f}, findable(1), {800.0f, 0.0f, 100.0f}, -1); // no unit: catch-all
    // The ray runs along x through the middle of all five boxes, so the names come out in order of
    // distance. In swept the centre line is at y = 25 while e ends near y = 10: a thin ray misses
    // it, but a sphere of radius 20 reaches down to y = 5.
    run(R"(
function seen(...)
  local out = {}
  for _, r in ipairs(cast_all(Vector3(-100, 0, 100), Vector3(1000, 0, 100), ...)) do
    for _, name in ipairs({"a", "b", "c", "d", "e"}) do
      if r.body == _G[name] then out[#out + 1] = name end
    end
  end
  return table.concat(out, ",")
end
-- A sphere whose centre line passes beside e: only the sweep can meet it.
function swept(slot)
  local r = cast('ray', Vector3(-100, 25, 100), Vector3(1000, 25, 100), 'sphere_cast_radius', 20,
                 'target_body', e, 'slot_mask', slot)
  return r and "e" or "nil"
end)");
    // If the accelerated groups cover every pair of ray type and slot that a query asks for, the
    // catch-all group is left out; one uncovered pair brings it in. That is why swept(1) misses e,
    // although e has no unit and passes any slot filter, and swept(3) finds it. The same rule
    // separates seen('body', 1) from seen('body', 1, 2).
    expect_results({
        {"return swept(1)", "nil"},
        {"return swept(3)", "e"},
        {"return seen()", "a,c,d,e"},                 // the slot 1 group and the catch-all
        {"return seen('all')", "a,b,c,d,e"},
        {"return seen('body', 1)", "a,d"},            // covered: e passes the filter but is not in the group
        {"return seen('body', 1, 2)", "a,d,e"},       // slot 2 "body" is left to the catch-all
        {"return seen('body', 3)", "c,e"},
        {"return seen('phantom', 2)", "b"},
        {"return seen('phantom', 1)", "d"},           // no group holds slot 1 "phantom": the catch-all
        {"return seen('body phantom', 2)", "b,e"},  // "body" of slot 2 through the catch-all
    });

    // One query cast again under another filter meets the groups of the new one.
    Raycast again(g_scene);
    // The query keeps the groups mask it made, along with the ray types and slots it was made for.
    // The slots are a public field, so the next cast has to notice the change and make the mask
    // anew; the old one would hide c.
    again.slot_mask = vko::SlotMask(1);
    EXPECT_EQ(again.cast_segment({-100, 0, 100}, {1000, 0, 100}).body, &a);
    again.slot_mask = vko::SlotMask(3);
    EXPECT_EQ(again.cast_segment({-100, 0, 100}, {1000, 0, 100}).body, &c)
        << "c lies only in the catch-all group, which slot 1's groups leave out";
}

// A run of navigation line casts answers each segment as a single cast of
// its query and radius would, in any order.
TEST_F(Raycasts, NavigationRunsCastEachSegmentAsASingleCast)
{
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b", {300.0f, 0.0f, 100.0f}, 2);
    vko::NavigationQuery query;
    // The two-argument constructor takes bits, slot n being bit n. The one-argument form used
    // elsewhere takes a slot number: SlotMask(3) is slot 3, not slots 0 and 1.
    query.slots = vko::SlotMask((1u << 1) | (1u << 3), 0u); // slots 1 and 3
    const struct {
        const char *name;
        Vector3 from, to;
        bool hit;
        float thin_z; // of a thin ray's hit
    } segments[] = {
        {"onto a", {0, 0, 500}, {0, 0, -500}, true, 110.5f},
        {"past b, which is of slot 2, onto the floor", {300, 0, 500}, {300, 0, -500}, true, 0.0f},
        {"short of everything", {600, 0, 500}, {600, 0, 200}, false, 0.0f},
        {"onto a again", {0, 0, 500}, {0, 0, -500}, true, 110.5f},
    };
    for (float radius : {0.0f, 20.0f}) {
        // One caster serves all four segments of a radius. The miss stands between hits and the
        // first segment comes back last, so a hit or a fraction left over from the segment before
        // would show.
        vko::NavigationLineCaster run(g_scene, query, radius);
        for (const auto &s : segments) {
            SCOPED_TRACE(std::string(s.name) + ", radius " + std::to_string(radius));
            const vko::NavigationHit single = vko::navigation_line_cast(g_scene, query, s.from, s.to, radius);
            const vko::NavigationHit hit = run.cast(s.from, s.to);
            EXPECT_EQ(hit.hit, s.hit);
            EXPECT_EQ(single.hit, s.hit);
            if (!s.hit)
                continue;
            // Exact equality: reusing the caster must not change a single bit of the answer
            // compared with a caster set up for this segment alone.
            EXPECT_EQ(hit.position, single.position);
            EXPECT_EQ(hit.normal, single.normal);
            // The position is the sphere's centre, so it lies one radius above the thin ray's hit:
            // 110.5 + 20 = 130.5 on a, 20 on the floor.
            EXPECT_NEAR(hit.position.z, s.thin_z + radius, 0.5f);
        }
    }
}

TEST_F(Raycasts, ShapeOverlapsFilterAndTestExactly)
{
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b", {300.0f, 0.0f, 100.0f}, 2);
    cube("beside_cap", {0.0f, 65.0f, 500.0f}, 1);
    cube("past_cap", {25.0f, 75.0f, 605.0f}, 1);
    std::map<px::Shape *, std::string> names;
    const char *order[] = {"a", "b", "beside_cap", "past_cap"};
    // Overlaps answer with shapes, so the names are looked up by shape pointer. Units stand in the
    // order the cubes were made, which the list of names above must follow.
    for (size_t i = 0; i < units.size(); ++i)
        names[units[i]->scene_model()->bodies()[0]->actor()->shape(0)] = order[i];
    names[loose[0]->actor()->shape(0)] = "floor";
    const float c = std::cos(0.7853982f), s = std::sin(0.7853982f);
    // A turn of 45 degrees about z. The third row keeps its default, as in the unturned box. The
    // turned box then passes between the two cubes, its ends being about 113 cm off in both x and
    // y.
    px::Mat33 turned;
    turned.row[0] = {c, -s, 0.0f};
    turned.row[1] = {s, c, 0.0f};
    auto shape = [](int32_t kind) {
        vko::QueryShape q;
        q.kind = kind;
        return q;
    };
    struct Case {
        const char *name;
        vko::QueryShape shape;
        vko::SlotMask slots;
        std::string found;
    };
    std::vector<Case> cases;
    vko::QueryShape q = shape(vko::QueryShape::AABB);
    q.lower = {-50, -50, 50};
    q.upper = {50, 50, 150};
    cases.push_back({"bounds", q, vko::SlotMask::all(), "a"});
    q = shape(vko::QueryShape::OBB);
    q.centre = {150, 0, 100};
    // From 150 - 160 = -10 to 310 along x, just enough to reach into both cubes, and 5 cm thin so
    // that it stays clear of the floor.
    q.half_extents = {160, 5, 5};
    cases.push_back({"box along x", q, vko::SlotMask::all(), "a b"});
    cases.push_back({"box along x, slot 2", q, vko::SlotMask(2), "b"});
    q.rotation = turned;
    cases.push_back({"the same box turned", q, vko::SlotMask::all(), ""});
    q = shape(vko::QueryShape::SPHERE);
    q.centre = {300, 0, 100};
    q.radius = 5;
    cases.push_back({"sphere", q, vko::SlotMask::all(), "b"});
    q.centre = {150, 0, 100};
    // Covers x from 100 to 200, while the cubes end near 10 and begin near 290.
    q.radius = 50;
    cases.push_back({"sphere between", q, vko::SlotMask::all(), ""});
    q = shape(vko::QueryShape::CAPSULE);
    q.p0 = {0, 0, 100};
    q.p1 = {300, 0, 100};
    q.radius = 5;
    cases.push_back({"capsule", q, vko::SlotMask::all(), "a b"});
    q.p0 = {0, 0, -5};
    q.p1 = {0, 0, 5};
    cases.push_back({"capsule in the floor", q, vko::SlotMask::all(), "floor"});
    q = shape(vko::QueryShape::ROUNDED_BOX);
    q.centre = {0, 0, 500};
    // The flat sides end at y = 50 and the caps of radius 20 reach y = 70, so a cap meets
    // beside_cap, which begins near y = 55. The bounds reach x = 20, y = 70 and z = 600 and so
    // overlap past_cap; but its nearest edge, about (15, 65), is sqrt(15² + 15²) = 21.2 from the
    // cap's axis at (0, 50), beyond the radius.
    q.half_extents = {20, 50, 100};
    cases.push_back({"rounded box: a cap reaches one, the corner of its bounds not the other", q,
                     vko::SlotMask::all(), "beside_cap"});
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        vko::QueryFilter filter;
        filter.slot_mask = t.slots;
        std::vector<px::Shape *> found;
        EXPECT_EQ(filter.overlap_shapes(g_scene, t.shape, &found), !t.found.empty());
        std::vector<std::string> seen;
        for (px::Shape *each : found)
            seen.push_back(names[each]);
        // The order in which shapes are found is not part of the contract, so the names are sorted
        // before they are joined and compared.
        std::sort(seen.begin(), seen.end());
        std::string text;
        for (const std::string &name : seen)
            text += (text.empty() ? "" : " ") + name;
        EXPECT_EQ(text, t.found);
        // With no list to fill, the same question has to get the same yes or no.
        EXPECT_EQ(filter.overlap_shapes(g_scene, t.shape, nullptr), !t.found.empty());
    }
    // The values on either side of the valid kinds 1 to 5; 0 is also what a shape holds when its
    // kind was never set.
    for (int32_t kind : {0, 6}) {
        SCOPED_TRACE(kind);
        vko::QueryFilter filter;
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { filter.overlap_shapes(g_scene, shape(kind), nullptr); }),
                  "Incorrect query shape type.");
    }
}

// The colours of the lines drawn, in order, one per line.
std::vector<uint32_t> line_colours(const vko::LineObject3D &lines)
{
    std::vector<uint32_t> colours;
    // Two vertices make a line. The first one's colour stands for the whole line, and the loop's
    // bound skips an unpaired vertex at the end.
    const std::vector<vko::LineVertex> drawn = lines.thread_lines();
    for (size_t i = 0; i + 1 < drawn.size(); i += 2)
        colours.push_back(drawn[i].color);
    return colours;
}

// An overlap meeting more shapes than its buffer of 100 sees 100 of them and
// writes nothing past the buffer.
TEST_F(Raycasts, AnOverlapSeesAtMostItsBufferOfShapes)
{
    // 120 cubes, 30 cm apart so that they do not touch; the last stands at x = 3570 and the box
    // below reaches to 3600, so all of them lie inside it.
    const size_t count = vko::QueryShape::MAX_SHAPES + 20;
    std::vector<Body *> cubes;
    for (size_t i = 0; i < count; ++i)
        cubes.push_back(&cube(("c" + std::to_string(i)).c_str(), {float(i) * 30.0f, 0.0f, 100.0f}, 1));
    vko::QueryShape q;
    q.kind = vko::QueryShape::AABB;
    q.lower = {-50.0f, -50.0f, 50.0f};
    q.upper = {float(count) * 30.0f, 50.0f, 150.0f};
    vko::QueryFilter filter;
    std::vector<px::Shape *> found;
    EXPECT_TRUE(filter.overlap_shapes(g_scene, q, &found));
    EXPECT_EQ(found.size(), size_t(vko::QueryShape::MAX_SHAPES));

    // Asked only whether any, a box sees the same 100 as its list: a body
    // among them is met, one beyond them is not.
    for (int32_t kind : {vko::QueryShape::OBB, vko::QueryShape::ROUNDED_BOX}) {
        SCOPED_TRACE(kind);
        vko::QueryShape box;
        box.kind = kind;
        box.centre = {float(count) * 15.0f, 0.0f, 100.0f};
        box.half_extents = {float(count) * 15.0f + 50.0f, 50.0f, 50.0f};
        std::vector<px::Shape *> seen;
        ASSERT_TRUE(filter.overlap_shapes(g_scene, box, &seen));
        ASSERT_EQ(seen.size(), size_t(vko::QueryShape::MAX_SHAPES));
        // The actor's user data points back to its body, which leads from a shape found to the
        // cube it belongs to.
        const auto among = [&](const Body *body) {
            return std::any_of(seen.begin(), seen.end(), [&](px::Shape *shape) {
                return static_cast<Body *>(shape->actor().user_data) == body;
            });
        };
        const auto unseen = std::find_if(cubes.begin(), cubes.end(), [&](Body *body) { return !among(body); });
        ASSERT_NE(unseen, cubes.end());
        // One body from the list and one that did not fit. Naming the latter as the target still
        // answers no, although it lies inside the box: the limit of 100 applies before the filter,
        // so bodies the filter would reject take up places too.
        for (Body *body : {static_cast<Body *>(seen.back()->actor().user_data), *unseen}) {
            vko::QueryFilter only;
            only.target_body = body;
            EXPECT_EQ(only.overlap_shapes(g_scene, box, nullptr), among(body));
        }
    }
}

TEST_F(Raycasts, DebugDrawingShowsMissesHitsAndTheBodyHit)
{
    Body &a = cube("a", {0.0f, 0.0f, 100.0f}, 1);
    // Colours are 0xAARRGGBB, fully opaque.
    const uint32_t green = 0xff00ff00, red = 0xffff0000, yellow = 0xffffff00, cyan = 0xff00ffff;
    {
        vko::LineObject3D lines;
        vko::draw_raycast_miss(lines, {0, 0, 500}, {0, 0, 200}, 0.0f);
        const auto drawn = lines.thread_lines();
        ASSERT_EQ(drawn.size(), 2u);
        EXPECT_EQ(drawn[0].position, Vector3(0, 0, 500));
        EXPECT_EQ(drawn[1].position, Vector3(0, 0, 200));
        EXPECT_EQ(drawn[0].color, green);
        vko::LineObject3D capsule;
        // With a radius the miss is drawn as the outline of the swept sphere, in many lines but
        // still in green alone.
        vko::draw_raycast_miss(capsule, {0, 0, 500}, {0, 0, 200}, 20.0f);
        const std::vector<uint32_t> colours = line_colours(capsule);
        EXPECT_GT(colours.size(), 1u);
        EXPECT_EQ(std::count(colours.begin(), colours.end(), green), static_cast<long>(colours.size()));
    }
    for (float radius : {0.0f, 20.0f}) {
        SCOPED_TRACE(radius);
        Raycast query(g_scene);
        query.sphere_cast_radius = radius;
        query.set_ray({0, 0, 500}, {0, 0, -500});
        const vko::RaycastResult r = query.cast();
        ASSERT_TRUE(r.hit);
        vko::LineObject3D lines;
        vko::draw_raycast_hit(lines, r, radius);
        const auto drawn = lines.thread_lines();
        // The first four vertices are fixed: the red line from the start to the hit, then the
        // yellow normal, 100 cm long.
        ASSERT_GE(drawn.size(), 4u);
        EXPECT_EQ(drawn[0].position, r.from);
        EXPECT_EQ(drawn[1].position, r.position);
        EXPECT_EQ(drawn[0].color, red);
        EXPECT_EQ(drawn[3].position, r.position + r.normal * 100.0f);
        EXPECT_EQ(drawn[2].color, yellow);
        // Last the body hit, as it draws itself.
        vko::LineObject3D body;
        a.draw(red, body);
        const auto body_lines = body.thread_lines();
        ASSERT_GE(drawn.size(), body_lines.size());
        // Counted from the end, since the number of lines in between depends on the radius.
        for (size_t i = 0; i < body_lines.size(); ++i)
            EXPECT_EQ(drawn[drawn.size() - body_lines.size() + i].position, body_lines[i].position);
        const std::vector<uint32_t> colours = line_colours(lines);
        // Cyan marks the sphere at the hit, so a thin ray draws none.
        EXPECT_EQ(std::count(colours.begin(), colours.end(), cyan) > 0, radius > 0.0f);
    }
    // Pieces of a path: white to the hit, or whole with a tick.
    Raycast query(g_scene);
    query.set_points({{0, 0, 500}, {0, 100, 500}, {0, 100, -500}});
    // A copy of the result, so the next cast on the same query cannot change it.
    const vko::RaycastResult hit = query.cast();
    const vko::RaycastResult miss = query.cast_segment({0, 0, 500}, {0, 100, 500});
    vko::LineObject3D path;
    vko::draw_path_piece(path, miss, miss.to);
    vko::draw_path_piece(path, hit, hit.to);
    const auto drawn = path.thread_lines();
    // Three lines: the whole missed segment, its tick from z = 500 to 520 at the end point, and
    // the second segment cut off at the hit. The second piece starts at its own segment's start,
    // not at the path's first point.
    const std::vector<Vector3> expected = {{0, 0, 500}, {0, 100, 500}, {0, 100, 500}, {0, 100, 520},
                                           {0, 100, 500}, hit.hit_position};
    ASSERT_EQ(drawn.size(), expected.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i].position, expected[i]) << i;
        EXPECT_EQ(drawn[i].color, 0xffffffffu) << i;
    }
}

// A World with a level and units spawned into slots 1 to 3 through scripts.
class WorldRaycasts : public vko::testing::MathScriptTest {
protected:
    // The order matters: the unit types need physics, the world needs the types, and the world can
    // be pushed to scripts once the base has made the script state. The level gives the world its
    // scene; without one the casts would find nothing.
    void SetUp() override
    {
        vko::ScriptReference<vko::Unit>::record_class();
        vko::ScriptReference<Body>::record_class();
        physics.emplace();
        unit_database = std::make_unique<vko::UnitDatabase>();
        vko::testing::load_unit_types(*physics, *unit_database, {{"crate", ""}});
        world = std::make_unique<vko::World>("textures/world/");
        world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        MathScriptTest::SetUp();
        world->push(state());
        host->main().set_global("World");
        // Boxes of 10 cm half size above one another, and one beside them.
        run("a = World:spawn_unit('crate', Vector3(0, 0, 100), Rotation()) a:add_body('box', 'box', Vector3(10, 10, 10)) "
            "b = World:spawn_unit('crate', Vector3(0, 0, 300), Rotation()) b:add_body('box', 'box', Vector3(10, 10, 10)) "
            "c = World:spawn_unit('crate', Vector3(300, 0, 100), Rotation()) c:add_body('box', 'box', Vector3(10, 10, 10))");
        // Units stand in the order they were spawned, so a, b and c get slots 1, 2 and 3.
        for (int slot = 1; slot <= 3; ++slot)
            world->unit_manager()->units()[slot - 1]->set_slot(slot);
    }
    // The scripts go first, because they hold references into the world. Work still queued for
    // physics is run after the world is gone but before the physics world is, and the unit types
    // outlive the units made from them.
    void TearDown() override
    {
        host.reset();
        world.reset();
        vko::PhysicsQueue::instance()->run();
        unit_database.reset();
        physics.reset();
    }

    std::optional<vko::testing::PhysicsWorld> physics;
    std::unique_ptr<vko::UnitDatabase> unit_database;
    std::unique_ptr<vko::World> world;
};

const char *const WHO = R"(
function who(r)
  if r == nil then return "nil" end
  local name = r.unit == a and "a" or r.unit == b and "b" or r.unit == c and "c" or "?"
  return string.format("%s@%d", name, math.floor(r.distance / 10 + 0.5) * 10) -- boxes grow by the skin
end)";

TEST_F(WorldRaycasts, AUnitsRaycastsNeverReturnTheCaller)
{
    run(WHO);
    // The world has no floor, so nil means that both boxes were passed over. The caller is left
    // out even when it is named as target_unit, and ignore_unit adds to the caller rather than
    // replacing it: b ignoring a sees neither. Where the caller is not on the line, as with c, the
    // answer is the World's own.
    expect_results({
        {"return who(World:raycast(Vector3(0, 0, 500), Vector3(0, 0, -500)))", "b@190"},
        {"return who(b:raycast(Vector3(0, 0, 500), Vector3(0, 0, -500)))", "a@390"},
        {"return who(a:raycast(Vector3(0, 0, 500), Vector3(0, 0, -500)))", "b@190"},
        {"return who(b:raycast(Vector3(0, 0, 500), Vector3(0, 0, 200)))", "nil"},
        {"return who(b:raycast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'target_unit', b))", "nil"},
        {"return who(b:raycast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'ignore_unit', a))", "nil"},
        {"return who(b:ballistic_raycast(Vector3(0, 0, 500), Vector3(0, 0, -100), 1000, Vector3(), Vector3(), 0, nil))",
         "a@390"},
        {"return who(c:ballistic_raycast(Vector3(0, 0, 500), Vector3(0, 0, -100), 1000, Vector3(), Vector3(), 0, nil))",
         "b@190"},
        // Slots limit the World's and the unit's casts alike.
        {"return who(World:raycast(Vector3(0, 0, 500), Vector3(0, 0, -500), 1, 3))", "a@390"},
        {"return who(c:raycast(Vector3(300, 0, 500), Vector3(300, 0, -500), 1, 2))", "nil"},
        {"return who(World:raycast(Vector3(300, 0, 500), Vector3(300, 0, -500), 3))", "c@390"},
        {"local list = World:raycast_all(Vector3(0, 0, 500), Vector3(0, 0, -500)) "
         "return who(list[1]) .. ',' .. who(list[2]) .. ',' .. #list",
         "b@190,a@390,2"},
    });
    // The unit's methods log the same messages as the World's, down to the "World:" in the
    // ballistic one.
    expect_logged([this](const char *code) { return run(code); }, {
        {"return tostring(b:raycast(Vector3(0, 0, 500)))", "[Raycast] Requires at least two arguments.\n"},
        {"return tostring(b:raycast('ray', Vector3(0, 0, 500), Vector3(0, 0, -500), 'colour', 1))",
         "[Raycast] Unknown argument key colour\n"},
        {"return tostring(b:ballistic_raycast(Vector3(), Vector3(), 1, Vector3(), Vector3(), 0))",
         "[World:ballistic_raycast] requires at least 7 arguments\n"},
    });
}

} // namespace
