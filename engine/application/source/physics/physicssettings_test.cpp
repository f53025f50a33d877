/*
 * Checks how PhysicsSettings turns the text of a settings file into default values, materials,
 * body templates, mask groups, ray types and tweaks, and how it answers lookups afterwards. The
 * fixture's read() parses XML, applies it to one settings object and returns the lines logged as
 * errors, so that values and messages can be checked together. Reads within a test pile up on that
 * object, which lets a later one build on templates, ray types or groups from an earlier one.
 * TweakLookup adds a context that names the running level, while the freeze pool test works on the
 * shared FreezePools instance and not on the fixture.
 */
#include "physics/physicssettings.h"

#include "physics/bodytemplate.h"
#include "physics/freezepools.h"
#include "settings/appenv.h"
#include "settings/context.h"
#include "tests/support/channelcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/xmlswitches.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using vko::BodyTemplate;
using vko::idstring;
using vko::PhysicsSettings;
using vko::SlotMask;

// Settings read from the text of a settings file.
class SettingsTest : public ::testing::Test {
protected:
    // Answers what the reading logged on "ERR".
    std::string read(const std::string &xml)
    {
        // A new capture for each call, started before the parse, keeps lines from an earlier read
        // in the same test out of the answer.
        vko::testing::ChannelCapture err(vko::ERR);
        vko::Node root;
        vko::Node::parse(root, xml);
        // The path opens nothing here. It is the file name that messages quote, as in "in file
        // physics.xml".
        settings.read(root, "physics.xml");
        return err.text();
    }
    // Dereferences the lookup without a check, so ask only for a template that has been read. For
    // a name that may be absent call body_template() itself, which answers null.
    const BodyTemplate &body(const char *name) { return *settings.body_template(idstring(name)); }

    // Built anew for each test, so no material, template or ray type carries over from one test to
    // the next.
    PhysicsSettings settings;
};

TEST_F(SettingsTest, StartsWithTheDefaults)
{
    // Constructing the settings also makes them the singleton, so code that goes through
    // instance() during a test reaches this very object.
    EXPECT_EQ(PhysicsSettings::instance(), &settings);
    EXPECT_FLOAT_EQ(settings.skin_width(), 2.5f);
    EXPECT_FLOAT_EQ(settings.linear_damping(), 0.1f);
    EXPECT_FLOAT_EQ(settings.angular_damping(), 0.1f);
    EXPECT_FLOAT_EQ(settings.friction(), 0.5f);
    EXPECT_FLOAT_EQ(settings.restitution(), 0.4f);
    // Two materials exist before any file is read, "none" at index 0 and "default" at index 1.
    // Materials from a file therefore start at index 2, which the indices expected in other tests
    // rely on.
    ASSERT_EQ(settings.materials().size(), 2u);
    EXPECT_EQ(settings.materials()[0].name, "none");
    EXPECT_EQ(settings.materials()[1].density, 900.0f);
    // The position in this list is the bit number: "body" is bit 0 and "phantom" bit 1, so the
    // first type a test registers gets bit 2, value 4.
    ASSERT_EQ(settings.ray_types().size(), 2u);
    EXPECT_EQ(settings.ray_types()[1], idstring("phantom"));
    EXPECT_EQ(settings.pool_size(), 500);
    EXPECT_EQ(settings.physics_quality(), 0);
    // Only a lower bound is checked. Tests that need a mask group read it from the settings or
    // compare groups with each other.
    EXPECT_GE(settings.normal_mask_group(), 10);
}

TEST_F(SettingsTest, ReadsParametersMaterialsAndPools)
{
    // Both the havok and the physics element set parameters. Restitution without a value keeps its
    // default of 0.4, and collision_radius is accepted without a log line, unlike a parameter that
    // is not known.
    const std::string err = read(R"(<physics_settings>
        <havok parameter="friction" value="0.7"/>
        <physics parameter="skin_width" value="1"/>
        <physics parameter="restitution"/>
        <physics parameter="collision_radius" value="3"/>
        <material name="default" density="5"/>
        <material name="oak" density="700"/>
        <material name="felt"/>
        <pool size="20" high_size="30"/>
    </physics_settings>)");
    EXPECT_EQ(err, "");
    EXPECT_FLOAT_EQ(settings.friction(), 0.7f);
    EXPECT_FLOAT_EQ(settings.skin_width(), 1.0f);
    EXPECT_FLOAT_EQ(settings.restitution(), 0.4f);
    struct Case {
        const char *name;
        // The file's own "default" takes index 2 although lookups never answer it, which puts
        // "oak" at 3 and "felt" at 4. Names match whole and by case, so "Oak", "oa" and the empty
        // name all fall back to index 1.
        int index;
    } cases[] = {{"none", 0}, {"default", 1}, {"oak", 3}, {"felt", 4}, {"Oak", 1}, {"oa", 1}, {"", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings.material_index(c.name), c.index);
    }
    // The second "default" is never reached; a material without density has 0.
    EXPECT_EQ(settings.materials()[settings.material_index("default")].density, 900.0f);
    EXPECT_EQ(settings.materials()[4].density, 0.0f);
    EXPECT_EQ(settings.pool_size(), 20);
    // A pool without low_size takes its size, 20, for it, while the high_size that is given stays
    // 30.
    EXPECT_EQ(settings.pool_low_size(), 20);
    EXPECT_EQ(settings.pool_high_size(), 30);
}

