/*
 * Exercises the configuration cache together with the material reader and the texture cache, using
 * files in memory, a small main database and a null render device. The fixture registers the
 * configurations and textures; tests then retrieve them through the cache or read XML text into a
 * MaterialManager of their own. What they compare is mostly material fields, user and reference
 * counts, and the exact text sent to ERR. Counts matter throughout, because a configuration holds
 * on to its textures and mirrored configurations until its teardown.
 */
#include "scene/materialconfigurationcache.h"

#include "scene/materialmanager.h"
#include "scene/texturecache.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/errortext.h"
#include "tests/support/loadedobjects.h"
#include "tests/support/materialcaches.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "tests/support/tempdir.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/globaltexturemanager.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/shadervariable.h"
#include "veskox/device/texture.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/process.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::idstring;
using vko::MaterialConfigurationCache;
using vko::MaterialManager;

// One step of a colour byte, 1/255 rounded, so that 128 * BYTE is about 0.502.
constexpr float BYTE = 0.003921569f;

// The glass material mirrors one value from steel in the same file and one from hull in paints, so
// reading ship also retrieves paints. The four colours are written in four different ways, which
// the field test below relies on.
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

const char *PAINTS = R"(<materials><material name="hull"><variable type="scalar" name="paint" value="4"/></material></materials>)";

// The file-access log of these tests: every open, by path.
struct LoggedFiles : MemoryFileSystem {
    // Lets a test show that a configuration was read only once. A path not seen before starts at
    // 0, and an attempt to open a missing file counts as well.
    std::map<std::string, int> opens;
    vko::Archive open(const std::string &path, const std::string &mode, const std::string &text, int number) override
    {
        ++opens[path];
        return MemoryFileSystem::open(path, mode, text, number);
    }
};

// A main database with two configurations and a texture, the null device
// and the caches.
struct Configurations : ::testing::Test {
    // The order of these members matters: they are destroyed from the last to the first, so the
    // texture cache, the database and the file system outlive the configuration cache, whose
    // configurations give their textures back on teardown.
    vko::Vesko root;
    LoggedFiles files;
    vko::VirtualFileSystem vfs;
    vko::MainDatabase main{false, &vfs, ""};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::TextureCache textures;
    std::unique_ptr<MaterialConfigurationCache> cache = std::make_unique<MaterialConfigurationCache>();
    // The queue belongs to the collector and not to the fixture, so tests compare its size with an
    // earlier reading rather than with zero.
    vko::DeleteQueue &collected = vko::GarbageCollector::instance().thread_queue();

