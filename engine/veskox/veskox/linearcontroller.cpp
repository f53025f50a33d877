/*
 * Loads, saves and evaluates the float and Vector3 channels. In the archive the base class's data
 * comes first and the keys follow; load and save must keep the same order. To evaluate, a channel
 * asks its keys for two values and a fraction and mixes them.
 */
#include "veskox/linearcontroller.h"

namespace vko {

bool LinearFloatController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || FloatController::is_kind_of(type_id);
}

void LinearFloatController::load(Archive &archive, ReferenceMap &references)
{
    FloatController::load(archive, references);
    keys.load(archive);
}

void LinearFloatController::save(Archive &archive, ReferenceMap &references) const
{
    FloatController::save(archive, references);
    keys.save(archive);
}

void LinearFloatController::evaluate(float time, float &output)
{
    float a;
    float b;
    float f;
    if (keys.find_keys(time, a, b, &f))
        output = (1.0f - f) * a + f * b;
}

bool LinearVector3Controller::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Vector3Controller::is_kind_of(type_id);
}

void LinearVector3Controller::load(Archive &archive, ReferenceMap &references)
{
    Vector3Controller::load(archive, references);
    keys.load(archive);
}

void LinearVector3Controller::save(Archive &archive, ReferenceMap &references) const
{
    Vector3Controller::save(archive, references);
    keys.save(archive);
}

void LinearVector3Controller::evaluate(float time, Vector3 &output)
{
    Vector3 a;
    Vector3 b;
    float f;
    if (keys.find_keys(time, a, b, &f))
        output = a * (1.0f - f) + b * f;
}

} // namespace vko