TEST_F(SettingsTest, LogsWhatItDoesNotKnowInFileOrder)
{
    const std::string err = read(R"(<settings>
        <gravity/>
        <physics parameter="gravity" value="9.8"/>
        <body_templates>
            <template name="crate"/>
            <shape/>
            <template name="crate" collision_group="40" friction="2"/>
        </body_templates>
        <template name="outside"/>
    </settings>)");
    // The group message comes before the one about the repeated name, because a template's
    // attributes are read before it is stored under its name. A template element counts as known
    // only inside body_templates, hence the last line.
    EXPECT_EQ(err, "[PhysicsSettings] Unknown tag gravity\n"
                   "[PhysicsSettings] No such physics parameter gravity in file physics.xml\n"
                   "[BodyTemplates] Unknown tag shape\n"
                   "[BodyTemplate] Collision group cannot be greater than 31.\n"
                   "[PhysicsSettings] Multiple body templates with the name crate\n"
                   "[PhysicsSettings] Unknown tag template\n");
    // The second wins; its group is kept as given.
    EXPECT_FLOAT_EQ(body("crate").friction, 2.0f);
    EXPECT_EQ(body("crate").collision_group, 40);
}

TEST_F(SettingsTest, TemplateStartingValues)
{
    read(R"(<s><body_templates><template name="plain"/></body_templates></s>)");
    const BodyTemplate &t = body("plain");
    // 0x1322 is activate_on_spawn 0x1000, collides_with_wheels 0x200, synchronized 0x100,
    // collision_force_from_mover 0x20 and pushed_by_mover 0x2. The flag tests below start from
    // this word, so a changed default has to be changed there too.
    EXPECT_EQ(t.flags, 0x1322u);
    // Bits 0 and 1, the "body" and "phantom" types registered by the constructor.
    EXPECT_EQ(t.ray_types, 3u);
    EXPECT_EQ(t.collision_group, -1);
    EXPECT_EQ(t.collides_with, 0xFFFFFFFFu);
    EXPECT_FALSE(t.collides_with_given);
    EXPECT_EQ(t.material, 0);
    EXPECT_FLOAT_EQ(t.anisotropic_friction, 0.5f);
    EXPECT_FLOAT_EQ(t.lin_damping, 0.1f);
    EXPECT_FLOAT_EQ(t.max_walk_cos, 0.5f);
    EXPECT_EQ(t.motion, BodyTemplate::MOTION_DYNAMIC);
    EXPECT_EQ(t.solver_iteration_count, 4);
    EXPECT_EQ(t.collision_effect_index, -1);
    EXPECT_EQ(t.collision_script_slot_mask, SlotMask::all());
    EXPECT_TRUE(t.start_active);
}

