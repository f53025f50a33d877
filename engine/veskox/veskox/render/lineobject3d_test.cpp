/*
 * Checks how lines added on several threads are kept apart, merged, cut into draw atoms and
 * cleared. The first group of tests reads only the calling thread's own lines back through
 * thread_lines. The second group goes on through sync and render to the merged buffer, the atoms
 * and their geometry producer, the shader parameters and a long run with many threads. A recording
 * device counts what is handed over, and render(nullptr) serves where only the merged buffer is
 * inspected.
 */
#include "veskox/render/lineobject3d.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/math/oobb.h"

#include "tests/support/recordingdevice.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace {

TEST(LineObject3D, KeepsTheLinesOfEachThreadApart)
{
    vko::LineObject3D lines;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFF00FF00);
    std::vector<vko::LineVertex> other_before;
    std::vector<vko::LineVertex> other_after;
    std::thread worker([&] {
        lines.add_line({0, 0, 0}, {0, 0, 1}, 0x80FF0000);
        lines.add_line({0, 0, 1}, {0, 1, 1}, 0x80FF0000);
        // Taken into a vector of its own before the clear, so the test can compare what the worker
        // saw on either side of it.
        other_before = lines.thread_lines();
        lines.clear();
        other_after = lines.thread_lines();
    });
    // The join orders the worker's writes to both vectors before the reads below.
    worker.join();
    EXPECT_EQ(other_before.size(), 4u);
    EXPECT_TRUE(other_after.empty());
    // The worker's clear left this thread's line alone.
    const std::vector<vko::LineVertex> mine = lines.thread_lines();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].position, vko::Vector3(0, 0, 0));
    EXPECT_EQ(mine[1].position, vko::Vector3(1, 0, 0));
    EXPECT_EQ(mine[1].color, 0xFF00FF00u);
    lines.clear();
    EXPECT_TRUE(lines.thread_lines().empty());
}

TEST(LineObject3D, TakesLinesOnlyWhileItAcceptsThemAndUpToItsLimit)
{
    vko::LineObject3D lines;
    EXPECT_TRUE(lines.accepts_lines());
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFF);
    lines.set_accepts_lines(false);
    // Refused, not queued: the size stays at the first line's 2 vertices.
    lines.add_line({0, 0, 0}, {2, 0, 0}, 0xFFFFFFFF);
    // What it had stays, and a clear still empties it.
    EXPECT_EQ(lines.thread_lines().size(), 2u);
    lines.clear();
    EXPECT_TRUE(lines.thread_lines().empty());
    lines.set_accepts_lines(true);

    // The last line taken may cross the limit by its second vertex.
    const size_t lines_taken = vko::LineObject3D::MAX_THREAD_VERTICES / 2 + 1;
    // The ten extra lines must all be dropped. With the limit at N vertices, N / 2 lines fill it,
    // one more is still taken, and the size stops at N + 2.
    for (size_t i = 0; i < lines_taken + 10; ++i)
        lines.add_line({0, 0, 0}, {1, 1, 1}, 0xFF000000);
    EXPECT_EQ(lines.thread_lines().size(), 2 * lines_taken);
}

TEST(LineObject3D, ABoxAddsItsTwelveEdgesInTheBoxsOrder)
{
    vko::OOBB box;
    box.matrix.set_row(3, vko::Vector3(5, 0, 0));
    // Three different half extents, so that a mix-up of axes changes the positions.
    box.half_extents = vko::Vector3(1, 2, 3);
    vko::LineObject3D lines;
    lines.add_box(box, 0xFF102030);
    const std::vector<vko::LineVertex> v = lines.thread_lines();
    const vko::OOBB::Edges edges = box.edges();
    ASSERT_EQ(v.size(), 24u);
    for (size_t e = 0; e < edges.size(); ++e) {
        SCOPED_TRACE(e);
        // Edge e owns vertices 2e and 2e + 1, so edge 5 is checked at 10 and 11.
        EXPECT_EQ(v[2 * e].position, edges[e][0]);
        EXPECT_EQ(v[2 * e + 1].position, edges[e][1]);
        EXPECT_EQ(v[2 * e].color, 0xFF102030u);
        EXPECT_EQ(v[2 * e + 1].color, 0xFF102030u);
    }
}

} // namespace

