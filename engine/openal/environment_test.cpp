/*
 * Checks the reverb environment from its attributes to its clamped values. Most tests build an
 * element from attribute text, read it and compare the fields with numbers worked out by hand,
 * with the EFX defaults or with the presets of OpenAL's header. The blend and clamp tests go on
 * from such environments, setting directly what no attribute can express. No OpenAL device or
 * effect is used, so loading into an effect is not tested here.
 */
#include "openal/environment.h"

#include "veskox/config/node.h"

#include <AL/efx-presets.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using openal::Environment;

// Makes a whole element from the attributes, so that a test writes just the part it is about; an
// empty text would give the defaults.
Environment read(const std::string &attributes)
{
    vko::Node node;
    vko::Node::parse(node, "<environment " + attributes + "/>");
    return Environment::read(node);
}

TEST(ReverbConversions, MillibelsAndSizes)
{
    struct Case {
        // Millibels and gain in the first table, environment size and density in the second.
        float in, out;
    } gains[] = {{-10000.0f, 0.0f}, {0.0f, 1.0f}, {-2000.0f, 0.1f}, {2000.0f, 10.0f}, {-9999.0f, 1.0011521e-5f}};
    // Each 2000 mB is a factor of ten: -2000 gives 0.1 and 2000 gives 10. The row with -9999 shows
    // that its neighbour -10000 is a special value and not the end of a range.
    for (const Case &c : gains) {
        SCOPED_TRACE(c.in);
        EXPECT_FLOAT_EQ(openal::millibels_to_gain(c.in), c.out);
    }
    // `EXPECT_FLOAT_EQ` above allows a few units in the last place, so the two values that must be
    // exact are compared again with `EXPECT_EQ`.
    EXPECT_EQ(openal::millibels_to_gain(-10000.0f), 0.0f);  // exactly silence
    EXPECT_EQ(openal::millibels_to_gain(-2000.0f), 0.1f);
    // These results are exact in binary, as 1 / 16 = 0.0625 is, so they can be compared without
    // tolerance. Sizes 3 and 7.5 both pass the limit and give 1.
    const Case densities[] = {{1.0f, 0.0625f}, {2.5f, 0.9765625f}, {3.0f, 1.0f}, {7.5f, 1.0f}, {0.0f, 0.0f}};
    for (const Case &c : densities) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(openal::size_to_density(c.in), c.out);
    }
}

