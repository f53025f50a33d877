/*
 * Reads and writes an animation's header as a persistent record: the base part, the first value,
 * the length, then the list of animated objects as references. load and save go through the fields
 * in the same order and have to stay in step.
 */
#include "veskox/scene/animationdata.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/scene/animatable.h"

namespace vko {

bool AnimationData::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void AnimationData::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    read_fields_of(*this, [&] {
        read_field(archive, first_value);
        read_field(archive, length);
        read_reference_list(archive, references, animated_objects);
    });
}

void AnimationData::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_field(archive, first_value);
    write_field(archive, length);
    write_reference_list(archive, references, animated_objects);
}

} // namespace vko
