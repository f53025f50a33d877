// Ropes: control points in the rope's coordinates, bounds, side counts by
// view distance, the debug switches, the tube mesh against an independent
// reference, what the producers hand the device, and the two records under
// a threaded freezer.

#include "scene/rope.h"

#include "scene/scenemodel.h"
#include "tests/support/mathscripts.h"
#include "tests/support/referencetool.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/vertexstream.h"
#include "veskox/math/nice.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/camera.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::Rope;
using vko::RopeDescription;
using vko::Vector2;
using vko::Vector3;

// The quaternion is given as x, y, z, w with the half angle in its sine and cosine, so it has unit
// length for any turn. A turn of 1.5707964 gives about (0, 0, 0.7071, 0.7071), which takes (5, 0,
// 0) to (0, 5, 0) before the position is added.
vko::Matrix4 placed_at(const Vector3 &position, float turn_about_z)
{
    vko::Matrix4 m;
    m.set_rotation_translation(vko::GQuat(0, 0, std::sin(turn_about_z / 2), std::cos(turn_about_z / 2)), position);
    return m;
}

// The tolerance is absolute and applies to each component by itself. A miss is recorded without
// ending the test, so the other components are still reported.
void expect_near(const Vector3 &actual, const Vector3 &expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// A rope hanging from an object of its own, placed by the test.
struct HangingRope {
    // The holder gets its matrix and its update before the rope is linked under it, and the rope
    // is updated last, so the rope starts from the holder's finished transform. The rope is given
    // the member description, not the argument, because it keeps a reference that has to outlast
    // the constructor call.
    explicit HangingRope(const RopeDescription &d = RopeDescription(), const vko::Matrix4 &placement = vko::Matrix4::identity())
        : description(d)
    {
        // A description that leaves the radius at zero gets 1, so tests that don't care about the
        // radius still build a tube with some thickness.
        description.radius = d.radius != 0 ? d.radius : 1.0f;
        holder.set_local_matrix(placement);
        holder.update_animation();
        rope = std::make_unique<Rope>(description, &holder, nullptr, nullptr);
        rope->update_animation();
    }

    // The order of the members matters: they are destroyed from the last to the first, so the rope
    // goes before the holder it hangs from and the description it refers to.
    RopeDescription description;
    vko::Object3D holder;
    std::unique_ptr<Rope> rope;
};

// Being the first base of the recording device, this is constructed before the device base and
// destroyed after it, so the resource interface exists for the whole life of the device.
struct WithResources {
    vko::RenderDeviceResourceInterface resources;
};

// A device that keeps what it is handed.
struct RecordingDevice : WithResources, vko::NilRenderDevice {
    // The record is copied, but the producer and shader parameter pointers in the copy still lead
    // to the rope's own objects, so a kept atom is to be examined while its rope lives.
    void render_geometry(const vko::RenderAtomRecord &atom) override { drawn.push_back(atom); }
    std::vector<vko::RenderAtomRecord> drawn;
};

// Keeps the codes in the order of their arrival, so a test can check both which events came and
// how many.
struct EventCounter : vko::EventSubscriber {
    void on_event(vko::EventPublisher *, uint32_t code) override { codes.push_back(code); }
    std::vector<uint32_t> codes;
};

// ---------------------------------------------------------------- control points

TEST(RopeControlPoints, RunFromTheRopesOriginInItsOwnCoordinates)
{
    // The world point (10, 5, 0) is (0, 5, 0) from the rope's origin, and undoing the quarter turn
    // makes it (5, 0, 0). A missing translation or a rotation applied the wrong way round would
    // show in the expected values.
    const vko::Matrix4 placement = placed_at(Vector3(10, 0, 0), 1.5707964f); // x turns onto y
    const struct Case {
        const char *name;
        bool origin_first;
        std::vector<Vector3> world;
        std::vector<Vector3> expected;
    } cases[] = {
        {"an empty list", true, {}, {Vector3()}},
        {"origin first", true, {Vector3(10, 5, 0)}, {Vector3(), Vector3(5, 0, 0)}},
        {"origin last", false, {Vector3(10, 5, 0)}, {Vector3(5, 0, 0), Vector3()}},
        {"a point given twice in a row", true, {Vector3(10, 5, 0), Vector3(10, 5, 0), Vector3(10, 5, 3)},
         {Vector3(), Vector3(5, 0, 0), Vector3(5, 0, 3)}},
        {"a point at the origin itself", true, {Vector3(10, 0, 0), Vector3(10, 5, 0)}, {Vector3(), Vector3(5, 0, 0)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RopeDescription description;
        // Has to be set before the rope is made, since HangingRope takes a copy of the
        // description.
        description.put_origo_first = c.origin_first;
        HangingRope hanging(description, placement);
        hanging.rope->set_control_points(c.world);
        const std::vector<Vector3> &points = hanging.rope->writing_points().control_points;
        ASSERT_EQ(points.size(), c.expected.size());
        for (size_t i = 0; i < points.size(); ++i)
            expect_near(points[i], c.expected[i], 1e-5f);
        RecordingDevice device;
        hanging.rope->render(&device);
        // A single point makes no segment: the mesh stays empty and the bounding volume keeps
        // flags of 0. This covers the empty list, where just the origin is left.
        EXPECT_EQ(hanging.rope->mesh().positions.empty(), points.size() < 2);
        EXPECT_EQ(hanging.rope->local_bounding_volume().flags, points.size() < 2 ? 0u : 6u);
    }
}

// The sides fall from the subdivision at the near distance to 3 at the
// far one, measured from the bounding sphere; the render side's camera
// gives the distance.
TEST(RopeControlPoints, SideCountFollowsTheViewDistanceLessTheBoundingRadius)
{
    // Without threading the two sides share one record, so the view distance that render() stores
    // is there for the next set_control_points().
    vko::RenderingEnvironment environment(false);
    vko::Camera camera;
    environment.current().camera = &camera;
    HangingRope hanging;
    Rope &rope = *hanging.rope;
    const std::vector<Vector3> points = {Vector3(0, 40, 0)};
    rope.set_control_points(points);
    // The sphere is centred on the rope's origin. With points at 0 and 40 on y and a tube radius
    // of 1, the farthest corner of the box is (1, 41, 1), a radius of about 41.02.
    const float radius = rope.local_bounding_volume().radius;
    // The expected counts fit a near end at 100 and a far end at 1000. At 550 + radius the
    // distance less the radius is halfway between them, where 10 falling to 3 gives 6.5, and 7
    // sides are expected.
    const struct Case {
        float distance;
        int32_t sides;
    } cases[] = {{0, 10}, {550 + radius, 7}, {100 + radius, 10}, {1000 + radius + 1, 3}, {5000, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.distance);
        // The rope's origin is at the world's origin, so a camera at (0, -distance, 0) is exactly
        // that distance away. As it looks along y, the depth of the atom is the same number.
        camera.set_local_matrix(placed_at(Vector3(0, -c.distance, 0), 0)); // looking along +y
        camera.update_animation();
        RecordingDevice device;
        rope.render(&device);
        EXPECT_NEAR(rope.reading_points().view_distance, c.distance, 1e-3f);
        EXPECT_NEAR(rope.atom().view_depth, c.distance, 1e-3f);
        // The same points are set again because the side count is chosen in this call, from the
        // distance the render before it stored. Without the second call the count would still be
        // that of the previous distance.
        rope.set_control_points(points);
        EXPECT_EQ(rope.writing_points().side_count, c.sides);
    }
    // The camera is declared after the environment and so destroyed first; clearing the pointer
    // keeps the environment from holding a dead camera.
    environment.current().camera = nullptr;
}

TEST(RopeControlPoints, EqualNearAndFarDistancesGiveASideCountAtEveryDistance)
{
    RopeDescription description;
    // Equal distances make the width of the range, and so the divisor, zero. The result must be
    // settled before it becomes an integer, as converting a NaN to an integer is undefined in C++.
    description.near_lod_distance = description.far_lod_distance = 0;
    HangingRope hanging(description);
    hanging.rope->set_control_points({});
    EXPECT_EQ(hanging.rope->writing_points().side_count, 10) << "0 / 0 counts as the near end";
}

// A rope keeps its model moving, before a pending root does; its points
// refresh the model's moving state.
TEST(RopeControlPoints, KeepTheModelMovingAndTheModelFindsItsRopesByName)
{
    ps3_name_collision::SceneModel model;
    vko::Object3D root; // never updated: its transform is pending
    model.add_root_object(&root);
    EXPECT_TRUE(model.is_moving());
    EXPECT_STREQ(model.moving_reason(), "has_dirty_root");
    RopeDescription tow, tether;
    tow.name = vko::idstring("tow");
    tether.name = vko::idstring("tether");
    for (const RopeDescription *description : {&tow, &tether})
        model.add_rope(std::make_unique<Rope>(*description, nullptr, nullptr, &model));
    // is_moving() worked out true above and set the reason, yet moving() is still false: it
    // returns a stored answer, which set_control_points() refreshes through the rope's scene
    // model.
    EXPECT_FALSE(model.moving()) << "adding stores no answer";
    model.ropes()[1]->set_control_points({Vector3(0, 0, 10)});
    EXPECT_TRUE(model.moving());
    // The root is still pending, so both reasons hold at this point; the answer shows that ropes
    // are looked at first.
    EXPECT_STREQ(model.moving_reason(), "has_enabled_rope");
    // The index is the rope's place in the order of adding, and -1 stands for a name that no rope
    // has.
    const std::pair<const char *, int32_t> names[] = {{"tow", 0}, {"tether", 1}, {"rope", -1}};
    for (const auto &[name, index] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(model.rope_index(vko::idstring(name)), index);
    }
}

// ---------------------------------------------------------------- scripts

class RopeScripts : public vko::testing::MathScriptTest {
protected:
    // The rope is made before the base's set-up runs, so that its script class is already on
    // record when the base prepares the scripts. The rope pushed afterwards becomes the global r
    // that the scripts in these tests use.
    void SetUp() override
    {
        RopeDescription description;
        description.name = vko::idstring("tow");
        hanging = std::make_unique<HangingRope>(description); // records the class
        MathScriptTest::SetUp();
        hanging->rope->push(state());
        host->main().set_global("r");
    }
    // The host goes first, while the rope that its global r refers to is still alive. Members of
    // this class are destroyed before those of the base, so without this the rope would go before
    // the host.
    void TearDown() override { host.reset(); }

    // Takes the log from the given line on and keeps the lines that begin with the rope's info
    // prefix; rfind with position 0 matches at the start only. The first four characters, "INF|",
    // are cut off, so "INF|[Rope] x" becomes "[Rope] x".
    std::vector<std::string> info_lines_from(size_t first) const
    {
        std::vector<std::string> lines = environment.lines(), info;
        for (size_t i = first; i < lines.size(); ++i)
            if (lines[i].rfind("INF|[Rope]", 0) == 0)
                info.push_back(lines[i].substr(4));
        return info;
    }

    std::unique_ptr<HangingRope> hanging;
};

TEST_F(RopeScripts, IsAKindOfModelAndAnswersItsName)
{
    expect_results({
        {"return r.type_name", "Rope"},
        {"return r:name()", "tow"},
        {"return Model.has_bones(r)", "false"}, // a Model method takes the rope as its own
    });
    // The ids are written out as numbers, so a changed constant fails here. The first is the
    // rope's own; the others are answered by the base's is_kind_of(), which the rope falls back
    // on.
    EXPECT_TRUE(hanging->rope->is_kind_of(0xA3A77296));
    EXPECT_TRUE(hanging->rope->is_kind_of(0x62212D88));
    EXPECT_TRUE(hanging->rope->is_kind_of(0x0024AA91));
    EXPECT_TRUE(hanging->rope->is_kind_of(vko::RenderableObject3D::TYPE_ID));
}

TEST_F(RopeScripts, DebugSwitchesLogTheirStateAndPrintThePoints)
{
    // Lines logged during the set-up are counted first and skipped later, so the comparison sees
    // just what the scripts below cause.
    const size_t before = environment.lines().size();
    run("r:debug_draw_toggle(); r:debug_draw_toggle()");
    // The points are set between the two switches, so they are printed once. The world line lists
    // what the script gave, while the object line also has the origin, which the rope adds in
    // front.
    run("r:debug_print_toggle(); r:set_control_points({Vector3(1, 2.5, -3)}); r:debug_print_toggle()");
    EXPECT_EQ(info_lines_from(before), (std::vector<std::string>{
                                           "[Rope] debug lines enabled",
                                           "[Rope] debug lines disabled",
                                           "[Rope] debug print enabled",
                                           "[Rope] World - (1 ,2.5 ,-3)",
                                           "[Rope] Object - (0 ,0 ,0), (1 ,2.5 ,-3)",
                                           "[Rope] debug print disabled",
                                       }));
}

// Refused lists change nothing: the rope keeps the points it had.
TEST_F(RopeScripts, BadListsAreScriptErrorsAndKeepThePoints)
{
    run("r:set_control_points({Vector3(0, 100, 0)})");
    // Positions in the messages count from 1, as script tables do. Two of the lists begin with a
    // valid point, which shows that nothing is taken over before the whole list is checked. In the
    // last case 2 x 11 x 2979 = 65,538 vertices pass the limit of 65,536.
    expect_errors({
        {"r:set_control_points({Vector3(0/0, 0, 0)})", "[Rope] Control point 1 is not finite"},
        {"r:set_control_points({Vector3(1, 0, 0), Vector3(1/0, 0, 0)})", "[Rope] Control point 2 is not finite"},
        {"r:set_control_points({Vector3(1, 0, 0), 7})", "[Rope] Control point 2 is not a Vector3"},
        {"r:set_control_points(Vector3(1, 0, 0))", "table expected"},
        {"local t = {} for i = 1, 2979 do t[i] = Vector3(i, 0, 0) end r:set_control_points(t)",
         "[Rope] 2979 control points are too many for 10 sides"},
    });
    ASSERT_EQ(hanging->rope->writing_points().control_points.size(), 2u);
    expect_near(hanging->rope->writing_points().control_points[1], Vector3(0, 100, 0), 1e-5f);
    // 2 x 11 x 2978 = 65,516 vertices still fit.
    run("local t = {} for i = 1, 2978 do t[i] = Vector3(i, 0, 0) end r:set_control_points(t)");
    // The count includes the origin: 2978 given points make 2979 control points and 2978 segments.
    EXPECT_EQ(hanging->rope->writing_points().control_points.size(), 2979u);
}

// ---------------------------------------------------------------- bounds

TEST(RopeBounds, HoldEveryPointWidenedByTheRadiusAndAreAnnouncedOncePerCall)
{
    RopeDescription description;
    description.radius = 2;
    HangingRope hanging(description);
    EventCounter counter;
    hanging.rope->subscribe(&counter);
    hanging.rope->set_control_points({});
    EXPECT_TRUE(counter.codes.empty()) << "nothing computed yet, nothing changed";

    hanging.rope->set_control_points({Vector3(-10, 4, 1), Vector3(3, -20, 6)});
    const vko::BoundingVolume &volume = hanging.rope->local_bounding_volume();
    EXPECT_EQ(volume.flags, 6u);
    // The origin counts as a point: the lowest z among the points is its 0, and widening by the
    // radius of 2 gives -2. Likewise the lowest x of -10 becomes -12, and the highest y of 4
    // becomes 6.
    expect_near(volume.min, Vector3(-12, -22, -2), 1e-5f);
    expect_near(volume.max, Vector3(5, 6, 8), 1e-5f);
    // The radius reaches from the rope's origin to the farthest corner of the widened box, taking
    // the larger magnitude on each axis: 12 of (-12, 5), 22 of (-22, 6), 8 of (-2, 8).
    EXPECT_NEAR(volume.radius, Vector3(12, 22, 8).length(), 1e-5f);
    EXPECT_EQ(counter.codes, (std::vector<uint32_t>{2}));

    hanging.rope->set_control_points({Vector3(1, 1, 1)});
    EXPECT_EQ(counter.codes.size(), 2u);
    // Going from points to none changes the volume and is announced; the second empty list further
    // down finds the default volume already there and adds no event. The volume is held by
    // reference, so it shows the state after each call.
    hanging.rope->set_control_points({});
    EXPECT_EQ(counter.codes.size(), 3u);
    EXPECT_EQ(volume.flags, 0u) << "back to the default volume";
    hanging.rope->set_control_points({});
    EXPECT_EQ(counter.codes, (std::vector<uint32_t>{2, 2, 2}));
}

// ---------------------------------------------------------------- mesh

struct Reference {
    struct Vertex {
        Vector3 position, normal, along, around;
        Vector2 uv;
    };
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
};

// Passes the sides, the radius, the period and then the coordinates as one flat list to a separate
// script, and reads its answer as text. The mesh is thus checked against numbers the engine's own
// code had no part in.
Reference reference_mesh(int32_t sides, float radius, float period, const std::vector<Vector3> &points)
{
    // std::to_string writes six decimals, so a radius or period that needs more would reach the
    // script rounded.
    std::vector<std::string> arguments = {std::to_string(sides), std::to_string(radius), std::to_string(period)};
    for (const Vector3 &p : points)
        for (float c : {p.x, p.y, p.z}) {
            std::ostringstream text;
            // Nine significant digits are enough to give back the same float. The default of six
            // would let the script work on slightly different points.
            text.precision(9);
            text << c;
            arguments.push_back(text.str());
        }
    std::istringstream out(vko::testing::reference_tool_output("rope_reference.py", arguments));
    std::string word;
    size_t vertex_count = 0, triangle_count = 0;
    // Each count follows a label, which is read and dropped. If the output can't be read the
    // counts stay zero, and the size check against a mesh that has vertices fails.
    out >> word >> vertex_count >> word >> triangle_count;
    Reference reference;
    reference.vertices.resize(vertex_count);
    // The text doesn't name its values, so this order, with along before around, has to be the
    // order in which the script writes them.
    for (Reference::Vertex &v : reference.vertices)
        for (float *f : {&v.position.x, &v.position.y, &v.position.z, &v.normal.x, &v.normal.y, &v.normal.z,
                         &v.along.x, &v.along.y, &v.along.z, &v.around.x, &v.around.y, &v.around.z, &v.uv.x, &v.uv.y})
            out >> *f;
    reference.indices.resize(triangle_count * 3);
    for (uint32_t &index : reference.indices)
        out >> index;
    return reference;
}

// Within 1e-5, relative to values above 1.
void expect_close(float actual, float expected) { EXPECT_NEAR(actual, expected, 1e-5f * std::max(1.0f, std::fabs(expected))); }

void expect_close(const Vector3 &actual, const Vector3 &expected)
{
    expect_close(actual.x, expected.x);
    expect_close(actual.y, expected.y);
    expect_close(actual.z, expected.z);
}

void expect_matches_reference(const Rope &rope)
{
    const Rope::Mesh &mesh = rope.mesh();
    // The side count and points come from the reading record because that is what the mesh was
    // built from.
    const Reference reference = reference_mesh(rope.reading_points().side_count, rope.description().radius,
                                               rope.description().texture_period, rope.reading_points().control_points);
    // Stops this helper when the sizes differ, which keeps the loop within the reference's
    // vertices; the calling test goes on.
    ASSERT_EQ(mesh.positions.size(), reference.vertices.size());
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        SCOPED_TRACE("vertex " + std::to_string(i));
        const Reference::Vertex &v = reference.vertices[i];
        expect_close(mesh.positions[i], v.position);
        expect_close(mesh.normals[i], v.normal);
        expect_close(mesh.along[i], v.along);
        expect_close(mesh.around[i], v.around);
        expect_close(mesh.uvs[i].x, v.uv.x);
        expect_close(mesh.uvs[i].y, v.uv.y);
    }
    EXPECT_EQ(std::vector<uint32_t>(mesh.indices.begin(), mesh.indices.end()), reference.indices);
}

// Every vertex at the radius from its segment's axis, normals and frames of
// unit length, everything finite.
void expect_a_round_tube(const Rope &rope)
{
    const Rope::Mesh &mesh = rope.mesh();
    const std::vector<Vector3> &p = rope.reading_points().control_points;
    // A cylinder has sides + 1 columns of two vertices each, and cylinders follow one another
    // segment by segment. With 10 sides that is 22 vertices, so vertex 30 belongs to segment 1.
    const size_t ring = 2 * size_t(rope.reading_points().side_count + 1);
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        SCOPED_TRACE("vertex " + std::to_string(i));
        const size_t segment = i / ring;
        const Vector3 axis = (p[segment + 1] - p[segment]).normalized();
        const Vector3 out = mesh.positions[i] - p[segment];
        // Taking away the part along the axis leaves the distance from it. The check therefore
        // also holds for cylinders that are cut short at a joint.
        EXPECT_NEAR((out - axis * vko::dot(out, axis)).length(), rope.description().radius, 1e-4f);
        EXPECT_NEAR(mesh.normals[i].length(), 1, 1e-5f);
        EXPECT_NEAR(mesh.along[i].length(), 1, 1e-5f);
        EXPECT_NEAR(mesh.around[i].length(), 1, 1e-5f);
        EXPECT_TRUE(vko::nice(mesh.positions[i]) && vko::nice(mesh.uvs[i].x));
    }
}

// How far the first cylinder stops short of the first joint, and how far u
// moves across that joint.
float first_end_offset(const Rope &rope)
{
    const std::vector<Vector3> &p = rope.reading_points().control_points;
    const Vector3 d = (p[1] - p[0]).normalized();
    // Vertices alternate between the start and the end of a column, so vertex 1 lies on the end
    // ring of the first cylinder. Its projection on the segment gives the length reached,
    // whichever way the column points.
    return (p[1] - p[0]).length() - vko::dot(rope.mesh().positions[1] - p[0], d);
}

float u_across_first_joint(const Rope &rope)
{
    // Index of the first vertex of the second cylinder, on its start ring; vertex 1 is on the end
    // ring of the first, so the difference is what the band between them covers.
    const size_t next = 2 * size_t(rope.reading_points().side_count + 1);
    return rope.mesh().uvs[next].x - rope.mesh().uvs[1].x;
}

struct MeshCase {
    const char *name;
    int32_t sides;
    float radius;
    float period;
    std::vector<Vector3> points; // after the origin
    float end_offset;            // of the first cylinder; NAN: not checked
    float u_jump;                // across the first joint; NAN: not checked
};

// With no threaded freezer the points are visible to render() at once, and a single render builds
// the mesh.
void build(HangingRope &hanging, const MeshCase &c)
{
    hanging.rope->set_control_points(c.points);
    RecordingDevice device;
    hanging.rope->render(&device);
}

// The result is returned as a temporary, which C++17 constructs directly in the caller's variable.
// That matters because the rope refers to the description and holder inside this very object; a
// named local could be moved and leave it pointing at the old one.
HangingRope rope_for(const MeshCase &c)
{
    RopeDescription description;
    description.subdivision = c.sides;
    description.radius = c.radius;
    description.texture_period = c.period;
    return HangingRope(description);
}

TEST(RopeMesh, CylindersAndJointsMatchTheReference)
{
    const float cos45 = std::cos(0.7853982f), ten_degrees = 0.17453292f;
    // A cylinder stops short by radius / tan(half the angle between the segments): 5 / tan 45° = 5
    // for the right angle. In the sharper bend half the angle is about 26.57°, which would give 3
    // / 0.5 = 6, but 3 is expected: the offset is held to the radius. The u step is the diameter
    // times the cosine of the half angle, over the period; paths that go straight on or double
    // back have no offset and step by the full diameter, 2 / 50.
    const MeshCase cases[] = {
        {"one straight segment", 3, 1, 50, {Vector3(0, 100, 0)}, 0, NAN},
        {"three collinear points", 4, 1, 50, {Vector3(0, 50, 0), Vector3(0, 100, 0)}, 0, 2.0f / 50},
        {"a right angle", 6, 5, 50, {Vector3(0, 50, 0), Vector3(50, 50, 0)}, 5, cos45 * 10 / 50},
        {"a bend of 170 degrees", 8, 2, 40,
         {Vector3(0, 50, 0), Vector3(50 * std::sin(ten_degrees), 50 + 50 * std::cos(ten_degrees), 0)},
         2 / std::tan(1.4835299f), std::cos(1.4835299f) * 4 / 40},
        {"a bend sharper than 90 degrees", 5, 3, 30, {Vector3(0, 50, 0), Vector3(40, 20, 0)}, 3, NAN},
        {"a path doubling back", 4, 1, 50, {Vector3(0, 0, 50), Vector3(0, 0, 20)}, 0, 2.0f / 50},
        {"a first segment along -y", 4, 1, 50, {Vector3(0, -50, 0), Vector3(30, -80, 10)}, NAN, NAN},
    };
    for (const MeshCase &c : cases) {
        SCOPED_TRACE(c.name);
        HangingRope hanging = rope_for(c);
        build(hanging, c);
        const Rope &rope = *hanging.rope;
        const size_t segments = c.points.size();
        EXPECT_EQ(rope.mesh().positions.size(), 2 * size_t(c.sides + 1) * segments);
        // Each segment has 2 x sides triangles, and so has the band at each joint, which reuses
        // the vertices of the cylinders beside it. Six sides and two segments give 12 x 3 = 36
        // triangles, or 108 indices.
        EXPECT_EQ(rope.mesh().indices.size(), 3 * 2 * size_t(c.sides) * (2 * segments - 1));
        expect_matches_reference(rope);
        expect_a_round_tube(rope);
        // NAN marks a value that isn't checked. It has to be found with isnan, as a NaN compares
        // unequal even to itself.
        if (!std::isnan(c.end_offset)) {
            EXPECT_NEAR(first_end_offset(rope), c.end_offset, 1e-4f);
        }
        if (!std::isnan(c.u_jump)) {
            EXPECT_NEAR(u_across_first_joint(rope), c.u_jump, 1e-6f);
        }
    }
}

TEST(RopeMesh, OneSegmentRunsUFromZeroToItsLengthInPeriods)
{
    HangingRope hanging = rope_for({"", 3, 1, 50, {Vector3(0, 100, 0)}, 0, 0});
    build(hanging, {"", 3, 1, 50, {Vector3(0, 100, 0)}, 0, 0});
    const Rope::Mesh &mesh = hanging.rope->mesh();
    ASSERT_EQ(mesh.uvs.size(), 8u);
    EXPECT_EQ(mesh.indices.size(), 18u);
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // Even vertices are at the start of the segment and odd ones at its end, where 100 units
        // over a period of 50 give 2. Each pair is one column, so v goes 0, 1/3, 2/3, 1.
        EXPECT_FLOAT_EQ(mesh.uvs[i].x, i % 2 == 0 ? 0.0f : 2.0f);
        EXPECT_FLOAT_EQ(mesh.uvs[i].y, float(i / 2) / 3);
    }
    // The positions coincide but v is 1 here and 0 in the first column, so the seam can't share
    // vertices.
    expect_near(mesh.positions[6], mesh.positions[0], 1e-6f); // the last column closes the tube
}

