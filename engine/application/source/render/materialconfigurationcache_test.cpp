/*
 * Checks how material configurations are shared by count, from XML text in a memory file system to
 * materials placed on a model. Retrieving a configuration by name also takes users of the textures
 * and of the other configurations its mirrors name. The last give-back puts it on the garbage
 * collector's queue, so the tests empty that queue, or switch it to immediate deletion, to watch
 * the teardown return what was taken. Log output is captured, because a missing configuration, a
 * failed mirror and a wrong teardown order are logged instead of raised.
 */
#include "render/materialconfigurationcache.h"

#include "render/materialmanager.h"
#include "render/texturecache.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/errortext.h"
#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::idstring;
using vko::MaterialConfigurationCache;
using vko::MaterialManager;

// One step of a colour byte, 1 / 255, for writing expected colours as byte values.
constexpr float BYTE = 0.003921569f;

// The order matters: glass mirrors steel's shine, so steel has to be read first. The colours cover
// the accepted forms, eight hex digits with alpha in front, three decimal bytes and four fractions
// with alpha in front, and one colour name that is not accepted.
const char *SHIP = R"(<materials>
    <material name="steel" render_template="VertexColor" diffuse_color="80ff0000" decal_material="scratches">
        <diffuse_texture file="rock"/>
        <variable type="scalar" name="shine" value="0.75"/>
        <variable type="vector3" name="tint" value="1 2 3"/>
    </material>
    <material name="glass" unique="true" diffuse_color="255 128 0" glossiness="90">
        <variable type="mirror" name="shine" material="steel" variable="shine"/>
        <variable type="mirror" name="paint" material="hull" variable="paint" material_config="paints"/>
    </material>
    <material name="named" diffuse_color="red"/>
    <material name="fractions" diffuse_color="0.5 1.0 0.0 0.0"/>
</materials>)";

// Kept apart from the ship so that the glass material's paint mirror has to fetch a second
// configuration through the cache.
const char *PAINTS = R"(<materials><material name="hull"><variable type="scalar" name="paint" value="4"/></material></materials>)";

// A main database with two configurations and a texture, the null device
// and the caches.
struct Configurations : ::testing::Test {
    vko::Vesko root;
    MemoryFileSystem files;
    vko::VirtualFileSystem vfs;
    vko::MainDatabase main{false, &vfs, ""};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::TextureCache textures;
    // Held by pointer so that a test can end the cache early, while the texture cache and the
    // devices live on.
    std::unique_ptr<MaterialConfigurationCache> cache = std::make_unique<MaterialConfigurationCache>();
    vko::DeleteQueue &collected = vko::GarbageCollector::instance().thread_queue();

    Configurations()
    {
        vfs.set_root(&files, false);
        read_info_text(main, "<database/>");
        add("material_config", "ship", "config/ship.material_config", SHIP);
        add("material_config", "paints", "config/paints.material_config", PAINTS);
        // Its one variable mirrors itself through the configuration's own name, so reading it asks
        // the cache for the configuration that is still being read.
        add("material_config", "loop", "config/loop.material_config",
            R"(<materials><material name="m"><variable type="mirror" name="v" material="m" variable="v" material_config="loop"/></material></materials>)");
        add("texture", "rock", "texture/rock.dds", "bytes");
    }
    // As the application ends: what the cache lets go is deleted at once,
    // while the caches its teardown needs still exist.
    ~Configurations() override
    {
        // What the test left in the queue goes first, so the immediate mode below covers just what
        // the cache lets go.
        collected.delete_all();
        collected.set_immediate(true);
        cache.reset();
        collected.set_immediate(false);
    }
    // The entry maps type and name to a path, and the bytes are stored under that same path, so a
    // lookup by name ends at this text.
    void add(const char *type, const char *name, const std::string &path, const std::string &bytes)
    {
        main.add_entry(vko::DatabaseEntry(idstring(type), idstring(name), {}, idstring(""), path), false, true);
        files.add(path, bytes);
    }
};