// Each row sets one attribute and names the field it must reach. The test then also proves that no
// other EFX parameter moved, which catches an attribute read into two fields or into a wrong one.
TEST(ReverbConversions, AttributesGiveTheirParameters)
{
    struct Case {
        const char *attribute;
        float Environment::*field;
        float value;
    } cases[] = {
        {"environment_size=\"2.5\"", &Environment::density, 0.9765625f},
        {"environment_diffusion=\"0.5\"", &Environment::diffusion, 0.5f},
        {"room=\"-2000\"", &Environment::gain, 0.1f},
        {"room=\"-10000\"", &Environment::gain, 0.0f},
        {"room=\"-2000.9\"", &Environment::gain, 0.1f},  // read as a whole number
        {"room_hf=\"0\"", &Environment::gain_hf, 1.0f},
        {"room_lf=\"-4000\"", &Environment::gain_lf, 0.01f},
        {"decay_time=\"3.5\"", &Environment::decay_time, 3.5f},
        {"decay_hf_ratio=\"0.4\"", &Environment::decay_hf_ratio, 0.4f},
        {"decay_lf_ratio=\"1.5\"", &Environment::decay_lf_ratio, 1.5f},
        {"reflections=\"-2000\"", &Environment::reflections_gain, 0.1f},
        {"reflections_delay=\"0.02\"", &Environment::reflections_delay, 0.02f},
        {"reverb=\"2000\"", &Environment::late_reverb_gain, 10.0f},
        {"reverb_delay=\"0.04\"", &Environment::late_reverb_delay, 0.04f},
        {"echo_time=\"0.1\"", &Environment::echo_time, 0.1f},
        {"echo_depth=\"0.3\"", &Environment::echo_depth, 0.3f},
        {"modulation_time=\"2\"", &Environment::modulation_time, 2.0f},
        {"modulation_depth=\"0.7\"", &Environment::modulation_depth, 0.7f},
        {"air_absorption_hf=\"-5.5\"", &Environment::air_absorption_gain_hf, 0.99368787f},  // millibels, not whole
        {"hf_reference=\"4000\"", &Environment::hf_reference, 4000.0f},
        {"lf_reference=\"100\"", &Environment::lf_reference, 100.0f},
        {"room_rolloff_factor=\"2\"", &Environment::room_rolloff_factor, 2.0f},
        {"echo_distance=\"300\"", &Environment::echo_distance, 300.0f},
        {"echo_gain=\"0.5\"", &Environment::echo_gain, 0.5f},
        {"room=\"loud\"", &Environment::gain, 1.0f},  // not a number: 0 mB
    };
    const Environment defaults;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        const Environment e = read(c.attribute);
        EXPECT_FLOAT_EQ(e.*c.field, c.value);
        // With the tested field put back to its default, the copy must equal an untouched
        // environment.
        Environment others = e;
        others.*c.field = defaults.*c.field;
        // Compares the block from `density` to `decay_hf_limit`: 20 single floats, two pans of 3
        // and one 32-bit integer, 27 values of 4 bytes, make 108. It relies on these fields
        // standing together in this order; a parameter added among them changes the number. The
        // echo distance, the echo gain and the flags lie behind the block and are not compared.
        EXPECT_EQ(std::memcmp(&others.density, &defaults.density, 108), 0) << "another parameter changed";
    }
}

// The name is the sole attribute, so everything else must come from the initialisers of the
// fields.
TEST(ReverbConversions, LeftOutAttributesKeepTheEfxDefaults)
{
    const Environment e = read("name=\"hall\"");
    EXPECT_EQ(e.name.s(), "hall");
    EXPECT_EQ(e.density, AL_EAXREVERB_DEFAULT_DENSITY);
    EXPECT_EQ(e.gain, AL_EAXREVERB_DEFAULT_GAIN);
    EXPECT_EQ(e.gain_hf, AL_EAXREVERB_DEFAULT_GAINHF);
    EXPECT_EQ(e.decay_time, AL_EAXREVERB_DEFAULT_DECAY_TIME);
    EXPECT_EQ(e.reflections_gain, AL_EAXREVERB_DEFAULT_REFLECTIONS_GAIN);
    EXPECT_EQ(e.late_reverb_gain, AL_EAXREVERB_DEFAULT_LATE_REVERB_GAIN);
    EXPECT_EQ(e.air_absorption_gain_hf, AL_EAXREVERB_DEFAULT_AIR_ABSORPTION_GAINHF);
    // No attribute sets this one, so each environment that is read has it at 1.
    EXPECT_EQ(e.decay_hf_limit, 1);
    EXPECT_EQ(e.echo_distance, 500.0f);
    EXPECT_EQ(e.echo_gain, 1.0f);
    EXPECT_FALSE(e.echoes_disabled);
    EXPECT_FALSE(e.reverb_auto_gain);
}

