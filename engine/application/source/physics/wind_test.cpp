/*
 * Drives the wind with chosen time steps and compares its answers with values worked out by hand.
 * Some tests use a bare WindParameter or WindData, others a local Wind, and the fixture tests the
 * process's one wind, over sleeping bodies and from Lua. Where random numbers matter the generator
 * is seeded first; elsewhere a deviation of 0 often makes the draws irrelevant. The fixture
 * deletes the singleton before and after each test, or the next one would inherit its parameters,
 * disturbances and ids.
 */
#include "physics/wind.h"

#include "physics/body.h"
#include "veskox/math/vector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/random.h"

#include "tests/support/channelcapture.h"
#include "tests/support/queryscene.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::Vector3;
using vko::Wind;
using vko::WindParameter;

constexpr float FRAME = 1.0f / 60.0f;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

void frames(Wind &wind, int count, float dt = FRAME)
{
    for (int i = 0; i < count; ++i)
        wind.update(dt, Vector3());
}

void expect_near(const Vector3 &actual, const Vector3 &expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

void expect_start(const WindParameter &parameter, bool angle)
{
    EXPECT_EQ(parameter.centre, 0.0f);
    EXPECT_EQ(parameter.deviation, 0.0f);
    EXPECT_EQ(parameter.angle, angle);
    EXPECT_FALSE(parameter.initialised);
    EXPECT_EQ(parameter.previous, 0.0f);
    EXPECT_EQ(parameter.target, 0.0f);
    EXPECT_EQ(parameter.time, 0.0f);
    EXPECT_EQ(parameter.period, 10.0f);
    EXPECT_EQ(parameter.current, 0.0f);
}

void expect_calm(const Wind &wind)
{
    EXPECT_FALSE(wind.enabled());
    EXPECT_EQ(wind.data().wind, Vector3());
    {
        SCOPED_TRACE("direction");
        expect_start(wind.data().direction, true);
    }
    {
        SCOPED_TRACE("speed");
        expect_start(wind.data().speed, false);
    }
    {
        SCOPED_TRACE("tilt");
        expect_start(wind.data().tilt, true);
    }
}

TEST(Wind, StartsCalmAndSwitchingOffPutsItBack)
{
    Wind wind;
    expect_calm(wind);
    EXPECT_EQ(wind.data().propagation_speed, 200.0f);

    wind.set_enabled(true);
    EXPECT_TRUE(wind.enabled());
    wind.set_direction(30, 5, 2);
    wind.set_tilt(10, 0, 2);
    wind.set_speed_m_s(5, 1, 2);
    // Neither hold nor fade, so the 1.5 s of frames below do not end it and it is still there for
    // the last check.
    wind.add_explosion({0, 0, 0}, {0, 100, 0}, 50, 0, 0);
    frames(wind, 90);
    wind.set_enabled(false);
    expect_calm(wind);
    // What the wind has blown and what disturbs it outlive the switch.
    EXPECT_FALSE(wind.data().history.entries.empty());
    EXPECT_EQ(wind.data().disturbances.size(), 1u);
}

// Each case starts from an enabled, still wind and the seeded generator,
// acts, and asks the wind at one point.
struct WindCase {
    const char *name;
    std::function<void(Wind &)> act;
    Vector3 at;
    Vector3 expected;
};

// An explosion of radius 200 blowing outward at 500 cm/s, held for 1 s and
// faded over 2 s.
int32_t blast(Wind &wind, float hold = 1, float fade = 2)
{
    return wind.add_explosion({0, 0, 0}, {0, 500, 0}, 200, hold, fade);
}

// What set_speed_beaufort works out for a deviation of 0, times 100 as update turns m/s into cm/s.
const float BEAUFORT_12 = 0.836f * std::pow(12.0f, 1.5f) * 100.0f;  // ≈ 3475 cm/s

// No row needs a known draw: the deviation is 0 wherever a parameter is set. The disturbance
// values follow contribution: at 400 cm with radius 200, 500 * (200 / 400)² = 125; half faded,
// after one frame of 2 s, (3 - 2) / 2 of 500. For the ray of radius 100, the point 100 cm off the
// axis and 100 past the end gets 100 / (100 + 100) of 200, and the one 300 behind the start 100 /
// (100 + 300).
const WindCase WIND_CASES[] = {
    {"force 12 at the origin", [](Wind &w) { w.set_speed_beaufort(12, 0, 1); frames(w, 60); }, {}, {BEAUFORT_12, 0, 0}},
    {"force 12 in cm/s", [](Wind &w) { w.set_speed_cm_s(BEAUFORT_12, 0, 1); frames(w, 60); }, {}, {BEAUFORT_12, 0, 0}},
    {"north at 45 degrees up",
     [](Wind &w) { w.set_direction(90, 0, 1); w.set_tilt(45, 0, 1); w.set_speed_m_s(2, 0, 1); frames(w, 3); },
     {}, {0, 141.42136f, 141.42136f}},
    {"explosion at 100 cm", [](Wind &w) { blast(w); }, {100, 0, 0}, {500, 0, 0}},
    {"explosion at 400 cm", [](Wind &w) { blast(w); }, {0, -400, 0}, {0, -125, 0}},
    {"explosion: z blows up, x not at all",
     [](Wind &w) { w.add_explosion({0, 0, 0}, {999, 0, 40}, 200, 0, 0); }, {100, 0, 0}, {0, 0, 40}},
    {"explosion at its centre", [](Wind &w) { blast(w); }, {0, 0, 0}, {0, 0, 0}},
    {"explosion half faded", [](Wind &w) { blast(w); frames(w, 1, 2.0f); }, {100, 0, 0}, {250, 0, 0}},
    {"explosion after hold and fade", [](Wind &w) { blast(w); frames(w, 1, 1.0f); frames(w, 1, 2.0f); },
     {100, 0, 0}, {0, 0, 0}},
    {"explosion without a hold stays whole", [](Wind &w) { blast(w, 0, 2); frames(w, 1, 1.5f); },
     {100, 0, 0}, {500, 0, 0}},
    {"explosion without a time lasts", [](Wind &w) { blast(w, 0, 0); frames(w, 10, 100.0f); }, {100, 0, 0},
     {500, 0, 0}},
    {"stop of an id never given", [](Wind &w) { w.stop(blast(w) + 7); }, {100, 0, 0}, {500, 0, 0}},
    {"stop of its id", [](Wind &w) { w.stop(blast(w)); }, {100, 0, 0}, {0, 0, 0}},
    {"stop takes only the first of two",
     [](Wind &w) { const int32_t id = blast(w); blast(w); w.stop(id); w.stop(id); }, {100, 0, 0}, {500, 0, 0}},
    {"ray: away from its axis, along it and around it",
     [](Wind &w) { w.add_ray({0, 0, 0}, {1000, 0, 0}, {30, 200, 7}, 100, 0, 0); }, {500, 50, 0}, {200, 30, -7}},
    {"ray: beyond its end", [](Wind &w) { w.add_ray({0, 0, 0}, {1000, 0, 0}, {0, 200, 0}, 100, 0, 0); },
     {1100, 100, 0}, {100, 0, 0}},
    {"ray: behind its start", [](Wind &w) { w.add_ray({0, 0, 0}, {1000, 0, 0}, {0, 200, 0}, 100, 0, 0); },
     {-300, 100, 0}, {50, 0, 0}},
    {"ray with start = end, near", [](Wind &w) { w.add_ray({5, 5, 5}, {5, 5, 5}, {300, 0, 0}, 100, 0, 0); },
     {5, 55, 5}, {0, 300, 0}},
    {"ray with start = end, falling off linearly",
     [](Wind &w) { w.add_ray({5, 5, 5}, {5, 5, 5}, {300, 0, 0}, 100, 0, 0); }, {5, 5, 405}, {0, 0, 75}},
    {"disabled, even with disturbances",
     [](Wind &w) { w.set_speed_m_s(10, 0, 1); frames(w, 5); blast(w); w.set_enabled(false); }, {100, 0, 0},
     {0, 0, 0}},
};

TEST(Wind, AnswersItsParametersAndDisturbances)
{
    for (const WindCase &c : WIND_CASES) {
        SCOPED_TRACE(c.name);
        // Seeded anew for each case, so no draw depends on the cases before it.
        vko::set_random_state(17);
        Wind wind;
        wind.set_enabled(true);
        c.act(wind);
        expect_near(wind.wind_at(c.at), c.expected, 0.05f);
    }
}

// A wind of 1 m/s for 20 s, then of 2 m/s for 10 s, spreading at 200 cm/s:
// near the origin it is the new wind, 3000 cm out the old one.
TEST(Wind, FarPointsFeelTheWindOfEarlier)
{
    Wind wind;
    wind.set_enabled(true);
    wind.set_speed_m_s(1, 0, 0.1f);
    frames(wind, 200, 0.1f);
    // The speed is initialised, so it goes on to its old target first; with frames of 0.1 s the
    // wind is at 2 m/s by the third frame.
    wind.set_speed_m_s(2, 0, 0.1f);
    frames(wind, 100, 0.1f);
    EXPECT_EQ(wind.data().history.entries.size(), 20u) << "the oldest go";
    EXPECT_NEAR(wind.wind_at({0, 0, 0}).x, 200.0f, 0.01f);
    EXPECT_NEAR(wind.wind_at({0, 1000, 0}).x, 200.0f, 0.01f);  // five seconds away
    // 3000 cm at 200 cm/s takes 15 s and the change came 10 s ago, so this point still has the old
    // wind.
    EXPECT_NEAR(wind.wind_at({0, 0, 3000}).x, 100.0f, 0.01f);  // fifteen
    EXPECT_NEAR(wind.wind_at({1e30f, 0, 0}).x, 100.0f, 0.01f) << "the oldest entry";

    wind.set_propagation_speed_cm_s(1e6f);
    EXPECT_NEAR(wind.wind_at({0, 0, 3000}).x, 200.0f, 0.01f);
}

// Three entries, the newest added 0.25 s ago, spreading at 200 cm/s from
// (10, 10, 10): the time the wind takes to a point picks two neighbouring
// entries and the blend between them.
TEST(WindData, BlendsTheEntriesOfTheTimeTheWindTookToThePoint)
{
    // Filled by hand instead of through update, so entries and elapsed are exact; enabled has to
    // be set, or wind_at answers zero.
    vko::WindData data;
    data.enabled = true;
    data.origin = {10, 10, 10};
    data.history.entries = {{100, 0, 0}, {0, 100, 0}, {0, 0, 100}};
    data.history.elapsed = 0.25f;
    // The blend position is (delay - 0.25) / 1 + 1. No delay gives 0.75, a quarter of entry 0 and
    // three quarters of entry 1; 150 cm take 0.75 s and give 1.5, entries 1 and 2 in halves; 250
    // cm take 1.25 s and give 2, entry 2 alone. For the last point both indices clamp to entry 2.
    const struct {
        Vector3 at, expected;
    } cases[] = {
        {{10, 10, 10}, {25, 75, 0}},    // newest blended with the one before
        {{10, 160, 10}, {0, 50, 50}},   // 0.75 s out
        {{10, 10, 260}, {0, 0, 100}},   // 1.25 s: the oldest exactly
        {{1e6f, 10, 10}, {0, 0, 100}},  // beyond the history: its oldest
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.at);
        expect_near(data.wind_at(c.at), c.expected, 1e-3f);
    }
    data.history.entries.clear();
    EXPECT_EQ(data.wind_at({10, 10, 10}), Vector3()) << "nothing blown yet";
}

