/*
 * Tests how billboard particles and trails become textured quads, from whole producers down to the
 * single functions that place corners and compute fades. Producer tests build a key and a source
 * stream, then read back declarations, fills, settings and the atoms a counting device receives,
 * partly against a golden dump. Generation tests skip the producer and call the generator on a
 * source and an output buffer they own. All producers share one static count of bytes per frame,
 * so it has to be reset before a test relies on the budget. Buffers are prefilled with a marker
 * byte where a test must show that a refused call wrote nothing.
 */
#include "veskox/render/billboardproducer.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/texture.h"
#include "veskox/device/vertexstream.h"
#include "veskox/math/vector2.h"
#include "veskox/render/billboardgenerate.h"
#include "veskox/render/model.h"
#include "veskox/scene/camera.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::BillboardKey;
using vko::BillboardProducer;
using vko::ChannelDescriptor;
using vko::Vector2;
using vko::Vector3;
using vko::testing::ChannelCapture;
using vko::testing::count_of;

// Searched for verbatim in the captured error output, so the odd wording and the closing newline
// are part of the match. Changing either text here or in the producer alone makes the counts come
// out as 0.
constexpr const char *CAP_LINE =
    "[BillboardProducer] Geometry in stream exceeds or tangents max vertices, discarding all above 16000\n";
constexpr const char *BUDGET_LINE =
    "[BillboardProducer] Producing geometry would exceed output cap, discarding render\n";

// Each pair is a channel type and a semantic. In the tests below 40 carries the position, 41 the
// size, 48 the pivot and 5 a packed 32-bit colour, whose type is 5 as well.
const std::vector<ChannelDescriptor> BILLBOARD_CHANNELS = {
    {vko::CT_FLOAT3, 40}, {vko::CT_FLOAT2, 41}, {vko::CT_FLOAT2, 42},
    {vko::CT_FLOAT2, 43}, {vko::CT_FLOAT2, 48}, {5, 5}};
// Trails replace the size by 49, whose x is the width at a point, and carry in 46 the side
// direction along which that width is laid out. One test swaps the entry at index 4 for semantic
// 47, so the order of this table matters.
const std::vector<ChannelDescriptor> TRAIL_CHANNELS = {
    {vko::CT_FLOAT3, 40}, {vko::CT_FLOAT2, 49}, {vko::CT_FLOAT2, 42},
    {vko::CT_FLOAT2, 43}, {vko::CT_FLOAT3, 46}, {5, 5}};

// Takes the first list by value and extends that copy, so the shared channel tables stay unchanged
// between tests.
std::vector<ChannelDescriptor> with(std::vector<ChannelDescriptor> channels, const std::vector<ChannelDescriptor> &more)
{
    channels.insert(channels.end(), more.begin(), more.end());
    return channels;
}

// An interleaved stream the way the effect visualizers fill one.
struct Stream {
    std::vector<ChannelDescriptor> channels;
    // Has to be declared before stream, because members are initialised in declaration order and
    // stream is built on the address of this buffer. The buffer must not be resized afterwards. It
    // starts zeroed, so a channel a test doesn't set reads as 0.
    std::vector<uint8_t> bytes;
    vko::VertexStream stream;

    Stream(const std::vector<ChannelDescriptor> &declaration, uint32_t count)
        : channels(declaration), bytes(vko::vertex_size(declaration) * count, 0),
          stream(declaration, bytes.data(), count)
    {
    }

    // T has to agree with the type the channel was declared with: a Vector3 for a FLOAT3 channel,
    // a uint32_t for the colour.
    template <class T> void set(uint32_t semantic, uint32_t i, const T &value)
    {
        vko::ChannelElements<T>(stream.channel(semantic)).set(i, value);
    }
    template <class T> T get(uint32_t semantic, uint32_t i) const
    {
        return vko::ChannelElements<T>(stream.channel(semantic)).get(i);
    }
};

// A device that counts what it is handed.
struct CountingDevice : vko::NilRenderDevice {
    // One entry per submitted atom, so an empty list means that the render was refused or had
    // nothing to draw. A quad counts as two primitives.
    void render_atom(const vko::RenderAtomRecord &atom) override { atoms.push_back(atom.primitive_count); }
    std::vector<uint32_t> atoms;
};

struct Producer : ::testing::Test {
    vko::RenderDeviceResourceInterface resources;
    CountingDevice device;
    vko::RenderingEnvironment environment{false};
    vko::Camera camera;

    Producer()
    {
        // The byte count is static and outlives a producer, so without the reset a test would
        // start with what earlier tests in the same process had used up.
        BillboardProducer::reset_frame_bytes();
        environment.current().camera = &camera;
    }
    ~Producer() override
    {
        // camera is declared after environment and is therefore destroyed first. Clearing the
        // pointer keeps the environment from holding the address of a dead camera. The flush then
        // runs while the device and the resources still exist.
        environment.current().camera = nullptr;
        vko::DeferredRelease::flush();
    }

    // The matrix is set before the animation update so that the update works from the new
    // placement. Tests that loop over cases share this one camera and must place it again when the
    // view changes.
    void place_camera(const vko::Matrix4 &world)
    {
        camera.set_local_matrix(world);
        camera.update_animation();
    }

