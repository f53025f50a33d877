/*
 * Checks what a geometry accessor gives its readers: pointers into the stored geometry and
 * topology while nothing more is needed, or a buffer of its own once a copy, a computed channel or
 * a changing producer calls for one. The fixture builds one triangle in code, attaches a vertex
 * and an index producer to it, and obtains accessors through the resource interface, which
 * forwards to the device registered with it. Pointer comparisons against the fixture's own arrays
 * tell sharing from copying. The last test covers the nil device alone, without the fixture.
 */
#include "veskox/device/geometryaccessor.h"

#include "tests/support/channelcapture.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"
#include "veskox/math/vector2.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using vko::ChannelDescriptor;
using vko::Vector3;

// A triangle of positions and uv0, with its topology and both producers.
struct StoredTriangle : ::testing::Test {
    // Members are destroyed in reverse order, so both producers go while the interface and the
    // device still exist to hear of it. The device is made after the interface because it
    // registers there when constructed.
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::Geometry geometry;
    vko::Topology topology{3, 3};
    vko::TextureSpaceGP vertices;
    vko::TopologyIP indices;

    StoredTriangle()
    {
        // Channel numbers follow this list, so channel 0 takes the three positions (36 bytes) and
        // channel 1 the three uv pairs (24 bytes).
        geometry.convert_to({{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT2, vko::SEM_UV0}}, 3);
        const Vector3 positions[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        const float uvs[] = {0, 0, 1, 0, 0, 1};
        std::memcpy(geometry.channel_data(0), positions, sizeof positions);
        std::memcpy(geometry.channel_data(1), uvs, sizeof uvs);
        topology.indices = {0, 1, 2};
        vertices.set_geometry(&geometry);
        vertices.set_topology(&topology);
        // The default set is 1, which would look for a uv1 channel that this geometry lacks, and
        // the fill would raise.
        vertices.uv_set = 0;
        indices.set_topology(&topology);
    }
    // The body runs before the members are destroyed, so whatever waits for deferred release goes
    // while the producers, the device and the interface are still there.
    ~StoredTriangle() override { vko::DeferredRelease::flush(); }

    vko::GeometryAccessorImpl &accessor(vko::GeometryProducer *producer, vko::IndexProducer *index_producer)
    {
        // The cast to a reference throws std::bad_cast for another implementation, which ends the
        // test at once.
        return dynamic_cast<vko::GeometryAccessorImpl &>(*resources.create_geometry_accessor(producer, index_producer));
    }
};

TEST_F(StoredTriangle, StoredGeometryIsSharedUntilAnOwnCopyIsMade)
{
    vko::GeometryAccessorImpl &a = accessor(&vertices, nullptr);
    EXPECT_EQ(a.reference_count(), 1);
    EXPECT_FALSE(a.has_indices());
    EXPECT_EQ(a.indices(), nullptr);
    ASSERT_TRUE(a.has_vertices());
    // The producer declares five channels, yet the accessor shows the geometry's two: nothing has
    // asked for the computed ones, so no fill has run.
    EXPECT_FALSE(a.owns_vertex_data());
    EXPECT_EQ(a.channels(), geometry.channels());
    EXPECT_EQ(a.vertices()->channel(vko::SEM_POSITION).base, geometry.channel_data(0));

    a.make_own_copy();
    EXPECT_TRUE(a.owns_vertex_data());
    // An own copy follows the producer's declaration: two stored channels plus binormal, tangent
    // and normal. The stride below is 12 + 8 + 3 × 12 = 56 bytes.
    EXPECT_EQ(a.channels().size(), 5u);
    const vko::ChannelView own = a.vertices()->channel(vko::SEM_POSITION);
    EXPECT_NE(own.base, geometry.channel_data(0));
    EXPECT_EQ(own.stride, 56u); // interleaved: position, uv0 and the frame
    EXPECT_EQ(vko::ChannelElements<Vector3>(own).get(2), Vector3(0, 1, 0));

    // A second call must keep the buffer, since readers may hold pointers into it.
    a.make_own_copy();
    EXPECT_EQ(a.vertices()->channel(vko::SEM_POSITION).base, own.base);
}

TEST_F(StoredTriangle, IndicesComeFromTheTopologyOrAreFilled)
{
    vko::GeometryAccessorImpl &stored = accessor(&vertices, &indices);
    ASSERT_TRUE(stored.has_indices());
    EXPECT_EQ(stored.indices()->data, topology.indices.data());
    EXPECT_EQ(stored.indices()->count, 3u);
    EXPECT_EQ(stored.indices()->primitive_kind, 3u);
    EXPECT_EQ(stored.indices()->first, 0u);

    // An index producer that keeps no topology fills the accessor's buffer.
    struct Fan : vko::IndexProducer {
        // Kind and count differ from the stored topology's 3 and 3, so the checks below cannot
        // pass by reading that topology.
        void declaration(uint32_t &kind, uint32_t &count) override { kind = 5, count = 4; }
        void fill(uint16_t *out, uint32_t first, uint32_t count) override
        {
            for (uint32_t i = 0; i < count; ++i)
                out[i] = static_cast<uint16_t>(first + i * 2);
        }
    } fan;
    vko::GeometryAccessorImpl &filled = accessor(&vertices, &fan);
    EXPECT_EQ(std::vector<uint16_t>(filled.indices()->data, filled.indices()->data + 4), (std::vector<uint16_t>{0, 2, 4, 6}));
    EXPECT_EQ(filled.indices()->primitive_kind, 5u);
}

TEST_F(StoredTriangle, RequiredChannelsAreProducedOrReported)
{
    vko::GeometryAccessorImpl &a = accessor(&vertices, &indices);
    vko::testing::ChannelCapture errors(vko::ERR);
    // uv0 is stored, so this is met without a fill; the tangent below exists only in the
    // producer's declaration and forces the own copy.
    EXPECT_TRUE(a.require_channel(vko::SEM_UV0));
    EXPECT_FALSE(a.owns_vertex_data());
    EXPECT_TRUE(a.require_channel(vko::SEM_TANGENT)); // produced on demand
    EXPECT_TRUE(a.owns_vertex_data());
    // The edge (1, 0, 0) moves u by 1 and v by 0, which makes it the tangent.
    EXPECT_EQ(vko::ChannelElements<Vector3>(a.vertices()->channel(vko::SEM_TANGENT)).get(1), Vector3(1, 0, 0));
    EXPECT_EQ(errors.text(), "");

    // The failure is reported on each call, not just the first: the text is found once after call
    // 1 and twice after call 2.
    for (int call = 1; call <= 2; ++call) {
        EXPECT_FALSE(a.require_channel(vko::SEM_BONE_WEIGHTS));
        EXPECT_EQ(vko::testing::count_of(errors.text(),
                                         "[D3DGeometryAccessor] Cant find geometry vertex channel after force producing.\n"),
                  static_cast<size_t>(call));
    }
}

TEST_F(StoredTriangle, ChangingProducersAreNeverReadInPlace)
{
    // Stored geometry, but vertices that change as it is read.
    struct Changing : vko::UVDuplicationBase {
        // This flag alone decides the case: stored_geometry still returns the geometry, which
        // would otherwise be read in place.
        uint32_t usage() const override { return USAGE_DYNAMIC; }
        void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &count) override
        {
            pass_through_declaration(channels, count);
        }
        void fill(void *destination, uint32_t first, uint32_t count) override
        {
            // The geometry's own channels serve as the destination layout because there are no uv
            // duplications, so the declaration adds nothing to them.
            copy_stored_channels(vko::VertexStream(geometry()->channels(), destination, count), first, {});
        }
    } changing;
    changing.set_geometry(&geometry);
    vko::GeometryAccessorImpl &a = accessor(&changing, nullptr);
    EXPECT_TRUE(a.owns_vertex_data());
    EXPECT_NE(a.vertices()->channel(vko::SEM_POSITION).base, geometry.channel_data(0));
    vko::GeometryAccessorImpl &none = accessor(nullptr, nullptr);
    EXPECT_FALSE(none.has_vertices());
}