TEST(WindParameter, AnAngleTurnsTheShortWayAroundOnceItsPeriodEnds)
{
    vko::set_random_state(3);
    Wind wind;
    wind.set_enabled(true);
    // The first set starts at its centre, so previous and target are both 350 from the outset.
    wind.set_direction(350, 0, 1);
    frames(wind, 1, 0.5f);
    wind.set_direction(10, 0, 5);  // the period now, the centre from the next target
    frames(wind, 1, 0.4f);
    EXPECT_NEAR(wind.data().direction.current, 350.0f, 1e-3f);
    // With 5.1 s in all the new period of 5 is over: the target becomes 10, which is 340 degrees
    // back from 350, so previous turns to -10.
    frames(wind, 1, 4.2f);
    EXPECT_NEAR(wind.data().direction.previous, -10.0f, 1e-3f);
    EXPECT_EQ(wind.data().direction.target, 10.0f);
    frames(wind, 1, 2.5f);
    EXPECT_NEAR(wind.data().direction.current, 0.0f, 1e-3f) << "through north, not back round";

    WindParameter turns;
    turns.angle = true;
    turns.set(0, 0, 1);
    // Already initialised, so the target stays 0 until advance draws 1000. (1000 - 180) / 360
    // rounds up to 3 turns, which leaves previous 80 degrees ahead of the target.
    turns.set(1000, 0, 1);
    turns.advance(1.5f);
    EXPECT_EQ(turns.previous, 1080.0f) << "three whole turns";
    turns.set(1e30f, 0, 1);
    turns.advance(1.5f);  // must not take a turn at a time
    EXPECT_TRUE(std::isfinite(turns.previous));
    // Near 1e30 neighbouring floats lie about 7.6e22 apart, so the two cannot be expected within
    // 180 degrees of each other, only close in proportion to their size.
    EXPECT_LT(std::abs(turns.target - turns.previous), 1e25f);
}