// Two users, two give-backs: the second hands the configuration to the
// collector and forgets it; a third fails, null is ignored.
TEST_F(Configurations, UsersAreCountedAndTheLastGivesItToTheCollector)
{
    ChannelCapture errors(vko::ERR);
    MaterialManager *ship = cache->retrieve(idstring("ship"));
    ASSERT_NE(ship, nullptr);
    EXPECT_EQ(cache->retrieve(idstring("ship")), ship);
    EXPECT_EQ(cache->configurations().at(idstring("ship")).uses, 2u);
    // The ship was retrieved twice but read once, so its single mirror into the paints took one
    // user, not two.
    EXPECT_EQ(cache->configurations().at(idstring("paints")).uses, 1u) << "the mirror's user";
    EXPECT_EQ(textures.reference_count(idstring("rock")), 1);

    const size_t queued = collected.size();
    cache->unretrieve(ship);
    EXPECT_EQ(cache->configurations().size(), 2u);
    EXPECT_EQ(collected.size(), queued);
    cache->unretrieve(ship);
    EXPECT_EQ(collected.size(), queued + 1);
    EXPECT_EQ(cache->configurations().count(idstring("ship")), 0u);
    // The ship is forgotten as soon as it is queued, while the paints stay until its teardown
    // gives them back.
    EXPECT_EQ(cache->reverse_lookup_size(), 1u);
    // The object still waits in the queue, so the pointer is valid here; the call fails because
    // the reverse lookup no longer knows it.
    EXPECT_NE(message_of([&] { cache->unretrieve(ship); })
                  .find("it != _rev_material_configs.end() Unable to unretrieve material config, not found in reverse lookup"),
              std::string::npos);
    cache->unretrieve(nullptr);

    collected.delete_all(); // its teardown gives back the paints and the texture
    EXPECT_TRUE(cache->configurations().empty());
    // A texture whose last user has gone answers -1, not 0.
    EXPECT_EQ(textures.reference_count(idstring("rock")), -1);
    EXPECT_EQ(errors.text(), "");
}

// The cache's end takes one user from each: the last users' configurations
// go (with the cache still there for their teardown), the others stay and
// find no cache at their own teardown.
TEST_F(Configurations, TheCachesEndLeavesConfigurationsThatStillHaveUsers)
{
    MaterialManager *ship = cache->retrieve(idstring("ship"));
    // The second user is what keeps the ship alive: the cache's end takes one of two. The paints
    // have the mirror's user alone and go.
    ASSERT_EQ(cache->retrieve(idstring("ship")), ship);
    ChannelCapture errors(vko::ERR);
    // Deletes the paints during the reset instead of queueing them, so their teardown still finds
    // the cache.
    collected.set_immediate(true);
    cache.reset();
    collected.set_immediate(false);
    EXPECT_EQ(errors.text(), "") << "the paints went while the cache was there";
    EXPECT_EQ(cache, nullptr);
    // With the cache gone, the test has to delete the ship itself. Its list still points to the
    // deleted paints, so its teardown must skip giving them back; that skipped step is the one
    // logged line.
    delete ship;
    EXPECT_EQ(errors.text(), "materialmanager:0 MaterialConfigurationCache::exists() destruction order incorrect\n");
    EXPECT_EQ(textures.reference_count(idstring("rock")), -1) << "its texture went back all the same";
}

TEST_F(Configurations, MaterialsTakeTheirFieldsFromTheEntry)
{
    MaterialManager &ship = *cache->retrieve(idstring("ship"));
    // Alpha comes first in the file and last here: 80ff0000 is alpha 128 and red 255. In the
    // fractions, 0.5 of 255 is 127.5 and is cut to 127. Glass's glossiness of 90 reads back as
    // 0.9, and materials that give none get 0.2.
    const struct {
        const char *name;
        std::array<float, 4> color;
        float glossiness;
    } cases[] = {
        {"steel", {255 * BYTE, 0, 0, 128 * BYTE}, 0.2f},
        {"glass", {1, 128.0f / 255, 0, 1}, 0.9f},
        {"named", {0, 0, 0, 1}, 0.2f}, // no names in data files
        {"fractions", {1, 0, 0, 127 * BYTE}, 0.2f}, // packed to a byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Material *material = ship.material(idstring(c.name));
        ASSERT_NE(material, nullptr);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(material->diffuse_color()[i], c.color[i]);
        EXPECT_FLOAT_EQ(material->glossiness(), c.glossiness);
    }
    vko::Material &steel = *ship.material(idstring("steel"));
    EXPECT_EQ(steel.render_template_name(), idstring("VertexColor"));
    EXPECT_EQ(ship.materials().at(idstring("steel")).decal_material, idstring("scratches"));
    EXPECT_EQ(steel.textures[0], textures.cached_texture(idstring("rock")));
    EXPECT_FLOAT_EQ(steel.scalar(idstring("shine")), 0.75f);
    EXPECT_EQ(steel.vector(idstring("tint")), vko::Vector3(1, 2, 3));
    vko::Material &glass = *ship.material(idstring("glass"));
    EXPECT_TRUE(glass.unique());
    EXPECT_FLOAT_EQ(glass.scalar(idstring("shine")), 0.75f) << "mirrored from steel";
    EXPECT_FLOAT_EQ(glass.scalar(idstring("paint")), 4.0f) << "mirrored from another configuration";
    // The mirror of steel stays inside the ship and takes no user; only the one into the paints
    // does.
    ASSERT_EQ(ship.used_configurations().size(), 1u);
    cache->unretrieve(&ship);
}

