#pragma once

// A controller for tests, driven by hand: the values held are set in each
// update, through the per-frame protocol every updating controller follows
// (begin frame, values, rebuild, the base update). It counts its updates and
// the controllers it was asked to disconnect from.

#include "input/controller.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vko::testing {

class HandController : public InputController {
public:
    explicit HandController(int32_t buttons, int32_t axes = 0, std::string name = "hand")
        : _name(std::move(name))
    {
        add_buttons(buttons);
        add_axes(axes);
    }

    std::string type() const override { return "hand"; }
    std::string name() const override { return _name; }

    // Kept from the next update on, until held again.
    void hold(int32_t button, float value) { _held[button] = value; }
    void release(int32_t button) { hold(button, 0.0f); }

    void update() override
    {
        ++updates;
        begin_frame();
        if (enabled()) {
            for (const auto &[button, value] : _held)
                set_button_value(buttons()[static_cast<size_t>(button)], value);
        }
        rebuild_lists();
        InputController::update();
    }

    void disconnect(InputController *controller) override { disconnected.push_back(controller); }

    int updates = 0;
    std::vector<InputController *> disconnected;

private:
    std::string _name;
    std::map<int32_t, float> _held;
};

} // namespace vko::testing