TEST(WindParameter, PeriodsClampAndTargetsComeFromTheSharedGenerator)
{
    struct Case {
        float period, expected;
    } const cases[] = {{0.0f, 0.1f}, {-5.0f, 0.1f}, {0.05f, 0.1f}, {7.0f, 7.0f}, {3600.0f, 3600.0f}, {1e9f, 3600.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period);
        WindParameter parameter;
        parameter.set(1, 0, c.period);
        EXPECT_EQ(parameter.period, c.expected);
    }

    vko::set_random_state(1000);
    WindParameter speed;
    speed.set(10, 4, 1);
    // One step of the generator worked out by hand, with the unsigned sum wrapping at 32 bits.
    // That random_state equals it below shows that set drew exactly once.
    const uint32_t state = 1000u * 1664525u + 1013904223u;
    const float r = static_cast<float>(state) / 4294967296.0f;
    EXPECT_EQ(vko::random_state(), state);
    EXPECT_EQ(speed.previous, 10.0f);
    // Centre less deviation is 6 and the range is 2 * 4 = 8, so r places the target between 6 and
    // 14.
    EXPECT_FLOAT_EQ(speed.target, 6.0f + 8.0f * r);
    speed.advance(0.25f);
    EXPECT_FLOAT_EQ(speed.current, 10.0f * 0.75f + speed.target * 0.25f);
    speed.set(100, 0, 1);  // initialised: the move to the old target goes on
    EXPECT_FLOAT_EQ(speed.target, 6.0f + 8.0f * r);
}

