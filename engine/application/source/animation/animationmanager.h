#pragma once

// The animation definitions and state machines of the game.

#include "veskox/utility/singleton.h"

#include <string>

namespace animation {

class AnimationManager : public vko::Singleton<AnimationManager> {
public:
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
