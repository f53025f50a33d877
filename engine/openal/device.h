#pragma once

// The sound device. The server's device information names no device
// ("nil"), so the device is never initialised: its update does nothing and
// the sound world built over it is the empty one.

#include "veskox/utility/singleton.h"

#include <cstdint>

namespace openal {

class Device : public vko::Singleton<Device> {
public:
    Device() { publish_instance(); }
    ~Device() override { withdraw_instance(); }

    bool initialised() const { return _initialised; }
    // The device's first own setting; the Application sets it to 0 when
    // there is no device.
    void set_setting(int32_t value) { _setting = value; }
    int32_t setting() const { return _setting; }

    // Updates the streams and sources of an initialised device.
    void update(float) {}
    void disable_sound() { _enabled = false; }
    void enable_sound() { _enabled = true; }
    void restart_sound()
    {
        disable_sound();
        enable_sound();
    }
    bool enabled() const { return _enabled; }

private:
    bool _initialised = false;
    bool _enabled = true;
    int32_t _setting = 1;
};

} // namespace openal