TEST(Wind, RefusesNumbersThatWouldMakeItNaN)
{
    // A force of 1e38 is finite, but its power of 1.5 overflows to infinity and is refused as
    // such. A NaN force gets through std::max, which returns its first argument when the
    // comparison fails, and so reaches the check.
    const struct {
        const char *name;
        std::function<void(Wind &)> act;
        const char *line;
    } cases[] = {
        {"zero speed", [](Wind &w) { w.set_propagation_speed_cm_s(0); }, "[Wind] set_propagation_speed_cm_s(0)"},
        {"negative speed", [](Wind &w) { w.set_propagation_speed_cm_s(-5); }, "[Wind] set_propagation_speed_cm_s(-5)"},
        {"NaN speed", [](Wind &w) { w.set_propagation_speed_cm_s(NaN); }, "[Wind] set_propagation_speed_cm_s("},
        {"infinite speed", [](Wind &w) { w.set_propagation_speed_cm_s(INF); }, "[Wind] set_propagation_speed_cm_s("},
        {"NaN direction", [](Wind &w) { w.set_direction(NaN, 0, 1); }, "[Wind] set_direction: "},
        {"NaN tilt deviation", [](Wind &w) { w.set_tilt(1, NaN, 1); }, "[Wind] set_tilt: "},
        {"infinite period", [](Wind &w) { w.set_speed_m_s(1, 0, INF); }, "[Wind] set_speed_m_s: "},
        {"infinite cm/s", [](Wind &w) { w.set_speed_cm_s(-INF, 0, 1); }, "[Wind] set_speed_cm_s: "},
        {"NaN force", [](Wind &w) { w.set_speed_beaufort(NaN, 0, 1); }, "[Wind] set_speed_beaufort: "},
        {"force beyond floats", [](Wind &w) { w.set_speed_beaufort(1e38f, 0, 1); }, "[Wind] set_speed_beaufort: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Wind wind;
        wind.set_enabled(true);
        vko::testing::ChannelCapture err(vko::ERR);
        c.act(wind);
        const std::string text = err.text();
        // rfind from position 0 can match only at the start, so this asks whether the text begins
        // with the line.
        EXPECT_EQ(text.rfind(c.line, 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(wind.data().propagation_speed, 200.0f);
        EXPECT_FALSE(wind.data().direction.initialised || wind.data().tilt.initialised ||
                     wind.data().speed.initialised);
        frames(wind, 2);
        EXPECT_EQ(wind.wind_at({100, 0, 0}), Vector3());
    }
}

TEST(Wind, AWindBeyondFloatsIsAnEngineError)
{
    Wind wind;
    wind.set_enabled(true);
    wind.set_speed_m_s(1e37f, 0, 1);  // finite in m/s, not in cm/s
    // set_speed_m_s takes 1e37 because it is finite; update multiplies it by 100, and 1e39 is
    // beyond the largest float, about 3.4e38.
    EXPECT_THROW(wind.update(FRAME, Vector3()), vko::ErrorWithCStack);
}

TEST(Wind, DisturbanceIdsCountUpAndRaysKeepTheirGeometry)
{
    Wind wind;
    EXPECT_EQ(wind.add_explosion({1, 2, 3}, {4, 5, 6}, 7, 8, 9), 1);
    EXPECT_EQ(wind.add_ray({0, 0, 0}, {0, 0, 0.00005f}, {}, 1, 0, 0), 2);
    // From start to end is (0, 30, 40), hence the length 50 and the direction (0, 0.6, 0.8).
    EXPECT_EQ(wind.add_ray({0, 0, 10}, {0, 30, 50}, {}, 1, 0, 0), 3);
    const auto &all = wind.data().disturbances;
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind, vko::WindDisturbance::EXPLOSION);
    EXPECT_EQ(all[0].current_strengths, Vector3(4, 5, 6));
    EXPECT_EQ(all[1].direction, Vector3()) << "too short for a direction";
    EXPECT_EQ(all[2].kind, vko::WindDisturbance::RAY);
    EXPECT_FLOAT_EQ(all[2].length, 50.0f);
    expect_near(all[2].direction, {0, 0.6f, 0.8f}, 1e-6f);
    wind.stop(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, 3) << "later ones move up";
    // The freed id 2 is not given again: the counter goes on from 3.
    EXPECT_EQ(wind.add_explosion({}, {}, 1, 0, 0), 4);
}

// The process's wind over a level without gravity: sleeping 10 cm cubes
// that the disturbances wake, and that their wind then pushes.
class WindOverBodies : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        // Comes before the base set-up, so that never meets an earlier test's wind; deleting null
        // does nothing.
        delete Wind::existing_instance();  // whatever earlier tests left blowing
        UnitBodies::SetUp();
        vko::ScriptReference<Wind>::record_class();
        scene().set_gravity({0, 0, 0});
        wind().set_enabled(true);
        wind().push(state());
        // Takes the pushed handle off the stack and makes it the global that the scripts' Wind:
        // calls use.
        lua_setglobal(state(), "Wind");
    }
    void TearDown() override
    {
        delete Wind::existing_instance();  // the next test meets a new, calm wind
        UnitBodies::TearDown();
    }
    static Wind &wind() { return *Wind::instance(); }
    // Makes the unit, then the shapes and the object the body refers to, then the body. Sleep
    // comes last, so that a later waking is due to what the test does next.
    ps3_name_collision::Body &sleeping_cube(const char *name, const Vector3 &at)
    {
        vko::Unit &owner = unit(name, at);
        kept_shapes.push_back(
            std::make_unique<ps3_name_collision::BodyShapes>(vko::testing::box_shapes(descs, {10, 10, 10})));
        kept_shapes.back()->total_area = 0.24f;  // m², what the wind blows on
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(at);
        ps3_name_collision::Body &body = owner.scene_model()->add_body(std::make_unique<ps3_name_collision::Body>(
            scene(), *kept_shapes.back(), vko::BodyTemplate(), objects.back().get(), false));
        owner.adopt(body);
        body.actor()->put_to_sleep();
        return body;
    }
    // Before the units, whose bodies point at them.
    std::vector<std::unique_ptr<vko::px::ShapeDesc>> descs;
    // unique_ptr keeps each shape at its address when the vector grows for the next cube, as the
    // bodies need.
    std::vector<std::unique_ptr<ps3_name_collision::BodyShapes>> kept_shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
};