// Each case reads one template after a base "base" and checks one field.
TEST_F(SettingsTest, TemplateAttributes)
{
    // Read first and on its own, so that the cases can name "base" as their template and "oak" as
    // a material, which has index 2 behind the two built-in ones.
    read(R"(<s><material name="oak" density="700"/><body_templates>
        <template name="base" ray="pass" lin_damping="3" collision_effect_slot_mask="1 2" sleep_energy="4"
                  mover="callback"/>
    </body_templates></s>)");
    // Group numbers in collides_with wrap at 32: 35 lands on bit 3 like 3 itself, giving 8, and -1
    // lands on bit 31. Reading stops at the first word that is no number, so "-1 2 x 5" gives
    // 0x80000004 without bit 5. A water density of 0 or of an unknown material becomes 900, the
    // density of "default". The cosine of max_walk_angle never drops below 0.01, even at 90
    // degrees. Angular velocity is scaled by two pi and sleep_linear_velocity divided by 100.
    struct Case {
        const char *attributes;
        std::function<bool(const BodyTemplate &)> holds;
        const char *err;
    } cases[] = {
        {R"(collides_with="3 35")", [](auto &t) { return t.collides_with == 8u && t.collides_with_given; }, ""},
        {R"(collides_with="-1 2 x 5")", [](auto &t) { return t.collides_with == 0x80000004u; }, ""},
        {R"(template="base" friction="0.9")",
         [](auto &t) {
             // Friction given without anisotropic_friction sets both. Damping, ray response and
             // the record that sleep_energy was given come from the base, but the slot masks do
             // not: the base has "1 2" for effects and the derived template is back at all slots.
             return t.friction == 0.9f && t.anisotropic_friction == 0.9f && t.lin_damping == 3.0f &&
                    t.ray_response == BodyTemplate::RAY_PASS && t.sleep_energy_given &&
                    t.collision_effect_slot_mask == SlotMask::all() && t.collision_script_slot_mask == SlotMask::all();
         },
         ""},
        {R"(template="nothing")", [](auto &t) { return t.flags == 0x1322u; },
         "[Map] Could not find nothing -- no such body template\n[Physics] No such template nothing\n"},
        {R"(water_density="oak")", [](auto &t) { return t.water_density == 700.0f; }, ""},
        {R"(water_density="0")", [](auto &t) { return t.water_density == 900.0f; }, ""},
        {R"(water_density="birch")", [](auto &t) { return t.water_density == 900.0f; }, ""},
        {R"(water_density="1.5")", [](auto &t) { return t.water_density == 1.5f; }, ""},
        {R"(material="oak")", [](auto &t) { return t.material == 2; }, ""},
        {R"(material="birch")", [](auto &t) { return t.material == 1; }, ""},
        {R"(max_walk_angle="0")", [](auto &t) { return t.max_walk_cos == 1.0f && t.max_walk_angle_given; }, ""},
        {R"(max_walk_angle="90")", [](auto &t) { return t.max_walk_cos == 0.01f; }, ""},
        {R"(max_walk_angle="60")", [](auto &t) { return std::abs(t.max_walk_cos - 0.5f) < 1e-6f; }, ""},
        {R"(mover="callback" pushed_by_mover="true" give_standing_velocity="true")",
         [](auto &t) {
             // The "callback" mover overrides the attributes beside it. It sets 0x1 and 0x80000
             // and clears 0x2 and 0x20, so pushed_by_mover="true" has no effect, and bit 0x40 of
             // give_standing_velocity stays off as well. The word ends as 0x81301. Another mover
             // name, such as "walker", is stored and leaves the flags alone.
             return t.flags == ((0x1322u | 0x1u | 0x80000u) & ~0x22u) && t.mover == idstring("callback");
         },
         ""},
        {R"(mover="walker")", [](auto &t) { return t.flags == 0x1322u && t.mover == idstring("walker"); }, ""},
        {R"(minor_body="true")", [](auto &t) { return t.flags == ((0x1322u | 0x4u) & ~0x200u); }, ""},
        {R"(minor_body="true" collides_with_wheels="true")", [](auto &t) { return t.flags == (0x1322u | 0x4u); }, ""},
        {R"(minor_body="false")", [](auto &t) { return t.flags == 0x1322u; }, ""},
        {R"(ignore_unit_physics="true" doesnt_freeze="false")", [](auto &t) { return t.flags == 0x1322u; }, ""},
        {R"(doesnt_freeze="true" synchronized="no")", [](auto &t) { return t.flags == (0x1222u | 0x100000u); }, ""},
        {R"(ray="ignore")", [](auto &t) { return t.ray_response == BodyTemplate::RAY_IGNORE; }, ""},
        {R"(ray="Pass")", [](auto &t) { return t.ray_response == BodyTemplate::RAY_BLOCK; },
         "[xml_parameter] No such parameter p=Pass for node template\n"},
        {R"(ray="")", [](auto &t) { return t.ray_response == BodyTemplate::RAY_BLOCK; },
         "[xml_parameter] No such parameter p= for node template\n"},
        {R"(add_ray_type="all" remove_ray_type="body")", [](auto &t) { return t.ray_types == 0xFFFFFFFEu; }, ""},
        {R"(editable="true" fixed="true")", [](auto &t) { return t.motion == BodyTemplate::MOTION_EDITABLE; }, ""},
        {R"(editable="false" keyframed="true")", [](auto &t) { return t.motion == BodyTemplate::MOTION_KEYFRAMED; }, ""},
        {R"(max_angular_velocity="1" sleep_linear_velocity="50")",
         [](auto &t) { return t.max_angular_velocity == 6.2831855f && t.sleep_linear_velocity == 0.5f; }, ""},
        {R"(collision_script_slot_mask="3 40")",
         [](auto &t) { return t.collision_script_slot_mask == (SlotMask(3) | SlotMask(40)); }, ""},
        {R"(friction_direction="1 0 0" anisotropic_friction="0.2" friction="0.8")",
         [](auto &t) { return t.friction_direction.x == 1.0f && t.anisotropic_friction == 0.2f; }, ""},
    };
    // Each case gets a name of its own, t1, t2 and so on. With a shared name the line about
    // multiple body templates would show up in the captured errors and break the exact comparison.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        const std::string name = "t" + std::to_string(++n);
        const std::string err = read("<s><body_templates><template name=\"" + name + "\" " + c.attributes +
                                     "/></body_templates></s>");
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(c.holds(body(name.c_str())));
    }
}

