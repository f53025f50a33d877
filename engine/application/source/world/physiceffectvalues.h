#pragma once

// How the action instances read their parameters: evaluated afresh, at the
// moment of use, for the target whose variables were just set. The test that
// skips an application whose values are not finite (finite) comes with it.

#include "world/physiceffectmanager.h"

#include "veskox/math/nice.h"
#include "veskox/math/vector3.h"
#include "veskox/xml/expression.h"

namespace vko::PhysicsEffects {

inline Vector3 value(EffectManager &manager, const ExpressionProgram &program)
{
    return manager.evaluator().evaluate_vector3(program);
}

inline float scalar(EffectManager &manager, const ExpressionProgram &program)
{
    return manager.evaluator().evaluate_float(program);
}

// The point "at", or the origin when the definition has none.
inline Vector3 point(EffectManager &manager, bool has_at, const ExpressionProgram &at)
{
    return has_at ? value(manager, at) : Vector3{};
}

} // namespace vko::PhysicsEffects
