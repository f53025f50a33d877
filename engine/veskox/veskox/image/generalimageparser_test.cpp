/*
 * Tests the parser that chooses other parsers, together with the checkerboard it falls back on,
 * the registry it chooses from and the type ids of the family. The fixture registers the tga and
 * dds creators and provides a disk-backed file system, so its tests write image files, open them
 * by name and compare the info, pixels or error text. Tests that need no files stand outside the
 * fixture. Pixel reads go into guarded buffers, which also show a write past the end.
 */
#include "veskox/image/generalimageparser.h"

#include "tests/support/channelcapture.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/imagefiles.h"
#include "tests/support/memoryarchive.h"
#include "veskox/image/checkertextureproducer.h"
#include "veskox/image/ddsimageparser.h"
#include "veskox/image/targaimageparser.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/utility/debugstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::GeneralImageParser;
using vko::ImageInfo;
using vko::testing::GuardedBuffer;

constexpr uint32_t YELLOW = vko::CheckerTextureProducer::FIRST_COLOUR;
constexpr uint32_t BLUE = vko::CheckerTextureProducer::SECOND_COLOUR;

class GeneralImageParserTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. Registering an extension again merely replaces its
    // creator, so the repetition does no harm.
    GeneralImageParserTest()
    {
        vko::register_image_parser("tga", &vko::TargaImageParser::create);
        vko::register_image_parser("dds", &vko::DDSImageParser::create);
    }

    // A parser of a file under the virtual file system's root.
    std::unique_ptr<GeneralImageParser> parser_of(const std::string &name)
    {
        // The size 0 by 0 makes it plain that a size seen after open came from the chosen parser.
        auto parser = std::make_unique<GeneralImageParser>(0, 0);
        parser->set_file_name(name);
        return parser;
    }

    vko::testing::DiskVFS disk;
};

TEST_F(GeneralImageParserTest, AMissingFileIsLoggedAndShownAsACheckerboard)
{
    auto parser = parser_of("textures/missing.tga");
    // In place before open, which is where the missing file is logged.
    vko::testing::ChannelCapture err(vko::ERR);
    parser->open();
    EXPECT_EQ(err.text(), "[GeneralImageParser] Could not find image textures/missing.tga! Using Checker!\n");
    ImageInfo info;
    parser->info(info);
    // The second and third members are width and height: the checkerboard's 8 by 8 has replaced
    // the 0 by 0 of parser_of.
    EXPECT_EQ(info, (ImageInfo{10, 8, 8, 32, 0}));
    EXPECT_EQ(parser->level_count(), 1u);
    EXPECT_EQ(parser->face_count(), 1u);
    EXPECT_FALSE(parser->is_dynamic());
    GuardedBuffer out(8 * 8 * 4);
    parser->read(out.data(), nullptr, info);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            // Four quarters of 4 by 4, yellow where both coordinates fall in the same half: (0,0)
            // and (5,6) are yellow, (5,1) is blue.
            EXPECT_EQ(out.pixel(8 * y + x), (y < 4) == (x < 4) ? YELLOW : BLUE);
        }
    }
    EXPECT_TRUE(out.guard_intact());
}