TEST_F(WindOverBodies, DisturbancesWakeTheBodiesWithinTwiceTheirRadius)
{
    // A disturbance wakes what lies within twice its radius: 400 cm for the explosion, with cubes
    // at 380 and 430, and 200 cm for the rays. The first ray counts the distance to its segment,
    // so the near cube is 190 beside it and the far one 220 behind its start. The last ray has no
    // length and reaches 200 around its point.
    const struct {
        const char *name;
        std::function<void()> add;
        Vector3 near, far;
    } cases[] = {
        {"explosion", [] { wind().add_explosion({0, 0, 0}, {0, 500, 0}, 200, 0, 0); }, {380, 0, 0}, {0, 430, 0}},
        {"ray", [] { wind().add_ray({0, 0, 0}, {1000, 0, 0}, {0, 500, 0}, 100, 0, 0); }, {900, 190, 0},
         {-220, 0, 0}},
        {"point ray", [] { wind().add_ray({0, 0, 0}, {0, 0, 0}, {500, 0, 0}, 100, 0, 0); }, {0, 0, 190}, {0, 0, 230}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ps3_name_collision::Body &near = sleeping_cube("near", c.near);
        ps3_name_collision::Body &far = sleeping_cube("far", c.far);
        c.add();
        EXPECT_FALSE(near.actor()->is_sleeping());
        EXPECT_NEAR(near.actor()->wake_up_counter(), 1.0f, 1e-6f);
        EXPECT_TRUE(far.actor()->is_sleeping());
        // id_counter still holds the id given last, which is that of the disturbance just added.
        wind().stop(wind().data().id_counter);
        units.clear();
    }
}

// The body's write-back asks the wind at its place: the explosion's
// outward wind carries the cube away from it.
TEST_F(WindOverBodies, AnExplosionsWindPushesTheBodyItWoke)
{
    ps3_name_collision::Body &cube = sleeping_cube("cube", {150, 0, 0});
    EXPECT_EQ(run("return Wind:add_explosion(Vector3(0, 0, 0), Vector3(0, 2000, 0), 200, 1, 1)"), "1");
    // This call takes only a count, so it is the fixture's inherited one and not the helper at the
    // top, which needs a Wind.
    frames(30);
    EXPECT_GT(cube.velocity().x, 1.0f);
    EXPECT_NEAR(cube.velocity().y, 0.0f, 0.01f);
}

TEST_F(WindOverBodies, ScriptsSteerTheWindAndAskIt)
{
    // The rows share one wind, so stop(1) in a later row ends the explosion that got id 1.
    // select('#', ...) counts returned values, and each 0 stands for a call that returns none. The
    // 125 is the explosion's alone, 500 * (200 / 400)²: the speeds set in the first row reach
    // wind_at only through update, and the ray has zero strengths.
    expect_results({
        {"return select('#', Wind:set_direction(90, 0, 1)) .. select('#', Wind:set_tilt(0, 0, 1)) .."
         "       select('#', Wind:set_speed_m_s(1, 0, 1)) .. select('#', Wind:set_speed_cm_s(100, 0, 1)) .."
         "       select('#', Wind:set_speed_beaufort(1, 0, 1)) .. select('#', Wind:set_propagation_speed_cm_s(400)) .."
         "       select('#', Wind:stop(99))",
         "0000000"},
        {"return Wind:add_explosion(Vector3(0, 0, 0), Vector3(0, 500, 0), 200, 0, 0)", "1"},
        {"return Wind:add_ray(Vector3(0, 0, 0), Vector3(10, 0, 0), Vector3(0, 0, 0), 1, 0, 0)", "2"},
        {"return near(Wind:wind_at(Vector3(0, 400, 0)))", "0.0000 125.0000 0.0000"},
        {"Wind:stop(1) return near(Wind:wind_at(Vector3(0, 400, 0)))", "0.0000 0.0000 0.0000"},
        {"return tostring(Wind:enabled())", "true"},
        {"Wind:set_enabled(false) return tostring(Wind:enabled())", "false"},
        {"return select('#', Wind:set_wind(1, 'x', {})) .. select('#', Wind:set_turbulence()) .."
         "       select('#', Wind:set_fluctuation(nil))",
         "000"},
    });
    // Set in the first row and still there after set_enabled(false), which leaves the propagation
    // speed alone.
    EXPECT_EQ(wind().data().propagation_speed, 400.0f);
    EXPECT_NE(error_of("Wind:wind_at(5)"), "");
    EXPECT_NE(error_of("Wind:add_explosion(Vector3(), 'strong', 1, 0, 0)"), "");
}

TEST(WindKind, AnswersItsOwnIdAndTheCommonRoot)
{
    Wind wind;
    // This is Wind::TYPE_ID, 0x52258B9E, in decimal; written out here, it makes the test fail if
    // the constant changes.
    EXPECT_TRUE(wind.is_a(1378192286u));
    EXPECT_TRUE(wind.is_a(2402961u));
    EXPECT_FALSE(wind.is_a(709294157u));
}

} // namespace