namespace {

using vko::LineObject3D;
using vko::LineVertex;

using vko::testing::RecordingDevice;

// An expected atom. Its start counts vertices but its length counts lines, so 30000 lines move the
// next start on by 60000.
struct Atom {
    uint32_t first_vertex;
    uint32_t lines;
};

TEST(LineObject3D, RendersInAtomsOfThirtyThousandLines)
{
    struct Case {
        uint32_t lines;
        std::vector<Atom> atoms;  // every atom of the object
        size_t handed_to_device;
    };
    // There are lines / 30000 + 1 atoms, and the last takes the remainder. 75000 lines give 30000,
    // 30000 and 15000; exactly 60000 leave an empty third atom, which exists but is not handed to
    // the device. No lines at all still leave one empty atom.
    const Case cases[] = {
        {0, {{0, 0}}, 0},
        {1, {{0, 1}}, 1},
        {75000, {{0, 30000}, {60000, 30000}, {120000, 15000}}, 3},
        {60000, {{0, 30000}, {60000, 30000}, {120000, 0}}, 2},
    };
    vko::RenderDeviceResourceInterface resources;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        LineObject3D lines;
        // The index goes into both the positions and the color, so a vertex read back tells which
        // line it came from. Indices below 75000 fit in the low 24 bits and leave the top byte at
        // FF.
        for (uint32_t i = 0; i < c.lines; ++i)
            lines.add_line({float(i), 0, 0}, {0, float(i), 0}, 0xFF000000 | i);
        RecordingDevice device;
        lines.render(&device);
        lines.render(&device);  // cut back to one atom and built again
        ASSERT_EQ(lines.atoms().size(), c.atoms.size());
        for (size_t a = 0; a < c.atoms.size(); ++a) {
            EXPECT_EQ(lines.atoms()[a].first_vertex, c.atoms[a].first_vertex);
            EXPECT_EQ(lines.atoms()[a].primitive_count, c.atoms[a].lines);
            EXPECT_EQ(lines.atoms()[a].tag, 3u);
            EXPECT_EQ(lines.atoms()[a].primitive_kind, 1u);
            EXPECT_EQ(lines.atoms()[a].name, vko::idstring("LineObject3D"));
        }
        // Two renders, so twice the draws: 6 for 75000 lines. Atoms left over from the first
        // render would raise the count.
        EXPECT_EQ(device.drawn.size(), 2 * c.handed_to_device);

        // The producer hands out the rendered buffer as it is.
        std::vector<vko::ChannelDescriptor> channels;
        uint32_t vertex_count = 0;
        // The first atom's producer answers for the whole buffer, not just its own range: 150000
        // vertices for 75000 lines.
        vko::GeometryProducer &producer = *lines.atoms()[0].geometry_producers.at(0);
        producer.declaration(channels, vertex_count);
        EXPECT_EQ(vertex_count, 2 * c.lines);
        EXPECT_EQ(channels, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT3, 1}, {5, 5}}));
        // With no lines, vertex_count - 2 would wrap around as an unsigned number.
        if (c.lines > 0) {
            LineVertex last[2];
            producer.fill(last, vertex_count - 2, 2);
            EXPECT_EQ(last[1].position, vko::Vector3(0, float(c.lines - 1), 0));
            EXPECT_EQ(last[1].color, 0xFF000000 | (c.lines - 1));
        }
    }
}

TEST(LineObject3D, OwnersRenderDrawsEveryThreadAndItsClearEmptiesThemAll)
{
    vko::RenderDeviceResourceInterface resources;
    RecordingDevice device;
    LineObject3D lines;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFF);
    std::thread worker([&] { lines.add_line({0, 0, 0}, {0, 1, 0}, 0xFFFFFFFF); });
    worker.join();
    lines.render(&device);
    ASSERT_EQ(device.drawn.size(), 1u);
    // One draw holds both lines, the ended worker's included, because a thread's lines outlast the
    // thread until a clear.
    EXPECT_EQ(device.drawn[0].primitive_count, 2u);
    EXPECT_TRUE(device.through_geometry[0]);
    // Both threads' lines reach the device's upload: two ends each.
    ASSERT_EQ(device.vertices[0].size(), 1u);
    EXPECT_EQ(device.vertices[0][0].vertex_count, 4u);
    EXPECT_EQ(device.vertices[0][0].bytes.size(), 4 * sizeof(LineVertex));
    EXPECT_EQ(lines.buffer_count(), 2u);

    // The ended worker's buffer goes with the clear; its lines are not drawn again.
    lines.clear();
    EXPECT_EQ(lines.buffer_count(), 1u);
    // Forgets the first render's draw, so the check below sees only the second.
    device.clear_drawn();
    lines.render(&device);
    EXPECT_TRUE(device.drawn.empty());
}

TEST(LineObject3D, SyncMergesWhileEnabledAndEmptiesOnTheClearFlag)
{
    LineObject3D lines;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFF);
    lines.sync(0);
    lines.set_accepts_lines(false);
    // This line is refused, while the one to x = 3 is taken but left out of the disabled sync. The
    // clear must then remove both the old merge and the waiting line.
    lines.add_line({0, 0, 0}, {2, 0, 0}, 0xFFFFFFFF);
    lines.set_accepts_lines(true);
    lines.add_line({0, 0, 0}, {3, 0, 0}, 0xFFFFFFFF);
    lines.set_accepts_lines(false);
    lines.sync(0);  // disabled: the old merge stays
    lines.set_accepts_lines(true);
    lines.sync(LineObject3D::CLEAR_FLAG);
    EXPECT_TRUE(lines.thread_lines().empty());
    lines.sync(0);
    lines.render(nullptr);
    ASSERT_NE(lines.current_buffer(), nullptr);
    EXPECT_TRUE(lines.current_buffer()->empty());
}

