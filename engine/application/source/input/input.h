#pragma once

// The owner of the input controllers, published to scripts as "Input". The
// server has no devices: the Input is set up device-less, with one keyboard
// (index 0) and one mouse (index 1) as its only real controllers; virtual
// controllers made by scripts follow them in the list.
//
// Every updating frame the application updates the controllers and, later
// in the frame, fires the triggers the update found. A new script program
// drops every trigger and every virtual controller.
//
// Concurrency: the loading screen's thread updates the real controllers
// while the main thread runs everything else. One re-entrant lock guards
// the list; each operation that reads or changes it holds the lock for its
// whole duration, trigger callbacks included (they run on the main thread
// and may call back into the Input).

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vko {

class EmptyKeyboard;
class EmptyMouse;
class Input;
class InputController;
class VirtualController;
VKO_SCRIPT_CLASS(Input, "Input", NoScriptBase);

class Input : public Singleton<Input>, public ScriptReferenceBase, public ScriptReference<Input> {
public:
    static constexpr uint32_t TYPE_ID = 0x324118A6;
    VKO_SCRIPT_OBJECT(Input, push_cached_handle)

    Input();
    // Deletes every controller.
    ~Input() override;

    // The device-less set-up, then the real controllers are those it made.
    void setup();
    // Makes the keyboard and the mouse, in that order.
    void setup_deviceless();

    // Recording playback, every controller's update, then recording.
    void update();
    // Every controller's fired triggers, in list order.
    void fire_triggers();
    // The loading screen's update: the real controllers only, no recording
    // and no triggers.
    void update_real_controllers();
    // For a new script program: stop, no triggers, no virtual controllers.
    void reset();

    int32_t num_controllers() const;
    int32_t num_real_controllers() const;
    // Null outside [0, num_controllers).
    InputController *controller(int32_t index) const;
    // -1 when not listed.
    int32_t controller_index(const InputController *controller) const;
    EmptyKeyboard *keyboard() const;
    EmptyMouse *mouse() const;
    VirtualController *create_virtual_controller(const std::string &name);
    // Appends a controller the Input owns from then on: how a virtual
    // controller joins the list.
    InputController *append_controller(std::unique_ptr<InputController> controller);
    // Every controller drops its connections to it first; a real controller
    // or one not listed is taken as none and nothing is destroyed.
    void destroy_virtual_controller(InputController *controller);
    // Last first, without disconnecting.
    void destroy_all_virtual_controllers();
    bool any_input() const;
    void stop_all();
    // Typed text and the last editing key: nothing on the server writes them.
    std::string text() const;
    std::string edit_key() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vko
