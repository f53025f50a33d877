/*
 * Checks the region queries at three levels. Plain point tests use hand-worked coordinates and
 * need no physics scene, and a larger set of points is compared with answers printed by an
 * external reference tool. The fixture tests then place bodies in a scene and call the search
 * through Lua, comparing body names as text, so script argument order, slot filtering and result
 * order are covered as well.
 */
#include "physics/volumequery.h"

#include "tests/support/queryscene.h"
#include "tests/support/referencetool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using vko::Vector3;
using vko::VolumeQuery;
using vko::testing::fixed;

TEST(VolumeQuery, ContainsPointByKind)
{
    // A null scene is enough, because contains() reads just the stored region.
    VolumeQuery sphere(nullptr), cone(nullptr), capsule(nullptr), cylinder(nullptr), box(nullptr), obb(nullptr),
        empty_box(nullptr), all(nullptr), none(nullptr);
    sphere.set_sphere({0, 0, 0}, 10);
    cone.set_segment(VolumeQuery::CONE, {0, 0, 0}, {0, 0, 100}, 50);
    capsule.set_segment(VolumeQuery::CAPSULE, {0, 0, 0}, {0, 0, 100}, 10);
    cylinder.set_segment(VolumeQuery::CYLINDER, {0, 0, 0}, {0, 0, 100}, 10);
    box.set_aabb({-10, -10, -10}, {10, 20, 30});
    // The vectors are not unit length: their lengths 14.14, 7.07 and 1 become the half extents.
    const Vector3 axes[3] = {{10, 10, 0}, {-5, 5, 0}, {0, 0, 1}}; // turned 45 degrees about z
    obb.set_obb({100, 0, 0}, axes);
    empty_box.set_aabb({10, 10, 10}, {-10, 10, 10});
    all.set_all();
    // Points are chosen close to a border. The outer sphere point (7.1, 7.1, 0) is 10.04 from the
    // centre, so it fails although it lies within the sphere's bounding box. For the turned box,
    // (109, 9, 0) lies 12.73 along the first axis, under 14.14, while (114, 0, 0) lies 9.9 along
    // the second, over 7.07.
    const struct {
        const char *name;
        const VolumeQuery &query;
        Vector3 point;
        bool inside;
    } cases[] = {
        {"sphere centre", sphere, {0, 0, 0}, true},
        {"sphere surface", sphere, {10, 0, 0}, true},
        {"sphere outside", sphere, {7.1f, 7.1f, 0}, false},
        {"cone axis", cone, {0, 0, 50}, true},
        {"cone within its widening", cone, {20, 0, 50}, true},
        {"cone outside its widening", cone, {30, 0, 50}, false},
        {"cone apex", cone, {0, 0, 0}, false},
        {"cone beyond the base", cone, {0, 0, 101}, false},
        {"capsule cap", capsule, {0, 0, 108}, true},
        {"capsule beyond the cap", capsule, {0, 0, 111}, false},
        {"capsule side", capsule, {9, 0, 50}, true},
        {"capsule wide", capsule, {11, 0, 50}, false},
        {"cylinder side", cylinder, {9, 0, 50}, true},
        {"cylinder has no caps", cylinder, {0, 0, 105}, false},
        {"cylinder start face", cylinder, {0, 0, 0}, false},
        {"box corner", box, {10, 20, 30}, true},
        {"box outside", box, {10, 20, 31}, false},
        {"obb along its axis", obb, {109, 9, 0}, true},
        {"obb beyond its corner", obb, {114, 0, 0}, false},
        {"obb across", obb, {97, 3, 0.5f}, true},
        {"obb too high", obb, {100, 0, 2}, false},
        {"min above max", empty_box, {0, 10, 10}, false},
        {"all", all, {1e6f, -1e6f, 0}, true},
        {"no region", none, {0, 0, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.query.contains(c.point, 0.0f), c.inside);
    }
}

// The region of one reference line: kind and values as the tool prints them.
VolumeQuery reference_region(int kind, const std::vector<float> &v)
{
    VolumeQuery query(nullptr);
    // Takes three floats in a row as a vector, so neighbouring vectors start 3 apart.
    auto at = [&](size_t i) { return Vector3{v[i], v[i + 1], v[i + 2]}; };
    switch (kind) {
    case 1:
    case 6:
        query.set_sphere(at(0), v[3], VolumeQuery::Kind(kind));
        break;
    case 2:
    case 7:
    case 8:
        // Layout: first end at 0, second end at 3, radius at 6.
        query.set_segment(VolumeQuery::Kind(kind), at(0), at(3), v[6]);
        break;
    case 3: {
        const Vector3 corners[4] = {at(3), at(6), at(9), at(12)};
        query.set_frustum(at(0), corners);
        break;
    }
    case 4:
        query.set_aabb(at(0), at(3));
        break;
    case 5: {
        const Vector3 axes[3] = {at(3), at(6), at(9)};
        query.set_obb(at(0), axes);
        break;
    }
    default: {
        vko::BoundingVolume local{at(0), at(3), v[6], uint32_t(v[7])};
        vko::Matrix4 pose;
        for (int row = 0; row < 4; ++row)
            pose.set_row(row, at(8 + 3 * size_t(row)));
        query.set_volume(local, pose);
    }
    }
    return query;
}

// Each line holds kind, value count, values, point, extra radius and answer. The count comes first
// because regions need different numbers of values.
TEST(VolumeQuery, ContainsPointAgreesWithTheFloat64Reference)
{
    std::istringstream lines(vko::testing::reference_tool_output("volume_reference.py", {"40", "50", "66"}));
    size_t checked = 0, inside = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream numbers(line);
        int kind = 0, answer = 0;
        size_t count = 0;
        numbers >> kind >> count;
        std::vector<float> values(count);
        for (float &value : values)
            numbers >> value;
        Vector3 p;
        float extra = 0.0f;
        numbers >> p.x >> p.y >> p.z >> extra >> answer;
        // A failed read leaves the stream failed, so one check after the last field covers the
        // whole line.
        ASSERT_FALSE(numbers.fail()) << line;
        // Borderline points are skipped before counting, so they do not help to reach the minimum
        // below.
        if (answer == 2)
            continue; // on the border within float32's reach
        EXPECT_EQ(reference_region(kind, values).contains(p, extra), answer == 1) << line;
        ++checked;
        inside += size_t(answer);
    }
    // The minimum counts keep the test from passing on empty or shortened tool output, or on
    // points that nearly all lie outside.
    EXPECT_GT(checked, 17900u);
    EXPECT_GT(inside, 5000u);
}