TEST(RopeMesh, RandomPolylinesAreRoundTubesTurnedByTheSmallestRotations)
{
    // The fixed seed makes the generator's sequence repeatable. The distribution and the order in
    // which the three coordinates are drawn are left to the toolchain, so a failing round may look
    // different with another one.
    std::mt19937 random(75);
    std::uniform_real_distribution<float> coordinate(-6, 6);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        MeshCase c{"random", 5 + round, 0.5f, 3, {}, NAN, NAN};
        for (int i = 0; i < 7; ++i)
            c.points.push_back(Vector3(coordinate(random), coordinate(random), coordinate(random)));
        HangingRope hanging = rope_for(c);
        build(hanging, c);
        expect_matches_reference(*hanging.rope);
        expect_a_round_tube(*hanging.rope);
    }
}

// The first segment's cylinder is written, then the build fails at the
// second joint: the band already names vertices of a cylinder never written.
TEST(RopeMesh, AValueThatIsNotFiniteFailsTheBuildAndDebugLinesSkipTheRest)
{
    vko::Vesko root;
    HangingRope hanging;
    Rope &rope = *hanging.rope;
    // The last two points are 4e38 apart, more than the largest float of about 3.4e38, so their
    // difference is infinite although each point is finite by itself.
    rope.set_control_points({Vector3(0, 50, 0), Vector3(-2e38f, 50, 0), Vector3(2e38f, 50, 0)});
    RecordingDevice device;
    const std::string raised = vko::testing::message_of([&] { rope.render(&device); });
    // The number after "rope:" is cut out of the raised text itself, so the comparison fixes the
    // rest of the message but not the place in the source.
    EXPECT_EQ(raised, "rope:" + raised.substr(5, raised.find(' ') - 5) +
                          " vko::nice(cylinder_end_offset) cylinder_end_offset not nice");
    EXPECT_TRUE(device.drawn.empty());
    EXPECT_EQ(rope.mesh().positions.size(), 22u) << "the first cylinder stays";
    EXPECT_EQ(rope.mesh().indices.size(), 3u * 40) << "its sides and the band to the next";

    // Draws one sphere alone to learn how many lines it takes, so the total below needn't assume
    // that number. Each line is stored as two entries, hence the halving.
    vko::LineObject3D &lines = root.debug_line_object(0);
    lines.clear();
    lines.add_sphere(Vector3(), 10.0f, 0xFFFFFFFF, 20, 2);
    const size_t sphere = lines.thread_lines().size() / 2;
    lines.clear();
    rope.debug_draw_toggle();
    rope.set_control_points({Vector3(0, 50, 0), Vector3(-2e38f, 50, 0), Vector3(2e38f, 50, 0)});
    // Four points give 3 lines. The 20 triangles of the cylinder give three edges each, while the
    // 20 of the band are left out because they name vertices past the 22 that exist. Each vertex
    // adds one normal.
    const size_t polyline = 3, cylinder_edges = 3 * 20, normals = 22;
    EXPECT_EQ(lines.thread_lines().size() / 2, polyline + cylinder_edges + sphere + normals);
    lines.clear();
}

