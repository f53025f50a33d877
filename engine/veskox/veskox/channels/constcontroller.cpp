/*
 * Loads and saves a constant float channel: the base channel's part of the record first, then the
 * raw bytes of one float.
 */
#include "veskox/constcontroller.h"

#include "veskox/files/archive.h"

namespace vko {

bool ConstFloatController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || FloatController::is_kind_of(type_id);
}

void ConstFloatController::load(Archive &archive, ReferenceMap &references)
{
    FloatController::load(archive, references);
    // Read into a local first, so a read that throws leaves value as it was.
    float loaded;
    archive.checked_read(&loaded, sizeof(loaded));
    value = loaded;
}

void ConstFloatController::save(Archive &archive, ReferenceMap &references) const
{
    FloatController::save(archive, references);
    archive.checked_write(&value, sizeof(value));
}

} // namespace vko
