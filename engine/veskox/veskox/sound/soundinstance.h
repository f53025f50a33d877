#pragma once

// One playing sound as scripts see it: the base of every sound instance
// class, whose objects all answer one type id and reach scripts as handles
// of the class "SoundInstanceBase". The null instance stands for a sound
// that plays nothing.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>

namespace vko {

class SoundInstance;
VKO_SCRIPT_CLASS(SoundInstance, "SoundInstanceBase", NoScriptBase);

class SoundInstance : public ScriptReferenceBase, public ScriptReference<SoundInstance>, public StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x41A00A44;
    VKO_SCRIPT_OBJECT(SoundInstance, push_new_handle)

    // The server's instances play nothing.
    virtual void play() {}
    virtual void stop() {}

protected:
    // The class is recorded by the first construction on the main thread.
    SoundInstance() = default;
};

class NilSoundInstance : public SoundInstance {};

} // namespace vko
