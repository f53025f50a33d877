// The renderer probe of the sound settings on OpenAL Soft's null backend:
// open the device, make a context, count the voices it grants up to 128
// (each source between two error queries), release all of it. The peer, in
// the same run: a bare loop of alcOpenDevice, alcCreateContext and 128
// alGenSources and alDeleteSources on the same device. Start-up work only;
// the aim is within 1.2x of the peer.

#include "openal/al.h"
#include "openal/deviceinfo.h"

#include <benchmark/benchmark.h>

namespace {

const vko::idstring DEVICE("OpenAL Soft");

void BM_RendererProbe(benchmark::State &state)
{
    for (auto _ : state) {
        const openal::RendererInfo renderer = openal::DeviceInfo::probe(DEVICE, openal::RendererInfo::OTHER_DEVICE);
        if (renderer.voices != openal::DeviceInfo::MAX_PROBED_VOICES)
            state.SkipWithError("the null backend granted fewer voices");
        benchmark::DoNotOptimize(renderer);
    }
}

void BM_BareOpenAL(benchmark::State &state)
{
    openal::al::openal_soft();  // sets the null backend before the first call
    ALuint sources[openal::DeviceInfo::MAX_PROBED_VOICES];
    for (auto _ : state) {
        ALCdevice *device = alcOpenDevice(DEVICE.c_str());
        ALCcontext *context = alcCreateContext(device, nullptr);
        alcMakeContextCurrent(context);
        for (ALuint &source : sources)
            alGenSources(1, &source);
        for (ALuint &source : sources)
            alDeleteSources(1, &source);
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(context);
        alcCloseDevice(device);
    }
}

BENCHMARK(BM_RendererProbe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenAL)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