// Every flag word, set on and off alone.
TEST_F(SettingsTest, TemplateFlagWords)
{
    // Two words, ignore_unit_physics and doesnt_freeze, write the same bit 0x100000. Bit 0x80000
    // has no word in this table; the attribute test above gets it from the "callback" mover.
    struct Case {
        const char *attribute;
        uint32_t bit;
    } cases[] = {
        {"collides_with_mover", 0x1},      {"pushed_by_mover", 0x2},      {"minor_body", 0x4},
        {"no_collision", 0x8},             {"ignore_static", 0x10},       {"collision_force_from_mover", 0x20},
        {"give_standing_velocity", 0x40},  {"get_standing_weight", 0x80}, {"synchronized", 0x100},
        {"collides_with_wheels", 0x200},   {"novodex_disabled", 0x400},   {"novodex_exclusive", 0x800},
        {"activate_on_spawn", 0x1000},     {"findable", 0x2000},          {"editor_only", 0x4000},
        {"hardware", 0x8000},              {"pooled", 0x10000},           {"two_sided", 0x20000},
        {"collides_with_cloth", 0x40000},  {"ignore_unit_physics", 0x100000}, {"camera_thick", 0x200000},
        {"doesnt_freeze", 0x100000},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        for (const char *value : {"true", "false"}) {
            const std::string name = "f" + std::to_string(++n);
            read("<s><body_templates><template name=\"" + name + "\" " + c.attribute + "=\"" + value +
                 "\"/></body_templates></s>");
            // The expected word is the starting one with a single bit changed: no_collision="true"
            // gives 0x132A and pushed_by_mover="false" gives 0x1320.
            uint32_t expected = value[0] == 't' ? 0x1322u | c.bit : 0x1322u & ~c.bit;
            // Turning minor_body on also takes collides_with_wheels away unless the template names
            // that attribute itself, so 0x1326 becomes 0x1126. Turning it off leaves the wheels
            // bit as it was.
            if (c.bit == BodyTemplate::MINOR_BODY && value[0] == 't')
                expected &= ~BodyTemplate::COLLIDES_WITH_WHEELS;
            EXPECT_EQ(body(name.c_str()).flags, expected) << value;
        }
    }
}

// Children of a template are more attributes for the same template.
TEST_F(SettingsTest, TemplateChildrenAddAttributes)
{
    // The children are applied after the template's own attributes and their element names do not
    // matter, so friction goes from 1 to 3 through the second child.
    read(R"(<s><body_templates><template name="t" friction="1"><a restitution="2"/><b friction="3"/></template>
            </body_templates></s>)");
    EXPECT_FLOAT_EQ(body("t").friction, 3.0f);
    EXPECT_FLOAT_EQ(body("t").restitution, 2.0f);
}

// A template with a number that is not finite, in itself or in a child, is
// left out with one line; the templates around it are read, and an earlier
// one of its name stays.
TEST_F(SettingsTest, ATemplateWithANumberThatIsNotFiniteIsSkipped)
{
    const std::string err = read(R"(<s><body_templates>
        <template name="crate" friction="0.5"/>
        <template name="crate" friction="inf"/>
        <template name="ice" restitution="0.2"><part sleep_energy="nan"/></template>
        <template name="rock" friction="0.9"/>
        </body_templates></s>)");
    // A skipped template is dropped before it is stored, so the second crate draws no line about a
    // repeated name. The message names the element that holds the number, which for the ice
    // template is its child "part".
    EXPECT_EQ(err, "[BodyTemplates] Skipped template crate: [BodyTemplate] friction=\"inf\" of template crate is not a "
                   "finite number\n"
                   "[BodyTemplates] Skipped template ice: [BodyTemplate] sleep_energy=\"nan\" of part is not a finite "
                   "number\n")
        << err;
    EXPECT_FLOAT_EQ(body("crate").friction, 0.5f);
    EXPECT_EQ(settings.body_template(idstring("ice")), nullptr);
    EXPECT_FLOAT_EQ(body("rock").friction, 0.9f);
}

