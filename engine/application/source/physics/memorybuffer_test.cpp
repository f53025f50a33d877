/*
 * Tests the two memory buffers apart, then joined: a convex mesh is cooked into the write buffer
 * and created again from a read buffer over the same bytes. The byte checks expect a little-endian
 * machine. A table of calls covers the refused directions, and cooked data is also cut at every
 * shorter length to see that creation raises.
 */
#include "physics/memorybuffer.h"

#include "platform/physx/cooking.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace vko {
namespace {

// Fails if the call returns normally. The message must start with the source name and hold the
// condition "0" directly followed by the expected text.
void expect_raises(const std::function<void()> &call, const std::string &text)
{
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const ErrorWithCStack &e) {
        std::string message = e.what();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with the prefix.
        EXPECT_EQ(message.rfind("physics:", 0), 0u) << message;
        EXPECT_NE(message.find(" 0 " + text), std::string::npos) << message;
    }
}

TEST(MemoryWriteBuffer, StoresBytesInMemoryOrder)
{
    MemoryWriteBuffer buffer;
    EXPECT_EQ(&buffer.store_dword(0x11223344), &buffer);
    ASSERT_EQ(buffer.length(), 4u);
    EXPECT_EQ(std::memcmp(buffer.data(), "\x44\x33\x22\x11", 4), 0);
    buffer.store_byte(0xab);
    EXPECT_EQ(buffer.length(), 5u);
    buffer.store_buffer("xyz", 0);
    EXPECT_EQ(buffer.length(), 5u);
    buffer.store_word(0x0102).store_float(1.5f).store_double(-2.0);
    // 4 + 1 + 2 + 4 + 8 bytes: dword, byte, word, float and double, the empty store adding none.
    // The word therefore starts at 5, the float at 7 and the double at 11.
    ASSERT_EQ(buffer.length(), 19u);
    float f;
    double d;
    // Copied out because offsets 7 and 11 are not aligned for a float or a double.
    std::memcpy(&f, buffer.data() + 7, 4);
    std::memcpy(&d, buffer.data() + 11, 8);
    EXPECT_EQ(buffer.data()[4], 0xab);
    EXPECT_EQ(buffer.data()[5], 0x02);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.0);
}

TEST(MemoryBuffers, OneWayOnly)
{
    MemoryWriteBuffer writer;
    writer.store_dword(7);
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MemoryReadBuffer reader(block, sizeof(block));
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {"read byte", [&] { writer.read_byte(); }, "cannot read from this"},
        {"read word", [&] { writer.read_word(); }, "cannot read from this"},
        {"read dword", [&] { writer.read_dword(); }, "cannot read from this"},
        {"read float", [&] { writer.read_float(); }, "cannot read from this"},
        {"read double", [&] { writer.read_double(); }, "cannot read from this"},
        {"store byte", [&] { reader.store_byte(1); }, "Cannot write to this."},
        {"store word", [&] { reader.store_word(1); }, "Cannot write to this."},
        {"store dword", [&] { reader.store_dword(1); }, "Cannot write to this."},
        {"store float", [&] { reader.store_float(1); }, "Cannot write to this."},
        {"store double", [&] { reader.store_double(1); }, "Cannot write to this."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_raises(c.call, c.text);
    }
    char scratch[4] = {};
    writer.read_buffer(scratch, 4); // does nothing
    EXPECT_EQ(&reader.store_buffer(scratch, 4), &reader);
    // The writer still holds just its dword and the reader has not moved, so none of the refused
    // calls had a side effect.
    EXPECT_EQ(writer.length(), 4u);
    EXPECT_EQ(reader.remaining(), 8u);
}

TEST(MemoryReadBuffer, ReadsInMemoryOrderAndRaisesPastItsEnd)
{
    // A dword, a word and one spare byte: the next word read must fail with 1 byte left, while a
    // byte read still succeeds.
    const uint8_t block[7] = {0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0x09};
    MemoryReadBuffer reader(block, sizeof(block));
    EXPECT_EQ(reader.read_dword(), 0x11223344u);
    EXPECT_EQ(reader.read_word(), 0x0102u);
    EXPECT_THROW(reader.read_word(), ErrorWithCStack);
    EXPECT_EQ(reader.remaining(), 1u); // the refused read took nothing
    EXPECT_EQ(reader.read_byte(), 0x09);
    EXPECT_THROW(reader.read_byte(), ErrorWithCStack);
}

// Four corners and a fifth point inside them: 0.1 + 0.1 + 0.1 is 0.3, short of the sloping face
// where x + y + z = 1. The hull drops it, leaving 4 vertices and 4 triangles.
std::vector<float> tetrahedron_points() { return {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1f, 0.1f, 0.1f}; }

TEST(MemoryBuffers, CarryCookedMeshes)
{
    auto points = tetrahedron_points();
    px::ConvexMeshDesc convex;
    convex.point_count = 5;
    convex.points = points.data();
    convex.flags = px::CONVEX_COMPUTE_HULL;
    MemoryWriteBuffer cooked;
    ASSERT_TRUE(px::cook_convex_mesh(convex, cooked));
    MemoryReadBuffer reader(cooked.data(), cooked.length());
    px::ConvexMesh *mesh = px::create_convex_mesh(reader);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->vertex_count(), 4u);
    EXPECT_EQ(mesh->triangle_count(), 4u);
    // Creation uses up the whole block, so any shorter cut below lacks bytes it needs.
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_TRUE(px::Mesh::release(mesh));

    // Cut short anywhere, the data is refused inside its block.
    for (size_t length = 0; length < cooked.length(); ++length) {
        SCOPED_TRACE(length);
        MemoryReadBuffer cut(cooked.data(), length);
        EXPECT_THROW(px::create_convex_mesh(cut), ErrorWithCStack);
    }
}

} // namespace
} // namespace vko
