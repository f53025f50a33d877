/*
 * Checks the texture classes against a stub image producer: which type ids they answer, when they
 * ask a producer for their description, and what their records look like. The stub counts its info
 * calls, which tells a kept description from one that is asked for again. The saving tests give
 * producers reference numbers through a ReferenceMap and compare the written bytes with words
 * built by hand. The loading tests go the other way, through an ObjectDatabase or straight into a
 * texture, where a producer slot is filled once its reference is registered.
 */
#include "veskox/device/texture.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/videotexture.h"
#include "veskox/image/imageproducer.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/render/material.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vko::testing;
using vko::ImageInfo;

// Ids that all textures answer besides their own. They are written out as numbers, so an id
// changed in the classes fails the test instead of moving along with it.
constexpr uint32_t TEXTURE = 0x4B3B2ECC, PERSISTENT = 0x2EB43C77, ROOT = 0x63BE3013;

// A stored producer: what texture records point at. It counts how often it
// is asked for its description.
class StoredProducer : public vko::PersistentObject, public vko::ImageProducer {
public:
    // Passing 32 gives a producer whose answer leaves the format unknown, so a texture that asks
    // it has nothing to keep.
    explicit StoredProducer(uint32_t format = 11) : described{format, 64, 32, 256, 1} {}
    bool is_kind_of(uint32_t id) const override { return PersistentObject::is_kind_of(id); }
    uint32_t type_id() const override { return 0x5107ED; }
    bool is_dynamic() const override { return false; }
    void info(ImageInfo &out) override
    {
        ++asked;
        out = described;
    }
    uint32_t level_count() override { return 1; }
    // Leaves the buffers untouched: these tests look at descriptions and references, not at
    // pixels.
    void read(void *, void *, const ImageInfo &) override {}

    ImageInfo described;
    // Calls of info so far. Several textures share one producer, so tests compare differences
    // rather than the total.
    int asked = 0;
};

