/*
 * Keeps the list of input controllers and drives them once per updating frame. Set-up puts the
 * real controllers at the front and stores how many there are; that count is the boundary the rest
 * relies on, since entries from there on are virtual and may be destroyed. An update lets the
 * recorder play back, updates the list and then records, while triggers fire in a separate later
 * pass. Operations on the list take the same lock, and several call one another while holding it.
 * The script functions at the end pass their arguments on to the public methods.
 */
#include "input/input.h"

#include "input/controller.h"
#include "input/emptykeyboard.h"
#include "input/emptymouse.h"
#include "input/inputrecorder.h"
#include "input/virtualcontroller.h"

#include "veskox/collections/symboltable.h"
#include "veskox/script/var.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vko {

// Holds the list together with what is derived from it. Entries [0, real_controller_count) stay
// for the Input's lifetime; only entries after them are removed.
struct Input::State {
    mutable CriticalSection lock{CriticalSection::DEFAULT_SPIN_COUNT};
    // The real controllers first, then the virtual ones in creation order.
    std::vector<std::unique_ptr<InputController>> controllers;
    // Zero until setup() has run, so the boundary means nothing before that.
    int32_t real_controller_count = 0;
    // Borrowed from the list. Both pointers last as long as the State because no method here
    // removes a real controller.
    EmptyKeyboard *keyboard = nullptr;
    EmptyMouse *mouse = nullptr;
    std::string text;
    idstring edit_key;
};

// The State is built in the initializer, before publishing, so whoever reaches the instance finds
// the list and its lock in place.
Input::Input() : _state(std::make_unique<State>()) { publish_instance(); }

// Defined here because State is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
Input::~Input() = default;

// The count is taken after the devices are made. With a keyboard and a mouse listed it becomes 2,
// so the first virtual controller gets index 2.
void Input::setup()
{
    setup_deviceless();
    _state->real_controller_count = static_cast<int32_t>(_state->controllers.size());
}

void Input::setup_deviceless()
{
    INF << "INPUT - NO RENDERING SETUP" << std::endl;
    auto keyboard = std::make_unique<EmptyKeyboard>();
    auto mouse = std::make_unique<EmptyMouse>();
    // The raw pointers are taken before the moves below, which leave both unique_ptrs empty.
    _state->keyboard = keyboard.get();
    _state->mouse = mouse.get();
    _state->controllers.push_back(std::move(keyboard));
    _state->controllers.push_back(std::move(mouse));
}

void Input::update()
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    InputRecorder &recorder = *InputRecorder::instance();
    // Playback advances before the updates, so a controller that asks the recorder for its played
    // state during its update gets this frame's.
    recorder.update_playback();
    for (const std::unique_ptr<InputController> &controller : s.controllers)
        controller->update();
    if (recorder.recording())
        recorder.record_frame(false);  // every controller's final values of the frame
}

void Input::fire_triggers()
{
    State &s = *_state;
    // The size is read again on each pass, so a list shortened by a callback ends the walk early,
    // and a controller appended by one is still reached in this walk.
    ScopedCriticalSection lock(s.lock);
    // By index: a callback may destroy controllers. One that moves into the
    // walked position meanwhile fires next frame.
    for (size_t i = 0; i < s.controllers.size(); ++i)
        s.controllers[i]->fire_triggers();
}

void Input::update_real_controllers()
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    for (int32_t i = 0; i < s.real_controller_count; ++i)
        s.controllers[static_cast<size_t>(i)]->update();
}

// The lock spans all the steps, so the loading thread cannot update in between; the calls inside
// take it again, which needs a re-entrant lock. Virtual controllers go last and are therefore
// stopped like the others.
void Input::reset()
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    stop_all();
    for (const std::unique_ptr<InputController> &controller : s.controllers)
        controller->clear_triggers();
    destroy_all_virtual_controllers();
}

int32_t Input::num_controllers() const
{
    ScopedCriticalSection lock(_state->lock);
    return static_cast<int32_t>(_state->controllers.size());
}

// Takes no lock; the count is written only in setup().
int32_t Input::num_real_controllers() const { return _state->real_controller_count; }

InputController *Input::controller(int32_t index) const
{
    const State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    // The sign is tested before the cast, which would turn -1 into a huge index. The returned
    // pointer is borrowed and must not be used after the controller is destroyed.
    if (index < 0 || static_cast<size_t>(index) >= s.controllers.size())
        return nullptr;
    return s.controllers[static_cast<size_t>(index)].get();
}

// Compares addresses without dereferencing the argument, so null simply gives -1. An index found
// here can go stale when an earlier virtual controller is destroyed.
int32_t Input::controller_index(const InputController *controller) const
{
    const State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    for (size_t i = 0; i < s.controllers.size(); ++i) {
        if (s.controllers[i].get() == controller)
            return static_cast<int32_t>(i);
    }
    return -1;
}

