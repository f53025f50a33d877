#pragma once

// A controller made by scripts whose buttons and axes are worked out every
// frame from other controllers' buttons and axes through connections: each
// maps a source range onto a target range. A target fed by several
// connections takes the largest value (buttons) or the value of largest
// magnitude (axis components).
//
// The controllers a connection names are not kept alive by it: the Input
// disconnects every controller from a virtual controller it destroys, and
// the real controllers live as long as the Input.

#include "input/controller.h"

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class VirtualController;
VKO_SCRIPT_CLASS(VirtualController, "VirtualController", InputController);

class VirtualController : public InputController, public ScriptReference<VirtualController> {
public:
    static constexpr uint32_t TYPE_ID = 0xAEA6F065;
    VKO_SCRIPT_OBJECT(VirtualController, push_cached_handle)

    struct Endpoint {
        InputController *controller = nullptr;
        int32_t button = -1;     // -1 for an axis endpoint
        int32_t axis = -1;       // -1 for a button endpoint
        int32_t component = 0;   // x, y or z of the axis

        // The button of its controller, or else (button negative) a
        // component of one of its axes.
        bool valid() const;
    };

    struct Connection {
        Endpoint source;
        Endpoint target;  // always on this controller
        float source_min = 0.0f;
        float source_max = 1.0f;
        float target_min = 0.0f;
        float target_max = 1.0f;
    };

    explicit VirtualController(std::string name);

    std::string type() const override { return "virtual"; }
    std::string name() const override { return _name; }
    // Enabling again works out the values at once, so a source held then
    // shows pressed until the next update.
    void set_enabled(bool enabled) override;
    // Disabled: the values stay, the edges go, no triggers are found.
    void update() override;
    void disconnect(InputController *controller) override;

    // The first index with that name, else a new button (or axis) with it.
    int32_t add_button(idstring name);
    int32_t add_axis(idstring name);
    // The buttons and axes keep their values.
    void clear_connections() { _connections.clear(); }
    // The connections of the source, read from the script arguments from
    // index first on (see the binding for the grammar).
    void connect(lua_State *L, InputController *source, int first);

    const std::vector<Connection> &connections() const { return _connections; }

private:
    struct Group {
        Endpoint endpoints[3];
        int32_t count = 0;
        float min = 0.0f;
        float max = 1.0f;
    };

    // Targets reset to 0, then every connection maps its source in.
    void evaluate();
    void finish(const Group *groups, int32_t group_count);
    Group button_group(InputController &controller, int32_t button) const;
    Group axis_group(InputController &controller, int32_t axis) const;

    std::vector<Connection> _connections;
    std::string _name;
};

} // namespace vko
