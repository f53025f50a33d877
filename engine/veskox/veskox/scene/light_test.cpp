/*
 * Exercises lights and light sets through their C++ interface, through object files and through
 * Lua. The C++ tests set values or attach channels and compare the final colour and derived values
 * that result. Tests of the deferred render side need a freezer and a deferred environment in
 * place before a light is made, and flush the freezer to let changes through. File tests build
 * records by hand or save live objects and load them into a database. Script tests run lines in
 * order against one shared light.
 */
#include "veskox/scene/light.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/texture.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vko::testing;
using vko::Light;
using vko::LightSet;
using vko::Vector3;

// Reads the block as 15 floats in a row, starting at its first member. This leans on the member
// order in light.h and on the static_assert there, which rules out padding; a new parameter
// changes the count here as well.
std::vector<float> block_of(const vko::LightParameters &p)
{
    const float *first = &p.multiplier;
    return std::vector<float>(first, first + 15);
}

TEST(Light, TheFactoryMakesAnOmniLightWithTheDefaults)
{
    vko::Vesko root;
    // The id is given as a number, not as TYPE_ID, so a changed constant shows up here as a
    // failure.
    std::unique_ptr<vko::PersistentObject> made(vko::ObjectFactory::instance()->create(0xFFA13B80));
    auto *light = dynamic_cast<Light *>(made.get());
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->type_id(), 0xFFA13B80u);
    // The light's own id comes first, the others are those of its bases. The id refused afterwards
    // shows that is_kind_of does not simply say yes.
    for (uint32_t id : {0xFFA13B80u, 0x0024AA91u, 0x0FFCD100u, 0x74F7363Fu, 0x2EB43C77u, 0x63BE3013u})
        EXPECT_TRUE(light->is_kind_of(id)) << std::hex << id;
    EXPECT_FALSE(light->is_kind_of(0x46BF31A7));
    EXPECT_TRUE(light->is_a(0xFFA13B80) && light->is_a(0x0FFCD100) && light->is_a(0x0024AA91));
    EXPECT_EQ(light->kind(), Light::OMNI);
    EXPECT_EQ(light->flags(), 4u);
    EXPECT_TRUE(light->enabled());
    // multiplier, specular multiplier, colour (4), final colour (3), final
    // alpha, near, far, spot start, spot end, falloff exponent
    EXPECT_EQ(block_of(light->parameters()),
              (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 5000, 1.0471976f, 1.2217305f, 1}));
    EXPECT_EQ(light->projection_texture(), nullptr);
    // An unset side has alpha 0 as well as no colour, which tells it apart from a side set to
    // opaque black.
    for (const vko::DIColor &side : light->ambient_cube())
        EXPECT_EQ(side, vko::DIColor(0, 0, 0, 0));
}

// The final colour waits for the first update or setter; the platform
// scale of the intensity database multiplies it while there is one.
TEST(Light, TheFinalColourFollowsMultiplierScaleAndEnable)
{
    Light light;
    // The parameters start with white as the colour but black as the final colour, and
    // construction does not compute it.
    EXPECT_EQ(light.final_color(), Vector3(0, 0, 0));
    light.set_color(Vector3(0.5f, 0.25f, 1));
    light.set_multiplier(2);
    // 0.5, 0.25 and 1 times 2 give 1, 0.5 and 2; no database exists, so the scale is 1. Their sum
    // times alpha 1 is the total intensity of 3.5.
    EXPECT_EQ(light.final_color(), Vector3(1, 0.5f, 2));
    EXPECT_EQ(light.derived().total_intensity, 3.5f);
    {
        // The database counts as the current one while this block lasts. The light is not told of
        // it, so the final colour has to be asked for: the colour above times 3.
        vko::LightIntensityDB database(3.0f);
        light.update_final_color();
        EXPECT_EQ(light.final_color(), Vector3(3, 1.5f, 6));
    }
    // The database is gone by now. Disabling turns the final colour, its alpha and the total
    // intensity to 0, while the colour that was set stays readable.
    light.set_enabled(false);
    EXPECT_EQ(light.final_color(), Vector3(0, 0, 0));
    EXPECT_EQ(light.parameters().final_alpha, 0.0f);
    EXPECT_EQ(light.derived().total_intensity, 0.0f);
    EXPECT_EQ(light.color(), Vector3(0.5f, 0.25f, 1));
    light.set_enabled(true);
    // Back to the values from before the database, which shows that the scale is looked up anew
    // and not remembered.
    EXPECT_EQ(light.final_color(), Vector3(1, 0.5f, 2));
    EXPECT_EQ(light.parameters().final_alpha, 1.0f);

    light.set_far_range(10);
    EXPECT_EQ(light.derived().far_range_squared, 100.0f);
    EXPECT_FLOAT_EQ(light.derived().inverse_far_range_squared, 0.01f);
    // The inverse of a zero range is stored as 0 instead of infinity.
    light.set_far_range(0);
    EXPECT_EQ(light.derived().inverse_far_range_squared, 0.0f);
}

