/*
 * Reads and writes the base record, which is the name alone, and answers type tests for the base
 * and root ids.
 */
#include "veskox/persistent/persistentobject.h"

#include "veskox/files/archive.h"

namespace vko {

bool PersistentObject::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || type_id == ROOT_TYPE_ID;
}

void PersistentObject::load(Archive &archive, ReferenceMap &)
{
    archive.read_idstring(_name);
}

void PersistentObject::save(Archive &archive, ReferenceMap &) const
{
    archive.write_cstring(_name.s());
}

} // namespace vko