TEST_F(SettingsTest, CollisionClassesTakeMaskGroupsInFileOrder)
{
    // Classes and accelerated raycasts draw from one sequence of mask groups, so with "a" at n the
    // raycast gets n + 1 and "b" gets n + 2. Moving an element in a settings file therefore
    // renumbers the groups behind it.
    const std::string err = read(R"(<s>
        <collision_class name="a" auto_slots="1 2"/>
        <accelerate_raycast ray_types="body water"/>
        <collision_class name="b" ignore_normal="true"/>
        <enable_collision between="a" and="b"/>
        <enable_collision between="a" and="nobody"/>
    </s>)");
    EXPECT_EQ(err, "");
    const int normal = settings.normal_mask_group();
    ASSERT_EQ(settings.collision_classes().size(), 2u);
    const vko::CollisionClass &a = settings.collision_classes()[0];
    const vko::CollisionClass &b = settings.collision_classes()[1];
    ASSERT_EQ(settings.accelerated_raycasts().size(), 1u);
    const vko::AcceleratedRaycast &raycast = settings.accelerated_raycasts()[0];
    EXPECT_EQ(raycast.mask_group, a.mask_group + 1);
    EXPECT_EQ(b.mask_group, a.mask_group + 2);
    // "body" is bit 0 and the newly registered "water" bit 2, so the mask is 1 + 4.
    EXPECT_EQ(raycast.ray_types, 5u);
    // Missing slots mean opposite things in the two elements: a raycast without them covers all
    // slots, while a class without auto_slots takes in none.
    EXPECT_EQ(raycast.slots, SlotMask::all());
    EXPECT_EQ(a.member_slots, SlotMask(1) | SlotMask(2));
    EXPECT_EQ(b.member_slots, SlotMask());
    // A class collides with the normal group from the start unless it has ignore_normal, which is
    // why "b" lists only "a". Enabling a pair adds each class to the other's list, and a pair with
    // an unknown class adds nothing and logs nothing.
    EXPECT_EQ(a.collide_with, (std::vector<int>{normal, b.mask_group}));
    EXPECT_EQ(b.collide_with, (std::vector<int>{a.mask_group}));
}

TEST_F(SettingsTest, RayTypeListsAndTheirText)
{
    // Starting from 99 shows that both results are overwritten and not merged into what the caller
    // held.
    uint32_t include = 99, exclude = 99;
    settings.ray_type_mask("-phantom body", include, exclude);
    EXPECT_EQ(include, 1u);
    EXPECT_EQ(exclude, 2u);
    settings.ray_type_mask("all", include, exclude);
    EXPECT_EQ(include, 0xFFFFFFFFu);
    EXPECT_EQ(exclude, 0u);
    EXPECT_EQ(settings.ray_type_bits("all"), 0xFFFFFFFFu);
    // "all" is no name of a type: it sets all 32 bits without registering anything.
    EXPECT_EQ(settings.ray_types().size(), 2u);
    // Excluded names are registered as well. "water" becomes bit 2, value 4, and "glass" bit 3,
    // value 8, and the double blank between them adds no empty name.
    settings.ray_type_mask("+water  -glass", include, exclude);
    EXPECT_EQ(include, 4u);
    EXPECT_EQ(exclude, 8u);
    settings.ray_type_mask("", include, exclude);
    EXPECT_EQ(include | exclude, 0u);
    EXPECT_EQ(settings.ray_type_index(idstring("water")), 2);
    EXPECT_EQ(settings.ray_types_to_text(5, 2), "body water -phantom");
    EXPECT_EQ(settings.ray_types_to_text(0, 0), "");
    // Bit 31 belongs to no registered type yet, so the text leaves it out.
    EXPECT_EQ(settings.ray_types_to_text(0x80000001u, 0), "body");
}

TEST_F(SettingsTest, TheThirtyThirdRayTypeRaises)
{
    // "body" and "phantom" hold bits 0 and 1, so thirty more names, type2 to type31, fill the list
    // to its limit.
    for (int i = 2; i < 32; ++i)
        EXPECT_EQ(settings.ray_type_index(idstring(("type" + std::to_string(i)).c_str())), i);
    try {
        settings.ray_type_index(idstring("one_more"));
        ADD_FAILURE() << "no error";
    } catch (const vko::ErrorWithCStack &error) {
        EXPECT_EQ(std::string(error.what()), "physicssettings:151 _ray_types.size() <= 32 Too may ray types.");
    }
    // The limit is checked before the name is added, so a refused type leaves the list as it was.
    EXPECT_EQ(settings.ray_types().size(), 32u);
}