    Configurations()
    {
        // The file system has to be in place before the entries below are added and read through
        // it.
        vfs.set_root(&files, false);
        read_info_text(main, "<database/>");
        add("material_config", "ship", "config/ship.material_config", SHIP);
        add("material_config", "paints", "config/paints.material_config", PAINTS);
        // The variable mirrors itself through its own configuration, which makes the cache ask for
        // "loop" while "loop" is still being read.
        add("material_config", "loop", "config/loop.material_config",
            R"(<materials><material name="m"><variable type="mirror" name="v" material="m" variable="v" material_config="loop"/></material></materials>)");
        // The content is no image; the tests look only at which texture is used and how often it
        // is counted.
        add("texture", "rock", "texture/rock.dds", "bytes");
        add("texture", "moss", "texture/moss.dds", "bytes");
    }
    // As the application ends: what the cache lets go is deleted at once,
    // while the caches its teardown needs still exist.
    ~Configurations() override
    {
        end_material_cache(cache);
    }
    void add(const char *type, const char *name, const std::string &path, const std::string &bytes)
    {
        add_file_entry(main, files, type, name, path, bytes);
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
    // Two requests for one name give one object with two users, while the mirror inside ship asked
    // for paints just once.
    EXPECT_EQ(cache->configurations().at(idstring("ship")).uses, 2u);
    EXPECT_EQ(cache->configurations().at(idstring("paints")).uses, 1u) << "the mirror's user";
    EXPECT_EQ(textures.reference_count(idstring("rock")), 1);

    const size_t queued = collected.size();
    cache->unretrieve(ship);
    // Ship still has a user, so both ship and paints remain and nothing new is queued.
    EXPECT_EQ(cache->configurations().size(), 2u);
    EXPECT_EQ(collected.size(), queued);
    cache->unretrieve(ship);
    EXPECT_EQ(collected.size(), queued + 1);
    EXPECT_EQ(cache->configurations().count(idstring("ship")), 0u);
    // Only paints is left. Ship is queued but not yet deleted, so its mirror still counts as a
    // user of paints.
    EXPECT_EQ(cache->reverse_lookup_size(), 1u);
    // The pointer serves only as a lookup key here, and the object behind it still exists because
    // the queue has not run.
    EXPECT_NE(message_of([&] { cache->unretrieve(ship); })
                  .find("it != _rev_material_configs.end() Unable to unretrieve material config, not found in reverse lookup"),
              std::string::npos);
    cache->unretrieve(nullptr);

    collected.delete_all(); // its teardown gives back the paints and the texture
    EXPECT_TRUE(cache->configurations().empty());
    // The count of a texture the cache no longer holds is -1, not 0.
    EXPECT_EQ(textures.reference_count(idstring("rock")), -1);
    EXPECT_EQ(errors.text(), "");
}

// The cache's end takes one user from each: the last users' configurations
// go (with the cache still there for their teardown), the others stay and
// find no cache at their own teardown.
TEST_F(Configurations, TheCachesEndLeavesConfigurationsThatStillHaveUsers)
{
    MaterialManager *ship = cache->retrieve(idstring("ship"));
    ASSERT_EQ(cache->retrieve(idstring("ship")), ship);
    ChannelCapture errors(vko::ERR);
    // In immediate mode a collected configuration is deleted inside the cache's destructor instead
    // of waiting in the queue, which is what lets the test watch the order of teardown.
    collected.set_immediate(true);
    cache.reset();
    collected.set_immediate(false);
    EXPECT_EQ(errors.text(), "") << "the paints went while the cache was there";
    EXPECT_EQ(cache, nullptr);
    // Ship had two users and the cache took away one, so ship was dropped from the cache without
    // being deleted. It now belongs to the test, and its teardown finds no cache to give paints
    // back to.
    delete ship;
    EXPECT_EQ(errors.text(), "materialmanager:0 MaterialConfigurationCache::exists() destruction order incorrect\n");
    EXPECT_EQ(textures.reference_count(idstring("rock")), -1) << "its texture went back all the same";
}

TEST_F(Configurations, MaterialsTakeTheirFieldsFromTheEntry)
{
    MaterialManager &ship = *cache->retrieve(idstring("ship"));
    // Colours are expected as red, green, blue, alpha, but eight hex digits and four fractions are
    // written alpha first. So "80ff0000" is full red with alpha 128/255, and "0.5 1.0 0.0 0.0" is
    // red with alpha 127/255, since 127.5 is cut down to 127. Three numbers get alpha 1. A
    // glossiness of 90 reads as 0.9, and without the attribute it is 0.2.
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
    // The decal name is kept in the configuration's entry beside the material, so it is read from
    // there and not from the material.
    EXPECT_EQ(ship.materials().at(idstring("steel")).decal_material, idstring("scratches"));
    EXPECT_EQ(steel.textures[0], textures.cached_texture(idstring("rock")));
    EXPECT_FLOAT_EQ(steel.scalar(idstring("shine")), 0.75f);
    EXPECT_EQ(steel.vector(idstring("tint")), vko::Vector3(1, 2, 3));
    vko::Material &glass = *ship.material(idstring("glass"));
    EXPECT_TRUE(glass.unique());
    EXPECT_FLOAT_EQ(glass.scalar(idstring("shine")), 0.75f) << "mirrored from steel";
    EXPECT_FLOAT_EQ(glass.scalar(idstring("paint")), 4.0f) << "mirrored from another configuration";
    // The one configuration used is paints. The mirror of steel stays within ship and adds none.
    ASSERT_EQ(ship.used_configurations().size(), 1u);
    cache->unretrieve(&ship);
}

TEST_F(Configurations, MissingAndSelfMirroringConfigurationsAreLogged)
{
    ChannelCapture errors(vko::ERR);
    MaterialManager *none = cache->retrieve(idstring("none"));
    // A configuration that cannot be found is still an object, empty and cached, so it has a user
    // and must be given back like the others.
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->materials().empty());
    MaterialManager *loop = cache->retrieve(idstring("loop"));
    ASSERT_NE(loop, nullptr);
    // The inner request for "loop" gets null, so the mirror finds no variable and adds the third
    // line. The outer request still succeeds, with a configuration that lacks that variable.
    EXPECT_EQ(errors.text(), "[MaterialConfigurationCache::retrieve] Failed finding material config: none\n"
                             "[MaterialConfigurationCache::retrieve] Material config mirrors itself: loop\n"
                             "[MaterialManager] Failed finding mirrored variable: v of material: m in material config: loop\n");
    cache->unretrieve(loop);
    cache->unretrieve(none);
}