// Below 3 the side count at a distance exceeds the subdivision, which the
// script's check counts with: the build refuses rather than wrap indices.
TEST(RopeMesh, AMeshBeyondSixteenBitIndicesIsRefusedByTheBuild)
{
    RopeDescription description;
    description.subdivision = 0;
    HangingRope hanging(description);
    std::vector<Vector3> points;
    for (int i = 1; i <= 20000; ++i)
        points.push_back(Vector3(float(i), 0, 0));
    // With a subdivision of 0 the estimate is 2 x 1 x 20,000 = 40,000 vertices and passes. The
    // rope then gets 1 side, so the build would need 2 x 2 x 20,000 = 80,000.
    ASSERT_LT(hanging.rope->vertices_for(points.size()), Rope::VERTEX_LIMIT);
    hanging.rope->set_control_points(points);
    ASSERT_EQ(hanging.rope->writing_points().side_count, 1);
    RecordingDevice device;
    const std::string raised = vko::testing::message_of([&] { hanging.rope->render(&device); });
    EXPECT_NE(raised.find("too many vertices for 16-bit indices"), std::string::npos) << raised;
    // The refusal comes before the first vertex is written, unlike the failure on a value that
    // isn't finite, which leaves part of a mesh.
    EXPECT_TRUE(hanging.rope->mesh().positions.empty());
    EXPECT_TRUE(device.drawn.empty());
}