TEST_F(SettingsTest, TweakElementsFillTheColumns)
{
    // The first number written for a new parameter fills all three columns and later ones change
    // just their own. Within an element the order is value, low, high, whatever the order of the
    // attributes: "steps" becomes 4, 4, 4 from low and then 4, 4, 5 from high.
    read(R"(<s><tweak parameter="step" value="2"/><tweak parameter="step" low="1"/>
            <tweak parameter="steps" level="arena" high="5" low="4"/></s>)");
    const vko::PhysicsTweak *step = settings.tweaks().find(idstring(), idstring("step"));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->values[0], 1.0f);
    EXPECT_EQ(step->values[1], 2.0f);
    EXPECT_EQ(step->values[2], 2.0f);
    const vko::PhysicsTweak *steps = settings.tweak_defaults().find(idstring("arena"), idstring("steps"));
    ASSERT_NE(steps, nullptr);
    EXPECT_EQ(steps->values[0], 4.0f);
    EXPECT_EQ(steps->values[1], 4.0f);
    EXPECT_EQ(steps->values[2], 5.0f);

    // The same filling through set_tweak, starting with the high slot: 2, 2, 2 and then 1, 2, 2.
    // The tables are separate, so both are looked at.
    settings.set_tweak(idstring(), idstring("fresh"), 2, 2.0f);
    settings.set_tweak(idstring(), idstring("fresh"), 0, 1.0f);
    for (const vko::TweakTable *table : {&settings.tweaks(), &settings.tweak_defaults()}) {
        const vko::PhysicsTweak *fresh = table->find(idstring(), idstring("fresh"));
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->values[0], 1.0f);
        EXPECT_EQ(fresh->values[1], 2.0f);
        EXPECT_EQ(fresh->values[2], 2.0f);
    }
}

// A frame runs at most World:set_physics_timing's hundred steps, and a cloth
// no more passes than its file may ask for: a tweak beyond its bound is
// refused with one line naming the file, the value and the bound, and the
// table keeps the bound in that column.
TEST_F(SettingsTest, WorkCountingTweaksBeyondTheirBoundAreRefusedNamingFileValueAndBound)
{
    // The value 1000000 is reported before the low 0 because value is read first. The high of 100
    // sits on the bound and passes without a line, and a value that is not a number falls to the
    // lower bound.
    const std::string err = read(R"(<s><tweak parameter="max_substeps" value="1000000" low="0" high="100"/>
            <tweak parameter="max_substeps" level="arena" value="-4"/>
            <tweak parameter="max_substeps" level="harbour" value="nan"/>
            <tweak parameter="max_substeps" level="quay" value="7"/>
            <tweak parameter="cloth_iterations_multiplier" value="1e9" low="-2" high="0.5"/>
            <tweak parameter="step_length" value="1e-9"/></s>)");
    EXPECT_EQ(err, "[PhysicsSettings] tweak max_substeps 1000000 in physics.xml is above its bound 100; 100 is used\n"
                   "[PhysicsSettings] tweak max_substeps 0 in physics.xml is below its bound 1; 1 is used\n"
                   "[PhysicsSettings] tweak max_substeps -4 in physics.xml is below its bound 1; 1 is used\n"
                   "[PhysicsSettings] tweak max_substeps nan in physics.xml is not within its bounds 1 to 100; "
                   "1 is used\n"
                   "[PhysicsSettings] tweak cloth_iterations_multiplier 1000000000 in physics.xml is above its bound "
                   "128; 128 is used\n"
                   "[PhysicsSettings] tweak cloth_iterations_multiplier -2 in physics.xml is below its bound 0; 0 is "
                   "used\n");
    // The replaced number fills the columns as any other would: max_substeps goes 100, 100, 100
    // from value, then 1, 100, 100 from low, and the high of 100 changes nothing.
    const struct {
        const char *level;
        const char *parameter;
        float values[3];
    } cases[] = {{"", "max_substeps", {1, 100, 100}},
                 {"arena", "max_substeps", {1, 1, 1}},
                 {"harbour", "max_substeps", {1, 1, 1}},
                 {"quay", "max_substeps", {7, 7, 7}},
                 {"", "cloth_iterations_multiplier", {0, 128, 0.5f}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.level) + " " + c.parameter);
        const vko::PhysicsTweak *found = settings.tweaks().find(idstring(c.level), idstring(c.parameter));
        ASSERT_NE(found, nullptr);
        for (int column = 0; column < 3; ++column)
            EXPECT_EQ(found->values[column], c.values[column]) << column;
    }
    // The step's length is no count: with at most a hundred steps a frame, any length is bounded work.
    EXPECT_EQ(settings.tweaks().find(idstring(), idstring("step_length"))->values[1], 1e-9f);
}

