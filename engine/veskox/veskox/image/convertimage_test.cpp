/*
 * Checks the pixel format table, the byte counts derived from it and convert_image, mostly with
 * tables of cases. Source bytes are written out by hand or packed by small block encoders,
 * converted into a guarded buffer sized by image_bytes, and compared with the expected pixels.
 * Rescaling pairs are compared with rescale_by_tables instead, so a fast path may not round
 * differently. The last tests cover pairs that raise and pairs that leave zeros and a log line.
 */
#include "veskox/image/convertimage.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/imagefiles.h"
#include "veskox/image/pixelformat.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vko::testing::GuardedBuffer;
using vko::testing::pixel_bytes;

// Each channel becomes levels@shift, or a dash when it has no levels, so one string comparison
// covers a whole table row: "2 3 2@15 32@10 32@5 32@0" is two bytes, category 3 and a 1-bit alpha
// at bit 15.
std::string describe(const vko::PixelFormat &f)
{
    std::string out = std::to_string(f.bytes_per_pixel) + " " + std::to_string(f.category);
    for (const vko::PixelChannel &c : f.channels)
        out += c.levels ? " " + std::to_string(c.levels) + "@" + std::to_string(c.shift) : " -";
    return out;
}

TEST(PixelFormat, TableGivesBytesCategoryAndChannelsOfEveryFormat)
{
    // bytes, category, then alpha (luminance, index), red, green, blue.
    const char *const expected[] = {
        "1 0 256@0 - - -",          "1 1 256@0 - - -",          "1 2 - 8@5 8@2 4@0",
        "2 2 - 32@11 64@5 32@0",    "2 2 - 32@10 32@5 32@0",    "2 3 2@15 32@10 32@5 32@0",
        "2 2 - 16@8 16@4 16@0",     "2 3 16@12 16@8 16@4 16@0", "2 3 256@8 8@5 8@2 4@0",
        "3 2 - 256@16 256@8 256@0", "4 2 - 256@16 256@8 256@0", "4 3 256@24 256@16 256@8 256@0",
        "1 4 256@0 - - -",          "2 4 256@0 256@8 - -",      "2 6 - - - -",
        "2 6 - - - -",              "4 6 - - - -",              "8 6 - - - -",
        "16 6 - - - -",             "4 6 - - - -",              "1 5 - - - -",
        "1 5 - - - -",              "1 5 - - - -",              "1 5 - - - -",
        "1 5 - - - -",              "1 5 - - - -",              "1 5 - - - -",
        "4 0 - - - -",              "4 0 - - - -",
    };
    // A format added without its row here stops the build instead of making the loop read past the
    // array.
    static_assert(std::size(expected) == vko::PIXEL_FORMAT_COUNT);
    for (uint32_t format = 0; format < vko::PIXEL_FORMAT_COUNT; ++format) {
        SCOPED_TRACE(format);
        EXPECT_EQ(describe(vko::pixel_format(format)), expected[format]);
    }
    // Numbers past the table, 29 being the first, must fall back to zero bytes and category 6, the
    // one convert_image refuses.
    for (uint32_t outside : {29u, 31u, vko::PIXEL_FORMAT_UNKNOWN, 1000u}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(describe(vko::pixel_format(outside)), "0 6 - - - -");
    }
}

TEST(PixelFormat, ImageBytesCountBlocksForCompressedFormats)
{
    struct Case {
        uint32_t format, width, height;
        uint64_t bytes;
    };
    // Compressed sides round up to whole 4-pixel blocks: 5 x 9 in DXT3 is 2 x 3 blocks of 16
    // bytes, 96 in all. In the last case the pixel count still fits 64 bits; the 16 bytes per
    // pixel overflow it.
    const Case cases[] = {
        {vko::PIXEL_FORMAT_DXT1, 8, 2, 16},  // 2 x 1 blocks of 8 bytes
        {vko::PIXEL_FORMAT_DXT5, 8, 2, 32},
        {vko::PIXEL_FORMAT_DXT1, 1, 1, 8},
        {vko::PIXEL_FORMAT_DXT3, 5, 9, 96},
        {vko::PIXEL_FORMAT_ATI2, 4, 4, 16},
        {vko::PIXEL_FORMAT_R8G8B8, 3, 2, 18},
        {vko::PIXEL_FORMAT_A32B32G32R32F, 2, 2, 64},
        {vko::PIXEL_FORMAT_A8R8G8B8, 0, 7, 0},
        {vko::PIXEL_FORMAT_DXT1, 0, 7, 0},
        {vko::PIXEL_FORMAT_UNKNOWN, 4, 4, 0},
        {vko::PIXEL_FORMAT_A32B32G32R32F, 0xFFFFFFFF, 0xFFFFFFFF, UINT64_MAX},  // saturates, never wraps
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(vko::image_bytes(c.format, c.width, c.height), c.bytes);
    }
}

