#pragma once

// How the action instances read their parameters: evaluated afresh, at the
// moment of use, for the target whose variables were just set; and the test
// that skips an application whose values are not finite.

#include "world/physiceffectmanager.h"

#include "veskox/math/vector3.h"
#include "veskox/xml/expression.h"

#include <cmath>

namespace vko::PhysicsEffects {

inline bool finite_one(const Vector3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline bool finite_one(float f) { return std::isfinite(f); }
template <class... Values> bool finite(const Values &...values) { return (finite_one(values) && ...); }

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
