#include "veskox/xml/xmlreferencetable.h"

#include "veskox/utility/error.h"

namespace vko {

void XmlReferenceTable::write_reference(Archive &archive, const std::string &text)
{
    write_index(archive, index(text));
}

const std::string &XmlReferenceTable::read_reference(Archive &archive) const
{
    const int index = read_index(archive);
    VKO_ASSERT(index >= 0 && static_cast<size_t>(index) < size(),
               "string reference " << index << " beyond the table's " << size() << " strings");
    return string_at(static_cast<size_t>(index));
}

} // namespace vko