struct ConversionCase {
    std::string name;
    uint32_t from, to, width, height;
    std::vector<uint8_t> source;
    std::vector<uint8_t> expected;
};

// Takes two digits a byte; an odd last digit is dropped, and stoul throws when a pair holds no
// number.
std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    for (size_t k = 0; k + 1 < text.size(); k += 2)
        out.push_back(uint8_t(std::stoul(text.substr(k, 2), nullptr, 16)));
    return out;
}

// A DXT colour block: endpoints, then the 2-bit index of each of the 16 pixels.
std::string colour_block(uint16_t c0, uint16_t c1, std::vector<unsigned> indices)
{
    indices.resize(16, 0);
    uint32_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= indices[i] << (2 * i);
    char text[17];
    // The block is little-endian, so each endpoint prints its low byte first and the index word is
    // swapped before printing. Indices 0, 1, 2, 3 give bits 0xE4 and the text "e4000000".
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%08x", c0 & 255, c0 >> 8, c1 & 255, c1 >> 8,
                  __builtin_bswap32(bits));
    return text;
}

// A DXT5 alpha block: endpoints, then the 3-bit index of each pixel.
std::string alpha_block(uint8_t a0, uint8_t a1, std::vector<unsigned> indices)
{
    indices.resize(16, 0);
    // Sixteen 3-bit indices take 48 bits, hence the 64-bit word and the cast before the shift.
    uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= uint64_t(indices[i]) << (3 * i);
    std::string out;
    char byte[3];
    for (uint8_t b : {a0, a1}) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    // The low six bytes go out lowest first. Indices 0, 1, 0, 0, 2, 7 make 0x3A008, written as
    // "08a003000000".
    for (int k = 0; k < 6; ++k) {
        std::snprintf(byte, sizeof byte, "%02x", unsigned(bits >> (8 * k) & 255));
        out += byte;
    }
    return out;
}

