/*
 * Computes the buttons and axes of a controller from those of other controllers. Scripts call
 * connect(), which turns its arguments into a source group and a target group; finish() checks
 * them and stores one connection per pair of endpoints. In each update of an enabled controller,
 * evaluate() clears the connected targets, maps the source values through their ranges and keeps
 * the strongest result per target. Connections hold plain pointers to their sources, so
 * disconnect() has to run before a connected controller is destroyed.
 */
#include "input/virtualcontroller.h"

#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace vko {

// A button index that does not exist fails even beside a usable axis, since the axis counts only
// when the button is negative. The component must be 0 to 2 because evaluate() indexes the axis
// value with it unchecked.
bool VirtualController::Endpoint::valid() const
{
    if (controller == nullptr)
        return false;
    if (controller->has_button(button))
        return true;
    return button < 0 && controller->has_axis(axis) && component >= 0 && component <= 2;
}

VirtualController::VirtualController(std::string name) : _name(std::move(name)) {}

namespace {

// The first index of the name, or -1: a name given twice resolves to its first.
int32_t first_named(const InputController::NameTable &names, int32_t count, idstring name)
{
    for (int32_t i = 0; i < count; ++i) {
        if (names.name_of(i) == name)
            return i;
    }
    return -1;
}

} // namespace

// Adding a known name returns its index and changes nothing, so several connections can share one
// target. A new button goes to the end, and the indices held by existing connections stay valid.
int32_t VirtualController::add_button(idstring name)
{
    const int32_t found = first_named(button_names(), num_buttons(), name);
    if (found >= 0)
        return found;
    add_buttons(1);
    button_names().set(num_buttons() - 1, name);
    return num_buttons() - 1;
}

int32_t VirtualController::add_axis(idstring name)
{
    const int32_t found = first_named(axis_names(), num_axes(), name);
    if (found >= 0)
        return found;
    add_axes(1);
    axis_names().set(num_axes() - 1, name);
    return num_axes() - 1;
}

void VirtualController::evaluate()
{
    // Clearing is a pass of its own because several connections may share a target; done in the
    // loop below, it would wipe what an earlier one had written. Buttons and axes without a
    // connection keep their values.
    for (const Connection &c : _connections) {
        if (c.target.button >= 0)
            set_button_value(buttons()[static_cast<size_t>(c.target.button)], 0.0f);
        else
            axes()[static_cast<size_t>(c.target.axis)].value[c.target.component] = 0.0f;
    }
    for (const Connection &c : _connections) {
        const Endpoint &from = c.source;
        const float v = from.button >= 0 ? from.controller->buttons()[static_cast<size_t>(from.button)].value
                                         : from.controller->axes()[static_cast<size_t>(from.axis)].value[from.component];
        // Unclamped: a value outside the source range maps outside the target range.
        const float t = (v - c.source_min) / (c.source_max - c.source_min);
        // With a source range of -1 to 1 and a target range of 0 to 1, a value of 0.5 gives t =
        // 0.75 and m = 0.75, and a value of 2 gives 1.5.
        const float m = (c.target_max - c.target_min) * t + c.target_min;
        if (c.target.button >= 0) {
            Button &button = buttons()[static_cast<size_t>(c.target.button)];
            // Starting from 0, the largest positive result wins; a negative one leaves the button
            // at 0.
            if (m > button.value)  // a NaN never wins
                set_button_value(button, m);
        } else {
            float &component = axes()[static_cast<size_t>(c.target.axis)].value[c.target.component];
            // Compares magnitudes but stores the signed value, so -0.8 beats 0.5.
            if (std::fabs(m) > std::fabs(component))  // on equal magnitudes the earlier connection stays
                component = m;
        }
    }
}

// The frame has to begin before new values are written, and the lists are rebuilt after them. The
// base update comes last, so it works on this frame's state. A disabled controller skips just the
// evaluation.
void VirtualController::update()
{
    begin_frame();
    if (enabled())
        evaluate();
    rebuild_lists();
    InputController::update();
}