// The expected text differs from the input where an old spelling, a repeated kind or an unknown
// item is involved, so both are listed.
struct PropertiesCase {
    std::vector<std::string> texts; // applied in order to a new light
    int32_t kind;
    uint32_t flags;
    std::string properties;
};

TEST(Light, PropertiesReadLeftToRightAndOnlyEverAddFlags)
{
    // Flags are sums over the default 4: specular adds 8 to make 0xC, and shadow caster 2,
    // specular 8 and soft shadow caster 0x40 together make 0x4E. The kind, by contrast, is
    // replaced, so the last kind named wins.
    const PropertiesCase cases[] = {
        {{}, Light::OMNI, 4, "omni"},
        {{"spot|specular", "omni"}, Light::OMNI, 0xC, "omni|specular"},
        {{"spot|specular|shadow_caster|soft_shadow_caster"}, Light::SPOT, 0x4E,
         "spot|specular|shadow_caster|soft_shadow_caster"},
        {{"shadowcaster"}, Light::OMNI, 6, "omni|shadow_caster"},
        {{"directional|ambient_cube|clipped_omni"}, Light::CLIPPED_OMNI, 4, "clipped_omni"},
        {{"ambient_cube"}, Light::AMBIENT_CUBE, 4, "ambient_cube"},
        {{"directional"}, Light::DIRECTIONAL, 4, "directional"},
        // Whole items, in their case; anything else changes nothing.
        {{"Spot|SPECULAR|spot |omni2|spotspecular"}, Light::OMNI, 4, "omni"},
        {{"||spot||", ""}, Light::SPOT, 4, "spot"},
        {{"soft_shadow_caster", "spot"}, Light::SPOT, 0x44, "spot|soft_shadow_caster"},
    };
    for (const PropertiesCase &c : cases) {
        SCOPED_TRACE(c.properties);
        // A new light per case, because flags from an earlier case could not be removed again by
        // set_properties.
        Light light;
        for (const std::string &text : c.texts)
            light.set_properties(text);
        EXPECT_EQ(light.kind(), c.kind);
        EXPECT_EQ(light.flags(), c.flags);
        EXPECT_EQ(light.properties(), c.properties);
    }
}

// Channels of slots 2 to 6; a script's colour outlasts the colour channel.
TEST(Light, ChannelsDriveColourMultiplierRangeAndCone)
{
    // The controllers are declared before the light and so outlive it; the light is handed their
    // addresses.
    vko::ConstVector3Controller color;
    color.value = Vector3(0.5f, 0.5f, 0.25f);
    vko::ConstFloatController multiplier, far_range, start, end;
    multiplier.value = 4;
    far_range.value = 20;
    start.value = 0.25f;
    end.value = 0.5f;
    Light light;
    // The numbers are the light's slots: colour 2, multiplier 3, far range 4, cone start 5 and
    // cone end 6.
    light.set_controller(2, &color);
    light.set_controller(3, &multiplier);
    light.set_controller(4, &far_range);
    light.set_controller(5, &start);
    light.set_controller(6, &end);
    light.update_animation();
    EXPECT_EQ(light.color(), Vector3(0.5f, 0.5f, 0.25f));
    // Colour 0.5, 0.5, 0.25 times multiplier 4. One update is enough for all five channels, since
    // the final colour is made after the last of them.
    EXPECT_EQ(light.final_color(), Vector3(2, 2, 1));
    EXPECT_EQ(std::make_tuple(light.far_range(), light.spot_angle_start(), light.spot_angle_end()),
              std::make_tuple(20.0f, 0.25f, 0.5f));
    EXPECT_EQ(light.derived().far_range_squared, 400.0f);

    // From here the colour channel is still attached but skipped. The multiplier channel goes on
    // working, so red becomes 3.
    light.set_color(Vector3(1, 0, 0));
    multiplier.value = 3;
    light.update_animation();
    EXPECT_EQ(light.color(), Vector3(1, 0, 0));
    EXPECT_EQ(light.final_color(), Vector3(3, 0, 0));
}

// The multiplier channel starts from 1 each update, not from the last
// value: a channel without a value (no keys yet) gives 1, whatever a
// script set; the far-range channel keeps the field it has no value for.
TEST(Light, AMultiplierChannelStartsFromOne)
{
    // One controller without keys serves both slots, so the different outcomes come from the light
    // and not from the channels.
    vko::LinearFloatController empty;
    Light light;
    light.set_multiplier(5);
    light.set_far_range(30);
    light.set_controller(3, &empty);
    light.set_controller(4, &empty);
    light.update_animation();
    // The 5 that was set is gone, because the multiplier is put back to 1 before its channel is
    // evaluated. The far range of 30 has no such reset.
    EXPECT_EQ(light.multiplier(), 1.0f);
    EXPECT_EQ(light.far_range(), 30.0f);
    EXPECT_EQ(light.final_color(), Vector3(1, 1, 1));

    // With a key of value 6 at time 0 both channels have something to give, and both fields take
    // it.
    empty.keys.set_key({0.0f, 6.0f});
    light.update_animation();
    EXPECT_EQ(light.multiplier(), 6.0f);
    EXPECT_EQ(light.far_range(), 6.0f);
    EXPECT_EQ(light.final_color(), Vector3(6, 6, 6));
}

