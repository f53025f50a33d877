#pragma once

// The server's keyboard: a real controller with the full layout of a
// keyboard (256 buttons, one per scan code, 144 of them named) whose values
// never change. Scripts address it by key names and wire virtual
// controllers to it; every query answers as for an idle keyboard.

#include "input/controller.h"

#include <cstdint>
#include <span>
#include <string>

namespace vko {

class EmptyKeyboard;
VKO_SCRIPT_CLASS(EmptyKeyboard, "EmptyKeyboard", InputController);

class EmptyKeyboard : public InputController, public ScriptReference<EmptyKeyboard> {
public:
    // Shared with the mouse: scripts cannot tell the two apart by id.
    static constexpr uint32_t TYPE_ID = 0xF19538B7;
    VKO_SCRIPT_OBJECT(EmptyKeyboard, push_cached_handle)

    static constexpr int32_t BUTTON_COUNT = 256;

    struct Key {
        const char *name;
        int32_t button;
    };
    // The named keys in the order they are named; button i is scan code i.
    static std::span<const Key> keys();

    EmptyKeyboard();

    std::string type() const override { return "win32_keyboard"; }
    std::string name() const override { return "no name keyboard"; }
    void update() override {}
    void fire_triggers() override {}
    void stop() override {}
};

} // namespace vko