// Shared materials replace the model's; a unique one is copied for it.
TEST_F(Configurations, ApplyingReplacesMaterialsByName)
{
    // The ids count up from 1 and tie the records of the object file together: the group lists
    // steel and glass, and the model names the group.
    enum : uint32_t { STEEL = 1, GLASS, GROUP, HULL };
    // The last number of each atom is its place in the material group: 0, 1, 0 gives steel, glass,
    // steel, the order expected after applying.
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
    // The caller owns the copies made for unique materials. The model only points at them, so they
    // have to stay alive while its materials are in use.
    std::vector<std::unique_ptr<vko::Material>> copies;
    ship.apply(*hull, copies);
    // Glass is the only unique material the model uses, so one copy is made. Both steel atoms
    // share the configuration's own steel.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(hull->materials(),
              (std::vector<vko::Material *>{ship.material(idstring("steel")), copies[0].get(), ship.material(idstring("steel"))}));
    EXPECT_NE(copies[0].get(), ship.material(idstring("glass")));
    // Applying marks the materials it handed out; "named" is not on this model and stays unmarked.
    EXPECT_TRUE(ship.materials().at(idstring("steel")).used);
    EXPECT_FALSE(ship.materials().at(idstring("named")).used);
    // Nothing is checked after these two calls, so they only show that preparing used textures,
    // and those of a material no model uses, runs to its end.
    ship.prepare_used_textures();
    ship.prepare_config_textures(idstring("named"));
    cache->unretrieve(&ship);
}

// Torn down after the caches it gives back to, a configuration says so.
TEST(MaterialManager, TeardownOutOfOrderIsLogged)
{
    // This test has no fixture, so neither cache exists when the configuration goes out of its
    // inner scope. The capture has to be set up first to see the two lines its teardown writes,
    // one for each missing cache.
    ChannelCapture errors(vko::ERR);
    { MaterialManager alone; }
    EXPECT_EQ(count_of(errors.text(), "destruction order incorrect"), 2u);
    EXPECT_NE(errors.text().find("vko::TEXTURE_CHANNELS::exists() && TextureCache::exists()"), std::string::npos);
    EXPECT_NE(errors.text().find("MaterialConfigurationCache::exists()"), std::string::npos);
}

// A configuration read from text, as a material file gives it.
// Every material file of these tests is well-formed XML as another reader
// sees it: what they check is the vocabulary, never the parser's leniency.
void expect_well_formed(const std::string &xml)
{
    // The text goes through a real file because xmllint is run as a separate program, which must
    // therefore be installed where the tests run. It ends with 0 for well-formed XML, and whatever
    // it prints is shown with the text when the check fails.
    vko::testing::TempDir dir;
    dir.write("materials.xml", xml);
    std::ostringstream out;
    EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{"xmllint", "--noout", dir.path() + "/materials.xml"},
                                       &out, &out),
              0)
        << xml << "\n" << out.str();
}

// Checks and parses the text, then reads it into the configuration and passes on the reader's
// answer, which is false for a wrong root tag. The path is no real file and only turns up in
// messages. Reading twice into one configuration adds to what is there, which the texture and
// mirror tests make use of.
bool read_text(MaterialManager &configuration, const std::string &xml)
{
    expect_well_formed(xml);
    vko::Node root;
    vko::Node::parse(root, xml);
    return configuration.read(root, "levels/text.xml");
}

