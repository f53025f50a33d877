/*
 * Checks materials and material groups from four sides: the exact bytes of their records, cloning
 * and comparison, the choice of render template, and the answers given to renderers and scripts.
 * Record tests save with one reference map, load with a second and register the objects
 * afterwards, which is when the loaded pointers are filled. Template tests need a live Vesko with
 * a loaded database, and script tests run Lua code against a global m; a fixture sets up each of
 * these. Textures and variables are plain locals, since a material does not own its textures.
 */
#include "veskox/render/material.h"

#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scripttesting.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplate.h"
#include "veskox/device/texture.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vko::testing;

// A group keeps one place per render atom, empty ones too: they are written
// as 0 and read back as none.
TEST(MaterialGroup, EmptyEntriesKeepTheirPlace)
{
    vko::Material steel, glass;
    vko::MaterialGroup group(3);
    group.materials[0] = &steel;
    group.materials[2] = &glass;
    vko::ReferenceMap written;
    // The order of these calls sets the numbers in the record: steel becomes 1 and glass 2.
    written.map_reference(&steel, true);
    written.map_reference(&glass, true);
    vko::Archive out = writable_archive();
    group.save(out, written);
    const std::string record = archive_bytes(out);
    // Count 3, then one word per entry: 1 for steel, 0 for the empty place, 2 for glass.
    EXPECT_EQ(record, RecordBody().u32(3).u32(1).u32(0).u32(2).str());

    vko::ReferenceMap read;
    vko::MaterialGroup again;
    vko::Archive in = file_archive(record, "group");
    again.load(in, read);
    // The group is already loaded here; registering an object under its number fills the entries
    // that were waiting for it.
    read.register_ref(1, &steel);
    read.register_ref(2, &glass);
    EXPECT_EQ(again.materials, (std::vector<vko::Material *>{&steel, nullptr, &glass}));
    EXPECT_EQ(again.type_id(), 0x29276B1Du);
    EXPECT_TRUE(again.is_kind_of(0x2EB43C77));
}

// Records store a channel's index and not its name, so a change of order would put the textures of
// saved materials into other channels. The last two names are no channels and must give -1.
TEST(TextureChannels, AreFoundByNameInChannelOrder)
{
    const char *const names[] = {"diffuse_texture", "bump_normal_texture", "self_illumination_texture",
                                 "opacity_texture", "glow_texture", ""};
    for (int32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(vko::TEXTURE_CHANNELS.find(vko::idstring(names[i])), i < 4 ? i : -1);
    }
    EXPECT_TRUE(vko::TEXTURE_CHANNELS.exists());
    EXPECT_EQ(vko::TEXTURE_CHANNELS.count(), 4u);
}

// Channels without a texture are left out of the record, and the 48
// reserved bytes are written as they always were.
TEST(Material, TheRecordListsOnlyChannelsThatHoldATexture)
{
    vko::SimpleTexture rock, dust;
    vko::Material material;
    material.set_name(vko::idstring("ground"));
    // Channels 0 and 3 leave a gap, so the record has to carry the channel numbers and not just a
    // list of textures.
    material.textures[0] = &rock;
    material.textures[3] = &dust;
    // Glossiness is not part of the record: no 0.5 appears in the expected bytes.
    material.set_glossiness(0.5f);
    vko::ReferenceMap written;
    written.map_reference(&rock, true);
    written.map_reference(&dust, true);
    vko::Archive out = writable_archive();
    material.save(out, written);
    const std::string record = archive_bytes(out);
    RecordBody expected;
    // After the name come two zero words, two colours of 0 0 0 1 and two zero floats: 12 values of
    // 4 bytes, 48 in all.
    expected.text("ground").u32(0).u32(0).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(0).f32(0);
    // Count 2, then the pairs (0, 1) for rock and (3, 2) for dust.
    EXPECT_EQ(record, expected.u32(2).u32(0).u32(1).u32(3).u32(2).str());

    vko::ReferenceMap read;
    vko::Material again;
    vko::Archive in = file_archive(record, "ground");
    again.load(in, read);
    read.register_ref(1, &rock);
    read.register_ref(2, &dust);
    EXPECT_EQ(again.textures, (std::array<vko::Texture *, 4>{&rock, nullptr, nullptr, &dust}));
    vko::Archive out_again = writable_archive();
    // The first map still knows both textures by the same numbers, so saving the loaded material
    // must give the same bytes.
    again.save(out_again, written);
    EXPECT_EQ(archive_bytes(out_again), record);
}

