#pragma once

// The definition of the stand modifier. Here it reads the base attributes
// only and makes no instance, so a group that names one gets no member for
// it.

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

#undef VKO_MODIFIER_KIND

} // namespace animation
