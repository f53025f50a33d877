/*
 * Stores texts as fixed-width indices into a string pool, and reloads a written pool after
 * checking its count against the bytes left.
 */
#include "veskox/xml/xmlreferencetable.h"

#include "veskox/files/archive.h"
#include "veskox/utility/error.h"

namespace vko {

void XmlReferenceTable::write_reference(Archive &archive, const std::string &text)
{
    write_index(archive, index(text));
}

void XmlReferenceTable::read(Archive &archive)
{
    const uint64_t at = archive.position();
    uint32_t count = 0;
    archive.checked_read(&count, 4);
    const uint64_t size = archive.size();
    // Tested first, since the unsigned difference would wrap.
    const uint64_t left = size > archive.position() ? size - archive.position() : 0;
    if (count > left)  // every text takes at least its zero byte
        archive.raise_past_end("checked_read", "read");
    // StringPool::read takes the count itself, so the archive goes back before it.
    archive.set_position(at, 0);
    // Texts already held keep their indices; only those appended from here need indexing.
    const size_t first = StringPool::size();
    StringPool::read(archive);
    index_from(first);
}

const std::string &XmlReferenceTable::read_reference(Archive &archive) const
{
    const int index = read_index(archive);
    VKO_ASSERT(index >= 0 && static_cast<size_t>(index) < size(),
               "string reference " << index << " beyond the table's " << size() << " strings");
    return string_at(static_cast<size_t>(index));
}

} // namespace vko
