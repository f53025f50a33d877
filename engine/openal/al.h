#pragma once

// Every OpenAL call of the sound library goes through one table of entry
// points. The library, the server and every test of real behaviour use
// OpenAL Soft through it; a test puts a scripted table in its place only
// where it needs what OpenAL Soft's null backend cannot give (no device
// enumeration, a missing format, no context, no EFX, an injected error, a
// source limit). Main thread only, like every call of the sound library.

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/efx.h>

namespace openal::al {

struct Api {
    // Devices and contexts.
    ALCdevice *(*alcOpenDevice)(const ALCchar *name);
    ALCboolean (*alcCloseDevice)(ALCdevice *device);
    ALCcontext *(*alcCreateContext)(ALCdevice *device, const ALCint *attributes);
    ALCboolean (*alcMakeContextCurrent)(ALCcontext *context);
    void (*alcProcessContext)(ALCcontext *context);
    void (*alcDestroyContext)(ALCcontext *context);
    ALCenum (*alcGetError)(ALCdevice *device);
    void (*alcGetIntegerv)(ALCdevice *device, ALCenum what, ALCsizei size, ALCint *values);
    const ALCchar *(*alcGetString)(ALCdevice *device, ALCenum what);
    ALCboolean (*alcIsExtensionPresent)(ALCdevice *device, const ALCchar *name);

    // State of the current context.
    ALenum (*alGetError)();
    ALenum (*alGetEnumValue)(const ALchar *name);
    void (*alDistanceModel)(ALenum model);
    void *(*alGetProcAddress)(const ALchar *name);

    // Sources and buffers.
    void (*alGenSources)(ALsizei n, ALuint *sources);
    void (*alDeleteSources)(ALsizei n, const ALuint *sources);
    void (*alGenBuffers)(ALsizei n, ALuint *buffers);
    void (*alDeleteBuffers)(ALsizei n, const ALuint *buffers);
    void (*alBufferData)(ALuint buffer, ALenum format, const ALvoid *data, ALsizei size, ALsizei frequency);
    void (*alGetBufferi)(ALuint buffer, ALenum what, ALint *value);
};

// The effect, filter and auxiliary effect slot functions of EFX, which
// OpenAL hands out only by name.
struct Efx {
    LPALGENEFFECTS alGenEffects = nullptr;
    LPALDELETEEFFECTS alDeleteEffects = nullptr;
    LPALISEFFECT alIsEffect = nullptr;
    LPALEFFECTI alEffecti = nullptr;
    LPALEFFECTIV alEffectiv = nullptr;
    LPALEFFECTF alEffectf = nullptr;
    LPALEFFECTFV alEffectfv = nullptr;
    LPALGETEFFECTI alGetEffecti = nullptr;
    LPALGETEFFECTIV alGetEffectiv = nullptr;
    LPALGETEFFECTF alGetEffectf = nullptr;
    LPALGETEFFECTFV alGetEffectfv = nullptr;
    LPALGENFILTERS alGenFilters = nullptr;
    LPALDELETEFILTERS alDeleteFilters = nullptr;
    LPALISFILTER alIsFilter = nullptr;
    LPALFILTERI alFilteri = nullptr;
    LPALFILTERIV alFilteriv = nullptr;
    LPALFILTERF alFilterf = nullptr;
    LPALFILTERFV alFilterfv = nullptr;
    LPALGETFILTERI alGetFilteri = nullptr;
    LPALGETFILTERIV alGetFilteriv = nullptr;
    LPALGETFILTERF alGetFilterf = nullptr;
    LPALGETFILTERFV alGetFilterfv = nullptr;
    LPALGENAUXILIARYEFFECTSLOTS alGenAuxiliaryEffectSlots = nullptr;
    LPALDELETEAUXILIARYEFFECTSLOTS alDeleteAuxiliaryEffectSlots = nullptr;
    LPALISAUXILIARYEFFECTSLOT alIsAuxiliaryEffectSlot = nullptr;
    LPALAUXILIARYEFFECTSLOTI alAuxiliaryEffectSloti = nullptr;
    LPALAUXILIARYEFFECTSLOTIV alAuxiliaryEffectSlotiv = nullptr;
    LPALAUXILIARYEFFECTSLOTF alAuxiliaryEffectSlotf = nullptr;
    LPALAUXILIARYEFFECTSLOTFV alAuxiliaryEffectSlotfv = nullptr;
    LPALGETAUXILIARYEFFECTSLOTI alGetAuxiliaryEffectSloti = nullptr;
    LPALGETAUXILIARYEFFECTSLOTIV alGetAuxiliaryEffectSlotiv = nullptr;
    LPALGETAUXILIARYEFFECTSLOTF alGetAuxiliaryEffectSlotf = nullptr;
    LPALGETAUXILIARYEFFECTSLOTFV alGetAuxiliaryEffectSlotfv = nullptr;
};

// OpenAL Soft itself. Its first use sets the library's driver list to the
// null backend, before any call can load the others: a server has no sound
// card, and the other backends print the sound system's errors and open
// nothing.
const Api &openal_soft();

// The table in use: OpenAL Soft unless a test put another in its place.
const Api &api();
// Null puts OpenAL Soft back.
void set_api(const Api *table);

// Every EFX entry point fetched with the table's alGetProcAddress, for the
// current context. True only when all were found: effects are used only
// then, and `out` is left as it was otherwise.
bool fetch_efx(const Api &table, Efx &out);

} // namespace openal::al
