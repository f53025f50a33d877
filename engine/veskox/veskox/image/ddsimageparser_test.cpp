/*
 * Builds DDS files in memory, or loads finished ones, opens them with DDSImageParser and reads
 * surfaces into guarded buffers. The generated ARGB chains carry their level or surface number and
 * the pixel's position, so a wrong offset, level or face shows up as a wrong colour. open() takes
 * in the header alone; select_face() then sets the face that later reads use, and read() picks the
 * level from the requested size. A missing face or a truncated surface therefore fails in read(),
 * not in open().
 */
#include "veskox/image/ddsimageparser.h"

#include "tests/support/errortext.h"
#include "tests/support/imagefiles.h"
#include "tests/support/imageparsing.h"
#include "tests/support/memoryarchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vko::DDSImageParser;
using vko::ImageInfo;
using vko::testing::GuardedBuffer;

// Unset members stay zero, so {code("DXT1")} describes a compressed file, and the masks matter
// only for layouts without a known code.
struct PixelLayout {
    uint32_t four_cc = 0;
    uint32_t bit_count = 0;
    uint32_t red = 0, green = 0, blue = 0, alpha = 0;
};

// The first letter is the lowest byte, as in the file: "DXT1" is 0x31545844.
constexpr uint32_t code(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

const PixelLayout ARGB = {0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

void put32(std::string &out, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out += char(v >> (8 * k));
}

// A DDS file: the 128 bytes of magic and header, then the surfaces.
std::string dds(uint32_t width, uint32_t height, uint32_t mip_count, const PixelLayout &layout,
                const std::string &surfaces, bool cube = false)
{
    // Four bytes of magic, seven words, 44 zero bytes and thirteen words make 128. Their order
    // fixes the offsets the parser reads: height at 12, width at 16, the mip count at 28, the code
    // at 84 and the cube flag, bit 0x200 of 0xFE00, at 112.
    std::string out = "DDS ";
    for (uint32_t v : {124u, 0x1007u, height, width, 0u, 0u, mip_count})
        put32(out, v);
    out.append(44, '\0');
    for (uint32_t v : {32u, layout.four_cc ? 4u : 0x41u, layout.four_cc, layout.bit_count, layout.red, layout.green,
                       layout.blue, layout.alpha, 0x1000u, cube ? 0xFE00u : 0u, 0u, 0u, 0u})
        put32(out, v);
    return out + surfaces;
}

// Pixel k of a level: the level in the red channel, k in green and blue.
std::string argb_level(uint32_t width, uint32_t height, uint32_t level)
{
    std::string out;
    for (uint32_t k = 0; k < width * height; ++k)
        put32(out, 0xFF000000 | level << 16 | k);
    return out;
}

// Sides stop at one pixel as in the parser: 8 x 2 goes on with 4 x 1, 2 x 1 and 1 x 1.
std::string argb_chain(uint32_t width, uint32_t height, uint32_t levels)
{
    std::string out;
    for (uint32_t level = 0; level < levels; ++level)
        out += argb_level(std::max(1u, width >> level), std::max(1u, height >> level), level);
    return out;
}

DDSImageParser opened(const std::string &bytes, const std::string &name = "test.dds")
{
    return vko::testing::opened_parser<DDSImageParser>(bytes, name);
}

using vko::testing::described;

TEST(DDSImageParser, CompressorFilesDecodeAsItsOwnDecompressorDoes)
{
    struct Case {
        const char *name;
        uint32_t format;
        int tolerance;  // levels per channel
    };
    // Block formats are decoded and get a tolerance of 2. The "argb" file is already in the
    // requested format, so its bytes are copied and must match exactly.
    const Case cases[] = {{"dxt1", 20, 2}, {"dxt3", 23, 2}, {"dxt5", 25, 2}, {"argb", 11, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DDSImageParser parser = opened(vko::testing::image_fixture(std::string(c.name) + ".dds"));
        EXPECT_EQ(described(parser), (ImageInfo{c.format, 10, 6, 0, 1}));
        EXPECT_EQ(parser.face_count(), 1u);
        EXPECT_FALSE(parser.is_dynamic());
        GuardedBuffer out(10 * 6 * 4);
        parser.read(out.data(), nullptr, ImageInfo{11, 10, 6, 40, 0});
        EXPECT_TRUE(out.guard_intact());
        const std::string expected = vko::testing::image_fixture(std::string(c.name) + ".rgba");
        ASSERT_EQ(expected.size(), 240u);
        for (size_t i = 0; i < 60; ++i) {
            const uint32_t v = out.pixel(i);
            // The fixture stores red, green, blue, alpha, while a format 11 pixel holds alpha in
            // its top byte, so the channels are reordered.
            const int got[4] = {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255), int(v >> 24)};
            for (int channel = 0; channel < 4; ++channel) {
                SCOPED_TRACE("pixel " + std::to_string(i) + " channel " + std::to_string(channel));
                // The cast to uint8_t keeps bytes above 127 from turning negative where char is
                // signed.
                EXPECT_LE(std::abs(got[channel] - int(uint8_t(expected[4 * i + channel]))), c.tolerance);
            }
        }
    }
}

TEST(DDSImageParser, CubeMapsLayTheirSurfacesOutFaceByFace)
{
    DDSImageParser compressed = opened(vko::testing::image_fixture("cube_dxt1.dds"));
    EXPECT_EQ(described(compressed), (ImageInfo{20, 4, 4, 0, 3}));
    EXPECT_EQ(compressed.level_count(), 3u);
    EXPECT_EQ(compressed.face_count(), 6u);
    compressed.select_face(1);
    // Each of the three levels is one 8-byte block, 24 bytes a face, so this one starts at 128 +
    // 24 + 8 = 160.
    GuardedBuffer face1(2 * 2 * 4);
    compressed.read(face1.data(), nullptr, ImageInfo{11, 2, 2, 0, 0});
    const uint32_t v = face1.pixel(3);
    EXPECT_NEAR(int(v >> 16 & 255), 40, 4);  // the face's colour, rgb(40, 215, 28)
    EXPECT_NEAR(int(v >> 8 & 255), 215, 4);
    EXPECT_NEAR(int(v & 255), 28, 4);

    // Surface s = face x 3 + level: s in green, the pixel's number in blue.
    std::string surfaces;
    for (uint32_t s = 0; s < 18; ++s) {
        const uint32_t level = s % 3;
        // Levels of 16, 4 and 1 pixels make 84 bytes a face.
        for (uint32_t k = 0; k < (16u >> (2 * level)); ++k)
            put32(surfaces, 0xFF000000 | s << 8 | k);
    }
    DDSImageParser cube = opened(dds(4, 4, 3, ARGB, surfaces, true));
    // One parser serves all eighteen reads: each finds its surface from the file's start, so
    // nothing depends on where the last read stopped.
    for (uint32_t face = 0; face < 6; ++face) {
        cube.select_face(face);
        for (uint32_t level = 0; level < 3; ++level) {
            SCOPED_TRACE("face " + std::to_string(face) + " level " + std::to_string(level));
            const uint32_t side = 4 >> level;
            GuardedBuffer out(side * side * 4);
            cube.read(out.data(), nullptr, ImageInfo{11, side, side, 0, 0});
            for (uint32_t k = 0; k < side * side; ++k)
                EXPECT_EQ(out.pixel(k), 0xFF000000 | (face * 3 + level) << 8 | k);
            EXPECT_TRUE(out.guard_intact());
        }
    }
}

TEST(DDSImageParser, BlockLevelsTakeWholeBlocksEachWay)
{
    // 8 x 2 takes 2 x 1 blocks of 8 bytes; the 4 x 1 level after them one block.
    const std::string red = std::string("\x00\xF8\x00\xF8", 4) + std::string(4, '\0');
    // The length is given because the literal holds zero bytes, which would end it early.
    const std::string blue = std::string("\x1F\x00\x1F\x00", 4) + std::string(4, '\0');
    // The second level starts at 128 + 16. Counting half a byte per pixel would give the first
    // level only 8 bytes and make the second read the other red block.
    DDSImageParser parser = opened(dds(8, 2, 2, {code("DXT1")}, red + red + blue));
    struct Case {
        uint32_t width, height;
        uint32_t colour;
    };
    for (const Case &c : {Case{8, 2, 0xFFFE0000}, Case{4, 1, 0xFF0000FE}}) {
        SCOPED_TRACE(c.width);
        GuardedBuffer out(c.width * c.height * 4);
        parser.read(out.data(), nullptr, ImageInfo{11, c.width, c.height, 0, 0});
        for (uint32_t k = 0; k < c.width * c.height; ++k)
            EXPECT_EQ(out.pixel(k), c.colour);
        EXPECT_TRUE(out.guard_intact());
    }
    // Asking for the file's own format copies the block undecoded: 8 bytes, though the level is
    // only 4 x 1.
    GuardedBuffer blocks(8);
    parser.read(blocks.data(), nullptr, ImageInfo{20, 4, 1, 0, 0});
    EXPECT_EQ(blocks.contents(), std::vector<uint8_t>(blue.begin(), blue.end()));
}

TEST(DDSImageParser, RequestsOfOtherSizesGetALevelAtItsOwnSizeAndNoMoreThanTheyHold)
{
    const std::string chain = dds(8, 8, 4, ARGB, argb_chain(8, 8, 4));
    const std::string single = dds(8, 8, 1, ARGB, argb_level(8, 8, 0));
    const std::string flat = dds(8, 2, 1, ARGB, argb_level(8, 2, 0));
    struct Case {
        const char *name;
        const std::string &file;
        ImageInfo requested;
        uint32_t level;  // the level whose pixels come
        uint32_t pixels;  // how many of them
    };
    // The level walk halves the larger side until it meets the wanted one. For 3 x 3 it goes 8, 4,
    // 2, sees 2 < 3 and takes the last level; 16 is above 8 at once, with the same end. With a
    // single level there is nothing to walk: 16 of its 64 pixels fit, its first two rows. The flat
    // file's 8 x 2 and the wanted 2 x 8 share the larger side and the byte count, so the whole
    // level comes.
    const Case cases[] = {
        {"a matching level", chain, {11, 4, 4, 0, 0}, 1, 16},
        {"a matching level converted", chain, {10, 2, 2, 0, 0}, 2, 4},
        {"no level matches: the last one", chain, {11, 3, 3, 0, 0}, 3, 1},
        {"no level matches, converted", chain, {10, 3, 3, 0, 0}, 3, 1},
        {"larger than the largest: the last one", chain, {11, 16, 16, 0, 0}, 3, 1},
        {"smaller than the only level: as much as fits", single, {11, 4, 4, 0, 0}, 0, 16},
        {"smaller than the only level, converted", single, {10, 4, 4, 0, 0}, 0, 16},
        {"the larger side matches, the other not", flat, {11, 2, 8, 0, 0}, 0, 16},
        {"nothing asked for", chain, {11, 0, 0, 0, 0}, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DDSImageParser parser = opened(c.file);
        GuardedBuffer out(vko::image_bytes(c.requested.format, c.requested.width, c.requested.height));
        parser.read(out.data(), nullptr, c.requested);
        const uint32_t alpha = c.requested.format == 11 ? 0xFF000000 : 0;
        for (uint32_t k = 0; k < c.pixels; ++k)
            EXPECT_EQ(out.pixel(k), alpha | c.level << 16 | k) << k;
        // Bytes the level does not fill keep the buffer's starting value: a 3 x 3 request has 36
        // bytes and gets one pixel, so 32 stay untouched.
        const std::vector<uint8_t> all = out.contents();
        EXPECT_EQ(std::vector<uint8_t>(all.begin() + 4 * c.pixels, all.end()),
                  std::vector<uint8_t>(all.size() - 4 * c.pixels, vko::testing::GUARD));
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(DDSImageParser, HeaderPixelLayoutsGiveTheirFormats)
{
    struct Case {
        const char *name;
        PixelLayout layout;
        uint32_t format;
    };
    const Case cases[] = {
        {"DXT1", {code("DXT1")}, 20},
        {"DXT2", {code("DXT2")}, 22},
        {"DXT3", {code("DXT3")}, 23},
        {"DXT4", {code("DXT4")}, 24},
        {"DXT5", {code("DXT5")}, 25},
        {"ATI2", {code("ATI2")}, 26},
        {"four floats", {116}, 18},
        {"32-bit ARGB", ARGB, 11},
        {"16-bit alpha and luminance", {0, 16, 0x00FF, 0, 0, 0xFF00}, 14},
        {"a code before the masks", {code("DXT5"), 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A mip count of zero is reported as one level. The surface bytes are filler that open()
        // does not read.
        DDSImageParser parser = opened(dds(4, 4, 0, c.layout, std::string(256, '\0')));
        EXPECT_EQ(described(parser), (ImageInfo{c.format, 4, 4, 0, 1}));
    }
}

TEST(DDSImageParser, BrokenHeadersRaiseWithTheFileName)
{
    struct Case {
        const char *name;
        std::string file;
        const char *text;
    };
    const std::string data(64, '\0');
    // Without the alpha mask no rule fits, even at 32 bits; 127 bytes is one short of magic and
    // header.
    const Case cases[] = {
        {"24-bit RGB", dds(4, 4, 1, {0, 24, 0xFF0000, 0xFF00, 0xFF, 0}, data), "Has an unrecognized DDS file type."},
        {"32 bits without alpha", dds(4, 4, 1, {0, 32, 0xFF0000, 0xFF00, 0xFF, 0}, data),
         "Has an unrecognized DDS file type."},
        {"an unknown code", dds(4, 4, 1, {code("DXT9")}, data), "Has an unrecognized DDS file type."},
        {"shorter than a header", dds(4, 4, 1, ARGB, "").substr(0, 127), "Has a broken DDS header."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is built by hand so that open() runs inside message_of. The name is set
        // first, since the message starts with it.
        DDSImageParser parser(vko::testing::file_archive(c.file, "broken.dds"));
        parser.set_file_name("broken.dds");
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { parser.open(); }),
                  std::string("broken.dds") + c.text);
        // open() stores its findings only after the format is known, so a failed one leaves the
        // default values.
        EXPECT_EQ(described(parser), ImageInfo());
    }
}

// The magic and the header's size field are not checked, and the mip count
// is taken as it stands, more levels than the sides allow included: the
// levels past one pixel are one pixel each, laid out one after the other.
TEST(DDSImageParser, HeadersAreTakenAsTheyStand)
{
    std::string no_magic = dds(4, 4, 1, ARGB, argb_level(4, 4, 0));
    no_magic[3] = 'X';
    std::string short_size = dds(4, 4, 1, ARGB, argb_level(4, 4, 0));
    short_size[4] = 100;
    const std::string four_levels = dds(4, 4, 4, ARGB, argb_chain(4, 4, 4));
    // Claims 4294967295 levels but holds the pixels of four, so only requests whose walk stops
    // within those can be read.
    const std::string every_level = dds(8, 2, 0xFFFFFFFF, ARGB, argb_chain(8, 2, 4));
    // Sides of zero count as one pixel at every level, so each level has 4 bytes.
    const std::string no_sides = dds(0, 0, 2, ARGB, argb_chain(1, 1, 2));
    struct Case {
        const char *name;
        const std::string &file;
        ImageInfo described;
        ImageInfo requested;
        uint32_t level;  // the level whose pixels come
        uint32_t pixels;
    };
    // Four levels of 4 x 4 have sides 4, 2, 1, 1: a 1 x 1 request stops at level 2, the first
    // match, and 3 x 3 ends at the last. With sides of zero, a 1 x 1 request finds 0 < 1 and takes
    // the last level, while 0 x 0 matches at level 0 and has no room for a pixel.
    const Case cases[] = {
        {"no magic", no_magic, {11, 4, 4, 0, 1}, {11, 4, 4, 0, 0}, 0, 16},
        {"a header of 100 bytes", short_size, {11, 4, 4, 0, 1}, {11, 4, 4, 0, 0}, 0, 16},
        {"4 levels of 4 x 4: the last one pixel again", four_levels, {11, 4, 4, 0, 4}, {11, 3, 3, 0, 0}, 3, 1},
        {"4 levels of 4 x 4: a size that is there", four_levels, {11, 4, 4, 0, 4}, {11, 1, 1, 0, 0}, 2, 1},
        {"every level there is: the first", every_level, {11, 8, 2, 0, 0xFFFFFFFF}, {11, 8, 2, 0, 0}, 0, 16},
        {"every level there is: 1 x 1", every_level, {11, 8, 2, 0, 0xFFFFFFFF}, {11, 1, 1, 0, 0}, 3, 1},
        {"levels of no size", no_sides, {11, 0, 0, 0, 2}, {11, 1, 1, 0, 0}, 1, 1},
        {"levels of no size, nothing asked for", no_sides, {11, 0, 0, 0, 2}, {11, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DDSImageParser parser = opened(c.file);
        EXPECT_EQ(described(parser), c.described);
        GuardedBuffer out(vko::image_bytes(c.requested.format, c.requested.width, c.requested.height));
        parser.read(out.data(), nullptr, c.requested);
        for (uint32_t k = 0; k < c.pixels; ++k)
            EXPECT_EQ(out.pixel(k), 0xFF000000 | c.level << 16 | k) << k;
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(DDSImageParser, SurfacesBeyondTheFileRaiseBeforeTheyAreRead)
{
    struct Case {
        const char *name;
        std::string file;
        uint32_t face;
        ImageInfo requested;
    };
    // The first level needs 256 bytes and has 255; face 5 of the second file would start at its
    // very end, 208. The DXT5 size reaches the limit of 64 bits, where adding the offset of 128
    // would wrap to 127 and pass, so the sums are 128 bits wide. The image of no bytes is refused
    // before memory for its 65535 x 65535 pixels is taken.
    const Case cases[] = {
        {"a level cut short", dds(8, 8, 1, ARGB, std::string(255, '\0')), 0, {11, 8, 8, 0, 0}},
        {"a last face missing", dds(2, 2, 1, ARGB, std::string(5 * 16, '\0'), true), 5, {11, 2, 2, 0, 0}},
        {"a side of four billion", dds(0xFFFFFFFF, 0xFFFFFFFF, 1, {code("DXT5")}, std::string(64, '\0')), 0,
         {11, 4, 4, 0, 0}},
        {"an image of no bytes", dds(65535, 65535, 1, ARGB, ""), 0, {10, 1, 1, 0, 0}},
        // Four billion one-pixel levels: the last one and every level of a
        // second face lie far past the end, and finding them walks none.
        {"the last of every level there is", dds(8, 2, 0xFFFFFFFF, ARGB, argb_chain(8, 2, 4)), 0, {11, 3, 3, 0, 0}},
        {"a second face of every level there is", dds(8, 2, 0xFFFFFFFF, ARGB, argb_chain(8, 2, 4), true), 1,
         {11, 8, 2, 0, 0}},
        {"levels of a side of four billion", dds(0xFFFFFFFF, 1, 0xFFFFFFFF, {code("DXT1")}, std::string(64, '\0'), true), 5,
         {11, 2, 1, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DDSImageParser parser = opened(c.file, "short.dds");
        parser.select_face(c.face);
        GuardedBuffer out(vko::image_bytes(c.requested.format, c.requested.width, c.requested.height));
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>(
                      [&] { parser.read(out.data(), nullptr, c.requested); }),
                  "short.ddsHas a surface beyond the end of the file.");
        EXPECT_TRUE(out.guard_intact());
    }
}

// select_face() stores any number; read() compares it with the face count, so the failure comes
// from there.
TEST(DDSImageParser, FacesAndFormatsTheFileLacksFailTheirChecks)
{
    const std::string cube = dds(2, 2, 1, ARGB, std::string(6 * 16, '\0'), true);
    const std::string flat = dds(2, 2, 1, {0, 16, 0x00FF, 0, 0, 0xFF00}, "\x01\x02\x03\x04\x05\x06\x07\x08");
    struct Case {
        const char *name;
        const std::string &file;
        uint32_t face;
        uint32_t format;
        const char *pattern;
    };
    // The third case passes the parser's own checks and fails in convert_image, hence the other
    // source name in its message.
    const Case cases[] = {
        {"a seventh face", cube, 6, 11, "DDSImageParser:[0-9]+ _face < _faces No such face or level"},
        {"a second face of a flat image", flat, 1, 14,
         "DDSImageParser:[0-9]+ _face < _faces No such face or level"},
        {"alpha and luminance converted", flat, 0, 11,
         "ImageProducer:[0-9]+ category\\[sf\\] != NOT_IMPLEMENTED Source format for conversion not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DDSImageParser parser = opened(c.file);
        parser.select_face(c.face);
        GuardedBuffer out(16);
        EXPECT_THAT(vko::testing::message_of<vko::ErrorWithCStack>(
                        [&] { parser.read(out.data(), nullptr, ImageInfo{c.format, 2, 2, 0, 0}); }),
                    ::testing::MatchesRegex(c.pattern));
    }
    // The file that could not be converted still reads in its own format, because then
    // convert_image is not called.
    DDSImageParser own = opened(flat);
    GuardedBuffer out(8);
    own.read(out.data(), nullptr, ImageInfo{14, 2, 2, 0, 0});
    EXPECT_EQ(out.contents(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Without an archive open() fails its input check before it reads anything. The pattern has to
    // match the whole message, so its closing space means that this check adds no text.
    DDSImageParser none;
    EXPECT_THAT(vko::testing::message_of<vko::ErrorWithCStack>([&] { none.open(); }),
                ::testing::MatchesRegex("DDSImageParser:[0-9]+ bool\\(_archive\\) "));
}

} // namespace