// Switching from off to on computes the values at once, so a caller need not wait for the next
// update. The old state is read before the base call changes it; enabling twice does not begin a
// second frame.
void VirtualController::set_enabled(bool enabled)
{
    const bool was_enabled = this->enabled();
    InputController::set_enabled(enabled);
    if (!was_enabled && enabled) {
        begin_frame();
        evaluate();
        rebuild_lists();
    }
}

// Drops the connections with the controller at either end. The others keep their order, which
// decides ties between axis values in evaluate().
void VirtualController::disconnect(InputController *controller)
{
    std::erase_if(_connections, [controller](const Connection &c) {
        return c.source.controller == controller || c.target.controller == controller;
    });
}

// Connecting.

VirtualController::Group VirtualController::button_group(InputController &controller, int32_t button) const
{
    Group group;
    group.endpoints[0] = Endpoint{&controller, button, -1, 0};
    group.count = 1;
    return group;
}

// An axis stands for three endpoints, one per component, so it pairs with another whole axis. To
// pair it with a button, connect() has to cut it down to one component.
VirtualController::Group VirtualController::axis_group(InputController &controller, int32_t axis) const
{
    Group group;
    for (int32_t component = 0; component < 3; ++component)
        group.endpoints[component] = Endpoint{&controller, -1, axis, component};
    group.count = 3;
    group.min = -1.0f;
    return group;
}

// No groups at all is accepted silently; one or three are logged. The endpoints of a group share
// one button or axis, so a bad index throws on the first pair, before anything is stored.
void VirtualController::finish(const Group *groups, int32_t group_count)
{
    if (group_count == 0)
        return;
    if (group_count != 2) {
        ERR << "[Connector] Did not get two parameters for connection." << std::endl;
        return;
    }
    const Group &source = groups[0];
    const Group &target = groups[1];
    if (source.count != target.count) {
        ERR << "[Connector] Connection counts did not match." << std::endl;
        return;
    }
    for (int32_t i = 0; i < source.count; ++i) {
        if (!source.endpoints[i].valid())
            throw ErrorWithCStack("Invalid connection; source button/axis/direction does not exist");
        if (!target.endpoints[i].valid())
            throw ErrorWithCStack("Invalid connection; destination button/axis/direction does not exist");
        _connections.push_back(
            Connection{source.endpoints[i], target.endpoints[i], source.min, source.max, target.min, target.max});
    }
}

namespace {

// The type is tested first because lua_tostring returns null for a table or nil, which strcmp
// cannot take, and turns a number on the stack into a string.
bool is_keyword(lua_State *L, int index, const char *keyword)
{
    return lua_type(L, index) == LUA_TSTRING && std::strcmp(lua_tostring(L, index), keyword) == 0;
}

} // namespace

