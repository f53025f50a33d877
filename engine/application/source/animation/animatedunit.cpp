#include "animation/animatedunit.h"

#include "animation/modifier.h"
#include "animation/statemachineinstance.h"
#include "veskox/utility/debugstream.h"

#include <ostream>

namespace animation {

AnimatedUnit *owner_unit(const StateMachineInstance *owner)
{
    return owner ? owner->unit : nullptr;
}

vko::Object3D *modifier_object(const Modifier &modifier, const AnimatedUnit *unit, vko::idstring name,
                               int32_t bone_index)
{
    vko::Object3D *object = unit != nullptr && bone_index != -1 ? unit->model_object(name) : nullptr;
    if (object == nullptr)
        vko::ERR << "[Modifier] " << modifier.name().s() << ": no object " << name.s() << " in unit "
                 << (unit != nullptr ? unit->name().s() : std::string()) << std::endl;
    return object;
}

} // namespace animation