// Covers what the table of single floats cannot: the pans, which have three parts, and the flags.
// The last row shows that "TRUE" and "1" do not count as true; the flags then stay false.
TEST(ReverbConversions, PansAndFlags)
{
    struct Case {
        const char *attributes;
        float reflections[3], late[3];
        bool echoes_disabled, auto_gain;
    } cases[] = {
        {"reflections_pan=\"1 -0.5 0.25\" reverb_pan=\"0.5 0 -1\"", {1, -0.5f, 0.25f}, {0.5f, 0, -1}, false, false},
        {"reflections_pan=\"0.5 0.5\"", {0.5f, 0.5f, 0}, {0, 0, 0}, false, false},  // what is missing stays
        {"reverb_pan=\"x 1 1\" echoes_disabled=\"true\" reverb_auto_gain=\"true\"", {0, 0, 0}, {0, 0, 0}, true, true},
        {"echoes_disabled=\"TRUE\" reverb_auto_gain=\"1\"", {0, 0, 0}, {0, 0, 0}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        const Environment e = read(c.attributes);
        // The expected parts are binary fractions such as 0.25, so they can be compared exactly.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(e.reflections_pan[i], c.reflections[i]);
            EXPECT_EQ(e.late_reverb_pan[i], c.late[i]);
        }
        EXPECT_EQ(e.echoes_disabled, c.echoes_disabled);
        EXPECT_EQ(e.reverb_auto_gain, c.auto_gain);
    }
}

