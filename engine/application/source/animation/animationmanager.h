#pragma once

// The animation definitions and state machines of the game.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace animation {
class AnimationManager;
}

namespace vko {
VKO_SCRIPT_CLASS(animation::AnimationManager, "AnimationManager", NoScriptBase);
}

namespace animation {

class AnimationManager : public vko::Singleton<AnimationManager>,
                         public vko::ScriptReferenceBase,
                         public vko::ScriptReference<AnimationManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x8636D770;
    VKO_SCRIPT_OBJECT(AnimationManager, push_cached_handle)

    AnimationManager() { publish_instance(); }
    void load_definitions(const std::string &path) { _definitions_file = path; }
    void load_state_machines(const std::string &path) { _state_machine_file = path; }
    const std::string &definitions_file() const { return _definitions_file; }
    const std::string &state_machine_file() const { return _state_machine_file; }

private:
    std::string _definitions_file;
    std::string _state_machine_file;
};

} // namespace animation