    // Fills in only what decides the geometry. The four texture slots start empty, and blend mode
    // and fade keep the key's defaults until a test sets them.
    static BillboardKey key(int32_t type, const std::vector<ChannelDescriptor> &channels, int32_t trail_length = 0)
    {
        BillboardKey k;
        k.textures.assign(4, nullptr);
        k.billboard_type = type;
        k.channels = channels;
        k.trail_length = trail_length;
        return k;
    }
};

// Golden dumps

struct GoldenCase {
    std::string name;
    int32_t type = 0, trail_length = 0, normal_map = 0;
    float fade[4] = {};
    vko::Matrix4 camera;
    std::vector<ChannelDescriptor> source, output;
    // Values stay text until the channel type is known. A 32-bit colour would lose low bits if it
    // went through a float, which holds only 24 bits of precision.
    std::vector<std::vector<std::string>> source_rows, output_rows;
    std::vector<uint32_t> indices;
};

// Reads a channel count, that many pairs of type and semantic, and then the row count, which goes
// out through rows because the rows themselves follow next in the dump.
std::vector<ChannelDescriptor> read_layout(std::istream &in, uint32_t &rows)
{
    size_t n = 0;
    in >> n;
    std::vector<ChannelDescriptor> layout(n);
    for (ChannelDescriptor &c : layout)
        in >> c.type >> c.semantic;
    in >> rows;
    return layout;
}

// A colour is one number in the dump, while the float types have as many numbers as their type
// value. The billboard table above gives 3 + 2 + 2 + 2 + 2 + 1 = 12.
size_t values_per_vertex(const std::vector<ChannelDescriptor> &layout)
{
    size_t n = 0;
    for (const ChannelDescriptor &c : layout)
        n += c.type == 5 ? 1 : c.type;
    return n;
}

std::vector<std::vector<std::string>> read_rows(std::istream &in, size_t rows, size_t values)
{
    std::vector<std::vector<std::string>> out(rows, std::vector<std::string>(values));
    for (auto &row : out)
        for (std::string &v : row)
            in >> v;
    return out;
}

// Parses a stream of words separated by white space, so line breaks in the dump carry no meaning.
// The labels between sections are read into word and dropped; only "case" and "end" are checked. A
// file that can't be opened gives an empty list, which the caller catches by checking the number
// of cases.
std::vector<GoldenCase> read_golden(const std::string &path)
{
    std::ifstream in(path);
    std::vector<GoldenCase> cases;
    std::string word;
    while (in >> word) {
        if (word != "case")
            throw std::runtime_error("golden dump: expected 'case', got " + word);
        GoldenCase &c = cases.emplace_back();
        uint32_t rows = 0;
        in >> c.name >> word >> c.type >> c.trail_length >> c.normal_map;
        for (float &f : c.fade)
            in >> f;
        in >> word;
        for (auto &row : c.camera.m)
            for (float &f : row)
                in >> f;
        in >> word;
        c.source = read_layout(in, rows);
        c.source_rows = read_rows(in, rows, values_per_vertex(c.source));
        in >> word;
        c.output = read_layout(in, rows);
        c.output_rows = read_rows(in, rows, values_per_vertex(c.output));
        in >> word >> rows;
        c.indices.resize(rows);
        for (uint32_t &i : c.indices)
            in >> i;
        in >> word;
        // A failed read leaves the stream in its failed state and turns the later reads into
        // no-ops, so this one test also catches a bad number or a short section anywhere in the
        // case.
        if (!in || word != "end")
            throw std::runtime_error("golden dump: case " + c.name + " does not end");
    }
    return cases;
}

// Writes the rows into the stream channel by channel, or compares the
// stream with them: colours exactly, floats within a part in 10^5.
void walk_rows(vko::VertexStream &stream, const std::vector<std::vector<std::string>> &rows, bool write)
{
    for (size_t v = 0; v < rows.size(); ++v) {
        size_t at = 0;
        for (const vko::ChannelView &view : stream.views()) {
            const uint32_t type = view.descriptor.type;
            uint8_t *element = view.element(v);
            for (uint32_t k = 0; k < (type == 5 ? 1u : type); ++k, ++at) {
                SCOPED_TRACE("vertex " + std::to_string(v) + " semantic " + std::to_string(view.descriptor.semantic));
                if (type == 5) {
                    const uint32_t expected = static_cast<uint32_t>(std::stoul(rows[v][at]));
                    uint32_t actual;
                    // Copied byte by byte rather than read through a cast pointer, since the
                    // element is raw memory inside an interleaved buffer.
                    std::memcpy(&actual, element, 4);
                    if (write)
                        std::memcpy(element, &expected, 4);
                    else
                        EXPECT_EQ(actual, expected);
                    continue;
                }
                const float expected = std::stof(rows[v][at]);
                float actual;
                std::memcpy(&actual, element + 4 * k, 4);
                if (write)
                    std::memcpy(element + 4 * k, &expected, 4);
                else
                    EXPECT_NEAR(actual, expected, 1e-5f * std::max(1.0f, std::fabs(expected)));
            }
        }
    }
}