// Rescaling cuts the fraction off, so the highest source level need not reach the highest
// destination level. From 8 to 5 bits the step is 7967, and 255 x 7967 / 65536 is 30.99, giving
// 30. From 5 to 8 bits the step is 539086 and 31 gives 254, while from 6 bits it is 265265 and 63
// gives 255: hence 0xFFFEFFFE for white.
std::vector<ConversionCase> conversion_cases()
{
    using namespace vko;
    // The first endpoint is the larger number, which selects four colours. Indices 2 and 3 mix
    // thirds of 255, 0xAA and 0x55, though the endpoints themselves come out as 0xFE.
    const std::string red_to_blue = colour_block(0xF800, 0x001F, {0, 1, 2, 3});
    // With the first endpoint not larger, index 2 is the midpoint and index 3 transparent black.
    // The midpoint shows red 0xFF where the endpoints show 0xFE.
    const std::string equal_reds = colour_block(0xF800, 0xF800, {0, 1, 2, 3});
    const std::string white = colour_block(0xFFFF, 0xFFFF, {});
    // The DXT3 bytes f0 f8 are read low nibble first: alphas 0, F, 8, F. A block row has four
    // indices even when the image is 2 wide, so the second row of the 2 x 2 case starts at index
    // 4. With endpoints 255 and 0, index 2 is 6/7 of 255, 0xDB. In the last case index 7 keeps
    // alpha 1, while index 1, also 255, is multiplied by a step of 257 to 65535, just short of
    // 65536, and gives 0.
    return {
        // Rescaling: step = round((D - 1) x 65536 / (S - 1)).
        {"8-bit red 255 and 128 into 5 bits", 11, 3, 2, 1, pixel_bytes(11, {0xFFFF0000, 0xFF800000}),
         pixel_bytes(3, {30 << 11, 15 << 11})},
        {"5-bit 31 and 6-bit 63 into 8 bits", 3, 11, 1, 1, pixel_bytes(3, {0xFFFF}), pixel_bytes(11, {0xFFFEFFFE})},
        {"colour with alpha drops alpha", 11, 10, 2, 1, pixel_bytes(11, {0x80112233, 0x00FFFFFF}),
         pixel_bytes(10, {0x00112233, 0x00FFFFFF})},
        {"colour gets the highest alpha", 10, 11, 2, 1, pixel_bytes(10, {0x00112233, 0xAB445566}),
         pixel_bytes(11, {0xFF112233, 0xFF445566})},
        {"8-bit channels copy unchanged", 9, 10, 2, 1, pixel_bytes(9, {0x010203, 0xFEFDFC}),
         pixel_bytes(10, {0x010203, 0xFEFDFC})},
        {"grey into red, green and blue", 0, 10, 3, 1, pixel_bytes(0, {0x00, 0x5A, 0xFF}),
         pixel_bytes(10, {0x000000, 0x5A5A5A, 0xFFFFFF})},
        {"grey into colour with alpha", 0, 11, 2, 1, pixel_bytes(0, {0x5A, 0x07}),
         pixel_bytes(11, {0xFF5A5A5A, 0xFF070707})},
        {"1-bit alpha and 5-bit colour", 5, 11, 2, 1, pixel_bytes(5, {0x8000 | 31 << 10, 16 << 5}),
         pixel_bytes(11, {0xFFFE0000, 0x00008300})},
        {"4-bit channels", 7, 11, 1, 1, pixel_bytes(7, {0xF18F}), pixel_bytes(11, {0xFF1188FF})},
        {"3-3-2 colour into 4-4-4-4, 7 of 8 levels giving 14 of 16", 2, 7, 1, 1, pixel_bytes(2, {0xFF}),
         pixel_bytes(7, {0xFEEF})},
        // Constant fills.
        {"grey to alpha fills 255", 0, 1, 3, 1, pixel_bytes(0, {1, 2, 3}), pixel_bytes(1, {255, 255, 255})},
        {"colour to alpha fills 255", 9, 1, 2, 1, pixel_bytes(9, {1, 2}), pixel_bytes(1, {255, 255})},
        {"alpha to colour fills 0", 1, 9, 2, 1, pixel_bytes(1, {7, 8}), pixel_bytes(9, {0, 0})},
        // Blocks.
        {"DXT1 four colours", PIXEL_FORMAT_DXT1, 11, 4, 1, hex(red_to_blue),
         pixel_bytes(11, {0xFFFE0000, 0xFF0000FE, 0xFFAA0055, 0xFF5500AA})},
        {"DXT1 equal endpoints take three colours and transparent black", PIXEL_FORMAT_DXT1, 11, 4, 1,
         hex(equal_reds), pixel_bytes(11, {0xFFFE0000, 0xFFFE0000, 0xFFFF0000, 0x00000000})},
        {"DXT1 without alpha", PIXEL_FORMAT_DXT1, 10, 4, 1, hex(equal_reds),
         pixel_bytes(10, {0xFE0000, 0xFE0000, 0xFF0000, 0x000000})},
        {"DXT3 explicit alpha", PIXEL_FORMAT_DXT3, 11, 4, 1, hex("f0f8000000000000" + white),
         pixel_bytes(11, {0x00FEFFFE, 0xFFFEFFFE, 0x88FEFFFE, 0xFFFEFFFE})},
        {"DXT2 decodes as DXT3", PIXEL_FORMAT_DXT2, 11, 4, 1, hex("f0f8000000000000" + white),
         pixel_bytes(11, {0x00FEFFFE, 0xFFFEFFFE, 0x88FEFFFE, 0xFFFEFFFE})},
        {"DXT5 of 2 x 2 writes four pixels, eight alphas", PIXEL_FORMAT_DXT5, 11, 2, 2,
         hex(alpha_block(255, 0, {0, 1, 0, 0, 2, 7}) + white),
         pixel_bytes(11, {0xFFFEFFFE, 0x00FEFFFE, 0xDBFEFFFE, 0x24FEFFFE})},
        {"DXT5 six alphas with 0 and the highest", PIXEL_FORMAT_DXT5, 11, 4, 1,
         hex(alpha_block(0, 255, {2, 5, 6, 7}) + white),
         pixel_bytes(11, {0x33FEFFFE, 0xCCFEFFFE, 0x00FEFFFE, 0xFFFEFFFE})},
        {"DXT5 highest alpha survives a 1-bit alpha", PIXEL_FORMAT_DXT5, 5, 2, 1,
         hex(alpha_block(0, 255, {7, 1}) + white), pixel_bytes(5, {0xFFFF, 0x7FFF})},
    };
}

