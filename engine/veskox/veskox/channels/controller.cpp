#include "veskox/controller.h"

namespace vko {

bool Controller::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

} // namespace vko