TEST(Material, AnswersItsTypeIdsOnEveryInterface)
{
    vko::Material material;
    const struct {
        uint32_t id;
        bool answer;
    } cases[] = {{0x3C54609C, true}, {0x5DE610B1, true}, {0x0024AA91, true}, {0x65956DF7, false}, {0x2EB43C77, false}};
    // The first id is Material's own. The last one is answered with true by MaterialGroup in the
    // test above, but with false by a material.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(material.is_kind_of(c.id), c.answer);
        EXPECT_EQ(material.is_a(c.id), c.answer);
    }
    // type_id is asked through two different bases, and both must lead to the material's own id.
    EXPECT_EQ(static_cast<vko::PersistentObject &>(material).type_id(), 0x3C54609Cu);
    EXPECT_EQ(static_cast<vko::CustomSP &>(material).type_id(), 0x3C54609Cu);
}

// A shared material is shared by the clones of its owner; a unique one is
// copied with copies of its configured variables.
TEST(Material, OnlyAUniqueMaterialIsCloned)
{
    // Declared before the material that refers to it, so it is destroyed after it.
    vko::DynamicScalarVariable glow;
    glow.set(2);
    vko::Material material;
    material.set_name(vko::idstring("lamp"));
    material.add_variable(vko::idstring("glow"), &glow);
    material.set_diffuse_color({0.25f, 0.5f, 0.75f, 1});
    // The material is not unique yet, so there is no copy and its users go on sharing it.
    EXPECT_EQ(material.clone(), nullptr);

    material.set_unique(true);
    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&material}));
    // A cast to a reference throws if the object is not a Material, so a wrong clone fails the
    // test here.
    auto &copy = dynamic_cast<vko::Material &>(*set.front().object);
    EXPECT_EQ(copy.name(), vko::idstring("lamp"));
    EXPECT_TRUE(copy.unique());
    EXPECT_EQ(copy.diffuse_color(), material.diffuse_color());
    // The copy must hold another variable object that starts with the same value, 2.
    EXPECT_NE(copy.find_variable<float>(vko::idstring("glow")), &glow);
    EXPECT_EQ(copy.scalar(vko::idstring("glow")), 2.0f);
    // Changing the source's variable to 3 must leave the copy at 2, which shows that the two no
    // longer share it.
    glow.set(3);
    EXPECT_EQ(copy.scalar(vko::idstring("glow")), 2.0f);
}

// A channel empty on either side does not keep two materials apart; two
// different textures in one channel do, and so does a unique material.
TEST(Material, EqualParametersCompareOnlyChannelsBothFill)
{
    vko::SimpleTexture rock, sand;
    vko::Material a, b;
    a.textures[0] = &rock;
    // Only a fills channel 0, so there is no channel to compare and the two count as equal.
    EXPECT_TRUE(a.equal_parameters(b));
    b.textures[0] = &rock;
    b.textures[1] = &sand;
    EXPECT_TRUE(a.equal_parameters(b));
    // Both have a diffuse texture and no template name, so they arrive at the same template, or
    // both at none when there is no Vesko instance.
    EXPECT_TRUE(a.same_render_setup(b));
    b.textures[0] = &sand;
    EXPECT_FALSE(a.equal_parameters(b));
    // Channel 0 is made equal again, so that the unique flag alone can cause the refusal below.
    b.textures[0] = &rock;
    b.set_unique(true);
    EXPECT_FALSE(a.same_render_setup(b));
}

