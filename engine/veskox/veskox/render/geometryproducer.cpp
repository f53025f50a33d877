/*
 * Loads and saves the stored geometry and index producers, and answers kind queries for them and
 * their bases. Every load reads its fields in the order its save writes them, with the base's part
 * first.
 */
#include "veskox/render/geometryproducer.h"

#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/render/geometry.h"

namespace vko {

bool GeometryProducer::is_kind_of(uint32_t type_id) const
{
    // The end of a climb through the bases: a TextureSpaceGP asked for this id fails on its own id
    // and on KIND_ID, then matches here.
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

bool UVDuplicationBase::is_kind_of(uint32_t type_id) const
{
    return type_id == KIND_ID || GeometryProducer::is_kind_of(type_id);
}

void UVDuplicationBase::load(Archive &archive, ReferenceMap &references)
{
    // uv_duplications is no part of the record: loading leaves it untouched and saving drops it.
    read_reference(archive, references, geometry);
    read_reference(archive, references, topology);
}

void UVDuplicationBase::save(Archive &archive, ReferenceMap &references) const
{
    write_reference(archive, references, geometry);
    write_reference(archive, references, topology);
}

void TextureSpaceGP::load(Archive &archive, ReferenceMap &references)
{
    UVDuplicationBase::load(archive, references);
    // Must follow the base's two references, or the rest of the record is misread.
    read_field(archive, flag);
}

void TextureSpaceGP::save(Archive &archive, ReferenceMap &references) const
{
    UVDuplicationBase::save(archive, references);
    write_field(archive, flag);
}

bool IndexProducer::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

bool TopologyIP::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || IndexProducer::is_kind_of(type_id);
}

void TopologyIP::load(Archive &archive, ReferenceMap &references)
{
    read_reference(archive, references, topology);
}

void TopologyIP::save(Archive &archive, ReferenceMap &references) const
{
    write_reference(archive, references, topology);
}

} // namespace vko
