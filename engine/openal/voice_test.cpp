/*
 * Checks against a fake OpenAL that a voice owns one source from construction to destruction, and
 * that a voice refused a source reports itself invalid.
 */
#include "openal/voice.h"

#include "tests/support/fakeopenal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using vko::testing::FakeOpenAL;

// A context on a device that grants two sources.
class Voices : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 2}};
        const openal::al::Api &al = openal::al::api();
        device = al.alcOpenDevice("Speakers");
        context = al.alcCreateContext(device, nullptr);
        al.alcMakeContextCurrent(context);
    }
    void TearDown() override
    {
        const openal::al::Api &al = openal::al::api();
        // The context stops being current before it is destroyed, and the device closes last; the
        // misuse count is read after these calls so that it covers them too.
        al.alcMakeContextCurrent(nullptr);
        al.alcDestroyContext(context);
        al.alcCloseDevice(device);
        EXPECT_EQ(fake.counts.misuses, 0);
    }
    FakeOpenAL fake;
    ALCdevice *device = nullptr;
    ALCcontext *context = nullptr;
};

TEST_F(Voices, AVoiceHoldsItsSourceUntilItGoes)
{
    // The constructor's first alGetError takes this error away; without that read the first voice
    // would find it after alGenSources and count as invalid.
    fake.pending_error = AL_INVALID_OPERATION;  // an earlier call's, not the source's
    std::vector<std::unique_ptr<openal::Voice>> voices;
    for (int i = 0; i < 3; ++i)
        voices.push_back(std::make_unique<openal::Voice>());
    EXPECT_TRUE(voices[0]->valid());
    EXPECT_TRUE(voices[1]->valid());
    EXPECT_NE(voices[0]->source(), voices[1]->source());
    EXPECT_FALSE(voices[2]->valid());  // the device granted two
    EXPECT_EQ(fake.counts.sources, 2);
    // The last voice goes first: its valid flag is false, so its destructor skips alDeleteSources.
    voices.pop_back();
    EXPECT_EQ(fake.counts.sources, 2);  // nothing to delete for the third
    voices.clear();
    EXPECT_EQ(fake.counts.sources, 0);
}

} // namespace