class VolumeFinds : public vko::testing::QueryScene {
protected:
    void SetUp() override
    {
        // The base class must set up first; the scene and the Lua state used below come from it.
        QueryScene::SetUp();
        current = scene;
        lua_register(state(), "find", &find);
    }
    // find(...) as World:find_bodies reads it.
    static int find(lua_State *L) { return vko::script_find(L, current, nullptr, 1, vko::ScriptFind::BODIES); }
    // Lua calls find as a plain function without a fixture object, so the scene has to be
    // reachable through a static. SetUp() points it at the scene of the running test.
    static inline vko::PhysicsScene *current = nullptr;
};

// Turns a list of bodies into text such as "a,b,c", keeping the order, with "?" for a body it does
// not know. The second cube is the global b2 because the loop variable b would hide a global of
// that name. sorted() is for results whose order is not fixed.
const char *const NAMES = R"(
function names(list)
  local out = {}
  for i, b in ipairs(list) do
    out[i] = b == a and "a" or b == b2 and "b" or b == c and "c" or b == big and "big" or b == floor and "floor" or "?"
  end
  return table.concat(out, ",")
end
function sorted(list)
  local out = {}
  for name in names(list):gmatch("[^,]+") do out[#out + 1] = name end
  table.sort(out)
  return table.concat(out, ",")
end)";

// The cubes are created as c, a, b2, so creation order cannot pass for nearest first. Seen from x
// = 70 the distances are 10, 40 and 70, which reverses the list. The last argument of cube() is
// the slot, as the search limited to slots 2 and 3 shows.
TEST_F(VolumeFinds, FindBodiesNearestFirstWithinSlotsAndRegions)
{
    cube("c", {60.0f, 0.0f, 100.0f}, 3);
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b2", {30.0f, 0.0f, 100.0f}, 2);
    // Its near edge is at y = 200. The sphere at y = 150 with radius 60 reaches 210, so it touches
    // the shape but not the origin at y = 400.
    add("big", {200.0f, 200.0f, 10.0f}, fixed(), {0.0f, 400.0f, 100.0f}, 1);
    run(NAMES);
    expect_results({
        {"return names(find('sphere', Vector3(0, 0, 100), 100))", "a,b,c"},
        {"return names(find('sphere', Vector3(0, 0, 100), 100, 2, 3))", "b,c"},
        {"return names(find('sphere', Vector3(70, 0, 100), 100))", "c,b,a"},
        // big's origin lies 400 cm away, its edge 200 cm from the centre.
        {"return names(find('sphere', Vector3(0, 150, 100), 60))", ""},
        {"return names(find('intersect', 'sphere', Vector3(0, 150, 100), 60))", "big"},
        {"return names(find('aabb', Vector3(-5, -5, 90), Vector3(35, 5, 110)))", "a,b"},
        {"return names(find('aabb', Vector3(35, 5, 110), Vector3(-5, -5, 90)))", ""},
        {"return names(find('capsule', Vector3(-20, 0, 100), Vector3(40, 0, 100), 5))", "a,b"},
        {"return names(find('teapot', Vector3(0, 0, 100), 100))", ""},
        {"return #find('all')", "4"},
        // The floor has no unit: never found.
        {"return names(find('intersect', 'sphere', Vector3(0, 0, 0), 5))", ""},
    });
}

// The cubes a and b2 stand 15 cm apart and touch, while c is out of reach. A body's own shapes are
// in the scene it searches, so it finds itself, and c finds nothing else.
TEST_F(VolumeFinds, BodiesOverlapTheirOwnShapesOnce)
{
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b2", {15.0f, 0.0f, 100.0f}, 2);
    cube("c", {200.0f, 0.0f, 100.0f}, 3);
    run(NAMES);
    // Names are sorted first because these results follow the engine's report order, not distance.
    expect_results({
        {"return sorted(a:get_overlapping_bodies())", "a,b"},
        {"return sorted(a:get_overlapping_bodies(1))", "a"},
        {"return sorted(a:get_overlapping_phantoms())", "a,b"},
        {"return sorted(c:get_overlapping_bodies())", "c"},
    });
}

} // namespace