// The running level comes from the context.
class TweakLookup : public SettingsTest {
protected:
    void SetUp() override
    {
        // The context file has to exist and the start directory has to be set before the Context
        // is built from its bare name. The program "arena.lua" then makes "arena" the running
        // level.
        dir.write("context.xml", R"(<context><windows disable_user_folder="true"/></context>)");
        AppEnv::instance()->set_start_directory(dir.path());
        context = std::make_unique<Context>("context.xml");
        context->set_current_program("arena.lua");
        read(R"(<s><tweak parameter="only_elsewhere" level="harbour" value="7"/>
                   <tweak parameter="both" value="1"/><tweak parameter="both" level="arena" value="3"/>
                   <tweak parameter="global" value="1" low="0.5" high="2"/></s>)");
    }

    // Members are destroyed in reverse order, so the context goes first, then the directory, and
    // the saved switches last. Keep this member above the context.
    vko::testing::SavedXMLSwitches xml_switches; // the Context sets them for the process
    vko::testing::TempDir dir;
    std::unique_ptr<Context> context;
};

TEST_F(TweakLookup, LevelThenEveryLevelThenTheDefault)
{
    EXPECT_EQ(settings.tweak(idstring("both"), 9.0f), 3.0f);
    // Quality starts at 0, which picks the low column, hence 0.5 and not the plain value 1.
    EXPECT_EQ(settings.tweak(idstring("global"), 9.0f), 0.5f);
    // The parameter is set for "harbour" alone, so the running level "arena" gets the caller's
    // default.
    EXPECT_EQ(settings.tweak(idstring("only_elsewhere"), 9.0f), 9.0f);
    EXPECT_EQ(settings.tweak(idstring("only_elsewhere"), 8.0f), 8.0f);
    const vko::PhysicsTweak *recorded = settings.tweak_defaults().find(idstring(), idstring("only_elsewhere"));
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->values[2], 8.0f);  // the last default asked
    // The default is recorded in the other table only. Had it entered this one, the second call
    // above would have found 9 and not answered its own default of 8.
    EXPECT_EQ(settings.tweaks().find(idstring(), idstring("only_elsewhere")), nullptr);
    EXPECT_FALSE(settings.tweak_flag(idstring("disable_ccd"), false));
    EXPECT_TRUE(settings.tweak_flag(idstring("hardware_master_scene"), true));

    struct Case {
        int quality;
        float value;
    } cases[] = {{0, 0.5f}, {1, 1.0f}, {2, 2.0f}, {3, 0.5f}, {-1, 0.5f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quality);
        settings.set_physics_quality(c.quality);
        EXPECT_EQ(settings.tweak(idstring("global"), 9.0f), c.value);
    }
}

