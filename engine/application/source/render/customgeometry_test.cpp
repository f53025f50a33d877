// Custom geometry: channels scripts add and fill, the vertex count, what
// the producer declares and fills, and the atom it renders.

#include "render/customgeometry.h"

#include "tests/support/mathscripts.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/vertexstream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vko::CustomGeometry;
using vko::idstring;

// Drives a CustomGeometry both from Lua, as the global g, and directly in C++, then checks what it
// hands to a device. Channels are added first, since a setter needs the number add_channel
// answered; values then grow the arrays and the vertex count, which the producer declares, fill()
// copies out and render() turns into triangles. The geometry is made before the base SetUp because
// its construction records the class for scripts.
class CustomGeometryScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        geometry = std::make_unique<CustomGeometry>(idstring("ribbon"), &material); // records the class
        MathScriptTest::SetUp();
        geometry->push(state());
        host->main().set_global("g");
    }
    // Ends the script state while the geometry it has a handle on still exists.
    void TearDown() override { host.reset(); }

    // Declared before the geometry, so it is destroyed after it: the geometry keeps a plain
    // pointer to the material and does not own it.
    vko::Material material;
    std::unique_ptr<CustomGeometry> geometry;
};

TEST_F(CustomGeometryScripts, AddChannelAnswersTheSemanticOrMinusOne)
{
    // The answer is the semantic number from the table, not a running count. An unknown semantic
    // and an unknown type both give -1, and names must match in case, so 'Position' is unknown.
    expect_results({
        {"return g:add_channel('uv0', 'float2')", "7"},
        {"return g:add_channel('uv0', 'float')", "7"}, // the channel keeps float2
        {"return g:add_channel('tangent', 'float4')", "21"},
        {"return g:add_channel('uv9', 'float2')", "-1"},
        {"return g:add_channel('normal', 'double')", "-1"},
        {"return g:add_channel('Position', 'float3')", "-1"},
        {"return g.type_name", "CustomGeometry"},
        {"return g:material().type_name", "Material"},
    });
    // Neither the repeated uv0 nor the refused names may leave an entry here.
    EXPECT_EQ(geometry->declaration(),
              (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT2, 7}, {vko::CT_FLOAT4, 21}}));
}

