/*
 * Decides which table of OpenAL functions callers get, and looks up the EFX functions by name.
 * api() answers with the table last given to set_api(), or with the OpenAL Soft table, built at
 * first use, while that pointer is null. fetch_efx() asks whatever table it is handed, so a table
 * put in place by a test also decides which EFX names are found.
 */
#include "openal/al.h"

#include "platform/system.h"

#include <atomic>

namespace openal::al {

namespace {

// Only the pointer is kept, so a table given to set_api() must live until another call replaces
// it.
std::atomic<const Api *> replaced{nullptr};

Api make_openal_soft()
{
    // OpenAL Soft reads its driver list once, at its first call; a list the
    // environment gave is replaced too, as no other backend has a device here.
    vko::platform::set_environment_variable("ALSOFT_DRIVERS", "null");
    // The order must follow the members of Api. The compiler does not notice a swap of two entries
    // with the same signature, such as alGenSources and alGenBuffers.
    return Api{
        ::alcOpenDevice,  ::alcCloseDevice, ::alcCreateContext, ::alcMakeContextCurrent, ::alcProcessContext,
        ::alcDestroyContext, ::alcGetError,  ::alcGetIntegerv,   ::alcGetString,         ::alcIsExtensionPresent,
        ::alGetError,     ::alGetEnumValue, ::alDistanceModel,  ::alGetProcAddress,      ::alGenSources,
        ::alDeleteSources, ::alGenBuffers,  ::alDeleteBuffers,  ::alBufferData,          ::alGetBufferi,
    };
}

template <class F> bool fetch(const Api &table, const char *name, F &slot)
{
    // The cast takes the slot's type on faith: a name paired with the wrong slot compiles and
    // fails only when called.
    slot = reinterpret_cast<F>(table.alGetProcAddress(name));
    return slot != nullptr;
}

} // namespace

const Api &openal_soft()
{
    static const Api table = make_openal_soft();
    return table;
}

const Api &api()
{
    // Pairs with the release in set_api(), so whoever sees the new pointer also sees the table's
    // contents.
    const Api *table = replaced.load(std::memory_order_acquire);
    return table != nullptr ? *table : openal_soft();
}

void set_api(const Api *table) { replaced.store(table, std::memory_order_release); }

bool fetch_efx(const Api &table, Efx &out)
{
    // Filled apart from `out`, so a name missing halfway leaves the caller's table untouched.
    Efx e;
    bool all = fetch(table, "alGenEffects", e.alGenEffects);
    // Unlike &&, &= does not stop at the first failure: the remaining names are still looked up.
    all &= fetch(table, "alDeleteEffects", e.alDeleteEffects);
    all &= fetch(table, "alIsEffect", e.alIsEffect);
    all &= fetch(table, "alEffecti", e.alEffecti);
    all &= fetch(table, "alEffectiv", e.alEffectiv);
    all &= fetch(table, "alEffectf", e.alEffectf);
    all &= fetch(table, "alEffectfv", e.alEffectfv);
    all &= fetch(table, "alGetEffecti", e.alGetEffecti);
    all &= fetch(table, "alGetEffectiv", e.alGetEffectiv);
    all &= fetch(table, "alGetEffectf", e.alGetEffectf);
    all &= fetch(table, "alGetEffectfv", e.alGetEffectfv);
    all &= fetch(table, "alGenFilters", e.alGenFilters);
    all &= fetch(table, "alDeleteFilters", e.alDeleteFilters);
    all &= fetch(table, "alIsFilter", e.alIsFilter);
    all &= fetch(table, "alFilteri", e.alFilteri);
    all &= fetch(table, "alFilteriv", e.alFilteriv);
    all &= fetch(table, "alFilterf", e.alFilterf);
    all &= fetch(table, "alFilterfv", e.alFilterfv);
    all &= fetch(table, "alGetFilteri", e.alGetFilteri);
    all &= fetch(table, "alGetFilteriv", e.alGetFilteriv);
    all &= fetch(table, "alGetFilterf", e.alGetFilterf);
    all &= fetch(table, "alGetFilterfv", e.alGetFilterfv);
    all &= fetch(table, "alGenAuxiliaryEffectSlots", e.alGenAuxiliaryEffectSlots);
    all &= fetch(table, "alDeleteAuxiliaryEffectSlots", e.alDeleteAuxiliaryEffectSlots);
    all &= fetch(table, "alIsAuxiliaryEffectSlot", e.alIsAuxiliaryEffectSlot);
    all &= fetch(table, "alAuxiliaryEffectSloti", e.alAuxiliaryEffectSloti);
    all &= fetch(table, "alAuxiliaryEffectSlotiv", e.alAuxiliaryEffectSlotiv);
    all &= fetch(table, "alAuxiliaryEffectSlotf", e.alAuxiliaryEffectSlotf);
    all &= fetch(table, "alAuxiliaryEffectSlotfv", e.alAuxiliaryEffectSlotfv);
    all &= fetch(table, "alGetAuxiliaryEffectSloti", e.alGetAuxiliaryEffectSloti);
    all &= fetch(table, "alGetAuxiliaryEffectSlotiv", e.alGetAuxiliaryEffectSlotiv);
    all &= fetch(table, "alGetAuxiliaryEffectSlotf", e.alGetAuxiliaryEffectSlotf);
    all &= fetch(table, "alGetAuxiliaryEffectSlotfv", e.alGetAuxiliaryEffectSlotfv);
    if (all)
        out = e;
    return all;
}

} // namespace openal::al
