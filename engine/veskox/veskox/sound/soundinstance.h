#pragma once

// One playing sound as scripts see it: the base of every sound instance
// class, whose objects all answer one type id and reach scripts as handles
// of the class "SoundInstanceBase". The null instance stands for a sound
// that plays nothing.

#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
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
    // What an effect's atom sets on the sound it makes: its world transform,
    // its ambient flag, its velocity unless still, and a start the effects
    // call as start(0, 1, 0).
    virtual void set_transform(const Matrix4 &) {}
    virtual void set_ambient(uint8_t) {}
    virtual void set_velocity(const Vector3 &) {}
    virtual void start(float, float, float) {}

protected:
    // The class is recorded by the first construction on the main thread.
    SoundInstance() = default;
};

class NilSoundInstance : public SoundInstance {};

} // namespace vko