TEST(ConvertImage, CasesGiveTheirPixelsAndWriteNothingBeyond)
{
    for (const ConversionCase &c : conversion_cases()) {
        SCOPED_TRACE(c.name);
        GuardedBuffer out(vko::image_bytes(c.to, c.width, c.height));
        // Catches a case whose expected bytes do not fit its format and sides before the
        // conversion runs.
        ASSERT_EQ(out.contents().size(), c.expected.size());
        vko::convert_image(c.source.data(), out.data(), c.from, c.to, c.width, c.height);
        EXPECT_EQ(out.contents(), c.expected);
        EXPECT_TRUE(out.guard_intact());
    }
}

// Every pixel value of the 16-bit layouts, and bytes of every value with
// noise between them for the others.
std::vector<uint8_t> every_pixel(uint32_t format, size_t pixels)
{
    const uint32_t bytes = vko::bytes_per_pixel(format);
    std::vector<uint8_t> out(pixels * bytes);
    uint32_t seed = 7;
    for (size_t i = 0; i < pixels; ++i) {
        seed = seed * 1664525 + 1013904223;
        // Two-byte pixels are the counter itself, so 65536 of them cover every value. Other
        // formats start with 256 pixels whose bytes are all equal, such as 0x5A5A5A5A, and go on
        // with noise that mixes the channels. The seed's fixed start keeps the noise the same on
        // every run.
        const uint32_t value = bytes == 2 ? uint32_t(i) : i < 256 ? uint32_t(i) * 0x01010101u : seed;
        for (uint32_t k = 0; k < bytes; ++k)
            out[i * bytes + k] = uint8_t(value >> (8 * k));
    }
    return out;
}

// Source 1 is left out because alpha into colour is a constant fill, not a rescaling. Pairs of a
// format with itself are in, so they too must equal the table's result.
TEST(ConvertImage, EveryRescaledPairMatchesTheTablePath)
{
    // The sources with channels and the colour destinations: the rescaling
    // rule's pairs, the specialised ones among them. Odd counts leave tails
    // that no vector step covers.
    const uint32_t sources[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (size_t pixels : {size_t(65536), size_t(13)}) {
        for (uint32_t from : sources) {
            const std::vector<uint8_t> source = every_pixel(from, pixels);
            for (uint32_t to = 2; to <= 11; ++to) {
                SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to) + ", " + std::to_string(pixels));
                const size_t bytes = pixels * vko::bytes_per_pixel(to);
                GuardedBuffer out(bytes);
                std::vector<uint8_t> expected(bytes);
                vko::convert_image(source.data(), out.data(), from, to, uint32_t(pixels), 1);
                vko::image_detail::rescale_by_tables(source.data(), expected.data(), from, to, pixels);
                EXPECT_EQ(out.contents(), expected);
                EXPECT_TRUE(out.guard_intact());
            }
        }
    }
}