// Runs each recorded source through a producer with the recorded camera, fade and texture setup,
// then compares layout, vertices and indices with the recorded output.
TEST_F(Producer, FillsMatchTheGoldenDumps)
{
    const std::vector<GoldenCase> cases = read_golden(std::string(VKO_TEST_DATA_DIR) + "/billboards/golden.txt");
    ASSERT_EQ(cases.size(), 8u);
    // Lives outside the loop because the key keeps only its address. A case with normal_map set
    // puts it into slot 1.
    vko::SimpleTexture normal_map;
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.name);
        place_camera(c.camera);
        Stream particles(c.source, static_cast<uint32_t>(c.source_rows.size()));
        walk_rows(particles.stream, c.source_rows, true);
        BillboardKey k = key(c.type, c.source, c.trail_length);
        if (c.normal_map)
            k.textures[1] = &normal_map;
        k.fade_in_start = c.fade[0];
        k.fade_in_length = c.fade[1];
        k.fade_out_start = c.fade[2];
        k.fade_out_length = c.fade[3];
        BillboardProducer producer(k, &particles.stream);

        vko::GeometryAccessor *accessor = device.create_geometry_accessor(&producer.geometry(), &producer.indices());
        EXPECT_EQ(accessor->channels(), c.output);
        ASSERT_TRUE(accessor->has_vertices());
        // Stops the test on a mismatch, since walk_rows steps through as many vertices as there
        // are rows and would run past the end of a shorter stream. The index count is checked for
        // the same reason before the raw pointer range is built.
        ASSERT_EQ(accessor->vertices()->views().front().count, c.output_rows.size());
        walk_rows(*accessor->vertices(), c.output_rows, false);
        ASSERT_EQ(accessor->indices()->count, c.indices.size());
        EXPECT_EQ(std::vector<uint32_t>(accessor->indices()->data, accessor->indices()->data + c.indices.size()),
                  c.indices);
    }
}

// Counts, caps and the frame budget

