/*
 * Tests the bit packer, its reader and the quantisers built on them, by comparing expected bytes,
 * expected refusals and round trips. Fields go in through Packer and come out of BitReader with
 * the same widths in the same order, because the packed data records neither. Byte runs are mixed
 * with bit fields since they move both sides to the next byte boundary. For random rotations a
 * reference tool supplies the samples and then measures how far each one moved.
 */
#include "network/packer.h"

#include "tests/support/referencetool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <variant>

namespace {

using vko::BitReader;
using vko::GQuat;
using vko::Packer;
using vko::UnpackError;

struct Bits {
    uint32_t value;
    unsigned bits;
};
struct ByteRun {
    size_t count;
    uint8_t fill;
};
using Field = std::variant<Bits, ByteRun>;

// Lets one table of cases mix both kinds of field. An exception from the packer passes straight
// through, which the full-buffer test relies on.
void pack(Packer &packer, const Field &field)
{
    if (const Bits *b = std::get_if<Bits>(&field)) {
        packer.write_bits(b->value, b->bits);
    } else {
        const ByteRun &r = std::get<ByteRun>(field);
        const std::vector<uint8_t> bytes(r.count, r.fill);
        packer.write_bytes(bytes.data(), bytes.size());
    }
}

TEST(Packer, FieldsLandWhereTheLayoutSays)
{
    struct Case {
        const char *name;
        std::vector<Field> fields;
        std::vector<uint8_t> bytes;
    };
    // In the first case 5 fills bits 0 to 2, the 1 lands on bit 3 and 0xABC starts at bit 4. That
    // makes 0xABCD, stored low byte first as CD AB. In the last case 1 + 32 bits make 33, so one
    // bit spills into a fifth byte.
    const Case cases[] = {
        {"bits fill a byte from its lowest bit", {Bits{5, 3}, Bits{1, 1}, Bits{0xABC, 12}}, {0xCD, 0xAB}},
        {"a run starts on the next byte", {Bits{7, 3}, ByteRun{2, 0xEE}}, {0x07, 0xEE, 0xEE}},
        {"bits after a run start a new byte", {ByteRun{1, 0x11}, Bits{1, 1}}, {0x11, 0x01}},
        {"only the low bits of a value count", {Bits{0xFFFFFFFF, 4}, Bits{0, 4}}, {0x0F}},
        {"a field spans five bytes", {Bits{1, 1}, Bits{0xFFFFFFFF, 32}}, {0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packer packer(64);
        for (const Field &f : c.fields)
            pack(packer, f);
        EXPECT_EQ(std::vector<uint8_t>(packer.data(), packer.data() + packer.size()), c.bytes);
    }
}

TEST(Packer, ARawRunAfterThreeBitsStartsAtByteOne)
{
    Packer packer(32);
    packer.write_bits(5, 3);
    uint8_t run[16];
    for (int i = 0; i < 16; ++i)
        run[i] = static_cast<uint8_t>(i + 1);
    packer.write_bytes(run, sizeof run);
    // Three bits occupy one byte, whose other five bits stay unused, and the run adds 16.
    ASSERT_EQ(packer.size(), 17u);
    EXPECT_EQ(std::memcmp(packer.data() + 1, run, 16), 0);

    BitReader reader(packer.data(), packer.size());
    EXPECT_EQ(reader.read_bits(3), 5u);
    uint8_t back[16] = {};
    reader.read_bytes16(back);
    EXPECT_EQ(std::memcmp(back, run, 16), 0);
    EXPECT_EQ(reader.bytes_used(), 17u);
}

TEST(Packer, WritingPastTheBufferIsAnEngineErrorAndKeepsWhatWasPacked)
{
    Packer packer(2);
    packer.write_bits(0x1234, 16);
    // Both fields go to the same full packer, so the second pass also shows that the first refusal
    // left its state intact. Either one would need a third byte: 17 bits round up to 3 bytes, and
    // 2 + 1 bytes are 3.
    for (const Field &past : {Field{Bits{1, 1}}, Field{ByteRun{1, 0}}}) {
        try {
            pack(packer, past);
            ADD_FAILURE() << "the buffer took a third byte";
        } catch (const vko::ErrorWithCStack &e) {
            // The bit path and the byte path raise the same assertion, with a fixed source and
            // line that tools match on.
            EXPECT_NE(std::string(e.what()).find("packer:24 size() <= _buffer_size"), std::string::npos) << e.what();
        }
        EXPECT_EQ(packer.size(), 2u);
        EXPECT_EQ(packer.data()[0], 0x34);
        EXPECT_EQ(packer.data()[1], 0x12);
    }
}

TEST(BitReader, RefusesToReadPastTheEnd)
{
    const uint8_t data[16] = {0xFF, 0x01};
    struct Case {
        const char *name;
        size_t size;
        std::function<void(BitReader &)> read;
    };
    // The size handed to the reader sets the limit, not the length of the array. In the second
    // case 9 of 16 bits are gone, so 7 are left for a field of 8. In the third the single bit
    // costs a whole byte, because the run starts at byte 1 and finds only 15.
    const Case cases[] = {
        {"bits past the end", 2, [](BitReader &r) { r.read_bits(16); r.read_bits(1); }},
        {"a field longer than what is left", 2, [](BitReader &r) { r.read_bits(9); r.read_bits(8); }},
        {"16 bytes with 15 left", 16, [](BitReader &r) { uint8_t d[16]; r.read_bits(1); r.read_bytes16(d); }},
        {"bits from an empty buffer", 0, [](BitReader &r) { r.read_bits(1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitReader reader(data, c.size);
        EXPECT_THROW(c.read(reader), UnpackError);
    }
}

TEST(Packer, RandomFieldsAndRunsRoundTrip)
{
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 random(20261218);
    for (int round = 0; round < 200; ++round) {
        std::vector<Field> fields;
        Packer packer(4096);
        // A single field adds at most 19 bytes, so stopping at 3000 keeps the packer well inside
        // its 4096.
        while (packer.size() < 3000) {
            if (random() % 8 == 0) {
                // The count can be 0. Such a run stores nothing but still ends the current byte,
                // and the reader has to skip the same bits.
                fields.push_back(ByteRun{random() % 20, static_cast<uint8_t>(random())});
            } else {
                const unsigned bits = 1 + random() % 32;
                // Shifting a 32-bit one by 32 is undefined, so the full width takes the random
                // number unmasked.
                const uint32_t value = bits == 32 ? random() : random() & ((1u << bits) - 1);
                fields.push_back(Bits{value, bits});
            }
            pack(packer, fields.back());
        }
        BitReader reader(packer.data(), packer.size());
        for (const Field &f : fields) {
            if (const Bits *b = std::get_if<Bits>(&f)) {
                ASSERT_EQ(reader.read_bits(b->bits), b->value) << "round " << round;
            } else {
                const ByteRun &r = std::get<ByteRun>(f);
                std::vector<uint8_t> back(r.count);
                reader.read_bytes(back.data(), back.size());
                ASSERT_EQ(back, std::vector<uint8_t>(r.count, r.fill)) << "round " << round;
            }
        }
        // Equal only if the reader made the same jumps to byte boundaries as the packer.
        EXPECT_EQ(reader.bytes_used(), packer.size());
    }
}

TEST(FloatQuantiser, LevelsAndReadBackFollowTheRanges)
{
    struct Case {
        const char *name;
        const vko::FloatQuantiser &q;
        float value;
        uint32_t level;
        float read;
    };
    // For -3.7 the level is (-3.7 + 100000) / 1 + 0.5 = 99996.8, cut to 99996, which reads back as
    // -4. For 1234 it is 11234 / 10 + 0.5 = 1123.9, cut to 1123, which reads back as 1230.
    const Case cases[] = {
        {"position past the maximum", vko::POSITION_QUANTISER, 100000.4f, 200000, 100000.0f},
        {"position rounds to the nearest centimetre", vko::POSITION_QUANTISER, -3.7f, 99996, -4.0f},
        {"position below the minimum", vko::POSITION_QUANTISER, -1e9f, 0, -100000.0f},
        {"velocity in steps of 10", vko::VELOCITY_QUANTISER, 1234.0f, 1123, 1230.0f},
        {"angular velocity zero", vko::ANGULAR_VELOCITY_QUANTISER, 0.0f, 400, 0.0f},
        {"rotation component maximum", vko::ROTATION_COMPONENT_QUANTISER, 0.72f, 255, 0.72f},
        {"not a number takes the minimum", vko::POSITION_QUANTISER, NAN, 0, -100000.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.q.quantise(c.value), c.level);
        EXPECT_NEAR(c.q.dequantise(c.q.quantise(c.value)), c.read, 1e-3f);
        // The level has to fit the field width, as write_bits drops higher bits silently. The top
        // position level, 200000, is below 2^18 = 262144.
        EXPECT_LT(c.q.quantise(c.value), 1u << c.q.bits);
    }
}

TEST(RotationQuantiser, TheLargestNegativeComponentIsStoredPositive)
{
    // The w component is the largest, so index 3 goes into the low two bits. Its sign flips the
    // whole quaternion, which is still the same rotation.
    const uint32_t packed = vko::quantise_rotation(GQuat(0, 0, 0, -1));
    EXPECT_EQ(packed & 3, 3u);
    EXPECT_LT(packed, 1u << vko::ROTATION_BITS);
    const GQuat back = vko::dequantise_rotation(packed);
    EXPECT_NEAR(back.w, 1.0f, 1e-4f); // zero lands half a step off: 0.0028 per component
    EXPECT_NEAR(std::fabs(back.x) + std::fabs(back.y) + std::fabs(back.z), 0.0f, 0.01f);
}

TEST(RotationQuantiser, RandomRotationsReadBackWithinTwoHundredthsOfARadian)
{
    using vko::testing::reference_tool_output;
    std::istringstream lines(reference_tool_output("rotation_quantiser_reference.py", {"random", "2000", "7"}));
    // The first argument selects what the tool does; eight numbers per rotation follow, the
    // original and then the one read back.
    std::vector<std::string> pairs = {"distance"};
    GQuat q;
    while (lines >> q.x >> q.y >> q.z >> q.w) {
        const GQuat back = vko::dequantise_rotation(vko::quantise_rotation(q));
        for (float c : {q.x, q.y, q.z, q.w, back.x, back.y, back.z, back.w})
            pairs.push_back(std::to_string(c));
    }
    // Stops here if the tool's output was short or could not be parsed.
    ASSERT_EQ(pairs.size(), 1 + 2000 * 8u);
    std::istringstream angles(reference_tool_output("rotation_quantiser_reference.py", pairs));
    double angle = 0, worst = 0;
    int count = 0;
    while (angles >> angle) {
        worst = std::max(worst, angle);
        ++count;
    }
    // Without this count, empty output would leave worst at 0 and pass the check below.
    EXPECT_EQ(count, 2000);
    EXPECT_LT(worst, 0.02);
}

} // namespace