EmptyKeyboard *Input::keyboard() const { return _state->keyboard; }
EmptyMouse *Input::mouse() const { return _state->mouse; }

VirtualController *Input::create_virtual_controller(const std::string &name)
{
    // Nothing here looks for an existing controller of the same name.
    auto made = std::make_unique<VirtualController>(name);
    VirtualController *controller = made.get();
    append_controller(std::move(made));
    return controller;
}

InputController *Input::append_controller(std::unique_ptr<InputController> controller)
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    // Growing the vector moves the owning pointers, not the controllers, so pointers handed out
    // earlier stay valid.
    s.controllers.push_back(std::move(controller));
    return s.controllers.back().get();
}

void Input::destroy_virtual_controller(InputController *controller)
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    // The search starts behind the real controllers, so a keyboard or mouse passed in is never
    // found.
    const auto found = std::find_if(s.controllers.begin() + s.real_controller_count, s.controllers.end(),
                                    [&](const auto &listed) { return listed.get() == controller; });
    InputController *destroyed = found != s.controllers.end() ? found->get() : nullptr;  // anything else is none
    for (const std::unique_ptr<InputController> &listed : s.controllers)
        listed->disconnect(destroyed);
    if (destroyed == nullptr)
        return;
    // Ownership is taken out before the erase, so the destructor runs when the list is already
    // consistent. It also runs before the lock is released, because locals are destroyed in
    // reverse order.
    const std::unique_ptr<InputController> gone = std::move(*found);
    s.controllers.erase(found);  // later controllers move up one index
}

void Input::destroy_all_virtual_controllers()
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    // Removing from the end shifts no other entry: with 2 real and 3 virtual controllers, indexes
    // 4, 3 and 2 go in turn.
    while (static_cast<int32_t>(s.controllers.size()) > s.real_controller_count)
        s.controllers.pop_back();
}

bool Input::any_input() const
{
    const State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    // Stops at the first controller with a button down, and gives false for an empty list.
    return std::any_of(s.controllers.begin(), s.controllers.end(), [](const auto &c) { return c->any_down(); });
}

void Input::stop_all()
{
    State &s = *_state;
    ScopedCriticalSection lock(s.lock);
    for (const std::unique_ptr<InputController> &controller : s.controllers)
        controller->stop();
}

std::string Input::text() const
{
    // The returned copy is made before the lock is released.
    ScopedCriticalSection lock(_state->lock);
    return _state->text;
}

std::string Input::edit_key() const
{
    ScopedCriticalSection lock(_state->lock);
    return _state->edit_key.s();
}

// Script methods.

namespace {

int script_controller_index(lua_State *L, Input &self)
{
    // Scripts see the same zero-based index as C++, not Lua's usual count from 1.
    lua_pushnumber(L, static_cast<lua_Number>(self.controller_index(InputController::script_argument(L, 2))));
    return 1;
}

int script_create_virtual_controller(lua_State *L, Input &self)
{
    self.create_virtual_controller(script::Arg<std::string>::read(L, 2))->push(L);
    return 1;
}

// Anything but a live virtual controller is taken as none.
int script_destroy_virtual_controller(lua_State *L, Input &self)
{
    self.destroy_virtual_controller(script::is_handle(L, 2) ? script::resolve<VirtualController>(L, 2) : nullptr);
    return 0;
}

} // namespace

void ScriptBinding<Input>::methods(ScriptMethods<Input> &m)
{
    m.method<&Input::num_controllers>("num_controllers");            // num_controllers() -> count
    m.method<&Input::num_real_controllers>("num_real_controllers");  // num_real_controllers() -> count
    m.method<&Input::controller>("controller");                      // controller(index) -> InputController or nil
    m.custom<&script_controller_index>("controller_index");          // controller_index(controller) -> index or -1
    m.method<&Input::keyboard>("keyboard");                          // keyboard() -> EmptyKeyboard
    m.method<&Input::mouse>("mouse");                                // mouse() -> EmptyMouse
    // create_virtual_controller([name]) -> VirtualController
    m.custom<&script_create_virtual_controller>("create_virtual_controller");
    // destroy_virtual_controller(controller)
    m.custom<&script_destroy_virtual_controller>("destroy_virtual_controller");
    // destroy_all_virtual_controllers()
    m.method<&Input::destroy_all_virtual_controllers>("destroy_all_virtual_controllers");
    m.method<&Input::any_input>("any_input");  // any_input() -> boolean
    m.method<&Input::stop_all>("stop_all");    // stop_all()
    m.method<&Input::text>("text");            // text() -> string
    m.method<&Input::edit_key>("edit_key");    // edit_key() -> string
}

} // namespace vko