// A light without channels makes its final colour once, at its first
// update; a channel remakes it every update. A change of the platform
// scale shows which did.
TEST(Light, OnlyALightWithChannelsRemakesItsColourEveryUpdate)
{
    vko::ConstFloatController far_range;
    far_range.value = 100;
    // The far range channel does not touch the colour itself; its evaluation alone counts as a
    // change and brings the recolour.
    Light still, animated;
    animated.set_controller(4, &far_range);
    auto database = std::make_unique<vko::LightIntensityDB>(1.0f);
    // The first update makes the final colour of both lights, as a new light starts with its
    // change count one ahead.
    for (Light *light : {&still, &animated})
        light->update_animation();
    EXPECT_EQ(still.final_color(), Vector3(1, 1, 1));
    // The new database is built before the assignment destroys the old one, so the two overlap for
    // a moment. The expected 2 needs the new one to be the current instance afterwards.
    database = std::make_unique<vko::LightIntensityDB>(2.0f);
    for (Light *light : {&still, &animated})
        light->update_animation();
    // The light without channels has equal counts and skips the recolour, keeping the colour made
    // at scale 1.
    EXPECT_EQ(still.final_color(), Vector3(1, 1, 1));
    EXPECT_EQ(animated.final_color(), Vector3(2, 2, 2));
}

TEST(Light, AmbientCubeSidesAreOpaqueColours)
{
    Light light;
    // The overload taking a Vector3 fills in alpha 1. The first and last side are used to cover
    // both ends of the range, and values above 1 are stored as given.
    light.set_ambient_cube_side(5, Vector3(0.25f, 0.5f, 0.75f));
    light.set_ambient_cube_side(0, Vector3(1, 2, 3));
    EXPECT_EQ(light.ambient_cube()[5], vko::DIColor(0.25f, 0.5f, 0.75f, 1));
    EXPECT_EQ(light.ambient_cube()[0], vko::DIColor(1, 2, 3, 1));
    EXPECT_EQ(light.ambient_cube()[1], vko::DIColor(0, 0, 0, 0));
}

TEST(Light, ClonesKeepEverythingAndReportTheirRenderCopy)
{
    // The freezer and the deferred environment must exist before the light: its constructor
    // decides there and then that the render side reads the copy, and flush needs a freezer to
    // deliver the reports.
    vko::RenderStateFreezer freezer(true);
    vko::RenderingEnvironment environment(true);
    vko::SimpleTexture texture;
    Light light;
    light.set_properties("spot|specular");
    light.set_color(Vector3(0.5f, 1, 1));
    light.set_multiplier(2);
    light.set_ambient_cube_side(3, Vector3(1, 0, 1));
    light.set_projection_texture(&texture);
    // Settles the changes reported for the original, so that the flush further down has the
    // clone's own report to deliver.
    freezer.flush(false);

    vko::CloneManager clones;
    // One light went in, so the front of the set is its clone.
    const auto &set = *clones.find_set(clones.clone({&light}));
    auto &copy = dynamic_cast<Light &>(*set.front().object);
    EXPECT_EQ(copy.properties(), "spot|specular");
    EXPECT_EQ(block_of(copy.parameters()), block_of(light.parameters()));
    EXPECT_EQ(copy.ambient_cube()[3], vko::DIColor(1, 0, 1, 1));
    EXPECT_EQ(copy.projection_texture(), &texture);
    // Spot is already the clone's kind, yet the render side still sees the default omni: the copy
    // constructor leaves the render copy out.
    EXPECT_EQ(copy.render_kind(), Light::OMNI) << "the render copy is not copied";
    EXPECT_EQ(copy.render_projection_texture(), nullptr);
    // Delivers the report made in the copy constructor. Without that report the clone would go on
    // showing defaults to the render side until something else changed it.
    freezer.flush(false);
    EXPECT_EQ(copy.render_kind(), Light::SPOT);
    EXPECT_EQ(block_of(copy.render_parameters()), block_of(light.parameters()));
    EXPECT_EQ(copy.render_projection_texture(), &texture);
    // Colour 0.5, 1, 1 times multiplier 2 is 1, 2, 2, with a sum of 5.
    EXPECT_EQ(copy.render_derived().total_intensity, 5.0f);

    // The script's colour stays with the copy: its colour channel is ignored.
    vko::ConstVector3Controller channel;
    // Blue differs from the cloned colour in every component, so an applied channel could not go
    // unnoticed.
    channel.value = Vector3(0, 0, 1);
    copy.set_controller(2, &channel);
    copy.update_animation();
    EXPECT_EQ(copy.color(), Vector3(0.5f, 1, 1));
}