// Gives the template tests a database read from the test data directory. The members are built
// before the constructor body runs, and the body sets the file system root before the
// configuration is loaded by its bare file name.
class MaterialTemplates : public ::testing::Test {
protected:
    MaterialTemplates()
    {
        vfs.set_root(new vko::DiskFileSystem(std::string(VKO_TEST_DATA_DIR) + "/rendertemplates/"), true);
        root.render_template_database().load_config(vko::idstring("materials.xml"), 1);
    }

    std::string template_of(const vko::Material &material)
    {
        // A missing template becomes the text "(none)", so a failed lookup shows as a readable
        // mismatch instead of a null access.
        const vko::RenderTemplate *found = material.render_template();
        return found != nullptr ? found->name().s() : "(none)";
    }

    vko::VirtualFileSystem vfs;
    vko::RenderingEnvironment environment{false};
    // Not handed to the material: Material::render_template finds the database through
    // Vesko::instance(), so this object has to exist while the tests run.
    vko::Vesko root;
};

// A name found in the database wins with or without a diffuse texture. "Missing" is not found, so
// its row gets the default chosen by the texture, just as the rows without a name do.
TEST_F(MaterialTemplates, ANamedTemplateElseOneByTheDiffuseTexture)
{
    vko::SimpleTexture rock;
    const struct {
        const char *name;
        bool diffuse;
        const char *result;
    } cases[] = {
        {"", false, "VertexColor"},        {"", true, "VertexColorTextured"},
        {"Glass", false, "Glass"},         {"Glass", true, "Glass"},
        {"Missing", true, "VertexColorTextured"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.diffuse ? " with a diffuse texture" : ""));
        vko::Material material;
        material.set_render_template_name(vko::idstring(c.name));
        material.textures[0] = c.diffuse ? &rock : nullptr;
        EXPECT_EQ(template_of(material), c.result);
    }
}

TEST(MaterialShader, AnswersWithTheMaterialsParts)
{
    vko::SimpleTexture rock;
    vko::Material material;
    material.textures[2] = &rock;
    material.set_diffuse_color({0.1f, 0.2f, 0.3f, 0.4f});
    material.set_glossiness(0.7f);
    vko::Material::Shader shader(material);
    // The checks go through a copy, so they also show that copying a shader keeps the material
    // pointer, weight and rasterizer values.
    vko::Material::Shader copy(shader);
    EXPECT_EQ(copy.material(), &material);
    EXPECT_EQ(copy.custom_sp(), &material);
    EXPECT_EQ(copy.texture(2), &rock);
    EXPECT_EQ(copy.texture(0), nullptr);
    EXPECT_EQ(copy.weight, 1.0f);
    vko::RasterizerSP &rasterizer = *copy.rasterizer_sp();
    // The first six answers follow the order of the first six arguments to set_values in the
    // Shader constructor.
    EXPECT_EQ((std::vector<int32_t>{rasterizer.query_0(), rasterizer.query_1(), rasterizer.query_2(),
                                    rasterizer.query_3(), rasterizer.query_4(), rasterizer.query_5(0),
                                    rasterizer.query_9()}),
              (std::vector<int32_t>{1, 2, 2, 1, 0, 0, 0}));
    EXPECT_FALSE(rasterizer.query_6());
    EXPECT_EQ(rasterizer.query_8(), 1.0f);
    EXPECT_EQ(copy.transform_sp()->object_matrix(), vko::Matrix4::identity());
    vko::LightSP &light = *copy.light_sp();
    // Index 2 is the third colour component, set to 0.3 above.
    EXPECT_EQ(light.query_1()[2], 0.3f);
    EXPECT_EQ(light.query_4(), 0.7f);
    EXPECT_EQ(light.query_3(), 1.0f);
    EXPECT_TRUE(light.query_0().empty());
}