// The names of a configuration's materials, sorted and blank-separated.
std::string names_of(const MaterialManager &configuration)
{
    // The set puts the names in alphabetical order, so the result does not depend on how the
    // configuration orders its keys.
    std::set<std::string> sorted;
    for (const auto &[name, entry] : configuration.materials())
        sorted.insert(name.s());
    std::string names;
    for (const std::string &name : sorted)
        names += (names.empty() ? "" : " ") + name;
    return names;
}

TEST_F(Configurations, MaterialFilesSetTheFieldsOfTheirMaterials)
{
    // In the first case "m" takes the colour and the unique flag of its source but not the
    // glossiness: base has 90, yet "m" is expected at 0.2. The second shows that an attribute of
    // its own wins over the source. A material with no colour anywhere has four zeros, alpha
    // included. Three hex digits are each doubled, so "f80" is ff8800 and its green is 136/255.
    const struct {
        const char *materials;
        std::array<float, 4> color;
        float glossiness;
        bool unique;
    } cases[] = {
        {R"(<material name="base" diffuse_color="ff8000" glossiness="90" unique="true"/><material name="m" src="base"/>)",
         {1, 128.0f / 255, 0, 1}, 0.2f, true},
        {R"(<material name="base" unique="true"/><material name="m" src="base" unique="false"/>)", {0, 0, 0, 0}, 0.2f,
         false},
        {R"(<material name="m" glossiness="50"/>)", {0, 0, 0, 0}, 0.5f, false},
        {R"(<material name="m" diffuse_color="ff8000"/>)", {1, 128.0f / 255, 0, 1}, 0.2f, false},
        {R"(<material name="m" diffuse_color="80ff0000"/>)", {1, 0, 0, 128.0f / 255}, 0.2f, false},
        {R"(<material name="m" diffuse_color="255 0 0"/>)", {1, 0, 0, 1}, 0.2f, false},
        {R"(<material name="m" diffuse_color="0.5 1 0 0"/>)", {1, 0, 0, 127.0f / 255}, 0.2f, false}, // a byte
        {R"(<material name="m" diffuse_color="f80"/>)", {1, 136.0f / 255, 0, 1}, 0.2f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.materials);
        // A new configuration for each case, so that no "base" or "m" of an earlier one can be
        // found.
        MaterialManager configuration;
        ASSERT_TRUE(read_text(configuration, std::string("<materials>") + c.materials + "</materials>"));
        const vko::Material *m = configuration.find(idstring("m"));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->name(), idstring("m"));
        for (size_t i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(m->diffuse_color()[i], c.color[i]) << i;
        EXPECT_FLOAT_EQ(m->glossiness(), c.glossiness);
        EXPECT_EQ(m->unique(), c.unique);
    }
}

TEST_F(Configurations, AFailingMaterialIsLoggedAndTheNextStillReads)
{
    // A source must come before the material that names it: "a" asks for "b" too early, is logged
    // and dropped, and "b" still reads. A material without a name fails in the same way, while
    // unknown elements are passed over in silence. Only a wrong root tag makes the whole read
    // answer false.
    const struct {
        const char *file;
        bool answer;
        const char *errors;
        const char *names;
    } cases[] = {
        {R"(<materials><material name="a" src="b"/><material name="b"/></materials>)", true,
         "[MaterialManager] file: material\n", "b"},
        {R"(<matrials><material name="a"/></matrials>)", false,
         "[MaterialManager] Unknown material file: levels/text.xml Root tag was not <materials>, but <matrials>. \n",
         ""},
        {R"(<materials><material/><material name="n"/></materials>)", true, "[MaterialManager] file: material\n", "n"},
        {R"(<materials><texture/><material name="x"><unknown/></material></materials>)", true, "", "x"},
        {R"(<materials><material name="t"><diffuse_texture file="rock"/><opacity_texture file="lost"/>
            <variable type="scalar" name="late" value="1"/></material><material name="u"/></materials>)",
         true, "[TextureCache] Failed creating texture lost\n[MaterialManager] file: material\n", "t u"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ChannelCapture errors(vko::ERR);
        MaterialManager configuration;
        EXPECT_EQ(read_text(configuration, c.file), c.answer);
        EXPECT_EQ(errors.text(), c.errors);
        EXPECT_EQ(names_of(configuration), c.names);
    }
    // The last case is read once more into a configuration that outlives the loop, so that the
    // half-read material can be looked at. "t" keeps its name and its first texture although its
    // second texture failed.
    MaterialManager configuration;
    read_text(configuration, cases[4].file);
    vko::Material &t = *configuration.find(idstring("t"));
    EXPECT_EQ(t.textures[0], textures.cached_texture(idstring("rock"))) << "the channels before the failure stay";
    EXPECT_EQ(t.kind(idstring("late")), vko::NO_VARIABLE) << "children after it are not read";
}

