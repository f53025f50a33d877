#pragma once

// The base of every input device the Input owns: numbered buttons and axes,
// each optionally named, with edges found once per frame (down, pressed,
// released), the lists of the buttons in each state, and script callbacks
// ("triggers") bound to the press or release of a button.
//
// A controller class that updates runs, each frame: begin_frame, its own
// values (set_button_value for buttons), rebuild_lists, then the base
// update, which finds the triggers that fired. Later in the frame the Input
// calls fire_triggers, which queues their calls on the one call queue all
// controllers share and runs it. Main thread only, under the Input's lock
// for the per-frame steps; the script methods take no lock.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vko {

class InputController;
class ScriptCallQueue;
VKO_SCRIPT_CLASS(InputController, "InputController", NoScriptBase);

class InputController : public ScriptReferenceBase, public ScriptReference<InputController> {
public:
    static constexpr uint32_t TYPE_ID = 0x9BBF3737;
    VKO_SCRIPT_OBJECT(InputController, push_cached_handle)

    // The default threshold is the float 0x3F333333.
    static constexpr float DEFAULT_THRESHOLD = 0.7f;

    struct Button {
        float value = 0.0f;
        float previous_value = 0.0f;
        uint8_t report_edges = 1;
        float threshold = DEFAULT_THRESHOLD;
        uint8_t down = 0;
        uint8_t previous_down = 0;
        uint8_t pressed = 0;
        uint8_t released = 0;
    };

    // Only x and y are read by xaxis and yaxis; z is carried all the same.
    struct Axis {
        Vector3 value;
        Vector3 previous_value;
    };

    // Names both ways. A name given to a second index resolves to that one,
    // while the first index keeps reporting it. Indices are not checked
    // against the buttons or axes.
    class NameTable {
    public:
        void set(int32_t index, idstring name);
        int32_t index_of(idstring name) const;  // -1 when absent
        idstring name_of(int32_t index) const;  // the empty idstring when unnamed
        bool has(idstring name) const { return _index_of.count(name) != 0; }

    private:
        std::map<idstring, int32_t> _index_of;
        std::map<int32_t, idstring> _name_of;
    };

    struct Trigger {
        int32_t button = -1;
        ScriptRef function;
        uint8_t on_press = 1;  // 0: fires on release
        int32_t id = -1;
    };

    // Triggers in a dense list with small ids handed out again, the last
    // freed first.
    class TriggerTable {
    public:
        int32_t add(Trigger trigger);
        bool live(int32_t id) const;
        // Swaps the last trigger into its place.
        void remove(int32_t id);
        void clear();
        // A live id's trigger; null otherwise.
        const Trigger *find(int32_t id) const;
        const std::vector<Trigger> &triggers() const { return _triggers; }

    private:
        static constexpr int32_t FREED = -1;

        std::vector<Trigger> _triggers;
        std::vector<int32_t> _position_of;  // by id; FREED while the id waits on the free list
        std::vector<int32_t> _free_ids;
    };

    InputController() = default;
    ~InputController() override;
    InputController(const InputController &) = delete;
    InputController &operator=(const InputController &) = delete;

    // The controller slots, in their order. The two empty hooks and the flag
    // query have no use in any class here; they keep their places for the
    // classes that would.
    virtual void empty_hook() {}
    virtual std::string type() const = 0;
    virtual std::string name() const = 0;
    virtual bool connected() const { return true; }
    virtual bool flag_query() const { return false; }
    // Disabling clears the controller first.
    virtual void set_enabled(bool enabled);
    // The base part: playback may replace the records, then the triggers of
    // this frame's edges are found. Nothing while disabled.
    virtual void update();
    virtual void fire_triggers();
    virtual void stop() {}
    // A frame in which every button and axis went to 0.
    virtual void clear();
    virtual int32_t num_buttons() const { return static_cast<int32_t>(_buttons.size()); }
    // Raise (an engine error) when i is no button or axis.
    virtual Button &button_record(int32_t i);
    virtual int32_t num_axes() const { return static_cast<int32_t>(_axes.size()); }
    virtual Axis &axis_record(int32_t i);
    virtual std::string system_button_name(int32_t i) const;
    // The axis name, a blank and "x", "y" or "z"; "" for another component.
    virtual std::string system_axis_name(int32_t i, int32_t component) const;
    virtual void disconnect(InputController *) {}
    virtual void acquire() {}
    virtual void unacquire() {}
    virtual void last_empty_hook() {}

    bool enabled() const { return _enabled; }
    bool has_button(int32_t i) const { return i >= 0 && i < num_buttons(); }
    bool has_axis(int32_t i) const { return i >= 0 && i < num_axes(); }

    // The per-frame steps.
    void begin_frame();
    // The button-value rule: down against the threshold, and the edges
    // against the last frame when the button reports them.
    static void set_button_value(Button &button, float value);
    // The lists and bits from the buttons' flags; answers any-down.
    bool rebuild_lists();

    NameTable &button_names() { return _button_names; }
    NameTable &axis_names() { return _axis_names; }
    const NameTable &button_names() const { return _button_names; }
    const NameTable &axis_names() const { return _axis_names; }
    const std::vector<Button> &buttons() const { return _buttons; }
    const std::vector<Axis> &axes() const { return _axes; }
    std::vector<Button> &buttons() { return _buttons; }
    std::vector<Axis> &axes() { return _axes; }
    const std::vector<int32_t> &down_list() const { return _down.list; }
    const std::vector<int32_t> &pressed_list() const { return _pressed.list; }
    const std::vector<int32_t> &released_list() const { return _released.list; }
    bool any_down() const { return _any_down; }

    // A trigger on button index (an unknown one is kept and never fires).
    int32_t add_trigger(int32_t button, const ScriptRef &function, bool on_press);
    void remove_trigger(int32_t id);
    void clear_triggers();
    const TriggerTable &triggers() const { return _triggers; }
    const std::vector<int32_t> &fired() const { return _fired; }

    // The one queue the trigger calls of every controller go through.
    static ScriptCallQueue &call_queue();
    // A script argument as a controller: anything but a live one is none.
    static InputController *script_argument(lua_State *L, int index);

protected:
    void add_buttons(int32_t count);
    void add_axes(int32_t count);

private:
    // One state's bits (button i is bit i mod 32 of word i / 32) and its list.
    struct ButtonSet {
        std::vector<uint32_t> bits;
        std::vector<int32_t> list;

        void clear();
        // Words for that many buttons, and room for all of them in the list.
        void fit(size_t buttons);
        void add(int32_t button);
    };

    std::vector<Axis> _axes;
    std::vector<Button> _buttons;
    bool _enabled = true;
    NameTable _button_names;
    NameTable _axis_names;
    ButtonSet _down;
    ButtonSet _pressed;
    ButtonSet _released;
    bool _any_down = false;
    TriggerTable _triggers;
    std::vector<int32_t> _fired;
};

} // namespace vko