// ---------------------------------------------------------------- rendering

TEST(RopeRendering, ProducersDeclareAndFillWhatTheAccessorReads)
{
    // rope_for() reads just the sides, radius and period, so the points can wait until build().
    HangingRope hanging = rope_for({"", 4, 1, 50, {}, 0, 0});
    build(hanging, {"", 4, 1, 50, {Vector3(0, 30, 0), Vector3(20, 30, 0)}, 0, 0});
    Rope &rope = *hanging.rope;
    const Rope::Mesh &mesh = rope.mesh();
    std::vector<vko::ChannelDescriptor> declared;
    uint32_t count = 0;
    rope.vertex_producer().declaration(declared, count);
    // Each pair is a number of floats and a channel id: four channels of 3 and two of 2 make the
    // 16 floats per vertex checked next.
    EXPECT_EQ(declared, (std::vector<vko::ChannelDescriptor>{
                            {3, 1}, {3, 2}, {3, 20}, {3, 21}, {2, 7}, {2, 8}}));
    EXPECT_EQ(vko::vertex_size(declared), 16 * sizeof(float));
    EXPECT_EQ(count, mesh.positions.size());
    uint32_t kind = 0, index_count = 0;
    rope.index_producer_of().declaration(kind, index_count);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(index_count, mesh.indices.size());

    vko::GeometryAccessorImpl accessor(&rope.vertex_producer(), &rope.index_producer_of());
    const vko::VertexStream &stream = *accessor.vertices();
    const vko::ChannelElements<Vector3> positions(stream.channel(1)), normals(stream.channel(2)),
        binormals(stream.channel(20)), tangents(stream.channel(21));
    // Both channels are filled from the same uvs; x is compared on one and y on the other.
    const vko::ChannelElements<Vector2> first_uvs(stream.channel(7)), second_uvs(stream.channel(8));
    ASSERT_EQ(positions.size(), mesh.positions.size());
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(positions.get(i), mesh.positions[i]);
        EXPECT_EQ(normals.get(i), mesh.normals[i]);
        EXPECT_EQ(binormals.get(i), mesh.along[i]);
        EXPECT_EQ(tangents.get(i), mesh.around[i]);
        EXPECT_EQ(first_uvs.get(i).x, mesh.uvs[i].x);
        EXPECT_EQ(second_uvs.get(i).y, mesh.uvs[i].y);
    }
    ASSERT_TRUE(accessor.has_indices());
    EXPECT_EQ(std::vector<uint16_t>(accessor.indices()->data, accessor.indices()->data + accessor.indices()->count),
              mesh.indices);
}