TEST(CheckerTextureProducer, DrawsAtAnySizeAndFormat)
{
    struct Case {
        const char *name;
        ImageInfo requested;
        std::vector<uint8_t> expected;
    };
    using vko::testing::pixel_bytes;
    // A side is split at half its length rounded down. For 3 the first part is 1 and the later one
    // 2; for a height of 1 the first part is empty, so the 2 by 1 case lies in the lower half and
    // starts with blue. In 5-6-5, 0xF7C0 is red 30, green 62, blue 0, and 0x001E is blue 30.
    const Case cases[] = {
        {"format 11 takes the values as they are", {11, 2, 2, 0, 0}, pixel_bytes(11, {YELLOW, BLUE, BLUE, YELLOW})},
        {"odd sides: the larger halves are the later ones", {10, 3, 3, 0, 0},
         pixel_bytes(10, {YELLOW, BLUE, BLUE, BLUE, YELLOW, YELLOW, BLUE, YELLOW, YELLOW})},
        {"converted to 24 bits", {9, 2, 1, 0, 0}, pixel_bytes(9, {BLUE, YELLOW})},
        {"converted to 5-6-5, 255 giving 30 and 62", {3, 2, 2, 0, 0},
         pixel_bytes(3, {0xF7C0, 0x001E, 0x001E, 0xF7C0})},
        {"nothing asked for", {10, 0, 5, 0, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::CheckerTextureProducer checker;
        // Sized to the expected bytes exactly. The case of width 0 has an empty buffer, where the
        // guard would show a single byte written.
        GuardedBuffer out(c.expected.size());
        // Read without an open before it: the producer draws from the request alone.
        checker.read(out.data(), nullptr, c.requested);
        EXPECT_EQ(out.contents(), c.expected);
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST_F(GeneralImageParserTest, RegisteredParsersReadTheirFilesAndExtensionsAreCaseSensitive)
{
    disk.dir.write("textures/wall.tga", vko::testing::image_fixture("true32_top.tga"));
    disk.dir.write("textures/cube.dds", vko::testing::image_fixture("cube_dxt1.dds"));
    // The same bytes as wall.tga, so that only the name can make the difference.
    disk.dir.write("textures/wall.TGA", vko::testing::image_fixture("true32_top.tga"));
    disk.dir.write("textures/noext", vko::testing::image_fixture("true32_top.tga"));

    auto wall = parser_of("textures/wall.tga");
    wall->open();
    ImageInfo info;
    wall->info(info);
    EXPECT_EQ(info, (ImageInfo{11, 7, 5, 0, 0}));
    GuardedBuffer out(7 * 5 * 4);
    wall->read(out.data(), nullptr, info);
    EXPECT_TRUE(out.guard_intact());
    const std::string expected = vko::testing::image_fixture("true32_top.rgba");
    // Pixel 8 is (1,1) in a width of 7, at byte 8 * 4 = 32 of the expected file. That file holds
    // red, green, blue, alpha, while the pixel has alpha on top, then red, green, blue. The
    // uint8_t casts keep a negative char from spreading its sign over the upper bits.
    EXPECT_EQ(out.pixel(8), uint32_t(uint8_t(expected[35])) << 24 | uint32_t(uint8_t(expected[32])) << 16 |
                                uint32_t(uint8_t(expected[33])) << 8 | uint8_t(expected[34]));

    auto cube = parser_of("textures/cube.dds");
    cube->open();
    EXPECT_EQ(cube->level_count(), 3u);
    EXPECT_EQ(cube->face_count(), 6u);
    // The last of the six faces; the call passes if it does not throw.
    cube->select_face(5);

    struct Case {
        const char *name;
        const char *text;
    };
    // A name without a dot has an empty extension, so its message ends right after the space.
    const Case cases[] = {
        {"textures/wall.TGA", "No parser registered for extension TGA"},
        {"textures/noext", "No parser registered for extension "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto parser = parser_of(c.name);
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { parser->open(); }), c.text);
    }
}

TEST_F(GeneralImageParserTest, ErrorsOfTheChosenParserNameTheFile)
{
    // The fixture is stored under another name, and the error has to carry the stored one. That
    // works because open passes the name on before it opens the chosen parser.
    disk.dir.write("broken.tga", vko::testing::image_fixture("rle.tga"));
    auto parser = parser_of("broken.tga");
    EXPECT_EQ(vko::testing::message_of<vko::ImageParserException>([&] { parser->open(); }),
              "broken.tga: Unsupported TARGA type");
}

TEST_F(GeneralImageParserTest, AGivenInputIsReadWithoutTheFileSystem)
{
    // The archive is valid from the start, so open skips the lookup. The name, which no file has,
    // still serves to choose the parser by its extension.
    GeneralImageParser parser(vko::testing::image_archive("dxt5.dds"));
    parser.set_file_name("not/on/disk.dds");
    parser.open();
    ImageInfo info;
    parser.info(info);
    EXPECT_EQ(info, (ImageInfo{25, 10, 6, 0, 1}));

    // Before open, info answers the size given to the constructor.
    GeneralImageParser sized(64, 32);
    sized.info(info);
    EXPECT_EQ(info, (ImageInfo{32, 64, 32, 0, 0}));
}

TEST_F(GeneralImageParserTest, WithoutAChosenParserItsOperationsFailTheirCheck)
{
    auto parser = parser_of("textures/missing.tga");
    // Room for 8 by 8 pixels of 4 bytes, which the read below asks for.
    uint8_t out[256];
    const std::function<void()> calls[] = {
        [&] { parser->is_dynamic(); },
        [&] { parser->level_count(); },
        [&] { parser->face_count(); },
        [&] { parser->select_face(0); },
        [&] { parser->read(out, nullptr, ImageInfo{10, 8, 8, 0, 0}); },
        [&] { parser->close(); },
    };
    // Run in both states without a parser: before the first open and after close. The pattern
    // accepts any line number but must match the whole text, including the space before the empty
    // message.
    auto fail_all = [&] {
        for (const auto &call : calls) {
            EXPECT_THAT(vko::testing::message_of<vko::ErrorWithCStack>(call),
                        ::testing::MatchesRegex("ImageProducer:[0-9]+ _current_parser.get\\(\\) "));
        }
    };
    fail_all();
    {
        // Catches the line logged for the missing file, which this test does not examine.
        vko::testing::ChannelCapture err(vko::ERR);
        parser->open();
    }
    parser->close();
    fail_all();
}

TEST_F(GeneralImageParserTest, ClosingLetsGoOfTheInputSoThatOpenFindsTheFileAgain)
{
    auto parser = parser_of("late.tga");
    {
        vko::testing::ChannelCapture err(vko::ERR);
        // The file does not exist yet, so this open ends with the checkerboard.
        parser->open();
    }
    parser->close();
    disk.dir.write("late.tga", vko::testing::image_fixture("grey_top.tga"));
    parser->open();
    ImageInfo info;
    parser->info(info);
    // 7 by 5 instead of the checkerboard's 8 by 8 proves that the second open looked the file up
    // again.
    EXPECT_EQ(info, (ImageInfo{0, 7, 5, 0, 0}));
}

TEST(GeneralImageParser, IsNoLongerStoredOrCloned)
{
    GeneralImageParser parser(4, 4);
    vko::ReferenceMap references;
    // Writable, so that the error of save comes from the class and not from the archive.
    vko::Archive archive = vko::testing::writable_archive();
    const std::function<void()> calls[] = {
        [&] { parser.load(archive, references); },
        [&] { parser.save(archive, references); },
    };
    for (const auto &call : calls) {
        EXPECT_THAT(vko::testing::message_of<vko::ErrorWithCStack>(call),
                    ::testing::MatchesRegex("ImageProducer:[0-9]+ false GeneralImageParser is no longer serializable"));
    }
    EXPECT_EQ(parser.clone(), nullptr);
}

TEST(ImageProducer, TypesAnswerTheirIdsAndTheirBases)
{
    // Written out as numbers, so that a changed id in a class fails here.
    constexpr uint32_t PRODUCER = 0x3E134044;
    constexpr uint32_t PARSER = 0x2CB20689;
    constexpr uint32_t GENERAL = 0x03532976;
    constexpr uint32_t ROOT = vko::RTTI::ROOT_TYPE_ID;
    vko::TargaImageParser targa;
    vko::DDSImageParser dds;
    vko::CheckerTextureProducer checker;
    GeneralImageParser general(1, 1);
    struct Case {
        const char *name;
        const vko::RTTI &object;
        uint32_t type_id;
        std::vector<uint32_t> kinds;
    };
    // GeneralImageParser reaches RTTI through both its bases, so a cast has to name the path. Both
    // paths must give the same answers. Targa and DDS share one id and cannot be told apart by it.
    const Case cases[] = {
        {"Targa", targa, PARSER, {PARSER, PRODUCER, ROOT}},
        {"DDS", dds, PARSER, {PARSER, PRODUCER, ROOT}},
        {"checker", checker, PRODUCER, {PRODUCER, ROOT}},
        {"general", static_cast<const vko::ImageProducer &>(general), GENERAL, {GENERAL, PARSER, PRODUCER, ROOT}},
        {"general as a persistent object", static_cast<const vko::PersistentObject &>(general), GENERAL,
         {GENERAL, PARSER, PRODUCER, ROOT}},
    };
    // Each object is asked for every id, so wrong acceptances show as well. The last two belong to
    // no list: even the general parser seen as a PersistentObject must refuse that id.
    const uint32_t all[] = {PRODUCER, PARSER, GENERAL, ROOT, vko::PersistentObject::TYPE_ID, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object.type_id(), c.type_id);
        for (uint32_t id : all) {
            SCOPED_TRACE(id);
            EXPECT_EQ(c.object.is_kind_of(id), std::find(c.kinds.begin(), c.kinds.end(), id) != c.kinds.end());
        }
    }
}

TEST(ImageParser, RegistryCreatesByExactExtensionAndKeepsTheLastCreator)
{
    // An extension of its own, so that the creators for tga and dds stay as they are.
    vko::register_image_parser("test-ext", &vko::TargaImageParser::create);
    vko::register_image_parser("test-ext", &vko::DDSImageParser::create);
    std::unique_ptr<vko::ImageParser> parser(vko::create_image_parser("test-ext"));
    // Stops the test here on null, since the lines below use the parser.
    ASSERT_NE(parser, nullptr);
    // A dynamic_cast, because type_id is the same for both candidates.
    EXPECT_NE(dynamic_cast<vko::DDSImageParser *>(parser.get()), nullptr);
    EXPECT_EQ(parser->file_name(), "");
    // Neither another case nor a leading dot is accepted, and an unknown extension gives null
    // rather than an error.
    EXPECT_EQ(vko::create_image_parser("TEST-EXT"), nullptr);
    EXPECT_EQ(vko::create_image_parser(".test-ext"), nullptr);

    std::string name = "first.tga";
    parser->set_file_name(name);
    name[0] = 'x';
    EXPECT_EQ(parser->file_name(), "first.tga");  // a copy of the text it was given
}

} // namespace
