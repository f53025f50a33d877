#pragma once

// The script classes of playing sounds, one per kind of sound. The server
// plays none; the classes are recorded when the Application first publishes
// its globals, so that scripts find them.

#include "veskox/script/scripthandleclass.h"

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

class Instance : public vko::ScriptHandleClass<Instance, 0x1CDA2F08> {};
class SilentInstance : public vko::ScriptHandleClass<SilentInstance, 0xF9E09139> {};
class PlayingInstance : public vko::ScriptHandleClass<PlayingInstance, 0x8EC52722> {};
class WaveInstance : public vko::ScriptHandleClass<WaveInstance, 0x3154BDD9> {};
class SequenceInstance : public vko::ScriptHandleClass<SequenceInstance, 0x3D2C635A> {};
class QueueInstance : public vko::ScriptHandleClass<QueueInstance, 0xA622A916> {};
class ParametricInstance : public vko::ScriptHandleClass<ParametricInstance, 0xE2AD0245> {};
class AmbientInstance : public vko::ScriptHandleClass<AmbientInstance, 0xC254C9DD> {};

} // namespace openal
