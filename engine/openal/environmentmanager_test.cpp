/*
 * Checks the environment list and the blending first on a bare manager, then against a real OpenAL
 * Soft context. The bare tests parse small XML lists, step the manager by hand and compare gains,
 * because the gain alone identifies each test environment. The fixture builds a device with one
 * effect and one slot and hands the manager a table whose slot call is recorded on the way to the
 * library. Its tests then read the parameters back from the effect.
 */
#include "openal/environmentmanager.h"

#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using openal::Environment;
using openal::EnvironmentManager;
using vko::idstring;

// Adds the root element, so callers write only the children and an empty string gives an empty
// list.
vko::Node environments(const std::string &children)
{
    vko::Node node;
    vko::Node::parse(node, "<environments>" + children + "</environments>");
    return node;
}

// Gains 0, 0.1 and 1 tell the three apart.
const char *const QUIET = "<environment name=\"quiet\" room=\"-10000\"/>";
// The room level is in hundredths of a decibel, so the gain is 10^(-2000/2000) = 0.1.
const char *const HALL = "<environment name=\"hall\" room=\"-2000\"/>";
const char *const OPEN = "<environment name=\"open\" room=\"0\"/>";

// Each case loads a first list, makes its second entry current and loads another list over it. The
// foreign element in the first case must be skipped, which puts the hall at position 1 and not 2.
TEST(ReverbEnvironments, ALaterListKeepsReplacesOrLeavesTheCurrent)
{
    struct Case {
        const char *what;
        std::string second;
        std::vector<std::string> listed;
        const char *current;
        float gain;
    } cases[] = {
        {"still listed: kept", std::string(OPEN) + "<other name=\"x\"/>" + HALL, {"open", "hall"}, "hall", 0.1f},
        {"not listed: the first", std::string(OPEN) + QUIET, {"open", "quiet"}, "open", 1.0f},
        {"empty: the list goes, the current stays", "", {}, "hall", 0.1f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EnvironmentManager manager;
        manager.load(environments(std::string(QUIET) + HALL));
        EXPECT_EQ(manager.current().name.s(), "quiet");  // the first of a first list
        // The hall is not the first entry, so keeping the current one and falling back to the
        // first give different results.
        manager.set_environment(idstring("hall"));
        manager.load(environments(c.second));
        std::vector<std::string> listed;
        for (const Environment &e : manager.environments())
            listed.push_back(e.name.s());
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(manager.current().name.s(), c.current);
        EXPECT_FLOAT_EQ(manager.current().gain, c.gain);
        // Only the first case lists the hall again, in second place; in the others the lookup must
        // give -1.
        EXPECT_EQ(manager.find(idstring("hall")), c.listed.size() == 2 && c.listed[1] == "hall" ? 1 : -1);
    }
}

// Blends from gain 0 to gain 1 over 2 seconds, so the expected gain is the elapsed time divided by
// 2: three steps of 0.6 give 1.8 / 2 = 0.9 with 0.2 left.
TEST(ReverbEnvironments, TimedBlendsEndExactlyOnTheTarget)
{
    struct Case {
        float dt;
        std::vector<float> gains, remaining;
    } cases[] = {
        // Fractions 1/4, 1/3, 1/2 and 1 of what is left.
        {0.5f, {0.25f, 0.5f, 0.75f, 1.0f}, {1.5f, 1.0f, 0.5f, 0.0f}},
        // The fourth step finds 0.6 above the 0.2 left and sets the target.
        {0.6f, {0.3f, 0.6f, 0.9f, 1.0f}, {1.4f, 0.8f, 0.2f, 0.0f}},
        {3.0f, {1.0f}, {0.0f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dt);
        EnvironmentManager manager;
        manager.load(environments(std::string(QUIET) + OPEN));
        // Loading set the first environment and left it dirty. This update clears the flag, so the
        // checks in the loop see only what the blend does.
        manager.update(0.0f);
        EXPECT_FALSE(manager.dirty());
        manager.start_blend(idstring("open"), 2.0f);
        EXPECT_EQ(manager.blend_target().s(), "open");
        for (size_t step = 0; step < c.gains.size(); ++step) {
            SCOPED_TRACE(step + 1);
            manager.update(c.dt);
            EXPECT_NEAR(manager.current().gain, c.gains[step], 1e-6f);
            EXPECT_NEAR(manager.remaining_blend_time(), c.remaining[step], 1e-6f);
            EXPECT_FALSE(manager.dirty());  // the update applied it
        }
        // Compared without a tolerance. The steps of 0.5 end in a blend with x = 1, the longer
        // ones by setting the target, and both must give the target's exact gain and name.
        EXPECT_EQ(manager.current().gain, 1.0f);
        EXPECT_EQ(manager.current().name.s(), "open");
        manager.update(c.dt);
        EXPECT_EQ(manager.current().gain, 1.0f);  // nothing runs on
    }
}

// Mixes the three ways to change the current environment and follows the gain: half of the way to
// 1 gives 0.5, then half of the way back to 0 gives 0.25.
TEST(ReverbEnvironments, SettingOneStopsABlend)
{
    EnvironmentManager manager;
    manager.load(environments(std::string(QUIET) + HALL + OPEN));
    manager.start_blend(idstring("open"), 2.0f);
    manager.update(1.0f);
    EXPECT_FLOAT_EQ(manager.current().gain, 0.5f);
    manager.blend_towards(idstring("quiet"), 0.5f);  // one step; the timed blend runs on
    EXPECT_FLOAT_EQ(manager.current().gain, 0.25f);
    EXPECT_TRUE(manager.dirty());
    EXPECT_EQ(manager.remaining_blend_time(), 1.0f);
    manager.set_environment(idstring("hall"));
    EXPECT_EQ(manager.remaining_blend_time(), 0.0f);
    // Were the blend still running, its last second would end here on the open environment with
    // gain 1.
    manager.update(1.0f);
    EXPECT_FLOAT_EQ(manager.current().gain, 0.1f);
    // Both calls look the name up before they change anything, so the hall is still current
    // afterwards.
    EXPECT_THROW(manager.set_environment(idstring("missing")), vko::ErrorWithCStack);
    EXPECT_THROW(manager.start_blend(idstring("missing"), 1.0f), vko::ErrorWithCStack);
    EXPECT_EQ(manager.current().name.s(), "hall");
}

// OpenAL Soft answers no get of AL_EFFECTSLOT_EFFECT: the loads of a slot
// are seen on their way to it.
struct SlotLoads {
    // The library's own function. The recorder passes every call on to it, so the slot really
    // receives the effect.
    static inline LPALAUXILIARYEFFECTSLOTI real = nullptr;
    // Static because an OpenAL entry is a plain function pointer with no room for an object. The
    // list therefore outlives a test, and the fixture clears it.
    static inline std::vector<std::pair<ALuint, ALint>> seen;
    static void AL_APIENTRY record(ALuint slot, ALenum parameter, ALint value)
    {
        // Other slot parameters are passed on without being counted as loads.
        if (parameter == AL_EFFECTSLOT_EFFECT)
            seen.emplace_back(slot, value);
        real(slot, parameter, value);
    }
};

// A context of OpenAL Soft with one EAX-reverb effect in one auxiliary slot.
class OpenALSoftReverb : public ::testing::Test {
protected:
    void SetUp() override
    {
        const openal::al::Api &al = openal::al::openal_soft();
        device = al.alcOpenDevice(nullptr);
        ASSERT_NE(device, nullptr);
        // Pairs of attribute and value, ended by a zero: one auxiliary send per source.
        const ALCint attributes[] = {ALC_MAX_AUXILIARY_SENDS, 1, 0};
        context = al.alcCreateContext(device, attributes);
        ASSERT_NE(context, nullptr);
        // The effect and slot calls below work on the current context, so this must come before
        // them.
        al.alcMakeContextCurrent(context);
        ASSERT_TRUE(openal::al::fetch_efx(al, efx));
        efx.alGenAuxiliaryEffectSlots(1, &slot);
        efx.alGenEffects(1, &effect);
        // A new effect has no type and takes EAX-reverb parameters only once it is given this one.
        efx.alEffecti(effect, AL_EFFECT_TYPE, AL_EFFECT_EAXREVERB);
        // OpenAL keeps the first error until it is read, so one check covers the three calls
        // above.
        ASSERT_EQ(al.alGetError(), AL_NO_ERROR);
        SlotLoads::real = efx.alAuxiliaryEffectSloti;
        SlotLoads::seen.clear();
        // The manager gets a pointer to this copy, with the recorder in it, so the copy has to be
        // a member that lives as long as the manager uses it. The fixture's own calls go through
        // the untouched table.
        routed = efx;
        routed.alAuxiliaryEffectSloti = &SlotLoads::record;
        manager.set_reverb({&routed, effect, slot});
    }
    // Runs even when an assertion ended the setup early, hence the checks for what was really
    // created. Effect and slot are deleted while their context is still current; then the context
    // is released and destroyed, and the device is closed last.
    void TearDown() override
    {
        const openal::al::Api &al = openal::al::openal_soft();
        if (efx.alDeleteEffects) {
            efx.alDeleteAuxiliaryEffectSlots(1, &slot);
            efx.alDeleteEffects(1, &effect);
        }
        al.alcMakeContextCurrent(nullptr);
        if (context)
            al.alcDestroyContext(context);
        if (device)
            al.alcCloseDevice(device);
    }

    float read(ALenum parameter) const
    {
        // Below the range of every parameter read here, so a refused get cannot pass for a match.
        float value = -1.0f;
        efx.alGetEffectf(effect, parameter, &value);
        return value;
    }

    // Each parameter read back from the effect against the environment's.
    void expect_on_effect(const Environment &e) const
    {
        // The caller passes values within OpenAL's ranges, clamped first where needed, because the
        // comparison is exact.
        const struct {
            ALenum parameter;
            float value;
        } scalars[] = {
            {AL_EAXREVERB_DENSITY, e.density},
            {AL_EAXREVERB_DIFFUSION, e.diffusion},
            {AL_EAXREVERB_GAIN, e.gain},
            {AL_EAXREVERB_GAINHF, e.gain_hf},
            {AL_EAXREVERB_GAINLF, e.gain_lf},
            {AL_EAXREVERB_DECAY_TIME, e.decay_time},
            {AL_EAXREVERB_DECAY_HFRATIO, e.decay_hf_ratio},
            {AL_EAXREVERB_DECAY_LFRATIO, e.decay_lf_ratio},
            {AL_EAXREVERB_REFLECTIONS_GAIN, e.reflections_gain},
            {AL_EAXREVERB_REFLECTIONS_DELAY, e.reflections_delay},
            {AL_EAXREVERB_LATE_REVERB_GAIN, e.late_reverb_gain},
            {AL_EAXREVERB_LATE_REVERB_DELAY, e.late_reverb_delay},
            {AL_EAXREVERB_ECHO_TIME, e.echo_time},
            {AL_EAXREVERB_ECHO_DEPTH, e.echo_depth},
            {AL_EAXREVERB_MODULATION_TIME, e.modulation_time},
            {AL_EAXREVERB_MODULATION_DEPTH, e.modulation_depth},
            {AL_EAXREVERB_AIR_ABSORPTION_GAINHF, e.air_absorption_gain_hf},
            {AL_EAXREVERB_HFREFERENCE, e.hf_reference},
            {AL_EAXREVERB_LFREFERENCE, e.lf_reference},
            {AL_EAXREVERB_ROOM_ROLLOFF_FACTOR, e.room_rolloff_factor},
        };
        for (const auto &s : scalars) {
            SCOPED_TRACE(s.parameter);
            EXPECT_EQ(read(s.parameter), s.value);
        }
        const struct {
            ALenum parameter;
            const float *value;
        } pans[] = {{AL_EAXREVERB_REFLECTIONS_PAN, e.reflections_pan}, {AL_EAXREVERB_LATE_REVERB_PAN, e.late_reverb_pan}};
        for (const auto &p : pans) {
            SCOPED_TRACE(p.parameter);
            // Pan components lie between -1 and 1, so -2 shows a get that wrote nothing.
            float pan[3] = {-2.0f, -2.0f, -2.0f};
            efx.alGetEffectfv(effect, p.parameter, pan);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(pan[i], p.value[i]);
        }
        ALint limit = -1;
        efx.alGetEffecti(effect, AL_EAXREVERB_DECAY_HFLIMIT, &limit);
        EXPECT_EQ(limit, e.decay_hf_limit);
        // Each apply loads the effect into the slot once, and OpenAL took every call.
        ++applies;
        // The count matches only if this check is called once after each update that applied
        // something. Being fatal, it also keeps the next line from reading the back of an empty
        // list.
        ASSERT_EQ(SlotLoads::seen.size(), applies);
        EXPECT_EQ(SlotLoads::seen.back(), std::make_pair(slot, static_cast<ALint>(effect)));
        EXPECT_EQ(openal::al::openal_soft().alGetError(), AL_NO_ERROR);
    }

    ALCdevice *device = nullptr;
    ALCcontext *context = nullptr;
    openal::al::Efx efx, routed;
    ALuint slot = 0, effect = 0;
    // Mutable because the const check above counts with it.
    mutable size_t applies = 0;
    EnvironmentManager manager;
};

// Follows one effect through a first load, a set with values out of range and a step of a blend,
// checking every parameter after each.
TEST_F(OpenALSoftReverb, TheEffectHoldsEveryConvertedValue)
{
    manager.load(environments(
        "<environment name=\"cellar\" environment_size=\"2.5\" environment_diffusion=\"0.7\" room=\"-1200\" "
        "room_hf=\"-300\" room_lf=\"-100\" decay_time=\"2.5\" decay_hf_ratio=\"0.6\" decay_lf_ratio=\"1.2\" "
        "reflections=\"-800\" reflections_delay=\"0.02\" reflections_pan=\"0.1 0.2 0.3\" reverb=\"300\" "
        "reverb_delay=\"0.03\" reverb_pan=\"-0.3 0 0.4\" echo_time=\"0.2\" echo_depth=\"0.1\" "
        "modulation_time=\"0.5\" modulation_depth=\"0.2\" air_absorption_hf=\"-7\" hf_reference=\"6000\" "
        "lf_reference=\"200\" room_rolloff_factor=\"0.5\"/>"
        "<environment name=\"loud\" decay_time=\"30\" reverb=\"2500\" reflections_pan=\"3 4 0\"/>"));
    manager.update(0.0f);
    {
        SCOPED_TRACE("cellar");
        expect_on_effect(manager.current());
        // The size 2.5 gives 2.5^3 / 16 = 0.9765625, and the room level -1200 gives
        // 10^(-1200/2000) = 0.2512.
        EXPECT_FLOAT_EQ(read(AL_EAXREVERB_DENSITY), 0.9765625f);
        EXPECT_FLOAT_EQ(read(AL_EAXREVERB_GAIN), 0.25118864f);
    }
    // Out of range: clamped, where OpenAL would refuse the call and keep the cellar's.
    manager.set_environment(idstring("loud"));
    // The decay of 30 s exceeds the limit of 20, and the reverb level 2500 is a gain of 10^1.25,
    // about 17.8, above the limit of 10.
    manager.update(0.0f);
    {
        SCOPED_TRACE("loud");
        expect_on_effect(manager.current().clamped());
        EXPECT_EQ(read(AL_EAXREVERB_DECAY_TIME), AL_EAXREVERB_MAX_DECAY_TIME);
        EXPECT_EQ(read(AL_EAXREVERB_LATE_REVERB_GAIN), AL_EAXREVERB_MAX_LATE_REVERB_GAIN);
    }
    // A blend step is on the effect after the next update.
    manager.start_blend(idstring("cellar"), 1.0f);
    manager.update(0.25f);
    {
        SCOPED_TRACE("a quarter back");
        // The blend starts from the unclamped values, so its result can still be out of range and
        // is clamped for the comparison.
        expect_on_effect(manager.current().clamped());
    }
}

TEST_F(OpenALSoftReverb, WithoutEffectsNothingReachesTheEffect)
{
    // Takes the effect table away from the manager, while the fixture keeps its own to read the
    // effect.
    manager.set_reverb({});
    manager.load(environments(HALL));
    manager.update(0.0f);
    EXPECT_EQ(read(AL_EAXREVERB_GAIN), AL_EAXREVERB_DEFAULT_GAIN);
    EXPECT_TRUE(SlotLoads::seen.empty());
    // The update clears the flag even though there was nothing to load into.
    EXPECT_FALSE(manager.dirty());
    EXPECT_FLOAT_EQ(manager.current().gain, 0.1f);
}

} // namespace
