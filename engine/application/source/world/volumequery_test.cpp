/*
 * Checks VolumeQuery at three levels: points against each kind of region, script finds of bodies
 * in a small physics scene, and the exact shape overlaps. The point tests use hand-worked cases
 * and then the lines of an outside reference tool, which reference_region turns back into queries.
 * The overlap tests give one random region both to a query and to FCL, and compare the answers
 * body by body. Lengths on the query's side are centimetres, while the physics shapes and FCL work
 * in metres, so each helper converts on the way. The selection of objects by name pattern is
 * tested here too.
 */
#include "world/volumequery.h"

#include "physics/builder.h"
#include "veskox/scene/object3d.h"

#include "tests/support/queryscene.h"
#include "tests/support/referencetool.h"

#include "platform/physx/actor.h"
#include "platform/physx/shape.h"

#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/narrowphase/collision.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include <sstream>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using vko::Vector3;
using vko::VolumeQuery;
using vko::testing::fixed;

// Points sit just inside or just outside a border, so a slip in one comparison shows. The cone is
// 50 wide at 100 from its apex, hence 25 at z = 50: x = 20 is in and x = 30 out. The apex and the
// cylinder's start face count as outside, while the surfaces of sphere and box count as inside.
TEST(VolumeQuery, ContainsPointByKind)
{
    // No scene is needed: contains works from the region alone.
    VolumeQuery sphere(nullptr), cone(nullptr), capsule(nullptr), cylinder(nullptr), box(nullptr), obb(nullptr),
        empty_box(nullptr), all(nullptr), none(nullptr);
    sphere.set_sphere({0, 0, 0}, 10);
    cone.set_segment(VolumeQuery::CONE, {0, 0, 0}, {0, 0, 100}, 50);
    capsule.set_segment(VolumeQuery::CAPSULE, {0, 0, 0}, {0, 0, 100}, 10);
    cylinder.set_segment(VolumeQuery::CYLINDER, {0, 0, 0}, {0, 0, 100}, 10);
    box.set_aabb({-10, -10, -10}, {10, 20, 30});
    // Length carries the half extent, so the first axis reaches 14.1 and the second 7.07. The
    // offset (14, 0, 0) passes the first, 140 against 200, but fails the second, 70 against 50,
    // and is outside.
    const Vector3 axes[3] = {{10, 10, 0}, {-5, 5, 0}, {0, 0, 1}}; // turned 45 degrees about z
    obb.set_obb({100, 0, 0}, axes);
    // The x bounds are the wrong way round on purpose: set_aabb must not swap them, and the region
    // stays empty even for a point between them.
    empty_box.set_aabb({10, 10, 10}, {-10, 10, 10});
    all.set_all();
    const struct {
        const char *name;
        // Held by reference, so the queries above must outlive the table.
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
    // The values are indexed unchecked, so each kind's count must cover what its case reads: 4 for
    // a sphere, 7 for a segment, 15 for a frustum, 6 and 12 for the boxes, 20 for a volume.
    VolumeQuery query(nullptr);
    auto at = [&](size_t i) { return Vector3{v[i], v[i + 1], v[i + 2]}; };
    switch (kind) {
    case 1:
    case 6:
        // The tool's kind number is cast straight to the enum, so renumbering Kind means changing
        // the tool as well.
        query.set_sphere(at(0), v[3], VolumeQuery::Kind(kind));
        break;
    case 2:
    case 7:
    case 8:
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
    // Every other kind number is read as a local volume under a pose: two points, a float and an
    // unsigned word printed as a number, then the matrix.
    default: {
        vko::BoundingVolume local{at(0), at(3), v[6], uint32_t(v[7])};
        vko::Matrix4 pose;
        // Three numbers to a row, starting at 8, 11, 14 and 17; the last row is the translation's
        // place in this row layout.
        for (int row = 0; row < 4; ++row)
            pose.set_row(row, at(8 + 3 * size_t(row)));
        query.set_volume(local, pose);
    }
    }
    return query;
}

// A star also matches nothing, so "wheel*" takes "wheel" itself, while "wheel_*" leaves out
// "wheels_spare" for want of the underscore. Without a star the whole name must match, and both
// objects called "body" are found.
TEST(VolumeQuery, ObjectsByPatternSelectInListOrder)
{
    // Owns the objects; the list under test holds bare pointers into it, in the same order.
    std::vector<std::unique_ptr<vko::Object3D>> owned;
    std::vector<vko::Object3D *> objects;
    for (const char *name : {"wheel_fl", "body", "wheel_fr", "wheel", "wheels_spare", "body"}) {
        owned.push_back(std::make_unique<vko::Object3D>());
        owned.back()->set_name(vko::idstring(name));
        objects.push_back(owned.back().get());
    }
    const struct Case {
        const char *pattern;
        std::vector<int> expected;
    } cases[] = {
        {"wheel_*", {0, 2}},
        {"wheel*", {0, 2, 3, 4}},
        {"wheel", {3}},
        {"body", {1, 5}},
        {"*", {0, 1, 2, 3, 4, 5}},
        {"whee", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<vko::Object3D *> found{nullptr}; // appended to, never cleared
        vko::objects_by_pattern(objects, vko::idstring(c.pattern), found);
        std::vector<vko::Object3D *> expected{nullptr};
        for (int index : c.expected)
            expected.push_back(objects[size_t(index)]);
        EXPECT_EQ(found, expected);
    }
}

TEST(VolumeQuery, ContainsPointAgreesWithTheFloat64Reference)
{
    // Each line reads: kind, count of values, the values, the point, the extra radius, the answer.
    // The answer is 0 for outside, 1 for inside and 2 for too close to call.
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
        // A short or garbled line ends the test here, before its values are used to build a
        // region.
        ASSERT_FALSE(numbers.fail()) << line;
        if (answer == 2)
            continue; // on the border within float32's reach
        EXPECT_EQ(reference_region(kind, values).contains(p, extra), answer == 1) << line;
        ++checked;
        inside += size_t(answer);
    }
    // Without these floors the test would pass on empty output, or on points that nearly all lie
    // outside.
    EXPECT_GT(checked, 17900u);
    EXPECT_GT(inside, 5000u);
}

// Gives scripts a global find over the fixture's scene, so that argument reading, search and
// sorting are tested together.
class VolumeFinds : public vko::testing::QueryScene {
protected:
    void SetUp() override
    {
        QueryScene::SetUp();
        // Taken after the base SetUp and renewed for each test, because the static pointer
        // outlives any one fixture.
        current = scene;
        lua_register(state(), "find", &find);
    }
    // find(...) as World:find_bodies reads it.
    static int find(lua_State *L) { return vko::script_find(L, current, nullptr, 1, vko::ScriptFind::BODIES); }
    // Static because a Lua C function carries no fixture pointer. find starts at argument 1, where
    // World's method starts at 2, after self.
    static inline vko::PhysicsScene *current = nullptr;
};



// From (0, 0, 100) the cubes are 0, 30 and 60 away, giving a,b,c; from x = 70 they are 70, 40 and
// 10 away, giving c,b,a. Without 'intersect' only a body's position counts, with it the shapes do.
TEST_F(VolumeFinds, FindBodiesNearestFirstWithinSlotsAndRegions)
{
    // Added out of order, so that a,b,c in the results must come from the sorting and not from the
    // order of creation.
    cube("c", {60.0f, 0.0f, 100.0f}, 3);
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b", {30.0f, 0.0f, 100.0f}, 2);
    // Reaches from y = 200 to 600. The sphere of 60 about y = 150 ends at 210, so it meets the
    // shape though the origin is 250 away.
    add("big", {200.0f, 200.0f, 10.0f}, fixed(), {0.0f, 400.0f, 100.0f}, 1);
    run(vko::testing::GLOBAL_NAMES);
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

// A body counts among its own overlaps: a gives a,b, and c, far from the others, gives just
// itself. A slot argument narrows the answer, here to a alone. Results are sorted by name, so no
// order is promised.
TEST_F(VolumeFinds, BodiesOverlapTheirOwnShapesOnce)
{
    cube("a", {0.0f, 0.0f, 100.0f}, 1);
    cube("b", {15.0f, 0.0f, 100.0f}, 2);
    cube("c", {200.0f, 0.0f, 100.0f}, 3);
    run(vko::testing::GLOBAL_NAMES);
    expect_results({
        {"return sorted(a:get_overlapping_bodies())", "a,b"},
        {"return sorted(a:get_overlapping_bodies(1))", "a"},
        {"return sorted(a:get_overlapping_phantoms())", ""}, // bodies, no phantoms
        {"return sorted(c:get_overlapping_bodies())", "c"},
    });
}

} // namespace

namespace {

using ps3_name_collision::Body;

// Shapes and regions as FCL sees them, in metres, sharp-cornered.
struct FclPart {
    std::shared_ptr<fcl::CollisionGeometryd> shape;
    // From the shape's own frame to the world, with the translation in metres.
    fcl::Transform3d place = fcl::Transform3d::Identity();
};

fcl::Vector3d fcl_metres(const Vector3 &v) { return {v.x * 0.01, v.y * 0.01, v.z * 0.01}; }

// A box of half extents (cm) whose local axes are the given world axes.
FclPart fcl_box(const Vector3 &centre, const Vector3 axes[3], const Vector3 &half)
{
    // FCL takes whole side lengths, hence 0.02, twice the centimetre factor: a half extent of 50
    // gives a side of 1 m.
    FclPart part{std::make_shared<fcl::Boxd>(half.x * 0.02, half.y * 0.02, half.z * 0.02)};
    // The axes become the columns of a rotation, so they must be unit length, perpendicular and
    // right-handed.
    for (int i = 0; i < 3; ++i)
        part.place.linear().col(i) = fcl::Vector3d(axes[i].x, axes[i].y, axes[i].z);
    part.place.translation() = fcl_metres(centre);
    return part;
}

// A capsule between two points (cm): FCL's runs along its local z.
FclPart fcl_capsule(const Vector3 &a, const Vector3 &b, float radius)
{
    const fcl::Vector3d axis = fcl_metres(b - a);
    // FCL's length leaves out the caps and is centred on the origin, which is why the place below
    // is the segment's midpoint.
    FclPart part{std::make_shared<fcl::Capsuled>(radius * 0.01, axis.norm())};
    // Any turn that takes z onto the axis will do, as a capsule looks the same however it is
    // rolled. The two points must differ, or there is no direction to turn to.
    part.place.linear() = Eigen::Quaterniond::FromTwoVectors(fcl::Vector3d::UnitZ(), axis).toRotationMatrix();
    part.place.translation() = fcl_metres((a + b) * 0.5f);
    return part;
}

bool fcl_meet(const FclPart &a, const FclPart &b)
{
    fcl::CollisionObjectd first(a.shape, a.place), second(b.shape, b.place);
    fcl::CollisionRequestd request;
    fcl::CollisionResultd result;
    // collide returns the number of contacts found, so one is enough.
    return fcl::collide(&first, &second, request, result) > 0;
}

// The layer's shape in FCL, grown (or shrunk) by d metres all round.
FclPart fcl_of(const vko::px::Shape &shape, double d)
{
    // Already in metres, unlike the regions, so nothing is scaled here.
    const vko::px::Pose pose = shape.global_pose();
    FclPart part;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            part.place.linear()(r, c) = (&pose.M.row[r].x)[c];
    part.place.translation() = fcl::Vector3d(pose.t.x, pose.t.y, pose.t.z);
    if (shape.type() == vko::px::SHAPE_BOX) {
        const vko::px::Vec3 h = shape.dimensions();
        // Dimensions are half extents and d applies at both ends: a half extent of 0.2 shrunk by
        // 0.09 leaves a side of 0.22.
        part.shape = std::make_shared<fcl::Boxd>(2 * (h.x + d), 2 * (h.y + d), 2 * (h.z + d));
    } else if (shape.type() == vko::px::SHAPE_SPHERE) {
        part.shape = std::make_shared<fcl::Sphered>(shape.radius() + d);
    } else { // the layer's capsule runs along local y
        // Only the radius changes: the caps grow with it, so the ends move by d as well.
        part.shape = std::make_shared<fcl::Capsuled>(shape.radius() + d, shape.height());
        // Multiplied on the right, so it acts first: minus 90 degrees about x takes FCL's z onto
        // the layer's y, and then the body's own rotation applies.
        part.place.linear() = part.place.linear() * Eigen::AngleAxisd(-M_PI / 2, fcl::Vector3d::UnitX()).toRotationMatrix();
    }
    return part;
}

// The two axes across a segment that the query's boxes use, then the axis.
void across(const Vector3 &axis, Vector3 out[3])
{
    const float x = std::fabs(axis.x), y = std::fabs(axis.y), z = std::fabs(axis.z);
    // The world axis least aligned with the segment keeps the cross product well away from zero.
    // For (0, 0, 1) the pick is x, giving (0, 1, 0) and then (-1, 0, 0).
    const Vector3 e = x <= y && x <= z ? Vector3{1, 0, 0} : y <= z ? Vector3{0, 1, 0} : Vector3{0, 0, 1};
    out[0] = vko::cross(axis, e).normalized();
    // Needs no normalizing as long as the given axis is a unit vector.
    out[1] = vko::cross(axis, out[0]);
    out[2] = axis;
}

// Builds loose bodies straight from shape descriptions. The fixture's lists keep every
// description, shape set, object and body, since they refer to one another by pointer.
class BodyOverlaps : public vko::testing::QueryScene {
protected:
    // A body of one random box, sphere or capsule at a random pose.
    Body &random_body(std::mt19937 &rng)
    {
        // Metres for the shapes; the place is multiplied by 100 below, because Object3D works in
        // centimetres.
        std::uniform_real_distribution<float> size(0.2f, 1.5f), place(-3.0f, 3.0f), turn(-1.0f, 1.0f);
        std::unique_ptr<vko::px::ShapeDesc> desc;
        switch (rng() % 3) {
        case 0: {
            auto box = std::make_unique<vko::px::BoxShapeDesc>();
            box->dimensions = {size(rng), size(rng), size(rng)};
            desc = std::move(box);
            break;
        }
        case 1: {
            auto sphere = std::make_unique<vko::px::SphereShapeDesc>();
            sphere->radius = size(rng);
            desc = std::move(sphere);
            break;
        }
        default: {
            auto capsule = std::make_unique<vko::px::CapsuleShapeDesc>();
            capsule->radius = size(rng);
            capsule->height = 2.0f * size(rng);
            desc = std::move(capsule);
        }
        }
        vko::testing::BodyShapes shapes;
        shapes.shapes.push_back({desc.get(), vko::idstring("shape"), true});
        shapes.total_mass = 10.0f;
        // The shape entry above holds a bare pointer to the description. Moving the owner leaves
        // the description where it is, so the pointer stays good.
        descs.push_back(std::move(desc));
        kept_shapes.push_back(std::make_unique<vko::testing::BodyShapes>(shapes));
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position({place(rng) * 100, place(rng) * 100, place(rng) * 100});
        // w lies between 0.5 and 2.5, so the length divided by below cannot come near zero.
        const vko::GQuat q(turn(rng), turn(rng), turn(rng), turn(rng) + 1.5f);
        const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        objects.back()->set_local_rotation(vko::GQuat(q.x / n, q.y / n, q.z / n, q.w / n));
        loose.push_back(std::make_unique<Body>(*scene, *kept_shapes.back(), fixed(), objects.back().get(), false));
        loose.back()->update_enabled(Body::OWN_BIT, true, true);
        return *loose.back();
    }
};

// Each kind's exact test against FCL's on the sharp shapes: wherever the
// answer does not hang on the rounded edges that the physics layer's boxes
// have (within 9 cm), the two agree.
TEST_F(BodyOverlaps, AgreeWithFclForEachKind)
{
    // A fixed seed repeats the same bodies and regions on each run. The draws follow in sequence,
    // so adding one shifts all that come after it.
    std::mt19937 rng(66);
    std::vector<Body *> bodies;
    for (int i = 0; i < 30; ++i)
        bodies.push_back(&random_body(rng));
    std::uniform_real_distribution<float> place(-300, 300), length(20, 300), radius(10, 150), unit(-1, 1);
    auto point = [&] { return Vector3{place(rng), place(rng), place(rng)}; };
    auto direction = [&] { return Vector3{unit(rng), unit(rng), unit(rng) + 0.01f}.normalized(); };
    // A region kind: sets the query and answers its FCL parts.
    using Region = std::function<std::vector<FclPart>(VolumeQuery &)>;
    const std::pair<const char *, Region> kinds[] = {
        {"sphere",
         [&](VolumeQuery &q) {
             const Vector3 c = point();
             const float r = radius(rng);
             q.set_sphere(c, r);
             FclPart part{std::make_shared<fcl::Sphered>(r * 0.01)};
             part.place.translation() = fcl_metres(c);
             return std::vector<FclPart>{part};
         }},
        {"aabb",
         [&](VolumeQuery &q) {
             // Each side is at least 20 cm, so the box is never empty.
             const Vector3 lo = point(), hi = lo + Vector3{length(rng), length(rng), length(rng)};
             q.set_aabb(lo, hi);
             const Vector3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
             return std::vector<FclPart>{fcl_box((lo + hi) * 0.5f, axes, (hi - lo) * 0.5f)};
         }},
        {"obb",
         [&](VolumeQuery &q) {
             const Vector3 c = point(), x = direction();
             const Vector3 y = vko::cross(x, direction()).normalized(), z = vko::cross(x, y);
             const Vector3 half{radius(rng), radius(rng), radius(rng)};
             // The query takes each half extent as the length of its axis, FCL takes unit axes and
             // the half extents apart.
             const Vector3 axes[3] = {x * half.x, y * half.y, z * half.z}, units[3] = {x, y, z};
             q.set_obb(c, axes);
             return std::vector<FclPart>{fcl_box(c, units, half)};
         }},
        {"capsule",
         [&](VolumeQuery &q) {
             const Vector3 a = point(), b = a + direction() * length(rng);
             const float r = radius(rng);
             q.set_segment(VolumeQuery::CAPSULE, a, b, r);
             return std::vector<FclPart>{fcl_capsule(a, b, r)};
         }},
        {"cylinder",
         [&](VolumeQuery &q) {
             const Vector3 a = point(), axis = direction();
             const float l = length(rng), r = radius(rng);
             q.set_segment(VolumeQuery::CYLINDER, a, a + axis * l, r);
             Vector3 axes[3];
             across(axis, axes);
             // The reference is the box around the cylinder, not a round one: a shape near its
             // corner, up to 1.41 times the radius from the axis, is expected to meet it.
             return std::vector<FclPart>{fcl_box(a + axis * (l * 0.5f), axes, {r, r, l * 0.5f})};
         }},
        {"cone",
         [&](VolumeQuery &q) {
             const Vector3 a = point(), axis = direction();
             const float l = length(rng), r = radius(rng);
             q.set_segment(VolumeQuery::CONE, a, a + axis * l, r);
             Vector3 axes[3];
             across(axis, axes);
             std::vector<FclPart> boxes;
             // Three nested boxes that all end at the base stand for the cone. With length 300 and
             // radius 90 they start at 0, 100 and 200, with half widths of 30, 60 and 90.
             for (int i = 0; i < 3; ++i) { // from i/3 of the length on, (i + 1)/3 as wide as the base
                 const float near = l * float(i) / 3, w = r * float(i + 1) / 3;
                 boxes.push_back(fcl_box(a + axis * ((near + l) * 0.5f), axes, {w, w, (l - near) * 0.5f}));
             }
             return boxes;
         }},
    };
    for (const auto &[name, region] : kinds) {
        SCOPED_TRACE(name);
        size_t decided = 0, meeting = 0;
        for (int r = 0; r < 60; ++r) {
            VolumeQuery query(scene);
            const std::vector<FclPart> parts = region(query);
            for (Body *body : bodies) {
                const vko::px::Shape &shape = *body->actor()->shape(0);
                // Brackets the layer's rounded shape between 1 mm larger and 9 cm smaller than the
                // sharp one.
                const FclPart grown = fcl_of(shape, 0.001), shrunk = fcl_of(shape, -0.09);
                bool surely_in = false, maybe_in = false;
                // The parts form a union: meeting one of them is enough.
                for (const FclPart &part : parts) {
                    surely_in = surely_in || fcl_meet(part, shrunk);
                    maybe_in = maybe_in || fcl_meet(part, grown);
                }
                // The shrunk shape lies within the grown one, so a difference means that the
                // contact hangs on the border zone; such a pair is not judged.
                if (surely_in == maybe_in) {
                    EXPECT_EQ(query.overlaps_body(*body), surely_in) << "region " << r << " body " << body;
                    ++decided;
                    meeting += surely_in;
                }
            }
        }
        // Of the 1800 pairs of each kind, 60 regions by 30 bodies, most must be decided and enough
        // of them must meet, or agreement would prove little.
        EXPECT_GT(decided, 1500u);
        EXPECT_GT(meeting, 100u);
    }
}

} // namespace
