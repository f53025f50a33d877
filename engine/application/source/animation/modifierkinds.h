#pragma once

// The definitions of the modifier kinds that change bones themselves: the
// stand, IK, shoulder, displacement, offset-animation and dynamic-link
// modifiers. Here each reads the base attributes only and makes no
// instance, so a group that names one gets no member for it.

#include "animation/modifier.h"

namespace animation {

#define VKO_MODIFIER_KIND(Kind)                                                                                  \
    class Kind : public Modifier {                                                                               \
    public:                                                                                                      \
        using Modifier::Modifier;                                                                                \
        std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *) const override                \
        {                                                                                                        \
            return nullptr;                                                                                      \
        }                                                                                                        \
    }

VKO_MODIFIER_KIND(StandModifier);
VKO_MODIFIER_KIND(IKModifier);
VKO_MODIFIER_KIND(ShoulderModifier);
VKO_MODIFIER_KIND(DisplacementModifier);
VKO_MODIFIER_KIND(OffsetAnimationModifier);
VKO_MODIFIER_KIND(DynamicLinkModifier);

#undef VKO_MODIFIER_KIND

} // namespace animation