// Every texture a channel holds is counted once in the cache, a global one
// too when the cache knows it.
TEST_F(Configurations, TexturesComeFromGlobalsOrTheCacheAndAreCountedOnce)
{
    vko::GlobalTextureManager globals;
    // The test's own user of rock, counted until the release at the end. All counts of rock below
    // include it.
    vko::Texture *sky = textures.retrieve_texture(idstring("rock"), false, vko::TextureCache::NORMAL);
    globals.set_texture(idstring("sky"), sky);
    {
        // The inner scope ends the configuration before the final count, which shows what its
        // teardown gives back.
        MaterialManager configuration;
        ASSERT_TRUE(read_text(configuration, R"(<materials>
            <material name="global"><diffuse_texture global_texture="sky" file="moss"/>
                <opacity_texture global_texture="none"/></material>
            <material name="cube"><diffuse_texture file="moss" type="cubemap"/></material>
            </materials>)"));
        // When the global texture is found, the file beside it is not loaded, which is why moss
        // has just one user below. A global name that is not known leaves the channel empty.
        const vko::Material &global = *configuration.find(idstring("global"));
        EXPECT_EQ(global.textures[0], sky);
        EXPECT_EQ(global.textures[3], nullptr);
        EXPECT_EQ(textures.reference_count(idstring("rock")), 2) << "the test's and the channel's";
        EXPECT_EQ(configuration.find(idstring("cube"))->texture_type(idstring("diffuse_texture")), idstring("cubemap"));
        EXPECT_EQ(textures.reference_count(idstring("moss")), 1) << "the cube's alone";

        // Read again under one name: the same material, the old texture given back.
        vko::Material *cube = configuration.find(idstring("cube"));
        // Reading "cube" again replaces its channel: moss loses its last user and rock gains one.
        // The copy then takes its texture from the cube as it is now, and adds a user of its own.
        ASSERT_TRUE(read_text(configuration, R"(<materials><material name="cube"><diffuse_texture file="rock"/>
            </material><material name="copy" src="cube"/></materials>)"));
        EXPECT_EQ(configuration.find(idstring("cube")), cube);
        EXPECT_EQ(cube->texture_type(idstring("diffuse_texture")), idstring("normal"));
        EXPECT_EQ(textures.reference_count(idstring("moss")), -1) << "its last user gone";
        EXPECT_EQ(textures.reference_count(idstring("rock")), 4) << "the test, the global, the cube and its copy";

        // A failing source takes the material and its textures away.
        ChannelCapture errors(vko::ERR);
        // The source cannot be found, so the "copy" from the earlier read is removed, not kept as
        // it was. Rock goes from 4 users to 3.
        ASSERT_TRUE(read_text(configuration, R"(<materials><material name="copy" src="nowhere"/></materials>)"));
        EXPECT_EQ(configuration.find(idstring("copy")), nullptr);
        EXPECT_EQ(textures.reference_count(idstring("rock")), 3);
    }
    // The global and the cube material gave back one user each, which takes rock from 3 to the
    // test's own 1.
    EXPECT_EQ(textures.reference_count(idstring("rock")), 1) << "the configuration gave back all it held";
    textures.release(sky);
}

// Each kind of texture channel asks the cache for its kind.
TEST_F(Configurations, ATextureTypeSelectsTheKind)
{
    // The type is matched by exact letters, so "CUBEMAP" does not count as a cube map and falls
    // back to the normal kind.
    const struct {
        const char *type;
        const char *kind;
    } cases[] = {{"cubemap", "cubemap"}, {"volumemap", "volumemap"}, {"normal", "normal"}, {"CUBEMAP", "normal"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        MaterialManager configuration;
        ASSERT_TRUE(read_text(configuration, std::string(R"(<materials><material name="m"><bump_normal_texture file="moss" type=")") +
                                                 c.type + R"("/></material></materials>)"));
        EXPECT_EQ(configuration.find(idstring("m"))->texture_type(idstring("bump_normal_texture")), idstring(c.kind));
    }
}

TEST_F(Configurations, VariablesAreMadeByTheirType)
{
    // A scalar with a word for its value still makes a variable. A listener on a light's colour
    // makes a vector and turns the material unique, even though the element says unique="false",
    // while one on the intensity makes nothing here. A missing type, a missing name or an unknown
    // type also makes nothing, and the read still succeeds.
    const struct {
        const char *variable;
        uint32_t kind;
        bool unique;
        size_t listeners;
    } cases[] = {
        {R"(type="scalar" name="v" value="0.75")", vko::SCALAR_VARIABLE, false, 0},
        {R"(type="scalar" name="v" value="sun")", vko::SCALAR_VARIABLE, false, 0},
        {R"(type="vector3" name="v" value="1 2 3")", vko::VECTOR3_VARIABLE, false, 0},
        {R"(type="rotation" name="v" value="0 0 1 90")", vko::MATRIX4_VARIABLE, false, 0},
        {R"(type="listener" name="v" value="light::color" object="lamp")", vko::VECTOR3_VARIABLE, true, 1},
        {R"(type="listener" name="v" value="light::intensity" object="lamp")", vko::NO_VARIABLE, false, 0},
        {R"(name="v" value="1")", vko::NO_VARIABLE, false, 0},
        {R"(type="scalar" value="1")", vko::NO_VARIABLE, false, 0},
        {R"(type="colour" name="v" value="1")", vko::NO_VARIABLE, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variable);
        MaterialManager configuration;
        ASSERT_TRUE(read_text(configuration, std::string(R"(<materials><material name="m" unique="false"><variable )") +
                                                 c.variable + "/></material></materials>"));
        vko::Material &m = *configuration.find(idstring("m"));
        EXPECT_EQ(m.kind(idstring("v")), c.kind);
        EXPECT_EQ(configuration.variable_count(), c.kind == vko::NO_VARIABLE ? 0u : 1u);
        EXPECT_EQ(m.unique(), c.unique);
        // Listeners are filed under the name of the object they follow, so the listening variable
        // is found under "lamp".
        const auto lamp = configuration.listeners().find(idstring("lamp"));
        EXPECT_EQ(lamp == configuration.listeners().end() ? 0u : lamp->second.size(), c.listeners);
    }
    MaterialManager configuration;
    ASSERT_TRUE(read_text(configuration, R"(<materials><material name="m">
        <variable type="scalar" name="s" value="0.75"/><variable type="scalar" name="dim" value="sun"/>
        <variable type="vector3" name="v" value="1 2 3"/><variable type="rotation" name="r" value="0 0 1 90"/>
        </material></materials>)"));
    vko::Material &m = *configuration.find(idstring("m"));
    EXPECT_FLOAT_EQ(m.scalar(idstring("s")), 0.75f);
    EXPECT_FLOAT_EQ(m.scalar(idstring("dim")), 0.0f) << "the server's intensity table has no names";
    EXPECT_EQ(m.vector(idstring("v")), vko::Vector3(1, 2, 3));
    // The expected matrix comes from the same variable class reading the same text. This shows
    // that the value reaches the material unchanged, and does not check the rotation's numbers on
    // their own.
    vko::DynamicMatrix4Variable quarter;
    vko::Node element;
    element.set_parameter(idstring("value"), std::string("0 0 1 90"));
    quarter.read_configured(element);
    EXPECT_EQ(m.matrix(idstring("r")), quarter.game_value());
}

// A value of the kind a test sets; the five-kind families have no dynamic
// form for textures and states.
template <class R, class T> struct FixedVariable : vko::CustomShaderVariable<R> {
    T held{};
    R value() override { return held; }
    void set_from_script(lua_State *, int) override {}
};

TEST_F(Configurations, MirrorsReadTheirSourceLive)
{
    MaterialManager configuration;
    ASSERT_TRUE(read_text(configuration, R"(<materials><material name="source">
        <variable type="scalar" name="s" value="1"/><variable type="vector3" name="v" value="1 2 3"/>
        <variable type="rotation" name="r" value="0 0 1 0"/></material></materials>)"));
    vko::Material &source = *configuration.find(idstring("source"));
    FixedVariable<const vko::Texture *, const vko::Texture *> texture;
    FixedVariable<unsigned int, unsigned int> state;
    // The configuration text has no type for textures or states, so these two are added by hand.
    // The material is given only their addresses, so both objects must stay alive while it is
    // read.
    source.add_variable(idstring("t"), &texture);
    source.add_variable(idstring("u"), &state);
    ChannelCapture errors(vko::ERR);
    // Every mirror is named "any", yet the values are later found under s, v, r, t and u: a mirror
    // is entered under the name of the variable it follows. The last three make no variable, and
    // the one with no variable attribute does so without a message.
    ASSERT_TRUE(read_text(configuration, R"(<materials><material name="m">
        <variable type="mirror" name="any" material="source" variable="s"/>
        <variable type="mirror" name="any" material="source" variable="v"/>
        <variable type="mirror" name="any" material="source" variable="r"/>
        <variable type="mirror" name="any" material="source" variable="t"/>
        <variable type="mirror" name="any" material="source" variable="u"/>
        <variable type="mirror" name="any" material="nowhere" variable="s"/>
        <variable type="mirror" name="any" material="source" variable="absent"/>
        <variable type="mirror" name="any" material="source"/>
        </material></materials>)"));
    EXPECT_EQ(errors.text(), "[MaterialManager] Failed finding mirrored variable: s of material: nowhere in material config: \n"
                             "[MaterialManager] Failed finding mirrored variable: absent of material: source in material config: \n");
    // Three variables read for the source and five mirrors. The two added by hand are not counted.
    EXPECT_EQ(configuration.variable_count(), 8u);

    vko::Material &m = *configuration.find(idstring("m"));
    // The casts hold because a scalar, vector3 or rotation element makes the dynamic variable of
    // that kind. The sources change only now, after the mirrors were read, so a mirror that had
    // copied its value would still give the old one.
    static_cast<vko::DynamicScalarVariable *>(source.find_variable<float>(idstring("s")))->set(5);
    static_cast<vko::DynamicVector3Variable *>(source.find_variable<const vko::Vector3 &>(idstring("v")))
        ->set(vko::Vector3(4, 5, 6));
    vko::Matrix4 moved;
    moved.m[3][0] = 7;
    static_cast<vko::DynamicMatrix4Variable *>(source.find_variable<const vko::Matrix4 &>(idstring("r")))->set(moved);
    texture.held = textures.cached_texture(idstring("rock"));
    state.held = 9;
    EXPECT_FLOAT_EQ(m.scalar(idstring("s")), 5);
    EXPECT_EQ(m.vector(idstring("v")), vko::Vector3(4, 5, 6));
    EXPECT_EQ(m.matrix(idstring("r")), moved);
    EXPECT_EQ(m.texture(idstring("t")), texture.held);
    EXPECT_EQ(m.state(idstring("u")), 9u);
    EXPECT_EQ(m.kind(idstring("nowhere")), vko::NO_VARIABLE);
    EXPECT_EQ(m.kind(idstring("absent")), vko::NO_VARIABLE);
}

// The database entry first, then the name as a path; neither, or a file
// that is broken, gives an empty configuration, cached all the same.
TEST_F(Configurations, RetrievalReadsTheEntryThenTheFileOnce)
{
    files.add("levels/extra.xml", R"(<materials><material name="extra"/></materials>)");
    // A file that exists and parses but has the wrong root. Only the reader logs it, and the cache
    // adds no line about a missing configuration.
    files.add("levels/wrong.xml", R"(<material name="extra"/>)");
    add("material_config", "broken", "config/broken.material_config", "<materials><material");
    // Files reached through a database entry are opened with a leading slash, while a name used as
    // a path is opened just as it is written; the path column has to match the log of opens
    // exactly.
    const struct {
        const char *name;
        const char *path;
        const char *materials;
        const char *errors;
    } cases[] = {
        {"ship", "/config/ship.material_config", "fractions glass named steel", ""},
        {"levels/extra.xml", "levels/extra.xml", "extra", ""},
        {"levels/wrong.xml", "levels/wrong.xml", "",
         "[MaterialManager] Unknown material file: levels/wrong.xml Root tag was not <materials>, but <material>. \n"},
        {"levels/none.xml", "levels/none.xml", "",
         "[MaterialConfigurationCache::retrieve] Failed finding material config: levels/none.xml\n"},
        {"broken", "/config/broken.material_config", "", "[MaterialConfigurationCache::retrieve] Failed reading material config: broken: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelCapture errors(vko::ERR);
        MaterialManager *first = cache->retrieve(idstring(c.name));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(cache->retrieve(idstring(c.name)), first);
        EXPECT_EQ(cache->configurations().at(idstring(c.name)).uses, 2u);
        // Two requests but one open, and this holds for the missing and the broken file too,
        // because their empty configurations are cached like the others.
        EXPECT_EQ(files.opens[c.path], 1);
        EXPECT_EQ(names_of(*first), c.materials);
        // Only the beginning is compared, since the message for the broken file goes on with the
        // parser's own words. An empty expectation would match any beginning, so the next check
        // asks that no message came at all.
        EXPECT_EQ(errors.text().substr(0, std::string(c.errors).size()), c.errors);
        EXPECT_EQ(errors.text().empty(), std::string(c.errors).empty());
        cache->unretrieve(first);
        cache->unretrieve(first);
    }
}

TEST_F(Configurations, ASecondReverseEntryRaisesAndChangesNothing)
{
    MaterialManager *ship = cache->retrieve(idstring("ship"));
    const size_t before = cache->configurations().size();
    // The name "again" is new and enters the first map, but the pointer is already in the reverse
    // map. The insertion must then take the name out again before it raises, which the two sizes
    // below confirm.
    EXPECT_NE(message_of([&] { cache->insert(idstring("again"), ship); })
                  .find("materialmanager:835 rit_res.second Duplicate iterator added to MaterialConfigurationCache: again"),
              std::string::npos);
    EXPECT_EQ(cache->configurations().size(), before);
    EXPECT_EQ(cache->reverse_lookup_size(), before);
    cache->unretrieve(ship);
}

TEST_F(Configurations, TheProgramWideManagerIsSearchedAfterTheConfiguration)
{
    MaterialManager &shared = MaterialManager::program_wide();
    EXPECT_EQ(&MaterialManager::program_wide(), &shared);
    EXPECT_TRUE(shared.materials().empty());
    // The source "base" exists only in the program-wide manager, so the materials below can be
    // made only if the search goes on there.
    ASSERT_TRUE(read_text(shared, R"(<materials><material name="base" glossiness="40" decal_material="soot"/></materials>)"));
    MaterialManager configuration;
    ASSERT_TRUE(read_text(configuration, R"(<materials><material name="m" src="base" glossiness="30"/>
        <material name="n" src="base" decal_material="dust"/><material name="o"/></materials>)"));
    EXPECT_FLOAT_EQ(configuration.find(idstring("m"))->glossiness(), 0.3f);
    // "m" has no decal of its own and gets its source's, while "n" overrides it. A material with
    // neither and a name that is not known both give the empty name.
    EXPECT_EQ(configuration.decal_material(idstring("m")), idstring("soot")) << "the source's";
    EXPECT_EQ(configuration.decal_material(idstring("n")), idstring("dust"));
    EXPECT_EQ(configuration.decal_material(idstring("o")), idstring());
    EXPECT_EQ(configuration.decal_material(idstring("none")), idstring());
    EXPECT_TRUE(configuration.is_kind_of(0x6D9EFF02));
    EXPECT_FALSE(configuration.is_kind_of(vko::RTTI::ROOT_TYPE_ID));
    // The manager outlives a single test, so it is deleted here. Otherwise "base" would still be
    // found by later tests, and its teardown could come after the fixture's caches are gone.
    MaterialManager::delete_program_wide();
}

} // namespace
