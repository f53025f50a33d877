/*
 * Tests the Targa parser against ImageMagick's decoding of fixture files, against small files
 * assembled in memory, and against the ImageMagick tools run on a saved file. Most tests build
 * bytes with targa(), open them through opened(), and read into a GuardedBuffer, whose guard is
 * checked afterwards for writes outside the destination. Failures are compared by their full
 * message text. The last test needs the compare and identify programs on the machine.
 */
#include "veskox/image/targaimageparser.h"

#include "platform/process.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/imagefiles.h"
#include "tests/support/imageparsing.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/tempdir.h"
#include "veskox/utility/debugstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using vko::ImageInfo;
using vko::TargaImageParser;
using vko::testing::GuardedBuffer;

TargaImageParser opened(const std::string &bytes, const std::string &name = "test.tga")
{
    return vko::testing::opened_parser<TargaImageParser>(bytes, name);
}

using vko::testing::described;

// The bytes of a Targa file; a colour map is given as its stored bytes.
std::string targa(uint8_t type, uint8_t depth, uint8_t descriptor, uint16_t width, uint16_t height,
                  const std::vector<uint8_t> &pixels, uint8_t map_entry_size = 0, uint16_t map_first = 0,
                  const std::vector<uint8_t> &map = {}, const std::string &id = "")
{
    // The inverse of the parser's sum: 6 bytes of 15-bit entries give 6 / 2 = 3 entries. An entry
    // size of 0 means no map and avoids dividing by zero; any other size must be at least 7, or
    // the divisor becomes 0.
    const uint16_t map_length = map_entry_size ? uint16_t(map.size() / ((map_entry_size + 1) / 8)) : 0;
    // Follows the header byte by byte. The four zeros fill bytes 8 to 11, which puts the width at
    // byte 12. The list form also keeps zero bytes, where a C string would end at the first one.
    std::string out = {char(id.size()), char(map_entry_size ? 1 : 0), char(type),
                       char(map_first & 255), char(map_first >> 8), char(map_length & 255), char(map_length >> 8),
                       char(map_entry_size), 0, 0, 0, 0,
                       char(width & 255), char(width >> 8), char(height & 255), char(height >> 8),
                       char(depth), char(descriptor)};
    // Identification, map, pixels: the order in which skip_to_pixels() walks the file.
    out += id;
    out.append(map.begin(), map.end());
    out.append(pixels.begin(), pixels.end());
    return out;
}

// Format 11 read back as ImageMagick writes RGBA.
std::string as_rgba(const GuardedBuffer &bgra, size_t pixels)
{
    std::string out;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t v = bgra.pixel(i);
        // Red sits in bits 16 to 23 of the value and alpha on top, so 0x80102030 becomes the bytes
        // 10 20 30 80.
        out += {char(v >> 16), char(v >> 8), char(v), char(v >> 24)};
    }
    return out;
}

TEST(TargaImageParser, ImageMagickFilesReadAsTheirOwnDecoding)
{
    struct Case {
        const char *kind;
        uint32_t format;
    };
    // The numbers are pixel formats: 24-bit colour, 32-bit colour with alpha, luminance and
    // palette indices. Combined with the four variants they make sixteen fixtures.
    const Case kinds[] = {{"true24", 9}, {"true32", 11}, {"grey", 0}, {"palette", 12}};
    for (const Case &kind : kinds) {
        for (const char *variant : {"_bottom", "_top", "_bottom_mirrored", "_top_mirrored"}) {
            const std::string name = std::string(kind.kind) + variant;
            SCOPED_TRACE(name);
            TargaImageParser parser = opened(vko::testing::image_fixture(name + ".tga"), name + ".tga");
            // Seven by five is neither square nor even, so swapped dimensions show up, and a
            // mirrored row has a middle pixel that must stay put.
            EXPECT_EQ(described(parser), (ImageInfo{kind.format, 7, 5, 0, 0}));
            EXPECT_EQ(parser.level_count(), 1u);
            EXPECT_EQ(parser.face_count(), 1u);
            EXPECT_FALSE(parser.is_dynamic());
            GuardedBuffer out(7 * 5 * 4);
            // Only the 32-bit fixtures match this request and are read straight into the buffer.
            // The palette ones go through their colour map, the others through convert_image. No
            // palette is passed, so indices must be resolved from the file's own map.
            parser.read(out.data(), nullptr, ImageInfo{11, 7, 5, 28, 0});
            EXPECT_EQ(as_rgba(out, 35), vko::testing::image_fixture(name + ".rgba"));
            EXPECT_TRUE(out.guard_intact());
        }
    }
}

