/*
 * Turns one step of the effects random generator into a fraction or, multiplied by a count and
 * truncated, an index.
 */
#include "particlesystem/randomunit.h"

#include "veskox/utility/effectsrandom.h"

namespace effects_tng {

float random_unit() { return static_cast<float>(vko::effects_random_step()) * (1.0f / 4294967296.0f); }

int32_t random_index(int32_t count)
{
    const double u = static_cast<double>(vko::effects_random_step()) / 4294967296.0;
    return static_cast<int32_t>(u * count);
}

} // namespace effects_tng
