/*
 * Turns the raw values of an input device's buttons and axes into per-frame press and release
 * edges, and runs the script callbacks bound to them. begin_frame saves the last state,
 * set_button_value derives the flags, rebuild_lists gathers them, and update notes the ids of
 * triggers whose edge occurred; fire_triggers later makes script calls of those ids. That order
 * matters, because an edge is the difference between the saved and the new state. The functions at
 * the end expose all this to Lua, by index or by name.
 */
#include "input/controller.h"

#include "input/input.h"
#include "input/inputrecorder.h"

#include "veskox/script/scriptcallqueue.h"
#include "veskox/script/var.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <algorithm>
#include <utility>

namespace vko {

namespace {

// The place the record checks report: error texts have always named it.
constexpr char SOURCE[] = "engine/application/source/input/controller";
// Passed to the check in place of the real line, so moving button_record does not change the error
// text.
constexpr int BUTTON_RECORD_LINE = 302;
constexpr int AXIS_RECORD_LINE = 306;

constexpr char AXIS_COMPONENTS[] = "xyz";

} // namespace

// Names.

void InputController::NameTable::set(int32_t index, idstring name)
{
    // The old name must go before the new one is written: setting the same name again then erases
    // and restores its entry instead of losing it. Example: after set(0, a) and set(1, a), set(0,
    // b) drops a, so index_of(a) is -1 while name_of(1) still gives a.
    const auto named = _name_of.find(index);
    if (named != _name_of.end())
        _index_of.erase(named->second);  // even when that name has moved on to another index since
    _name_of[index] = name;
    _index_of[name] = index;
}

int32_t InputController::NameTable::index_of(idstring name) const
{
    const auto found = _index_of.find(name);
    return found != _index_of.end() ? found->second : -1;
}

idstring InputController::NameTable::name_of(int32_t index) const
{
    const auto found = _name_of.find(index);
    return found != _name_of.end() ? found->second : idstring();
}

// Triggers.

int32_t InputController::TriggerTable::add(Trigger trigger)
{
    int32_t id = 0;
    if (!_free_ids.empty()) {
        id = _free_ids.back();
        _free_ids.pop_back();
    } else {
        // A new id is the current length of _position_of, so the entry pushed next sits exactly at
        // that id.
        id = static_cast<int32_t>(_position_of.size());
        _position_of.push_back(FREED);
    }
    trigger.id = id;
    // Taken before the push, when the size is still the index the trigger is about to get. With
    // ids 0, 1, 2 and id 1 removed, the next trigger gets id 1 again but goes to position 2.
    _position_of[static_cast<size_t>(id)] = static_cast<int32_t>(_triggers.size());
    _triggers.push_back(std::move(trigger));
    return id;
}

bool InputController::TriggerTable::live(int32_t id) const
{
    // The range tests come first because scripts pass in whatever id they like, and the lookup
    // after them is unchecked.
    return id >= 0 && static_cast<size_t>(id) < _position_of.size() && _position_of[static_cast<size_t>(id)] != FREED;
}

void InputController::TriggerTable::remove(int32_t id)
{
    // Refusing an id that is already free keeps it from entering the free list twice, which would
    // hand it to two triggers.
    if (!live(id))
        return;
    const size_t position = static_cast<size_t>(_position_of[static_cast<size_t>(id)]);
    const size_t last = _triggers.size() - 1;
    // Filling the gap with the last trigger keeps the list dense but changes the order in which
    // triggers are scanned. Removing id 0 of 0, 1, 2 moves trigger 2 to position 0 and sets
    // _position_of[2] to 0. When the trigger is itself the last, there is nothing to move.
    if (position != last) {
        _triggers[position] = std::move(_triggers[last]);
        _position_of[static_cast<size_t>(_triggers[position].id)] = static_cast<int32_t>(position);
    }
    _triggers.pop_back();
    _position_of[static_cast<size_t>(id)] = FREED;
    _free_ids.push_back(id);
}

// Ids start again from 0 afterwards, so an id kept from before may come to name a new trigger.
void InputController::TriggerTable::clear()
{
    _triggers.clear();
    _position_of.clear();
    _free_ids.clear();
}

// The pointer leads into the trigger vector and holds only until the next add, remove or clear.
const InputController::Trigger *InputController::TriggerTable::find(int32_t id) const
{
    return live(id) ? &_triggers[static_cast<size_t>(_position_of[static_cast<size_t>(id)])] : nullptr;
}

// The controller.

InputController::~InputController() = default;

ScriptCallQueue &InputController::call_queue()
{
    static ScriptCallQueue queue;
    return queue;
}

InputController *InputController::script_argument(lua_State *L, int index)
{
    return script::is_handle(L, index) ? script::resolve<InputController>(L, index) : nullptr;
}

// Growing may move the records, so references to buttons taken earlier must not be used
// afterwards. A negative count adds nothing.
void InputController::add_buttons(int32_t count)
{
    _buttons.resize(_buttons.size() + static_cast<size_t>(std::max(count, 0)));
}

void InputController::add_axes(int32_t count)
{
    _axes.resize(_axes.size() + static_cast<size_t>(std::max(count, 0)));
}

InputController::Button &InputController::button_record(int32_t i)
{
    // has_button asks the virtual num_buttons, so a class that overrides it must not report more
    // buttons than _buttons holds.
    VKO_ASSERT_AT(SOURCE, BUTTON_RECORD_LINE, has_button(i), "Unknown button accessed.");
    return _buttons[static_cast<size_t>(i)];
}

InputController::Axis &InputController::axis_record(int32_t i)
{
    VKO_ASSERT_AT(SOURCE, AXIS_RECORD_LINE, has_axis(i), "Unknown axis accessed.");
    return _axes[static_cast<size_t>(i)];
}

std::string InputController::system_button_name(int32_t i) const { return _button_names.name_of(i).s(); }

std::string InputController::system_axis_name(int32_t i, int32_t component) const
{
    // Keeps the lookup within the three letters; component 1 of an axis named stick gives "stick
    // y".
    if (component < 0 || component > 2)
        return "";
    return _axis_names.name_of(i).s() + ' ' + AXIS_COMPONENTS[component];
}

void InputController::set_enabled(bool enabled)
{
    // Clears on the change from enabled to disabled, not on a repeated disable. Triggers already
    // noted by update stay in _fired, and fire_triggers still runs them.
    if (!enabled && _enabled)
        clear();
    _enabled = enabled;
}

void InputController::set_button_value(Button &button, float value)
{
    button.value = value;
    // The comparison is strict: a value equal to the threshold is not down. At 0.7, an up button
    // given 0.8 is down and pressed; given 0.8 again next frame it is down without pressed; given
    // 0.3 after that it is released.
    button.down = value > button.threshold;
    // Edges are measured against the last frame, so a second value in the same frame replaces
    // them: 0.8 then 0.2 on a button that was up leaves no press. Without report_edges both flags
    // keep the 0 that begin_frame gave them.
    if (button.report_edges) {
        button.pressed = button.down && !button.previous_down;
        button.released = !button.down && button.previous_down;
    }
}

void InputController::ButtonSet::clear()
{
    bits.clear();
    list.clear();
}

void InputController::ButtonSet::fit(size_t buttons)
{
    // Rounds up to whole words: 32 buttons need 1, 33 need 2. The resize zeroes just the words it
    // adds, so old bits vanish only because clear emptied the vector before.
    bits.resize((buttons + 31) / 32, 0);
    list.reserve(buttons);
}

void InputController::ButtonSet::add(int32_t button)
{
    // Button 37 is bit 5 of word 1. The word must exist already, so fit has to come first.
    bits[static_cast<size_t>(button) / 32] |= 1u << (static_cast<uint32_t>(button) % 32);
    list.push_back(button);
}

// Must run before the frame's new values are set; afterwards the previous state would equal the
// current one and no edge would be found.
void InputController::begin_frame()
{
    _down.clear();
    _pressed.clear();
    _released.clear();
    for (Button &button : _buttons) {
        button.previous_value = button.value;
        button.previous_down = button.down;
        button.pressed = 0;
        button.released = 0;
    }
    for (Axis &axis : _axes)
        axis.previous_value = axis.value;
}

// Run it once after each begin_frame, which empties the sets. A second run without it would list
// the same buttons twice.
bool InputController::rebuild_lists()
{
    // Room for every button in every set: once the buttons stop growing, a
    // frame allocates nothing, whichever of them go down.
    for (ButtonSet *set : {&_down, &_pressed, &_released})
        set->fit(_buttons.size());
    for (size_t i = 0; i < _buttons.size(); ++i) {
        const Button &button = _buttons[i];
        if (button.down)
            _down.add(static_cast<int32_t>(i));
        if (button.pressed)
            _pressed.add(static_cast<int32_t>(i));
        if (button.released)
            _released.add(static_cast<int32_t>(i));
    }
    _any_down = std::any_of(_down.bits.begin(), _down.bits.end(), [](uint32_t word) { return word != 0; });
    return _any_down;
}

void InputController::clear()
{
    // Moving the current state to previous first makes a held button show up as released, and lets
    // axes keep their last position in previous_value. A second clear directly after the first
    // wipes that release edge again.
    begin_frame();
    for (Button &button : _buttons)
        set_button_value(button, 0.0f);
    for (Axis &axis : _axes)
        axis.value = Vector3();
    rebuild_lists();
}

void InputController::update()
{
    if (!_enabled)
        return;
    // Playback comes before the scan so that the triggers answer to the replayed edges, not to the
    // device's own.
    InputRecorder::instance()->apply_to_controller(*this);
    for (const Trigger &trigger : _triggers.triggers()) {
        // A trigger may hold -1 or an index past the records, as add_trigger does not check it.
        if (!has_button(trigger.button))
            continue;
        const Button &button = _buttons[static_cast<size_t>(trigger.button)];
        if (trigger.on_press ? button.pressed : button.released)
            _fired.push_back(trigger.id);
    }
}

void InputController::fire_triggers()
{
    if (_fired.empty())
        return;
    // Without an Input the callbacks receive -1 as the controller index.
    const Input *input = Input::instance();
    const int32_t index = input != nullptr ? input->controller_index(this) : -1;
    ScriptCallQueue &queue = call_queue();
    // Every call of this controller is built before the first runs, so a
    // callback that removes a later trigger of the same frame still sees it
    // run; the check is by id, so a freed id given again fires the new one.
    for (int32_t id : _fired) {
        // Looked up again because the trigger may have been removed between update and now. The
        // pointer is safe to use here since no script runs inside this loop.
        const Trigger *trigger = _triggers.find(id);
        if (trigger == nullptr || !trigger->function.valid())
            continue;
        // Callbacks receive, in this order, the button index, its name, the controller index, the
        // controller and the trigger id; scripts depend on that order.
        ScriptCallback call(trigger->function);
        call.add_number(trigger->button);
        call.add_argument(_button_names.name_of(trigger->button).s());
        call.add_number(index);
        call.add_object(this);
        call.add_number(trigger->id);
        queue.push(std::move(call));
    }
    // Emptied before the calls run, because the object may be gone afterwards and because a nested
    // call must not fire the same ids again.
    _fired.clear();
    queue.run_all();  // last: a callback may destroy this controller
}

int32_t InputController::add_trigger(int32_t button, const ScriptRef &function, bool on_press)
{
    Trigger trigger;
    trigger.button = button;
    trigger.function = function;
    trigger.on_press = on_press ? 1 : 0;
    return _triggers.add(std::move(trigger));
}

void InputController::remove_trigger(int32_t id) { _triggers.remove(id); }

void InputController::clear_triggers()
{
    _triggers.clear();
    // Ids restart at 0 after the clear, so an id left here could fire a trigger added later.
    _fired.clear();
}

// Script methods.

namespace {

using Names = InputController::NameTable;

int32_t script_index(lua_State *L, int arg) { return script::number_to<int32_t>(lua_tonumber(L, arg)); }

// A button or axis as scripts give it: a number is its index, anything else
// a name (not a string: the empty name).
int32_t resolve(lua_State *L, int arg, const Names &names)
{
    // Tests the actual type, so the string "3" is looked up as a name and not taken as index 3.
    if (lua_type(L, arg) == LUA_TNUMBER)
        return script_index(L, arg);
    return names.index_of(script::Arg<idstring>::read(L, arg));
}

// Whether x is a present name or an index in range; a present name reads
// its record even when it maps past the records, and that check's failure
// is the calling script's error.
template <class Read> int with_record(lua_State *L, InputController &self, bool axis, Read read)
{
    const Names &names = axis ? self.axis_names() : self.button_names();
    const int32_t count = axis ? self.num_axes() : self.num_buttons();
    // An index out of range reads as absent: with 4 buttons, button(9) gives 0. A name that was
    // set to index 9 counts as present instead, and reading its record raises a script error.
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const int32_t i = script_index(L, 2);
        return read(i >= 0 && i < count, i);
    }
    const idstring name = script::Arg<idstring>::read(L, 2);
    // Asks has instead of comparing index_of with -1, since scripts may name any index, even -1.
    if (!names.has(name))
        return read(false, -1);
    return script::as_script_error([&] { return read(true, names.index_of(name)); });
}

int script_button(lua_State *L, InputController &self)
{
    return with_record(L, self, false, [&](bool present, int32_t i) {
        lua_pushnumber(L, present ? static_cast<lua_Number>(self.button_record(i).value) : 0);
        return 1;
    });
}

template <uint8_t InputController::Button::*FLAG> int script_button_flag(lua_State *L, InputController &self)
{
    return with_record(L, self, false, [&](bool present, int32_t i) {
        // The test on present comes first so that an absent button, whose index may be -1, does
        // not reach the raising record check.
        lua_pushboolean(L, present && self.button_record(i).*FLAG != 0);
        return 1;
    });
}

int script_axis(lua_State *L, InputController &self)
{
    return with_record(L, self, true, [&](bool present, int32_t i) {
        return script::return_vector3(L, present ? self.axis_record(i).value : Vector3());
    });
}

template <bool AXIS> int script_has(lua_State *L, InputController &self)
{
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const int32_t i = script_index(L, 2);
        lua_pushboolean(L, AXIS ? self.has_axis(i) : self.has_button(i));
    } else {
        const Names &names = AXIS ? self.axis_names() : self.button_names();
        // A name counts as soon as it is in the table, whether or not its index has a record; a
        // numeric index must have one.
        lua_pushboolean(L, names.has(script::Arg<idstring>::read(L, 2)));
    }
    return 1;
}