// With a render side of its own, what is drawn is the last merge. A paused
// game's sync merges nothing, so the lines drawn in the frame that paused
// stay out until the game runs again.
TEST(LineObject3D, APausedLineObjectKeepsDrawingItsLastMerge)
{
    vko::RenderingEnvironment environment(true);
    LineObject3D lines;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFF);
    lines.sync(0);
    lines.add_line({0, 0, 0}, {2, 0, 0}, 0xFFFFFFFF);
    lines.set_accepts_lines(false);
    lines.sync(0);
    lines.render(nullptr);
    ASSERT_NE(lines.current_buffer(), nullptr);
    ASSERT_EQ(lines.current_buffer()->size(), 2u);
    // Vertex 1 ends the line to x = 1, which proves that the merge from before the pause is the
    // one shown.
    EXPECT_EQ((*lines.current_buffer())[1].position, vko::Vector3(1, 0, 0));

    lines.set_accepts_lines(true);
    lines.sync(0);
    lines.render(nullptr);
    // Once running again, the held-back line joins the first: two lines, four vertices.
    EXPECT_EQ(lines.current_buffer()->size(), 4u);
}

TEST(LineObject3D, ShaderParametersAnswerTheLineSetupAndScreenSpaceFlattensDepth)
{
    LineObject3D lines;
    LineObject3D::LineSP &sp = lines.shader_parameters();
    ASSERT_EQ(sp.rasterizer_sp(), &sp);
    EXPECT_EQ(sp.query_0(), 0);
    EXPECT_EQ(sp.query_1(), 2);
    EXPECT_EQ(sp.query_2(), 1);
    EXPECT_EQ(sp.query_3(), 1);
    EXPECT_EQ(sp.query_4(), 0);
    EXPECT_EQ(sp.query_5(7), 0);
    EXPECT_FALSE(sp.query_6());
    EXPECT_EQ(sp.query_7(), 15);
    EXPECT_EQ(sp.query_8(), 1.0f);
    EXPECT_EQ(sp.query_9(), 0);
    // Addresses are compared: the parameters refer to the object's own matrix, not to a copy that
    // could go stale.
    EXPECT_EQ(&sp.transform_sp()->object_matrix(), &lines.render_world_matrix());

    lines.set_screen_space(true);
    const vko::Matrix4 &projection = sp.transform_sp()->projection_matrix();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(projection.m[r][c], (r == c && r != 2) ? 1.0f : 0.0f);
    EXPECT_EQ(&sp.transform_sp()->view_matrix(), &vko::Matrix4::identity());
}

// Sixteen threads draw into one line object every frame and the owner
// renders and clears it. Worker threads also end and new ones take their
// place every 100 frames (each a new serial): their buffers must go too.
// 2,000 frames show a pile-up as well as 10,000 and keep the sanitizer run short.
TEST(LineObject3D, SixteenDrawingThreadsKeepItsMemoryFlat)
{
    constexpr int THREADS = 16;
    constexpr int FRAMES = 2000;
    constexpr int FRAMES_PER_CREW = 100;
    LineObject3D lines;
    size_t settled_capacity = 0;
    for (int crew = 0; crew < FRAMES / FRAMES_PER_CREW; ++crew) {
        // Both barriers count the owner as well as the workers. The first holds the render back
        // until every worker has added its lines; the second holds the workers back until the
        // clear is done, or lines of the next frame could be wiped with this one's.
        std::barrier drawn(THREADS + 1);
        std::barrier cleared(THREADS + 1);
        std::vector<std::thread> workers;
        // t is copied into the lambda because the loop changes it while the threads run.
        for (int t = 0; t < THREADS; ++t)
            workers.emplace_back([&, t] {
                for (int frame = 0; frame < FRAMES_PER_CREW; ++frame) {
                    for (int i = 0; i < 8; ++i)
                        lines.add_line({float(t), 0, 0}, {float(i), 1, 0}, 0xFFFFFFFF);
                    drawn.arrive_and_wait();
                    cleared.arrive_and_wait();
                }
            });
        for (int frame = 0; frame < FRAMES_PER_CREW; ++frame) {
            drawn.arrive_and_wait();
            lines.render(nullptr);
            // 16 threads with 8 lines of 2 vertices each make 256.
            ASSERT_EQ(lines.current_buffer()->size(), size_t(2 * 8 * THREADS));
            lines.clear();
            cleared.arrive_and_wait();
        }
        for (std::thread &worker : workers)
            worker.join();
        // The clears in the loop ran while the workers were still alive; this one follows their
        // end and must let their buffers go.
        lines.clear();
        ASSERT_LE(lines.buffer_count(), 1u) << "crew " << crew;
        // The first crew may still grow the merged buffer. The second crew's capacity is the mark
        // that crews 2 to 19 must match exactly.
        if (crew == 1)
            settled_capacity = lines.current_buffer()->capacity();
        if (crew > 1) {
            ASSERT_EQ(lines.current_buffer()->capacity(), settled_capacity);
        }
    }
}

} // namespace