TEST(RopeRendering, SubmitsTheAtomOnlyWithATriangleAndRaisesTheVersionsPerBuild)
{
    HangingRope hanging;
    Rope &rope = *hanging.rope;
    RecordingDevice device;
    rope.set_control_points({});
    rope.render(&device);
    EXPECT_TRUE(device.drawn.empty());

    // Read after the render without points, so the comparison at the end counts the builds of the
    // two renders that follow. Both submit the atom, but just the first builds.
    const uint32_t vertices_version = rope.vertex_producer().version();
    const uint32_t indices_version = rope.index_producer_of().version();
    rope.set_control_points({Vector3(0, 0, 80)});
    rope.render(&device);
    rope.render(&device); // nothing new to build
    ASSERT_EQ(device.drawn.size(), 2u);
    const vko::RenderAtomRecord &atom = device.drawn[0];
    EXPECT_EQ(atom.name, vko::idstring("rope"));
    EXPECT_EQ(atom.primitive_kind, 3u);
    EXPECT_EQ(atom.vertex_count, 22u);
    EXPECT_EQ(atom.primitive_count, 20u);
    EXPECT_EQ(atom.geometry_producers, std::vector<vko::GeometryProducer *>{&rope.vertex_producer()});
    EXPECT_EQ(atom.index_producer, &rope.index_producer_of());
    EXPECT_EQ(rope.vertex_producer().version(), vertices_version + 1);
    EXPECT_EQ(rope.index_producer_of().version(), indices_version + 1);
    EXPECT_FALSE(rope.rebuild_requested());
}