TEST_F(Producer, CountsAreCappedAtWholeQuadsAndTrails)
{
    struct Case {
        const char *name;
        int32_t type;
        int32_t trail_length;
        uint32_t elements;
        uint32_t quads;
        // Expected exactly where the result is 16000 quads, including the case in which nothing
        // had to be dropped. The trails of 7 lose points as well but end at 15996 and stay silent.
        bool cap_line;
    };
    const Case cases[] = {
        {"16,001 camera-facing", 0, 0, 16001, 16000, true},
        {"exactly 16,000", 0, 0, 16000, 16000, true},
        {"15,999", 0, 0, 15999, 15999, false},
        {"trails of 7 over the cap", 6, 7, 20000, 15996, false},
        {"trails of 5", 6, 5, 100, 80, false},
        {"trails of 3 ending on the cap", 7, 3, 30000, 16000, true},
        {"trail length 1", 6, 1, 100, 0, false},
        {"trail length 0", 6, 0, 100, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BillboardProducer::reset_frame_bytes();
        Stream particles(c.type >= 6 ? TRAIL_CHANNELS : BILLBOARD_CHANNELS, c.elements);
        BillboardProducer producer(key(c.type, particles.channels, c.trail_length), &particles.stream);
        std::vector<ChannelDescriptor> channels;
        uint32_t vertices = 0, kind = 0, indices = 0;
        producer.geometry().declaration(channels, vertices);
        producer.indices().declaration(kind, indices);
        EXPECT_EQ(vertices, 4 * c.quads);
        EXPECT_EQ(indices, 6 * c.quads);
        EXPECT_EQ(kind, 3u);
        // Capturing starts after the declarations were read, so only what render prints is
        // counted, and each case gets a fresh capture.
        ChannelCapture errors(vko::ERR);
        device.atoms.clear();
        producer.render(device);
        EXPECT_EQ(count_of(errors.text(), CAP_LINE), c.cap_line ? 1u : 0u);
        // Large groups pass the frame budget on their own and are refused.
        const bool submitted = c.quads && uint64_t(c.quads) * producer.bytes_per_billboard() <= 716800;
        EXPECT_EQ(count_of(errors.text(), BUDGET_LINE), c.quads && !submitted ? 1u : 0u);
        EXPECT_EQ(device.atoms, submitted ? std::vector<uint32_t>{2 * c.quads} : std::vector<uint32_t>{});
    }
}

// At 124 bytes a quad, 5780 quads take 716720 of the 716800 bytes and 5781 would take 716844. The
// larger group is rendered first to show that a refusal adds nothing to the count and leaves the
// budget free for the next group.
TEST_F(Producer, TheFrameBudgetRefusesTheGroupThatWouldPassIt)
{
    // colour, a float and the appended position and uv0: 28-byte vertices
    const auto channels = with(BILLBOARD_CHANNELS, {{vko::CT_FLOAT1, 9}});
    Stream fits(channels, 5780);
    Stream too_many(channels, 5781);
    BillboardProducer first(key(0, channels), &fits.stream);
    BillboardProducer second(key(0, channels), &too_many.stream);
    EXPECT_EQ(first.bytes_per_billboard(), 124u);

    ChannelCapture errors(vko::ERR);
    second.render(device);
    EXPECT_EQ(count_of(errors.text(), BUDGET_LINE), 1u);
    EXPECT_EQ(BillboardProducer::frame_bytes(), 0u);
    first.render(device);
    EXPECT_EQ(BillboardProducer::frame_bytes(), 716720u);
    EXPECT_EQ(device.atoms, std::vector<uint32_t>{2 * 5780});
    // Any further group of the frame is refused; the next frame starts over.
    Stream one(channels, 1);
    BillboardProducer third(key(0, channels), &one.stream);
    third.render(device);
    EXPECT_EQ(count_of(errors.text(), BUDGET_LINE), 2u);
    BillboardProducer::reset_frame_bytes();
    third.render(device);
    EXPECT_EQ(device.atoms, (std::vector<uint32_t>{2 * 5780, 2}));
    EXPECT_EQ(BillboardProducer::frame_bytes(), 124u);
}

// The second argument of fill is the first index and the third the number of indices. Starting at
// index 12 means quad 2, whose vertices begin at 8, giving 8, 10, 9 and 10, 11, 9. With at most
// 16000 quads the highest vertex number is 63999, which still fits in 16 bits.
TEST_F(Producer, IndicesMakeTwoTrianglesPerQuadFromTheFirstWholeQuad)
{
    Stream particles(BILLBOARD_CHANNELS, 4);
    BillboardProducer producer(key(0, particles.channels), &particles.stream);
    // Two entries longer than the fill, so that a write past the requested count would overwrite
    // the 0xFFFF at the end.
    std::vector<uint16_t> out(14, 0xFFFF);
    producer.indices().fill(out.data(), 12, 12);
    EXPECT_EQ(out, (std::vector<uint16_t>{8, 10, 9, 10, 11, 9, 12, 14, 13, 14, 15, 13, 0xFFFF, 0xFFFF}));
    // A count short of a whole quad writes no more than was asked for.
    out.assign(14, 0xFFFF);
    producer.indices().fill(out.data(), 0, 8);
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 2, 1, 2, 3, 1, 4, 6, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
    // Asking for nothing must write nothing; out[0] still holds the 0 from the fill before.
    producer.indices().fill(out.data(), 0, 0);
    EXPECT_EQ(out[0], 0u);
}

// Vertices can be produced only in one go: 1000 billboards declare 4000 vertices, and a request
// for 100 raises instead of filling a part. The destination is checked afterwards to show that the
// count is tested before the first write.
TEST_F(Producer, OnlyTheWholeDeclaredFillIsProduced)
{
    Stream particles(BILLBOARD_CHANNELS, 1000);
    BillboardProducer producer(key(0, particles.channels), &particles.stream);
    std::vector<uint8_t> destination(4000 * 24, 0xAB);
    try {
        producer.geometry().fill(destination.data(), 0, 100);
        FAIL() << "a partial fill was produced";
    } catch (const vko::ErrorWithCStack &e) {
        const std::string text = e.what();
        // Only the beginning and the end of the message are compared, which leaves the part
        // between them free to change. The size check comes first because the subtraction in
        // substr would wrap around for a shorter text.
        const std::string tail = " vertices == source_size Case of incomplete produce not handled, expected 4000, got 100";
        EXPECT_EQ(text.rfind("billboardproducer:", 0), 0u) << text;
        ASSERT_GT(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
    EXPECT_EQ(destination[0], 0xAB);
}

// Blend modes 0 and 2 give source blend 4, while 1 and 3 give 1; modes 0 and 1 give destination
// blend 5, while 2 and 3 give 1. Types 5, 6 and 7 share one atom name and orientation mode 5, and
// type 4 alone turns query_2 to 0.
TEST_F(Producer, SettingsFollowTheKey)
{
    struct Case {
        int32_t blend_mode;
        int32_t type;
        int32_t source_blend, destination_blend, query_2;
        const char *atom_name;
        int32_t orientation_mode;
    };
    const Case cases[] = {
        {0, 0, 4, 5, 1, "BillboardGroup_Viewpoint", 0},
        {1, 1, 1, 5, 1, "BillboardGroup_AxialZ", 1},
        {2, 2, 4, 1, 1, "BillboardGroup_AxialLocked", 2},
        {3, 3, 1, 1, 1, "BillboardGroup_AxialFacing", 3},
        {0, 4, 4, 5, 0, "BillboardGroup_ScreenAligned", 4},
        {0, 5, 4, 5, 1, "BillboardGroup_CustomAligned", 5},
        {0, 6, 4, 5, 1, "BillboardGroup_CustomAligned", 5},
        {0, 7, 4, 5, 1, "BillboardGroup_CustomAligned", 5},
    };
    vko::Matrix4 turned;
    // Moves the camera off the origin, so that its view matrix can't be mistaken for the identity
    // expected of type 4.
    turned.m[3][0] = 7;
    place_camera(turned);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.atom_name + std::to_string(c.type));
        BillboardKey k = key(c.type, BILLBOARD_CHANNELS);
        k.blend_mode = c.blend_mode;
        // No source stream is passed, because everything checked here has to come from the key and
        // the camera.
        BillboardProducer producer(k, nullptr);
        vko::ShaderParameterSource &sp = producer.shader_parameters();
        vko::RasterizerSP *rasterizer = sp.rasterizer_sp();
        ASSERT_NE(rasterizer, nullptr);
        EXPECT_EQ(rasterizer->query_2(), c.query_2);
        EXPECT_EQ(rasterizer->query_3(), c.source_blend);
        EXPECT_EQ(rasterizer->query_4(), c.destination_blend);
        EXPECT_EQ(rasterizer->query_1(), 2);
        EXPECT_EQ(producer.atom().name, vko::idstring(c.atom_name));
        EXPECT_EQ(producer.atom().tag, 2u);
        EXPECT_EQ(producer.geometry().orientation_mode(), c.orientation_mode);
        EXPECT_TRUE(producer.geometry().is_kind_of(0x5B504537));
        EXPECT_TRUE(producer.indices().is_kind_of(0x7C0D26DD));
        vko::TransformSP *transform = sp.transform_sp();
        ASSERT_NE(transform, nullptr);
        EXPECT_TRUE(transform->object_matrix() == vko::Matrix4::identity());
        // Type 4 ignores the camera: its view is the identity and its projection only negates y
        // and drops z. The other types are compared by address, because they must hand out the
        // camera's own matrices and not copies of them.
        if (c.type == 4) {
            vko::Matrix4 flip;
            flip.m[1][1] = -1;
            flip.m[2][2] = 0;
            EXPECT_TRUE(transform->projection_matrix() == flip);
            EXPECT_TRUE(transform->view_matrix() == vko::Matrix4::identity());
        } else {
            EXPECT_EQ(&transform->view_matrix(), &camera.render_view_matrix());
            EXPECT_EQ(&transform->projection_matrix(), &camera.render_projection_matrix());
        }
    }
}

// An empty slot inside the range 0 to 3 gives a null texture, while an index outside it raises, on
// both sides.
TEST_F(Producer, TexturesComeFromTheKeyByChannel)
{
    vko::SimpleTexture diffuse;
    BillboardKey k = key(0, BILLBOARD_CHANNELS);
    k.textures[0] = &diffuse;
    BillboardProducer producer(k, nullptr);
    EXPECT_EQ(producer.shader_parameters().texture(0), &diffuse);
    EXPECT_EQ(producer.shader_parameters().texture(3), nullptr);
    EXPECT_FALSE(producer.has_texture_space());
    EXPECT_THROW(producer.shader_parameters().texture(4), vko::ErrorWithCStack);
    EXPECT_THROW(producer.shader_parameters().texture(-1), vko::ErrorWithCStack);
}

// The 12 bytes equal the six 16-bit indices of a quad; the rest is four times the output vertex.
// Colour, one float, position and uv0 make 4 + 4 + 12 + 8 = 28 bytes, so 12 + 4 * 28 = 124, the
// figure the budget test relies on.
TEST(BillboardRecordSize, TwelveBytesPlusFourVertices)
{
    struct Case {
        std::vector<ChannelDescriptor> channels;
        uint32_t bytes;
    };
    const Case cases[] = {
        {{}, 12},
        {{{vko::CT_FLOAT3, 1}, {vko::CT_FLOAT2, 7}}, 12 + 4 * 20},
        {{{5, 5}, {vko::CT_FLOAT1, 9}, {vko::CT_FLOAT3, 1}, {vko::CT_FLOAT2, 7}}, 124},
        {{{0, 3}, {4, 8}, {6, 9}, {7, 10}, {8, 11}}, 12 + 4 * (0 + 16 + 4 + 8 + 12)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vko::billboard_record_size(c.channels), c.bytes);
}

// Generation

struct Generated {
    Stream particles;
    std::vector<ChannelDescriptor> layout;
    // Sized from layout, and out is built on its address, so the three must stay declared in this
    // order. The 0xCD filling shows whether a call wrote anything.
    std::vector<uint8_t> bytes;
    vko::VertexStream out;
    vko::BillboardGeneration args;

    Generated(const std::vector<ChannelDescriptor> &channels, uint32_t count, uint32_t quads, bool trail = false)
        : particles(channels, count), layout(output_layout(channels)), bytes(vko::vertex_size(layout) * quads * 4, 0xCD),
          out(layout, bytes.data(), quads * 4)
    {
        args.source = &particles.stream;
        args.output = &out;
        args.vertex_count = quads * 4;
        args.trail = trail;
        // Fade-in starts far below and fade-out far above any distance used here, so colours stay
        // unfaded unless a test sets its own range.
        args.fade = {-1e9f, 0, 1e9f, 1};
    }

    // Builds the layout the generator writes to: channels that aren't billboard inputs keep their
    // order, and position and uv0 are appended. For the billboard table that leaves colour,
    // position and uv0.
    static std::vector<ChannelDescriptor> output_layout(const std::vector<ChannelDescriptor> &channels)
    {
        std::vector<ChannelDescriptor> layout;
        for (const ChannelDescriptor &c : channels)
            if (!vko::is_billboard_input(c.semantic))
                layout.push_back(c);
        layout.push_back({vko::CT_FLOAT3, 1});
        layout.push_back({vko::CT_FLOAT2, 7});
        return layout;
    }

    Vector3 corner(uint32_t v) const { return vko::ChannelElements<Vector3>(out.channel(1)).get(v); }
};

void expect_near(const Vector3 &a, const Vector3 &b)
{
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// With a 2 by 2 quad the pivot is the point that stays on the position, measured from the corner
// of least x and greatest z. Pivot (0, 0) therefore spans x from 0 to 2 and z from 0 to -2, and
// (1, 1) spans x from -2 to 0 and z from 2 to 0. Corners go along x first, then down in z.
TEST(BillboardGeneration, CameraFacingCornersFollowThePivot)
{
    struct Case {
        Vector2 pivot;
        Vector3 corners[4];
    };
    const Case cases[] = {
        {{0.5f, 0.5f}, {{-1, 0, 1}, {1, 0, 1}, {-1, 0, -1}, {1, 0, -1}}},
        {{0, 0}, {{0, 0, 0}, {2, 0, 0}, {0, 0, -2}, {2, 0, -2}}},
        {{1, 1}, {{-2, 0, 2}, {0, 0, 2}, {-2, 0, 0}, {0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pivot.x);
        Generated g(with(BILLBOARD_CHANNELS, {{vko::CT_FLOAT1, 44}}), 1, 1);
        g.args.camera = vko::Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(0, -500, 0));
        g.particles.set(41, 0, Vector2(2, 2));
        g.particles.set(48, 0, c.pivot);
        vko::generate_billboards(g.args);
        for (uint32_t v = 0; v < 4; ++v)
            expect_near(g.corner(v), c.corners[v]);
    }
}

// Calls the axis function directly with a mode, a position, a direction and an angle, and checks
// the two axes it returns.
TEST(BillboardGeneration, AxesOfTheOrientationModes)
{
    const vko::BillboardBasis none = vko::billboard_basis(4, vko::Matrix4());
    Vector3 a, b;
    vko::billboard_axes(4, none, Vector3(), Vector3(0, 1, 0), 1.5707964f, a, b);
    expect_near(a, Vector3(0, -1, 0));
    expect_near(b, Vector3(-1, 0, 0));

    // The usual second axis is the direction crossed with (0, 0, 1), as the next case shows. That
    // product vanishes for a direction along z, yet the result must still be a unit axis; the
    // expected (0, 1, 0) equals the direction crossed with (1, 0, 0).
    vko::billboard_axes(3, none, Vector3(), Vector3(0, 0, 1), 0, a, b);
    expect_near(b, Vector3(0, 1, 0));
    expect_near(a, Vector3(-1, 0, 0));
    vko::billboard_axes(3, none, Vector3(), Vector3(0.95f, 0.05f, 0), 0, a, b);
    expect_near(b, vko::cross(Vector3(0.95f, 0.05f, 0), Vector3(0, 0, 1)).normalized());

    // The camera exactly at the billboard: the quad becomes a line along -N.
    const vko::BillboardBasis at = vko::billboard_basis(2, vko::Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0),
                                                                        Vector3(0, 0, 1), Vector3(5, 5, 5)));
    vko::billboard_axes(2, at, Vector3(5, 5, 5), Vector3(0, 0, 1), 0, a, b);
    expect_near(a, Vector3());
    expect_near(b, Vector3(0, 0, -1));

    // Mode 5 leaves the axes to the caller, so the value put in beforehand has to survive the
    // call.
    a = Vector3(9, 9, 9);
    vko::billboard_axes(5, none, Vector3(), Vector3(), 1.0f, a, b);
    EXPECT_EQ(a, Vector3(9, 9, 9));
    EXPECT_THROW(vko::billboard_basis(6, vko::Matrix4()), vko::ErrorWithCStack);
    EXPECT_THROW(vko::billboard_axes(-1, none, Vector3(), Vector3(), 0, a, b), vko::ErrorWithCStack);
}

// Mode 5 takes its axes from the stream, and these channels hold none, so every corner lands on
// the position. The size is not zero, so a stray axis would push the corners apart. v / 4 is an
// integer division that gives the number of the quad.
TEST(BillboardGeneration, RotationAlignedWithoutAxesCollapsesOnThePosition)
{
    Generated g(BILLBOARD_CHANNELS, 2, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        g.particles.set(40, i, Vector3(3, 4, 5 + i));
        g.particles.set(41, i, Vector2(10, 20));
        g.particles.set(48, i, Vector2(0.5f, 0.5f));
    }
    g.args.orientation_mode = 5;
    vko::generate_billboards(g.args);
    for (uint32_t v = 0; v < 8; ++v)
        EXPECT_EQ(g.corner(v), Vector3(3, 4, 5 + v / 4));
}

// The four values are start and length of the fade-in, then start and length of the fade-out. At
// 125 the fade-in gives (125 - 100) / 50 = 0.5, and at 1250 the fade-out gives 1 - 250 / 500 =
// 0.5.
TEST(BillboardGeneration, FadeByDistance)
{
    const vko::BillboardFade fade{100, 50, 1000, 500};
    const struct {
        float distance, factor;
    } cases[] = {{90, 0}, {100, 0}, {125, 0.5f}, {500, 1}, {1000, 1}, {1250, 0.5f}, {2000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.distance);
        EXPECT_FLOAT_EQ(vko::billboard_fade(c.distance, fade), c.factor);
    }
    // Only the top byte, the alpha, is scaled, and the result is cut off rather than rounded: 255
    // * 0.5 = 127.5 becomes 0x7F.
    EXPECT_EQ(vko::faded_color(0xFF102030u, 0.5f), 0x7F102030u);
    EXPECT_EQ(vko::faded_color(0xFF102030u, 0.0f), 0x00102030u);
    // Keys left at -1 and negative lengths stay within 0 to 1: no fading.
    EXPECT_EQ(vko::billboard_fade(300, vko::BillboardFade()), 1.0f);
    EXPECT_EQ(vko::billboard_fade(1200, vko::BillboardFade{100, 50, 1000, -500}), 1.0f);
    EXPECT_EQ(vko::billboard_fade(120, vko::BillboardFade{100, -50, 1000, 500}), 1.0f);
    EXPECT_EQ(vko::billboard_fade(std::nanf(""), fade), 1.0f) << "no step holds for a NaN distance";
    // A zero fade-out length cuts off at once.
    EXPECT_EQ(vko::billboard_fade(1001, vko::BillboardFade{0, 0, 1000, 0}), 0.0f);
}

// Eight points in trails of 4 give two trails with three segments each, so six quads. Quad 3 joins
// points 4 and 5, at x 1400 and 1500, and its width of 2 puts the corners one unit to either side
// along y.
TEST(BillboardGeneration, TrailsJoinThePointsOfEachTrail)
{
    Generated g(TRAIL_CHANNELS, 8, 6, true);
    g.args.trail_length = 4;
    g.args.camera = vko::Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(0, 0, 0));
    g.args.fade = {-1, 0, 1000, 2000};
    for (uint32_t i = 0; i < 8; ++i) {
        g.particles.set(40, i, Vector3(1000.0f + 100.0f * i, 0, 0));
        g.particles.set(49, i, Vector2(2, 0));
        g.particles.set(46, i, Vector3(0, 1, 0));
        g.particles.set<uint32_t>(5, i, 0xFF000000u | i);
    }
    vko::generate_trails(g.args);
    // Quads 0 to 2 are trail 0 (points 0 to 3), quads 3 to 5 trail 1.
    const Vector3 quad3[] = {{1400, -1, 0}, {1400, 1, 0}, {1500, -1, 0}, {1500, 1, 0}};
    for (uint32_t v = 0; v < 4; ++v)
        EXPECT_EQ(g.corner(12 + v), quad3[v]);
    for (uint32_t q = 0; q < 6; ++q)
        EXPECT_NE(g.corner(4 * q).x, 1300.0f) << "no quad starts at point 3";
    // The colours of the segment's two points, both faded by the later one's
    // distance (1500: a factor of 0.75).
    const vko::ChannelElements<uint32_t> colors(g.out.channel(5));
    // 1 - 500 / 2000 is 0.75, and 255 * 0.75 = 191.25 is cut to 0xBF. Had vertex 12 used the
    // distance of its own point, 1400, the factor would be 0.8 and the alpha 0xCC.
    EXPECT_EQ(colors.get(12), 0xBF000004u);
    EXPECT_EQ(colors.get(14), 0xBF000005u);
}

TEST(BillboardGeneration, TrailCornersTakeEachPointsOwnSideWidthAndChannels)
{
    // Points bend and their sides, widths and copied values differ, so a
    // quad that borrowed a neighbour's values shows; with normal trails the
    // side is the point's normal crossed with the direction to the eye.
    const Vector3 eye(0, 0, 500);
    for (bool normal_trail : {false, true}) {
        SCOPED_TRACE(normal_trail ? "normal trail" : "height axes");
        std::vector<ChannelDescriptor> channels = with(TRAIL_CHANNELS, {{vko::CT_FLOAT3, 60}});
        if (normal_trail)
            channels[4] = {vko::CT_FLOAT3, 47};
        Generated g(channels, 10, 8, true);
        g.args.trail_length = 5;
        g.args.normal_trail = normal_trail;
        g.args.camera = vko::Matrix4(Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), eye);
        std::vector<Vector3> points, sides;
        std::vector<float> widths;
        for (uint32_t i = 0; i < 10; ++i) {
            points.emplace_back(100.0f * float(i), 30.0f * float(i % 3), 5.0f * float(i % 4));
            sides.push_back(Vector3(1.0f, float(i), 0.5f * float(i % 2)).normalized());
            widths.push_back(2.0f + float(i));
            g.particles.set(40, i, points[i]);
            g.particles.set(49, i, Vector2(widths[i], 0));
            g.particles.set(normal_trail ? 47 : 46, i, sides[i]);
            g.particles.set(60, i, Vector3(float(i), -float(i), 0.5f));
        }
        // Looks into the output buffer and holds no values of its own, so it can be made before
        // the generator runs and still read the results.
        const vko::ChannelElements<Vector3> copied(g.out.channel(60));
        vko::generate_trails(g.args);
        // Half the width along the side of point j. Corners are compared with EXPECT_EQ and no
        // tolerance, so this must do the arithmetic in the same order as the generator, or the
        // last bits may differ.
        auto half = [&](uint32_t j) {
            const Vector3 s = normal_trail ? cross(sides[j], (eye - points[j]).normalized()).normalized() : sides[j];
            return s * (0.5f * widths[j]);
        };
        for (uint32_t t = 0; t < 2; ++t) {
            for (uint32_t k = 1; k < 5; ++k) {
                SCOPED_TRACE("trail " + std::to_string(t) + ", segment " + std::to_string(k));
                // j is the later point of the segment and v its first vertex. Each trail has 5
                // points but only 4 quads, so trail 1, segment 1 gives j = 6 and v = 16: quad 4,
                // between points 5 and 6.
                const uint32_t j = t * 5 + k, v = (t * 4 + k - 1) * 4;
                EXPECT_EQ(g.corner(v), points[j - 1] - half(j - 1));
                EXPECT_EQ(g.corner(v + 1), points[j - 1] + half(j - 1));
                EXPECT_EQ(g.corner(v + 2), points[j] - half(j));
                EXPECT_EQ(g.corner(v + 3), points[j] + half(j));
                for (uint32_t corner = 0; corner < 4; ++corner) {
                    const float from = float(corner < 2 ? j - 1 : j);
                    EXPECT_EQ(copied.get(v + corner), Vector3(from, -from, 0.5f)) << "corner " << corner;
                }
            }
        }
    }
}