TEST(TargaImageParser, ColourMapGoesToThePaletteInsideItsEntries)
{
    // Entries 250 to 259 of which only 250 to 255 fit a palette; 24-bit ones get alpha 255.
    std::vector<uint8_t> map24, map32;
    // Every byte of an entry differs, so channels stored in the wrong order cannot pass.
    for (uint8_t k = 0; k < 10; ++k) {
        map24.insert(map24.end(), {k, uint8_t(k + 100), uint8_t(k + 200)});
        map32.insert(map32.end(), {k, uint8_t(k + 100), uint8_t(k + 200), uint8_t(k * 3)});
    }
    struct Case {
        uint8_t entry_size;
        std::vector<uint8_t> map;
        uint8_t alpha_step;
    };
    // A step of 0 marks the 24-bit case, whose expected alpha is 255 instead of a multiple of k.
    const Case cases[] = {{24, map24, 0}, {32, map32, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.entry_size));
        // The eight identification bytes move the map away from the end of the header, so its
        // length has to be taken into account. The pixels 250 and 255 are the first and last
        // entries that fit.
        TargaImageParser parser =
            opened(targa(1, 8, 0x20, 2, 1, {250, 255}, c.entry_size, 250, c.map, "identity"));
        GuardedBuffer palette(256 * 4);
        GuardedBuffer indices(2);
        // Same size and format as the file, so the indices arrive unchanged while the colours go
        // to the palette.
        parser.read(indices.data(), palette.data(), ImageInfo{12, 2, 1, 0, 0});
        EXPECT_EQ(indices.contents(), (std::vector<uint8_t>{250, 255}));
        for (uint32_t entry = 0; entry < 256; ++entry) {
            SCOPED_TRACE(entry);
            // Wraps for entries below 250, where the value is not used.
            const uint8_t k = uint8_t(entry - 250);
            // Entries below 250 must still hold the buffer's 0xCD bytes, which shows that read()
            // does not clear the rest of the palette. Entry 253 has k = 3 and the map bytes 3,
            // 103, 203, giving 0xFFCB6703 for 24 bits and 0x09CB6703 for 32.
            const uint32_t expected = entry < 250 ? 0xCDCDCDCD
                                                  : uint32_t(c.alpha_step ? k * c.alpha_step : 255) << 24 |
                                                        uint32_t(k + 200) << 16 | uint32_t(k + 100) << 8 | k;
            EXPECT_EQ(palette.pixel(entry), expected);
        }
        EXPECT_TRUE(palette.guard_intact());
    }
}

