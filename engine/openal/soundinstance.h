#pragma once

// The script classes of playing sounds, one per kind of sound. The server
// plays none; the classes are recorded when the Application first publishes
// its globals, so that scripts find them.

#include "veskox/script/scriptclass.h"

#include <cstdint>

namespace openal {
class Instance;
class SilentInstance;
class PlayingInstance;
class WaveInstance;
class SequenceInstance;
class QueueInstance;
class ParametricInstance;
class AmbientInstance;
} // namespace openal

namespace vko {
VKO_SCRIPT_CLASS(openal::Instance, "Instance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::SilentInstance, "SilentInstance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::PlayingInstance, "PlayingInstance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::WaveInstance, "WaveInstance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::SequenceInstance, "SequenceInstance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::QueueInstance, "QueueInstance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::ParametricInstance, "ParametricInstance", NoScriptBase);
VKO_SCRIPT_CLASS(openal::AmbientInstance, "AmbientInstance", NoScriptBase);
} // namespace vko

namespace openal {

class Instance : public vko::ScriptReferenceBase, public vko::ScriptReference<Instance> {
public:
    static constexpr uint32_t TYPE_ID = 0x1CDA2F08;
    VKO_SCRIPT_OBJECT(Instance, push_new_handle)
};

class SilentInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<SilentInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xF9E09139;
    VKO_SCRIPT_OBJECT(SilentInstance, push_new_handle)
};

class PlayingInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<PlayingInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0x8EC52722;
    VKO_SCRIPT_OBJECT(PlayingInstance, push_new_handle)
};

class WaveInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<WaveInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0x3154BDD9;
    VKO_SCRIPT_OBJECT(WaveInstance, push_new_handle)
};

class SequenceInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<SequenceInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0x3D2C635A;
    VKO_SCRIPT_OBJECT(SequenceInstance, push_new_handle)
};

class QueueInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<QueueInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xA622A916;
    VKO_SCRIPT_OBJECT(QueueInstance, push_new_handle)
};

class ParametricInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<ParametricInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xE2AD0245;
    VKO_SCRIPT_OBJECT(ParametricInstance, push_new_handle)
};

class AmbientInstance : public vko::ScriptReferenceBase, public vko::ScriptReference<AmbientInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xC254C9DD;
    VKO_SCRIPT_OBJECT(AmbientInstance, push_new_handle)
};

} // namespace openal
