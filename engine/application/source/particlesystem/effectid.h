#pragma once

// The id of a running effect: the owning particle system's tag in bits 23
// to 31, that system's spawn counter in bits 0 to 22. A refused spawn
// answers NO_EFFECT, which belongs to no system. Ids fit the 24 bits that
// script numbers (32-bit floats) carry exactly.

#include <cstdint>

namespace effects_tng {

using EffectId = int32_t;

constexpr EffectId NO_EFFECT = -1;
// One tag bit: at most two systems.
constexpr int ID_BITS = 1;
constexpr int COUNTER_BITS = 23;
constexpr uint32_t COUNTER_MASK = (1u << COUNTER_BITS) - 1u;
constexpr uint32_t TAG_MASK = ~COUNTER_MASK;

constexpr uint32_t tag_of(EffectId id) { return static_cast<uint32_t>(id) & TAG_MASK; }

} // namespace effects_tng
