#pragma once

// The input devices and their controllers. The server has no devices:
// it is set up without them, and its update has nothing to read.

#include "veskox/utility/singleton.h"

namespace vko {

class Input : public Singleton<Input> {
public:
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