// Light query 5 reads the environment's seventh current-state slot when it
// is asked, so a nested renderer's value and its restore both show.
TEST(MaterialShader, LightQueryFiveAnswersTheEnvironmentsCurrentSlot)
{
    vko::Material material;
    vko::Material::Shader shader(material);
    vko::LightSP &light = *shader.light_sp();
    EXPECT_EQ(light.query_5(), nullptr) << "no environment";

    // Created after the shader, which must notice it without being told.
    vko::RenderingEnvironment environment(false);
    int outer = 0, nested = 0;
    EXPECT_EQ(light.query_5(), nullptr);
    environment.current().slot_7 = &outer;
    EXPECT_EQ(light.query_5(), &outer);
    // Taken while the slot points to outer, so restore must bring outer back after nested has
    // replaced it.
    const vko::RenderingEnvironment::Backup backup;
    environment.current().slot_7 = &nested;
    EXPECT_EQ(light.query_5(), &nested);
    backup.restore();
    EXPECT_EQ(light.query_5(), &outer);
}

// Runs Lua code against one material, reachable as the global m. Both classes are registered
// first, since the scripts call methods on m and build Vector3 values.
class MaterialScripts : public vko::testing::ScriptTest {
protected:
    MaterialScripts()
    {
        lua_State *L = interpreter.state();
        vko::script::register_class_in<vko::Material>(L);
        vko::script::register_class_in<vko::ScriptVector3>(L);
        material.set_name(vko::idstring("hull"));
        material.push(L);
        lua_setglobal(L, "m");
    }

    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }

    // Declared before the material, so the interpreter still exists when the material is
    // destroyed.
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
    vko::Material material;
};

// Goes through all 256 values because the conversion back truncates: a product just under a whole
// number would come back one too low, such as 254 for 255.
TEST_F(MaterialScripts, TheDiffuseColourTravelsAsWholeNumbers)
{
    for (int value = 0; value <= 255; ++value) {
        SCOPED_TRACE(value);
        const std::string v = std::to_string(value);
        EXPECT_EQ(run("m:set_diffuse_color(Vector3(" + v + ", " + v + ", " + v + "), " + v + ")\n"
                      "local c = m:diffuse_color()\n"
                      "return string.format('%g %g %g %g', c.x, c.y, c.z, m:diffuse_color_alpha())"),
                  v + " " + v + " " + v + " " + v);
    }
}

TEST_F(MaterialScripts, FieldsAndTextureTypes)
{
    vko::SimpleTexture rock;
    vko::CubicTexture sky;
    vko::VolumetricTexture fog;
    material.textures[0] = &rock;
    material.textures[1] = &sky;
    material.textures[2] = &fog;
    const struct {
        const char *code;
        const char *result;
    } cases[] = {
        {"return m:name()", "hull"},
        {"return m:render_template()", ""},
        {"m:set_render_template('Glass') return m:render_template()", "Glass"},
        {"m:set_render_template() return m:render_template()", ""},
        {"m:set_glossiness(0.25) return m:glossiness()", "0.25"},
        {"return m:texture_type('diffuse_texture')", "normal"},
        {"return m:texture_type('bump_normal_texture')", "cubemap"},
        {"return m:texture_type('self_illumination_texture')", "volumemap"},
        {"return m:texture_type('opacity_texture')", "unknown"},
        {"return m:texture_type('glow_texture')", "unknown"},
        {"return m:time() >= 0", "true"},
    };
    // The rows share one material and run in order, so the empty template name must be read before
    // 'Glass' is set. The opacity channel was left empty and glow_texture is no channel; both give
    // "unknown".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.result);
    }
}

TEST_F(MaterialScripts, SetTextureTakesNilButNoUnknownChannel)
{
    vko::SimpleTexture rock;
    material.textures[0] = &rock;
    // Nil would clear a known channel; with an unknown one the call must log and leave rock in
    // place.
    run("m:set_texture('glow_texture', nil)");
    EXPECT_EQ(material.textures[0], &rock);
    EXPECT_EQ(environment.lines().back(),
              "ERR|[Material::script_set_texture] Failed setting new texture, unknown texture channel: glow_texture");
    run("m:set_texture('diffuse_texture', nil)");
    EXPECT_EQ(material.textures[0], nullptr);
    // A number is no texture, so the script call must fail instead of clearing the channel as nil
    // does.
    EXPECT_THROW(run("m:set_texture('diffuse_texture', 7)"), std::exception);
}

} // namespace