// The generator has to check a stream completely before it writes, so each refused case ends with
// the marker byte still in place. Nineteen extra float channels beside the colour are accepted and
// a twentieth raises.
TEST(BillboardGeneration, InconsistentStreamsRaiseBeforeWriting)
{
    std::vector<ChannelDescriptor> nineteen = BILLBOARD_CHANNELS;
    for (uint32_t s = 0; s < 19; ++s)
        nineteen.push_back({vko::CT_FLOAT1, 60 + s});
    {
        Generated g(nineteen, 1, 1);
        EXPECT_NO_THROW(vko::generate_billboards(g.args));
    }
    struct Case {
        const char *name;
        std::vector<ChannelDescriptor> channels;
        const char *text;
    };
    const Case cases[] = {
        {"twenty copied channels", with(nineteen, {{vko::CT_FLOAT1, 79}}),
         "nr_to_copy < MAX_NON_BILLBOARD Number of channels in stream exceeds reserved buffer"},
        {"orientation and angles", with(BILLBOARD_CHANNELS, {{vko::CT_FLOAT3, 45}, {vko::CT_FLOAT3, 46}, {1, 44}}),
         "!(has_orient && (has_angles || has_normals)) Billboards have both orientation and normals/angles "
         "specified"},
        {"orientation and normals", with(BILLBOARD_CHANNELS, {{vko::CT_FLOAT3, 45}, {vko::CT_FLOAT3, 46}, {3, 47}}),
         "Billboards have both orientation and normals/angles specified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Generated g(c.channels, 1, 1);
        try {
            vko::generate_billboards(g.args);
            // Records the failure without leaving the test, so the marker check and the remaining
            // cases still run.
            ADD_FAILURE() << "generated";
        } catch (const vko::ErrorWithCStack &e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("billboardgenerate:", 0), 0u) << e.what();
        }
        EXPECT_EQ(g.bytes[0], 0xCD);
    }

    // Angles kept in a buffer of their own: the check names its own expression.
    Generated g(BILLBOARD_CHANNELS, 1, 1);
    std::vector<Vector3> angles(1);
    g.particles.stream.set_channel({vko::CT_FLOAT3, 44}, angles);
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { vko::generate_billboards(g.args); }),
              "billboardgenerate:213 bbangles.data() == bbpositions.data() ");
    EXPECT_EQ(g.bytes[0], 0xCD);
}

// A request that needs more source elements than there are must raise instead of reading past the
// end: three quads from two billboards, or 12 and 16 points from nine.
TEST(BillboardGeneration, CountsBeyondTheSourceRaise)
{
    {
        Generated g(BILLBOARD_CHANNELS, 2, 3);
        EXPECT_THROW(vko::generate_billboards(g.args), vko::ErrorWithCStack);
    }
    // Nine points hold two trails of four, not three: the third would read
    // past the last point.
    for (uint32_t trails : {3u, 4u}) {
        Generated g(TRAIL_CHANNELS, 9, 3 * trails, true);
        g.args.trail_length = 4;
        EXPECT_THROW(vko::generate_trails(g.args), vko::ErrorWithCStack);
        EXPECT_EQ(g.bytes[0], 0xCD);
    }
    Generated g(TRAIL_CHANNELS, 9, 6, true);
    // Trails of one point have no segments, so the call returns without an error and leaves the
    // buffer alone, although there is room for six quads.
    g.args.trail_length = 1;
    EXPECT_NO_THROW(vko::generate_trails(g.args));
    EXPECT_EQ(g.bytes[0], 0xCD);
}

} // namespace
