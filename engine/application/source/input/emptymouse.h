#pragma once

// The server's mouse: a real controller with the layout of a mouse (ten
// buttons, the last two the wheel, and the axis "mouse") whose values never
// change, and a scale that nothing reads.

#include "input/controller.h"

#include <cstdint>
#include <string>

namespace vko {

class EmptyMouse;
VKO_SCRIPT_CLASS(EmptyMouse, "EmptyMouse", InputController);

class EmptyMouse : public InputController, public ScriptReference<EmptyMouse> {
public:
    // Shared with the keyboard: scripts cannot tell the two apart by id.
    static constexpr uint32_t TYPE_ID = 0xF19538B7;
    VKO_SCRIPT_OBJECT(EmptyMouse, push_cached_handle)

    static constexpr int32_t BUTTON_COUNT = 10;
    static constexpr int32_t WHEEL_UP = 8;
    static constexpr int32_t WHEEL_DOWN = 9;

    EmptyMouse();

    std::string type() const override { return "win32_mouse"; }
    std::string name() const override { return "no name mouse"; }
    void update() override {}
    void fire_triggers() override {}
    void stop() override {}

    const Vector3 &scale() const { return _scale; }
    void set_scale(const Vector3 &scale) { _scale = scale; }

private:
    Vector3 _scale;
};

} // namespace vko