// A missing configuration still yields an empty manager, which is counted and has to be given
// back. The loop logs twice, once for asking for itself and once for the variable its mirror then
// cannot find, and its manager is made all the same.
TEST_F(Configurations, MissingAndSelfMirroringConfigurationsAreLogged)
{
    ChannelCapture errors(vko::ERR);
    MaterialManager *none = cache->retrieve(idstring("none"));
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->materials().empty());
    MaterialManager *loop = cache->retrieve(idstring("loop"));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(errors.text(), "[MaterialConfigurationCache::retrieve] Failed finding material config: none\n"
                             "[MaterialConfigurationCache::retrieve] Material config mirrors itself: loop\n"
                             "[MaterialManager] Failed finding mirrored variable: v of material: m in material config: loop\n");
    cache->unretrieve(loop);
    cache->unretrieve(none);
}

// Shared materials replace the model's; a unique one is copied for it.
TEST_F(Configurations, ApplyingReplacesMaterialsByName)
{
    enum : uint32_t { STEEL = 1, GLASS, GROUP, HULL };
    // The last number of an atom is its index in the material group, so the three atoms use steel,
    // glass and steel.
    ModelFields fields{.atoms = {{1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 1}, {3, 0, 0, 0, 0, 0}}, .material_group = GROUP};
    vko::ObjectDatabase database;
    vko::Archive in = file_archive(object_file({{vko::Material::TYPE_ID, STEEL, material_record("steel")},
                                                {vko::Material::TYPE_ID, GLASS, material_record("glass")},
                                                {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL, GLASS})},
                                                {vko::Model::TYPE_ID, HULL, model_record("hull", fields)}}),
                                   "hull.vesko");
    database.load_content(in);
    vko::Model *hull = first_object<vko::Model>(database);
    ASSERT_NE(hull, nullptr);
    MaterialManager &ship = *cache->retrieve(idstring("ship"));
    // Owns the copies made for unique materials; the model only points to them.
    std::vector<std::unique_ptr<vko::Material>> copies;
    ship.apply(*hull, copies);
    ASSERT_EQ(copies.size(), 1u);
    // Both steel atoms share the configuration's own material, while glass, being unique, is the
    // one copy.
    EXPECT_EQ(hull->materials(),
              (std::vector<vko::Material *>{ship.material(idstring("steel")), copies[0].get(), ship.material(idstring("steel"))}));
    EXPECT_NE(copies[0].get(), ship.material(idstring("glass")));
    EXPECT_TRUE(ship.materials().at(idstring("steel")).used);
    EXPECT_FALSE(ship.materials().at(idstring("named")).used);
    ship.prepare_used_textures();
    // Works on a material that no model uses. It has no textures, so nothing is prepared, but its
    // name must exist or the call raises.
    ship.prepare_config_textures(idstring("named"));
    cache->unretrieve(&ship);
}

// Torn down after the caches it gives back to, a configuration says so.
TEST(MaterialManager, TeardownOutOfOrderIsLogged)
{
    ChannelCapture errors(vko::ERR);
    { MaterialManager alone; }
    EXPECT_EQ(count_of(errors.text(), "destruction order incorrect"), 2u);
    EXPECT_NE(errors.text().find("vko::TEXTURE_CHANNELS::exists() && TextureCache::exists()"), std::string::npos);
    EXPECT_NE(errors.text().find("MaterialConfigurationCache::exists()"), std::string::npos);
}

} // namespace