TEST_F(CustomGeometryScripts, SettersCheckTheChannelTypeAndBounds)
{
    // The second add is ignored, so channel 7 stays float2 and set_float on it must raise.
    run("g:add_channel('uv0', 'float2'); g:add_channel('uv0', 'float'); g:add_channel('position', 'float3')");
    // The channel is checked first, then the index, then the type. Channel 8 was not added;
    // 1000000 equals MAX_VERTICES and is the first index refused.
    const std::pair<const char *, const char *> cases[] = {
        {"g:set_float(7, 0, 1)", "custom_geometry:162 base->type == vko::CT_FLOAT1 Channel not of type CT_FLOAT1"},
        {"g:set_float3(7, 0, Vector3(1, 2, 3))", "Channel not of type CT_FLOAT3"},
        {"g:set_float4(1, 0, Vector3(1, 2, 3), 4)", "Channel not of type CT_FLOAT4"},
        {"g:set_float2(8, 0, 1, 2)", "No channel"},
        {"g:set_float2(7, -1, 1, 2)", "out of range"},
        {"g:set_float2(7, 1000000, 1, 2)", "out of range"},
    };
    for (const auto &[code, expected] : cases) {
        SCOPED_TRACE(code);
        const std::string message = vko::testing::message_of([&] { run(code); });
        EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
    // Every check raises before the arrays are resized, so failed calls leave the count at 0.
    EXPECT_EQ(geometry->vertex_count(), 0u);
    run("g:set_float2(7, 999999, 1, 2)");
    EXPECT_EQ(geometry->vertex_count(), 1000000u);
}

TEST_F(CustomGeometryScripts, SettingBeyondTheEndGrowsWithZerosAndTheCount)
{
    // Index 5 resizes the channel to (5 + 1) * 3 = 18 floats, with zeros for the five vertices
    // before it.
    run("g:add_channel('position', 'float3'); g:set_float3(1, 5, Vector3(1, 2, 3))");
    EXPECT_EQ(geometry->vertex_count(), 6u);
    std::vector<vko::ChannelDescriptor> declared;
    uint32_t count = 0;
    geometry->geometry_producer().declaration(declared, count);
    ASSERT_EQ(count, 6u);
    // Starting from nines proves that the zeros are written by fill() and not just left in the
    // buffer.
    std::vector<vko::Vector3> out(6, vko::Vector3(9, 9, 9));
    geometry->geometry_producer().fill(out.data(), 0, 6);
    EXPECT_EQ(out[0], vko::Vector3(0, 0, 0));
    EXPECT_EQ(out[4], vko::Vector3(0, 0, 0));
    EXPECT_EQ(out[5], vko::Vector3(1, 2, 3));
}

// Keeps a copy of each atom record, so the test can look at it after render() has returned.
struct RecordingDevice : vko::NilRenderDevice {
    void render_geometry(const vko::RenderAtomRecord &atom) override { drawn.push_back(atom); }
    std::vector<vko::RenderAtomRecord> drawn;
};

TEST_F(CustomGeometryScripts, RenderDrawsTheWholeTrianglesOfTheLongestChannel)
{
    // The position channel reaches 7 vertices and the normal channel 3. The longest decides, and 7
    // / 3 gives 2 triangles, with the seventh vertex left out.
    run("g:add_channel('position', 'float3'); g:add_channel('normal', 'float3')\n"
        "g:set_float3(1, 6, Vector3(1, 1, 1)); g:set_float3(2, 2, Vector3(0, 0, 1))");
    EXPECT_EQ(geometry->vertex_count(), 7u);
    vko::RenderDeviceResourceInterface resources;
    RecordingDevice device;
    geometry->render(&device);
    ASSERT_EQ(device.drawn.size(), 1u);
    EXPECT_EQ(device.drawn[0].primitive_count, 2u);
    EXPECT_EQ(device.drawn[0].primitive_kind, 3u);
    EXPECT_EQ(device.drawn[0].index_producer, nullptr);
    EXPECT_EQ(device.drawn[0].geometry_producers.size(), 1u);
}

TEST(CustomGeometry, FillWritesChannelsInterleavedInDeclarationOrder)
{
    vko::Material material;
    CustomGeometry geometry(idstring("g"), &material);
    // Added out of semantic order: the declaration keeps the order added.
    ASSERT_EQ(geometry.add_channel(idstring("uv0"), idstring("float")), 7);
    ASSERT_EQ(geometry.add_channel(idstring("position"), idstring("float2")), 1);
    const float u[] = {5}, p[] = {1, 2};
    // Writing index 1 makes the uv channel {0, 5}, two vertices long, while position gets only
    // one. The count is therefore 2 and position runs short.
    geometry.set_value(7, 1, vko::CT_FLOAT1, u);
    geometry.set_value(1, 0, vko::CT_FLOAT2, p);
    std::vector<float> out(6, -1);
    // A vertex is three floats, uv first. Channels are filled in rising semantic order, position
    // before uv, yet each lands at its declared place. The -1 values mark what fill() did not
    // touch.
    geometry.geometry_producer().fill(out.data(), 0, 2);
    // vertex 0: uv 0, position (1, 2); vertex 1: uv 5, position as the buffer had it
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 5, -1, -1}));
    // This is not the class's own TYPE_ID, so the answer has to come from the base class's
    // is_kind_of.
    EXPECT_TRUE(geometry.is_kind_of(0x3A6E0F0D));
    EXPECT_EQ(geometry.local_bounding_volume().flags, CustomGeometry::UNTESTED_VOLUME);
}

} // namespace