TEST(Light, TheRenderSideReadsItsCopyWhenDeferred)
{
    vko::RenderStateFreezer freezer(true);
    // Declared outside the block because the light has to outlive the environment it is made in.
    std::unique_ptr<Light> deferred;
    {
        vko::RenderingEnvironment environment(true);
        // The light picks its render sources in this constructor call and keeps them after the
        // environment is gone.
        deferred = std::make_unique<Light>();
    }
    // Made after the deferred environment has ended, so this one reads its own fields.
    Light direct;
    // Both lights get the same changes; what differs afterwards is due to the moment they were
    // made.
    for (Light *light : {deferred.get(), &direct}) {
        light->set_properties("directional");
        light->set_far_range(30);
    }
    // Compares addresses: without deferral the render side sees the very same block, with no copy
    // in between.
    EXPECT_EQ(&direct.render_parameters(), &direct.parameters());
    EXPECT_EQ(direct.render_kind(), Light::DIRECTIONAL);
    EXPECT_EQ(direct.render_derived().far_range_squared, 900.0f);
    // Before the flush the copy still has the default range of 5000, and derived values that were
    // not computed from it.
    EXPECT_EQ(deferred->render_parameters().far_range, 5000.0f);
    EXPECT_EQ(deferred->render_derived().far_range_squared, 0.0f);
    freezer.flush(false);
    EXPECT_EQ(deferred->render_kind(), Light::DIRECTIONAL);
    EXPECT_EQ(deferred->render_parameters().far_range, 30.0f);
    EXPECT_EQ(deferred->render_derived().far_range_squared, 900.0f);
    // The setter for the far range also made the final colour, white times 1, and the flush brings
    // it along with the range.
    EXPECT_EQ(deferred->render_parameters().final_color[0], 1.0f);
}

// One attribute text with the two multipliers it must leave behind.
struct AttributeCase {
    std::string text;
    float multiplier;
    float specular_multiplier;
};

// Only the first character decides between a name and a number.
TEST(Light, TheMultiplierAttributeIsANameOrANumber)
{
    // Leading blanks are skipped and ".5x" stops at the x, as atof does. The empty text and the
    // one that begins with a byte outside ASCII count as numbers and read as 0, with specular
    // multiplier 1. "sun" and "Z9" are names without an entry, so both multipliers become 0.
    const AttributeCase cases[] = {
        {"2.5", 2.5f, 1}, {"  3", 3, 1},       {"-1.5", -1.5f, 1}, {"+4", 4, 1},  {".5x", 0.5f, 1},
        {"", 0, 1},       {"\xC3\xA9t\xC3\xA9", 0, 1}, {"1e2", 100, 1}, {"sun", 0, 0}, {"Z9", 0, 0},
    };
    // The expectations are the same for both rounds, as a database without entries answers an
    // unknown name like a missing database.
    for (bool with_database : {false, true}) {
        std::unique_ptr<vko::LightIntensityDB> database;
        if (with_database)
            database = std::make_unique<vko::LightIntensityDB>(1.0f);
        for (const AttributeCase &c : cases) {
            SCOPED_TRACE(c.text + (with_database ? " with the database" : ""));
            Light light;
            // Neither 7 occurs among the expected values, so a field the call failed to write
            // would show.
            light.set_multiplier(7);
            light.set_specular_multiplier(7);
            light.set_multiplier_attribute(c.text);
            EXPECT_EQ(light.multiplier(), c.multiplier);
            EXPECT_EQ(light.specular_multiplier(), c.specular_multiplier);
        }
    }
}

struct LightFile : ::testing::Test {
    // The file's objects, or the text of the error that refused it.
    std::string load(vko::ObjectDatabase &into, const std::string &file)
    {
        // The archive's name is repeated in the error texts the tests below expect.
        vko::Archive in = file_archive(file, "lights.vesko");
        return message_of([&] { into.load_content(in); });
    }

    // A light record after the name, as an exporter writes it.
    static std::string light_body(uint8_t enabled, int32_t kind, uint32_t flags)
    {
        RecordBody body;
        body.text("lamp");
        object3d(body, {});
        // The enabled flag takes a single byte, unlike the four-byte kind that follows; a case can
        // pass a value such as 2 to see how it is read.
        body.bytes(std::string(1, static_cast<char>(enabled))).u32(static_cast<uint32_t>(kind));
        // The fourth colour float is 7, which differs from the default 1, so the loading test can
        // tell that it was read and kept.
        body.f32(0.5f).f32(1).f32(0.25f).f32(7);
        // Near range 1, far range 0, then the cone's start and end. The zero far range leads the
        // loaded light through the case without an inverse.
        body.f32(1).f32(0).f32(0.5f).f32(0.25f);
        return body.u32(flags).str();
    }