// The classic presets in their EAX form convert to the EFX presets of
// OpenAL's own header, which rounds them to four places.
TEST(ReverbConversions, EaxPresetsBecomeTheEfxPresets)
{
    // What the presets below share, and the modulation most of them have.
    const std::string common = " echo_time=\"0.25\" echo_depth=\"0\" air_absorption_hf=\"-5\" hf_reference=\"5000\""
                               " lf_reference=\"250\" room_rolloff_factor=\"0\" room=\"-1000\" room_lf=\"0\""
                               " decay_lf_ratio=\"1\"";
    // Kept apart from `common` because the underwater and psychotic rows bring their own
    // modulation, and an attribute must not appear twice in an element.
    const std::string still = common + " modulation_time=\"0.25\" modulation_depth=\"0\"";
    // A preset in both forms: as EAX attributes, and as the EFX structure it must become. For the
    // padded cell, size 1.4 gives 2.744 / 16 = 0.1715, and for the generic one, 7.5 is past the
    // limit and gives density 1.
    struct Case {
        const char *name;
        std::string attributes;
        EFXEAXREVERBPROPERTIES efx;
    } cases[] = {
        {"generic",
         "environment_size=\"7.5\" environment_diffusion=\"1\" room_hf=\"-100\" decay_time=\"1.49\" "
         "decay_hf_ratio=\"0.83\" reflections=\"-2602\" reflections_delay=\"0.007\" reverb=\"200\" "
         "reverb_delay=\"0.011\"" + still,
         EFX_REVERB_PRESET_GENERIC},
        {"padded cell",
         "environment_size=\"1.4\" environment_diffusion=\"1\" room_hf=\"-6000\" decay_time=\"0.17\" "
         "decay_hf_ratio=\"0.1\" reflections=\"-1204\" reflections_delay=\"0.001\" reverb=\"207\" "
         "reverb_delay=\"0.002\"" + still,
         EFX_REVERB_PRESET_PADDEDCELL},
        {"room",
         "environment_size=\"1.9\" environment_diffusion=\"1\" room_hf=\"-454\" decay_time=\"0.4\" "
         "decay_hf_ratio=\"0.83\" reflections=\"-1646\" reflections_delay=\"0.002\" reverb=\"53\" "
         "reverb_delay=\"0.003\"" + still,
         EFX_REVERB_PRESET_ROOM},
        {"bathroom",
         "environment_size=\"1.4\" environment_diffusion=\"1\" room_hf=\"-1200\" decay_time=\"1.49\" "
         "decay_hf_ratio=\"0.54\" reflections=\"-370\" reflections_delay=\"0.007\" reverb=\"1030\" "
         "reverb_delay=\"0.011\"" + still,
         EFX_REVERB_PRESET_BATHROOM},
        {"cave",
         "environment_size=\"14.6\" environment_diffusion=\"1\" room_hf=\"0\" decay_time=\"2.91\" "
         "decay_hf_ratio=\"1.3\" reflections=\"-602\" reflections_delay=\"0.015\" reverb=\"-302\" "
         "reverb_delay=\"0.022\"" + still,
         EFX_REVERB_PRESET_CAVE},
        {"underwater",
         "environment_size=\"1.8\" environment_diffusion=\"1\" room_hf=\"-4000\" decay_time=\"1.49\" "
         "decay_hf_ratio=\"0.1\" reflections=\"-449\" reflections_delay=\"0.007\" reverb=\"1700\" "
         "reverb_delay=\"0.011\"" + common + " modulation_time=\"1.18\" modulation_depth=\"0.348\"",
         EFX_REVERB_PRESET_UNDERWATER},
        {"psychotic",
         "environment_size=\"1\" environment_diffusion=\"0.5\" room_hf=\"-151\" decay_time=\"7.56\" "
         "decay_hf_ratio=\"0.91\" reflections=\"-626\" reflections_delay=\"0.02\" reverb=\"774\" "
         "reverb_delay=\"0.03\"" + common + " modulation_time=\"4\" modulation_depth=\"1\"",
         EFX_REVERB_PRESET_PSYCHOTIC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Environment e = read(c.attributes);
        // The two arrays are compared by index, so they must list the parameters in the same
        // order; a value added to one belongs at the same place in the other.
        const float ours[] = {e.density, e.diffusion, e.gain, e.gain_hf, e.gain_lf, e.decay_time, e.decay_hf_ratio,
                              e.decay_lf_ratio, e.reflections_gain, e.reflections_delay, e.late_reverb_gain,
                              e.late_reverb_delay, e.echo_time, e.echo_depth, e.modulation_time, e.modulation_depth,
                              e.air_absorption_gain_hf, e.hf_reference, e.lf_reference, e.room_rolloff_factor};
        const EFXEAXREVERBPROPERTIES &p = c.efx;
        const float theirs[] = {p.flDensity, p.flDiffusion, p.flGain, p.flGainHF, p.flGainLF, p.flDecayTime,
                                p.flDecayHFRatio, p.flDecayLFRatio, p.flReflectionsGain, p.flReflectionsDelay,
                                p.flLateReverbGain, p.flLateReverbDelay, p.flEchoTime, p.flEchoDepth,
                                p.flModulationTime, p.flModulationDepth, p.flAirAbsorptionGainHF, p.flHFReference,
                                p.flLFReference, p.flRoomRolloffFactor};
        for (size_t i = 0; i < std::size(ours); ++i) {
            // Up to 10 the label equals the EFX number; after that it falls behind by one for each
            // pan skipped, so the late reverb gain shows as 11, not 12.
            SCOPED_TRACE(i + 1);  // the EFX parameter number, the pans left out
            // Rounding to four places moves a value by up to 5e-5, and 6e-5 leaves a little room
            // for float error. Above 1 the tolerance grows with the value, because floats are
            // coarser there: for 5000 it is 0.3.
            EXPECT_NEAR(ours[i], theirs[i], 6e-5f * std::max(1.0f, std::fabs(theirs[i])));
        }
    }
}

// The two ends differ in every value checked, so a field that was not mixed, or was taken from the
// wrong side, shows up in at least one row.
TEST(ReverbBlends, EveryNumberMovesAndTheTargetNamesTheRest)
{
    // -10000 mB is silence and the 0 mB of the target is gain 1, so the mixed gain equals x.
    const Environment from = read("name=\"a\" room=\"-10000\" reflections_pan=\"1 0 0\" echo_distance=\"100\"");
    Environment to = read("name=\"b\" room=\"0\" reflections_pan=\"0 1 0\" echo_distance=\"500\" "
                          "echo_gain=\"0\" echoes_disabled=\"true\" reverb_auto_gain=\"true\" decay_time=\"3.49\"");
    // Set by hand, since reading leaves it at 1 and a blend between equal limits would show
    // nothing.
    to.decay_hf_limit = 0;
    struct Case {
        // At x = 0.25 the distance is 100 * 0.75 + 500 * 0.25 = 200, and the decay time, which
        // starts at the default 1.49, is 1.49 + 0.25 * 2 = 1.99. The rows for 0 and 1 must give
        // the two ends.
        float x;
        float gain, pan_x, pan_y, distance, echo_gain, decay_time;
        int32_t limit;
    } cases[] = {
        {0.0f, 0.0f, 1.0f, 0.0f, 100.0f, 1.0f, 1.49f, 1},
        {0.25f, 0.25f, 0.75f, 0.25f, 200.0f, 0.75f, 1.99f, 0},  // 0.75 truncated
        {1.0f, 1.0f, 0.0f, 1.0f, 500.0f, 0.0f, 3.49f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        const Environment e = openal::blend(from, to, c.x);
        EXPECT_FLOAT_EQ(e.gain, c.gain);
        EXPECT_FLOAT_EQ(e.reflections_pan[0], c.pan_x);
        EXPECT_FLOAT_EQ(e.reflections_pan[1], c.pan_y);
        EXPECT_FLOAT_EQ(e.echo_distance, c.distance);
        EXPECT_FLOAT_EQ(e.echo_gain, c.echo_gain);
        EXPECT_FLOAT_EQ(e.decay_time, c.decay_time);
        EXPECT_EQ(e.decay_hf_limit, c.limit);
        // Expected in every row, so also at x = 0, where all the numbers are still those of the
        // start.
        EXPECT_EQ(e.name.s(), "b");
        EXPECT_TRUE(e.echoes_disabled);
        EXPECT_TRUE(e.reverb_auto_gain);
    }
}

// Puts values above, below and inside their ranges, along with NaN and infinity, through one call
// of `clamped`.
TEST(ReverbBlends, ClampingKeepsValuesInsideTheEfxRanges)
{
    // 3000 mB is a gain of about 31.6, above the limit for late reverb. Reading accepts all of
    // these unchanged, so the limits seen below come from `clamped` alone.
    Environment e = read("decay_time=\"30\" reverb=\"3000\" environment_diffusion=\"-1\" hf_reference=\"50000\" "
                         "reflections_pan=\"3 4 0\" reverb_pan=\"0.5 0 0\" echo_distance=\"-5\"");
    // Not a number has no nearest end of the range; the low end is expected, which for the gain is
    // the quiet side.
    e.gain = std::numeric_limits<float>::quiet_NaN();
    e.reflections_pan[2] = std::numeric_limits<float>::infinity();
    // Above the highest value of an on/off parameter, so 1 is expected back.
    e.decay_hf_limit = 7;
    const Environment c = e.clamped();
    EXPECT_EQ(c.decay_time, AL_EAXREVERB_MAX_DECAY_TIME);
    EXPECT_EQ(c.late_reverb_gain, AL_EAXREVERB_MAX_LATE_REVERB_GAIN);
    EXPECT_EQ(c.diffusion, AL_EAXREVERB_MIN_DIFFUSION);
    EXPECT_EQ(c.hf_reference, AL_EAXREVERB_MAX_HFREFERENCE);
    EXPECT_EQ(c.gain, AL_EAXREVERB_MIN_GAIN);
    EXPECT_FLOAT_EQ(c.reflections_pan[0], 0.6f);  // (3, 4, inf): the inf goes, the rest is cut to length 1
    EXPECT_FLOAT_EQ(c.reflections_pan[1], 0.8f);
    EXPECT_EQ(c.reflections_pan[2], 0.0f);
    // Length 0.5 is within 1, so this pan must not be stretched or cut.
    EXPECT_EQ(c.late_reverb_pan[0], 0.5f);
    EXPECT_EQ(c.decay_hf_limit, 1);
    EXPECT_EQ(c.echo_distance, -5.0f);  // no EFX parameter
    // Values that were already inside their ranges must come through bit for bit, so they are
    // compared with the environment before clamping.
    EXPECT_EQ(c.density, e.density);
    EXPECT_EQ(c.echo_time, e.echo_time);
}

} // namespace