// A true-colour file may still carry a colour map; its pixels start after
// the map's entries, each (entry size + 1) / 8 bytes: two for 15 bits.
TEST(TargaImageParser, TrueColourPixelsFollowAColourMapOfAnyEntrySize)
{
    const std::vector<uint8_t> pixels = {0x0C, 0x0B, 0x0A, 0x1C, 0x1B, 0x1A};
    struct Case {
        uint8_t entry_size;
        size_t map_bytes;  // three entries
    };
    // Sizes 15 and 16 are passed over by seeking alone, while 24 and 32 are read as a map first;
    // both routes have to end at the same pixel start.
    const Case cases[] = {{15, 6}, {16, 6}, {24, 9}, {32, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.entry_size));
        // The filler occurs nowhere in the pixels, so a start computed too early shows as 0xEE in
        // the result.
        const std::vector<uint8_t> map(c.map_bytes, 0xEE);
        TargaImageParser parser = opened(targa(2, 24, 0x20, 2, 1, pixels, c.entry_size, 0, map, "id"));
        GuardedBuffer out(8);
        parser.read(out.data(), nullptr, ImageInfo{11, 2, 1, 0, 0});
        // Stored blue first, the bytes 0C 0B 0A form 0x0A0B0C; the conversion to format 11 adds
        // the opaque alpha.
        EXPECT_EQ(out.pixel(0), 0xFF0A0B0Cu);
        EXPECT_EQ(out.pixel(1), 0xFF1A1B1Cu);
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(TargaImageParser, RequestsOfOtherSizesResampleByNearestNeighbour)
{
    // 3 x 2, 24-bit, top row first: pixels 0x0A0B0C + k.
    std::vector<uint8_t> pixels;
    // Only the lowest byte varies, so an expected value tells which source pixel was picked:
    // 0x0A0B0F is k = 3, the first pixel of the second row.
    for (uint8_t k = 0; k < 6; ++k)
        pixels.insert(pixels.end(), {uint8_t(0x0C + k), 0x0B, 0x0A});
    const std::string file = targa(2, 24, 0x20, 3, 2, pixels);
    struct Case {
        const char *name;
        ImageInfo requested;
        std::vector<uint8_t> expected;
    };
    // Doubling the width steps by 0.5 and visits columns 0, 0, 1, 1, 2, 2. Halving the height
    // leaves one row, at position 0. The 1 x 2 case takes column 0 of both rows, k = 0 and k = 3,
    // and then converts. The requests of zero size come with buffers of zero bytes.
    const Case cases[] = {
        {"twice the width repeats every column", {9, 6, 2, 0, 0},
         vko::testing::pixel_bytes(9, {0x0A0B0C, 0x0A0B0C, 0x0A0B0D, 0x0A0B0D, 0x0A0B0E, 0x0A0B0E, 0x0A0B0F,
                                       0x0A0B0F, 0x0A0B10, 0x0A0B10, 0x0A0B11, 0x0A0B11})},
        {"half the height takes the top row", {9, 3, 1, 0, 0},
         vko::testing::pixel_bytes(9, {0x0A0B0C, 0x0A0B0D, 0x0A0B0E})},
        {"two of three columns step by 1.5", {9, 2, 2, 0, 0},
         vko::testing::pixel_bytes(9, {0x0A0B0C, 0x0A0B0D, 0x0A0B0F, 0x0A0B10})},
        {"resampled and converted", {11, 1, 2, 0, 0}, vko::testing::pixel_bytes(11, {0xFF0A0B0C, 0xFF0A0B0F})},
        {"the same size converted", {10, 3, 1 + 1, 0, 0},
         vko::testing::pixel_bytes(10, {0x0A0B0C, 0x0A0B0D, 0x0A0B0E, 0x0A0B0F, 0x0A0B10, 0x0A0B11})},
        {"a width of 0 writes nothing", {9, 0, 2, 0, 0}, {}},
        {"a height of 0 writes nothing", {11, 5, 0, 0, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargaImageParser parser = opened(file);
        GuardedBuffer out(c.expected.size());
        parser.read(out.data(), nullptr, c.requested);
        EXPECT_EQ(out.contents(), c.expected);
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(TargaImageParser, SixteenBitFilesAreFiveSixFive)
{
    // Green 63 in 5-6-5; read as 5-5-5 it would be red 1 and green 31.
    TargaImageParser parser = opened(targa(2, 16, 0x20, 2, 1, {0xE0, 0x07, 0x00, 0xF8}));
    // Checks the chosen format on its own, so a wrong choice is told apart from a wrong conversion
    // below.
    EXPECT_EQ(described(parser).format, vko::PIXEL_FORMAT_R5G6B5);
    GuardedBuffer out(8);
    parser.read(out.data(), nullptr, ImageInfo{11, 2, 1, 0, 0});
    // The bytes E0 07 form 0x07E0, with all six green bits set, which widen to a full 0xFF.
    EXPECT_EQ(out.pixel(0), 0xFF00FF00u);
    // The bytes 00 F8 form 0xF800, red 31 of 31. The expected 0xFE, not 0xFF, pins how
    // convert_image widens a five-bit channel.
    EXPECT_EQ(out.pixel(1), 0xFFFE0000u);
}

TEST(TargaImageParser, BrokenFilesRaiseTheParsersError)
{
    struct Case {
        const char *name;
        std::string file;
        const char *text;
    };
    // Sixteen bytes are enough for 2 x 2 pixels at any depth used here, so missing pixels cannot
    // be the reason for a failure.
    const std::vector<uint8_t> four(4 * 4);
    // Each file breaks one rule of open(). The map case keeps a valid type and depth so that only
    // the entry size is at fault, and the last case has 17 of the 18 header bytes.
    const Case cases[] = {
        {"run-length encoded", vko::testing::image_fixture("rle.tga"), "Unsupported TARGA type"},
        {"type 0", targa(0, 32, 8, 2, 2, four), "Unsupported TARGA type"},
        {"grey run-length encoded", targa(11, 8, 0, 2, 2, four), "Unsupported TARGA type"},
        {"16-bit colour map", targa(1, 8, 0, 2, 2, four, 16, 0, {1, 2}),
         "Palettized TARGA files with palette resolution other than 24 or 32 bits unsupported"},
        {"32 bits without alpha bits", targa(2, 32, 0, 2, 2, four), "Unsupported color depth"},
        {"24 bits with alpha bits", targa(2, 24, 8, 2, 2, four), "Unsupported color depth"},
        {"16 bits with an alpha bit", targa(2, 16, 1, 2, 2, four), "Unsupported color depth"},
        {"8 bits with 4 alpha bits", targa(3, 8, 4, 2, 2, four), "Unsupported color depth"},
        {"15 bits", targa(2, 15, 0, 2, 2, four), "Unsupported color depth"},
        {"header cut short", targa(2, 32, 8, 2, 2, {}).substr(0, 17), "Truncated TARGA file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TargaImageParser parser(vko::testing::file_archive(c.file, "broken.tga"));
        // The constructor takes only the archive; the prefix of the error text comes from the name
        // set here.
        parser.set_file_name("broken.tga");
        EXPECT_EQ(vko::testing::message_of<vko::ImageParserException>([&] { parser.open(); }),
                  std::string("broken.tga: ") + c.text);
        EXPECT_EQ(described(parser), ImageInfo());  // as it was
    }
}

TEST(TargaImageParser, ShortPixelDataRaisesBeforeAnythingIsRead)
{
    struct Case {
        const char *name;
        std::string file;
        ImageInfo requested;
        const char *text;
    };
    // The first file has 15 of the 16 bytes it needs. The second must fail before about 17 GB is
    // allocated. The third keeps 20 bytes where header and map take 18 + 6 = 24. The fourth needs
    // no pixel bytes at all, so it passes the length check and is stopped only because there is
    // nothing to resample.
    const Case cases[] = {
        {"pixels cut short", targa(2, 32, 8, 2, 2, std::vector<uint8_t>(15)), {11, 2, 2, 0, 0},
         "Truncated TARGA file"},
        {"a 65535 x 65535 image of no bytes", targa(2, 32, 8, 65535, 65535, {}), {11, 2, 2, 0, 0},
         "Truncated TARGA file"},
        {"colour map cut short", targa(1, 8, 0, 1, 1, {}, 24, 0, {1, 2, 3, 4, 5, 6}).substr(0, 20),
         {12, 1, 1, 0, 0}, "Truncated TARGA file"},
        {"an image of no pixels resampled", targa(2, 24, 0, 0, 3, {}), {9, 4, 4, 0, 0},
         "TARGA image has no pixels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Opening succeeds for all of these, since open() looks at the header alone; the shortage
        // surfaces in read().
        TargaImageParser parser = opened(c.file, "short.tga");
        GuardedBuffer out(vko::image_bytes(c.requested.format, c.requested.width, c.requested.height));
        EXPECT_EQ(vko::testing::message_of<vko::ImageParserException>(
                      [&] { parser.read(out.data(), nullptr, c.requested); }),
                  std::string("short.tga: ") + c.text);
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(TargaImageParser, WithoutInputEveryAccessFailsItsCheck)
{
    // Default-constructed, so its archive was never set.
    TargaImageParser parser;
    uint8_t out[4];
    ImageInfo info;
    const std::function<void()> calls[] = {
        [&] { parser.open(); },
        [&] { parser.info(info); },
        [&] { parser.read(out, nullptr, ImageInfo{11, 1, 1, 0, 0}); },
    };
    for (const auto &call : calls) {
        const std::string message = vko::testing::message_of<vko::ErrorWithCStack>(call);
        // The pattern accepts any digits as the line, so the exact line constants are not checked
        // here. The space at the end is part of the expected message.
        EXPECT_THAT(message, ::testing::MatchesRegex("TargaImageParser:[0-9]+ bool\\(_archive\\) "));
    }
}

TEST(TargaImageParser, SaveWritesTopLeftThirtyTwoBitFilesOnly)
{
    // Alpha values of 0x80, 0xFF and 0 show that colours are stored as given, even under zero
    // alpha.
    const std::vector<uint8_t> pixels = vko::testing::pixel_bytes(11, {0x80102030, 0xFF405060, 0x00708090});
    vko::Archive file = vko::testing::writable_archive("out.tga");
    ASSERT_TRUE(TargaImageParser::save(file, ImageInfo{11, 3, 1, 12, 0}, pixels.data()));
    const std::string bytes = vko::testing::archive_bytes(file);
    // The explicit length is needed because the literal begins with a zero byte. Type 2, width 3,
    // height 1, depth 0x20 = 32, and descriptor 0x28 for top row first with 8 alpha bits.
    EXPECT_EQ(bytes.substr(0, 18), std::string("\0\0\2\0\0\0\0\0\0\0\0\0\3\0\1\0\x20\x28", 18));
    EXPECT_EQ(bytes.substr(18), std::string(pixels.begin(), pixels.end()));
    TargaImageParser back = opened(bytes);
    GuardedBuffer out(12);
    // Matches the file's size and format, so no conversion can hide a difference from the saved
    // bytes.
    back.read(out.data(), nullptr, ImageInfo{11, 3, 1, 0, 0});
    EXPECT_EQ(out.contents(), pixels);

    for (uint32_t format : {0u, 3u, 9u, 12u, 20u}) {
        SCOPED_TRACE(format);
        vko::Archive other = vko::testing::writable_archive("other.tga");
        // Set up before the call so that the line save() writes to ERR is caught; each pass gets a
        // new one.
        vko::testing::ChannelCapture err(vko::ERR);
        EXPECT_FALSE(TargaImageParser::save(other, ImageInfo{format, 3, 1, 0, 0}, pixels.data()));
        EXPECT_EQ(err.text(),
                  "TargaImageParser::save only handles 32-bit images for the moment. Failed saving: other.tga\n");
        // A refusal comes before the header is written, so the archive stays empty.
        EXPECT_EQ(other.size(), 0u);
    }
}

TEST(TargaImageParser, ImageMagickReadsASavedFileAsSaved)
{
    vko::testing::TempDir dir;
    std::vector<uint8_t> pixels;
    // With i at most 14 none of the four products wraps, the largest being 14 * 17 = 238, so all
    // fifteen pixels differ and a misplaced one is noticed.
    for (uint32_t i = 0; i < 5 * 3; ++i)
        pixels.insert(pixels.end(), {uint8_t(i * 16), uint8_t(255 - i * 8), uint8_t(i * 5 + 1), uint8_t(i * 17)});
    {
        vko::Archive file = vko::testing::writable_archive("saved.tga");
        ASSERT_TRUE(TargaImageParser::save(file, ImageInfo{11, 5, 3, 20, 0}, pixels.data()));
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the tools read it.
        std::ofstream(dir / "saved.tga", std::ios::binary) << vko::testing::archive_bytes(file);
    }
    std::ofstream(dir / "pixels.bgra", std::ios::binary).write(reinterpret_cast<const char *>(pixels.data()),
                                                                std::streamsize(pixels.size()));
    // The raw file has no header, so size and depth are given on the command line. The AE metric
    // counts differing pixels and is printed on the error stream, which is why "0" is expected
    // there; null: discards the difference image.
    const vko::platform::ProcessResult compared = vko::platform::run_capture(
        {"compare", "-metric", "AE", "-size", "5x3", "-depth", "8", "bgra:" + (dir / "pixels.bgra"),
         dir / "saved.tga", "null:"});
    EXPECT_EQ(compared.exit_code, 0) << compared.err;
    EXPECT_EQ(compared.err, "0");
    // Equal pixels alone do not show which corner the file declares, so the orientation that comes
    // from the descriptor's top bit is asked for separately.
    const vko::platform::ProcessResult orientation =
        vko::platform::run_capture({"identify", "-format", "%[orientation]", dir / "saved.tga"});
    EXPECT_EQ(orientation.out, "TopLeft");
}

} // namespace