    // Declared before the database, so it is still there when the database and its objects are
    // destroyed.
    vko::Vesko root;
    vko::ObjectDatabase database;
};

// The record keeps enabled, kind, colour, ranges and cone; the final
// colour is left to the first update. Light sets keep their order, their
// repeats and their empty slots.
TEST_F(LightFile, ALightAndALightSetWithAnEmptySlotComeBack)
{
    Light lamp, spare;
    lamp.set_name(vko::idstring("lamp"));
    spare.set_name(vko::idstring("spare"));
    // The flags stay at their default of 4. Loading resets flags to that value, so a further flag
    // here would make the second save differ from the first.
    lamp.set_properties("spot");
    lamp.set_color(Vector3(0.5f, 0.25f, 2));
    lamp.set_near_range(2);
    lamp.set_far_range(40);
    lamp.set_spot_angle_start(0.5f);
    lamp.set_spot_angle_end(0.75f);
    // A disabled light, so that the stored 0 is covered; the hand-made records below cover the
    // other values.
    lamp.set_enabled(false);
    // The multiplier, the falloff exponent and the cube side get values other than the defaults
    // precisely because the record has no place for them.
    lamp.set_multiplier(3);
    lamp.set_falloff_exponent(2);
    lamp.set_ambient_cube_side(1, Vector3(1, 1, 1));
    lamp.set_local_position(Vector3(4, 5, 6));
    LightSet set;
    set.set_name(vko::idstring("set"));
    // The cast is there for the compiler: a bare nullptr next to light pointers would leave the
    // braced list without one type. The list holds an empty slot and the lamp twice.
    for (Light *light : {&lamp, static_cast<Light *>(nullptr), &spare, &lamp})
        set.add_light(light);
    const std::string file = saved_object_file({&lamp, &spare, &set});

    ASSERT_EQ(load(database, file), "(nothing raised)");
    ASSERT_EQ(database.objects().size(), 3u);
    // The loaded objects stand in the order in which they were saved: lamp, spare, set.
    auto &loaded = dynamic_cast<Light &>(*database.objects()[0]);
    auto &loaded_spare = dynamic_cast<Light &>(*database.objects()[1]);
    auto &loaded_set = dynamic_cast<LightSet &>(*database.objects()[2]);
    // The set must point at the loaded lights, not at the originals, with both the gap and the
    // repeat in place.
    EXPECT_EQ(loaded_set.lights(), (std::vector<Light *>{&loaded, nullptr, &loaded_spare, &loaded}));
    EXPECT_STREQ(loaded_set.name().c_str(), "set");
    EXPECT_STREQ(loaded.name().c_str(), "lamp");
    EXPECT_EQ(loaded.position(), Vector3(4, 5, 6));
    EXPECT_EQ(loaded.properties(), "spot");
    EXPECT_FALSE(loaded.enabled());
    EXPECT_EQ(loaded.color(), Vector3(0.5f, 0.25f, 2));
    EXPECT_EQ(std::make_tuple(loaded.near_range(), loaded.far_range(), loaded.spot_angle_start(),
                              loaded.spot_angle_end()),
              std::make_tuple(2.0f, 40.0f, 0.5f, 0.75f));
    EXPECT_EQ(std::make_tuple(loaded.multiplier(), loaded.falloff_exponent()), std::make_tuple(1.0f, 1.0f))
        << "not stored";
    EXPECT_EQ(loaded.ambient_cube()[1], vko::DIColor(0, 0, 0, 0)) << "not stored";
    // 40 squared: load refreshes the derived values from the range it has read, even though no
    // final colour is made.
    EXPECT_EQ(loaded.derived().far_range_squared, 1600.0f);
    EXPECT_EQ(loaded.final_color(), Vector3(0, 0, 0));
    // Saving the loaded objects gives the same bytes, so the values lost above were not in the
    // file to begin with.
    EXPECT_EQ(saved_object_file({&loaded, &loaded_spare, &loaded_set}), file);

    // The setter recolours at once. The result is the plain colour, as the multiplier of 3 was not
    // stored and is 1 again.
    loaded.set_enabled(true);
    // The spare light gets its first final colour from an update instead, by way of the change
    // count a new light starts with.
    loaded_spare.update_animation();
    EXPECT_EQ(loaded.final_color(), Vector3(0.5f, 0.25f, 2));
    EXPECT_EQ(loaded_spare.final_color(), Vector3(1, 1, 1));
}

struct LoadedFlagsCase {
    uint8_t enabled;
    int32_t kind;
    uint32_t flags;
    std::string properties;
};