// Takes two forms. Exactly two arguments are a source name and a target name; anything else is
// read as groups of a keyword, a name or index and options, the first group for the source and the
// second for this controller.
void VirtualController::connect(lua_State *L, InputController *source, int first)
{
    if (source == nullptr)
        return;  // no name is looked up on a missing source
    const int top = lua_gettop(L);
    if (top - first + 1 == 2) {
        const idstring from(script::Arg<std::string>::read(L, first));
        const idstring to(script::Arg<std::string>::read(L, first + 1));
        const bool button = source->button_names().has(from);
        const bool axis = source->axis_names().has(from);
        // The source does not know the name: the target button is still added, unconnected, so
        // scripts can query it. A name that is both a button and an axis connects both.
        if (!button && !axis) {
            add_button(to);
            return;
        }
        Group groups[2];
        if (button) {
            groups[0] = button_group(*source, source->button_names().index_of(from));
            groups[1] = button_group(*this, add_button(to));
            finish(groups, 2);
        }
        if (axis) {
            groups[0] = axis_group(*source, source->axis_names().index_of(from));
            groups[1] = axis_group(*this, add_axis(to));
            finish(groups, 2);
        }
        return;
    }

    Group groups[2];
    int32_t read = 0;  // a third group is counted, not stored
    int p = first;
    while (p <= top) {
        const bool button = is_keyword(L, p, "button");
        if (button || is_keyword(L, p, "axis")) {
            if (p + 1 > top)
                break;
            InputController &side = read == 0 ? *source : *this;
            const bool by_index = lua_type(L, p + 1) == LUA_TNUMBER;
            const idstring name = by_index ? idstring() : script::Arg<idstring>::read(L, p + 1);
            Group group;
            if (button) {
                // A source name is looked up, while a target name is added when new. An index is
                // taken as given and left for finish() to check. A third group gets -1, so a
                // surplus name adds nothing.
                const int32_t index = by_index ? script::Arg<int32_t>::read(L, p + 1)
                                      : read == 0 ? side.button_names().index_of(name)
                                                  : (read == 1 ? add_button(name) : -1);
                group = button_group(side, index);
                p += 2;
            } else {
                const int32_t index = by_index ? script::Arg<int32_t>::read(L, p + 1)
                                      : read == 0 ? side.axis_names().index_of(name)
                                                  : (read == 1 ? add_axis(name) : -1);
                group = axis_group(side, index);
                p += 2;
                if (p <= top && lua_type(L, p) == LUA_TNUMBER) {  // a numeric string is no component
                    // One component leaves a single endpoint, which can pair with a button; the
                    // axis range starting at -1 still applies unless a range follows.
                    group.endpoints[0].component = script::Arg<int32_t>::read(L, p);
                    group.count = 1;
                    ++p;
                }
            }
            if (read < 2)
                groups[read] = group;
            ++read;
        } else if (is_keyword(L, p, "range")) {
            if (p + 2 > top)
                break;
            // A range belongs to the group just before it. One ahead of the first group, or behind
            // a third, is skipped over without effect.
            if (read > 0 && read <= 2) {
                groups[read - 1].min = static_cast<float>(lua_tonumber(L, p + 1));
                groups[read - 1].max = static_cast<float>(lua_tonumber(L, p + 2));
            }
            p += 3;
        } else {
            break;
        }
    }
    // Stopping early leaves p on the argument that was not understood. The groups read up to there
    // are still connected if there are two.
    if (p <= top)
        ERR << "[VirtualController] Malformed input to connect." << std::endl;
    finish(groups, std::min(read, 3));
}

// Script methods.

namespace {

int script_add_button(lua_State *L, VirtualController &self)
{
    lua_pushnumber(L, static_cast<lua_Number>(self.add_button(script::Arg<idstring>::read(L, 2))));
    return 1;
}

int script_add_axis(lua_State *L, VirtualController &self)
{
    lua_pushnumber(L, static_cast<lua_Number>(self.add_axis(script::Arg<idstring>::read(L, 2))));
    return 1;
}

// The source is argument 2 and its description starts at 3. The call runs inside as_script_error
// because finish() throws on an endpoint that does not exist.
int script_connect(lua_State *L, VirtualController &self)
{
    return script::as_script_error([&] {
        self.connect(L, InputController::script_argument(L, 2), 3);
        return 0;
    });
}

} // namespace

void ScriptBinding<VirtualController>::methods(ScriptMethods<VirtualController> &m)
{
    m.custom<&script_add_button>("add_button");                            // add_button(name) -> index
    m.custom<&script_add_axis>("add_axis");                                // add_axis(name) -> index
    m.method<&VirtualController::clear_connections>("clear_connections");  // clear_connections()
    m.custom<&script_connect>("connect");  // connect(source, "button"|"axis", name or index [, component] ["range", min, max] ...)
}

} // namespace vko
