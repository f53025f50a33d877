#pragma once

// What trigger actions ask of the world their unit stands in: a physic
// effect played on the unit or one of its objects, and a decal placed at a
// point. The World publishes itself as this side, so that the animation
// folder never includes the world above it.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

struct lua_State;

namespace vko {
class SlotMask;
}

namespace animation {

class TriggerWorld : public vko::Singleton<TriggerWorld> {
public:
    // The named effect on the script arguments first to last (target[,
    // callback], parameters...): its id, -1 when it cannot play.
    virtual int32_t play_physic_effect(vko::idstring name, lua_State *L, int first, int last) = 0;
    // The decal at the position, on the units of the slots.
    virtual void place_decal(vko::idstring decal, const vko::Vector3 &position, const vko::SlotMask &slots) = 0;
};

} // namespace animation