// Whatever flags the file holds, a loaded light has 4 until the scene
// description sets its properties; a kind without a name reads as none.
TEST_F(LightFile, LoadingResetsTheFlags)
{
    // The first case stores flags that would read as specular and soft shadow caster if they were
    // kept. Kinds 7 and -1 have no name: the number is kept as it is, but the properties text
    // comes out empty. The enabled byte 2 reads as true.
    const LoadedFlagsCase cases[] = {
        {1, Light::SPOT, 0x4A, "spot"},
        {1, Light::AMBIENT_CUBE, 0, "ambient_cube"},
        {0, 7, 0xFFFFFFFF, ""},
        {2, -1, 8, ""},
    };
    for (const LoadedFlagsCase &c : cases) {
        SCOPED_TRACE(c.properties);
        // The records share id 1, so each case loads into a database of its own.
        vko::ObjectDatabase loaded;
        ASSERT_EQ(load(loaded, object_file({{Light::TYPE_ID, 1, light_body(c.enabled, c.kind, c.flags)}})),
                  "(nothing raised)");
        auto &light = dynamic_cast<Light &>(*loaded.objects()[0]);
        EXPECT_EQ(light.flags(), 4u);
        EXPECT_EQ(light.kind(), c.kind);
        EXPECT_EQ(light.enabled(), c.enabled != 0);
        EXPECT_EQ(light.properties(), c.properties);
        EXPECT_EQ(light.parameters().color[3], 7.0f) << "kept, though unused";
        // (r + g + b) × alpha of a final colour that is not made yet
        EXPECT_EQ(light.derived().total_intensity, 0.0f);
        EXPECT_EQ(light.derived().inverse_far_range_squared, 0.0f) << "a far range of 0";
        // Flags can be added again after loading: the default 4 and specular 8 make 0xC.
        light.set_properties("specular");
        EXPECT_EQ(light.flags(), 0xCu);
    }
}

TEST_F(LightFile, BrokenRecordsAndReferencesRefuseTheFile)
{
    const std::string body = light_body(1, Light::OMNI, 4);
    // The set names ids 1 and 3. In the second case no record has id 3, which is what leaves a
    // reference unresolved.
    const std::string set = RecordBody().text("set").bytes(reference_list({1, 3})).str();
    // Cutting two bytes off the light record leaves half of the flags, its last field, so the
    // reads before it succeed. The third case claims 1000 references but has room for one, and is
    // refused for its count.
    const std::pair<std::vector<ObjectRecord>, std::string> cases[] = {
        {{{Light::TYPE_ID, 1, body.substr(0, body.size() - 2)}},
         "Archive::checked_read() Attempt to read past end of archive 'lights.vesko' in the record of 'lamp' (type "
         "id ffa13b80)"},
        {{{Light::TYPE_ID, 1, body}, {LightSet::TYPE_ID, 2, set}},
         "ReferenceMap::check_unresolved() The reference map contains unresolved references"},
        {{{LightSet::TYPE_ID, 2, RecordBody().text("set").u32(1000).u32(1).str()}},
         "[ReferenceMap] 1000 references do not fit"},
    };
    for (const auto &[records, expected] : cases) {
        SCOPED_TRACE(expected);
        vko::ObjectDatabase refused;
        // Only the beginning is compared, as long as the expected text; some messages go on with
        // details that are not spelled out here.
        EXPECT_EQ(load(refused, object_file(records)).substr(0, expected.size()), expected);
        // A refused file leaves nothing behind, not even the records that were read before the
        // error.
        EXPECT_TRUE(refused.objects().empty());
    }
}

// A set naming an author tag where a light belongs loads with that slot
// empty, saying so once; the rest of the set is kept.
TEST_F(LightFile, ASetNamingAnAuthorTagLoadsWithThatLightNull)
{
    const std::string set = RecordBody().text("set").bytes(reference_list({1, 3})).str();
    const std::string tag = RecordBody().text("tag").text("made by").text("tool").u32(7).str();
    // The capture has to be in place before the load, which is when the warning is written.
    vko::testing::ChannelCapture warnings(vko::WRN);
    // The set comes before the tag it names, so its reference is settled after the set's own
    // record was read.
    ASSERT_EQ(load(database, object_file({{Light::TYPE_ID, 1, light_body(1, Light::OMNI, 4)},
                                          {LightSet::TYPE_ID, 2, set},
                                          {vko::AuthorTag::TYPE_ID, 3, tag}})),
              "(nothing raised)");
    EXPECT_EQ(warnings.text(), "[ReferenceMap] lights.vesko: reference id 3 names an object of type id 7623c465, "
                               "not of the class its field holds; the field stays null\n");
    ASSERT_EQ(database.objects().size(), 3u);
    auto &loaded = dynamic_cast<LightSet &>(*database.objects()[1]);
    // The slot of the tag is kept as null instead of being dropped, so the list still has two
    // entries.
    EXPECT_EQ(loaded.lights(), (std::vector<Light *>{dynamic_cast<Light *>(database.objects()[0]), nullptr}));
}