uint32_t add_seven(void *user, uint32_t value)
{
    auto *calls = static_cast<int *>(user);
    // Counts the call before using the count, so the first call with value 0 returns 1 + 0 + 7 =
    // 8, the result expected of the device's run.
    ++*calls;
    return static_cast<uint32_t>(*calls) + value + 7;
}

TEST(NilRenderDevice, DoesItsFourThingsAndAnswersNothingElse)
{
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    EXPECT_EQ(resources.device(), &device);
    EXPECT_EQ(device.state().code, 32);
    const vko::DeviceState *state = device.reset_state();
    // The reset changes the device's state in place and returns that same object, so a reference
    // taken earlier sees the new code.
    EXPECT_EQ(state, &device.state());
    EXPECT_EQ(state->code, 11);
    EXPECT_EQ(state->detail[0], 0);

    int calls = 0;
    EXPECT_EQ(device.run(&add_seven, nullptr, &calls), 8u);
    EXPECT_EQ(calls, 1);

    vko::DeviceSettings &settings = device.settings();
    EXPECT_TRUE(settings.empty());
    // Settings belong to all nil devices together: a second device hands out the same object.
    vko::NilRenderDevice other_device;
    EXPECT_EQ(&other_device.settings(), &settings);

    // Calls go through the base class, as users of a device make them, so the nil overrides are
    // reached by virtual dispatch.
    vko::RenderDevice &d = device;
    const std::function<bool()> nothing[] = {
        [&] { return d.viewport() == nullptr; },        [&] { return !d.immediate_render(); },
        [&] { return d.render_mode() == 0; },           [&] { return d.default_color_target() == nullptr; },
        [&] { return d.default_depth_target() == nullptr; }, [&] { return !d.read_back(nullptr, nullptr); },
        [&] { return !d.supports(1); },                 [&] { return !d.flush_pending(); },
        [&] { return d.allocated_texture_bytes() == 0; }, [&] { return d.draw_calls() == 0; },
    };
    for (size_t i = 0; i < std::size(nothing); ++i) {
        // The lambdas have no names, so the index in the trace tells which answer failed.
        SCOPED_TRACE(i);
        EXPECT_TRUE(nothing[i]());
    }
}

} // namespace
