/*
 * Checks the table of OpenAL functions both with a FakeOpenAL in place and with OpenAL Soft
 * itself. A FakeOpenAL replaces the table behind api() from its construction to its destruction,
 * so the tests control it by scope.
 */
#include "openal/al.h"

#include "tests/support/fakeopenal.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::FakeOpenAL;

// The EFX entry points effects need, all of them.
const char *const EFX_NAMES[] = {
    "alGenEffects", "alDeleteEffects", "alIsEffect", "alEffecti", "alEffectiv", "alEffectf", "alEffectfv",
    "alGetEffecti", "alGetEffectiv", "alGetEffectf", "alGetEffectfv", "alGenFilters", "alDeleteFilters",
    "alIsFilter", "alFilteri", "alFilteriv", "alFilterf", "alFilterfv", "alGetFilteri", "alGetFilteriv",
    "alGetFilterf", "alGetFilterfv", "alGenAuxiliaryEffectSlots", "alDeleteAuxiliaryEffectSlots",
    "alIsAuxiliaryEffectSlot", "alAuxiliaryEffectSloti", "alAuxiliaryEffectSlotiv", "alAuxiliaryEffectSlotf",
    "alAuxiliaryEffectSlotfv", "alGetAuxiliaryEffectSloti", "alGetAuxiliaryEffectSlotiv",
    "alGetAuxiliaryEffectSlotf", "alGetAuxiliaryEffectSlotfv",
};

TEST(OpenALCalls, EffectsNeedEveryEntryPoint)
{
    // One name for each member of Efx; a name dropped from the list would otherwise go untested
    // unnoticed.
    static_assert(std::size(EFX_NAMES) == 33);
    FakeOpenAL fake;
    openal::al::Efx efx;
    EXPECT_TRUE(openal::al::fetch_efx(openal::al::api(), efx));
    EXPECT_NE(efx.alGenEffects, nullptr);
    EXPECT_NE(efx.alGetAuxiliaryEffectSlotfv, nullptr);
    for (const char *name : EFX_NAMES) {
        SCOPED_TRACE(name);
        // Replaces the previous round's name, so exactly one entry point is missing each time.
        fake.missing_entry_points = {name};
        openal::al::Efx partial;
        // In the last round 32 names are found before the missing one, so writing straight into
        // the result would show in the checks below.
        EXPECT_FALSE(openal::al::fetch_efx(openal::al::api(), partial));
        EXPECT_EQ(partial.alGenEffects, nullptr);  // left as it was
        EXPECT_EQ(partial.alGetAuxiliaryEffectSlotfv, nullptr);
    }
}

TEST(OpenALCalls, ATestTableStandsInForOpenALSoftWhileItLives)
{
    EXPECT_EQ(&openal::al::api(), &openal::al::openal_soft());
    {
        // The inner scope ends the fake before the last check.
        FakeOpenAL fake;
        EXPECT_NE(&openal::al::api(), &openal::al::openal_soft());
        EXPECT_EQ(openal::al::api().alcOpenDevice("nothing"), nullptr);
    }
    EXPECT_EQ(&openal::al::api(), &openal::al::openal_soft());
}

// OpenAL Soft is pointed at its null backend before its first call; the
// other backends find no card on a server.
TEST(OpenALCalls, OpenALSoftUsesTheNullBackend)
{
    // Comes before the check of the variable, because building the table is what sets it.
    const openal::al::Api &al = openal::al::openal_soft();
    EXPECT_EQ(vko::platform::environment_variable("ALSOFT_DRIVERS"), "null");
    ALCdevice *device = al.alcOpenDevice(nullptr);
    // Stops here on null, as the calls below need an open device.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::string(al.alcGetString(device, ALC_DEVICE_SPECIFIER)), "OpenAL Soft");
    EXPECT_TRUE(al.alcCloseDevice(device));
    EXPECT_EQ(al.alcOpenDevice("nil"), nullptr);
}

} // namespace