TEST(LightSets, AreSharedListsThatRemoveTheFirstOccurrence)
{
    LightSet set;
    EXPECT_EQ(set.type_id(), 0x33552583u);
    for (uint32_t id : {0x33552583u, 0x2EB43C77u, 0x63BE3013u})
        EXPECT_TRUE(set.is_kind_of(id)) << std::hex << id;
    EXPECT_FALSE(set.is_kind_of(Light::TYPE_ID));
    EXPECT_EQ(set.clone(), nullptr) << "clones share the set";

    Light a, b;
    for (Light *light : {&a, &b, &a})
        set.add_light(light);
    // The list is a, b, a; removing a takes the first one and leaves b, a in that order.
    set.remove_light(&a);
    EXPECT_EQ(set.lights(), (std::vector<Light *>{&b, &a}));
    set.remove_light(&b);
    // The second removal finds no b and changes nothing, so removing a light that is not in the
    // set is allowed.
    set.remove_light(&b);
    EXPECT_EQ(set.lights(), (std::vector<Light *>{&a}));
    // No deferred environment exists in this test, so both getters must return the same vector
    // object, not merely equal ones.
    EXPECT_EQ(&set.render_lights(), &set.lights()) << "the server reads the list itself";
    set.clear();
    EXPECT_TRUE(set.lights().empty());
}

// A deferred render side keeps drawing the lights it had until the flush
// after a clear, as after add and remove.
TEST(LightSets, AClearedSetReachesTheRenderSideAtTheNextFlush)
{
    // The environment comes before the set so that the set is made as a deferred one, with a
    // render list separate from its own.
    vko::RenderStateFreezer freezer(true);
    vko::RenderingEnvironment environment(true);
    LightSet set;
    Light a, b;
    set.add_light(&a);
    set.add_light(&b);
    // Brings the two lights to the render side first; without this the list there would be empty
    // and the check after clear() would show nothing.
    freezer.flush(false);
    EXPECT_EQ(set.render_lights(), (std::vector<Light *>{&a, &b}));
    set.clear();
    EXPECT_TRUE(set.lights().empty());
    // The render list still has both lights after the clear, so a light must not be destroyed
    // between leaving a set and the next flush.
    EXPECT_EQ(set.render_lights(), (std::vector<Light *>{&a, &b}));
    freezer.flush(false);
    EXPECT_TRUE(set.render_lights().empty());
}

class LightScripts : public MathScriptTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the push below needs its Lua state.
        MathScriptTest::SetUp();
        light = std::make_unique<Light>();
        // Leaves the light's handle on the Lua stack, from where set_global gives it the name the
        // script lines use.
        light->push(state());
        host->main().set_global("light");
    }

    // As a member of the derived fixture it is destroyed before the members of the base fixture.
    std::unique_ptr<Light> light;
};

TEST_F(LightScripts, PropertiesTextAndTheFinalColour)
{
    // The lines run in order on one light and build on each other: the specular flag of the second
    // line is still there in the third, and the multiplier 2 set midway doubles the colour set
    // near the end, 0.5, 0.25, 1 becoming 1, 0.5, 2. A colour set while the light is disabled
    // shows up once it is enabled.
    expect_results({
        {"return light:properties()", "omni"},
        {"light:set_properties('spot|specular') return light:properties()", "spot|specular"},
        {"light:set_properties('omni') return light:properties()", "omni|specular"},
        {"light:set_properties('Omni|spot|SPECULAR|shadowcaster') return light:properties()",
         "spot|specular|shadow_caster"},
        {"return near(light:color()) .. ' / ' .. near(light:final_color())", "1.0000 1.0000 1.0000 / 0.0000 0.0000 0.0000"},
        {"light:set_multiplier(2) return near(light:final_color()) .. ' ' .. light:multiplier()", "2.0000 2.0000 2.0000 2"},
        {"light:set_enable(false) return near(light:final_color()) .. ' ' .. tostring(light:enable())",
         "0.0000 0.0000 0.0000 false"},
        {"return near(light:color())", "1.0000 1.0000 1.0000"},
        {"light:set_color(Vector3(0.5, 0.25, 1)) return near(light:final_color())", "0.0000 0.0000 0.0000"},
        {"light:set_enable(true) return near(light:final_color()) .. ' ' .. tostring(light:enable())",
         "1.0000 0.5000 2.0000 true"},
    });
    EXPECT_EQ(light->parameters().final_alpha, 1.0f);
}

