#pragma once

// The input devices and their controllers. The server has no devices:
// it is set up without them, and its update has nothing to read. Scripts
// reach it as the global "Input".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class Input;
VKO_SCRIPT_CLASS(Input, "Input", NoScriptBase);

class Input : public Singleton<Input>, public ScriptReferenceBase, public ScriptReference<Input> {
public:
    static constexpr uint32_t TYPE_ID = 0x324118A6;
    VKO_SCRIPT_OBJECT(Input, push_cached_handle)

    Input() { publish_instance(); }
    // Finds the devices of the machine; none on the server.
    void setup_without_devices() { _set_up = true; }
    bool set_up() const { return _set_up; }
    // Every controller's update; there are none.
    void update() {}
    // Clears the controllers' state.
    void reset() {}

private:
    bool _set_up = false;
};

} // namespace vko