TEST(ConvertImage, BlocksPastTheEdgesWriteOnlyPixelsInside)
{
    // 5 x 5 pixels take 2 x 2 blocks; block k has colour index k everywhere.
    std::string blocks;
    // Blocks lie row by row: block 1 is right of block 0, block 2 below it. Pixel (4, 1) is
    // therefore in block 1 and blue, 0xFF0000FE.
    for (unsigned k = 0; k < 4; ++k)
        blocks += colour_block(0xF800, 0x001F, std::vector<unsigned>(16, k));
    // The four blocks describe 64 pixels but there is room for 25, so writing an edge block whole
    // would reach a neighbouring row or the guard.
    GuardedBuffer out(5 * 5 * 4);
    vko::convert_image(hex(blocks).data(), out.data(), vko::PIXEL_FORMAT_DXT1, 11, 5, 5);
    const uint32_t colours[4] = {0xFFFE0000, 0xFF0000FE, 0xFFAA0055, 0xFF5500AA};
    for (uint32_t y = 0; y < 5; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            EXPECT_EQ(out.pixel(5 * y + x), colours[(y / 4) * 2 + x / 4]);
        }
    }
    EXPECT_TRUE(out.guard_intact());
}

TEST(ConvertImage, FormatsWithoutConversionRaiseTheCategoryCheck)
{
    const uint8_t pixels[64] = {};
    uint8_t out[64];
    struct Case {
        uint32_t from, to;
        const char *text;
    };
    // 18 to 14 has no supported side and must name the source, since that check comes first.
    // PIXEL_FORMAT_UNKNOWN and 30 lie outside the table and fail through its fallback category.
    const Case cases[] = {
        {14, 11, "category[sf] != NOT_IMPLEMENTED Source format for conversion not supported"},
        {11, 14, "category[df] != NOT_IMPLEMENTED Destination format for conversion not supported"},
        {18, 14, "category[sf] != NOT_IMPLEMENTED Source format for conversion not supported"},
        {vko::PIXEL_FORMAT_UNKNOWN, 11, "category[sf] != NOT_IMPLEMENTED Source format for conversion not supported"},
        {10, 30, "category[df] != NOT_IMPLEMENTED Destination format for conversion not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        const std::string message = vko::testing::message_of<vko::ErrorWithCStack>(
            [&] { vko::convert_image(pixels, out, c.from, c.to, 2, 2); });
        // Only the two ends are compared, so what stands between them, such as a line number, may
        // change.
        EXPECT_THAT(message, ::testing::StartsWith("ImageProducer:"));
        EXPECT_THAT(message, ::testing::EndsWith(c.text));
    }
}

TEST(ConvertImage, PairsNoRuleConvertsGiveZerosAndOneErrorLine)
{
    struct Case {
        uint32_t from, to;
    };
    // Grey to itself is here too: equal formats get no shortcut copy, so a caller has to copy by
    // itself, as DDSImageParser::read does.
    const Case cases[] = {
        {12, 11},                    // palette source
        {13, 10},
        {11, 12},                    // palette destination
        {11, vko::PIXEL_FORMAT_DXT5},  // compressed destination: its own block size
        {10, vko::PIXEL_FORMAT_DXT1},
        {1, 11},                     // alpha to colour with alpha
        {vko::PIXEL_FORMAT_DXT4, 11},
        {vko::PIXEL_FORMAT_ATI2, 11},
        {21, 11},
        {vko::PIXEL_FORMAT_DXT5, 10},  // DXT with alpha into colour without
        {vko::PIXEL_FORMAT_DXT1, 1},
        {27, 10},                    // a device luminance format has no channel to rescale
        {0, 0},
    };
    // Non-zero source bytes make a stray copy show up against the expected zeros.
    std::vector<uint8_t> source(256, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        GuardedBuffer out(vko::image_bytes(c.to, 4, 4));
        // Made anew for each case and before the call, so the text compared below is that call's
        // output alone and a second line would fail it.
        vko::testing::ChannelCapture err(vko::ERR);
        vko::convert_image(source.data(), out.data(), c.from, c.to, 4, 4);
        EXPECT_EQ(out.contents(), std::vector<uint8_t>(vko::image_bytes(c.to, 4, 4), 0));
        EXPECT_TRUE(out.guard_intact());
        EXPECT_EQ(err.text(), "[ImageProducer] No conversion from pixel format " + std::to_string(c.from) + " to " +
                                  std::to_string(c.to) + ": the image is left black\n");
    }
}

} // namespace