template <bool AXIS> int script_name_of(lua_State *L, InputController &self)
{
    const Names &names = AXIS ? self.axis_names() : self.button_names();
    // The name is a temporary that lives to the end of this statement, which is enough because
    // lua_pushstring copies the text.
    lua_pushstring(L, names.name_of(script::Arg<int32_t>::read(L, 2)).c_str());
    return 1;
}

template <bool AXIS> int script_index_of(lua_State *L, InputController &self)
{
    const Names &names = AXIS ? self.axis_names() : self.button_names();
    lua_pushnumber(L, static_cast<lua_Number>(names.index_of(script::Arg<idstring>::read(L, 2))));
    return 1;
}

template <bool AXIS> int script_set_name(lua_State *L, InputController &self)
{
    Names &names = AXIS ? self.axis_names() : self.button_names();
    names.set(script::Arg<int32_t>::read(L, 2), script::Arg<idstring>::read(L, 3));
    return 0;
}

template <const std::vector<int32_t> &(InputController::*LIST)() const>
int script_list(lua_State *L, InputController &self)
{
    const std::vector<int32_t> &list = (self.*LIST)();
    lua_createtable(L, static_cast<int>(list.size()), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        lua_pushnumber(L, static_cast<lua_Number>(list[i]));
        // Lua positions start at 1 while the stored button indices start at 0: buttons 0 and 5
        // down give t[1] = 0 and t[2] = 5.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

template <bool ON_PRESS> int script_add_trigger(lua_State *L, InputController &self)
{
    lua_settop(L, 3);  // a missing function is kept as nil
    const int32_t button = resolve(L, 2, self.button_names());
    // An unknown button is logged, yet the trigger is still added and its id returned, so the
    // script gets a number it can remove later.
    if (!self.has_button(button))
        ERR << "[Controller] Adding trigger for unknown button " << script::Arg<std::string>::read(L, 2) << std::endl;
    lua_pushnumber(L, static_cast<lua_Number>(self.add_trigger(button, ScriptRef(L, 3), ON_PRESS)));
    return 1;
}

template <float Vector3::*COMPONENT> int script_axis_component(lua_State *L, InputController &self)
{
    const int32_t i = script::Arg<int32_t>::read(L, 2);
    // Takes an index and no name, unlike axis(), and answers 0 for an axis that does not exist.
    lua_pushnumber(L, self.has_axis(i) ? static_cast<lua_Number>(self.axis_record(i).value.*COMPONENT) : 0);
    return 1;
}

} // namespace

// The custom functions read their own arguments from stack slot 2 on, slot 1 being the controller.
// Their template flag picks buttons (false) or axes (true), and for triggers release (false) or
// press (true). The quoted names are what scripts call, so changing one breaks the scripts that
// use it.
void ScriptBinding<InputController>::methods(ScriptMethods<InputController> &m)
{
    using C = InputController;
    m.method<&C::type>("type");                                        // type() -> string
    m.method<&C::name>("name");                                        // name() -> string
    m.method<&C::connected>("connected");                              // connected() -> boolean
    m.method<&C::enabled>("enabled");                                  // enabled() -> boolean
    m.method<&C::set_enabled>("set_enabled");                          // set_enabled(enabled)
    m.method<&C::stop>("stop");                                        // stop()
    m.method<&C::num_buttons>("num_buttons");                          // num_buttons() -> count
    m.method<&C::num_axes>("num_axes");                                // num_axes() -> count
    m.custom<&script_button>("button");                                // button(name or index) -> value
    m.custom<&script_button_flag<&C::Button::down>>("down");           // down(name or index) -> boolean
    m.custom<&script_button_flag<&C::Button::pressed>>("pressed");     // pressed(name or index) -> boolean
    m.custom<&script_button_flag<&C::Button::released>>("released");   // released(name or index) -> boolean
    m.custom<&script_axis>("axis");                                    // axis(name or index) -> Vector3
    m.custom<&script_name_of<false>>("button_name");                   // button_name(index) -> name
    m.method<&C::system_button_name>("system_button_name");            // system_button_name(index) -> name
    m.custom<&script_index_of<false>>("button_index");                 // button_index(name) -> index or -1
    m.custom<&script_set_name<false>>("name_button");                  // name_button(index, name)
    m.custom<&script_has<false>>("has_button");                        // has_button(name or index) -> boolean
    m.custom<&script_name_of<true>>("axis_name");                      // axis_name(index) -> name
    m.method<&C::system_axis_name>("system_axis_name");                // system_axis_name(index, component) -> text
    m.custom<&script_index_of<true>>("axis_index");                    // axis_index(name) -> index or -1
    m.custom<&script_set_name<true>>("name_axis");                     // name_axis(index, name)
    m.custom<&script_has<true>>("has_axis");                           // has_axis(name or index) -> boolean
    m.custom<&script_list<&C::down_list>>("down_list");                // down_list() -> {index, ...}
    m.custom<&script_list<&C::pressed_list>>("pressed_list");          // pressed_list() -> {index, ...}
    m.custom<&script_list<&C::released_list>>("released_list");        // released_list() -> {index, ...}
    m.custom<&script_add_trigger<true>>("add_trigger");                // add_trigger(name or index, function) -> id
    m.custom<&script_add_trigger<false>>("add_release_trigger");       // add_release_trigger(name or index, function) -> id
    m.method<&C::remove_trigger>("remove_trigger");                    // remove_trigger(id)
    m.method<&C::clear_triggers>("clear_triggers");                    // clear_triggers()
    m.method<&C::acquire>("acquire");                                  // acquire()
    m.method<&C::unacquire>("unacquire");                              // unacquire()
    m.custom<&script_axis_component<&Vector3::x>>("xaxis");            // xaxis(index) -> x
    m.custom<&script_axis_component<&Vector3::y>>("yaxis");            // yaxis(index) -> y
}

} // namespace vko