TEST(RopeRendering, DrawsWithItsMaterialAndTheMaterialObjectsFlags)
{
    vko::Material material;
    vko::Model source;
    source.flags = vko::Model::CASTS_SHADOWS | vko::Model::HAS_OPACITY;
    RopeDescription description;
    description.radius = 1;
    description.material_object = &source;
    vko::Object3D holder;
    Rope rope(description, &holder, &material, nullptr);
    EXPECT_EQ(rope.flags, source.flags);
    EXPECT_EQ(rope.parent(), &holder);
    EXPECT_EQ(rope.atom().shader_parameters->material(), &material);
    // The holder is updated before the rope, as the rope takes its transform from its parent's.
    // The rope adds no offset of its own, so its matrix equals the holder's.
    holder.set_local_matrix(placed_at(Vector3(1, 2, 3), 0));
    holder.update_animation();
    rope.update_animation();
    EXPECT_EQ(rope.atom().shader_parameters->transform_sp()->object_matrix(), holder.world_matrix());
}

// Each side keeps a record; the mesh follows only the flush that asks for it.
TEST(RopeRendering, UnderAThreadedFreezerTheMeshWaitsForTheFlushWithTheRebuild)
{
    // Both threaded objects exist before the rope is made, so it starts with a reading record of
    // its own, and they are destroyed after it.
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    HangingRope hanging;
    Rope &rope = *hanging.rope;
    ASSERT_TRUE(rope.has_own_reading_points());
    RecordingDevice device;

    rope.set_control_points({Vector3(0, 60, 0)});
    rope.update_animation();
    // The update has only queued the points with the freezer, so this render works on the still
    // empty reading record.
    rope.render(&device);
    EXPECT_TRUE(rope.mesh().positions.empty()) << "nothing reached the render side yet";
    EXPECT_EQ(rope.reading_points().control_points.size(), 0u);

    freezer.flush(false);
    EXPECT_EQ(rope.reading_points().control_points, rope.writing_points().control_points);
    EXPECT_TRUE(rope.rebuild_requested());
    rope.render(&device);
    EXPECT_EQ(rope.mesh().positions.size(), 22u);
    EXPECT_EQ(device.drawn.size(), 1u);

    // No call to set_control_points() comes before this flush, so it carries POINTS_CHANGED
    // without REBUILD_MESH. The request that the render above used up stays cleared.
    rope.update_animation(); // the points alone: handed over, not rebuilt
    freezer.flush(false);
    EXPECT_FALSE(rope.rebuild_requested());
}

} // namespace
