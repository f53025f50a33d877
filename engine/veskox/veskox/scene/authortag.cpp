/*
 * Reads and writes an author tag as a persistent record: the base part, two texts and a number.
 * load and save take them in the same order, so a change to one needs the other.
 */
#include "veskox/scene/authortag.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"

namespace vko {

bool AuthorTag::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void AuthorTag::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    archive.read_cstring(_first);
    archive.read_cstring(_second);
    read_field(archive, _value);
}

void AuthorTag::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    archive.write_cstring(_first);
    archive.write_cstring(_second);
    write_field(archive, _value);
}

} // namespace vko