TEST(Texture, EveryKindAnswersItsIdAndItsAncestors)
{
    StoredProducer producer;
    vko::SimpleTexture simple;
    // "also" holds ids a kind answers beyond its own and the three common ones. VideoTexture has
    // one, 0x35426FD3, because it is an UpdatableTexture too.
    const struct {
        const char *name;
        std::function<std::unique_ptr<vko::Texture>()> make;
        uint32_t id;
        std::vector<uint32_t> also;
    } cases[] = {
        {"SimpleTexture", [] { return std::make_unique<vko::SimpleTexture>(); }, 0x072B4D37, {}},
        {"CubicTexture", [] { return std::make_unique<vko::CubicTexture>(); }, 0x2C5D6201, {}},
        {"VolumetricTexture", [] { return std::make_unique<vko::VolumetricTexture>(); }, 0x1D0B1808, {}},
        {"UpdatableTexture", [&] { return std::make_unique<vko::UpdatableTexture>(&producer); }, 0x35426FD3, {}},
        {"VideoTexture", [] { return std::make_unique<vko::VideoTexture>(2, 2); }, 0xF94E5821, {0x35426FD3}},
        {"ProxyTexture", [&] { return std::make_unique<vko::ProxyTexture>(&simple); }, 0x733000C5, {}},
        {"SimpleRenderTarget", [] { return std::make_unique<vko::SimpleRenderTarget>(); }, 0x40092649, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<vko::Texture> texture = c.make();
        EXPECT_EQ(texture->type_id(), c.id);
        // For VideoTexture this comes to five ids: its own, the three common ones and that of
        // UpdatableTexture.
        std::vector<uint32_t> kinds = {c.id, TEXTURE, PERSISTENT, ROOT};
        kinds.insert(kinds.end(), c.also.begin(), c.also.end());
        for (uint32_t kind : kinds)
            EXPECT_TRUE(texture->is_kind_of(kind)) << std::hex << kind;
        for (const auto &other : cases) {
            // The relation runs one way: VideoTexture may answer the id of UpdatableTexture, but
            // UpdatableTexture must deny that of VideoTexture, since its own "also" is empty.
            if (other.id != c.id && std::find(c.also.begin(), c.also.end(), other.id) == c.also.end()) {
                EXPECT_FALSE(texture->is_kind_of(other.id)) << other.name;
            }
        }
        EXPECT_EQ(texture->clone(), nullptr);
        EXPECT_EQ(texture->color_map, c.id == vko::VideoTexture::TYPE_ID);  // videos are colour
    }
}

// While the format is unknown (32) every description asks the first
// producer; a known one is kept.
TEST(Texture, DescriptionsComeFromTheFirstProducerUntilTheFormatIsKnown)
{
    const ImageInfo unknown;
    const ImageInfo produced{11, 64, 32, 256, 1};
    // The second producer has another format, 10, so a cube or volume that took its description
    // from there would not match the expected format 11.
    StoredProducer producer, opening(32), second(10);
    vko::CubicTexture cube;
    cube.faces = {&producer, &second};
    vko::VolumetricTexture volume, empty_volume;
    volume.slices = {&producer, &second};
    vko::SimpleTexture simple(&producer), closed(&opening), without;
    vko::UpdatableTexture updatable(&producer);
    const struct {
        const char *name;
        vko::Texture &texture;
        StoredProducer *asked;
        ImageInfo expected;
        // Producer calls expected for two calls of info: 1 when the first answer is kept, 2 when
        // it came back with format 32 and the texture has to ask again.
        int asks_for_two;
    } cases[] = {
        {"simple", simple, &producer, produced, 1},
        {"cube (face 0)", cube, &producer, produced, 1},
        {"volume (first slice)", volume, &producer, produced, 1},
        {"updatable", updatable, &producer, produced, 1},
        {"a producer that has not opened keeps being asked", closed, &opening, ImageInfo{32, 64, 32, 256, 1}, 2},
        {"simple without producer", without, nullptr, unknown, 0},
        {"volume without slices", empty_volume, nullptr, unknown, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Four rows share one producer, whose count already stands above zero when the later ones
        // run. Only the growth within the row counts.
        const int before = c.asked ? c.asked->asked : 0;
        // The first call may reach the producer; the second shows whether its answer was kept.
        EXPECT_EQ(c.texture.info(), c.expected);
        EXPECT_EQ(c.texture.info(), c.expected);
        if (c.asked) {
            EXPECT_EQ(c.asked->asked - before, c.asks_for_two);
        }
    }
    // Covers the cube and the volume at once: neither went past its first producer.
    EXPECT_EQ(second.asked, 0);

    // A texture told its format never asks.
    vko::SimpleTexture told(&producer);
    // Taken just before set_info, so the calls made by the table above do not matter.
    const int asked = producer.asked;
    told.set_info(ImageInfo{10, 8, 8, 32, 0});
    EXPECT_EQ(told.info(), (ImageInfo{10, 8, 8, 32, 0}));
    EXPECT_EQ(producer.asked, asked);
    // The cache sets the size and leaves the format to the file.
    vko::SimpleTexture sized(&producer);
    // Format 32 still counts as unknown, so the next info takes the producer's whole description
    // and the size set here gives way: 128 by 128 becomes 64 by 32.
    sized.set_info(ImageInfo{32, 128, 128, 0, 0});
    EXPECT_EQ(sized.info(), produced);
}

TEST(Texture, AProxyForwardsAndRaisesWithoutItsTexture)
{
    StoredProducer producer;
    vko::SimpleTexture simple(&producer);
    vko::ProxyTexture proxy(&simple);
    EXPECT_EQ(proxy.info().format, 11u);
    // The change is read back from the wrapped texture: its format goes from 11 to 10, so the
    // proxy passed the description on.
    proxy.set_info(ImageInfo{10, 1, 1, 4, 0});
    EXPECT_EQ(simple.info().format, 10u);
    vko::ProxyTexture empty;
    // Nine characters is the length of "texture:1", so only the start of the message is compared
    // here; its wording is searched for separately.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { empty.info(); }).substr(0, 9), "texture:1");
    EXPECT_NE(message_of<vko::ErrorWithCStack>([&] { empty.info(); })
                  .find(" _texture Proxy texture not initialized, _texture == NULL"),
              std::string::npos);
    EXPECT_THROW(empty.set_info(ImageInfo{}), vko::ErrorWithCStack);
}

TEST(Texture, ARenderTargetStartsUnknownAndKeepsItsName)
{
    vko::SimpleRenderTarget target;
    EXPECT_EQ(target.info(), ImageInfo());
    EXPECT_EQ(target.device_bytes, (std::array<uint8_t, 4>{1, 0, 0, 0}));
    target.set_name(vko::idstring("shadow_map"));
    vko::ReferenceMap references;
    vko::Archive out = writable_archive();
    target.save(out, references);
    // The record is the name alone. Its length is given because the text holds a zero: ten letters
    // and the terminator make 11, where a plain C string would end at 10.
    EXPECT_EQ(archive_bytes(out), std::string("shadow_map\0", 11));
}

// Builds a record body from words in the order given, so le({0, 0, 1}) is two zero words and then
// reference 1.
std::string le(std::initializer_list<uint32_t> words)
{
    RecordBody body;
    for (uint32_t word : words)
        body.u32(word);
    return body.str();
}

// The records as saves write them: no name, two zero words, then the
// producers by reference (0 for none).
TEST(Texture, RecordsHoldTheProducersByReference)
{
    StoredProducer a, b, c;
    vko::SimpleTexture simple(&a), without;
    vko::CubicTexture cube;
    // Face 2 stays empty, and a and b stand twice: a repeated producer must be written with the
    // same number again, not a new one.
    cube.faces = {&a, &b, nullptr, &c, &a, &b};
    vko::VolumetricTexture volume, empty_volume;
    // Runs against the numbering, so the expected 3, 2, 1 shows that slices are written in their
    // own order.
    volume.slices = {&c, &b, &a};
    vko::VideoTexture video(4, 4);
    const struct {
        const char *name;
        vko::Texture &texture;
        // After the two zero words a simple texture has one reference and a cube six with no
        // count, while a volume puts its slice count first.
        std::string record;
    } cases[] = {
        {"simple", simple, le({0, 0, 1})},
        {"simple without producer", without, le({0, 0, 0})},
        {"cube with face 2 missing", cube, le({0, 0, 1, 2, 0, 3, 1, 2})},
        {"volume of three slices", volume, le({0, 0, 3, 3, 2, 1})},
        {"volume without slices", empty_volume, le({0, 0, 0})},
        {"video", video, ""},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // A new map for each row, filled in the order a, b, c, gives them the references 1, 2 and
        // 3 that the expected records use.
        vko::ReferenceMap references;
        for (const StoredProducer *producer : {&a, &b, &c})
            references.map_reference(producer, true);
        row.texture.set_name(vko::idstring("never stored"));
        vko::Archive out = writable_archive();
        row.texture.save(out, references);
        EXPECT_EQ(archive_bytes(out), row.record);
    }
}

TEST(Texture, ShortRecordsNameTheTexture)
{
    vko::Vesko root;
    const struct {
        uint32_t type;
        // Each body is one word short: the simple texture lacks its producer, the cube has five
        // faces of six, and the volume announces four slices but holds three.
        std::string body;
    } cases[] = {
        {vko::SimpleTexture::TYPE_ID, le({0, 0})},
        {vko::CubicTexture::TYPE_ID, le({0, 0, 0, 0, 0, 0, 0})},
        {vko::VolumetricTexture::TYPE_ID, le({0, 0, 4, 0, 0, 0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        vko::ObjectDatabase database;
        vko::Archive in = file_archive(object_file({{c.type, 1, c.body}}), "short.vesko");
        EXPECT_NE(message_of<std::exception>([&] { database.load_content(in); }).find("(type id"), std::string::npos);
        // A failed load must leave no partly read object behind in the database.
        EXPECT_TRUE(database.objects().empty());
    }
}

// A material whose channels name textures of the three stored kinds, none
// of them with a producer: the file loads, links and saves back unchanged.
TEST(Texture, AModelFileWithTexturesLoadsAndSavesTheSameBytes)
{
    vko::Vesko root;
    // The ids run from 1 in the order of the records, so the object with id n is objects[n - 1].
    // Saving has to number them the same way for the bytes to match at the end.
    enum : uint32_t { SIMPLE = 1, CUBE, VOLUME, STEEL, GROUP };
    const std::string file = object_file({
        {vko::SimpleTexture::TYPE_ID, SIMPLE, le({0, 0, 0})},
        {vko::CubicTexture::TYPE_ID, CUBE, le({0, 0, 0, 0, 0, 0, 0, 0})},
        {vko::VolumetricTexture::TYPE_ID, VOLUME, le({0, 0, 3, 0, 0, 0})},
        {vko::Material::TYPE_ID, STEEL, material_record("steel", {{0, SIMPLE}, {1, CUBE}, {2, VOLUME}})},
        {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL})},
    });
    vko::ObjectDatabase database;
    vko::Archive in = file_archive(file, "textured.vesko");
    database.load_content(in);
    const std::vector<vko::PersistentObject *> &objects = database.objects();
    ASSERT_EQ(objects.size(), 5u);
    // STEEL is 4 and so stands at index 3. The cast to a reference throws if the object there is
    // no Material.
    auto &material = dynamic_cast<vko::Material &>(*objects[3]);
    EXPECT_EQ(material.textures[0], objects[0]);
    // One index serves three lists: kinds, the first three objects and the material's channels 0
    // to 2.
    const uint32_t kinds[] = {vko::SimpleTexture::TYPE_ID, vko::CubicTexture::TYPE_ID, vko::VolumetricTexture::TYPE_ID};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        for (uint32_t kind : {kinds[i], TEXTURE, PERSISTENT, ROOT})
            EXPECT_TRUE(objects[i]->is_kind_of(kind));
        EXPECT_EQ(material.textures[i], objects[i]);
    }
    EXPECT_EQ(dynamic_cast<vko::SimpleTexture &>(*objects[0]).producer(), nullptr);
    EXPECT_EQ(dynamic_cast<vko::CubicTexture &>(*objects[1]).faces[2], nullptr);
    // The count of 3 is kept although each reference is 0, so saving can write the same three
    // empty slices.
    EXPECT_EQ(dynamic_cast<vko::VolumetricTexture &>(*objects[2]).slices,
              (std::vector<vko::ImageProducer *>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(saved_object_file(std::vector<const vko::PersistentObject *>(objects.begin(), objects.end())), file);
}

TEST(Texture, StoredProducersAreLinkedWhereverTheyStand)
{
    StoredProducer a;
    vko::ReferenceMap references;
    vko::VolumetricTexture volume;
    // Two words of 7 where saves write zeros show that loading accepts other values there. Then
    // follow the count 2 and the references 5 and 0.
    vko::Archive in = file_archive(le({7, 7, 2, 5, 0}), "volume");
    volume.load(in, references);
    // The slots exist right after load, before anything is registered under reference 5.
    ASSERT_EQ(volume.slices.size(), 2u);
    // The producer arrives after the texture was loaded, and the slot waiting for it is filled
    // now.
    references.register_ref(5, &a);
    EXPECT_EQ(volume.slices, (std::vector<vko::ImageProducer *>{&a, nullptr}));
    // Reference 0 means no producer: its slot stays null and does not count as unresolved.
    EXPECT_EQ(references.check_unresolved(), 0u);
}

} // namespace