TEST(FreezePools, TheSettingsReplaceEveryPool)
{
    // A local object shows the pool a new instance starts with, whatever has been done to the
    // shared instance that the cases below change.
    const vko::FreezePools fresh;
    ASSERT_EQ(fresh.pools().size(), 1u);
    const vko::FrustumFreezePool &made = *fresh.pools()[0];
    EXPECT_EQ(made.name, idstring("default"));
    EXPECT_EQ(made.size + made.low_size + made.high_size, 45);
    EXPECT_FALSE(made.keep_awake);
    EXPECT_EQ(made.distance, 3.4028235e38f);

    // The cases run one after another on this shared instance without a reset, so each count also
    // proves that the pools of the case before are gone.
    vko::FreezePools &pools = *vko::FreezePools::instance();
    struct Case {
        const char *xml;
        size_t count;
        std::function<bool(const vko::FrustumFreezePool &)> first;
    } cases[] = {
        {"<frustum_freeze_pools/>", 0, nullptr},
        {R"(<frustum_freeze_pools><other/><pool size="20"/></frustum_freeze_pools>)", 1,
         [](auto &p) {
             // The size of 20 also fills the missing low and high sizes, and an element other than
             // pool is passed over. A pool read from settings is kept awake unless it says
             // otherwise, unlike the built-in one.
             return p.name == idstring("default") && p.low_size == 20 && p.high_size == 20 && p.keep_awake &&
                    p.current_size == 20 && p.counters[0] == 0;
         }},
        {R"(<frustum_freeze_pools><pool name="trees" low_size="3" keep_awake="false"/><pool/></frustum_freeze_pools>)",
         2, [](auto &p) { return p.name == idstring("trees") && p.size == 15 && p.low_size == 3 && !p.keep_awake; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        vko::Node node;
        vko::Node::parse(node, c.xml);
        vko::read_frustum_freeze_pools(node);
        ASSERT_EQ(pools.pools().size(), c.count);
        // The case without pools has no check function, since there would be no first pool to hand
        // to it.
        if (c.first) {
            EXPECT_TRUE(c.first(*pools.pools()[0]));
        }
    }
}

} // namespace

namespace {

TEST_F(SettingsTest, MaskGroupsCoverRegionsInSettingsOrder)
{
    read(R"(<s>
        <accelerate_raycast ray_types="body" slots="1 2"/>
        <accelerate_raycast ray_types="body phantom" slots="2 3"/>
        <accelerate_raycast ray_types="water"/>
    </s>)");
    // Each filler class uses up one mask group until 31 is taken, so the raycast read next gets a
    // number of 32 or more. The test for an empty list comes first because back() needs an
    // element.
    while (settings.collision_classes().empty() || settings.collision_classes().back().mask_group < 31)
        read(R"(<s><collision_class name="filler"/></s>)"); // the last group lands in the second word
    read(R"(<s><accelerate_raycast ray_types="body" slots="4"/></s>)");
    const auto &groups = settings.accelerated_raycasts();
    ASSERT_EQ(groups.size(), 4u);
    ASSERT_GE(groups[3].mask_group, 32);
    const int catch_all = 0; // the group of every colliding body
    const int a = groups[0].mask_group, b = groups[1].mask_group, c = groups[2].mask_group, d = groups[3].mask_group;
    const uint32_t body = 1, phantom = 2, water = 4;
    // Groups are tried in settings order, each taking its part of what is left. For body and water
    // on slots 1 and 4, the first takes body on slot 1, the third water on both slots, and the
    // last body on slot 4. For body on slots 1 to 3, the first leaves slot 3 to the second. Groups
    // that helped stay set when a remainder adds the catch-all. Ray types without slots count as
    // uncovered, but no ray types and no slots need no group at all.
    const struct Case {
        const char *name;
        uint32_t ray_types;
        SlotMask slots;
        bool covered;
        std::vector<int> bits;
    } cases[] = {
        {"inside one group", body, SlotMask(1), true, {a}},
        {"the rest of the slots by the next group", body, SlotMask(1) | SlotMask(2) | SlotMask(3), true, {a, b}},
        {"slots inside, a ray type left over", body | phantom, SlotMask(1), false, {a, catch_all}},
        {"split into two cells, one covered later", body | water, SlotMask(1) | SlotMask(4), true, {a, c, d}},
        {"split, neither covered", body | phantom, SlotMask(1) | SlotMask(5), false, {a, catch_all}},
        {"a later group only", phantom, SlotMask(3), true, {b}},
        {"every slot of one ray type", water, SlotMask::all(), true, {c}},
        {"outside every group", phantom, SlotMask(7), false, {catch_all}},
        {"ray types without slots", body, SlotMask(), false, {catch_all}},
        {"nothing at all", 0, SlotMask(), true, {}},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        vko::px::GroupsMask lower, upper;
        // Builds the expected masks by hand: groups below 32 go to the first word of a pair and
        // the others to the second, at bit g & 31, so group 32 is bit 0 of w1 for a body and of w3
        // for a query.
        for (int g : t.bits) {
            (g < 32 ? lower.w0 : lower.w1) |= 1u << (g & 31);
            (g < 32 ? upper.w2 : upper.w3) |= 1u << (g & 31);
        }
        vko::px::GroupsMask mask;
        EXPECT_EQ(settings.cover_mask_groups(t.ray_types, t.slots, mask, false), t.covered);
        EXPECT_EQ(mask, lower);
        EXPECT_EQ(settings.query_groups_mask(t.ray_types, t.slots), upper);
        // A body's own groups meet the groups of a query of the same region.
        if (!t.bits.empty()) {
            // Ties the two halves together: a body and a query of the same region must find each
            // other, through the catch-all if need be. The empty region sets no bits and has
            // nothing to meet on, so it is left out.
            EXPECT_TRUE(vko::px::groups_masks_meet(lower, upper));
        }
    }
}

} // namespace
