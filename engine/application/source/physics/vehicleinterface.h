#pragma once

// What a scene model and its unit ask of the vehicle they own: where it
// stands in the model's animation update (after the physics results and its
// chassis object, before its wheel objects), and to switch its physics on
// at spawn and with the model's enabled state.

#include "veskox/scene/animatable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptreference.h"

#include <cstdint>
#include <vector>

namespace vko {

class VehicleInterface;
VKO_SCRIPT_CLASS(VehicleInterface, "VehicleInterface", NoScriptBase);

class VehicleInterface : public Animatable, public ScriptReferenceBase, public ScriptReference<VehicleInterface> {
public:
    static constexpr uint32_t TYPE_ID = 0x07654EA0;
    VKO_SCRIPT_OBJECT(VehicleInterface, push_cached_handle)

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == ROOT_TYPE_ID; }

    // The placeholder of the physics results, then the chassis object.
    void add_dependencies(std::vector<Animatable *> &list) override = 0;
    // The objects the vehicle places.
    void add_dependents(std::vector<Animatable *> &list) override = 0;
    // Once its unit and bodies exist.
    virtual void activate() = 0;
    // With the model's enabled state; the current state changes nothing.
    virtual void set_active(bool active) = 0;
};

} // namespace vko