TEST_F(LightScripts, GettersAndSettersInTheirUnits)
{
    // The first line shows the default cone in degrees, 60 and 70, for 1.0471976 and 1.2217305
    // radians. A negative near range comes back unchanged, as setters do not check their values.
    expect_results({
        {"return num(light:spot_angle_start()) .. ' ' .. num(light:spot_angle_end())", "60.0000 70.0000"},
        {"light:set_spot_angle_start(60) light:set_spot_angle_end(90) "
         "return num(light:spot_angle_start()) .. ' ' .. num(light:spot_angle_end())",
         "60.0000 90.0000"},
        {"light:set_far_range(0) light:set_near_range(-3) return light:far_range() .. ' ' .. light:near_range()",
         "0 -3"},
        {"light:set_specular_multiplier(0.5) light:set_falloff_exponent(4) "
         "return light:specular_multiplier() .. ' ' .. light:falloff_exponent()",
         "0.5 4"},
        // Numbers that are missing read as 0, unchecked.
        {"light:set_multiplier() return light:multiplier() .. ' ' .. near(light:final_color())",
         "0 0.0000 0.0000 0.0000"},
    });
    // The same angles seen from C++ are in radians: 90 degrees is 1.5707964. This would catch a
    // script getter and setter that are wrong in matching ways.
    EXPECT_FLOAT_EQ(light->spot_angle_start(), 1.0471976f);
    EXPECT_FLOAT_EQ(light->spot_angle_end(), 1.5707964f);
    EXPECT_EQ(light->derived().inverse_far_range_squared, 0.0f);
}

TEST_F(LightScripts, AmbientCubeSidesZeroToFive)
{
    // The final colour stays black in the last line: the light has had no update yet, and setting
    // a side does not make one.
    expect_results({
        {"light:set_ambient_cube_side(0, Vector3(0.1, 0.2, 0.3)) light:set_ambient_cube_side(5, Vector3(1, 2, 3)) "
         "return near(light:ambient_cube_side(0)) .. ' / ' .. near(light:ambient_cube_side(5))",
         "0.1000 0.2000 0.3000 / 1.0000 2.0000 3.0000"},
        {"return near(light:ambient_cube_side(3))", "0.0000 0.0000 0.0000"},
        // The side is not a change of the final colour.
        {"return near(light:final_color())", "0.0000 0.0000 0.0000"},
    });
    // Scripts get three components back, so the alpha of 1 can only be seen from here.
    EXPECT_EQ(light->ambient_cube()[5].a, 1.0f);
    // The number 1e10 does not fit an int and arrives as 2147483647, which the range check then
    // refuses. The two calls with a plain number in place of a vector fail on reading that
    // argument.
    expect_errors({
        {"light:set_ambient_cube_side(6, Vector3(1, 1, 1))",
         "Light:set_ambient_cube_side: side 6 is not one of the cube's sides 0 to 5"},
        {"light:set_ambient_cube_side(-1, Vector3(1, 1, 1))",
         "Light:set_ambient_cube_side: side -1 is not one of the cube's sides 0 to 5"},
        {"light:ambient_cube_side(6)", "Light:ambient_cube_side: side 6 is not one of the cube's sides 0 to 5"},
        {"light:ambient_cube_side(1e10)", "Light:ambient_cube_side: side 2147483647 is not one"},
        {"light:set_ambient_cube_side(1, 5)", "Vector3"},
        {"light:set_color(1)", "Vector3"},
    });
    // Sides 1 to 4 are untouched, including side 1, whose call had a valid side but no vector: the
    // error comes before the store.
    for (size_t side = 1; side < 5; ++side)
        EXPECT_EQ(light->ambient_cube()[side], vko::DIColor(0, 0, 0, 0)) << side;
}

TEST_F(LightScripts, TheClassTableAddsTheLightMethodsToObject3Ds)
{
    // Light's table offers what Object3D has and adds its own methods, while Object3D's table must
    // not gain them. The light registers no properties of its own, so both property lists are
    // equal.
    expect_results({
        {"return light.type_name .. ' ' .. Light.type_name", "Light Light"},
        {"return type(Light.print_tree) .. type(Light.set_local_position) .. type(Light.ambient_cube_side)",
         "functionfunctionfunction"},
        {"return tostring(Object3D.set_multiplier)", "nil"},
        {"light:set_local_position(Vector3(1, 2, 3)) return near(light:local_position())", "1.0000 2.0000 3.0000"},
        {"return table.concat(Light.__properties, ',') == table.concat(Object3D.__properties, ',')", "true"},
    });
    // These are the names registered in ScriptBinding<Light>::methods; a method added there
    // belongs in this list too.
    for (const char *method :
         {"multiplier", "set_multiplier", "specular_multiplier", "set_specular_multiplier", "set_falloff_exponent",
          "falloff_exponent", "color", "set_color", "final_color", "far_range", "set_far_range", "near_range",
          "set_near_range", "spot_angle_start", "set_spot_angle_start", "spot_angle_end", "set_spot_angle_end",
          "enable", "set_enable", "properties", "set_properties", "set_ambient_cube_side", "ambient_cube_side"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(run(std::string("return type(Light.") + method + ")"), "function");
    }
}

} // namespace
